/*
 * Walks the tokens of the library's modules, judges each certificate object by what the token
 * shows of its key, and picks the ones to offer or sign with. identities holds the memory's lock
 * for the whole walk and passes each token's memo to examineToken, which settles on a session and
 * has examineOn judge the objects there. candidates makes a new walk and keeps one certificate's
 * tokens, while offeredCopies reduces a given list to one copy per ID.
 */
#include "signer/pkcs11_identities.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "pkcs11/session.h"
#include "signer/certinfo.h"

namespace corvelle::signer {
namespace {

using pkcs11::Bytes;
using pkcs11::Session;
using pkcs11::Token;

Certificate certificateOn(const Token& token, x509::CertificatePtr leaf) {
  const bool software = token.module->softwareStore;
  // Braced initialisers run in order, so the ID is computed before leaf is moved from.
  return Certificate{.ID = FingerprintID(*leaf),
                     .Leaf = std::move(leaf),
                     .Chain = {},
                     .Kind = software ? "A1" : "A3",
                     .KeyProvider = software ? "" : pkcs11::URI(token.info)};
}

// kMaybe and kPublicKey are enough to offer a certificate, because they arise while the token
// hides its private keys until login.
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

// One certificate object as the session shows it: its CKA_ID and, when its
// bytes could be read and parsed, the certificate as List offers it.
certObject readCertificate(const Session& s, const Token& token, CK_OBJECT_HANDLE object) {
  certObject c{.id = s.Attribute(object, CKA_ID).value_or(Bytes()), .cert = {}, .err = {}};
  auto value = s.Attribute(object, CKA_VALUE);
  auto leaf = value ? x509::Certificate::Parse(*value) : Fail(value.error());
  if (!leaf) {
    c.err = leaf.error();
  } else {
    c.cert = certificateOn(token, std::move(*leaf));
  }
  return c;
}

// The reference points into memo->certs, where later insertions move nothing, or at own when there
// is no memo, so own must outlive its use. A failed read is kept too and not repeated while the
// memo lasts.
const certObject& certificateObject(const Session& s, const Token& token, CK_OBJECT_HANDLE object,
                                    tokenMemo* memo, certObject& own) {
  if (memo == nullptr) return own = readCertificate(s, token, object);
  auto it = memo->certs.find(object);
  if (it == memo->certs.end()) it = memo->certs.emplace(object, readCertificate(s, token, object)).first;
  return it->second;
}

// The token's certificates as the session shows them.
Result<std::vector<examined>> examineOn(const Session& session, const Token& token, tokenMemo* memo) {
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE certType = CKC_X_509;
  const std::array match = {attribute(CKA_CLASS, certClass), attribute(CKA_CERTIFICATE_TYPE, certType)};
  auto certs = session.Find(match);
  if (!certs) return Fail(certs.error());
  // A key search that fails gives an empty list, so the certificates are then judged as having no
  // such keys and the call goes on.
  const tokenKeys keys = keysInView(session, memo != nullptr ? &memo->keys : nullptr);
  std::vector<examined> found;
  for (CK_OBJECT_HANDLE object : *certs) {
    certObject own;
    const certObject& c = certificateObject(session, token, object, memo, own);
    examined e{.id = {.token = token, .cert = c.cert, .certID = c.id}, .omitted = Omission::kNone, .err = c.err};
    if (!c.cert.Leaf) {
      e.omitted = Omission::kUnreadable;
      found.push_back(std::move(e));
      continue;
    }
    e.id.evidence = evidenceFor(keys, *c.cert.Leaf, c.id);
    e.omitted = omissionFor(e.id.evidence);
    // The key is judged first: a certificate that lacks a key and is also unfit for signing is
    // reported as lacking the key.
    if (e.omitted == Omission::kNone && !IsSigningCertificate(*c.cert.Leaf)) e.omitted = Omission::kNotForSigning;
    found.push_back(std::move(e));
  }
  return found;
}

}  // namespace

Result<std::vector<examined>> examineToken(const Token& token, tokenMemo* memo) {
  // A kept session gets one try; if it fails, the memo is emptied and the token is examined afresh
  // on a new session.
  if (memo != nullptr && memo->session) {
    auto found = examineOn(*memo->session, token, memo);
    if (found) return found;
    *memo = tokenMemo{};  // the session ended with the token's absence: start again
  }
  auto session = Session::Open(token);
  if (!session) return Fail(session.error());
  if (memo == nullptr) return examineOn(*session, token, nullptr);
  memo->session = std::move(*session);
  return examineOn(*memo->session, token, memo);
}

std::vector<tokenIdentity> identities(const pkcs11::Library& lib, listingMemory& memory) {
  std::lock_guard lock(memory.mu_);
  std::map<std::string, tokenMemo> seen;
  std::vector<tokenIdentity> all;
  for (const pkcs11::Module& module : lib.Modules()) {
    auto tokens = pkcs11::Tokens(module);
    if (!tokens) continue;
    for (const Token& token : *tokens) {
      const std::string key = listingMemory::keyOf(token);
      auto kept = memory.tokens_.find(key);
      tokenMemo& memo = seen[key];
      if (kept != memory.tokens_.end()) memo = std::move(kept->second);
      auto examinedHere = examineToken(token, &memo);
      // A token that cannot be examined is left out without failing the walk.
      if (!examinedHere) continue;
      for (examined& e : *examinedHere) {
        if (e.omitted == Omission::kNone) all.push_back(std::move(e.id));
      }
    }
  }
  // A token gone from its slot is forgotten: the card put back may have
  // been written to elsewhere.
  memory.tokens_ = std::move(seen);
  return all;
}

// The token info fields are blank-padded and have no terminator, hence sizeof; their fixed widths
// of 32, 32, 16 and 16 bytes also keep the joined key unambiguous.
std::string listingMemory::keyOf(const Token& token) {
  const CK_TOKEN_INFO& info = token.info;
  auto field = [](const auto& f) { return std::string(reinterpret_cast<const char*>(f), sizeof f); };
  return fmt::format("{}/{}/", static_cast<const void*>(token.module), token.slot) + field(info.label) +
         field(info.manufacturerID) + field(info.model) + field(info.serialNumber);
}

// For IDs X, Y, X, offered is {0, 1} after two steps and becomes {2, 1} if the last copy has
// stronger evidence than the first; on equal evidence 0 stays. This relies on keyEvidence running
// from weakest to strongest.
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

std::vector<tokenIdentity> candidates(const pkcs11::Library& lib, listingMemory& memory, std::string_view certID,
                                      const std::function<bool(const Token&)>& preferred) {
  std::vector<tokenIdentity> found;
  for (tokenIdentity& id : identities(lib, memory)) {
    if (id.cert.ID == certID) found.push_back(std::move(id));
  }
  // The stable sort keeps the listing's order among equals. Two preferred tokens compare as equal,
  // as the sort requires, and preferred must give the same answer for a token throughout.
  std::stable_sort(found.begin(), found.end(), [&](const tokenIdentity& a, const tokenIdentity& b) {
    if (a.evidence != b.evidence) return a.evidence > b.evidence;
    return preferred(a.token) && !preferred(b.token);
  });
  return found;
}

}  // namespace corvelle::signer
