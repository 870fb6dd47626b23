/*
 * Carries out a token session's PKCS#11 calls and turns the module's answers into checked results.
 * Every call runs through the module's Calls, with handles captured by value and larger inputs
 * held by shared_ptr, so a call that outlives its deadline touches nothing on the caller's stack.
 * Find collects objects in batches; Attribute and Sign ask for a length, check it, then fetch the
 * bytes. Sign needs a SignInit on the same session before it.
 */
#include "pkcs11/session.h"

#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <openssl/crypto.h>

namespace corvelle::pkcs11 {
namespace {

// A call's return value and the length the module reported, in room of
// the call's own: after the deadline the module may still write to it.
struct sized {
  CK_RV rv = CKR_OK;
  // Set to the room offered when bytes are fetched, and overwritten with the length the module
  // claims.
  CK_ULONG size = 0;
  Bytes bytes;
};

// A length the module reported, checked before anything is allocated for it.
Error checkSize(const Calls& calls, std::string_view function, CK_ULONG size) {
  if (size <= kMaxValueSize) return {};
  return calls.Reject(function, fmt::format("length {}, more than {}", size, kMaxValueSize));
}

// A search template with copies of its values, for the module's thread.
struct ownedTemplate {
  // Copies all values first, then builds attrs to point into them. A plain copy of this object
  // would still point into the original's values, so Find shares one through a shared_ptr.
  explicit ownedTemplate(std::span<const CK_ATTRIBUTE> match) {
    for (const CK_ATTRIBUTE& a : match) {
      const auto* p = static_cast<const std::uint8_t*>(a.pValue);
      // A null pValue becomes an empty value, whatever length came with it, and goes to the module
      // as null with length 0.
      values.emplace_back(p, p + (p != nullptr ? a.ulValueLen : 0));
    }
    for (std::size_t i = 0; i < match.size(); ++i) {
      attrs.push_back(CK_ATTRIBUTE{.type = match[i].type,
                                   .pValue = values[i].empty() ? nullptr : values[i].data(),
                                   .ulValueLen = values[i].size()});
    }
  }
  std::vector<Bytes> values;
  std::vector<CK_ATTRIBUTE> attrs;
};

// A PIN copy that is wiped when the call is done with it.
struct ownedPIN {
  explicit ownedPIN(std::string_view pin) : text(pin) {}
  // OPENSSL_cleanse is not optimised away, as a memset just before the memory is freed may be.
  ~ownedPIN() { OPENSSL_cleanse(text.data(), text.size()); }
  ownedPIN(const ownedPIN&) = delete;
  ownedPIN& operator=(const ownedPIN&) = delete;
  std::string text;
};

}  // namespace

Result<Session> Session::Open(const Token& token) {
  struct opened {
    CK_RV rv = CKR_OK;
    CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
  };
  auto got = token.module->calls->Run<opened>("C_OpenSession", [f = token.module->functions, slot = token.slot] {
    opened o;
    // PKCS#11 requires CKF_SERIAL_SESSION; leaving out CKF_RW_SESSION is what makes the session
    // read-only.
    o.rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &o.handle);
    return o;
  });
  if (!got) return Fail(got.error());
  if (got->rv != CKR_OK) return Fail(CallError("C_OpenSession", got->rv));
  return Session(token, got->handle);
}

// The moved-from session keeps its token but holds CK_INVALID_HANDLE, so its destructor closes
// nothing.
Session::Session(Session&& other) noexcept
    : token_(other.token_), handle_(std::exchange(other.handle_, CK_INVALID_HANDLE)) {}

Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    // Must come before token_ is replaced, because close() reaches the module through token_.
    close();
    token_ = other.token_;
    handle_ = std::exchange(other.handle_, CK_INVALID_HANDLE);
  }
  return *this;
}

Session::~Session() { close(); }

// The module's answer is dropped and the handle cleared even when the call fails, so a second
// close() does nothing.
void Session::close() {
  if (handle_ == CK_INVALID_HANDLE) return;
  (void)calls().Run<CK_RV>("C_CloseSession", [f = f(), h = handle_] { return f->C_CloseSession(h); });
  handle_ = CK_INVALID_HANDLE;
}

// A failed init returns at once. A failure after it is kept in err and only leaves the loop, so
// that C_FindObjectsFinal still runs: PKCS#11 allows one active search per session, and one left
// open would block the next.
Result<std::vector<CK_OBJECT_HANDLE>> Session::Find(std::span<const CK_ATTRIBUTE> match) const {
  auto owned = std::make_shared<ownedTemplate>(match);
  auto init = calls().Run<CK_RV>("C_FindObjectsInit", [f = f(), h = handle_, owned] {
    return f->C_FindObjectsInit(h, owned->attrs.data(), owned->attrs.size());
  });
  if (!init) return Fail(init.error());
  if (*init != CKR_OK) return Fail(CallError("C_FindObjectsInit", *init));
  // With 70 matches, a module that fills its batches answers 32, 32, 6 and then 0, which takes
  // four calls.
  constexpr CK_ULONG batchSize = 32;
  struct batch {
    CK_RV rv = CKR_OK;
    CK_ULONG count = 0;
    CK_OBJECT_HANDLE objects[batchSize] = {};
  };
  std::vector<CK_OBJECT_HANDLE> found;
  Error err;
  // A module that never says it is done would fill memory: the search ends
  // at kMaxObjects.
  for (;;) {
    auto next = calls().Run<batch>("C_FindObjects", [f = f(), h = handle_] {
      batch b;
      b.rv = f->C_FindObjects(h, b.objects, batchSize, &b.count);
      return b;
    });
    if (!next) {
      err = next.error();
      break;
    }
    if (next->rv != CKR_OK) {
      err = CallError("C_FindObjects", next->rv);
      break;
    }
    // Has to precede the insert, which would otherwise read past the end of objects: a claimed
    // count of 1032 has only 32 handles behind it.
    if (next->count > batchSize) {
      err = calls().Reject("C_FindObjects", fmt::format("{} objects returned in room for {}", next->count, batchSize));
      break;
    }
    // Only an empty batch ends the search; a short one does not.
    if (next->count == 0) break;
    // Exactly kMaxObjects objects are still accepted, provided the next batch is empty.
    if (found.size() + next->count > kMaxObjects) {
      err = calls().Reject("C_FindObjects", fmt::format("more than {} objects", kMaxObjects));
      break;
    }
    found.insert(found.end(), next->objects, next->objects + next->count);
  }
  (void)calls().Run<CK_RV>("C_FindObjectsFinal", [f = f(), h = handle_] { return f->C_FindObjectsFinal(h); });
  // Objects found before a failure are dropped, so the caller gets the whole list or an error.
  if (err) return Fail(err);
  return found;
}

// Two calls: a null pValue asks for the length alone, then a buffer of that length receives the
// bytes.
Result<Bytes> Session::Attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const {
  auto size = calls().Run<sized>("C_GetAttributeValue", [f = f(), h = handle_, object, type] {
    sized s;
    CK_ATTRIBUTE attr{.type = type, .pValue = nullptr, .ulValueLen = 0};
    s.rv = f->C_GetAttributeValue(h, object, &attr, 1);
    s.size = attr.ulValueLen;
    return s;
  });
  if (!size) return Fail(size.error());
  if (size->rv != CKR_OK) return Fail(CallError("C_GetAttributeValue", size->rv));
  // Some modules could answer CKR_OK with this marker in place of a length. It is tested before
  // checkSize, which would take it for a huge size, and is reported as a missing attribute.
  if (size->size == CK_UNAVAILABLE_INFORMATION) {
    return Fail(CallError("C_GetAttributeValue", CKR_ATTRIBUTE_TYPE_INVALID));
  }
  if (Error err = checkSize(calls(), "C_GetAttributeValue", size->size)) return Fail(err);
  auto value = calls().Run<sized>("C_GetAttributeValue", [f = f(), h = handle_, object, type, room = size->size] {
    sized s{.rv = CKR_OK, .size = room, .bytes = Bytes(room)};
    CK_ATTRIBUTE attr{.type = type, .pValue = s.bytes.data(), .ulValueLen = room};
    s.rv = f->C_GetAttributeValue(h, object, &attr, 1);
    s.size = attr.ulValueLen;
    return s;
  });
  if (!value) return Fail(value.error());
  if (value->rv != CKR_OK) return Fail(CallError("C_GetAttributeValue", value->rv));
  // With room for 100 bytes, a reported 80 trims the buffer to 80, while 120 is rejected: resizing
  // to it would add 20 zero bytes the module never supplied.
  if (value->size > size->size) {
    return Fail(calls().Reject("C_GetAttributeValue",
                               fmt::format("{} bytes returned in room for {}", value->size, size->size)));
  }
  value->bytes.resize(value->size);
  // The explicit move is needed because bytes is a member of the result, not a local that return
  // would move by itself.
  return std::move(value->bytes);
}

Result<bool> Session::LoggedIn() const {
  struct answer {
    CK_RV rv = CKR_OK;
    CK_SESSION_INFO info{};
  };
  auto got = calls().Run<answer>("C_GetSessionInfo", [f = f(), h = handle_] {
    answer a;
    a.rv = f->C_GetSessionInfo(h, &a.info);
    return a;
  });
  if (!got) return Fail(got.error());
  if (got->rv != CKR_OK) return Fail(CallError("C_GetSessionInfo", got->rv));
  // A security officer's login does not count: that state gives false.
  return got->info.state == CKS_RO_USER_FUNCTIONS || got->info.state == CKS_RW_USER_FUNCTIONS;
}

CK_RV Session::Login(CK_USER_TYPE user, std::optional<std::string_view> pin) const {
  std::shared_ptr<ownedPIN> owned = pin ? std::make_shared<ownedPIN>(*pin) : nullptr;
  // A PIN pad waits for a person.
  const auto deadline = pin ? std::chrono::milliseconds(kCallDeadline) : std::chrono::milliseconds(kPINPadDeadline);
  auto rv = calls().Run<CK_RV>(
      "C_Login",
      [f = f(), h = handle_, user, owned] {
        // An empty PIN and no PIN differ. The first passes a non-null pointer with length 0 and
        // the ordinary deadline, the second a null pointer and the PIN pad's deadline.
        auto* text = owned ? reinterpret_cast<CK_UTF8CHAR*>(owned->text.data()) : nullptr;
        return f->C_Login(h, user, text, owned ? owned->text.size() : 0);
      },
      deadline);
  // The module is given up; to the caller it is a token that stopped
  // answering, and the reason stays with the module for the diagnosis.
  return rv.value_or(CKR_DEVICE_ERROR);
}

// PKCS#11 keeps login state per application and token, so this logs out the token's other sessions
// here too. A failure is not reported.
void Session::Logout() const {
  (void)calls().Run<CK_RV>("C_Logout", [f = f(), h = handle_] { return f->C_Logout(h); });
}

Error Session::SignInit(CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key) const {
  auto rv = calls().Run<CK_RV>("C_SignInit", [f = f(), h = handle_, mechanism, key] {
    // No parameter is ever passed, so this suits only mechanisms that work without one.
    CK_MECHANISM m{.mechanism = mechanism, .pParameter = nullptr, .ulParameterLen = 0};
    return f->C_SignInit(h, &m, key);
  });
  if (!rv) return rv.error();
  if (*rv != CKR_OK) return CallError("C_SignInit", *rv);
  return {};
}

Result<Bytes> Session::Sign(std::span<const std::uint8_t> data) const {
  auto in = std::make_shared<const Bytes>(data.begin(), data.end());
  // Asking for the length first keeps the operation active.
  auto size = calls().Run<sized>("C_Sign", [f = f(), h = handle_, in] {
    sized s;
    s.rv = f->C_Sign(h, const_cast<CK_BYTE*>(in->data()), in->size(), nullptr, &s.size);
    return s;
  });
  if (!size) return Fail(size.error());
  if (size->rv != CKR_OK) return Fail(CallError("C_Sign", size->rv));
  if (Error err = checkSize(calls(), "C_Sign", size->size)) return Fail(err);
  // Signs the same shared copy of the data again, this time with a buffer, which ends the
  // operation.
  auto signature = calls().Run<sized>("C_Sign", [f = f(), h = handle_, in, room = size->size] {
    sized s{.rv = CKR_OK, .size = room, .bytes = Bytes(room)};
    s.rv = f->C_Sign(h, const_cast<CK_BYTE*>(in->data()), in->size(), s.bytes.data(), &s.size);
    return s;
  });
  if (!signature) return Fail(signature.error());
  if (signature->rv != CKR_OK) return Fail(CallError("C_Sign", signature->rv));
  // The length given first may be an upper bound, so a shorter signature is normal and only a
  // longer one is refused.
  if (signature->size > size->size) {
    return Fail(calls().Reject("C_Sign", fmt::format("{} bytes returned in room for {}", signature->size, size->size)));
  }
  signature->bytes.resize(signature->size);
  return std::move(signature->bytes);
}

}  // namespace corvelle::pkcs11
