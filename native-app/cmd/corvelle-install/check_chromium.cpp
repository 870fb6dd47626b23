// The Chromium family's checks: Google Chrome and its channels, Chromium,
// Microsoft Edge, Brave and Vivaldi read one manifest each, the user's or
// else the one in the browser's folder for every user.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/quote.h"
#include "install/fs.h"
#include "report.h"

namespace corvelle::installer {

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string programProblem(const std::string& program) {
  if (!program.starts_with('/')) return "nao e um caminho absoluto";
  struct stat st;
  if (::stat(program.c_str(), &st) != 0) return install::ErrnoText(errno);
  if (!S_ISREG(st.st_mode)) return "nao e um arquivo comum";
  if (::access(program.c_str(), X_OK) != 0) return "nao tem permissao de execucao";
  return "";
}

bool missing(const Error& err) {
  const std::error_code* code = As<std::error_code>(err);
  return code != nullptr && *code == std::errc::no_such_file_or_directory;
}

// A browser writes "Local State" into its folder on its first start; the
// installer makes the folder itself, so the folder alone says nothing.
bool checkInUse(report& r, const install::Target& t) {
  const std::string folder = install::DirPath(t.ManifestDir);
  struct stat st;
  if (::stat(install::JoinPath({folder, "Local State"}).c_str(), &st) == 0) {
    r.add(weight::ok, "{}: em uso por este usuario ({})", t.Browser, folder);
    return true;
  }
  if (isDir(folder)) {
    r.add(weight::info, "{}: nao usado por este usuario ({} sem \"Local State\")", t.Browser, folder);
  } else {
    r.add(weight::info, "{}: nao usado por este usuario ({} nao existe)", t.Browser, folder);
  }
  return false;
}

void checkSandboxes(report& r, const install::Target& t, const std::vector<install::SandboxedInstall>& sandboxes) {
  for (const install::SandboxedInstall& s : sandboxes) {
    if (s.Browser != t.Browser || !isDir(s.Dir)) continue;
    r.add(weight::warning, "{}: instalado como {} em {}; o isolamento do {} pode impedir que o navegador inicie o host",
          t.Browser, s.Kind, s.Dir, s.Kind);
  }
}

// The manifest the browser reads, by the browser's rules: the user's own,
// or else the one for every user. Its problems are errors for a browser in
// use, and only warnings for one that is not.
browserResult checkManifest(report& r, const install::Target& t, bool inUse, const std::vector<std::string>& origins) {
  browserResult result{.browser = t.Browser, .inUse = inUse, .valid = false, .program = ""};
  std::string path = install::JoinPath({t.ManifestDir, install::manifestFileName});
  const weight problem = inUse ? weight::error : weight::warning;
  Result<install::Manifest> m = install::ReadManifest(path);
  if (!m && missing(m.error()) && !t.SystemManifestDir.empty()) {
    const std::string system = install::JoinPath({t.SystemManifestDir, install::manifestFileName});
    Result<install::Manifest> forAll = install::ReadManifest(system);
    if (forAll || !missing(forAll.error())) {
      path = system;
      m = std::move(forAll);
    }
  }
  if (!m) {
    if (missing(m.error())) {
      if (inUse) {
        r.add(weight::error, "{}: manifesto {} nao existe; registre o host com corvelle-install", t.Browser, path);
      } else {
        r.add(weight::info, "{}: manifesto {} nao existe", t.Browser, path);
      }
    } else {
      r.add(problem, "{}: manifesto recusado pelo navegador: {}", t.Browser, m.error());
    }
    return result;
  }
  bool valid = true;
  auto wrong = [&]<class... Args>(fmt::format_string<Args...> format, Args&&... args) {
    valid = false;
    r.add(problem, "{}: manifesto {}: {}", t.Browser, path, fmt::format(format, std::forward<Args>(args)...));
  };
  if (m->Name != install::hostName) {
    wrong("\"name\" e {}, deveria ser {}", Quote(m->Name), Quote(install::hostName));
  }
  const std::string programFault = programProblem(m->Path);
  if (!programFault.empty()) wrong("o programa {}: {}", Quote(m->Path), programFault);
  for (const std::string& origin : origins) {
    if (std::ranges::find(m->AllowedOrigins, origin) == m->AllowedOrigins.end()) {
      wrong("{} nao esta em \"allowed_origins\"", origin);
    }
  }
  if (valid) r.add(weight::ok, "{}: manifesto {} aponta para {}", t.Browser, path, m->Path);
  result.valid = valid;
  if (programFault.empty()) result.program = m->Path;
  return result;
}

}  // namespace corvelle::installer
