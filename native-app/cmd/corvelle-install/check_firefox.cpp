// Firefox's checks: its manifest differs from the Chromium family's, and
// each kind of install reads its own set of folders.

#include <sys/stat.h>

#include <algorithm>

#include <fmt/ranges.h>

#include "base/quote.h"
#include "install/fs.h"
#include "report.h"

namespace corvelle::installer {
namespace {

// Read by the desktop portal that starts hosts for the Snap package; a
// Firefox of the system's package or a tarball reads /usr/lib/mozilla alone.
constexpr std::string_view portalManifestDir = "/usr/lib64/mozilla/native-messaging-hosts";

bool hasSnap(const std::vector<install::FirefoxInstall>& installs) {
  return std::ranges::any_of(
      installs, [](const install::FirefoxInstall& i) { return i.How == install::FirefoxInstall::Kind::snap; });
}

}  // namespace

// Firefox writes profiles.ini on its first start, in the folder of the
// profiles of its kind of install.
bool checkFirefoxInUse(report& r, const std::vector<std::string>& profileFolders) {
  for (const std::string& folder : profileFolders) {
    struct stat st;
    if (::stat(install::JoinPath({folder, "profiles.ini"}).c_str(), &st) == 0) {
      r.add(weight::ok, "Firefox: em uso por este usuario ({})", folder);
      return true;
    }
  }
  r.add(weight::info, "Firefox: nao usado por este usuario (nenhum profiles.ini em {})",
        fmt::join(profileFolders, ", "));
  return false;
}

// How each Firefox found reaches the host, in the user's terms.
void checkFirefoxInstalls(report& r, const std::vector<install::FirefoxInstall>& installs) {
  if (installs.empty()) r.add(weight::info, "Firefox: nao encontrado (nem firefox no PATH, nem Snap, nem Flatpak)");
  for (const install::FirefoxInstall& i : installs) {
    switch (i.How) {
      case install::FirefoxInstall::Kind::program:
        r.add(weight::info,
              "Firefox: instalado como programa {} (pacote do sistema ou tarball): inicia o host ele mesmo", i.Where);
        break;
      case install::FirefoxInstall::Kind::snap:
        r.add(weight::info,
              "Firefox: instalado como Snap ({}): o Firefox Snap inicia o host pelo portal do desktop, que pergunta "
              "uma vez se o Firefox pode usar o corvelle-host; responda que sim",
              i.Where);
        break;
      case install::FirefoxInstall::Kind::flatpak:
        r.add(weight::warning,
              "Firefox: instalado como Flatpak ({}): o Firefox Flatpak so inicia hosts nativos a partir da versao "
              "157, por um proxy separado; em versoes anteriores ele nao alcanca o corvelle-host",
              i.Where);
        break;
    }
  }
}

// The manifest Firefox would use: of the folders it reads, in its order,
// the first whose manifest it accepts for every add-on ID given. Firefox
// passes over a manifest it refuses (one it cannot read, another name, an
// ID missing) to the next folder, but not over one whose program then fails
// to start. The portal's folder counts only when a Snap Firefox is there to
// use it.
browserResult checkFirefoxManifest(report& r, const install::Target& t, bool inUse,
                                   const std::vector<std::string>& addonIDs,
                                   const std::vector<install::FirefoxInstall>& installs) {
  browserResult result{.browser = t.Browser, .inUse = inUse, .valid = false, .program = ""};
  const weight problem = inUse ? weight::error : weight::warning;
  const std::string own = install::JoinPath({t.ManifestDir, install::manifestFileName});
  std::vector<std::string> paths = {own};
  if (!t.SystemManifestDir.empty())
    paths.push_back(install::JoinPath({t.SystemManifestDir, install::manifestFileName}));
  const std::string portal = install::JoinPath({portalManifestDir, install::manifestFileName});
  if (hasSnap(installs)) paths.push_back(portal);
  bool found = false;
  for (const std::string& path : paths) {
    Result<install::Manifest> m = install::ReadFirefoxManifest(path);
    if (!m && missing(m.error())) continue;
    found = true;
    if (!m) {
      r.add(problem, "Firefox: manifesto recusado pelo navegador: {}", m.error());
      continue;
    }
    r.add(weight::info, "Firefox: manifesto {}: \"allowed_extensions\": {}", path,
          fmt::join(m->AllowedExtensions, ", "));
    bool valid = true;
    auto wrong = [&]<class... Args>(fmt::format_string<Args...> format, Args&&... args) {
      valid = false;
      r.add(problem, "Firefox: manifesto {}: {}", path, fmt::format(format, std::forward<Args>(args)...));
    };
    if (m->Name != install::hostName) {
      wrong("\"name\" e {}, deveria ser {}", Quote(m->Name), Quote(install::hostName));
    }
    const std::string programFault = programProblem(m->Path);
    if (!programFault.empty()) wrong("o programa {}: {}", Quote(m->Path), programFault);
    if (programFault.empty() && result.program.empty()) result.program = m->Path;
    for (const std::string& id : addonIDs) {
      if (std::ranges::find(m->AllowedExtensions, id) == m->AllowedExtensions.end()) {
        wrong("{} nao esta em \"allowed_extensions\"", id);
      }
    }
    if (valid) {
      r.add(weight::ok, "Firefox: manifesto {} aponta para {}", path, m->Path);
      result.valid = true;
      result.program = m->Path;
      return result;
    }
    if (!programFault.empty()) break;
  }
  if (!found) {
    struct stat st;
    if (!hasSnap(installs) && ::lstat(portal.c_str(), &st) == 0) {
      r.add(problem,
            "Firefox: manifesto {} so e lido pelo portal do Firefox Snap, que nao esta instalado; o Firefox "
            "deste sistema le {}",
            portal, paths.back());
    }
    if (inUse) {
      r.add(weight::error,
            "Firefox: manifesto {} nao existe; registre o host com corvelle-install --firefox-extension-id", own);
    } else {
      r.add(weight::info, "Firefox: manifesto {} nao existe", own);
    }
  }
  return result;
}

}  // namespace corvelle::installer
