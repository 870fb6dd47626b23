#include "signer/pkcs11_signer.h"

#include <filesystem>
#include <map>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "pkcs11/token.h"
#include "signer/internal.h"
#include "signer/pkcs11_identities.h"
#include "signer/pkcs11_login.h"
#include "signer/pkcs11_signing.h"

namespace corvelle::signer {
namespace {

using pkcs11::Token;

constexpr std::size_t sha256Size = 32;

// A folder by its real path: a profile may be reached through a link.
std::string realDir(const std::string& dir) {
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(dir, ec);
  return ec ? dir : real.string();
}

// What the software token's tokens say of themselves, by the real path of
// the database each shows.
std::map<std::string, CK_TOKEN_INFO> databaseTokens(const pkcs11::Module& module,
                                                    const std::vector<Token>& tokens) {
  std::map<std::string, CK_TOKEN_INFO> byDir;
  for (const pkcs11::Database& db : module.databases) {
    for (const Token& token : tokens) {
      if (token.slot == db.slot) byDir[realDir(db.dir)] = token.info;
    }
  }
  return byDir;
}

// The Firefox profiles found and the tokens their databases show as.
void reportFirefox(KeyStoreReport& report, const firefox::Profiles& found,
                   const std::map<std::string, CK_TOKEN_INFO>& tokens) {
  report.FirefoxSearched = found.Searched;
  for (const firefox::ProfileList& list : found.Lists) {
    FirefoxProfiles& listed =
        report.Firefox.emplace_back(FirefoxProfiles{.Config = list.Path, .InUse = {}, .Cut = list.Cut});
    for (const firefox::Profile& p : list.InUse) {
      auto token = tokens.find(realDir(p.Dir));
      const bool loaded = token != tokens.end();
      listed.InUse.push_back(FirefoxProfile{
          .Name = p.Name,
          .Dir = p.Dir,
          .Database = p.Database,
          .Token = loaded ? pkcs11::Label(token->second) : "",
          // A database NSS could not open leaves its slot without a user.
          .Opened = loaded && (token->second.flags & CKF_USER_PIN_INITIALIZED) != 0});
    }
  }
}

// Why the user's own database (not a Firefox profile's, which the Firefox
// lines tell) shows nothing: NSS could not open it, and its slot has no user.
Error unopenedDatabase(const Token& token) {
  if ((token.info.flags & CKF_USER_PIN_INITIALIZED) != 0) return {};
  for (const pkcs11::Database& db : token.module->databases) {
    if (db.slot == token.slot && db.firefoxProfile.empty()) {
      return NewError(fmt::format("base de certificados {} nao pode ser aberta (cert9.db, key4.db)", db.dir));
    }
  }
  return {};
}

Found foundBy(pkcs11::Origin origin) {
  switch (origin) {
    case pkcs11::Origin::kP11Kit: return Found::kRegistered;
    case pkcs11::Origin::kModuleList: return Found::kModuleList;
    case pkcs11::Origin::kKnownPath: return Found::kKnownPath;
    case pkcs11::Origin::kSoftwareToken: break;
  }
  return Found::kOther;
}

}  // namespace

KeyStoreReport ExamineTokens(const pkcs11::Library& lib) {
  KeyStoreReport report;
  std::vector<examined> all;  // beside report.Certificates, one for one
  std::map<std::string, CK_TOKEN_INFO> databases;  // by folder
  for (const pkcs11::Module& module : lib.Modules()) {
    auto tokens = pkcs11::Tokens(module);
    report.Sources.push_back(KeySource{
        .Name = module.name,
        .Path = module.path,
        .Err = tokens ? Error()
                      : Errorf(tokens.error(), "pkcs11: module {}: {}", module.name, tokens.error().text()),
        .ListedIn = module.listedIn,
        .FoundBy = foundBy(module.origin)});
    if (!tokens) continue;
    if (module.softwareStore) databases.merge(databaseTokens(module, *tokens));
    for (const Token& token : *tokens) {
      TokenPresent present{.Label = pkcs11::Label(token.info),
                           .Source = module.name,
                           .Initialized = (token.info.flags & CKF_TOKEN_INITIALIZED) != 0,
                           .Err = {}};
      if (module.softwareStore) present.Err = unopenedDatabase(token);
      if (!present.Initialized || present.Err) {
        report.Tokens.push_back(std::move(present));
        continue;
      }
      auto found = examineToken(token);
      if (!found) present.Err = pkcs11Error(found.error());
      const std::string label = present.Label;
      report.Tokens.push_back(std::move(present));
      if (!found) continue;
      for (examined& e : *found) {
        report.Certificates.push_back(
            FoundCertificate{.Cert = e.id.cert, .Token = label, .Omitted = e.omitted, .Err = e.err});
        all.push_back(std::move(e));
      }
    }
  }
  std::vector<const tokenIdentity*> listed;
  std::vector<std::size_t> where;  // index into all
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].omitted != Omission::kNone) continue;
    listed.push_back(&all[i].id);
    where.push_back(i);
    report.Certificates[i].Omitted = Omission::kDuplicate;
  }
  for (std::size_t offered : offeredCopies(listed)) report.Certificates[where[offered]].Omitted = Omission::kNone;
  for (const Error& err : lib.Errors()) report.Sources.push_back(KeySource{.Name = "", .Path = "", .Err = err});
  reportFirefox(report, lib.FirefoxProfiles(), databases);
  return report;
}

PKCS11Signer::PKCS11Signer(LibraryFunc library, PINFunc askPIN)
    : library_(std::move(library)), askPIN_(std::move(askPIN)), memory_(std::make_shared<listingMemory>()) {}

Result<std::vector<Certificate>> PKCS11Signer::List(const RequestContext&) const {
  const std::vector<tokenIdentity> all = identities(library_(), *memory_);
  std::vector<const tokenIdentity*> ids;
  for (const tokenIdentity& id : all) ids.push_back(&id);
  std::vector<Certificate> certs;
  for (std::size_t i : offeredCopies(ids)) certs.push_back(all[i].cert);
  return certs;
}

Result<x509::Bytes> PKCS11Signer::Sign(const RequestContext& ctx, std::string_view certID,
                                       std::span<const std::uint8_t> digest, HashFunction hash) const {
  if (hash != HashFunction::kSHA256) {
    return Fail(NewError(
        fmt::format("signer: unsupported hash algorithm {} (only SHA-256 implemented for PKCS#11 tokens)",
                    hashName(hash))));
  }
  if (digest.size() != sha256Size) {
    return Fail(
        NewError(fmt::format("signer: SHA-256 digest must be {} bytes, got {}", sha256Size, digest.size())));
  }
  if (ctx.Done()) return Fail(pkcs11Error(ctx.Err()));
  std::unique_ptr<tokenLogin> own;
  tokenLogin& login = requestLogin(ctx, own);
  // A certificate on several tokens signs on the one with its key: a token
  // that shows no key is asked no PIN while another shows one. Only a token
  // that hides its keys, with nothing better in sight, is logged in to look.
  const std::vector<tokenIdentity> tokens =
      candidates(library_(), *memory_, certID, [&login](const Token& token) { return login.on(token); });
  if (tokens.empty()) return Fail(ErrCertificateNotFound);
  auto input = signingInputFor(*tokens.front().cert.Leaf, digest);
  if (!input) return Fail(input.error());
  for (const tokenIdentity& id : tokens) {
    auto signature = signOn(ctx, id, login, askPIN_, *input, digest);
    if (signature || signature.error() != ErrCertificateNotFound) return signature;
  }
  return Fail(ErrCertificateNotFound);
}

}  // namespace corvelle::signer
