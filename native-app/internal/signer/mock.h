// A throw-away signer for trying the whole path from page to signature
// without a keychain: one fresh P-256 key and a self-signed certificate for
// it, both only in memory and new in every process.
#pragma once

#include <memory>
#include <string_view>

#include "signer/signer.h"
#include "x509/openssl.h"

namespace corvelle::signer {

class MemorySigner final : public Signer {
 public:
  // One record, "memory-test-cert", a copy on every call; never fails.
  Result<std::vector<Certificate>> List(const RequestContext& ctx) const override;
  // Signs with the in-memory key, without asking anyone; the context is not read.
  Result<x509::Bytes> Sign(const RequestContext& ctx, std::string_view certID,
                           std::span<const std::uint8_t> digest, HashFunction hash) const override;

 private:
  friend Result<std::shared_ptr<MemorySigner>> NewMemorySigner(std::string_view name);
  MemorySigner(Certificate cert, x509::EVPPKeyPtr key);

  const Certificate cert;
  const x509::EVPPKeyPtr key;
};

// A signer whose certificate's common name is `name`.
Result<std::shared_ptr<MemorySigner>> NewMemorySigner(std::string_view name);

}  // namespace corvelle::signer
