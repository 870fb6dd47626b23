// Runs the built corvelle-install with a temporary HOME and working folder
// and checks what it prints, how it exits and what it leaves behind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "testutil/process.h"

extern char** environ;

namespace corvelle {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::StartsWith;
using testutil::ProcessResult;
using testutil::ReadFile;
using testutil::WriteFile;

const std::string kInstaller = CORVELLE_INSTALL_BINARY;

const std::string kHint =
    "corvelle-install: --extension-id ou --firefox-extension-id e obrigatorio para instalar.\n"
    "Carregue a extensao em chrome://extensions (Modo de desenvolvedor), copie o ID mostrado la, "
    "e rode de novo com --extension-id=<id>; no Firefox, copie o ID da extensao mostrado em "
    "about:debugging (Este Firefox) e use --firefox-extension-id=<id>.\n";

// The flags' part of the usage listing, after the "Usage of ...:" line.
const std::string kFlagListing =
    "  -check\n"
    "    \treport, without changing anything, whether the browsers can start corvelle-host and what "
    "it finds\n"
    "  -extension-id value\n"
    "    \tChrome extension ID allowed to launch corvelle-host (repeatable; this or "
    "-firefox-extension-id required to install)\n"
    "  -firefox-extension-id value\n"
    "    \tFirefox add-on ID allowed to launch corvelle-host (repeatable; this or -extension-id "
    "required to install)\n"
    "  -host-path string\n"
    "    \tpath to the corvelle-host binary (default: alongside this installer)\n"
    "  -log string\n"
    "    \tturn corvelle-host's request log on or off\n"
    "  -uninstall\n"
    "    \tremove the native messaging host registration instead of installing it\n";

std::string listing(const std::string& program) {
  return "Usage of " + program + ":\n" + kFlagListing;
}

std::string manifestText(const std::string& path, const std::vector<std::string>& ids) {
  std::string text = "{\n";
  text += "  \"name\": \"com.corvelle.host\",\n";
  text += "  \"description\": \"Corvelle - assinatura digital local de documentos\",\n";
  text += "  \"path\": \"" + path + "\",\n";
  text += "  \"type\": \"stdio\",\n";
  text += "  \"allowed_origins\": [\n";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    text += "    \"chrome-extension://" + ids[i] + "/\"" + (i + 1 < ids.size() ? ",\n" : "\n");
  }
  return text + "  ]\n}\n";
}

int modeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// This platform's folders under a home folder that the XDG variables leave
// alone, and the browsers' folders under the config folder in target order.
#if defined(__APPLE__)
const std::string kConfigUnderHome = "Library/Application Support";
const std::string kDataUnderHome = "Library/Application Support";
const std::string kProgramFolder = "Corvelle";
const std::vector<std::string> kBrowserFolders = {"Google/Chrome", "Chromium", "Microsoft Edge"};
const std::string kSecondBrowser = "Chromium";
const std::string kFirefoxFolder = "Library/Application Support/Mozilla/NativeMessagingHosts";
#else
const std::string kConfigUnderHome = ".config";
const std::string kDataUnderHome = ".local/share";
const std::string kProgramFolder = "corvelle";
const std::vector<std::string> kBrowserFolders = {
    "google-chrome", "google-chrome-beta", "google-chrome-unstable", "chromium", "microsoft-edge",
    "BraveSoftware/Brave-Browser", "BraveSoftware/Brave-Browser-Beta",
    "BraveSoftware/Brave-Browser-Nightly", "vivaldi"};
const std::string kSecondBrowser = "Google Chrome Beta";
const std::string kFirefoxFolder = ".mozilla/native-messaging-hosts";
#endif

// Every file, folder and link under root with what it holds, to show that a
// run changed nothing.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string path = entry.path().string();
    if (entry.is_symlink()) {
      tree[path] = "link to " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      tree[path] = "folder";
    } else {
      tree[path] = ReadFile(path);
    }
  }
  return tree;
}

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedMask_ = ::umask(022);
    fs::create_directories(home_);
    fs::create_directories(work_);
    fs::create_directories(root_.path() + "/src");
    WriteFile(host_, kHostBytes, 0755);
  }
  void TearDown() override { ::umask(savedMask_); }

  // argv run in the working folder with env_; the XDG folder variables are
  // cleared unless env_ sets them.
  testutil::ProcessSpec command(std::vector<std::string> argv) const {
    testutil::ProcessSpec c;
    c.argv = std::move(argv);
    c.env = env_;
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
      if (!env_.contains(name)) c.unset.push_back(name);
    }
    c.dir = work_;
    return c;
  }

  ProcessResult run(std::vector<std::string> args, std::string program = kInstaller) {
    args.insert(args.begin(), std::move(program));
    return testutil::RunProcess(command(std::move(args)));
  }

  // The installer copied into folder, as another program would find it.
  std::string placeInstaller(const std::string& folder,
                             const std::string& name = "corvelle-install") {
    fs::create_directories(folder);
    const std::string path = folder + "/" + name;
    fs::copy_file(kInstaller, path);
    return path;
  }

  std::string programDir() const { return data_ + "/" + kProgramFolder; }
  std::vector<std::string> manifests() const {
    std::vector<std::string> paths;
    for (const std::string& folder : kBrowserFolders) {
      paths.push_back(config_ + "/" + folder + "/NativeMessagingHosts/com.corvelle.host.json");
    }
    return paths;
  }

  std::string successOutput(const std::string& installed) const {
    std::string out = "corvelle-install: corvelle-host instalado em:\n  - " + installed +
                      "\ncorvelle-install: host nativo registrado:\n";
    for (const std::string& m : manifests()) out += "  - " + m + "\n";
    return out + "Sem --firefox-extension-id: o Firefox fica sem o host nativo.\n" + kReopen;
  }

  void expectInstalled(const ProcessResult& r, const std::string& installed,
                       const std::vector<std::string>& ids, const std::string& bytes = kHostBytes) {
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, successOutput(installed));
    EXPECT_EQ(ReadFile(installed), bytes);
    EXPECT_EQ(modeOf(installed), 0755);
    for (const std::string& m : manifests()) {
      EXPECT_EQ(ReadFile(m), manifestText(installed, ids)) << m;
      EXPECT_EQ(modeOf(m), 0644);
    }
  }

  static inline const std::string kReopen =
      "Feche e reabra o navegador para que a extensao enxergue o host nativo.\n";
  std::string firefoxManifest() const { return home_ + "/" + kFirefoxFolder + "/com.corvelle.host.json"; }

  static inline const std::string kHostBytes{
      "\x7f"
      "ELF\0host\xff\n",
      11};

  testutil::TempDir root_;
  const std::string home_ = root_.path() + "/home";
  const std::string work_ = root_.path() + "/work";
  const std::string host_ = root_.path() + "/src/corvelle-host";
  // Where the installer is expected to put the manifests' folders and the
  // program folder.
  std::string config_ = home_ + "/" + kConfigUnderHome;
  std::string data_ = home_ + "/" + kDataUnderHome;
  std::map<std::string, std::string> env_ = {{"HOME", home_}};

 private:
  mode_t savedMask_ = 022;
};

TEST_F(InstallerTest, NoExtensionIDTouchesNothing) {
  // A word, a lone "-" or "--" ends the flags, so --uninstall after it is
  // never seen.
  const std::vector<std::string> cases[] = {
      {},
      {"stray", "--uninstall"},
      {"-", "--uninstall"},
      {"--", "--uninstall"},
      {"--host-path", "/nonexistent"},
  };
  for (const auto& args : cases) {
    const ProcessResult r = run(args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, kHint);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(fs::is_empty(home_));
  EXPECT_TRUE(fs::is_empty(work_));
}

TEST_F(InstallerTest, InstallsProgramAndManifests) {
  const ProcessResult r = run({"--host-path", host_, "--extension-id", "abc", "-extension-id=def"});
  expectInstalled(r, programDir() + "/corvelle-host", {"abc", "def"});
  EXPECT_EQ(ReadFile(manifests()[0]), R"({
  "name": "com.corvelle.host",
  "description": "Corvelle - assinatura digital local de documentos",
  "path": ")" + programDir() + R"(/corvelle-host",
  "type": "stdio",
  "allowed_origins": [
    "chrome-extension://abc/",
    "chrome-extension://def/"
  ]
}
)");
  EXPECT_EQ(modeOf(programDir()), 0755);
  EXPECT_EQ(modeOf(fs::path(manifests()[2]).parent_path()), 0755);
  EXPECT_EQ(ReadFile(host_), kHostBytes);
}

TEST_F(InstallerTest, SecondInstallKeepsOnlyItsIDs) {
  ASSERT_EQ(
      run({"--host-path", host_, "--extension-id", "old1", "--extension-id", "old2"}).exitCode, 0);
  expectInstalled(run({"--host-path=" + host_, "--extension-id=new"}),
                  programDir() + "/corvelle-host", {"new"});
}

TEST_F(InstallerTest, ExtensionIDsTakenAsGiven) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> ids;
  } cases[] = {
      {{"--extension-id", "a,b"}, {"a,b"}},
      {{"--extension-id="}, {""}},
      {{"--extension-id", ""}, {""}},
      {{"--extension-id=x", "--extension-id", "x"}, {"x", "x"}},
      {{"--uninstall=false", "--extension-id", "u"}, {"u"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--host-path", host_});
    expectInstalled(run(args), programDir() + "/corvelle-host", c.ids);
  }
}

// Firefox gets a manifest of its own beside the Chromium ones, which stay as
// they were; each install leaves the manifests of the IDs it was given and
// no others, so none keeps an earlier install's IDs or program.
TEST_F(InstallerTest, FirefoxManifestBesideChromiumOnes) {
  const std::string installed = programDir() + "/corvelle-host";
  const std::string uuid = "{8f3e0a52-1c4d-4b7e-9a61-0d2c5e7f9b13}";
  const std::string head = "corvelle-install: corvelle-host instalado em:\n  - " + installed +
                           "\ncorvelle-install: host nativo registrado:\n";
  // A link where Firefox's manifest goes is replaced, its target untouched.
  const std::string victim = root_.path() + "/victim";
  WriteFile(victim, "victim");
  fs::create_directories(fs::path(firefoxManifest()).parent_path());
  fs::create_symlink(victim, firefoxManifest());

  ProcessResult r = run({"--host-path", host_, "--firefox-extension-id", "signer@corvelle.example", "--extension-id",
                         "abc", "-firefox-extension-id=" + uuid});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string want = head;
  for (const std::string& m : manifests()) want += "  - " + m + "\n";
  EXPECT_EQ(r.out, want + "  - " + firefoxManifest() + "\n" + kReopen);
  for (const std::string& m : manifests()) EXPECT_EQ(ReadFile(m), manifestText(installed, {"abc"})) << m;
  EXPECT_FALSE(fs::is_symlink(firefoxManifest()));
  EXPECT_EQ(ReadFile(victim), "victim");
  EXPECT_EQ(modeOf(firefoxManifest()), 0644);
  EXPECT_EQ(ReadFile(firefoxManifest()), R"({
  "name": "com.corvelle.host",
  "description": "Corvelle - assinatura digital local de documentos",
  "path": ")" + installed + R"(",
  "type": "stdio",
  "allowed_extensions": [
    "signer@corvelle.example",
    ")" + uuid + R"("
  ]
}
)");

  r = run({"--host-path", host_, "--firefox-extension-id", "@corvelle"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, head + "  - " + firefoxManifest() +
                       "\nSem --extension-id: os navegadores da familia Chromium ficam sem o host nativo.\n" + kReopen);
  EXPECT_THAT(ReadFile(firefoxManifest()), ::testing::HasSubstr("\"allowed_extensions\": [\n    \"@corvelle\"\n  ]"));
  for (const std::string& m : manifests()) EXPECT_FALSE(fs::exists(m)) << m;

  expectInstalled(run({"--host-path", host_, "--extension-id", "abc"}), installed, {"abc"});
  EXPECT_FALSE(fs::exists(firefoxManifest()));

  ASSERT_EQ(run({"--host-path", host_, "--firefox-extension-id", "signer@corvelle.example"}).exitCode, 0);
  r = run({"--uninstall"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(fs::exists(firefoxManifest()));
  EXPECT_TRUE(fs::is_directory(fs::path(firefoxManifest()).parent_path()));
}

TEST_F(InstallerTest, UninstallTwice) {
  ASSERT_EQ(run({"--host-path", host_, "--extension-id", "abc"}).exitCode, 0);
  WriteFile(programDir() + "/extra.log", "x");
  fs::create_directories(programDir() + "/sub");
  WriteFile(programDir() + "/sub/f", "x");

  // An extension ID beside --uninstall is ignored.
  for (const auto& args : {std::vector<std::string>{"--uninstall"},
                           std::vector<std::string>{"-uninstall=true", "--extension-id", "abc"}}) {
    const ProcessResult r = run(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "corvelle-install: registro removido.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(programDir()));
    for (const std::string& m : manifests()) {
      EXPECT_FALSE(fs::exists(m));
      EXPECT_TRUE(fs::is_directory(fs::path(m).parent_path()));
    }
  }
}

TEST_F(InstallerTest, UninstallFailureKeepsProgram) {
  ASSERT_EQ(run({"--host-path", host_, "--extension-id", "abc"}).exitCode, 0);
  fs::remove(manifests()[0]);
  fs::create_directories(manifests()[0] + "/inside");
  const ProcessResult r = run({"--uninstall"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("corvelle-install: install: Google Chrome: install: remove " +
                                manifests()[0] + ": "));
  EXPECT_EQ(std::ranges::count(r.err, '\n'), 1);
  EXPECT_TRUE(fs::exists(manifests()[1]));
  EXPECT_TRUE(fs::exists(programDir() + "/corvelle-host"));
}

TEST_F(InstallerTest, HostPathResolution) {
  WriteFile(work_ + "/my-host", "mine", 0644);
  // Relative to the working folder, cleaned.
  expectInstalled(run({"--host-path", "../work/./my-host", "--extension-id", "e"}),
                  programDir() + "/my-host", {"e"}, "mine");
  // A path that exists is enough: the folder fails only at the copy.
  const ProcessResult dir = run({"--host-path", ".", "--extension-id", "e"});
  EXPECT_EQ(dir.exitCode, 1);
  EXPECT_EQ(dir.err,
            "corvelle-install: install: read " + work_ + ": read " + work_ + ": is a directory\n");
  EXPECT_EQ(dir.out, "");
}

TEST_F(InstallerTest, HostPathMissing) {
  const ProcessResult r = run({"--host-path", "sub/../nope", "--extension-id", "e"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "corvelle-install: --host-path " + work_ + "/nope: stat " + work_ +
                       "/nope: no such file or directory\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(fs::is_empty(home_));
}

TEST_F(InstallerTest, HostPathRelativeWithoutWorkingFolder) {
  const std::string gone = root_.path() + "/gone";
  fs::create_directories(gone);
  const ProcessResult r = testutil::RunProcess(command(
      {"/bin/sh", "-c", "cd \"$1\" && rmdir \"$1\" && exec \"$2\" --host-path h --extension-id e",
       "sh", gone, kInstaller}));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "corvelle-install: resolve --host-path: getcwd: no such file or directory\n");
}

TEST_F(InstallerTest, FindsHostBesideInstaller) {
  const std::string bin = root_.path() + "/bin";
  const std::string installer = placeInstaller(bin);
  const ProcessResult missing = run({"--extension-id", "e"}, installer);
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.err, "corvelle-install: corvelle-host nao encontrado em " + bin +
                             "/corvelle-host; informe --host-path\n");
  EXPECT_TRUE(fs::is_empty(home_));

  WriteFile(bin + "/corvelle-host", "beside", 0755);
  expectInstalled(run({"--extension-id", "e"}, installer), programDir() + "/corvelle-host", {"e"},
                  "beside");

  // Started by a relative path from its own folder.
  testutil::ProcessSpec relative = command({"./corvelle-install", "--extension-id", "r"});
  relative.dir = bin;
  expectInstalled(testutil::RunProcess(relative), programDir() + "/corvelle-host", {"r"}, "beside");
}

TEST_F(InstallerTest, SymbolicLinkIsNotResolved) {
  const std::string real = placeInstaller(root_.path() + "/real");
  WriteFile(root_.path() + "/real/corvelle-host", "real", 0755);
  const std::string linkDir = root_.path() + "/link";
  fs::create_directories(linkDir);
  fs::create_symlink(real, linkDir + "/corvelle-install");

  const ProcessResult missing = run({"--extension-id", "e"}, linkDir + "/corvelle-install");
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.err, "corvelle-install: corvelle-host nao encontrado em " + linkDir +
                             "/corvelle-host; informe --host-path\n");

  WriteFile(linkDir + "/corvelle-host", "link", 0755);
  expectInstalled(run({"--extension-id", "e"}, linkDir + "/corvelle-install"),
                  programDir() + "/corvelle-host", {"e"}, "link");
}

TEST_F(InstallerTest, ExeInstallerLooksForExeHost) {
  const std::string win = root_.path() + "/win";
  const std::string installer = placeInstaller(win, "Corvelle-Install.ExE");
  WriteFile(win + "/corvelle-host", "plain", 0755);
  const ProcessResult missing = run({"--extension-id", "e"}, installer);
  EXPECT_EQ(missing.err, "corvelle-install: corvelle-host nao encontrado em " + win +
                             "/corvelle-host.exe; informe --host-path\n");

  WriteFile(win + "/corvelle-host.exe", "exe", 0755);
  expectInstalled(run({"--extension-id", "e"}, installer), programDir() + "/corvelle-host.exe",
                  {"e"}, "exe");
}

TEST_F(InstallerTest, BlockedBrowserFolderStopsInstall) {
  // Tests run as root, which ignores permission bits: the second browser's folder is
  // made unusable by a plain file in its place, or by a folder where its
  // manifest must go.
  const std::string second = config_ + "/" + kBrowserFolders[1];
  const struct {
    std::string name;
    std::function<void()> block;
    std::string cause;
  } cases[] = {
      {"file for folder", [&] { WriteFile(second, "x"); },
       "create " + second + "/NativeMessagingHosts: mkdir " + second + ": not a directory"},
      {"folder for file", [&] { fs::create_directories(manifests()[1]); },
       "write " + manifests()[1] + ": open " + manifests()[1] + ": is a directory"},
  };
  for (const auto& c : cases) {
    fs::remove_all(home_);
    fs::create_directories(config_);
    c.block();
    const ProcessResult r = run({"--host-path", host_, "--extension-id", "e"});
    EXPECT_EQ(r.exitCode, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, "corvelle-install: install: " + kSecondBrowser + ": install: " + c.cause + "\n");
    EXPECT_EQ(ReadFile(manifests()[0]), manifestText(programDir() + "/corvelle-host", {"e"}));
    for (std::size_t i = 2; i < kBrowserFolders.size(); ++i) {
      EXPECT_FALSE(fs::exists(fs::path(manifests()[i]).parent_path())) << c.name;
    }
    EXPECT_EQ(ReadFile(programDir() + "/corvelle-host"), kHostBytes);  // not rolled back
  }
}

TEST_F(InstallerTest, NoHome) {
  const std::vector<std::string> modes[] = {
      {"--host-path", host_, "--extension-id", "e"}, {"--uninstall"}, {"--check"}, {"--log=on"}};
  for (const bool unset : {true, false}) {
    for (const auto& args : modes) {
      testutil::ProcessSpec noHome = command({kInstaller});
      noHome.argv.insert(noHome.argv.end(), args.begin(), args.end());
      if (unset) {
        noHome.unset.push_back("HOME");
      } else {
        noHome.env["HOME"] = "";
      }
      const ProcessResult r = testutil::RunProcess(noHome);
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.err, "corvelle-install: install: resolve home directory: $HOME is not defined\n");
      EXPECT_EQ(r.out, "");
    }
  }
  EXPECT_TRUE(fs::is_empty(work_));
}

TEST_F(InstallerTest, ParseErrorsPrintListing) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"--extension-id", "e", "-bogus=1"}, "flag provided but not defined: -bogus"},
      {{"--extension-id", "e", "--host-path"}, "flag needs an argument: -host-path"},
      {{"--uninstall=maybe"}, "invalid boolean value \"maybe\" for -uninstall: parse error"},
      {{"--log=maybe"}, "invalid value \"maybe\" for flag -log: want on or off"},
      {{"--extension-id", "e", "--firefox-extension-id", "dgklbjnpflkglbhacdpmkbmaobkjgpac"},
       "invalid value \"dgklbjnpflkglbhacdpmkbmaobkjgpac\" for flag -firefox-extension-id: not a Firefox add-on ID "
       "(name@domain or {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx})"},
      {{"--check", "--firefox-extension-id="},
       "invalid value \"\" for flag -firefox-extension-id: not a Firefox add-on ID "
       "(name@domain or {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx})"},
      {{"--check", "--log"}, "flag needs an argument: -log"},
      {{"---uninstall"}, "bad flag syntax: ---uninstall"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = run(c.args);
    EXPECT_EQ(r.exitCode, 2) << c.message;
    EXPECT_EQ(r.err, c.message + "\n" + listing(kInstaller));
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(fs::is_empty(home_));
}

TEST_F(InstallerTest, OneModeAtATime) {
  const std::vector<std::string> cases[] = {
      {"--check", "--uninstall"},
      {"--log=on", "--check"},
      {"--uninstall", "--log", "off", "--extension-id", "e"},
  };
  for (const auto& args : cases) {
    const ProcessResult r = run(args);
    EXPECT_EQ(r.exitCode, 2) << args[0];
    EXPECT_EQ(r.err, "corvelle-install: use so um de --check, --log e --uninstall por vez.\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(fs::is_empty(home_));
}

TEST_F(InstallerTest, HelpPrintsListing) {
  const std::vector<std::string> cases[] = {
      {"-h"}, {"--h"}, {"-help"}, {"--help"}, {"--extension-id", "e", "-h"},
  };
  for (const auto& args : cases) {
    const ProcessResult r = run(args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, listing(kInstaller));
    EXPECT_EQ(r.out, "");
  }
  // The program's name as invoked.
  placeInstaller(root_.path() + "/bin");
  testutil::ProcessSpec relative = command({"./corvelle-install", "--help"});
  relative.dir = root_.path() + "/bin";
  EXPECT_EQ(testutil::RunProcess(relative).err, listing("./corvelle-install"));
  EXPECT_TRUE(fs::is_empty(home_));
}

TEST_F(InstallerTest, UmaskReducesNewModes) {
  ::umask(077);
  const ProcessResult r = run({"--host-path", host_, "--extension-id", "e"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(modeOf(programDir() + "/corvelle-host"), 0700);
  EXPECT_EQ(modeOf(programDir()), 0700);
  EXPECT_EQ(modeOf(manifests()[2]), 0600);
  EXPECT_EQ(modeOf(home_ + "/" + kDataUnderHome.substr(0, kDataUnderHome.find('/'))), 0700);
}

TEST_F(InstallerTest, InterruptedCopyLeavesOldProgram) {
  // The new program is larger than the file size the installer may write,
  // so the copy stops part-way: killed by SIGXFSZ, or with the signal
  // ignored, failing with EFBIG. Either way the old program stays whole and
  // the next run puts the new one in place and clears what was left.
  const std::string oldHost = "#!/bin/sh\necho old\n";
  const std::string newHost = "#!/bin/sh\necho new\n#" + std::string(4 << 20, 'x') + "\n";
  const std::string installed = programDir() + "/corvelle-host";
  const std::string tempPrefix = programDir() + "/.corvelle-host.tmp-";
  const struct {
    std::string name;
    std::string prelude;
  } cases[] = {{"killed", ""}, {"signal ignored", "trap '' XFSZ; "}};
  for (const auto& c : cases) {
    WriteFile(host_, oldHost, 0755);
    ASSERT_EQ(run({"--host-path", host_, "--extension-id", "old"}).exitCode, 0);
    WriteFile(host_, newHost, 0755);
    const ProcessResult r = testutil::RunProcess(
        command({"/bin/sh", "-c", c.prelude + "ulimit -f 1024; exec \"$@\"", "sh", kInstaller,
                 "--host-path", host_, "--extension-id", "new"}));
    if (c.prelude.empty()) {
      EXPECT_EQ(r.signal, SIGXFSZ) << r.err;
    } else {
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_THAT(r.err, StartsWith("corvelle-install: install: write " + installed + ": write " +
                                    tempPrefix));
      EXPECT_THAT(r.err, EndsWith(": file too large\n"));
      EXPECT_EQ(std::distance(fs::directory_iterator(programDir()), fs::directory_iterator()), 1)
          << "temporary file left after a failure";
    }
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(ReadFile(installed), oldHost) << c.name;
    EXPECT_EQ(testutil::RunProcess({.argv = {installed}}).out, "old\n") << c.name;
    EXPECT_EQ(ReadFile(manifests()[0]), manifestText(installed, {"old"}));

    expectInstalled(run({"--host-path", host_, "--extension-id", "new"}), installed, {"new"},
                    newHost);
    EXPECT_EQ(std::distance(fs::directory_iterator(programDir()), fs::directory_iterator()), 1)
        << c.name;
  }
}

// A child process killed and reaped when the test ends, however it ends.
class runningProgram {
 public:
  explicit runningProgram(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (::posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
  }
  ~runningProgram() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  runningProgram(const runningProgram&) = delete;
  runningProgram& operator=(const runningProgram&) = delete;

  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

TEST_F(InstallerTest, ReinstallWhileProgramRuns) {
  // A real program this time: the system keeps the file of a running
  // program busy, and a browser may be running the host at any time.
  fs::copy_file("/bin/sleep", host_, fs::copy_options::overwrite_existing);
  ASSERT_EQ(run({"--host-path", host_, "--extension-id", "e"}).exitCode, 0);
  const std::string installed = programDir() + "/corvelle-host";
  const runningProgram program({installed, "60"});
  ASSERT_TRUE(program.running());

  WriteFile(host_, kHostBytes, 0755);
  expectInstalled(run({"--host-path", host_, "--extension-id", "e"}), installed, {"e"});
  EXPECT_TRUE(program.running());
}

TEST_F(InstallerTest, LinkAtDestinationIsReplaced) {
  // A link where a manifest or the program copy goes is replaced by the
  // file; whatever it points to stays as it was, and a dangling link's
  // target is not made.
  const std::string victim = root_.path() + "/victim";
  const std::string ghost = root_.path() + "/ghost";
  const std::string installed = programDir() + "/corvelle-host";
  for (const std::string& destination : {manifests()[0], manifests().back(), installed}) {
    for (const std::string& target : {victim, ghost}) {
      fs::remove_all(home_);
      fs::create_directories(fs::path(destination).parent_path());
      WriteFile(victim, "victim", 0600);
      fs::create_symlink(target, destination);
      expectInstalled(run({"--host-path", host_, "--extension-id", "e"}), installed, {"e"});
      EXPECT_FALSE(fs::is_symlink(destination)) << destination;
      EXPECT_EQ(ReadFile(victim), "victim") << destination;
      EXPECT_EQ(modeOf(victim), 0600) << destination;
      EXPECT_FALSE(fs::exists(ghost)) << destination;
    }
  }
}

TEST_F(InstallerTest, UninstallRemovesLinksNotTargets) {
  const std::string victim = root_.path() + "/victim";
  const std::string outside = root_.path() + "/outside";
  WriteFile(victim, "victim");
  fs::create_directories(outside);
  WriteFile(outside + "/keep", "keep");
  const std::string installed = programDir() + "/corvelle-host";
  const std::function<void()> plant[] = {
      [&] {
        fs::remove(manifests()[0]);
        fs::create_symlink(victim, manifests()[0]);
        fs::remove(installed);
        fs::create_symlink(victim, installed);
      },
      [&] {
        fs::remove_all(programDir());
        fs::create_symlink(outside, programDir());
      },
  };
  for (const auto& p : plant) {
    ASSERT_EQ(run({"--host-path", host_, "--extension-id", "e"}).exitCode, 0);
    p();
    const ProcessResult r = run({"--uninstall"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "corvelle-install: registro removido.\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(manifests()[0])));
    EXPECT_FALSE(fs::exists(fs::symlink_status(programDir())));
    EXPECT_EQ(ReadFile(victim), "victim");
    EXPECT_EQ(ReadFile(outside + "/keep"), "keep");
  }
}

TEST_F(InstallerTest, UnusableFolderVariableChangesNothing) {
  // Each run would change something if it got that far: the install brings
  // another program, and the uninstall would remove the manifests.
  ASSERT_EQ(run({"--host-path", host_, "--extension-id", "e"}).exitCode, 0);
  const std::string other = root_.path() + "/src/other-host";
  WriteFile(other, "other", 0755);
  const std::vector<std::string> install = {"--host-path", other, "--extension-id", "e"};
  const std::vector<std::string> uninstall = {"--uninstall"};
  const std::string homeError = "install: resolve home directory: $HOME is not ";
  const struct {
    std::string variable;
    std::string value;
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
    {"HOME", "home", install, homeError + "an absolute path"},
    {"HOME", "home", uninstall, homeError + "an absolute path"},
    {"HOME", home_ + "\xff", install, homeError + "valid UTF-8"},
    {"HOME", home_ + "\xff", uninstall, homeError + "valid UTF-8"},
#if !defined(__APPLE__)
    {"XDG_CONFIG_HOME", root_.path() + "/c\xff", install,
     "install: resolve config directory: $XDG_CONFIG_HOME is not valid UTF-8"},
    {"XDG_DATA_HOME", root_.path() + "/d\xff", uninstall,
     "install: resolve data directory: $XDG_DATA_HOME is not valid UTF-8"},
#endif
  };
  const std::map<std::string, std::string> before = snapshot(root_.path());
  for (const auto& c : cases) {
    env_ = {{"HOME", home_}};
    env_[c.variable] = c.value;
    const ProcessResult r = run(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.variable << " " << c.args[0];
    EXPECT_EQ(r.err, "corvelle-install: " + c.error + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(snapshot(root_.path()), before) << c.variable << " " << c.args[0];
  }
}

TEST_F(InstallerTest, DeepHomeFailsCleanly) {
  // More folders to make than a stack has room for frames: the system
  // refuses the path long before its end, and the installer says so.
  std::string deep = home_;
  for (int i = 0; i < 60000; ++i) deep += "/d";
  env_["HOME"] = deep;
  const struct {
    std::vector<std::string> args;
    std::string errorStart;
  } cases[] = {
      {{"--host-path", host_, "--extension-id", "e"},
       "corvelle-install: install: create " + deep + "/" + kDataUnderHome + "/" + kProgramFolder +
           ": mkdir " + home_ + "/d/d/"},
      {{"--uninstall"}, "corvelle-install: install: Google Chrome: install: remove " + deep + "/"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = run(c.args);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.err, StartsWith(c.errorStart));
    EXPECT_THAT(r.err, EndsWith(": file name too long\n"));
    EXPECT_EQ(std::ranges::count(r.err, '\n'), 1);
    EXPECT_EQ(r.out, "");
  }
}

// The host started as the browser starts it, asked for its version once.
void askHostVersion(const std::map<std::string, std::string>& env) {
  const std::string payload = R"({"type":"VERSION","nonce":"n"})";
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::string frame(sizeof length, '\0');
  std::memcpy(frame.data(), &length, sizeof length);
  testutil::ProcessSpec host{.argv = {CORVELLE_HOST_PATH, "chrome-extension://e/"},
                             .input = frame + payload};
  host.env = env;
  if (!env.contains("XDG_CONFIG_HOME")) host.unset.push_back("XDG_CONFIG_HOME");
  ASSERT_EQ(testutil::RunProcess(host).exitCode, 0);
}

TEST_F(InstallerTest, LogOnAndOffForTheHost) {
  // The host finds the marker where the installer leaves it, with or
  // without the XDG config folder.
  std::vector<std::map<std::string, std::string>> envs = {{{"HOME", home_}}};
  std::vector<std::string> folders = {home_ + "/" + kConfigUnderHome + "/" + kProgramFolder};
#if !defined(__APPLE__)
  envs.push_back({{"HOME", home_}, {"XDG_CONFIG_HOME", root_.path() + "/cfg"}});
  folders.push_back(root_.path() + "/cfg/corvelle");
#endif
  for (std::size_t i = 0; i < envs.size(); ++i) {
    env_ = envs[i];
    const std::string log = folders[i] + "/requests.log";
    if (i > 0) {
      // A folder made earlier for everyone to read is the user's alone once
      // it holds the log.
      fs::create_directories(folders[i]);
      fs::permissions(folders[i], fs::perms(0755));
    }
    for (int twice = 0; twice < 2; ++twice) {
      const ProcessResult on = run({"--log=on"});
      EXPECT_EQ(on.exitCode, 0) << on.err;
      EXPECT_EQ(on.out, "corvelle-install: registro de pedidos ligado; o host escreve em " + log + "\n");
      EXPECT_EQ(on.err, "");
    }
    EXPECT_EQ(modeOf(folders[i]), 0700);
    askHostVersion(env_);
    const std::string logged = ReadFile(log);
    EXPECT_THAT(logged, ::testing::HasSubstr(" type=\"VERSION\" nonce=\"n\" "));
    EXPECT_EQ(std::ranges::count(logged, '\n'), 1);

    for (int twice = 0; twice < 2; ++twice) {
      const ProcessResult off = run({"-log", "off"});
      EXPECT_EQ(off.exitCode, 0) << off.err;
      EXPECT_EQ(off.out,
                "corvelle-install: registro de pedidos desligado; o que foi registrado fica em " + log + "\n");
    }
    EXPECT_FALSE(fs::exists(folders[i] + "/log-on"));
    askHostVersion(env_);
    EXPECT_EQ(ReadFile(log), logged);
  }
}

// The uid of the user the tests below act for or against; root can hand it
// files and become it.
constexpr uid_t kOtherUser = 65534;  // nobody

void chownAll(const std::string& root, uid_t uid) {
  ASSERT_EQ(::lchown(root.c_str(), uid, uid), 0) << root;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
  }
}

// A host the system installed is registered where it is, so that its
// updates reach the user; one that the user could change, or one under
// HOME, is copied as before. Removal takes away the manifests, never the
// system's host.
TEST_F(InstallerTest, SystemHostIsRegisteredWithoutACopy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of root's and act as another user";
  fs::permissions(root_.path(), fs::perms(0755));
  const std::string system = root_.path() + "/system";
  const struct {
    std::string name;
    std::string host;
    mode_t mode;
    bool copied;
  } cases[] = {
      {"root's, read-only to the user", system + "/corvelle-host", 0755, false},
      {"writable by every user", system + "/corvelle-host", 0757, true},
      {"under HOME", home_ + "/bin/corvelle-host", 0755, true},
  };
  for (const auto& c : cases) {
    fs::remove_all(home_);
    fs::remove_all(system);
    fs::create_directories(fs::path(c.host).parent_path());
    WriteFile(c.host, kHostBytes, c.mode);
    ::chmod(c.host.c_str(), c.mode);
    // A copy from an earlier install, which no manifest needs afterwards.
    fs::create_directories(programDir());
    WriteFile(programDir() + "/corvelle-host", "old copy", 0755);
    chownAll(home_, kOtherUser);
    ASSERT_EQ(::lchown(c.host.c_str(), 0, 0), 0);
    auto asUser = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kInstaller});
      return testutil::RunProcess(command(std::move(args)));
    };
    const ProcessResult r = asUser({"--host-path", c.host, "--extension-id", "e"});
    if (c.copied) {
      expectInstalled(r, programDir() + "/corvelle-host", {"e"});
      continue;
    }
    EXPECT_EQ(r.exitCode, 0) << c.name << r.err;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_THAT(r.out, ::testing::StartsWith("corvelle-install: usando o corvelle-host do sistema, sem copia:\n  - " +
                                             c.host + "\ncorvelle-install: host nativo registrado:\n"));
    for (const std::string& m : manifests()) EXPECT_EQ(ReadFile(m), manifestText(c.host, {"e"})) << m;
    EXPECT_FALSE(fs::exists(programDir())) << c.name;

    const ProcessResult removed = asUser({"--uninstall"});
    EXPECT_EQ(removed.exitCode, 0) << removed.err;
    for (const std::string& m : manifests()) EXPECT_FALSE(fs::exists(m)) << m;
    EXPECT_EQ(ReadFile(c.host), kHostBytes);
  }
}

// sudo that keeps the user's HOME: root would leave files in the user's
// folders that the user cannot change, and follow links the user planted.
// Every mode that writes refuses before it touches anything.
TEST_F(InstallerTest, RootRefusesAnotherUsersFolders) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string elsewhere = root_.path() + "/cfg";
  const struct {
    std::string name;
    std::map<std::string, std::string> env;
    std::string owned;  // handed to the other user
    std::string named;  // the folder the refusal names
  } setups[] = {
      {"HOME", {{"HOME", home_}}, home_, home_},
      {"XDG_CONFIG_HOME", {{"HOME", home_}, {"XDG_CONFIG_HOME", elsewhere + "/x"}}, elsewhere, elsewhere},
  };
  for (const auto& setup : setups) {
    fs::remove_all(home_);
    fs::remove_all(elsewhere);
    fs::create_directories(home_);
    fs::create_directories(setup.owned);
    WriteFile(setup.owned + "/keep", "the user's");
    chownAll(setup.owned, kOtherUser);
    env_ = setup.env;
    const auto before = snapshot(root_.path());
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--host-path", host_, "--extension-id", "e"}, {"--uninstall"}, {"--log=on"}, {"--log=off"}}) {
      const ProcessResult r = run(args);
      EXPECT_EQ(r.exitCode, 1) << setup.name << " " << args[0];
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "corvelle-install: rodando como root, mas " + setup.named +
                           " pertence ao usuario nobody; rode corvelle-install como esse usuario, sem sudo\n")
          << setup.name << " " << args[0];
    }
    EXPECT_EQ(snapshot(root_.path()), before) << setup.name;
  }
}

#if !defined(__APPLE__)
TEST_F(InstallerTest, XdgFolders) {
  // Absolute values are used; relative ones are ignored, as the XDG rules
  // say, rather than taken against the working folder. Unset is every other
  // test here.
  const std::string cfg = root_.path() + "/cfg";
  const std::string data = root_.path() + "/data";
  const struct {
    std::string config, data, wantConfig, wantData;
  } cases[] = {
      {cfg + "/", data + "//", cfg, data},
      {"cfg", "data", home_ + "/.config", home_ + "/.local/share"},
  };
  for (const auto& c : cases) {
    env_ = {{"HOME", home_}, {"XDG_CONFIG_HOME", c.config}, {"XDG_DATA_HOME", c.data}};
    config_ = c.wantConfig;
    data_ = c.wantData;
    expectInstalled(run({"--host-path", host_, "--extension-id", "e"}),
                    programDir() + "/corvelle-host", {"e"});
    const ProcessResult r = run({"--uninstall"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(fs::exists(programDir()));
    for (const std::string& m : manifests()) EXPECT_FALSE(fs::exists(m));
  }
  EXPECT_TRUE(fs::is_empty(work_));
}
#endif

}  // namespace
}  // namespace corvelle
