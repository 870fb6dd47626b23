// The records the extension and the host exchange, and the checks a request
// passes before any handler sees it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "io/io.h"
#include "messaging/json.h"

namespace corvelle::messaging {

using MessageType = std::string;
// Validate compares these exactly, so "cert" is an unknown type although member names are matched
// without regard to case.
inline constexpr std::string_view MessageTypeVersion = "VERSION";
inline constexpr std::string_view MessageTypeCert = "CERT";
inline constexpr std::string_view MessageTypeSign = "SIGN";
inline constexpr std::string_view MessageTypeSignBatch = "SIGN_BATCH";

// Result codes, the complete set.
inline constexpr std::string_view ResultOK = "ok";
// These travel as plain text in the result member of a Response or of a single SignatureItem.
inline constexpr std::string_view ResultInvalidRequest = "invalid_request";
inline constexpr std::string_view ResultNoCertificate = "no_certificate";
inline constexpr std::string_view ResultUserCancelled = "user_cancelled";
inline constexpr std::string_view ResultSigningFailed = "signing_failed";

// Also printed in the error for a bad batch size, so the text follows a change here.
inline constexpr std::size_t maxBatchItems = 20;

using json::Omit;

// One document of a batch. Validation requires the hash and its algorithm; the hint may be empty.
struct SignBatchItem {
  std::string Hash;
  std::string HashAlgorithm;
  std::string DocumentHint;

  // Self is deduced as const when encoding and as non-const when decoding, so one description
  // serves both. Keys must be lower-case ASCII, because the folded comparison changes only the
  // incoming name.
  template <class Self, class Visit>
  static void Fields(Self& r, Visit&& v) {
    v("hash", r.Hash, Omit::kNever);
    v("hash_algorithm", r.HashAlgorithm, Omit::kNever);
    v("document_hint", r.DocumentHint, Omit::kWhenEmpty);
  }
};

// Decoding leaves an absent member empty and reports nothing, so a missing nonce or origin comes
// to light only in Validate.
struct Request {
  MessageType Type;
  std::string Nonce;
  std::string Origin;
  std::string CertID;
  std::string Hash;
  std::string HashAlgorithm;
  std::string DocumentHint;
  std::vector<SignBatchItem> Items;

  template <class Self, class Visit>
  static void Fields(Self& r, Visit&& v) {
    // The omission mark affects encoding alone: this member is written even when empty, and
    // decoding never insists on it.
    v("type", r.Type, Omit::kNever);
    v("nonce", r.Nonce, Omit::kNever);
    v("origin", r.Origin, Omit::kWhenEmpty);
    v("cert_id", r.CertID, Omit::kWhenEmpty);
    v("hash", r.Hash, Omit::kWhenEmpty);
    v("hash_algorithm", r.HashAlgorithm, Omit::kWhenEmpty);
    v("document_hint", r.DocumentHint, Omit::kWhenEmpty);
    v("items", r.Items, Omit::kWhenEmpty);
  }

  // No error means the request may be dispatched.
  Error Validate() const;
};

// Values can be given by position, as the tests do, so moving a field silently shifts them. The
// order in the JSON comes from Fields instead.
struct CertificateInfo {
  std::string ID;
  std::string Subject;
  std::string Issuer;
  std::string NotBefore;
  std::string NotAfter;
  std::string Kind;
  std::string KeyProvider;
  std::string CertificateDER;
  std::vector<std::string> ChainDER;

  template <class Self, class Visit>
  static void Fields(Self& r, Visit&& v) {
    v("id", r.ID, Omit::kNever);
    v("subject", r.Subject, Omit::kNever);
    v("issuer", r.Issuer, Omit::kNever);
    v("not_before", r.NotBefore, Omit::kNever);
    v("not_after", r.NotAfter, Omit::kNever);
    v("kind", r.Kind, Omit::kNever);
    v("key_provider", r.KeyProvider, Omit::kWhenEmpty);
    v("certificate_der", r.CertificateDER, Omit::kNever);
    v("chain_der", r.ChainDER, Omit::kWhenEmpty);
  }
};

struct SignatureItem {
  // Inside this struct the name hides the Result template.
  std::string Result;
  std::string Signature;
  std::string ErrorMessage;

  template <class Self, class Visit>
  static void Fields(Self& r, Visit&& v) {
    v("result", r.Result, Omit::kNever);
    v("signature", r.Signature, Omit::kWhenEmpty);
    v("error_message", r.ErrorMessage, Omit::kWhenEmpty);
  }
};

// Nonce, api and result are written in each response; the other members appear only when they hold
// something.
struct Response {
  std::string Nonce;
  std::string API;
  std::string Result;
  std::string HostVersion;
  std::vector<CertificateInfo> Certificates;
  std::string Signature;
  std::vector<SignatureItem> Signatures;
  std::string ErrorMessage;

  template <class Self, class Visit>
  static void Fields(Self& r, Visit&& v) {
    v("nonce", r.Nonce, Omit::kNever);
    v("api", r.API, Omit::kNever);
    v("result", r.Result, Omit::kNever);
    v("host_version", r.HostVersion, Omit::kWhenEmpty);
    // The order of these calls is the order of the output, and it differs from the order of the
    // fields' importance to a reader: error_message comes last.
    v("certificates", r.Certificates, Omit::kWhenEmpty);
    v("signature", r.Signature, Omit::kWhenEmpty);
    v("signatures", r.Signatures, Omit::kWhenEmpty);
    v("error_message", r.ErrorMessage, Omit::kWhenEmpty);
  }
};

// Reads one frame and decodes it into a fresh Request. At the clean end of
// input the error is io::kEOF itself; on any failure the Request is empty.
Result<Request> ReadRequest(io::Reader& in);

// Callers can compare against these; the two batch errors are private to the implementation.
extern const Error errMissingNonce;
extern const Error errMissingOrigin;
extern const Error errInvalidOrigin;
extern const Error errUnknownType;

// Expects a full URL with scheme and host, not a bare host name.
Error validateOrigin(std::string_view origin);
// Compares the whole name exactly, so neither "LOCALHOST" nor "localhost.example" matches.
bool isLocalDevHostname(std::string_view host);
Error validateBatchItems(const std::vector<SignBatchItem>& items);

}  // namespace corvelle::messaging
