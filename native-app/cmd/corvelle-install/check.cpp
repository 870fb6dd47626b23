#include "check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "child.h"
#include "install/fs.h"
#include "install/install.h"
#include "readers.h"

namespace corvelle::installer {
namespace {

using namespace std::chrono_literals;

// What a browser waits for before it gives up on a host.
constexpr auto versionLimit = 5s;
// Loading every token module can take a while with a slow card reader.
constexpr auto diagnosisLimit = 30s;
// A host whose input closes ends at once; the browser kills it 2 s later.
constexpr auto exitLimit = 2s;
constexpr std::string_view versionNonce = "corvelle-install-check";
// Stands for the extension when no ID is given; the host does not read it.
constexpr std::string_view placeholderOrigin = "chrome-extension://corvelle-install-check/";

// How much a line matters: "erro" keeps the host from working, "aviso" may,
// "ok" and "info" are for the record.
enum class weight { ok, info, warning, error };

constexpr std::string_view word(weight w) {
  switch (w) {
    case weight::ok: return "ok";
    case weight::info: return "info";
    case weight::warning: return "aviso";
    case weight::error: return "erro";
  }
  return "";
}

// Prints each finding as it is made: the host may take seconds to answer,
// and what came before is worth reading meanwhile.
class report {
 public:
  // A report that prints nothing counts nothing either: for asking a program
  // something on the side.
  explicit report(bool printed = true) : printed_(printed) {}

  template <class... Args>
  void add(weight w, fmt::format_string<Args...> format, Args&&... args) {
    if (!printed_) return;
    if (w == weight::warning) ++warnings_;
    fmt::print("{}: {}\n", word(w), fmt::format(format, std::forward<Args>(args)...));
    std::fflush(stdout);
  }

  // A line of the host's own diagnosis, indented under it and weighed by
  // its first word.
  void host(std::string_view line) {
    hardwareToken_ = hardwareToken_ || ShowsHardwareToken(line);
    if (line.starts_with("erro:")) ++hostErrors_;
    if (line.starts_with("aviso:")) ++warnings_;
    fmt::print("  {}\n", line);
    std::fflush(stdout);
  }

  // A line made elsewhere, weighed by its first word.
  void finding(std::string_view line) {
    if (line.starts_with("aviso:")) ++warnings_;
    fmt::print("{}\n", line);
    std::fflush(stdout);
  }

  int warnings() const { return warnings_; }
  int hostErrors() const { return hostErrors_; }
  bool hardwareToken() const { return hardwareToken_; }

 private:
  bool printed_;
  int warnings_ = 0;
  int hostErrors_ = 0;
  bool hardwareToken_ = false;  // the host's diagnosis shows a card or USB token
};

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Why a browser could not start the program a manifest names, or empty.
std::string programProblem(const std::string& program) {
  if (!program.starts_with('/')) return "nao e um caminho absoluto";
  struct stat st;
  if (::stat(program.c_str(), &st) != 0) {
    return errno == ENOENT ? "nao existe" : fmt::format("nao pode ser lido: {}", std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return "nao e um arquivo comum";
  if (::access(program.c_str(), X_OK) != 0) return "nao tem permissao de execucao";
  return "";
}

// Text a program wrote, on one line.
std::string oneLine(std::string_view text) {
  std::string line;
  for (char c : text) line += c == '\n' ? ' ' : c;
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

std::string stderrNote(const child& c) {
  const std::string text = oneLine(c.err());
  return text.empty() ? "" : fmt::format("; saida de erro: {}", text);
}

struct browserResult {
  bool inUse = false;
  bool works = false;   // in use, and its manifest lets every given extension start the host
  std::string program;  // the manifest's program when the browser could start it
};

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

void checkSandboxes(report& r, const install::Target& t,
                    const std::vector<install::SandboxedInstall>& sandboxes) {
  for (const install::SandboxedInstall& s : sandboxes) {
    if (s.Browser != t.Browser || !isDir(s.Dir)) continue;
    r.add(weight::warning,
          "{}: instalado como {} em {}; o isolamento do {} pode impedir que o navegador inicie o host",
          t.Browser, s.Kind, s.Dir, s.Kind);
  }
}

bool missing(const Error& err) {
  const std::error_code* code = As<std::error_code>(err);
  return code != nullptr && *code == std::errc::no_such_file_or_directory;
}

// The manifest the browser reads, member by member: the user's own, or else
// the one for every user. Its problems are errors for a browser in use, and
// only warnings for one that is not.
browserResult checkManifest(report& r, const install::Target& t, bool inUse,
                            const std::vector<std::string>& origins) {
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
        r.add(weight::error, "{}: manifesto {} nao existe; registre o host com corvelle-install",
              t.Browser, path);
      } else {
        r.add(weight::info, "{}: manifesto {} nao existe", t.Browser, path);
      }
    } else {
      r.add(problem, "{}: manifesto invalido: {}", t.Browser, m.error());
    }
    return {.inUse = inUse, .works = false, .program = ""};
  }
  bool valid = true;
  auto wrong = [&]<class... Args>(fmt::format_string<Args...> format, Args&&... args) {
    valid = false;
    r.add(problem, "{}: manifesto {}: {}", t.Browser, path,
          fmt::format(format, std::forward<Args>(args)...));
  };
  if (m->Name != install::hostName) {
    wrong("\"name\" e {}, deveria ser {}", Quote(m->Name), Quote(install::hostName));
  }
  // The only type the browsers know.
  if (m->Type != "stdio") wrong("\"type\" e {}, deveria ser \"stdio\"", Quote(m->Type));
  const std::string programFault = programProblem(m->Path);
  if (!programFault.empty()) wrong("o programa {} {}", Quote(m->Path), programFault);
  for (const std::string& origin : origins) {
    if (std::ranges::find(m->AllowedOrigins, origin) == m->AllowedOrigins.end()) {
      wrong("{} nao esta em \"allowed_origins\"", origin);
    }
  }
  if (valid) r.add(weight::ok, "{}: manifesto {} aponta para {}", t.Browser, path, m->Path);
  return {.inUse = inUse,
          .works = inUse && valid,
          .program = programFault.empty() ? m->Path : ""};
}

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
        r.add(weight::info, "Firefox: instalado como programa {} (pacote do sistema ou tarball): inicia o host ele mesmo",
              i.Where);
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

// Besides Firefox's own folders, the desktop portal that starts hosts for
// the Snap package reads this one.
constexpr std::string_view portalManifestDir = "/usr/lib64/mozilla/native-messaging-hosts";

// The manifest Firefox would use: of its folders in the order it reads them,
// the first whose manifest it accepts for every add-on ID given. Firefox
// passes over a manifest it refuses (one it cannot read, another name or
// type, a relative program, an ID missing) to the next folder, but not over
// one whose program then fails to start.
browserResult checkFirefoxManifest(report& r, const install::Target& t, bool inUse,
                                   const std::vector<std::string>& addonIDs) {
  const weight problem = inUse ? weight::error : weight::warning;
  const std::string own = install::JoinPath({t.ManifestDir, install::manifestFileName});
  std::vector<std::string> paths = {own};
  for (std::string_view folder : {std::string_view(t.SystemManifestDir), portalManifestDir}) {
    if (!folder.empty()) paths.push_back(install::JoinPath({folder, install::manifestFileName}));
  }
  bool found = false;
  std::string program;
  for (const std::string& path : paths) {
    Result<install::Manifest> m = install::ReadFirefoxManifest(path);
    if (!m && missing(m.error())) continue;
    found = true;
    if (!m) {
      r.add(problem, "Firefox: manifesto invalido: {}", m.error());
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
    if (m->Type != "stdio") wrong("\"type\" e {}, deveria ser \"stdio\"", Quote(m->Type));
    const std::string programFault = programProblem(m->Path);
    if (!programFault.empty()) wrong("o programa {} {}", Quote(m->Path), programFault);
    if (programFault.empty() && program.empty()) program = m->Path;
    for (const std::string& id : addonIDs) {
      if (std::ranges::find(m->AllowedExtensions, id) == m->AllowedExtensions.end()) {
        wrong("{} nao esta em \"allowed_extensions\"", id);
      }
    }
    if (valid) {
      r.add(weight::ok, "Firefox: manifesto {} aponta para {}", path, m->Path);
      return {.inUse = inUse, .works = inUse, .program = m->Path};
    }
    if (!programFault.empty() && m->Path.starts_with('/')) break;
  }
  if (!found && inUse) {
    r.add(weight::error, "Firefox: manifesto {} nao existe; registre o host com corvelle-install --firefox-extension-id",
          own);
  } else if (!found) {
    r.add(weight::info, "Firefox: manifesto {} nao existe", own);
  }
  return {.inUse = inUse, .works = false, .program = program};
}

// One frame as the browser writes it: the length in native byte order.
std::string frame(std::string_view payload) {
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::string bytes(sizeof length, '\0');
  std::memcpy(bytes.data(), &length, sizeof length);
  return bytes.append(payload);
}

// The payload of the first frame in out, once it is whole.
std::optional<std::string> firstFrame(const std::string& out) {
  std::uint32_t length = 0;
  if (out.size() < sizeof length) return std::nullopt;
  std::memcpy(&length, out.data(), sizeof length);
  if (out.size() - sizeof length < length) return std::nullopt;
  return out.substr(sizeof length, length);
}

// The host's version from its answer to our VERSION, or nothing when the
// answer is not one.
std::optional<std::string> answeredVersion(const std::string& payload) {
  const nlohmann::json answer = nlohmann::json::parse(payload, nullptr, false);
  auto text = [&](const char* member) {
    const auto it = answer.is_object() ? answer.find(member) : answer.end();
    return it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (text("nonce") != versionNonce || text("result") != "ok") return std::nullopt;
  return text("host_version");
}

// Starts the host as a browser does and asks for its version: the version
// when it answered in time.
std::optional<std::string> checkVersion(report& r, const std::string& program, const std::string& origin) {
  const Clock::time_point start = Clock::now();
  Result<std::unique_ptr<child>> started = child::Start({program, origin});
  if (!started) {
    r.add(weight::error, "host {}: nao pode ser iniciado: {}", program, started.error());
    return std::nullopt;
  }
  child& host = **started;
  // A host that has gone before reading shows in what follows.
  (void)host.Write(frame(fmt::format(R"({{"type":"VERSION","nonce":"{}"}})", versionNonce)));
  const bool inTime =
      host.Read(start + versionLimit, [](const std::string& out) { return firstFrame(out).has_value(); });
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  const std::optional<std::string> payload = firstFrame(host.out());
  if (!payload) {
    if (!inTime) {
      r.add(weight::error, "host {}: nao respondeu VERSION em {} s{}", program, versionLimit.count(),
            stderrNote(host));
    } else {
      const std::optional<std::string> ended = host.Wait(Clock::now() + exitLimit);
      r.add(weight::error, "host {}: terminou sem responder VERSION ({}){}", program,
            ended.value_or("ainda rodando"), stderrNote(host));
    }
    return std::nullopt;
  }
  const std::optional<std::string> version = answeredVersion(*payload);
  if (!version) {
    r.add(weight::error, "host {}: resposta inesperada a VERSION: {}", program, oneLine(*payload));
    return std::nullopt;
  }
  r.add(weight::ok, "host {}: respondeu VERSION em {} ms (versao {})", program, took.count(), *version);
  host.CloseInput();
  if (!host.Wait(Clock::now() + exitLimit)) {
    r.add(weight::warning, "host {}: continuou rodando depois que a entrada fechou", program);
  }
  return version;
}

// Runs the host's diagnostic mode and passes its lines on. False when the
// diagnosis died or did not finish.
bool checkDiagnosis(report& r, const std::string& program) {
  Result<std::unique_ptr<child>> started = child::Start({program, "--diagnose"});
  if (!started) {
    r.add(weight::warning, "host {}: diagnostico nao pode ser iniciado: {}", program, started.error());
    return true;
  }
  child& host = **started;
  // A host without a diagnostic mode takes the flag for an origin, finds
  // its input closed and ends without a word.
  host.CloseInput();
  if (!host.Read(Clock::now() + diagnosisLimit, [](const std::string&) { return false; })) {
    // The request that lists certificates walks the same modules: it would
    // hang or die where the diagnosis did.
    r.add(weight::error, "host {}: diagnostico nao terminou em {} s", program, diagnosisLimit.count());
    return false;
  }
  const std::string ended = host.Wait(Clock::now() + exitLimit).value_or("ainda rodando");
  const bool died = ended != "status 0";
  if (host.out().empty()) {
    r.add(died ? weight::error : weight::warning, "host {}: nao fez diagnostico ({}){}", program, ended,
          stderrNote(host));
    return !died;
  }
  r.add(weight::info, "o que o host encontra:");
  std::string_view out = host.out();
  while (!out.empty()) {
    const std::size_t end = std::min(out.find('\n'), out.size());
    if (end > 0) r.host(out.substr(0, end));
    out.remove_prefix(std::min(end + 1, out.size()));
  }
  // A token module that brings the diagnosis down brings down the listing
  // of certificates too.
  if (died) {
    r.add(weight::error, "host {}: diagnostico terminou com {}{}", program, ended, stderrNote(host));
  }
  return !died;
}

// The parts of a version ("0.10.2" gives 0, 10, 2); text that is not a
// number counts as 0.
std::vector<long> versionParts(std::string_view version) {
  std::vector<long> parts;
  for (std::size_t start = 0; start <= version.size();) {
    const std::size_t dot = std::min(version.find('.', start), version.size());
    parts.push_back(std::strtol(std::string(version.substr(start, dot - start)).c_str(), nullptr, 10));
    start = dot + 1;
  }
  return parts;
}

// The host of every user, where the system has one: the program of the
// first valid manifest in the browsers' system folders.
std::string systemProgram(const std::vector<install::Target>& targets) {
  for (const install::Target& t : targets) {
    if (t.SystemManifestDir.empty()) continue;
    Result<install::Manifest> m =
        install::ReadManifest(install::JoinPath({t.SystemManifestDir, install::manifestFileName}));
    if (m && programProblem(m->Path).empty()) return m->Path;
  }
  return "";
}

// A user's own registration shadows the system's: a copy made before the
// system's host was last updated keeps the user on the old version.
void checkShadowedSystemHost(report& r, const std::vector<install::Target>& targets, const std::string& program,
                             const std::string& version, const std::string& origin) {
  const std::string system = systemProgram(targets);
  if (system.empty() || system == program) return;
  report quiet(false);
  const std::optional<std::string> systemVersion = checkVersion(quiet, system, origin);
  if (!systemVersion || versionParts(version) >= versionParts(*systemVersion)) return;
  r.add(weight::warning,
        "host {} (versao {}) e mais antigo que o do sistema, {} (versao {}); registre o do sistema com "
        "corvelle-install --host-path {} --extension-id ...",
        program, version, system, *systemVersion, system);
}

// The program to start: that of a browser where everything works, else
// any that a browser could start.
std::string programToTest(const std::vector<browserResult>& browsers) {
  for (const bool needWorking : {true, false}) {
    for (const browserResult& b : browsers) {
      if (!b.program.empty() && (b.works || !needWorking)) return b.program;
    }
  }
  return "";
}

}  // namespace

int Check(const std::vector<std::string>& extensionIDs, const std::vector<std::string>& addonIDs) {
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
  for (const std::string& id : extensionIDs) origins.push_back(fmt::format("chrome-extension://{}/", id));

  report r;
  std::vector<browserResult> browsers;
  for (const install::Target& t : *targets) {
    const bool inUse = checkInUse(r, t);
    checkSandboxes(r, t, *sandboxes);
    browsers.push_back(checkManifest(r, t, inUse, origins));
  }
  const bool firefoxInUse = checkFirefoxInUse(r, *profileFolders);
  checkFirefoxInstalls(r, *firefoxInstalls);
  browsers.push_back(checkFirefoxManifest(r, *firefox, firefoxInUse, addonIDs));

  std::vector<std::string> reasons;
  std::vector<std::string> working;
  for (std::size_t i = 0; i < browsers.size(); ++i) {
    if (browsers[i].works) working.push_back(i < targets->size() ? (*targets)[i].Browser : firefox->Browser);
  }
  if (std::ranges::none_of(browsers, &browserResult::inUse)) {
    reasons.push_back("nenhum navegador em uso encontrado");
  } else if (working.empty()) {
    reasons.push_back("nenhum navegador em uso tem o host registrado corretamente");
  }
  const std::string program = programToTest(browsers);
  const std::string origin = origins.empty() ? std::string(placeholderOrigin) : origins[0];
  // Root would start the program another user's manifest names, and have it
  // load the modules that user's NSS database lists.
  const std::optional<install::ForeignFolder> foreign = install::OtherUsersFolder();
  std::optional<std::string> version;
  if (program.empty()) {
    reasons.push_back("nenhum manifesto aponta para um programa que possa ser iniciado");
  } else if (foreign) {
    r.add(weight::error,
          "rodando como root, mas {} pertence ao usuario {}: o host e os modulos desse usuario nao foram "
          "iniciados; rode corvelle-install --check como esse usuario, sem sudo",
          foreign->Folder, foreign->OwnerName);
    reasons.push_back("a verificacao precisa rodar como o usuario");
  } else if (!(version = checkVersion(r, program, origin))) {
    reasons.push_back("o host nao responde");
  } else {
    checkShadowedSystemHost(r, *targets, program, *version, origin);
    if (!checkDiagnosis(r, program) || r.hostErrors() > 0) {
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
