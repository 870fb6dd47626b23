/*
 * Runs the install package against real files in temporary folders and compares paths, bytes,
 * permission bits and error texts with values spelled out here. A fixture gives each test a HOME
 * of its own and a known umask, because the package finds its folders afresh from the environment
 * on every call. Expected paths and manifests come from this code's own tables and helpers, mostly
 * not from the package, so that a mistake there cannot confirm itself. Two tables of browsers, one
 * for macOS and one for elsewhere, let most tests run unchanged on both. The tests go from the
 * folders, through the writing and removal of manifests and of the program's copy, to reading
 * manifests back and finding Firefox.
 */
#include "install/install.h"

#include "install/folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "testutil/process.h"

namespace corvelle::install {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using testutil::ReadFile;
using testutil::WriteFile;

// The permission bits with set-ID and sticky bits but without the file type, so that a result
// compares directly with 0644 or 0755. A failed stat gives -1, which equals no mode, so a missing
// file fails the comparison instead of passing by chance.
int modeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Folds a Result into a plain Error, empty on success, so that calls returning a Result can stand
// in one list with calls returning an Error.
template <class T>
Error errorOf(const Result<T>& result) {
  return result ? Error() : result.error();
}

// The manifest as the browsers must find it, byte for byte.
std::string manifestText(const std::string& path, const std::vector<std::string>& origins) {
  // Built by hand, without encodeManifest, which it serves to check. Nothing is escaped here: a
  // caller whose path holds a quote or a backslash passes it already escaped, as
  // EncodesManifestExactly does.
  std::string text = "{\n";
  text += "  \"name\": \"com.corvelle.host\",\n";
  text += "  \"description\": \"Corvelle - assinatura digital local de documentos\",\n";
  text += "  \"path\": \"" + path + "\",\n";
  text += "  \"type\": \"stdio\",\n";
  // An empty list stays on one line, while a filled one takes a line for each origin.
  if (origins.empty()) return text + "  \"allowed_origins\": []\n}\n";
  text += "  \"allowed_origins\": [\n";
  for (std::size_t i = 0; i < origins.size(); ++i) {
    // JSON takes no comma after the last element: two origins give ",\n" after the first and "\n"
    // after the second.
    text += "    \"" + origins[i] + "\"" + (i + 1 < origins.size() ? ",\n" : "\n");
  }
  return text + "  ]\n}\n";
}

// Where this platform's folders lie under a home folder that the XDG
// variables leave alone: the browsers' folders, in target order, under the
// config folder.
struct Browser {
  // Compared with Target::Browser, and the prefix of this browser's error messages.
  std::string name;
  // Relative to the config folder and without the closing NativeMessagingHosts, which manifestDir
  // adds.
  std::string folder;
  // Empty where the target is expected to name no folder for every user.
  std::string systemFolder;
};
#if defined(__APPLE__)
const std::string kConfigUnderHome = "Library/Application Support";
const std::string kProgramUnderHome = "Library/Application Support/Corvelle";
const std::string kFirefoxUnderHome = "Library/Application Support/Mozilla/NativeMessagingHosts";
// The order matters as much as the names: tests use an index into this table as an index into
// Targets() and into the paths Install returns.
const std::vector<Browser> kBrowsers = {
    {"Google Chrome", "Google/Chrome", ""},
    {"Chromium", "Chromium", ""},
    {"Microsoft Edge", "Microsoft Edge", ""},
};
#else
const std::string kConfigUnderHome = ".config";
const std::string kProgramUnderHome = ".local/share/corvelle";
const std::string kFirefoxUnderHome = ".mozilla/native-messaging-hosts";
// Must keep the order of Targets(). The browsers that follow CHROME_CONFIG_HOME come first, since
// the test for it tells them apart by index alone.
const std::vector<Browser> kBrowsers = {
    {"Google Chrome", "google-chrome", "/etc/opt/chrome/native-messaging-hosts"},
    {"Google Chrome Beta", "google-chrome-beta", "/etc/opt/chrome/native-messaging-hosts"},
    {"Google Chrome Unstable", "google-chrome-unstable", "/etc/opt/chrome/native-messaging-hosts"},
    {"Chromium", "chromium", "/etc/chromium/native-messaging-hosts"},
    {"Microsoft Edge", "microsoft-edge", "/etc/opt/edge/native-messaging-hosts"},
    {"Brave", "BraveSoftware/Brave-Browser", ""},
    {"Brave Beta", "BraveSoftware/Brave-Browser-Beta", ""},
    {"Brave Nightly", "BraveSoftware/Brave-Browser-Nightly", ""},
    {"Vivaldi", "vivaldi", ""},
};
// The first four read CHROME_CONFIG_HOME in place of the config folder.
constexpr std::size_t kChromeConfigHomeBrowsers = 4;
#endif

// No value means unset, which differs from set but empty: the HOME tests need both states, and
// restoring the environment must not turn the one into the other.
void setOrUnset(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

// Points HOME at a fresh folder, clears the XDG folder variables and sets a
// known umask for each test, and puts all back afterwards.
class InstallTest : public ::testing::Test {
 protected:
  // The variables cleared before a test and restored after it. A test that changes another one, as
  // the Firefox search does with PATH, has to restore it itself.
  static constexpr const char* kVariables[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                              "CHROME_CONFIG_HOME"};

  // With the three other variables gone, the folders fall back to places under the temporary HOME,
  // so a test that sets nothing cannot reach the real user's manifests.
  void SetUp() override {
    for (const char* name : kVariables) {
      // The value is copied into a string before unsetenv, which may invalidate the pointer getenv
      // gave. A variable that was not set gets no entry.
      if (const char* value = std::getenv(name)) saved_[name] = value;
      ::unsetenv(name);
    }
    ::setenv("HOME", home().c_str(), 1);
    // umask returns the mask it replaces, kept for TearDown. Under 022 a file asked for with 0666
    // comes out as 0644 and a folder asked for with 0777 as 0755, the modes the tests expect.
    savedMask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(savedMask_);
    // For a variable that SetUp did not find, operator[] makes an empty optional, and setOrUnset
    // then unsets it.
    for (const char* name : kVariables) setOrUnset(name, saved_[name]);
  }

  // The temporary folder itself, not the current value of HOME, so a test that points HOME
  // elsewhere can still check that nothing appeared here.
  const std::string& home() const { return tmp_.path(); }
  std::string configDir() const { return home() + "/" + kConfigUnderHome; }
  // Valid while HOME is home() and the XDG and Chrome variables are unset, as SetUp leaves them.
  // The index i is one into kBrowsers.
  std::string manifestDir(std::size_t i) const {
    return configDir() + "/" + kBrowsers[i].folder + "/NativeMessagingHosts";
  }
  std::vector<std::string> manifestPaths() const {
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < kBrowsers.size(); ++i) {
      // The file name is written out rather than taken from manifestFileName, so that a change of
      // that constant shows up as a failure.
      paths.push_back(manifestDir(i) + "/com.corvelle.host.json");
    }
    return paths;
  }
  std::string programDir() const { return home() + "/" + kProgramUnderHome; }
  // The first folder under HOME on the way to the program folder.
  std::string programTop() const {
    // Cuts at the first slash: ".local/share/corvelle" gives ".local", and on macOS
    // "Library/Application Support/Corvelle" gives "Library".
    return home() + "/" + kProgramUnderHome.substr(0, kProgramUnderHome.find('/'));
  }

  // Stands for the user's home folder.
  testutil::TempDir tmp_;
  // Holds the programs to be installed. It is apart from HOME so that a source file does not upset
  // the checks that HOME stayed empty.
  testutil::TempDir src_;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
  mode_t savedMask_ = 022;
};

#if defined(__APPLE__)
// The folders are worked out from the text of HOME alone: none of these homes has to exist.
// Doubled slashes, "." and ".." are resolved in the text, so "//Users//ana/./x/.." gives
// "/Users/ana", and a space in a name is kept.
TEST_F(InstallTest, TargetsUnderHomeInOrder) {
  const struct {
    std::string home;
    std::string base;
  } cases[] = {
      {"/Users/ana", "/Users/ana/Library/Application Support"},
      {"/Users/ana/", "/Users/ana/Library/Application Support"},
      {"//Users//ana/./x/..", "/Users/ana/Library/Application Support"},
      {"/Volumes/Mac HD/u", "/Volumes/Mac HD/u/Library/Application Support"},
  };
  for (const auto& c : cases) {
    ::setenv("HOME", c.home.c_str(), 1);
    Result<std::vector<Target>> targets = Targets();
    ASSERT_TRUE(targets) << targets.error().text();
    // Firefox is not counted here, since its folder comes from FirefoxTarget.
    ASSERT_EQ(targets->size(), 3u);
    const std::string want[][2] = {
        {"Google Chrome", c.base + "/Google/Chrome/NativeMessagingHosts"},
        {"Chromium", c.base + "/Chromium/NativeMessagingHosts"},
        {"Microsoft Edge", c.base + "/Microsoft Edge/NativeMessagingHosts"},
    };
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ((*targets)[i].Browser, want[i][0]);
      EXPECT_EQ((*targets)[i].ManifestDir, want[i][1]) << c.home;
      EXPECT_EQ((*targets)[i].RegistryKey, "");
      EXPECT_EQ((*targets)[i].SystemManifestDir, "");
    }
    EXPECT_EQ(BinaryDir().value(), c.base + "/Corvelle");
  }
}
#else
// Checks which variable decides each folder: XDG_CONFIG_HOME the browsers', XDG_DATA_HOME the
// program's, with HOME as the fallback for either. The folders are only named, never created, so
// the paths need not exist.
TEST_F(InstallTest, TargetsAndProgramFolderFollowXdg) {
  using V = std::optional<std::string>;
  // In the first three columns {} leaves the variable unset. An absolute value is cleaned before
  // use: "/x//c f/" becomes "/x/c f" and "/y/./d" becomes "/y/d".
  const struct {
    V home, config, data;
    std::string wantConfig, wantData;
  } cases[] = {
      {"/home/ana", {}, {}, "/home/ana/.config", "/home/ana/.local/share"},
      {"//home//ana/./x/..", {}, {}, "/home/ana/.config", "/home/ana/.local/share"},
      {"/home/ana", "/x//c f/", "/y/./d", "/x/c f", "/y/d"},
      // Relative or empty values are ignored, whatever their bytes.
      {"/home/ana", "cfg", "data", "/home/ana/.config", "/home/ana/.local/share"},
      {"/home/ana", "", "", "/home/ana/.config", "/home/ana/.local/share"},
      {"/home/ana", "c\xff", "d\xff", "/home/ana/.config", "/home/ana/.local/share"},
      // HOME is needed only for a fallback.
      {{}, "/c", "/d", "/c", "/d"},
      {"rel", "/c", "/d", "/c", "/d"},
  };
  for (const auto& c : cases) {
    // Each case sets or unsets its three variables anew, so nothing carries over from the case
    // before.
    setOrUnset("HOME", c.home);
    setOrUnset("XDG_CONFIG_HOME", c.config);
    setOrUnset("XDG_DATA_HOME", c.data);
    const std::string label = c.home.value_or("(unset)") + " " + c.config.value_or("(unset)");
    Result<std::vector<Target>> targets = Targets();
    ASSERT_TRUE(targets) << targets.error().text();
    ASSERT_EQ(targets->size(), kBrowsers.size());
    for (std::size_t i = 0; i < kBrowsers.size(); ++i) {
      EXPECT_EQ((*targets)[i].Browser, kBrowsers[i].name);
      EXPECT_EQ((*targets)[i].ManifestDir,
                c.wantConfig + "/" + kBrowsers[i].folder + "/NativeMessagingHosts")
          << label;
      EXPECT_EQ((*targets)[i].RegistryKey, "");
      EXPECT_EQ((*targets)[i].SystemManifestDir, kBrowsers[i].systemFolder);
    }
    EXPECT_EQ(BinaryDir().value(), c.wantData + "/corvelle") << label;
    // Firefox reads HOME/.mozilla whatever the XDG config folder is.
    const Result<Target> firefox = FirefoxTarget();
    // Firefox's folder has no XDG variable to stand in for HOME, so the last two cases, with HOME
    // unset or relative, fail here although the other folders were found.
    EXPECT_EQ(bool(firefox), c.home && c.home->starts_with('/')) << label;
    if (firefox) {
      // One literal serves for each case that gets here, because both spellings of HOME clean to
      // /home/ana.
      EXPECT_EQ(firefox->ManifestDir, "/home/ana/.mozilla/native-messaging-hosts") << label;
      EXPECT_EQ(firefox->SystemManifestDir, "/usr/lib/mozilla/native-messaging-hosts");
    }
  }
}

// Chrome and Chromium read CHROME_CONFIG_HOME before XDG_CONFIG_HOME; the
// other browsers keep to the XDG config folder.
TEST_F(InstallTest, ChromeConfigHomeMovesChromeAndChromium) {
  using V = std::optional<std::string>;
  // An empty CHROME_CONFIG_HOME counts as unset, so in the last row Chrome follows XDG_CONFIG_HOME
  // like the others. A set one is cleaned: "/cch//x/" gives "/cch/x".
  const struct {
    V chromeConfig, config;
    std::string wantChrome, wantOthers;
  } cases[] = {
      {"/cch", {}, "/cch", "/home/ana/.config"},
      {"/cch//x/", "/xdg", "/cch/x", "/xdg"},
      {"", "/xdg", "/xdg", "/xdg"},
  };
  ::setenv("HOME", "/home/ana", 1);
  for (const auto& c : cases) {
    setOrUnset("CHROME_CONFIG_HOME", c.chromeConfig);
    setOrUnset("XDG_CONFIG_HOME", c.config);
    Result<std::vector<Target>> targets = Targets();
    ASSERT_TRUE(targets) << targets.error().text();
    ASSERT_EQ(targets->size(), kBrowsers.size());
    for (std::size_t i = 0; i < kBrowsers.size(); ++i) {
      const std::string& base = i < kChromeConfigHomeBrowsers ? c.wantChrome : c.wantOthers;
      EXPECT_EQ((*targets)[i].ManifestDir, base + "/" + kBrowsers[i].folder + "/NativeMessagingHosts")
          << c.chromeConfig.value_or("(unset)");
    }
  }
  // The browser would take a relative value against its own working folder.
  for (const char* bad : {"rel/cfg", "/c\xff"}) {
    ::setenv("CHROME_CONFIG_HOME", bad, 1);
    // The two values fail for different reasons, one for being relative and one for its bytes, and
    // both messages share this beginning. A relative XDG_CONFIG_HOME, in contrast, is ignored
    // without an error.
    EXPECT_THAT(errorOf(Targets()).text(), StartsWith("pasta de configuracoes: "
                                                                 "$CHROME_CONFIG_HOME nao e "))
        << bad;
    // Install looks up the same folders, so it fails too rather than leave Chrome out and go on
    // with the others.
    EXPECT_TRUE(Install("/x/h", {"o"}, {}).Err);
  }
}

// A bad variable must break the calls that need its folder and leave the rest working: the config
// folder serves the manifests, the data folder the program's copy.
TEST_F(InstallTest, XdgFolderNotUTF8FailsItsOperations) {
  // The source exists, so a failure of InstallBinary can only come from the folder it is to copy
  // into.
  WriteFile(src_.path() + "/corvelle-host", "host");
  const struct {
    const char* variable;
    std::string want;
    // Functions rather than ready results, because the calls must run after the loop has set the
    // variable, not while the table is being built.
    std::function<std::vector<Error>()> failing;
    std::function<std::vector<Error>()> working;
  } cases[] = {
      {"XDG_CONFIG_HOME", "pasta de configuracoes: $XDG_CONFIG_HOME nao e UTF-8 valido",
       [] {
         return std::vector{errorOf(Targets()), Install("/x/h", {"o"}, {}).Err, errorOf(Uninstall())};
       },
       [] { return std::vector{errorOf(BinaryDir())}; }},
      {"XDG_DATA_HOME", "pasta de dados: $XDG_DATA_HOME nao e UTF-8 valido",
       [&] {
         return std::vector{errorOf(BinaryDir()),
                            errorOf(InstallBinary(src_.path() + "/corvelle-host")),
                            RemoveInstalledBinary()};
       },
       [] { return std::vector{errorOf(Targets())}; }},
  };
  for (const auto& c : cases) {
    // The byte C3 opens a two-byte UTF-8 sequence that "(" cannot continue. The value has to be
    // absolute as well, since a relative one would be ignored and nothing would fail.
    const std::string value = home() + "/\xc3(";
    ::setenv(c.variable, value.c_str(), 1);
    // The whole text is compared, so a failed folder lookup is shown to carry no browser's name in
    // front: it concerns no single browser.
    for (const Error& err : c.failing()) EXPECT_EQ(err.text(), c.want);
    for (const Error& err : c.working()) EXPECT_FALSE(err) << err.text();
    ::unsetenv(c.variable);
  }
  // The bad value pointed to a folder inside HOME, so this shows that neither the failing calls
  // nor the working ones created anything.
  EXPECT_TRUE(fs::is_empty(home()));
}
#endif

// SetUp cleared the XDG variables, so each of these operations depends on HOME and must report the
// same cause.
TEST_F(InstallTest, UnusableHomeFailsEveryOperation) {
  WriteFile(src_.path() + "/corvelle-host", "host");
  // The order of the checks shows in "./ana\xff", which is both relative and not UTF-8: being
  // relative is reported. Unset and empty share one message.
  const struct {
    std::optional<std::string> home;
    std::string cause;
  } cases[] = {
      {{}, "$HOME nao esta definido"},
      {"", "$HOME nao esta definido"},
      {"home/ana", "$HOME nao e um caminho absoluto"},
      {"./ana\xff", "$HOME nao e um caminho absoluto"},
      {home() + "/ana\xff", "$HOME nao e UTF-8 valido"},
      {home() + "/\xed\xa0\x80", "$HOME nao e UTF-8 valido"},  // an encoded surrogate
  };
  for (const auto& c : cases) {
    setOrUnset("HOME", c.home);
    const Error errs[] = {
        errorOf(Targets()),
        errorOf(BinaryDir()),
        errorOf(InstallBinary(src_.path() + "/corvelle-host")),
        RemoveInstalledBinary(),
        Install("/x/corvelle-host", {"o"}, {}).Err,
        errorOf(Uninstall()),
    };
    for (const Error& err : errs) {
      EXPECT_EQ(err.text(), "pasta pessoal: " + c.cause);
      // Is must find errHomeNotDefined beneath the "pasta pessoal: " prefix, and must not find it
      // when HOME is set but unusable. Callers can thus tell the two apart without comparing
      // texts.
      EXPECT_EQ(Is(err, errHomeNotDefined), c.cause == errHomeNotDefined.text());
    }
  }
  EXPECT_TRUE(fs::is_empty(home()));
}

// The first text is written out in full, so it pins the indentation, the order of the members and
// the single line feed at the end. The origins need not be valid IDs: encoding does not check
// them.
TEST_F(InstallTest, EncodesManifestExactly) {
  EXPECT_EQ(
      encodeManifest(newManifest("/Users/ana/Library/Application Support/Corvelle/corvelle-host",
                                 {"chrome-extension://abc/", "chrome-extension://def/"})),
      R"({
  "name": "com.corvelle.host",
  "description": "Corvelle - assinatura digital local de documentos",
  "path": "/Users/ana/Library/Application Support/Corvelle/corvelle-host",
  "type": "stdio",
  "allowed_origins": [
    "chrome-extension://abc/",
    "chrome-extension://def/"
  ]
}
)");
  // Standard escaping; members present whatever their values.
  EXPECT_EQ(encodeManifest(newManifest("/a \"q\"\\b\tç", {""})),
            manifestText(R"(/a \"q\"\\b\tç)", {""}));
  // An empty path and an empty list are still written as members rather than left out.
  EXPECT_EQ(encodeManifest(newManifest("", {})), manifestText("", {}));
  // A byte that is not valid UTF-8 becomes U+FFFD, the bytes EF BF BD, so the output stays valid
  // JSON. The lone lead byte C3 at the end of a string is replaced in the same way.
  EXPECT_EQ(encodeManifest(newManifest("/x\xff", {"a\xc3"})),
            manifestText("/x\xef\xbf\xbd", {"a\xef\xbf\xbd"}));
}

// Three levels of folders are missing at the start, and each must be created with the same mode.
TEST_F(InstallTest, WriteManifestFileCreatesFoldersAndFile) {
  const std::string folder = home() + "/a/b/c";
  const Result<std::string> path = writeManifestFile(folder, newManifest("/p", {"o1"}));
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, folder + "/com.corvelle.host.json");
  EXPECT_EQ(ReadFile(*path), manifestText("/p", {"o1"}));
  EXPECT_EQ(modeOf(*path), 0644);
  for (const char* dir : {"/a", "/a/b", "/a/b/c"}) EXPECT_EQ(modeOf(home() + dir), 0755) << dir;
}

TEST_F(InstallTest, WriteManifestFileReplacesExisting) {
  // The replacement takes over the existing file's bits; existing folders
  // stay. The old file is replaced, not rewritten: a second name for it
  // still finds the old bytes.
  const std::string folder = home() + "/f";
  // Tighter than the 0755 a new folder would get, so the check below can tell a folder left alone
  // from one whose mode was reset.
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::string path = folder + "/com.corvelle.host.json";
  // The old content is longer than the new manifest, so overwriting it in place without truncating
  // would leave a tail of "x". The mode 0600 differs from a new file's 0644, so bits that were not
  // taken over would show.
  WriteFile(path, std::string(4096, 'x'), 0600);
  // A hard link gives the old file a second name. Renaming a new file over the first name leaves
  // the second on the old data, whereas writing into the file would change what both names show.
  ASSERT_EQ(::link(path.c_str(), (folder + "/old").c_str()), 0);
  ASSERT_TRUE(writeManifestFile(folder, newManifest("/p", {"o"})));
  EXPECT_EQ(ReadFile(path), manifestText("/p", {"o"}));
  EXPECT_EQ(modeOf(path), 0600);
  EXPECT_EQ(modeOf(folder), 0700);
  EXPECT_EQ(ReadFile(folder + "/old"), std::string(4096, 'x'));
}

TEST_F(InstallTest, StaleTemporaryFilesGo) {
  // What an interrupted write left goes with the next write or removal of
  // the same file, links not followed; other files stay.
  const std::string folder = home() + "/t";
  fs::create_directories(folder);
  WriteFile(home() + "/victim", "victim");
  // Near misses that must survive. The names that go consist of a dot, the manifest's file name,
  // ".tmp-" and exactly six letters or digits, and each entry here breaks one part of that.
  const std::vector<std::string> others = {
      ".com.corvelle.host.json.tmp-abc12",    // too short
      ".com.corvelle.host.json.tmp-abc12-x",  // too long
      ".com.corvelle.host.json.tmp-abc_12",   // not a letter or digit
      ".other.json.tmp-abc123",               // another file's
      "com.corvelle.host.json.tmp-abc123",    // not hidden
  };
  // Run before the write and again before the removal, since the first clean-up takes the planted
  // files away. The link's name matches the pattern, so the link itself must go while the file it
  // points to stays.
  auto plant = [&] {
    WriteFile(folder + "/.com.corvelle.host.json.tmp-abc123", "stale");
    fs::create_symlink(home() + "/victim", folder + "/.com.corvelle.host.json.tmp-XYZ789");
    for (const std::string& name : others) WriteFile(folder + "/" + name, "keep");
  };
  // Sorted because a directory is listed in no particular order, and the results are compared as
  // whole lists.
  auto names = [&] {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
      found.push_back(entry.path().filename().string());
    }
    std::ranges::sort(found);
    return found;
  };
  std::vector<std::string> want = others;
  std::ranges::sort(want);

  plant();
  ASSERT_TRUE(writeManifestFile(folder, newManifest("/p", {})));
  std::vector<std::string> afterWrite = want;
  afterWrite.push_back("com.corvelle.host.json");
  std::ranges::sort(afterWrite);
  EXPECT_EQ(names(), afterWrite);

  plant();
  // The manifest written above goes as well, so what remains is exactly the list of near misses.
  EXPECT_FALSE(removeManifestFile(folder));
  EXPECT_EQ(names(), want);
  EXPECT_EQ(ReadFile(home() + "/victim"), "victim");
}

TEST_F(InstallTest, NewFilesHonourUmask) {
  ::umask(077);
  // The mask takes away the bits of group and others: 0644 becomes 0600 and 0755 becomes 0700.
  // This holds for the folders made on the way too.
  const Result<std::string> path = writeManifestFile(home() + "/m/n", newManifest("/p", {}));
  ASSERT_TRUE(path);
  EXPECT_EQ(modeOf(*path), 0600);
  EXPECT_EQ(modeOf(home() + "/m"), 0700);
  WriteFile(src_.path() + "/corvelle-host", "host");
  const Result<std::string> copy = InstallBinary(src_.path() + "/corvelle-host");
  ASSERT_TRUE(copy);
  // The copy's rwxr-xr-x is subject to the umask as well, so under 077 it comes out as 0700.
  EXPECT_EQ(modeOf(*copy), 0700);
  EXPECT_EQ(modeOf(programDir()), 0700);
}

TEST_F(InstallTest, WriteManifestFileFailures) {
  // Root ignores permission bits, so the failures come from a plain file
  // where a folder must be, and a folder where the file must be.
  WriteFile(home() + "/plain", "");
  const Result<std::string> create =
      writeManifestFile(home() + "/plain/sub", newManifest("/p", {}));
  ASSERT_FALSE(create);
  // The message names the element that stopped the walk, "plain", and not the folder that was
  // asked for, "plain/sub".
  EXPECT_EQ(create.error().text(), "criar " + home() + "/plain: nao e uma pasta");
  // The system's error code stays within the Error, so a caller can test the cause without reading
  // the Portuguese text.
  EXPECT_EQ(*As<std::error_code>(create.error()), std::errc::not_a_directory);

  const std::string file = home() + "/d/com.corvelle.host.json";
  // Creates a folder under the manifest's own file name, where the write can put no file.
  fs::create_directories(file);
  const Result<std::string> write = writeManifestFile(home() + "/d", newManifest("/p", {}));
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().text(), "gravar " + file + ": e uma pasta");
}

TEST_F(InstallTest, RemoveManifestFile) {
  const std::string folder = home() + "/r";
  ASSERT_TRUE(writeManifestFile(folder, newManifest("/p", {})));
  WriteFile(folder + "/other.json", "{}");
  // An empty Error converts to false, so EXPECT_FALSE here means that the removal succeeded.
  EXPECT_FALSE(removeManifestFile(folder));
  EXPECT_FALSE(fs::exists(folder + "/com.corvelle.host.json"));
  EXPECT_TRUE(fs::exists(folder + "/other.json"));  // only our file goes
  EXPECT_FALSE(removeManifestFile(folder));         // already gone
  EXPECT_FALSE(removeManifestFile(home() + "/never/made"));
  WriteFile(home() + "/plain", "");
  EXPECT_FALSE(removeManifestFile(home() + "/plain/NativeMessagingHosts"));  // a file holds no manifest
  EXPECT_TRUE(fs::is_directory(folder));

  const std::string blocked = folder + "/com.corvelle.host.json";
  // The folder in the manifest's place is given content, so that the check below would notice a
  // removal that went into it.
  fs::create_directories(blocked + "/inside");
  const Error err = removeManifestFile(folder);
  EXPECT_EQ(err.text(), "remover " + blocked + ": e uma pasta");
  EXPECT_TRUE(fs::exists(blocked + "/inside"));
}

TEST_F(InstallTest, InstallWritesEveryTargetAndKeepsOnlyLastOrigins) {
  InstallResult first =
      Install("/h/corvelle-host", {"chrome-extension://a/", "chrome-extension://b/"}, {});
  ASSERT_FALSE(first.Err) << first.Err.text();
  // Firefox's manifest is not among the paths, because the list of add-on IDs is empty.
  EXPECT_EQ(first.Paths, manifestPaths());
  for (const std::string& path : first.Paths) {
    EXPECT_EQ(ReadFile(path),
              manifestText("/h/corvelle-host", {"chrome-extension://a/", "chrome-extension://b/"}));
  }

  // Neither the former path nor the former origins may survive: a second install replaces the
  // manifests and merges nothing.
  InstallResult second = Install("/h/other", {"chrome-extension://c/"}, {});
  ASSERT_FALSE(second.Err);
  EXPECT_EQ(second.Paths, first.Paths);
  for (const std::string& path : second.Paths) {
    EXPECT_EQ(ReadFile(path), manifestText("/h/other", {"chrome-extension://c/"}));
  }
}

TEST_F(InstallTest, InstallStopsAtFirstFailingBrowser) {
  fs::create_directories(configDir());
  const std::string second = configDir() + "/" + kBrowsers[1].folder;
  // A plain file takes the place of the second browser's data folder, so the first browser still
  // succeeds and those after the second show whether Install went on.
  WriteFile(second, "not a folder");
  const InstallResult result = Install("/h/corvelle-host", {"o"}, {});
  EXPECT_THAT(result.Paths, ElementsAre(manifestPaths()[0]));
  EXPECT_EQ(result.Err.text(), kBrowsers[1].name + ": criar " + second + ": nao e uma pasta");
  EXPECT_EQ(*As<std::error_code>(result.Err), std::errc::not_a_directory);
  EXPECT_TRUE(fs::exists(manifestPaths()[0]));
  // Not even the folders of the later browsers may exist, since Install returns before it reaches
  // them.
  for (std::size_t i = 2; i < kBrowsers.size(); ++i) EXPECT_FALSE(fs::exists(manifestDir(i)));
}

TEST_F(InstallTest, UninstallRemovesManifestsAndGoesOnPastFailures) {
  ASSERT_FALSE(Install("/h/corvelle-host", {"o"}, {}).Err);
  EXPECT_THAT(Uninstall().value(), ::testing::IsEmpty());
  // The second run finds the folders without manifests, which must count as success.
  EXPECT_THAT(Uninstall().value(), ::testing::IsEmpty());
  for (std::size_t i = 0; i < kBrowsers.size(); ++i) {
    EXPECT_TRUE(fs::is_directory(manifestDir(i)));
    // Empty also means that no temporary file was left behind by the writes.
    EXPECT_TRUE(fs::is_empty(manifestDir(i)));
  }

  ASSERT_FALSE(Install("/h/corvelle-host", {"o"}, {}).Err);
  // The first browser is the one blocked, so every other removal has to happen after the failure.
  const std::string blocked = manifestPaths()[0];
  fs::remove(blocked);
  fs::create_directories(blocked + "/inside");
  const Result<std::vector<Error>> failures = Uninstall();
  ASSERT_TRUE(failures);
  ASSERT_EQ(failures->size(), 1u);
  EXPECT_EQ((*failures)[0].text(), "Google Chrome: remover " + blocked + ": e uma pasta");
  for (std::size_t i = 1; i < kBrowsers.size(); ++i) EXPECT_FALSE(fs::exists(manifestPaths()[i]));
}

TEST_F(InstallTest, InstallBinaryCopiesExactly) {
  // The length is given because the text holds a NUL byte, where a plain C string would end. The
  // literal is split after "\x7f" because the "E" that follows is a hexadecimal digit and would be
  // read as part of the escape.
  const std::string bytes(
      "\x7f"
      "ELF\0\x01\xff binary\n",
      15);
  const std::string source = src_.path() + "/corvelle-host";
  // The source has mode 0700, so the 0755 expected below cannot have been copied from it.
  WriteFile(source, bytes, 0700);

  const Result<std::string> copy = InstallBinary(source);
  ASSERT_TRUE(copy) << copy.error().text();
  EXPECT_EQ(*copy, programDir() + "/corvelle-host");
  EXPECT_EQ(ReadFile(*copy), bytes);
  EXPECT_EQ(modeOf(*copy), 0755);
  EXPECT_EQ(modeOf(programDir()), 0755);
  EXPECT_EQ(ReadFile(source), bytes);

  // Again, from the source and then from the copy itself: same path, same
  // bytes, and a copy made unrunnable is runnable again.
  ASSERT_EQ(::chmod(copy->c_str(), 0640), 0);
  EXPECT_EQ(InstallBinary(source).value(), *copy);
  EXPECT_EQ(modeOf(*copy), 0755);
  ASSERT_EQ(::chmod(copy->c_str(), 0640), 0);
  // Source and destination are the same file here. This works because the content is read whole
  // before the write begins.
  EXPECT_EQ(InstallBinary(*copy).value(), *copy);
  EXPECT_EQ(ReadFile(*copy), bytes);
  EXPECT_EQ(modeOf(*copy), 0755);

  // Another file name is kept.
  WriteFile(src_.path() + "/my-host", "other");
  // The copy takes its name from the source, and the earlier corvelle-host does not stand in its
  // way.
  EXPECT_EQ(InstallBinary(src_.path() + "/my-host").value(), programDir() + "/my-host");
  EXPECT_EQ(ReadFile(programDir() + "/my-host"), "other");
}

TEST_F(InstallTest, InstallBinaryFailures) {
  // The source path is reported exactly as given, and the folder made before
  // the read stays.
  const std::string folderSource = src_.path() + "//.";
  const Result<std::string> dir = InstallBinary(folderSource);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(), "ler " + folderSource + ": e uma pasta");
  EXPECT_TRUE(fs::is_directory(programDir()));
  // The failed read must leave no temporary file in the folder that was made for the copy.
  EXPECT_TRUE(fs::is_empty(programDir()));

  const std::string missing = src_.path() + "/missing";
  EXPECT_EQ(InstallBinary(missing).error().text(),
            "ler " + missing + ": nao existe");

  // The copy's place is taken by a folder.
  WriteFile(src_.path() + "/corvelle-host", "host");
  fs::create_directories(programDir() + "/corvelle-host");
  const std::string dest = programDir() + "/corvelle-host";
  EXPECT_EQ(InstallBinary(src_.path() + "/corvelle-host").error().text(),
            "gravar " + dest + ": e uma pasta");

  // The whole tree has to go first, so that a plain file can take the place of its top folder. The
  // error then names that top element, the first one on the way that is no folder.
  fs::remove_all(programTop());
  WriteFile(programTop(), "");
  EXPECT_EQ(InstallBinary(src_.path() + "/corvelle-host").error().text(),
            "criar " + programTop() + ": nao e uma pasta");
}

TEST_F(InstallTest, RemoveInstalledBinaryRemovesEverything) {
  WriteFile(src_.path() + "/corvelle-host", "host");
  ASSERT_TRUE(InstallBinary(src_.path() + "/corvelle-host"));
  // Neither this file nor the nested folders below came from InstallBinary: the folder goes with
  // whatever it holds.
  WriteFile(programDir() + "/stray.log", "x");
  fs::create_directories(programDir() + "/sub/deeper");
  WriteFile(programDir() + "/sub/deeper/f", "x");

  EXPECT_FALSE(RemoveInstalledBinary());
  EXPECT_FALSE(fs::exists(programDir()));
  // The parent, which other programs share on either platform, must stay.
  EXPECT_TRUE(fs::is_directory(fs::path(programDir()).parent_path()));
  EXPECT_FALSE(RemoveInstalledBinary());  // already gone
}

TEST_F(InstallTest, RemoveInstalledBinaryReportsFailure) {
  // A home path longer than the system takes makes the removal fail for
  // root too.
  const std::string longHome = "/" + std::string(5000, 'h');
  ::setenv("HOME", longHome.c_str(), 1);
  const std::string folder = longHome + "/" + kProgramUnderHome;
  const Error err = RemoveInstalledBinary();
  // The message names the parent, because the program folder is removed from within its parent,
  // which has to be opened first.
  EXPECT_EQ(err.text(), "abrir " + fs::path(folder).parent_path().string() + ": caminho longo demais");
}

TEST_F(InstallTest, EncodesFirefoxManifestExactly) {
  // allowed_extensions where the others have allowed_origins, and nothing
  // of theirs: Firefox refuses a manifest with allowed_origins.
  EXPECT_EQ(encodeManifest(newFirefoxManifest("/h/corvelle-host",
                                              {"signer@corvelle.example", "{8f3e0a52-1c4d-4b7e-9a61-0d2c5e7f9b13}"})),
            R"({
  "name": "com.corvelle.host",
  "description": "Corvelle - assinatura digital local de documentos",
  "path": "/h/corvelle-host",
  "type": "stdio",
  "allowed_extensions": [
    "signer@corvelle.example",
    "{8f3e0a52-1c4d-4b7e-9a61-0d2c5e7f9b13}"
  ]
}
)");
}

TEST_F(InstallTest, AddonIDs) {
  // Some bad cases differ from a good one in a single respect. The last of the braced ones has the
  // right length and characters, but its first hyphen is missing and another stands before the
  // closing brace, so a check of length and characters alone would take it.
  const struct {
    const char* id;
    bool good;
  } cases[] = {
      {"signer@corvelle.example", true},
      {"@corvelle", true},  // Firefox's own add-ons have no name before "@"
      {"Sig.ner_1-x@Corvelle.Example", true},
      {"{8f3e0a52-1c4d-4b7e-9a61-0d2c5e7f9b13}", true},
      {"{8F3E0A52-1C4D-4B7E-9A61-0D2C5E7F9B13}", true},
      {"", false},
      {"signer", false},
      {"signer@", false},
      {"a@b@c", false},
      {"signer@corvelle.example ", false},
      {"si gner@corvelle.example", false},
      {"signer+x@corvelle.example", false},
      {"8f3e0a52-1c4d-4b7e-9a61-0d2c5e7f9b13", false},     // no braces
      {"{8f3e0a52-1c4d-4b7e-9a61-0d2c5e7f9b1}", false},    // a digit short
      {"{8f3e0a52-1c4d-4b7e-9a61-0d2c5e7f9b13x}", false},  // one too many
      {"{8f3e0a52-1c4d-4b7e-9a61-0d2c5e7f9bg3}", false},   // not hexadecimal
      {"{8f3e0a521c4d-4b7e-9a61-0d2c5e7f9b13-}", false},
      {"dgklbjnpflkglbhacdpmkbmaobkjgpac", false},  // a Chromium extension ID
      {"moz-extension://signer@corvelle.example/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAddonID(c.id), c.good) << c.id;
}

// Each install leaves the manifests of the lists it was given and no
// others; uninstalling takes Firefox's too.
TEST_F(InstallTest, InstallWritesFirefoxManifestBesideTheOthers) {
  const Result<Target> firefox = FirefoxTarget();
  ASSERT_TRUE(firefox);
  const std::string firefoxManifest = firefox->ManifestDir + "/com.corvelle.host.json";
  // Fixes the folder that FirefoxTarget gave against the table above, as the rest of the test
  // relies on it.
  EXPECT_EQ(firefoxManifest, home() + "/" + kFirefoxUnderHome + "/com.corvelle.host.json");
  const std::vector<std::string> origins = {"chrome-extension://a/"};
  const std::vector<std::string> ids = {"a@b.c"};
  // Firefox's path goes last, the place it has in the paths Install returns.
  std::vector<std::string> all = manifestPaths();
  all.push_back(firefoxManifest);
  // The cases share one home and depend on their order: the second must remove the Firefox
  // manifest the first one wrote, the third must remove the other browsers' while writing
  // Firefox's again, and the fourth must bring them back.
  const struct {
    std::vector<std::string> origins, ids, written;
  } cases[] = {
      {origins, ids, all},
      {origins, {}, manifestPaths()},
      {{}, ids, {firefoxManifest}},
      {origins, ids, all},
  };
  for (const auto& c : cases) {
    const InstallResult r = Install("/h/corvelle-host", c.origins, c.ids);
    ASSERT_FALSE(r.Err) << r.Err.text();
    EXPECT_EQ(r.Paths, c.written);
    // Goes over all the paths and not just those written, so that a manifest left from the case
    // before is noticed.
    for (const std::string& path : all) {
      const bool written = std::ranges::find(c.written, path) != c.written.end();
      EXPECT_EQ(fs::exists(path), written) << path;
      if (!written) continue;
      // encodeManifest may serve as the expected text for Firefox here, because
      // EncodesFirefoxManifestExactly pins its output to a literal.
      EXPECT_EQ(ReadFile(path), path == firefoxManifest
                                    ? encodeManifest(newFirefoxManifest("/h/corvelle-host", c.ids))
                                    : manifestText("/h/corvelle-host", c.origins));
    }
  }
  EXPECT_THAT(Uninstall().value(), ::testing::IsEmpty());
  for (const std::string& path : all) EXPECT_FALSE(fs::exists(path)) << path;
}

TEST_F(InstallTest, ReadsFirefoxManifestAsFirefoxDoes) {
  const std::string path = home() + "/m.json";
  // Ends in a comma, so each case adds just the members it is about and the closing brace. The
  // name "n" shows that any valid host name is read, not just this host's.
  const std::string head = R"({"name": "n", "description": "d", "path": "/p", "type": "stdio", )";
  WriteFile(path, head + R"("allowed_extensions": ["a@b", "{8f3e0a52-1c4d-4b7e-9a61-0d2c5e7f9b13}"]})");
  const Result<Manifest> good = ReadFirefoxManifest(path);
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_EQ(good->Name, "n");
  EXPECT_EQ(good->Path, "/p");
  EXPECT_EQ(good->AllowedExtensions, (std::vector<std::string>{"a@b", "{8f3e0a52-1c4d-4b7e-9a61-0d2c5e7f9b13}"}));
  EXPECT_TRUE(good->ForFirefox);

  // Each text has one cause to report, except the fifth, which has allowed_origins and lacks
  // allowed_extensions: there the unexpected member is named. The broken JSON at the end is nine
  // bytes long, so the error at byte 10 lies just past its end, counting from one.
  const struct {
    std::string text, cause;
  } bad[] = {
      {head + R"("allowed_extensions": ["a@b"], "allowed_origins": []})", R"(membro inesperado "allowed_origins")"},
      {head + R"("allowed_extensions": []})", R"("allowed_extensions" esta vazio)"},
      {head + R"("allowed_extensions": ["a@b", "abc"]})",
       R"("allowed_extensions": "abc" nao e um ID de extensao do Firefox)"},
      {head + R"("allowed_extensions": "a@b"})", R"("allowed_extensions" falta ou nao e uma lista de textos)"},
      {head + R"("allowed_origins": ["chrome-extension://a/"]})", R"(membro inesperado "allowed_origins")"},
      {R"({"name": "n", "description": 1, "path": "/p", "type": "stdio", "allowed_extensions": ["a@b"]})",
       R"("description" falta ou nao e texto)"},
      // Firefox's schema requires a description.
      {R"({"name": "n", "path": "/p", "type": "stdio", "allowed_extensions": ["a@b"]})",
       R"("description" falta ou nao e texto)"},
      {R"({"name": "n", "description": "d", "type": "stdio", "allowed_extensions": ["a@b"]})",
       R"("path" falta ou nao e texto)"},
      {R"({"name": "n", "description": "d", "path": "p", "type": "stdio", "allowed_extensions": ["a@b"]})",
       R"("path" "p" nao e um caminho absoluto)"},
      {R"({"name": "n..m", "description": "d", "path": "/p", "type": "stdio", "allowed_extensions": ["a@b"]})",
       R"("name" "n..m" nao e um nome de host valido)"},
      {R"({"name": "n", "description": "d", "path": "/p", "type": "pkcs11", "allowed_extensions": ["a@b"]})",
       R"("type" e "pkcs11", deveria ser "stdio")"},
      {"{\"name\": ", "nao e JSON valido (erro no byte 10)"},
  };
  for (const auto& c : bad) {
    WriteFile(path, c.text);
    const Result<Manifest> m = ReadFirefoxManifest(path);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().text(), path + ": " + c.cause);
  }
}

// Chromium refuses the whole manifest over one member it cannot take.
TEST_F(InstallTest, ReadsManifestAsChromiumDoes) {
  const std::string path = home() + "/m.json";
  // The letters a to p twice over, which makes the 32 that an ID needs.
  const std::string id = "abcdefghijklmnopabcdefghijklmnop";
  const std::string head = R"({"name": "com.corvelle.host", "description": "d", "path": "/p", "type": "stdio", )";
  // The member "other" must do no harm here, whereas Firefox's reader refuses a member it does not
  // know.
  WriteFile(path, head + R"("allowed_origins": ["chrome-extension://)" + id + R"(/"], "other": 1})");
  const Result<Manifest> good = ReadManifest(path);
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_EQ(good->AllowedOrigins, std::vector<std::string>{"chrome-extension://" + id + "/"});

  const std::string notOrigin = R"( nao e uma origem chrome-extension://<ID>/ (ID de 32 letras de a a p, sem curingas))";
  // One wildcard beside a valid origin is enough to have the manifest refused. A file with
  // allowed_extensions alone is reported as lacking allowed_origins, since the unknown member
  // itself is passed over.
  const struct {
    std::string text, cause;
  } bad[] = {
      {R"({"name": "com.corvelle.host", "description": "", "path": "/p", "type": "stdio", "allowed_origins": []})",
       R"("description" esta vazio)"},
      {R"({"name": "com.corvelle.host", "path": "/p", "type": "stdio", "allowed_origins": []})",
       R"("description" falta ou nao e texto)"},
      {R"({"name": "Com.Corvelle", "description": "d", "path": "/p", "type": "stdio", "allowed_origins": []})",
       R"("name" "Com.Corvelle" nao e um nome de host valido)"},
      {head + R"("allowed_origins": ["chrome-extension://)" + id + R"(/", "chrome-extension://*/"]})",
       R"("allowed_origins": "chrome-extension://*/")" + notOrigin},
      {head + R"("allowed_origins": ["chrome-extension:///"]})", R"("allowed_origins": "chrome-extension:///")" + notOrigin},
      {head + R"("allowed_origins": ["chrome-extension://)" + id + R"(/*"]})",
       R"("allowed_origins": "chrome-extension://)" + id + R"(/*")" + notOrigin},
      {head + R"("allowed_origins": ["<all_urls>"]})", R"("allowed_origins": "<all_urls>")" + notOrigin},
      {head + R"("allowed_extensions": ["a@b"]})", R"("allowed_origins" falta ou nao e uma lista de textos)"},
      {"[]", "nao e um objeto JSON"},
  };
  for (const auto& c : bad) {
    WriteFile(path, c.text);
    const Result<Manifest> m = ReadManifest(path);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().text(), path + ": " + c.cause);
  }
}

// Root walks every element without following a link and takes only
// folders of root's: what another user could change between a check and a
// write is refused at the write too.
TEST_F(InstallTest, RootOpensOnlyRootsFolders) {
  // Without root the chown below would fail, and the rule being tested applies to root alone.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string shared = home() + "/shared";
  fs::create_directories(shared);
  fs::create_directory_symlink(shared, home() + "/link");
  fs::create_directories(home() + "/users/ana");
  // The expected message names the owner "nobody", so the user ID 65534 must have that login name
  // on the machine running the test.
  ASSERT_EQ(::chown((home() + "/users/ana").c_str(), 65534, 65534), 0);
  // The path of the offending element appears twice in each text: first as the folder that could
  // not be made, then within the cause. A link gives ELOOP and another user's folder EACCES.
  const struct {
    std::string path;
    std::string error;
    int errnum;
  } cases[] = {
      {home() + "/link/sub", "criar " + home() + "/link: " + home() + "/link e um link simbolico", ELOOP},
      {home() + "/users/ana/.config", "criar " + home() + "/users/ana: " + home() + "/users/ana pertence ao usuario nobody",
       EACCES},
  };
  for (const auto& c : cases) {
    const Result<Folder> folder = OpenFolder(c.path, 0755);
    ASSERT_FALSE(folder) << c.path;
    EXPECT_EQ(folder.error().text(), c.error);
    // Equality of error codes includes the category, so the expected code is built in the generic
    // one.
    EXPECT_EQ(*As<std::error_code>(folder.error()), std::error_code(c.errnum, std::generic_category()));
    ASSERT_NE(As<ForeignElement>(folder.error()), nullptr);
    // The check made ahead of time and the opening itself must agree: the path OpenFolder refuses
    // is one where FirstForeignElement finds something.
    ASSERT_TRUE(FirstForeignElement(c.path));
  }
  // Had the link been followed, the folder "sub" would have been created in here.
  EXPECT_TRUE(fs::is_empty(shared));
  EXPECT_FALSE(fs::exists(home() + "/users/ana/.config"));
  // With nothing foreign on the way, the same call creates the missing folders.
  const Result<Folder> own = OpenFolder(home() + "/mine/sub", 0755);
  ASSERT_TRUE(own) << own.error().text();
  EXPECT_EQ(own->path(), home() + "/mine/sub");
  EXPECT_FALSE(FirstForeignElement(home() + "/mine/sub"));
}

TEST_F(InstallTest, ExtensionIDs) {
  EXPECT_TRUE(IsExtensionID("abcdefghijklmnopabcdefghijklmnop"));
  // One letter short, one too many, a letter past "p", and upper case.
  for (const char* id : {"", "*", "abcdefghijklmnopabcdefghijklmno", "abcdefghijklmnopabcdefghijklmnopa",
                         "abcdefghijklmnopabcdefghijklmnoq", "ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP"}) {
    EXPECT_FALSE(IsExtensionID(id)) << id;
  }
  // Only puts the text together: "x" is no valid ID and is still accepted. The way back, below,
  // does check, and gives an empty string when the closing slash is missing.
  EXPECT_EQ(ExtensionOrigin("x"), "chrome-extension://x/");
  EXPECT_EQ(ExtensionIDOfOrigin("chrome-extension://abcdefghijklmnopabcdefghijklmnop/"),
            "abcdefghijklmnopabcdefghijklmnop");
  EXPECT_EQ(ExtensionIDOfOrigin("chrome-extension://abcdefghijklmnopabcdefghijklmnop"), "");
}

#if !defined(__APPLE__)
TEST_F(InstallTest, FindsFirefoxInstallsOfEachKind) {
  // These places are fixed and looked at before the ones under HOME, so a real installation there
  // would be reported in place of the planted folder.
  for (const char* system : {"/snap/bin/firefox", "/var/lib/snapd/snap/bin/firefox", "/var/lib/flatpak/app/org.mozilla.firefox"}) {
    if (fs::exists(system)) GTEST_SKIP() << "Firefox installed system-wide: " << system;
  }
  const std::optional<std::string> savedPath =
      std::getenv("PATH") ? std::optional<std::string>(std::getenv("PATH")) : std::nullopt;
  // PATH will hold three entries: "rel", skipped for being relative, then a folder whose firefox
  // is not executable, then this one with a trailing slash. Here firefox is missing and
  // firefox-esr is taken, and the slash must not show in the path reported.
  const std::string bin = home() + "/bin";
  const std::string notExecutable = home() + "/plain";
  fs::create_directories(notExecutable);
  fs::create_directories(bin);
  WriteFile(notExecutable + "/firefox", "", 0644);
  WriteFile(bin + "/firefox-esr", "", 0755);
  ::setenv("PATH", ("rel:" + notExecutable + ":" + bin + "/").c_str(), 1);
  fs::create_directories(home() + "/snap/firefox");
  ::setenv("XDG_DATA_HOME", (home() + "/data").c_str(), 1);
  fs::create_directories(home() + "/data/flatpak/app/org.mozilla.firefox");
  const Result<std::vector<FirefoxInstall>> found = FirefoxInstalls();
  // Restored before the first assertion, since a failing ASSERT leaves the test at once and PATH
  // would stay changed for the tests after it.
  setOrUnset("PATH", savedPath);
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_EQ(found->size(), 3u);
  // The order is fixed as program, Snap, Flatpak, whatever the order in which they were planted.
  EXPECT_EQ((*found)[0].How, FirefoxInstall::Kind::program);
  EXPECT_EQ((*found)[0].Where, bin + "/firefox-esr");
  EXPECT_EQ((*found)[1].How, FirefoxInstall::Kind::snap);
  EXPECT_EQ((*found)[1].Where, home() + "/snap/firefox");
  EXPECT_EQ((*found)[2].How, FirefoxInstall::Kind::flatpak);
  EXPECT_EQ((*found)[2].Where, home() + "/data/flatpak/app/org.mozilla.firefox");
}
#endif

}  // namespace
}  // namespace corvelle::install
