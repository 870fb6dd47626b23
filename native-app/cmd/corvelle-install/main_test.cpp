// Runs the built corvelle-install with a temporary HOME and working folder
// and checks what it prints, how it exits and what it leaves behind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testutil/process.h"

namespace corvelle {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using testutil::ProcessResult;
using testutil::ReadFile;
using testutil::WriteFile;

const std::string kInstaller = CORVELLE_INSTALL_BINARY;

const std::string kHint =
    "corvelle-install: --extension-id e obrigatorio para instalar.\n"
    "Carregue a extensao em chrome://extensions (Modo de desenvolvedor), copie o ID mostrado la, "
    "e rode de novo com --extension-id=<id>.\n";

// The flags' part of the usage listing, after the "Usage of ...:" line.
const std::string kFlagListing =
    "  -extension-id value\n"
    "    \tChrome extension ID allowed to launch corvelle-host (repeatable; required to install)\n"
    "  -host-path string\n"
    "    \tpath to the corvelle-host binary (default: alongside this installer)\n"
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

  ProcessResult run(std::vector<std::string> args, std::string program = kInstaller) {
    testutil::ProcessSpec spec;
    spec.argv = {std::move(program)};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = {{"HOME", home_}};
    spec.dir = work_;
    return testutil::RunProcess(spec);
  }

  // The installer copied into folder, as another program would find it.
  std::string placeInstaller(const std::string& folder,
                             const std::string& name = "corvelle-install") {
    fs::create_directories(folder);
    const std::string path = folder + "/" + name;
    fs::copy_file(kInstaller, path);
    return path;
  }

  std::string support() const { return home_ + "/Library/Application Support"; }
  std::string programDir() const { return support() + "/Corvelle"; }
  std::vector<std::string> manifests() const {
    const std::string file = "/NativeMessagingHosts/com.corvelle.host.json";
    return {support() + "/Google/Chrome" + file, support() + "/Chromium" + file,
            support() + "/Microsoft Edge" + file};
  }

  std::string successOutput(const std::string& installed) const {
    std::string out = "corvelle-install: corvelle-host instalado em:\n  - " + installed +
                      "\ncorvelle-install: host nativo registrado:\n";
    for (const std::string& m : manifests()) out += "  - " + m + "\n";
    return out + "Feche e reabra o navegador para que a extensao enxergue o host nativo.\n";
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

  static inline const std::string kHostBytes{
      "\x7f"
      "ELF\0host\xff\n",
      11};

  testutil::TempDir root_;
  const std::string home_ = root_.path() + "/home";
  const std::string work_ = root_.path() + "/work";
  const std::string host_ = root_.path() + "/src/corvelle-host";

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
  EXPECT_EQ(modeOf(support() + "/Microsoft Edge/NativeMessagingHosts"), 0755);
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
  testutil::ProcessSpec spec;
  const std::string gone = root_.path() + "/gone";
  fs::create_directories(gone);
  spec.argv = {
      "/bin/sh", "-c", "cd \"$1\" && rmdir \"$1\" && exec \"$2\" --host-path h --extension-id e",
      "sh",      gone, kInstaller};
  spec.env = {{"HOME", home_}};
  const ProcessResult r = testutil::RunProcess(spec);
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
  testutil::ProcessSpec spec;
  spec.argv = {"./corvelle-install", "--extension-id", "r"};
  spec.env = {{"HOME", home_}};
  spec.dir = bin;
  expectInstalled(testutil::RunProcess(spec), programDir() + "/corvelle-host", {"r"}, "beside");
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
  // Tests run as root, which ignores permission bits: the Chromium folder is
  // made unusable by a plain file in its place, or by a folder where its
  // manifest must go.
  const std::string chromium = support() + "/Chromium";
  const struct {
    std::string name;
    std::function<void()> block;
    std::string cause;
  } cases[] = {
      {"file for folder", [&] { WriteFile(chromium, "x"); },
       "create " + chromium + "/NativeMessagingHosts: mkdir " + chromium + ": not a directory"},
      {"folder for file", [&] { fs::create_directories(manifests()[1]); },
       "write " + manifests()[1] + ": open " + manifests()[1] + ": is a directory"},
  };
  for (const auto& c : cases) {
    fs::remove_all(home_);
    fs::create_directories(support());
    c.block();
    const ProcessResult r = run({"--host-path", host_, "--extension-id", "e"});
    EXPECT_EQ(r.exitCode, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, "corvelle-install: install: Chromium: install: " + c.cause + "\n");
    EXPECT_EQ(ReadFile(manifests()[0]), manifestText(programDir() + "/corvelle-host", {"e"}));
    EXPECT_FALSE(fs::exists(support() + "/Microsoft Edge")) << c.name;
    EXPECT_EQ(ReadFile(programDir() + "/corvelle-host"), kHostBytes);  // not rolled back
  }
}

TEST_F(InstallerTest, NoHome) {
  const std::vector<std::string> modes[] = {{"--host-path", host_, "--extension-id", "e"},
                                            {"--uninstall"}};
  for (const bool unset : {true, false}) {
    for (const auto& args : modes) {
      testutil::ProcessSpec spec;
      spec.argv = {kInstaller};
      spec.argv.insert(spec.argv.end(), args.begin(), args.end());
      if (unset) {
        spec.unset = {"HOME"};
      } else {
        spec.env = {{"HOME", ""}};
      }
      spec.dir = work_;
      const ProcessResult r = testutil::RunProcess(spec);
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
  testutil::ProcessSpec spec;
  spec.argv = {"./corvelle-install", "--help"};
  spec.dir = root_.path() + "/bin";
  EXPECT_EQ(testutil::RunProcess(spec).err, listing("./corvelle-install"));
  EXPECT_TRUE(fs::is_empty(home_));
}

TEST_F(InstallerTest, UmaskReducesNewModes) {
  ::umask(077);
  const ProcessResult r = run({"--host-path", host_, "--extension-id", "e"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(modeOf(programDir() + "/corvelle-host"), 0700);
  EXPECT_EQ(modeOf(programDir()), 0700);
  EXPECT_EQ(modeOf(manifests()[2]), 0600);
  EXPECT_EQ(modeOf(home_ + "/Library"), 0700);
}

}  // namespace
}  // namespace corvelle
