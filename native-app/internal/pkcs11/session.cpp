#include "pkcs11/session.h"

#include <utility>

namespace corvelle::pkcs11 {

Result<Session> Session::Open(const Token& token) {
  CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
  CK_RV rv =
      token.module->functions->C_OpenSession(token.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &handle);
  if (rv != CKR_OK) return Fail(CallError("C_OpenSession", rv));
  return Session(token, handle);
}

Session::Session(Session&& other) noexcept
    : token_(other.token_), handle_(std::exchange(other.handle_, CK_INVALID_HANDLE)) {}

Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    if (handle_ != CK_INVALID_HANDLE) f()->C_CloseSession(handle_);
    token_ = other.token_;
    handle_ = std::exchange(other.handle_, CK_INVALID_HANDLE);
  }
  return *this;
}

Session::~Session() {
  if (handle_ != CK_INVALID_HANDLE) f()->C_CloseSession(handle_);
}

Result<std::vector<CK_OBJECT_HANDLE>> Session::Find(std::span<const CK_ATTRIBUTE> match) const {
  CK_RV rv = f()->C_FindObjectsInit(handle_, const_cast<CK_ATTRIBUTE*>(match.data()), match.size());
  if (rv != CKR_OK) return Fail(CallError("C_FindObjectsInit", rv));
  std::vector<CK_OBJECT_HANDLE> found;
  CK_OBJECT_HANDLE batch[32];
  for (;;) {
    CK_ULONG count = 0;
    if (rv = f()->C_FindObjects(handle_, batch, std::size(batch), &count); rv != CKR_OK || count == 0) break;
    found.insert(found.end(), batch, batch + count);
  }
  f()->C_FindObjectsFinal(handle_);
  if (rv != CKR_OK) return Fail(CallError("C_FindObjects", rv));
  return found;
}

Result<Bytes> Session::Attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const {
  CK_ATTRIBUTE attr{.type = type, .pValue = nullptr, .ulValueLen = 0};
  if (CK_RV rv = f()->C_GetAttributeValue(handle_, object, &attr, 1); rv != CKR_OK) {
    return Fail(CallError("C_GetAttributeValue", rv));
  }
  if (attr.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
    return Fail(CallError("C_GetAttributeValue", CKR_ATTRIBUTE_TYPE_INVALID));
  }
  Bytes value(attr.ulValueLen);
  attr.pValue = value.data();
  if (CK_RV rv = f()->C_GetAttributeValue(handle_, object, &attr, 1); rv != CKR_OK) {
    return Fail(CallError("C_GetAttributeValue", rv));
  }
  value.resize(attr.ulValueLen);
  return value;
}

Result<bool> Session::LoggedIn() const {
  CK_SESSION_INFO info{};
  if (CK_RV rv = f()->C_GetSessionInfo(handle_, &info); rv != CKR_OK) {
    return Fail(CallError("C_GetSessionInfo", rv));
  }
  return info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS;
}

CK_RV Session::Login(CK_USER_TYPE user, std::optional<std::string_view> pin) const {
  auto* text = pin ? reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin->data())) : nullptr;
  return f()->C_Login(handle_, user, text, pin ? pin->size() : 0);
}

void Session::Logout() const { f()->C_Logout(handle_); }

Error Session::SignInit(CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key) const {
  CK_MECHANISM m{.mechanism = mechanism, .pParameter = nullptr, .ulParameterLen = 0};
  if (CK_RV rv = f()->C_SignInit(handle_, &m, key); rv != CKR_OK) return CallError("C_SignInit", rv);
  return {};
}

Result<Bytes> Session::Sign(std::span<const std::uint8_t> data) const {
  auto* in = const_cast<CK_BYTE*>(data.data());
  CK_ULONG size = 0;
  // Asking for the length first keeps the operation active.
  if (CK_RV rv = f()->C_Sign(handle_, in, data.size(), nullptr, &size); rv != CKR_OK) {
    return Fail(CallError("C_Sign", rv));
  }
  Bytes signature(size);
  if (CK_RV rv = f()->C_Sign(handle_, in, data.size(), signature.data(), &size); rv != CKR_OK) {
    return Fail(CallError("C_Sign", rv));
  }
  signature.resize(size);
  return signature;
}

}  // namespace corvelle::pkcs11
