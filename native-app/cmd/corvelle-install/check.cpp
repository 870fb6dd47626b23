#include "check.h"

#include <algorithm>
#include <csignal>
#include <map>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "install/install.h"
#include "report.h"

namespace corvelle::installer {
namespace {

// Stands for the extension when no ID is given; the host does not read it.
constexpr std::string_view placeholderOrigin = "chrome-extension://corvelle-install-check/";

// Each program asked once, however many browsers name it.
class versions {
 public:
  versions(report& r, std::string origin) : r_(r), origin_(std::move(origin)) {}
  const std::optional<std::string>& of(const std::string& program) {
    auto it = answers_.find(program);
    if (it == answers_.end()) it = answers_.emplace(program, checkVersion(r_, program, origin_)).first;
    return it->second;
  }
  bool asked() const { return !answers_.empty(); }

 private:
  report& r_;
  std::string origin_;
  std::map<std::string, std::optional<std::string>> answers_;
};

}  // namespace

int Check(const std::vector<std::string>& extensionIDs, const std::vector<std::string>& addonIDs) {
  // Root would read the files another user's folders lead to (a manifest
  // linked to /etc/shadow, a FIFO that never answers) and start the program
  // that user's manifest names: nothing of theirs is opened.
  if (const std::optional<install::ForeignFolder> foreign = install::OtherUsersFolder()) {
    report r;
    r.add(weight::error,
          "rodando como root, mas {}: nada desse usuario foi lido nem iniciado; rode corvelle-install --check "
          "como esse usuario, sem sudo",
          install::DescribeForeignFolder(*foreign));
    r.add(weight::error, "corvelle-host nao vai funcionar: a verificacao precisa rodar como o usuario");
    return 1;
  }
  // The host may be gone before it reads what the check writes.
  std::signal(SIGPIPE, SIG_IGN);
  Result<std::vector<install::Target>> targets = install::Targets();
  Result<std::vector<install::SandboxedInstall>> sandboxes = install::SandboxedInstalls();
  Result<install::Target> firefox = install::FirefoxTarget();
  Result<std::vector<install::FirefoxInstall>> firefoxInstalls = install::FirefoxInstalls();
  Result<std::vector<std::string>> profileFolders = install::FirefoxProfileFolders();
  for (const Error& err : {targets ? Error() : targets.error(), sandboxes ? Error() : sandboxes.error(),
                           firefox ? Error() : firefox.error(), firefoxInstalls ? Error() : firefoxInstalls.error(),
                           profileFolders ? Error() : profileFolders.error()}) {
    if (err) {
      fmt::print(stderr, "corvelle-install: {}\n", err);
      return 1;
    }
  }
  std::vector<std::string> origins;
  for (const std::string& id : extensionIDs) origins.push_back(install::ExtensionOrigin(id));

  report r;
  std::vector<browserResult> browsers;
  for (const install::Target& t : *targets) {
    const bool inUse = checkInUse(r, t);
    checkSandboxes(r, t, *sandboxes);
    browsers.push_back(checkManifest(r, t, inUse, origins));
  }
  const bool firefoxInUse = checkFirefoxInUse(r, *profileFolders);
  checkFirefoxInstalls(r, *firefoxInstalls);
  browsers.push_back(checkFirefoxManifest(r, *firefox, firefoxInUse, addonIDs, *firefoxInstalls));

  // Every browser in use starts the program its own manifest names: one
  // that answers for Chromium says nothing of the one Firefox's names.
  versions answers(r, origins.empty() ? std::string(placeholderOrigin) : origins[0]);
  std::vector<std::string> working;
  std::string tested;
  for (const browserResult& b : browsers) {
    if (!b.inUse || !b.valid || b.program.empty() || !answers.of(b.program)) continue;
    working.push_back(b.browser);
    if (tested.empty()) tested = b.program;
  }
  // With no browser that works, a program any manifest names still says
  // whether the host itself would answer.
  if (tested.empty()) {
    for (const browserResult& b : browsers) {
      if (!b.program.empty() && answers.of(b.program)) {
        tested = b.program;
        break;
      }
    }
  }

  std::vector<std::string> reasons;
  if (std::ranges::none_of(browsers, &browserResult::inUse)) {
    reasons.push_back("nenhum navegador em uso encontrado");
  } else if (working.empty()) {
    reasons.push_back("nenhum navegador em uso tem o host registrado corretamente");
  }
  if (!answers.asked()) {
    reasons.push_back("nenhum manifesto aponta para um programa que possa ser iniciado");
  } else if (tested.empty()) {
    reasons.push_back("o host nao responde");
  } else {
    checkShadowedSystemHost(r, *targets, tested, *answers.of(tested),
                            origins.empty() ? std::string(placeholderOrigin) : origins[0]);
    checkCompanions(r, tested);
    if (!checkDiagnosis(r, tested) || r.hostErrors() > 0) {
      reasons.push_back("o host nao conseguiria assinar (veja acima)");
    }
    for (const std::string& line : ReaderFindings(ProbeReaders(), r.hardwareToken())) r.finding(line);
  }

  if (!reasons.empty()) {
    r.add(weight::error, "corvelle-host nao vai funcionar: {}", fmt::join(reasons, "; "));
    return 1;
  }
  const std::string warnings = r.warnings() == 0   ? ""
                               : r.warnings() == 1 ? " (1 aviso acima)"
                                                   : fmt::format(" ({} avisos acima)", r.warnings());
  r.add(weight::ok, "corvelle-host deve funcionar em {}{}", fmt::join(working, ", "), warnings);
  return 0;
}

}  // namespace corvelle::installer
