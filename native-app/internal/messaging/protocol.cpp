/*
 * Turns one framed message into a Request and decides whether it may be handled. ReadRequest takes
 * care of framing and JSON only, so a record with missing members still comes back as a success;
 * Validate has to be called on it afterwards. The checks stop at the first failure, and a
 * default-constructed Error means that none was found.
 */
#include "messaging/protocol.h"

#include <algorithm>

#include <fmt/format.h>
#include <uriparser/Uri.h>

#include "base/quote.h"
#include "messaging/framing.h"

namespace corvelle::messaging {

const Error errMissingNonce = NewError("messaging: request missing nonce");
const Error errMissingOrigin = NewError("messaging: request missing origin");
const Error errInvalidOrigin = NewError(
    "messaging: origin must be an https:// URL (or http://localhost / http://127.0.0.1 in "
    "development)");
const Error errUnknownType = NewError("messaging: unknown request type");

namespace {

const Error errBatchSize =
    NewError(fmt::format("messaging: batch must contain 1 to {} documents", maxBatchItems));
const Error errBatchItem = NewError("messaging: each batch item needs hash and hash_algorithm");

// An absent URI part has null pointers and becomes an empty view.
std::string_view rangeText(const UriTextRangeA& r) {
  if (!r.first || !r.afterLast) return {};
  return {r.first, static_cast<std::size_t>(r.afterLast - r.first)};
}

// Only text is folded, and only in ASCII; lower must already be in lower case.
bool equalsLower(std::string_view text, std::string_view lower) {
  return std::ranges::equal(text, lower, [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
  });
}

}  // namespace

Result<Request> ReadRequest(io::Reader& in) {
  Result<std::string> payload = readFramed(in);
  // Passed on without wrapping, so that a caller can recognise the end of input.
  if (!payload) return Fail(payload.error());
  Result<Request> request = json::Unmarshal<Request>(*payload);
  if (!request) return Fail(Wrap(request.error(), "messaging: unmarshal request"));
  return request;
}

Error Request::Validate() const {
  // Comes before the type check, so a document of just null, which decodes to an empty Request, is
  // reported as missing its nonce.
  if (Nonce.empty()) return errMissingNonce;
  if (Type == MessageTypeVersion) return {};
  if (Type == MessageTypeCert || Type == MessageTypeSign || Type == MessageTypeSignBatch) {
    if (Origin.empty()) return errMissingOrigin;
    if (Error err = validateOrigin(Origin)) return err;
    if (Type == MessageTypeSignBatch) return validateBatchItems(Items);
    return {};
  }
  return Errorf(errUnknownType, "{}: {}", errUnknownType.text(), Quote(Type));
}

Error validateOrigin(std::string_view origin) {
  UriUriA uri;
  const char* errorPos = nullptr;
  const int rc =
      uriParseSingleUriExA(&uri, origin.data(), origin.data() + origin.size(), &errorPos);
  if (rc != URI_SUCCESS) {
    const auto offset = errorPos ? errorPos - origin.data() : 0;
    return Errorf(errInvalidOrigin, "{}: parse {}: invalid URI syntax at offset {}",
                  errInvalidOrigin.text(), Quote(origin), offset);
  }
  const std::string_view scheme = rangeText(uri.scheme);
  const std::string_view host = rangeText(uri.hostText);  // IPv6 without brackets
  // The two views stay usable after this, as they point into the text of origin and not into
  // memory owned by uri.
  uriFreeUriMembersA(&uri);

  // Refuses URIs that parse but name no host, such as https:path.
  if (host.empty()) return errInvalidOrigin;
  if (equalsLower(scheme, "https")) return {};
  if (equalsLower(scheme, "http") && isLocalDevHostname(host)) return {};
  return errInvalidOrigin;
}

bool isLocalDevHostname(std::string_view host) { return host == "localhost" || host == "127.0.0.1"; }

Error validateBatchItems(const std::vector<SignBatchItem>& items) {
  // Both bounds are inclusive: 1 and 20 items pass, 0 and 21 do not.
  if (items.empty() || items.size() > maxBatchItems) return errBatchSize;
  for (const SignBatchItem& item : items) {
    if (item.Hash.empty() || item.HashAlgorithm.empty()) return errBatchItem;
  }
  return {};
}

}  // namespace corvelle::messaging
