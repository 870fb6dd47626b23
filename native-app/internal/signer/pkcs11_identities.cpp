#include "signer/pkcs11_identities.h"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "pkcs11/session.h"
#include "signer/certinfo.h"

namespace corvelle::signer {
namespace {

using pkcs11::Bytes;
using pkcs11::Session;
using pkcs11::Token;

Certificate certificateOn(const Token& token, x509::CertificatePtr leaf) {
  const bool software = token.module->softwareStore;
  return Certificate{.ID = FingerprintID(*leaf),
                     .Leaf = std::move(leaf),
                     .Chain = {},
                     .Kind = software ? "A1" : "A3",
                     .KeyProvider = software ? "" : pkcs11::URI(token.info)};
}

Omission omissionFor(keyEvidence evidence) {
  switch (evidence) {
    case keyEvidence::kNone: return Omission::kNoPrivateKey;
    case keyEvidence::kAmbiguous: return Omission::kAmbiguousKey;
    case keyEvidence::kMaybe:
    case keyEvidence::kPublicKey:
    case keyEvidence::kKey: return Omission::kNone;
  }
  return Omission::kNoPrivateKey;
}

}  // namespace

Result<std::vector<examined>> examineToken(const Token& token) {
  auto session = Session::Open(token);
  if (!session) return Fail(session.error());
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE certType = CKC_X_509;
  const std::array match = {attribute(CKA_CLASS, certClass), attribute(CKA_CERTIFICATE_TYPE, certType)};
  auto certs = session->Find(match);
  if (!certs) return Fail(certs.error());
  const tokenKeys keys = keysInView(*session);
  std::vector<examined> found;
  for (CK_OBJECT_HANDLE object : *certs) {
    examined e{.id = {.token = token, .cert = {}, .certID = session->Attribute(object, CKA_ID).value_or(Bytes())},
               .omitted = Omission::kNone,
               .err = {}};
    auto value = session->Attribute(object, CKA_VALUE);
    auto leaf = value ? x509::Certificate::Parse(*value) : Fail(value.error());
    if (!leaf) {
      e.omitted = Omission::kUnreadable;
      e.err = leaf.error();
      found.push_back(std::move(e));
      continue;
    }
    e.id.evidence = evidenceFor(keys, **leaf, e.id.certID);
    e.omitted = omissionFor(e.id.evidence);
    if (e.omitted == Omission::kNone && !IsSigningCertificate(**leaf)) e.omitted = Omission::kNotForSigning;
    e.id.cert = certificateOn(token, std::move(*leaf));
    found.push_back(std::move(e));
  }
  return found;
}

std::vector<tokenIdentity> identities(const pkcs11::Library& lib) {
  std::vector<tokenIdentity> all;
  for (const pkcs11::Module& module : lib.Modules()) {
    auto tokens = pkcs11::Tokens(module);
    if (!tokens) continue;
    for (const Token& token : *tokens) {
      auto examinedHere = examineToken(token);
      if (!examinedHere) continue;
      for (examined& e : *examinedHere) {
        if (e.omitted == Omission::kNone) all.push_back(std::move(e.id));
      }
    }
  }
  return all;
}

std::vector<std::size_t> offeredCopies(const std::vector<const tokenIdentity*>& ids) {
  std::vector<std::size_t> offered;
  std::map<std::string_view, std::size_t> at;  // ID -> index into offered
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto [it, first] = at.try_emplace(ids[i]->cert.ID, offered.size());
    if (first) {
      offered.push_back(i);
    } else if (ids[i]->evidence > ids[offered[it->second]]->evidence) {
      offered[it->second] = i;
    }
  }
  return offered;
}

std::vector<tokenIdentity> candidates(const pkcs11::Library& lib, std::string_view certID,
                                      const std::function<bool(const Token&)>& preferred) {
  std::vector<tokenIdentity> found;
  for (tokenIdentity& id : identities(lib)) {
    if (id.cert.ID == certID) found.push_back(std::move(id));
  }
  std::stable_sort(found.begin(), found.end(), [&](const tokenIdentity& a, const tokenIdentity& b) {
    if (a.evidence != b.evidence) return a.evidence > b.evidence;
    return preferred(a.token) && !preferred(b.token);
  });
  return found;
}

}  // namespace corvelle::signer
