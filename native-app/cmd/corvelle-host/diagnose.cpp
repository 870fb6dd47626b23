/*
 * Turns the reports on keys, Firefox profiles, certificates and the signing dialog into Portuguese
 * text, one finding a line, without probing the computer itself. diagnosisText creates one lines
 * object and hands it by reference to the helpers that append findings, so the order of its calls
 * is the order of the text. Warnings on what the answer leaves out follow the certificates they
 * concern, and the dialog comes last. The text is then moved out of the object, so nothing can be
 * added after that.
 */
#include "diagnose.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/quote.h"
#include "firefox/profiles.h"
#include "signer/certinfo.h"
#include "x509/text.h"

namespace corvelle::app {
namespace {

class lines {
 public:
  // The finding is formatted first and then passed as an argument to the outer format, so braces
  // in a path, label or error are printed as they are and not parsed again.
  template <class... Args>
  void add(std::string_view weight, fmt::format_string<Args...> format, Args&&... args) {
    text_ += fmt::format("{}: {}\n", weight, fmt::format(format, std::forward<Args>(args)...));
  }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// Where a module was found. One found only where its maker installs it
// was never registered: the step the maker's instructions ask for was
// missed, and other programs do not see the token.
std::string foundBy(const signer::KeySource& s) {
  // Each phrase starts with a comma because it is appended to the name and path, as in "fonte de
  // chaves X (/p), registrada no p11-kit".
  switch (s.FoundBy) {
    case signer::Found::kRegistered: return ", registrada no p11-kit";
    case signer::Found::kModuleList: return fmt::format(", listada em {}", s.ListedIn);
    case signer::Found::kKnownPath:
      return ", encontrada so no caminho em que o fabricante a instala (nao registrada no p11-kit nem no "
             "Firefox; outros programas nao veem o token)";
    case signer::Found::kOther: break;
  }
  // Reached for kOther: the list that named the module is given if there is one, else nothing is
  // added.
  return s.ListedIn.empty() ? "" : fmt::format(", listada em {}", s.ListedIn);
}

void sources(lines& out, const signer::KeyStoreReport& keys) {
  for (const signer::KeySource& s : keys.Sources) {
    const std::string where = s.Path.empty() ? "" : fmt::format(" ({})", s.Path);
    if (!s.Err) {
      out.add("ok", "fonte de chaves {}{}{}", s.Name, where, foundBy(s));
    } else if (s.Name.empty()) {
      // With no name to show, the error alone has to tell which source failed.
      out.add("aviso", "fonte de chaves nao carregada: {}", s.Err);
    } else {
      out.add("aviso", "fonte de chaves {}{} nao pode ser lida: {}", s.Name, where, s.Err);
    }
  }
  for (const signer::TokenPresent& t : keys.Tokens) {
    // Tested before Err, so a token not yet initialized stays a note even if it also carries an
    // error, and no label is printed for it.
    if (!t.Initialized) {
      out.add("info", "token sem inicializar em {}", t.Source);
    } else if (t.Err) {
      out.add("aviso", "token {} em {} nao pode ser lido: {}", Quote(t.Label), t.Source, t.Err);
    } else {
      out.add("ok", "token {} em {}", Quote(t.Label), t.Source);
    }
  }
}

// Where Firefox's certificates come from: the profiles in use that each
// profiles.ini names, and the database each holds.
void firefox(lines& out, const signer::KeyStoreReport& keys) {
  // Nothing searched gives no line at all; places searched without finding a profiles.ini are
  // named in a note.
  if (keys.FirefoxSearched.empty()) return;
  if (keys.Firefox.empty()) {
    out.add("info", "Firefox: nenhum profiles.ini em {}", fmt::join(keys.FirefoxSearched, ", "));
    return;
  }
  for (const signer::FirefoxProfiles& list : keys.Firefox) {
    // Comes before the InUse test, so a file read only in part is still reported when no profile
    // is in use, which the cut may explain.
    for (const std::string& file : list.Cut) {
      out.add("aviso", "Firefox: {} passa de {} bytes; so o comeco foi lido, e um perfil nomeado depois pode faltar",
              file, firefox::maxINISize);
    }
    if (list.InUse.empty()) {
      out.add("info", "Firefox: {} nao indica nenhum perfil em uso", list.Config);
      continue;
    }
    out.add("ok", "Firefox: perfis em {}", list.Config);
    for (const signer::FirefoxProfile& p : list.InUse) {
      const std::string profile = fmt::format("Firefox: perfil em uso {} ({})", Quote(p.Name), p.Dir);
      // The tests follow the steps of reading a database: present, loaded as a token, opened. The
      // first that fails decides the finding, so a profile without a database is not also called
      // unloaded.
      if (!p.Database) {
        out.add("info", "{}: sem base de certificados (cert9.db); o Firefox ainda nao abriu este perfil", profile);
      } else if (p.Token.empty()) {
        out.add("aviso", "{}: base de certificados nao carregada", profile);
      } else if (!p.Opened) {
        out.add("aviso", "{}: base de certificados nao pode ser aberta (cert9.db, key4.db)", profile);
      } else {
        out.add("ok", "{}: base de certificados lida como token {}", profile, Quote(p.Token));
      }
    }
  }
}

// The reasons are string literals, so the returned view stays valid after the call. The empty
// result is for a certificate that is fit; certificate asks only about those omitted as
// kNotForSigning.
std::string_view unfitness(const x509::Certificate& cert) {
  switch (signer::SigningUnfitness(cert)) {
    case signer::Unfitness::kCA: return "e de uma autoridade certificadora";
    case signer::Unfitness::kKeyUsage: return "o uso da chave nao inclui assinatura digital";
    case signer::Unfitness::kOtherPurpose: return "o uso estendido o restringe a outros fins";
    case signer::Unfitness::kNone: break;
  }
  return "";
}

// One line a certificate: what it is, and whether the page is offered it.
// A certification authority's certificate without a key is the usual
// company of the user's own, cached there by the browser, and is only noted.
void certificate(lines& out, const signer::FoundCertificate& found, std::chrono::sys_seconds now) {
  using signer::Omission;
  // Handled before Leaf is dereferenced below: this finding is told from the token and the error
  // alone.
  if (found.Omitted == Omission::kUnreadable) {
    out.add("aviso", "certificado ilegivel no token {}: deixado de fora: {}", Quote(found.Token), found.Err);
    return;
  }
  const signer::Certificate& c = found.Cert;
  const std::string what = fmt::format(
      "certificado {} ({}{}, valido de {} a {})", Quote(x509::SubjectText(*c.Leaf)), c.Kind,
      c.KeyProvider.empty() ? "" : ", chave em " + c.KeyProvider, x509::TimeText(c.Leaf->NotBefore()),
      x509::TimeText(c.Leaf->NotAfter()));
  switch (found.Omitted) {
    case Omission::kNone:
      // The comparison is strict: with NotAfter equal to now the certificate still counts as
      // valid, and one second later it is expired. It is listed either way.
      if (c.Leaf->NotAfter() < now) {
        out.add("aviso", "{}: listado, mas expirado", what);
      } else {
        out.add("ok", "{}: listado", what);
      }
      return;
    case Omission::kNoPrivateKey:
      if (c.Leaf->IsCA()) {
        out.add("info", "{}: deixado de fora: autoridade certificadora, sem chave privada", what);
      } else {
        out.add("aviso", "{}: deixado de fora: nenhuma chave privada do token tem a sua chave publica", what);
      }
      return;
    case Omission::kAmbiguousKey:
      out.add("aviso", "{}: deixado de fora: duas chaves privadas podem ser a sua e o token nao diz qual", what);
      return;
    case Omission::kNotForSigning:
      out.add("aviso", "{}: deixado de fora: nao serve para assinar documentos ({})", what,
              unfitness(*c.Leaf));
      return;
    case Omission::kDuplicate:
      out.add("info", "{}: ja listado a partir de outro token", what);
      return;
    case Omission::kUnreadable:
      return;
  }
}

// What the page is not sent of the listed certificates: an answer has room
// for maxMessageSize bytes.
void leftOutOfAnswer(lines& out, const leftOut& answer) {
  for (const std::string& subject : answer.chainsOf) {
    out.add("aviso", "certificado {}: enviado a pagina sem a cadeia de certificacao, para a resposta caber em {} bytes",
            Quote(subject), messaging::maxMessageSize);
  }
  for (const std::string& subject : answer.identities) {
    out.add("aviso", "certificado {}: deixado de fora da resposta a pagina, que passaria de {} bytes", Quote(subject),
            messaging::maxMessageSize);
  }
}

void dialog(lines& out, const confirm::DialogCheck& d, bool testSigner) {
  if (!d.ProgramPath.empty()) {
    out.add("ok", "programa de dialogo {} ({})", d.Program, d.ProgramPath);
  } else {
    // The test signer signs without asking.
    out.add(testSigner ? "aviso" : "erro",
            "programa de dialogo {} nao encontrado {}; nenhuma assinatura pode ser confirmada",
            d.Program, d.LookedIn);
  }
  // With no error and no display name nothing is said. With an error, the name decides between a
  // display that does not respond and none to try.
  if (!d.DisplayErr) {
    if (!d.Display.empty()) out.add("ok", "tela grafica {} responde", d.Display);
  } else if (d.Display.empty()) {
    out.add("aviso", "nenhuma tela grafica daqui; o dialogo nao apareceria: {}", d.DisplayErr);
  } else {
    out.add("aviso", "tela grafica {} nao responde; o dialogo nao apareceria: {}", d.Display,
            d.DisplayErr);
  }
}

}  // namespace

std::string diagnosisText(const signer::KeyStoreReport& keys, const confirm::DialogCheck& d,
                          bool testSigner, std::chrono::sys_seconds now, const leftOut& answer) {
  lines out;
  if (testSigner) {
    out.add("aviso",
            "modo de teste (CORVELLE_TEST_SIGNER=1): um certificado de teste em memoria no lugar "
            "das chaves do usuario, que assina sem perguntar");
  }
  sources(out, keys);
  firefox(out, keys);
  // Counts what the page is offered, expired certificates included, so the warning below appears
  // only when nothing was found or everything found was omitted.
  int listed = 0;
  for (const signer::FoundCertificate& found : keys.Certificates) {
    certificate(out, found, now);
    if (found.Omitted == signer::Omission::kNone) ++listed;
  }
  if (listed == 0) out.add("aviso", "nenhum certificado para assinar; a pagina nao vai mostrar nenhum");
  // With the default empty leftOut this adds no line.
  leftOutOfAnswer(out, answer);
  dialog(out, d, testSigner);
  return out.take();
}

}  // namespace corvelle::app
