// corvelle-install: copies corvelle-host into the per-user program folder and
// registers it with the platform's Chromium-family browsers and Firefox
// through their native messaging manifests, or removes both again. It also
// checks what keeps a browser from starting the host (--check) and turns the
// host's request log on or off (--log).
//
// Results go to standard output, errors and hints to standard error, in
// Portuguese without accents, each line of ours after one "corvelle-install:".
// Exit status 0 on success or requested help, 1 when a step fails, 2 for a
// usage error.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#elif defined(__linux__)
#include <sys/auxv.h>
#endif

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/error.h"
#include "base/quote.h"
#include "check.h"
#include "install/fs.h"
#include "install/install.h"

namespace corvelle {
namespace {

// ---------------------------------------------------------------------------
// Flags, parsed the way Go's flag package does: one or two hyphens; a value
// after "=" or as the next argument; a boolean set by its name alone or by
// "=value"; the flags end at the first non-flag or after "--". Unlike Go's,
// a word left after the flags is an error: the installer takes no
// arguments, and a stray word that silently ended the flags would drop
// those after it (an --uninstall, or the IDs that keep a registration).

class flagValue {
 public:
  virtual ~flagValue() = default;
  virtual Error Set(std::string_view value) = 0;
  virtual std::string String() const = 0;
  // A boolean flag needs no value argument.
  virtual bool isBool() const { return false; }
  // The word after the flag's name in the usage listing; empty for none.
  virtual std::string_view typeWord() const = 0;
};

class boolValue : public flagValue {
 public:
  explicit boolValue(bool* target) : target_(target) {}
  // The spellings of Go's strconv.ParseBool.
  Error Set(std::string_view value) override {
    static constexpr std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
    static constexpr std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
    if (std::ranges::find(yes, value) != std::end(yes)) {
      *target_ = true;
    } else if (std::ranges::find(no, value) != std::end(no)) {
      *target_ = false;
    } else {
      return NewError("use true ou false");
    }
    return {};
  }
  std::string String() const override { return *target_ ? "true" : "false"; }
  bool isBool() const override { return true; }
  std::string_view typeWord() const override { return ""; }

 private:
  bool* target_;
};

class stringValue : public flagValue {
 public:
  explicit stringValue(std::string* target) : target_(target) {}
  Error Set(std::string_view value) override {
    target_->assign(value);
    return {};
  }
  std::string String() const override { return *target_; }
  std::string_view typeWord() const override { return "texto"; }

 private:
  std::string* target_;
};

// The value behind --log: whether the host keeps its request log.
class switchValue : public flagValue {
 public:
  explicit switchValue(std::optional<bool>* target) : target_(target) {}
  Error Set(std::string_view value) override {
    if (value != "on" && value != "off") return NewError("use on ou off");
    *target_ = value == "on";
    return {};
  }
  std::string String() const override { return !*target_ ? "" : **target_ ? "on" : "off"; }
  std::string_view typeWord() const override { return "texto"; }

 private:
  std::optional<bool>* target_;
};

// The value behind a repeatable flag: every occurrence adds one entry,
// unchanged and in command-line order; nothing is split, trimmed or merged.
class stringList : public flagValue {
 public:
  Error Set(std::string_view value) override {
    entries_.emplace_back(value);
    return {};
  }
  std::string String() const override { return fmt::format("{}", fmt::join(entries_, ",")); }
  std::string_view typeWord() const override { return "ID"; }

  const std::vector<std::string>& entries() const { return entries_; }

 private:
  std::vector<std::string> entries_;
};

// The value behind --extension-id: each entry a Chromium extension ID.
// Chromium refuses a whole manifest over one origin it cannot take, so a
// mistyped ID (or a wildcard) would stop the valid ones beside it too.
class extensionIDList : public stringList {
 public:
  Error Set(std::string_view value) override {
    if (!install::IsExtensionID(value)) {
      return NewError("nao e um ID de extensao (32 letras de a a p, como mostra chrome://extensions)");
    }
    return stringList::Set(value);
  }
};

// The value behind --firefox-extension-id: each entry an add-on ID, for the
// same reason: Firefox refuses a whole manifest over one ID it cannot read.
class addonIDList : public stringList {
 public:
  Error Set(std::string_view value) override {
    if (!install::IsAddonID(value)) {
      return NewError("nao e um ID de extensao do Firefox (nome@dominio ou {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx})");
    }
    return stringList::Set(value);
  }
};

enum class parseOutcome { ok, help, failed };

class flagSet {
 public:
  explicit flagSet(std::string program) : program_(std::move(program)) {}

  void Var(flagValue* value, std::string name, std::string usage) {
    flags_.push_back({std::move(name), std::move(usage), value});
    std::ranges::sort(flags_, {}, &flag::name);
  }

  // Parses args (the arguments after the program's name). Help and errors
  // are reported on standard error here; the caller only picks the status.
  parseOutcome Parse(std::span<const std::string_view> args) {
    while (!args.empty()) {
      const std::string_view arg = args.front();
      if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag ("-" is one)
      std::size_t hyphens = 1;
      if (arg[1] == '-') {
        hyphens = 2;
        if (arg.size() == 2) {  // "--" ends the flags
          args = args.subspan(1);
          break;
        }
      }
      args = args.subspan(1);
      std::string_view name = arg.substr(hyphens);
      if (name.empty() || name[0] == '-' || name[0] == '=') {
        return failf(fmt::format("opcao mal escrita: {}", arg));
      }
      std::string_view value;
      bool hasValue = false;
      if (const std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
        hasValue = true;
      }
      const auto it = std::ranges::find(flags_, name, &flag::name);
      if (it == flags_.end()) {
        if (name == "h" || name == "help") {
          printUsage();
          return parseOutcome::help;
        }
        return failf(fmt::format("opcao desconhecida: -{}", name));
      }
      if (it->value->isBool()) {
        if (Error err = it->value->Set(hasValue ? value : "true")) {
          return failf(fmt::format("valor invalido {} para -{}: {}", Quote(value), name, err));
        }
        continue;
      }
      if (!hasValue && !args.empty()) {
        value = args.front();
        args = args.subspan(1);
        hasValue = true;
      }
      if (!hasValue) return failf(fmt::format("-{} precisa de um valor", name));
      if (Error err = it->value->Set(value)) {
        return failf(fmt::format("valor invalido {} para -{}: {}", Quote(value), name, err));
      }
    }
    if (!args.empty()) return failf(fmt::format("argumento a mais: {}", Quote(args.front())));
    return parseOutcome::ok;
  }

  // "Uso de <program>:", then per flag "  -name[ type]" and the usage text
  // on the next line after four spaces and a tab. No flag here has a default
  // worth showing (false, empty, no entries), so none is shown.
  void printUsage() const {
    std::string listing = fmt::format("Uso de {}:\n", program_);
    for (const flag& f : flags_) {
      listing += fmt::format("  -{}", f.name);
      if (!f.value->typeWord().empty()) listing += fmt::format(" {}", f.value->typeWord());
      listing += fmt::format("\n    \t{}\n", f.usage);
    }
    std::fputs(listing.c_str(), stderr);
  }

 private:
  struct flag {
    std::string name;
    std::string usage;
    flagValue* value;
  };

  parseOutcome failf(const std::string& message) const {
    fmt::print(stderr, "corvelle-install: {}\n", message);
    printUsage();
    return parseOutcome::failed;
  }

  std::string program_;
  std::vector<flag> flags_;
};

// ---------------------------------------------------------------------------
// Where the host program is.

Result<std::string> workingDir() {
  std::string buf(PATH_MAX, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return Fail(install::NewSyscallError("getcwd", errno));
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

// The working folder when the program started (set before main runs), or why
// it was not available; a relative path of the installer is taken against it.
const Result<std::string> startDir = workingDir();

// The path of the running program as the system reports it, symbolic links
// not resolved: started through a link, the installer looks beside the link.
// macOS: _NSGetExecutablePath, the path given to exec. Linux: AT_EXECFN from
// the auxiliary vector, likewise the path given to execve; /proc/self/exe
// would not do, since the kernel resolves it through every link. Both can be
// relative ("./corvelle-install"); such a path is taken against the working
// folder at start, without a leading "./".
Result<std::string> executablePath() {
  std::string reported;
#if defined(__APPLE__)
  uint32_t size = PATH_MAX;
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) {  // too small: size now says how big
    buf.resize(size);
    if (_NSGetExecutablePath(buf.data(), &size) != 0) {
      return Fail(NewError("_NSGetExecutablePath failed"));
    }
  }
  reported = buf.c_str();
#elif defined(__linux__)
  if (const auto* execfn = reinterpret_cast<const char*>(::getauxval(AT_EXECFN))) {
    reported = execfn;
  }
#endif
  if (reported.empty()) return Fail(NewError("o sistema nao informou o caminho do programa"));
  if (reported.front() == '/') return reported;
  if (!startDir) return Fail(startDir.error());
  std::string_view relative = reported;
  if (relative.size() > 2 && relative.starts_with("./")) relative.remove_prefix(2);
  return *startDir + "/" + std::string(relative);
}

// Where a package puts the host, relative to the installer's folder: the
// installer in <prefix>/bin, the host in <prefix>/lib/corvelle.
constexpr std::string_view packagedHostFromBin = "../lib/corvelle";

// The absolute path of the host program to install: --host-path made
// absolute against the working folder, or corvelle-host beside the
// installer, or else where the package put it.
Result<std::string> resolveHostPath(const std::string& hostPath) {
  struct stat st;
  if (!hostPath.empty()) {
    std::string absolute;
    if (hostPath.front() == '/') {
      absolute = install::CleanPath(hostPath);
    } else {
      Result<std::string> wd = workingDir();
      if (!wd) return Fail(Errorf(wd.error(), "--host-path: {}", wd.error().text()));
      absolute = install::JoinPath({*wd, hostPath});
    }
    // Existence only: whether it is a regular or executable file is for the
    // copy to find out.
    if (::stat(absolute.c_str(), &st) != 0) return Fail(install::NewPathError("--host-path", absolute, errno));
    return absolute;
  }
  Result<std::string> exe = executablePath();
  if (!exe) return Fail(Errorf(exe.error(), "local do instalador: {}", exe.error().text()));
  std::string lower = *exe;
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::string name = lower.ends_with(".exe") ? "corvelle-host.exe" : "corvelle-host";
  const std::string folder = install::DirPath(*exe);
  const std::string beside = install::JoinPath({folder, name});
  const std::string packaged = install::JoinPath({folder, packagedHostFromBin, name});
  for (const std::string& candidate : {beside, packaged}) {
    if (::stat(candidate.c_str(), &st) == 0) return candidate;
  }
  return Fail(NewError(
      fmt::format("corvelle-host nao encontrado em {} nem em {}; informe --host-path", beside, packaged)));
}

[[noreturn]] void fail(const Error& err) {
  fmt::print(stderr, "corvelle-install: {}\n", err.text());
  std::fflush(stdout);
  std::exit(1);
}

// Root with another user's HOME or XDG folders (sudo that keeps them, su
// without "-") would leave files in that user's folders that the user
// cannot change or remove, and would follow links the user planted there,
// into folders of root's. Handing the files over to the user afterwards
// would not undo the second, so the run is refused when any folder on the
// way is another user's or a link: the user runs the installer as
// themself, and the Debian package serves every user.
void refuseOtherUsersFolders() {
  if (const std::optional<install::ForeignFolder> foreign = install::OtherUsersFolder()) {
    fail(NewError(fmt::format("rodando como root, mas {}; rode corvelle-install como o usuario dessas pastas, "
                              "sem sudo",
                              install::DescribeForeignFolder(*foreign))));
  }
}

// Works out every folder before the first file is touched: a variable that
// cannot name a folder stops the run with everything as it was, not after
// the program copy or some of the manifests have changed.
void checkFolders() {
  refuseOtherUsersFolders();
  if (Result<std::vector<install::Target>> targets = install::Targets(); !targets) {
    fail(targets.error());
  }
  if (Result<install::Target> firefox = install::FirefoxTarget(); !firefox) fail(firefox.error());
  if (Result<std::string> folder = install::BinaryDir(); !folder) fail(folder.error());
}

// ---------------------------------------------------------------------------

// Goes on past a manifest it cannot remove, and says which; the program
// copy stays while a manifest may still name it.
int uninstall() {
  checkFolders();
  Result<std::vector<Error>> failures = install::Uninstall();
  if (!failures) fail(failures.error());
  if (failures->empty()) {
    if (Error err = install::RemoveInstalledBinary()) fail(err);
    fmt::print("corvelle-install: registro do host removido.\n");
    return 0;
  }
  std::string out = "corvelle-install: nao foi possivel remover:\n";
  for (const Error& err : *failures) out += fmt::format("  - {}\n", err);
  if (Result<std::string> folder = install::BinaryDir()) {
    out += fmt::format("corvelle-install: a copia do host em {} fica, pois esses manifestos apontam para ela.\n",
                       *folder);
  }
  std::fputs(out.c_str(), stderr);
  return 1;
}

int switchLog(bool on) {
  refuseOtherUsersFolders();
  if (Error err = install::SetRequestLog(on)) fail(err);
  Result<std::string> folder = install::LogDir();
  if (!folder) fail(folder.error());
  const std::string log = install::JoinPath({*folder, install::logFileName});
  if (on) {
    fmt::print("corvelle-install: registro de pedidos ligado; o host escreve em {}\n", log);
  } else {
    fmt::print("corvelle-install: registro de pedidos desligado; o que foi registrado fica em {}\n",
               log);
  }
  return 0;
}

int installHost(const std::string& hostPath, const extensionIDList& extensionIDs, const addonIDList& addonIDs) {
  if (extensionIDs.entries().empty() && addonIDs.entries().empty()) {
    fmt::print(stderr,
               "corvelle-install: --extension-id ou --firefox-extension-id e obrigatorio para instalar.\n"
               "Carregue a extensao em chrome://extensions (Modo de desenvolvedor), copie o ID "
               "mostrado la, e rode de novo com --extension-id=<id>; no Firefox, copie o ID da "
               "extensao mostrado em about:debugging (Este Firefox) e use --firefox-extension-id=<id>.\n");
    return 2;
  }
  Result<std::string> source = resolveHostPath(hostPath);
  if (!source) fail(source.error());
  checkFolders();
  // A host the system installed and updates is registered where it is: a
  // copy of it would miss every later update.
  const bool systemHost = install::IsSystemProgram(*source);
  // The program first: a manifest must never point at a missing copy.
  Result<std::string> installed =
      systemHost ? Result<std::string>(*source) : install::InstallBinary(*source);
  if (!installed) fail(installed.error());
  std::vector<std::string> origins;
  for (const std::string& id : extensionIDs.entries()) origins.push_back(install::ExtensionOrigin(id));
  const install::InstallResult manifests = install::Install(*installed, origins, addonIDs.entries());
  if (manifests.Err) fail(manifests.Err);
  // No manifest points at a copy from an earlier install any more.
  if (systemHost) {
    if (Error err = install::RemoveInstalledBinary()) fail(err);
  }

  std::string out = systemHost ? "corvelle-install: usando o corvelle-host do sistema, sem copia:\n"
                               : "corvelle-install: corvelle-host instalado em:\n";
  out += fmt::format("  - {}\n", *installed);
  out += "corvelle-install: host nativo registrado:\n";
  for (const std::string& path : manifests.Paths) out += fmt::format("  - {}\n", path);
  // A list not given took away its browsers' manifests: say so.
  if (extensionIDs.entries().empty()) {
    out += "Sem --extension-id: os navegadores da familia Chromium ficam sem o host nativo.\n";
  }
  if (addonIDs.entries().empty()) out += "Sem --firefox-extension-id: o Firefox fica sem o host nativo.\n";
  out += "Feche e reabra o navegador para que a extensao enxergue o host nativo.\n";
  std::fputs(out.c_str(), stdout);
  return 0;
}

int run(int argc, char** argv) {
  bool uninstallFlag = false;
  bool checkFlag = false;
  std::optional<bool> logOn;
  std::string hostPath;
  extensionIDList extensionIDs;
  addonIDList addonIDs;
  boolValue uninstallValue(&uninstallFlag);
  boolValue checkValue(&checkFlag);
  switchValue logValue(&logOn);
  stringValue hostPathValue(&hostPath);

  flagSet flags(argc > 0 && argv[0] != nullptr ? argv[0] : "corvelle-install");
  flags.Var(&uninstallValue, "uninstall", "remove o registro do host nativo em vez de instala-lo");
  flags.Var(&hostPathValue, "host-path",
            "caminho do programa corvelle-host (padrao: ao lado deste instalador, ou o do pacote)");
  flags.Var(&extensionIDs, "extension-id",
            "ID da extensao do Chrome que pode iniciar o corvelle-host (repetivel; este ou "
            "-firefox-extension-id e obrigatorio para instalar)");
  flags.Var(&addonIDs, "firefox-extension-id",
            "ID da extensao do Firefox que pode iniciar o corvelle-host (repetivel; este ou -extension-id "
            "e obrigatorio para instalar)");
  flags.Var(&checkValue, "check",
            "diz, sem mudar nada, se os navegadores conseguem iniciar o corvelle-host e o que ele encontra");
  flags.Var(&logValue, "log", "liga (on) ou desliga (off) o registro de pedidos do corvelle-host");

  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  switch (flags.Parse(args)) {
    case parseOutcome::help:
      return 0;
    case parseOutcome::failed:
      return 2;
    case parseOutcome::ok:
      break;
  }
  if (checkFlag + logOn.has_value() + uninstallFlag > 1) {
    fmt::print(stderr, "corvelle-install: use so um de --check, --log e --uninstall por vez.\n");
    return 2;
  }
  if (checkFlag) return installer::Check(extensionIDs.entries(), addonIDs.entries());
  if (logOn) return switchLog(*logOn);
  return uninstallFlag ? uninstall() : installHost(hostPath, extensionIDs, addonIDs);
}

}  // namespace
}  // namespace corvelle

int main(int argc, char** argv) { return corvelle::run(argc, argv); }
