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

// Runs the installer binary as a child process against a throwaway home folder and compares its
// exit code, output streams and the files it leaves with expected values built here. The fixture
// makes the folders and the command line; expected text comes from a few shared constants and
// helper functions, which share its config and data paths. A test that changes the environment has
// to change those paths too, before it runs the installer. Texts are mostly compared whole, so
// rewording a message in the installer means rewording it here as well.
extern char** environ;

namespace corvelle {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::StartsWith;
using testutil::ProcessResult;
using testutil::ReadFile;
using testutil::WriteFile;

// The path comes from a macro that the build must define. It is also the first argument of the
// child process, so usage output for a plain run must show this same text as the program's name.
const std::string kInstaller = CORVELLE_INSTALL_BINARY;

// Extension IDs as chrome://extensions shows them: 32 letters from a to p.
const std::string kIdA = "abcdefghijklmnopabcdefghijklmnop";
// These IDs differ from kIdA in the order or the run of their letters, so a manifest read back
// shows which install wrote it. They keep to 32 letters from a to p, or the installer would refuse
// them before reaching what a test is after.
const std::string kIdB = "ponmlkjihgfedcbaponmlkjihgfedcba";
const std::string kIdC = "aaaabbbbccccddddeeeeffffgggghhhh";
const std::string kIdD = "iiiijjjjkkkkllllmmmmnnnnoooopppp";

// Expected on standard error when no mode and no extension ID is given. This case prints the hint
// alone, without the flag listing that follows a parsing error, which is why the two texts are
// kept apart.
const std::string kHint =
    "corvelle-install: --extension-id ou --firefox-extension-id e obrigatorio para instalar.\n"
    "Carregue a extensao em chrome://extensions (Modo de desenvolvedor), copie o ID mostrado la, "
    "e rode de novo com --extension-id=<id>; no Firefox, copie o ID da extensao mostrado em "
    "about:debugging (Este Firefox) e use --firefox-extension-id=<id>.\n";

// The flags' part of the usage listing, after the "Usage of ...:" line.
const std::string kFlagListing =
    "  -check\n"
    "    \tdiz, sem mudar nada, se os navegadores conseguem iniciar o corvelle-host e o que ele encontra\n"
    "  -extension-id ID\n"
    "    \tID da extensao do Chrome que pode iniciar o corvelle-host (repetivel; este ou "
    "-firefox-extension-id e obrigatorio para instalar)\n"
    "  -firefox-extension-id ID\n"
    "    \tID da extensao do Firefox que pode iniciar o corvelle-host (repetivel; este ou -extension-id "
    "e obrigatorio para instalar)\n"
    "  -host-path texto\n"
    "    \tcaminho do programa corvelle-host (padrao: ao lado deste instalador, ou o do pacote)\n"
    "  -log texto\n"
    "    \tliga (on) ou desliga (off) o registro de pedidos do corvelle-host\n"
    "  -uninstall\n"
    "    \tremove o registro do host nativo em vez de instala-lo\n";

// The name must be the one the installer was started with, not a fixed one: a run through
// ./corvelle-install is expected to show that relative path.
std::string listing(const std::string& program) {
  return "Uso de " + program + ":\n" + kFlagListing;
}

// Gives the Chromium form of the manifest, with origins in the order of ids and duplicates kept.
// The path goes in without JSON escaping, so it suits only paths that hold no quote or backslash.
// Firefox's form has another key and is written out in its own test.
std::string manifestText(const std::string& path, const std::vector<std::string>& ids) {
  std::string text = "{\n";
  text += "  \"name\": \"com.corvelle.host\",\n";
  text += "  \"description\": \"Corvelle - assinatura digital local de documentos\",\n";
  text += "  \"path\": \"" + path + "\",\n";
  text += "  \"type\": \"stdio\",\n";
  text += "  \"allowed_origins\": [\n";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // JSON allows no comma after the last element. With two IDs, i = 0 gives 1 < 2 and a comma,
    // while i = 1 gives 2 < 2, false, and a bare line end.
    text += "    \"chrome-extension://" + ids[i] + "/\"" + (i + 1 < ids.size() ? ",\n" : "\n");
  }
  return text + "  ]\n}\n";
}

// Follows links, so a test that cares about a link checks for it separately. The mask drops the
// file type but keeps the sticky bit, which a check for 01777 needs. A path that cannot be read
// gives -1, which equals no mode, so a missing file fails the comparison.
int modeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// This platform's folders under a home folder that the XDG variables leave
// alone, and the browsers' folders under the config folder in target order.
#if defined(__APPLE__)
const std::string kConfigUnderHome = "Library/Application Support";
// Programs and settings share one folder on this platform, so the program folder lies beside the
// browsers' folders instead of in a separate data tree.
const std::string kDataUnderHome = "Library/Application Support";
const std::string kProgramFolder = "Corvelle";
const std::vector<std::string> kBrowserFolders = {"Google/Chrome", "Chromium", "Microsoft Edge"};
// Must be the display name of the entry at index 1 of kBrowserFolders, since the test that blocks
// that folder expects this name in the error.
const std::string kSecondBrowser = "Chromium";
// Taken from the home folder directly and not from the config folder, so config_ plays no part in
// where Firefox's manifest is expected.
const std::string kFirefoxFolder = "Library/Application Support/Mozilla/NativeMessagingHosts";
#else
const std::string kConfigUnderHome = ".config";
const std::string kDataUnderHome = ".local/share";
const std::string kProgramFolder = "corvelle";
// The order is checked: success messages list the manifests in it, and a blocked browser is
// expected to leave later ones untouched. Tests also use positions 0, 1 and 2 directly, so a new
// browser belongs at the place where the installer handles it.
const std::vector<std::string> kBrowserFolders = {
    "google-chrome", "google-chrome-beta", "google-chrome-unstable", "chromium", "microsoft-edge",
    "BraveSoftware/Brave-Browser", "BraveSoftware/Brave-Browser-Beta",
    "BraveSoftware/Brave-Browser-Nightly", "vivaldi"};
// Pairs with google-chrome-beta, index 1 in the list above; moving that entry means changing this
// name as well.
const std::string kSecondBrowser = "Google Chrome Beta";
const std::string kFirefoxFolder = ".mozilla/native-messaging-hosts";
#endif

// Every file, folder and link under root with what it holds, to show that a
// run changed nothing.
std::map<std::string, std::string> snapshot(const std::string& root) {
  // A sorted map makes two snapshots comparable whatever order the folders are read in. Modes and
  // owners are not recorded, so a test that cares about them has to check them itself.
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string path = entry.path().string();
    // Links must be tested first, because is_directory follows them: a link to a folder would be
    // recorded as a folder, and a dangling one would be read as a file. The iterator does not
    // descend into linked folders by default, so what lies behind a link is not listed under it.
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

// Gives a test its own home, working folder and source host, then helpers to run the installer and
// to check a Chromium-only install. Paths are worked out at the time of the call from config_,
// data_ and env_, so a test can redirect them between runs.
class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Child processes inherit the mask, and the modes expected here depend on it: 0777 less 022 is
    // 0755, and 0666 less 022 is 0644. Without a fixed value the results would vary with the shell
    // that starts the tests. The old mask is kept because it belongs to the whole test process.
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
    // Copied at this point, so changes to env_ count only for commands built afterwards; a spec
    // already made has to be edited itself.
    c.env = env_;
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
      // The tester's own session may define these variables. If they were inherited, an install
      // would go to that person's real browser folders and not to the temporary home.
      if (!env_.contains(name)) c.unset.push_back(name);
    }
    c.dir = work_;
    return c;
  }

  // The program is put in front of the arguments, so it is both what is started and the name the
  // installer sees for itself. Tests of the host lookup pass a copied or linked installer here.
  ProcessResult run(std::vector<std::string> args, std::string program = kInstaller) {
    args.insert(args.begin(), std::move(program));
    return testutil::RunProcess(command(std::move(args)));
  }

  // The installer copied into folder, as another program would find it.
  std::string placeInstaller(const std::string& folder,
                             const std::string& name = "corvelle-install") {
    fs::create_directories(folder);
    const std::string path = folder + "/" + name;
    // Throws if the destination already exists, so a test can place one installer under a given
    // folder and name only once. A real copy is needed because the installer looks for the host
    // relative to the path it was started by.
    fs::copy_file(kInstaller, path);
    return path;
  }

  // Depends on data_, so it moves along when a test points that at another folder.
  std::string programDir() const { return data_ + "/" + kProgramFolder; }
  // Built afresh on each call from config_, in the same order as kBrowserFolders. Index 0 is
  // therefore the first browser's manifest, and back() the last one's.
  std::vector<std::string> manifests() const {
    std::vector<std::string> paths;
    for (const std::string& folder : kBrowserFolders) {
      paths.push_back(config_ + "/" + folder + "/NativeMessagingHosts/com.corvelle.host.json");
    }
    return paths;
  }

  // Valid only for an install that copied the host and was given Chromium IDs alone, because it
  // includes the line saying that Firefox was left out. Installs with Firefox IDs or with the
  // system's own host need other text.
  std::string successOutput(const std::string& installed) const {
    std::string out = "corvelle-install: corvelle-host instalado em:\n  - " + installed +
                      "\ncorvelle-install: host nativo registrado:\n";
    for (const std::string& m : manifests()) out += "  - " + m + "\n";
    return out + "Sem --firefox-extension-id: o Firefox fica sem o host nativo.\n" + kReopen;
  }

  // Checks the whole result of a Chromium-only install: messages, program bytes, manifests and
  // modes. Expectations don't stop the test, so one failure still shows the others. The modes
  // assume the 022 mask from SetUp, which makes this helper unfit after a change of mask.
  void expectInstalled(const ProcessResult& r, const std::string& installed,
                       const std::vector<std::string>& ids, const std::string& bytes = kHostBytes) {
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, successOutput(installed));
    EXPECT_EQ(ReadFile(installed), bytes);
    // Fixed whatever the mode of the source: a host file created as 0644 must still end up
    // runnable for the browser.
    EXPECT_EQ(modeOf(installed), 0755);
    for (const std::string& m : manifests()) {
      EXPECT_EQ(ReadFile(m), manifestText(installed, ids)) << m;
      EXPECT_EQ(modeOf(m), 0644);
    }
  }

  static inline const std::string kReopen =
      "Feche e reabra o navegador para que a extensao enxergue o host nativo.\n";
  std::string firefoxManifest() const { return home_ + "/" + kFirefoxFolder + "/com.corvelle.host.json"; }

  // Binary content with a NUL inside, to show that the copy works on bytes and not on text. The
  // explicit length counts 1 + 3 + 1 + 4 + 1 + 1 = 11; without it the string would end at the NUL
  // after 4 bytes. The first literal is split off because the E of ELF would otherwise be read as
  // another hex digit of the escape.
  static inline const std::string kHostBytes{
      "\x7f"
      "ELF\0host\xff\n",
      11};

  // Has to stay the first member: members are initialised in order of declaration, and the paths
  // below are built from this folder's path.
  testutil::TempDir root_;
  const std::string home_ = root_.path() + "/home";
  const std::string work_ = root_.path() + "/work";
  const std::string host_ = root_.path() + "/src/corvelle-host";
  // Where the installer is expected to put the manifests' folders and the
  // program folder.
  std::string config_ = home_ + "/" + kConfigUnderHome;
  // Left changeable, like config_, so that the test of the XDG folders can set where files are
  // expected. Neither one influences the installer; only env_ does that.
  std::string data_ = home_ + "/" + kDataUnderHome;
  std::map<std::string, std::string> env_ = {{"HOME", home_}};

 private:
  mode_t savedMask_ = 022;
};

TEST_F(InstallerTest, NoExtensionIDTouchesNothing) {
  // Three ways of giving no ID: nothing, a bare end-of-flags mark, and a host path that does not
  // exist. The last shows that the missing ID is reported before the host is looked for, since the
  // hint appears and not an error about the path.
  const std::vector<std::string> cases[] = {
      {},
      {"--"},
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
  // Mixes both spellings of a flag, one dash or two and a space or an equals sign, and repeats it.
  // The manifest must keep the two IDs in the order they were given.
  const ProcessResult r = run({"--host-path", host_, "--extension-id", kIdA, "-extension-id=" + kIdB});
  expectInstalled(r, programDir() + "/corvelle-host", {kIdA, kIdB});
  // Written out by hand instead of through manifestText, so that a mistake in that helper cannot
  // hide the same mistake in the installer.
  EXPECT_EQ(ReadFile(manifests()[0]), R"({
  "name": "com.corvelle.host",
  "description": "Corvelle - assinatura digital local de documentos",
  "path": ")" + programDir() + R"(/corvelle-host",
  "type": "stdio",
  "allowed_origins": [
    "chrome-extension://)" + kIdA + R"(/",
    "chrome-extension://)" + kIdB + R"(/"
  ]
}
)");
  EXPECT_EQ(modeOf(programDir()), 0755);
  // The folder that holds the third browser's manifest had to be made by the installer, so its
  // mode shows what new folders get.
  EXPECT_EQ(modeOf(fs::path(manifests()[2]).parent_path()), 0755);
  // The source is copied, not moved, and must come through unchanged.
  EXPECT_EQ(ReadFile(host_), kHostBytes);
}

TEST_F(InstallerTest, SecondInstallKeepsOnlyItsIDs) {
  ASSERT_EQ(
      run({"--host-path", host_, "--extension-id", kIdA, "--extension-id", kIdB}).exitCode, 0);
  // The new list replaces the old one: after an install with A and B, one with C alone must leave
  // only C in the manifests.
  expectInstalled(run({"--host-path=" + host_, "--extension-id=" + kIdC}),
                  programDir() + "/corvelle-host", {kIdC});
}

TEST_F(InstallerTest, ExtensionIDsTakenAsGiven) {
  // The same ID given twice yields two equal origins, so the installer is expected not to merge
  // duplicates. An explicit false for uninstall counts as not asking for it, and the install goes
  // ahead.
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> ids;
  } cases[] = {
      {{"--extension-id=" + kIdA, "--extension-id", kIdA}, {kIdA, kIdA}},
      {{"--uninstall=false", "--extension-id", kIdD}, {kIdD}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--host-path", host_});
    expectInstalled(run(args), programDir() + "/corvelle-host", c.ids);
  }
}

// Chromium refuses a whole manifest over one origin it cannot take: a
// wildcard or a mistyped ID beside a valid one would stop that one too.
TEST_F(InstallerTest, ExtensionIDsThatAreNoneChangeNothing) {
  // A working registration comes first, so that there is something to damage. On an empty home, a
  // run that wrongly removed manifests would go unnoticed.
  ASSERT_EQ(run({"--host-path", host_, "--extension-id", kIdA}).exitCode, 0);
  const auto before = snapshot(root_.path());
  // Covers wildcards, empty text, a list in one value, 33 letters, 31 letters, capitals, a q just
  // past the allowed range, and a whole origin in place of its ID.
  for (const std::string& id : {std::string("*"), std::string(""), std::string("a,b"), kIdA + "a", kIdA.substr(1),
                                std::string("ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP"),
                                std::string("qbcdefghijklmnopabcdefghijklmnop"), "chrome-extension://" + kIdA + "/"}) {
    // A valid ID stands before the bad one. A run that wrote its manifests before checking the
    // whole command line would show up as kIdB in the snapshot.
    const ProcessResult r = run({"--host-path", host_, "--extension-id", kIdB, "--extension-id=" + id});
    EXPECT_EQ(r.exitCode, 2) << id;
    EXPECT_EQ(r.err, "corvelle-install: valor invalido \"" + id +
                         "\" para -extension-id: nao e um ID de extensao (32 letras de a a p, como mostra "
                         "chrome://extensions)\n" + listing(kInstaller))
        << id;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(snapshot(root_.path()), before);
}

// A word the installer does not take is an error, wherever it stands: one
// that silently ended the flags would drop the flags after it, an
// --uninstall or the IDs that keep a registration.
TEST_F(InstallerTest, LeftoverWordsChangeNothing) {
  ASSERT_EQ(run({"--host-path", host_, "--extension-id", kIdA, "--firefox-extension-id", "signer@corvelle.example"})
                .exitCode,
            0);
  const auto before = snapshot(root_.path());
  // A lone dash counts as a word, not a flag. After a bare double dash the rest are words too, so
  // --uninstall is then reported as a leftover and not carried out. The kIdB case is an ID whose
  // flag was forgotten.
  const struct {
    std::vector<std::string> args;
    std::string word;
  } cases[] = {
      {{"--extension-id", kIdA, kIdB, "--firefox-extension-id", "x@y"}, kIdB},
      {{"--extension-id", kIdA, "extra", "--uninstall"}, "extra"},
      {{"stray", "--uninstall"}, "stray"},
      {{"-", "--uninstall"}, "-"},
      {{"--", "--uninstall"}, "--uninstall"},
      {{"--check", "now"}, "now"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = run(c.args);
    EXPECT_EQ(r.exitCode, 2) << c.word;
    EXPECT_EQ(r.err, "corvelle-install: argumento a mais: \"" + c.word + "\"\n" + listing(kInstaller));
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(snapshot(root_.path()), before);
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

  // IDs for the two browser families are interleaved on purpose. Each must land in its own kind of
  // manifest, and the two Firefox ones must stay in the given order.
  ProcessResult r = run({"--host-path", host_, "--firefox-extension-id", "signer@corvelle.example", "--extension-id",
                         kIdA, "-firefox-extension-id=" + uuid});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string want = head;
  // With both kinds of ID given, no line says that a browser was left out. That is why
  // successOutput cannot be used for this run.
  for (const std::string& m : manifests()) want += "  - " + m + "\n";
  EXPECT_EQ(r.out, want + "  - " + firefoxManifest() + "\n" + kReopen);
  for (const std::string& m : manifests()) EXPECT_EQ(ReadFile(m), manifestText(installed, {kIdA})) << m;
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

  // Nothing stands before the @ in this ID, and it must still be accepted. The run gives no
  // Chromium ID, so the manifests written by the previous install have to go and the output has to
  // say so.
  r = run({"--host-path", host_, "--firefox-extension-id", "@corvelle"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, head + "  - " + firefoxManifest() +
                       "\nSem --extension-id: os navegadores da familia Chromium ficam sem o host nativo.\n" + kReopen);
  EXPECT_THAT(ReadFile(firefoxManifest()), ::testing::HasSubstr("\"allowed_extensions\": [\n    \"@corvelle\"\n  ]"));
  for (const std::string& m : manifests()) EXPECT_FALSE(fs::exists(m)) << m;

  // The reverse change: an install with only a Chromium ID must bring back those manifests and
  // take Firefox's away.
  expectInstalled(run({"--host-path", host_, "--extension-id", kIdA}), installed, {kIdA});
  EXPECT_FALSE(fs::exists(firefoxManifest()));

  ASSERT_EQ(run({"--host-path", host_, "--firefox-extension-id", "signer@corvelle.example"}).exitCode, 0);
  r = run({"--uninstall"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(fs::exists(firefoxManifest()));
  // Only the manifest is removed. The folder may hold other programs' manifests, so it stays.
  EXPECT_TRUE(fs::is_directory(fs::path(firefoxManifest()).parent_path()));
}

TEST_F(InstallerTest, UninstallTwice) {
  ASSERT_EQ(run({"--host-path", host_, "--extension-id", kIdA}).exitCode, 0);
  // A stray file and a subfolder with content make sure the program folder is removed as a whole,
  // not just the files the installer put there.
  WriteFile(programDir() + "/extra.log", "x");
  fs::create_directories(programDir() + "/sub");
  WriteFile(programDir() + "/sub/f", "x");

  // An extension ID beside --uninstall is ignored.
  for (const auto& args : {std::vector<std::string>{"--uninstall"},
                           std::vector<std::string>{"-uninstall=true", "--extension-id", kIdA}}) {
    // The second round finds nothing left to remove and must still succeed with the same message,
    // so running an uninstall again does no harm.
    const ProcessResult r = run(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "corvelle-install: registro do host removido.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(programDir()));
    for (const std::string& m : manifests()) {
      EXPECT_FALSE(fs::exists(m));
      EXPECT_TRUE(fs::is_directory(fs::path(m).parent_path()));
    }
  }
}

// A file where a browser's folder should be holds no manifest: the removal
// goes on past it. A manifest that cannot be removed is named, the others
// go, and the copy stays while that one may still name it.
TEST_F(InstallerTest, UninstallGoesOnPastFailures) {
  ASSERT_EQ(run({"--host-path", host_, "--extension-id", kIdA}).exitCode, 0);
  // Two steps up from the manifest: past NativeMessagingHosts to the browser's own folder, which
  // is then swapped for a plain file.
  const std::string second = fs::path(manifests()[1]).parent_path().parent_path();
  fs::remove_all(second);
  WriteFile(second, "not a folder");
  ProcessResult r = run({"--uninstall"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "corvelle-install: registro do host removido.\n");
  for (const std::string& m : manifests()) EXPECT_FALSE(fs::exists(m)) << m;
  EXPECT_FALSE(fs::exists(programDir()));

  // Unlike an uninstall, an install does stop at the blocked browser. The obstacle is removed
  // before the next install, which must succeed to set up the second half of the test.
  ASSERT_EQ(run({"--host-path", host_, "--extension-id", kIdA}).exitCode, 1);  // the file is still there
  fs::remove(second);
  ASSERT_EQ(run({"--host-path", host_, "--extension-id", kIdA}).exitCode, 0);
  fs::remove(manifests()[0]);
  // Turns the first manifest's path into a folder with something in it, which cannot be removed as
  // a file would be.
  fs::create_directories(manifests()[0] + "/inside");
  r = run({"--uninstall"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "corvelle-install: nao foi possivel remover:\n  - Google Chrome: remover " + manifests()[0] +
                       ": e uma pasta\ncorvelle-install: a copia do host em " + programDir() +
                       " fica, pois esses manifestos apontam para ela.\n");
  for (std::size_t i = 1; i < manifests().size(); ++i) EXPECT_FALSE(fs::exists(manifests()[i])) << manifests()[i];
  // The manifest that is still in place may name this copy, so deleting it could leave the browser
  // with a registration that points to nothing.
  EXPECT_TRUE(fs::exists(programDir() + "/corvelle-host"));
}

TEST_F(InstallerTest, HostPathResolution) {
  // Not executable at the source, and named differently from the usual host. The copy must keep
  // the name my-host but get mode 0755, which expectInstalled checks.
  WriteFile(work_ + "/my-host", "mine", 0644);
  // Relative to the working folder, cleaned.
  expectInstalled(run({"--host-path", "../work/./my-host", "--extension-id", kIdA}),
                  programDir() + "/my-host", {kIdA}, "mine");
  // A path that exists is enough: the folder fails only at the copy.
  const ProcessResult dir = run({"--host-path", ".", "--extension-id", kIdA});
  EXPECT_EQ(dir.exitCode, 1);
  EXPECT_EQ(dir.err, "corvelle-install: ler " + work_ + ": e uma pasta\n");
  EXPECT_EQ(dir.out, "");
}

TEST_F(InstallerTest, HostPathMissing) {
  // The path is cleaned as text: sub does not exist, yet sub/../nope becomes nope in the working
  // folder, and the message shows that form. The check comes before any folder is made, so the
  // home stays empty.
  const ProcessResult r = run({"--host-path", "sub/../nope", "--extension-id", kIdA});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "corvelle-install: --host-path " + work_ + "/nope: nao existe\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(fs::is_empty(home_));
}

TEST_F(InstallerTest, HostPathRelativeWithoutWorkingFolder) {
  const std::string gone = root_.path() + "/gone";
  fs::create_directories(gone);
  // The shell enters a folder, deletes it and then becomes the installer, which thus starts in a
  // place that no longer exists. The relative path h cannot be made absolute there. The word sh
  // fills $0, so $1 is the folder and $2 the installer.
  const ProcessResult r = testutil::RunProcess(command(
      {"/bin/sh", "-c", "cd \"$1\" && rmdir \"$1\" && exec \"$2\" --host-path h --extension-id " + kIdA,
       "sh", gone, kInstaller}));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "corvelle-install: --host-path: getcwd: nao existe\n");
}

TEST_F(InstallerTest, FindsHostBesideInstaller) {
  const std::string bin = root_.path() + "/bin";
  const std::string installer = placeInstaller(bin);
  // Neither place holds a host yet. The error must name both in the order searched: beside the
  // installer, then lib/corvelle under the parent of its folder. Here the installer is in
  // root/bin, so the second is root/lib/corvelle.
  const ProcessResult missing = run({"--extension-id", kIdA}, installer);
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.err, "corvelle-install: corvelle-host nao encontrado em " + bin + "/corvelle-host nem em " +
                             root_.path() + "/lib/corvelle/corvelle-host; informe --host-path\n");
  EXPECT_TRUE(fs::is_empty(home_));

  WriteFile(bin + "/corvelle-host", "beside", 0755);
  expectInstalled(run({"--extension-id", kIdA}, installer), programDir() + "/corvelle-host", {kIdA},
                  "beside");

  // Started by a relative path from its own folder.
  testutil::ProcessSpec relative = command({"./corvelle-install", "--extension-id", kIdB});
  // Moves only this command to the installer's folder. The lookup has to turn ./corvelle-install
  // into a full path, because the manifests must hold the absolute path of the copy.
  relative.dir = bin;
  expectInstalled(testutil::RunProcess(relative), programDir() + "/corvelle-host", {kIdB}, "beside");

  // A package's layout: the installer in <prefix>/bin, the host in
  // <prefix>/lib/corvelle.
  const std::string packaged = placeInstaller(root_.path() + "/usr/bin");
  fs::create_directories(root_.path() + "/usr/lib/corvelle");
  WriteFile(root_.path() + "/usr/lib/corvelle/corvelle-host", "packaged", 0755);
  // No host lies in usr/bin, so only the second place can supply these bytes; reading packaged
  // back proves which one was used.
  expectInstalled(run({"--extension-id", kIdA}, packaged), programDir() + "/corvelle-host", {kIdA}, "packaged");
}

TEST_F(InstallerTest, SymbolicLinkIsNotResolved) {
  const std::string real = placeInstaller(root_.path() + "/real");
  WriteFile(root_.path() + "/real/corvelle-host", "real", 0755);
  const std::string linkDir = root_.path() + "/link";
  fs::create_directories(linkDir);
  fs::create_symlink(real, linkDir + "/corvelle-install");

  // A host does lie beside the real installer, but it must not be found: the search starts from
  // the folder of the link that was run. The error therefore names the link's folder.
  const ProcessResult missing = run({"--extension-id", kIdA}, linkDir + "/corvelle-install");
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.err, "corvelle-install: corvelle-host nao encontrado em " + linkDir + "/corvelle-host nem em " +
                             root_.path() + "/lib/corvelle/corvelle-host; informe --host-path\n");

  WriteFile(linkDir + "/corvelle-host", "link", 0755);
  expectInstalled(run({"--extension-id", kIdA}, linkDir + "/corvelle-install"),
                  programDir() + "/corvelle-host", {kIdA}, "link");
}

// An installer whose name ends in .exe, in whatever mix of capitals, must look for
// corvelle-host.exe in both places. The plain corvelle-host beside it is a decoy that must not be
// taken, and the installed copy keeps the ending.
TEST_F(InstallerTest, ExeInstallerLooksForExeHost) {
  const std::string win = root_.path() + "/win";
  const std::string installer = placeInstaller(win, "Corvelle-Install.ExE");
  WriteFile(win + "/corvelle-host", "plain", 0755);
  const ProcessResult missing = run({"--extension-id", kIdA}, installer);
  EXPECT_EQ(missing.err, "corvelle-install: corvelle-host nao encontrado em " + win + "/corvelle-host.exe nem em " +
                             root_.path() + "/lib/corvelle/corvelle-host.exe; informe --host-path\n");

  WriteFile(win + "/corvelle-host.exe", "exe", 0755);
  expectInstalled(run({"--extension-id", kIdA}, installer), programDir() + "/corvelle-host.exe",
                  {kIdA}, "exe");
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
       "criar " + second + ": nao e uma pasta"},
      {"folder for file", [&] { fs::create_directories(manifests()[1]); },
       "gravar " + manifests()[1] + ": e uma pasta"},
  };
  for (const auto& c : cases) {
    // Starts over for each case, since the one before left the program copy and the first manifest
    // in place.
    fs::remove_all(home_);
    fs::create_directories(config_);
    c.block();
    const ProcessResult r = run({"--host-path", host_, "--extension-id", kIdA});
    EXPECT_EQ(r.exitCode, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, "corvelle-install: " + kSecondBrowser + ": " + c.cause + "\n");
    // Targets are handled in order, so the first browser is already registered when the second one
    // fails. From index 2 on, not even the folders may exist, which shows that the run stopped
    // there.
    EXPECT_EQ(ReadFile(manifests()[0]), manifestText(programDir() + "/corvelle-host", {kIdA}));
    for (std::size_t i = 2; i < kBrowserFolders.size(); ++i) {
      EXPECT_FALSE(fs::exists(fs::path(manifests()[i]).parent_path())) << c.name;
    }
    EXPECT_EQ(ReadFile(programDir() + "/corvelle-host"), kHostBytes);  // not rolled back
  }
}

TEST_F(InstallerTest, NoHome) {
  // One command for each of the four modes: install, uninstall, check and log. They must fail
  // alike, so finding the home folder cannot be left to the install alone.
  const std::vector<std::string> modes[] = {
      {"--host-path", host_, "--extension-id", kIdA}, {"--uninstall"}, {"--check"}, {"--log=on"}};
  // An empty HOME is treated like a missing one. Taken literally it would turn the folders into
  // paths from the root of the file system.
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
      EXPECT_EQ(r.err, "corvelle-install: pasta pessoal: $HOME nao esta definido\n");
      EXPECT_EQ(r.out, "");
    }
  }
  EXPECT_TRUE(fs::is_empty(work_));
}

TEST_F(InstallerTest, ParseErrorsPrintListing) {
  // Messages name the flag with one dash, however it was typed, and leave out the value of an
  // unknown one: -bogus=1 is reported as -bogus. An ID made only of letters is refused for
  // Firefox, and --check does not excuse a bad ID or a missing value.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--bogus"}, "opcao desconhecida: -bogus"},
      {{"--extension-id", kIdA, "-bogus=1"}, "opcao desconhecida: -bogus"},
      {{"--extension-id", kIdA, "--host-path"}, "-host-path precisa de um valor"},
      {{"--uninstall=maybe"}, "valor invalido \"maybe\" para -uninstall: use true ou false"},
      {{"--log=maybe"}, "valor invalido \"maybe\" para -log: use on ou off"},
      {{"--extension-id", kIdA, "--firefox-extension-id", "dgklbjnpflkglbhacdpmkbmaobkjgpac"},
       "valor invalido \"dgklbjnpflkglbhacdpmkbmaobkjgpac\" para -firefox-extension-id: nao e um ID de extensao do "
       "Firefox (nome@dominio ou {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx})"},
      {{"--check", "--firefox-extension-id="},
       "valor invalido \"\" para -firefox-extension-id: nao e um ID de extensao do Firefox "
       "(nome@dominio ou {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx})"},
      {{"--check", "--log"}, "-log precisa de um valor"},
      {{"---uninstall"}, "opcao mal escrita: ---uninstall"},
      {{"-=x"}, "opcao mal escrita: -=x"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = run(c.args);
    EXPECT_EQ(r.exitCode, 2) << c.message;
    EXPECT_EQ(r.err, "corvelle-install: " + c.message + "\n" + listing(kInstaller));
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(fs::is_empty(home_));
}

TEST_F(InstallerTest, OneModeAtATime) {
  // The log flag counts as a mode whether it is on or off, and an extension ID beside two modes
  // makes no difference. This is a usage error with exit code 2, but one that prints a single line
  // and not the listing.
  const std::vector<std::string> cases[] = {
      {"--check", "--uninstall"},
      {"--log=on", "--check"},
      {"--uninstall", "--log", "off", "--extension-id", kIdA},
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
      {"-h"}, {"--h"}, {"-help"}, {"--help"}, {"--extension-id", kIdA, "-h"},
  };
  for (const auto& args : cases) {
    const ProcessResult r = run(args);
    // Asking for help is not an error, so the exit code is 0, although the listing still goes to
    // standard error. The last case shows that help wins over an install that was otherwise begun
    // properly.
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

// Shows that the installer respects a stricter mask instead of forcing its modes: 0755 less 077 is
// 0700, and 0644 less 077 is 0600.
TEST_F(InstallerTest, UmaskReducesNewModes) {
  ::umask(077);
  const ProcessResult r = run({"--host-path", host_, "--extension-id", kIdA});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(modeOf(programDir() + "/corvelle-host"), 0700);
  EXPECT_EQ(modeOf(programDir()), 0700);
  EXPECT_EQ(modeOf(manifests()[2]), 0600);
  // Checks the topmost folder the installer had to make under the home. For .local/share the text
  // up to the first slash is .local, so folders made along the way follow the mask too.
  EXPECT_EQ(modeOf(home_ + "/" + kDataUnderHome.substr(0, kDataUnderHome.find('/'))), 0700);
}

// A copy made unrunnable (chmod 0644) is runnable again after a reinstall;
// the dialog program beside the host comes along, with the same rules, and
// goes when the host it came with no longer has one.
TEST_F(InstallerTest, ReinstallRestoresCopiesAndCompanion) {
  const std::string dialog = root_.path() + "/src/corvelle-dialog";
  WriteFile(dialog, "dialog stand-in", 0700);
  ProcessResult r = run({"--host-path", host_, "--extension-id", kIdA});
  expectInstalled(r, programDir() + "/corvelle-host", {kIdA});
  EXPECT_EQ(ReadFile(programDir() + "/corvelle-dialog"), "dialog stand-in");
  // The source was 0700, so the dialog program gets the same fixed mode as the host and does not
  // inherit its own.
  EXPECT_EQ(modeOf(programDir() + "/corvelle-dialog"), 0755);

  ::chmod((programDir() + "/corvelle-host").c_str(), 0644);
  ::chmod((programDir() + "/corvelle-dialog").c_str(), 0600);
  WriteFile(dialog, "new dialog", 0755);
  expectInstalled(run({"--host-path", host_, "--extension-id", kIdA}), programDir() + "/corvelle-host", {kIdA});
  EXPECT_EQ(ReadFile(programDir() + "/corvelle-dialog"), "new dialog");
  EXPECT_EQ(modeOf(programDir() + "/corvelle-dialog"), 0755);

  fs::remove(dialog);
  expectInstalled(run({"--host-path", host_, "--extension-id", kIdA}), programDir() + "/corvelle-host", {kIdA});
  EXPECT_FALSE(fs::exists(programDir() + "/corvelle-dialog"));
}

TEST_F(InstallerTest, InterruptedCopyLeavesOldProgram) {
  // The new program is larger than the file size the installer may write,
  // so the copy stops part-way: killed by SIGXFSZ, or with the signal
  // ignored, failing with EFBIG. Either way the old program stays whole and
  // the next run puts the new one in place and clears what was left.
  const std::string oldHost = "#!/bin/sh\necho old\n";
  // The padding is 4 << 20 = 4194304 bytes, in a comment line that leaves the script runnable. The
  // limit of 1024 blocks amounts to half a MiB or one MiB, depending on the shell's block size, so
  // the copy cannot finish either way.
  const std::string newHost = "#!/bin/sh\necho new\n#" + std::string(4 << 20, 'x') + "\n";
  const std::string installed = programDir() + "/corvelle-host";
  const std::string tempPrefix = programDir() + "/.corvelle-host.tmp-";
  const struct {
    std::string name;
    std::string prelude;
  } cases[] = {{"killed", ""}, {"signal ignored", "trap '' XFSZ; "}};
  for (const auto& c : cases) {
    WriteFile(host_, oldHost, 0755);
    ASSERT_EQ(run({"--host-path", host_, "--extension-id", kIdB}).exitCode, 0);
    WriteFile(host_, newHost, 0755);
    // The exec makes the installer take the shell's place, so a fatal signal is reported for it
    // and not for a shell around it. The size limit and an ignored signal both survive the exec.
    const ProcessResult r = testutil::RunProcess(
        command({"/bin/sh", "-c", c.prelude + "ulimit -f 1024; exec \"$@\"", "sh", kInstaller,
                 "--host-path", host_, "--extension-id", kIdC}));
    if (c.prelude.empty()) {
      EXPECT_EQ(r.signal, SIGXFSZ) << r.err;
    } else {
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_THAT(r.err, StartsWith("corvelle-install: gravar " + tempPrefix));
      EXPECT_THAT(r.err, EndsWith(": file too large\n"));
      // One entry means just the program, so a copy that fails while the installer still runs has
      // to remove its temporary file. A killed process can't do that, which is why this count is
      // checked only in the other case.
      EXPECT_EQ(std::distance(fs::directory_iterator(programDir()), fs::directory_iterator()), 1)
          << "temporary file left after a failure";
    }
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(ReadFile(installed), oldHost) << c.name;
    EXPECT_EQ(testutil::RunProcess({.argv = {installed}}).out, "old\n") << c.name;
    // The manifests still carry the earlier ID: the program is put in place first, and a failed
    // copy must end the run before any manifest is rewritten.
    EXPECT_EQ(ReadFile(manifests()[0]), manifestText(installed, {kIdB}));

    expectInstalled(run({"--host-path", host_, "--extension-id", kIdC}), installed, {kIdC},
                    newHost);
    // After the successful run only the program may be left, including in the case where the
    // killed run could not tidy up after itself.
    EXPECT_EQ(std::distance(fs::directory_iterator(programDir()), fs::directory_iterator()), 1)
        << c.name;
  }
}

// A child process killed and reaped when the test ends, however it ends.
class runningProgram {
 public:
  // Starts argv[0] as a path, without searching PATH, so argv must not be empty. The list needs a
  // closing null pointer, and its pointers reach into argv, which outlives the call. A failed
  // start leaves pid_ at -1, since the value after a failure is not specified.
  explicit runningProgram(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (::posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
  }
  ~runningProgram() {
    // Needed because kill with -1 signals every process the caller may reach, not none. A child
    // that did start is also waited for, or it would stay behind as a zombie.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Copying is ruled out because two objects with the same process ID would both kill and reap it.
  runningProgram(const runningProgram&) = delete;
  runningProgram& operator=(const runningProgram&) = delete;

  // With WNOHANG, waitpid returns 0 at once while the child is still alive. A test for 0 thus
  // tells a running program from one that has ended or never started.
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

TEST_F(InstallerTest, ReinstallWhileProgramRuns) {
  // A real program this time: the system keeps the file of a running
  // program busy, and a browser may be running the host at any time.
  fs::copy_file("/bin/sleep", host_, fs::copy_options::overwrite_existing);
  ASSERT_EQ(run({"--host-path", host_, "--extension-id", kIdA}).exitCode, 0);
  const std::string installed = programDir() + "/corvelle-host";
  // Sleeps for 60 seconds, far longer than the reinstall takes, so its file is in use throughout.
  // The object's end stops it early.
  const runningProgram program({installed, "60"});
  ASSERT_TRUE(program.running());

  // Changes the source only; the file in use is the installed copy. The installer has to replace
  // that one by some means other than writing into it, as the system refuses writes to a running
  // program's file.
  WriteFile(host_, kHostBytes, 0755);
  expectInstalled(run({"--host-path", host_, "--extension-id", kIdA}), installed, {kIdA});
  EXPECT_TRUE(program.running());
}

TEST_F(InstallerTest, LinkAtDestinationIsReplaced) {
  // A link where a manifest or the program copy goes is replaced by the
  // file; whatever it points to stays as it was, and a dangling link's
  // target is not made.
  const std::string victim = root_.path() + "/victim";
  const std::string ghost = root_.path() + "/ghost";
  const std::string installed = programDir() + "/corvelle-host";
  // Takes the first and the last manifest and the program copy as places for the link, and pairs
  // each with a target that exists and one that does not.
  for (const std::string& destination : {manifests()[0], manifests().back(), installed}) {
    for (const std::string& target : {victim, ghost}) {
      fs::remove_all(home_);
      fs::create_directories(fs::path(destination).parent_path());
      // The unusual mode 0600 would give away a chmod that went through the link, even if the
      // content had stayed the same.
      WriteFile(victim, "victim", 0600);
      fs::create_symlink(target, destination);
      expectInstalled(run({"--host-path", host_, "--extension-id", kIdA}), installed, {kIdA});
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
  // The first arrangement puts links where a manifest and the program were. The second makes the
  // whole program folder a link to a folder outside, where a careless recursive removal would
  // delete the file named keep.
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
  for (std::size_t i = 0; i < std::size(plant); ++i) {
    ASSERT_EQ(run({"--host-path", host_, "--extension-id", kIdA}).exitCode, 0);
    plant[i]();
    const ProcessResult r = run({"--uninstall"});
    if (i == 1 && ::geteuid() == 0) {
      // Root walks no link in the folders' paths: the folder linked
      // elsewhere is refused, and nothing is removed.
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.err, "corvelle-install: rodando como root, mas " + programDir() +
                           " e um link simbolico; rode corvelle-install como o usuario dessas pastas, sem sudo\n");
      EXPECT_TRUE(fs::is_symlink(programDir()));
      EXPECT_EQ(ReadFile(outside + "/keep"), "keep");
      continue;
    }
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "corvelle-install: registro do host removido.\n");
    // Asks about the link itself. A plain exists call follows links, so it would answer for the
    // target and not for the entry that had to go.
    EXPECT_FALSE(fs::exists(fs::symlink_status(manifests()[0])));
    EXPECT_FALSE(fs::exists(fs::symlink_status(programDir())));
    EXPECT_EQ(ReadFile(victim), "victim");
    EXPECT_EQ(ReadFile(outside + "/keep"), "keep");
  }
}

TEST_F(InstallerTest, UnusableFolderVariableChangesNothing) {
  // Each run would change something if it got that far: the install brings
  // another program, and the uninstall would remove the manifests.
  ASSERT_EQ(run({"--host-path", host_, "--extension-id", kIdA}).exitCode, 0);
  const std::string other = root_.path() + "/src/other-host";
  WriteFile(other, "other", 0755);
  // Names a different host, so a run that wrongly went ahead would put other-host in the program
  // folder and change the snapshot.
  const std::vector<std::string> install = {"--host-path", other, "--extension-id", kIdA};
  const std::vector<std::string> uninstall = {"--uninstall"};
  const std::string homeError = "pasta pessoal: $HOME nao e ";
  const struct {
    std::string variable;
    std::string value;
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
    {"HOME", "home", install, homeError + "um caminho absoluto"},
    {"HOME", "home", uninstall, homeError + "um caminho absoluto"},
    {"HOME", home_ + "\xff", install, homeError + "UTF-8 valido"},
    {"HOME", home_ + "\xff", uninstall, homeError + "UTF-8 valido"},
#if !defined(__APPLE__)
    {"XDG_CONFIG_HOME", root_.path() + "/c\xff", install,
     "pasta de configuracoes: $XDG_CONFIG_HOME nao e UTF-8 valido"},
    {"XDG_DATA_HOME", root_.path() + "/d\xff", uninstall,
     "pasta de dados: $XDG_DATA_HOME nao e UTF-8 valido"},
#endif
  };
  const std::map<std::string, std::string> before = snapshot(root_.path());
  for (const auto& c : cases) {
    // Built anew for each case, so that a bad XDG value from one case does not carry over into the
    // next.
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
  // would refuse the path long before its end, and the installer says so
  // before it makes any.
  std::string deep = home_;
  // Adds 120000 characters, far past the longest path the system takes. It still fits below the
  // 128 KiB that Linux allows for a single environment string, so the child can start at all.
  for (int i = 0; i < 60000; ++i) deep += "/d";
  env_["HOME"] = deep;
  const struct {
    std::vector<std::string> args;
    std::string errorStart;
    std::string errorEnd;
  } cases[] = {
      {{"--host-path", host_, "--extension-id", kIdA},
       "corvelle-install: criar " + deep + "/" + kDataUnderHome + "/" + kProgramFolder + ": caminho longo demais\n",
       ""},
      {{"--uninstall"}, "corvelle-install: nao foi possivel remover:\n  - Google Chrome: abrir " + deep + "/",
       " fica, pois esses manifestos apontam para ela.\n"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = run(c.args);
    // Zero means that no signal ended the process. Recursion over this many folders could exhaust
    // the stack and crash, which an exit code alone would not explain.
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.err, StartsWith(c.errorStart));
    // The install case leaves this empty, which matches any text, because its start already holds
    // the whole message. The uninstall lists many long paths, so only its two ends are compared.
    EXPECT_THAT(r.err, EndsWith(c.errorEnd));
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(fs::is_empty(home_));
}

// The host started as the browser starts it, asked for its version once.
void askHostVersion(const std::map<std::string, std::string>& env) {
  const std::string payload = R"({"type":"VERSION","nonce":"n"})";
  // Browsers put a 32-bit length in the machine's own byte order before the JSON. This payload is
  // 30 bytes, so the frame is 4 + 30 = 34 bytes in total; copying the integer's bytes keeps the
  // native order.
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::string frame(sizeof length, '\0');
  std::memcpy(frame.data(), &length, sizeof length);
  testutil::ProcessSpec host{.argv = {CORVELLE_HOST_PATH, "chrome-extension://e/"},
                             .input = frame + payload};
  host.env = env;
  // Removes a value inherited from the tester's session, which would make the host look for its
  // marker in a folder the installer never touched.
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
    // Turning the log on when it is already on must succeed with the same message, and the same
    // goes for turning it off below.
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
    // A single request must give a single line, even though the log was switched on twice.
    EXPECT_EQ(std::ranges::count(logged, '\n'), 1);

    for (int twice = 0; twice < 2; ++twice) {
      const ProcessResult off = run({"-log", "off"});
      EXPECT_EQ(off.exitCode, 0) << off.err;
      EXPECT_EQ(off.out,
                "corvelle-install: registro de pedidos desligado; o que foi registrado fica em " + log + "\n");
    }
    EXPECT_FALSE(fs::exists(folders[i] + "/log-on"));
    // A second request with the log off must add nothing. What was recorded before stays, as the
    // message promised.
    askHostVersion(env_);
    EXPECT_EQ(ReadFile(log), logged);
  }
}

// The uid of the user the tests below act for or against; root can hand it
// files and become it.
constexpr uid_t kOtherUser = 65534;  // nobody

void chownAll(const std::string& root, uid_t uid) {
  // Changes the owner of a link itself and not of its target, so folders outside root keep theirs.
  // The uid also serves as the group ID. The root is handled separately because the iterator lists
  // only what lies beneath it.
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
  // Lets the other user pass through the temporary folder, without which that user could reach
  // neither the home nor the host.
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
    // The mode is set again after writing because the mask 022 takes bits away from new files:
    // 0757 would become 0755, and the case of a host that everyone may write would be lost.
    WriteFile(c.host, kHostBytes, c.mode);
    ::chmod(c.host.c_str(), c.mode);
    // A copy from an earlier install, which no manifest needs afterwards.
    fs::create_directories(programDir());
    WriteFile(programDir() + "/corvelle-host", "old copy", 0755);
    chownAll(home_, kOtherUser);
    // Must follow the change of owner above. In the third case the host lies inside the home, so
    // it has just been given to the user and has to be made root's again; only its place then
    // decides that it is copied.
    ASSERT_EQ(::lchown(c.host.c_str(), 0, 0), 0);
    // Drops to the other user through setpriv before the installer starts. As root the installer
    // would be judged by other rules, and the question of what the user may change would not
    // arise.
    auto asUser = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kInstaller});
      return testutil::RunProcess(command(std::move(args)));
    };
    const ProcessResult r = asUser({"--host-path", c.host, "--extension-id", kIdA});
    if (c.copied) {
      expectInstalled(r, programDir() + "/corvelle-host", {kIdA});
      continue;
    }
    EXPECT_EQ(r.exitCode, 0) << c.name << r.err;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_THAT(r.out, ::testing::StartsWith("corvelle-install: usando o corvelle-host do sistema, sem copia:\n  - " +
                                             c.host + "\ncorvelle-install: host nativo registrado:\n"));
    for (const std::string& m : manifests()) EXPECT_EQ(ReadFile(m), manifestText(c.host, {kIdA})) << m;
    // The copy of the earlier install must go too, as the manifests now name the system's host and
    // nothing refers to it any more.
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
  const std::string user = root_.path() + "/user";
  // A folder of root's that everyone may write in, as /tmp.
  const std::string shared = root_.path() + "/shared";
  const struct {
    std::string name;
    std::map<std::string, std::string> env;
    std::function<void()> prepare;
    std::string refused;  // what the refusal says of the folder
  } setups[] = {
      {"HOME", {{"HOME", home_}}, [&] { chownAll(home_, kOtherUser); }, home_ + " pertence ao usuario nobody"},
      {"XDG_CONFIG_HOME",
       {{"HOME", home_}, {"XDG_CONFIG_HOME", elsewhere + "/x"}},
       [&] {
         // The configured folder is elsewhere/x, which is never made. The refusal must name
         // elsewhere, the folder above it that does exist and belongs to the user.
         fs::create_directories(elsewhere);
         WriteFile(elsewhere + "/keep", "the user's");
         chownAll(elsewhere, kOtherUser);
       },
       elsewhere + " pertence ao usuario nobody"},
      // su without "-": the user's config folder, whose browser and log
      // folders the user linked to a folder of root's.
      {"links in the user's config folder",
       {{"HOME", home_}, {"XDG_CONFIG_HOME", user + "/.config"}},
       [&] {
         // Both user and .config belong to the user, and the refusal names the upper one. The
         // check must therefore work down the path and stop there, before it reaches the links
         // below.
         fs::create_directories(user + "/.config");
         fs::create_directory_symlink(shared, user + "/.config/corvelle");
         fs::create_directory_symlink(shared, user + "/.config/google-chrome");
         chownAll(user, kOtherUser);
       },
       user + " pertence ao usuario nobody"},
      {"a link in root's own folder",
       {{"HOME", home_}, {"XDG_CONFIG_HOME", elsewhere}},
       [&] {
         fs::create_directories(elsewhere);
         // Here root owns the folders, so ownership gives no reason to refuse. The link alone must
         // be enough, even in a folder of root's own.
         fs::create_directory_symlink(shared, elsewhere + "/corvelle");
       },
       elsewhere + "/corvelle e um link simbolico"},
  };
  for (const auto& setup : setups) {
    for (const std::string& folder : {home_, elsewhere, user, shared}) fs::remove_all(folder);
    fs::create_directories(home_);
    fs::create_directories(shared);
    // Set after creation, since the mask would remove the write bits from a new folder.
    fs::permissions(shared, fs::perms(01777));
    setup.prepare();
    env_ = setup.env;
    // Taken after the setup has planted its links and files, so any difference later comes from
    // the installer.
    const auto before = snapshot(root_.path());
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--host-path", host_, "--extension-id", kIdA}, {"--uninstall"}, {"--log=on"}, {"--log=off"}}) {
      const ProcessResult r = run(args);
      EXPECT_EQ(r.exitCode, 1) << setup.name << " " << args[0];
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "corvelle-install: rodando como root, mas " + setup.refused +
                           "; rode corvelle-install como o usuario dessas pastas, sem sudo\n")
          << setup.name << " " << args[0];
    }
    EXPECT_EQ(snapshot(root_.path()), before) << setup.name;
    // Snapshots hold no modes, so this is checked separately. Turning the log on makes its folder
    // private, and through the link that would have closed the shared folder to everyone else.
    EXPECT_EQ(modeOf(shared), 01777) << setup.name;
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
    // Has to change together with env_: this sets where the checks look, while env_ sets where the
    // installer writes.
    config_ = c.wantConfig;
    data_ = c.wantData;
    expectInstalled(run({"--host-path", host_, "--extension-id", kIdA}),
                    programDir() + "/corvelle-host", {kIdA});
    const ProcessResult r = run({"--uninstall"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(fs::exists(programDir()));
    for (const std::string& m : manifests()) EXPECT_FALSE(fs::exists(m));
  }
  // Had the relative values been used, folders named cfg and data would have appeared here, since
  // the installer runs in this folder.
  EXPECT_TRUE(fs::is_empty(work_));
}
#endif

}  // namespace
}  // namespace corvelle
