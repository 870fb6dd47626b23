#include "install/install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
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

int modeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

template <class T>
Error errorOf(const Result<T>& result) {
  return result ? Error() : result.error();
}

// The manifest as the browsers must find it, byte for byte.
std::string manifestText(const std::string& path, const std::vector<std::string>& origins) {
  std::string text = "{\n";
  text += "  \"name\": \"com.corvelle.host\",\n";
  text += "  \"description\": \"Corvelle - assinatura digital local de documentos\",\n";
  text += "  \"path\": \"" + path + "\",\n";
  text += "  \"type\": \"stdio\",\n";
  if (origins.empty()) return text + "  \"allowed_origins\": []\n}\n";
  text += "  \"allowed_origins\": [\n";
  for (std::size_t i = 0; i < origins.size(); ++i) {
    text += "    \"" + origins[i] + "\"" + (i + 1 < origins.size() ? ",\n" : "\n");
  }
  return text + "  ]\n}\n";
}

// Points HOME at a fresh folder and sets a known umask for each test, and
// puts both back afterwards.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* home = std::getenv("HOME")) savedHome_ = home;
    ::setenv("HOME", home().c_str(), 1);
    savedMask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(savedMask_);
    if (savedHome_) {
      ::setenv("HOME", savedHome_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  const std::string& home() const { return tmp_.path(); }
  std::string support() const { return home() + "/Library/Application Support"; }
  std::string chromeDir() const { return support() + "/Google/Chrome/NativeMessagingHosts"; }
  std::string chromiumDir() const { return support() + "/Chromium/NativeMessagingHosts"; }
  std::string edgeDir() const { return support() + "/Microsoft Edge/NativeMessagingHosts"; }
  std::string programDir() const { return support() + "/Corvelle"; }

  testutil::TempDir tmp_;
  testutil::TempDir src_;

 private:
  std::optional<std::string> savedHome_;
  mode_t savedMask_ = 022;
};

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
    }
    EXPECT_EQ(BinaryDir().value(), c.base + "/Corvelle");
  }
}

TEST_F(InstallTest, NoHomeFailsEveryOperation) {
  WriteFile(src_.path() + "/corvelle-host", "host");
  for (const bool unset : {true, false}) {
    if (unset) {
      ::unsetenv("HOME");
    } else {
      ::setenv("HOME", "", 1);
    }
    const Error errs[] = {
        errorOf(Targets()),
        errorOf(BinaryDir()),
        errorOf(InstallBinary(src_.path() + "/corvelle-host")),
        RemoveInstalledBinary(),
        Install("/x/corvelle-host", {"o"}).Err,
        Uninstall(),
    };
    for (const Error& err : errs) {
      EXPECT_EQ(err.text(), "install: resolve home directory: $HOME is not defined");
      EXPECT_TRUE(Is(err, errHomeNotDefined));
    }
  }
  EXPECT_TRUE(fs::is_empty(home()));
}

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
  EXPECT_EQ(encodeManifest(newManifest("", {})), manifestText("", {}));
  EXPECT_EQ(encodeManifest(newManifest("/x\xff", {"a\xc3"})),
            manifestText("/x\xef\xbf\xbd", {"a\xef\xbf\xbd"}));
}

TEST_F(InstallTest, WriteManifestFileCreatesFoldersAndFile) {
  const std::string folder = home() + "/a/b/c";
  const Result<std::string> path = writeManifestFile(folder, newManifest("/p", {"o1"}));
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, folder + "/com.corvelle.host.json");
  EXPECT_EQ(ReadFile(*path), manifestText("/p", {"o1"}));
  EXPECT_EQ(modeOf(*path), 0644);
  for (const char* dir : {"/a", "/a/b", "/a/b/c"}) EXPECT_EQ(modeOf(home() + dir), 0755) << dir;
}

TEST_F(InstallTest, WriteManifestFileRewritesInPlace) {
  // An existing file keeps its bits and is truncated; existing folders stay.
  const std::string folder = home() + "/f";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::string path = folder + "/com.corvelle.host.json";
  WriteFile(path, std::string(4096, 'x'), 0600);
  ASSERT_TRUE(writeManifestFile(folder, newManifest("/p", {"o"})));
  EXPECT_EQ(ReadFile(path), manifestText("/p", {"o"}));
  EXPECT_EQ(modeOf(path), 0600);
  EXPECT_EQ(modeOf(folder), 0700);
}

TEST_F(InstallTest, NewFilesHonourUmask) {
  ::umask(077);
  const Result<std::string> path = writeManifestFile(home() + "/m/n", newManifest("/p", {}));
  ASSERT_TRUE(path);
  EXPECT_EQ(modeOf(*path), 0600);
  EXPECT_EQ(modeOf(home() + "/m"), 0700);
  WriteFile(src_.path() + "/corvelle-host", "host");
  const Result<std::string> copy = InstallBinary(src_.path() + "/corvelle-host");
  ASSERT_TRUE(copy);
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
  EXPECT_EQ(create.error().text(), "install: create " + home() + "/plain/sub: mkdir " + home() +
                                       "/plain: not a directory");
  EXPECT_EQ(*As<std::error_code>(create.error()), std::errc::not_a_directory);

  const std::string file = home() + "/d/com.corvelle.host.json";
  fs::create_directories(file);
  const Result<std::string> write = writeManifestFile(home() + "/d", newManifest("/p", {}));
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().text(), "install: write " + file + ": open " + file + ": is a directory");
}

TEST_F(InstallTest, RemoveManifestFile) {
  const std::string folder = home() + "/r";
  ASSERT_TRUE(writeManifestFile(folder, newManifest("/p", {})));
  WriteFile(folder + "/other.json", "{}");
  EXPECT_FALSE(removeManifestFile(folder));
  EXPECT_FALSE(fs::exists(folder + "/com.corvelle.host.json"));
  EXPECT_TRUE(fs::exists(folder + "/other.json"));  // only our file goes
  EXPECT_FALSE(removeManifestFile(folder));         // already gone
  EXPECT_FALSE(removeManifestFile(home() + "/never/made"));
  EXPECT_TRUE(fs::is_directory(folder));

  const std::string blocked = folder + "/com.corvelle.host.json";
  fs::create_directories(blocked + "/inside");
  const Error err = removeManifestFile(folder);
  EXPECT_THAT(err.text(), StartsWith("install: remove " + blocked + ": remove " + blocked + ": "));
  EXPECT_TRUE(fs::exists(blocked + "/inside"));
}

TEST_F(InstallTest, InstallWritesEveryTargetAndKeepsOnlyLastOrigins) {
  InstallResult first =
      Install("/h/corvelle-host", {"chrome-extension://a/", "chrome-extension://b/"});
  ASSERT_FALSE(first.Err) << first.Err.text();
  const std::string file = "/com.corvelle.host.json";
  EXPECT_THAT(first.Paths, ElementsAre(chromeDir() + file, chromiumDir() + file, edgeDir() + file));
  for (const std::string& path : first.Paths) {
    EXPECT_EQ(ReadFile(path),
              manifestText("/h/corvelle-host", {"chrome-extension://a/", "chrome-extension://b/"}));
  }

  InstallResult second = Install("/h/other", {"chrome-extension://c/"});
  ASSERT_FALSE(second.Err);
  EXPECT_EQ(second.Paths, first.Paths);
  for (const std::string& path : second.Paths) {
    EXPECT_EQ(ReadFile(path), manifestText("/h/other", {"chrome-extension://c/"}));
  }
}

TEST_F(InstallTest, InstallStopsAtFirstFailingBrowser) {
  fs::create_directories(support());
  WriteFile(support() + "/Chromium", "not a folder");
  const InstallResult result = Install("/h/corvelle-host", {"o"});
  EXPECT_THAT(result.Paths, ElementsAre(chromeDir() + "/com.corvelle.host.json"));
  EXPECT_EQ(result.Err.text(), "install: Chromium: install: create " + chromiumDir() + ": mkdir " +
                                   support() + "/Chromium: not a directory");
  EXPECT_EQ(*As<std::error_code>(result.Err), std::errc::not_a_directory);
  EXPECT_TRUE(fs::exists(chromeDir() + "/com.corvelle.host.json"));
  EXPECT_FALSE(fs::exists(support() + "/Microsoft Edge"));
}

TEST_F(InstallTest, UninstallRemovesManifestsAndStopsAtFirstFailure) {
  ASSERT_FALSE(Install("/h/corvelle-host", {"o"}).Err);
  EXPECT_FALSE(Uninstall());
  EXPECT_FALSE(Uninstall());
  for (const std::string& dir : {chromeDir(), chromiumDir(), edgeDir()}) {
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_TRUE(fs::is_empty(dir));
  }

  ASSERT_FALSE(Install("/h/corvelle-host", {"o"}).Err);
  const std::string blocked = chromeDir() + "/com.corvelle.host.json";
  fs::remove(blocked);
  fs::create_directories(blocked + "/inside");
  const Error err = Uninstall();
  EXPECT_THAT(err.text(), StartsWith("install: Google Chrome: install: remove " + blocked + ": "));
  EXPECT_TRUE(fs::exists(chromiumDir() + "/com.corvelle.host.json"));
}

TEST_F(InstallTest, InstallBinaryCopiesExactly) {
  const std::string bytes(
      "\x7f"
      "ELF\0\x01\xff binary\n",
      15);
  const std::string source = src_.path() + "/corvelle-host";
  WriteFile(source, bytes, 0700);

  const Result<std::string> copy = InstallBinary(source);
  ASSERT_TRUE(copy) << copy.error().text();
  EXPECT_EQ(*copy, programDir() + "/corvelle-host");
  EXPECT_EQ(ReadFile(*copy), bytes);
  EXPECT_EQ(modeOf(*copy), 0755);
  EXPECT_EQ(modeOf(programDir()), 0755);
  EXPECT_EQ(ReadFile(source), bytes);

  // Again, from the source and then from the copy itself: same path, same
  // bytes, and an existing copy keeps its bits.
  ASSERT_EQ(::chmod(copy->c_str(), 0750), 0);
  EXPECT_EQ(InstallBinary(source).value(), *copy);
  EXPECT_EQ(InstallBinary(*copy).value(), *copy);
  EXPECT_EQ(ReadFile(*copy), bytes);
  EXPECT_EQ(modeOf(*copy), 0750);

  // Another file name is kept.
  WriteFile(src_.path() + "/my-host", "other");
  EXPECT_EQ(InstallBinary(src_.path() + "/my-host").value(), programDir() + "/my-host");
  EXPECT_EQ(ReadFile(programDir() + "/my-host"), "other");
}

TEST_F(InstallTest, InstallBinaryFailures) {
  // The source path is reported exactly as given, and the folder made before
  // the read stays.
  const std::string folderSource = src_.path() + "//.";
  const Result<std::string> dir = InstallBinary(folderSource);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(),
            "install: read " + folderSource + ": read " + folderSource + ": is a directory");
  EXPECT_TRUE(fs::is_directory(programDir()));
  EXPECT_TRUE(fs::is_empty(programDir()));

  const std::string missing = src_.path() + "/missing";
  EXPECT_EQ(InstallBinary(missing).error().text(),
            "install: read " + missing + ": open " + missing + ": no such file or directory");

  // The copy's place is taken by a folder.
  WriteFile(src_.path() + "/corvelle-host", "host");
  fs::create_directories(programDir() + "/corvelle-host");
  const std::string dest = programDir() + "/corvelle-host";
  EXPECT_EQ(InstallBinary(src_.path() + "/corvelle-host").error().text(),
            "install: write " + dest + ": open " + dest + ": is a directory");

  fs::remove_all(home() + "/Library");
  WriteFile(home() + "/Library", "");
  EXPECT_EQ(InstallBinary(src_.path() + "/corvelle-host").error().text(),
            "install: create " + programDir() + ": mkdir " + home() + "/Library: not a directory");
}

TEST_F(InstallTest, RemoveInstalledBinaryRemovesEverything) {
  WriteFile(src_.path() + "/corvelle-host", "host");
  ASSERT_TRUE(InstallBinary(src_.path() + "/corvelle-host"));
  WriteFile(programDir() + "/stray.log", "x");
  fs::create_directories(programDir() + "/sub/deeper");
  WriteFile(programDir() + "/sub/deeper/f", "x");

  EXPECT_FALSE(RemoveInstalledBinary());
  EXPECT_FALSE(fs::exists(programDir()));
  EXPECT_TRUE(fs::is_directory(support()));
  EXPECT_FALSE(RemoveInstalledBinary());  // already gone
}

TEST_F(InstallTest, RemoveInstalledBinaryReportsFailure) {
  // A home path longer than the system takes makes the removal fail for
  // root too.
  const std::string longHome = "/" + std::string(5000, 'h');
  ::setenv("HOME", longHome.c_str(), 1);
  const std::string folder = longHome + "/Library/Application Support/Corvelle";
  const Error err = RemoveInstalledBinary();
  EXPECT_EQ(err.text(),
            "install: remove " + folder + ": remove " + folder + ": file name too long");
}

}  // namespace
}  // namespace corvelle::install
