/*
 * Builds throwaway Firefox folder trees on disk and checks which profiles the search picks from
 * them. A table of cases is written out under a fresh home, run through ProfileFolders and
 * FindProfiles, and flattened to text lines, so that one comparison covers name, folder, database
 * flag and order. Two further tests put a FIFO or an oversized file where installs.ini belongs,
 * and the last one checks the folder list itself without touching the disk.
 */
#include "firefox/profiles.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testutil/process.h"

namespace corvelle::firefox {
namespace {

using ::testing::ElementsAre;

// profiles.ini as Firefox 153 writes it on its first start: an empty
// "default" marked Default=1 for older versions, and the profile it uses
// named by its installation's section.
constexpr const char* kFirstStart = R"ini([Profile1]
Name=default
IsRelative=1
Path=vb8te56z.default
Default=1

[Profile0]
Name=default-esr
IsRelative=1
Path=53s262v9.default-esr

[General]
StartWithLastProfile=1
Version=2

[Install3B6073811A6ABF12]
Default=53s262v9.default-esr
Locked=1
)ini";

// Has no [Install...] section, so the choice falls to Default=1. The CR LF endings matter too: the
// reader splits at the CR and again at the LF, and the empty line between them is skipped.
constexpr const char* kBeforeInstalls = "[General]\r\nStartWithLastProfile=1\r\n\r\n"
                                        "[Profile0]\r\nName=antigo\r\nIsRelative=1\r\nPath=a.antigo\r\n"
                                        "Default=1\r\n";

// Three installation sections name two profiles. The defaults come out as p.esr, p.nightly, p.esr;
// the second p.esr is already taken, so the result is esr then nightly. The profile outro stays
// out although it is marked Default=1, because that mark counts only when no installation is
// recorded.
constexpr const char* kTwoInstalls = R"ini(; two Firefox installations, one profile shared
[Profile0]
Name=esr
IsRelative=1
Path=p.esr
[Profile1]
Name=nightly
IsRelative=1
Path=p.nightly
[Profile2]
Name=outro
IsRelative=1
Path=p.outro
Default=1
[InstallAAAA]
Default=p.esr
[InstallBBBB]
Default=p.nightly
[InstallCCCC]
Default=p.esr
)ini";

// What each profiles.ini found names, as "list: name folder [db]" with the
// home folder written ~.
std::vector<std::string> describe(const Profiles& found, const std::string& home) {
  // Shortens paths under the home, which differs on each run, so the expected text can be fixed. A
  // path elsewhere is left whole, as the absolute path case needs.
  auto rel = [&](const std::string& path) {
    return path.starts_with(home) ? "~" + path.substr(home.size()) : path;
  };
  std::vector<std::string> out;
  // Cut is not part of this text, so the table cannot notice a file read only in part; the test
  // with the oversized installs.ini looks at it directly.
  for (const ProfileList& list : found.Lists) {
    for (const Profile& p : list.InUse) {
      out.push_back(rel(list.Path) + ": " + p.Name + " " + rel(p.Dir) + (p.Database ? " db" : ""));
    }
    // Keeps a profiles.ini that selects nothing apart from a folder without one, which adds no
    // line at all.
    if (list.InUse.empty()) out.push_back(rel(list.Path) + ": none");
  }
  return out;
}

TEST(FindProfilesTest, TakesTheProfilesFirefoxOpens) {
  // Shared by all the cases, unlike the home, which is new for each; whatever a case puts here
  // must be removed at the end of its round.
  testutil::TempDir outside;  // a profile outside the home
  const std::string legacy = "/.mozilla/firefox/";
  const std::string xdg = "/.config/mozilla/firefox/";
  const std::string snap = "/snap/firefox/common/.mozilla/firefox/";
  // Two cases are easy to misread. Where the installation names b and the only profile has Path=a,
  // the result is none: a recorded installation rules out the Default=1 fallback even when it
  // matches nothing. Where the installation comes after 2 MiB of semicolons, those form one long
  // comment line, well within the 16 MiB bound, so the section after it still counts.
  const struct {
    const char* name;
    std::map<std::string, std::string> files;  // under the home; "@" stands for outside
    std::vector<std::string> want;
  } cases[] = {
      {"no profiles.ini", {{legacy + "x/cert9.db", ""}}, {}},
      {"installation's profile, not Default=1",
       {{xdg + "profiles.ini", kFirstStart},
        {xdg + "53s262v9.default-esr/cert9.db", ""},
        {xdg + "vb8te56z.default/cert9.db", ""}},
       {"~" + xdg + "profiles.ini: default-esr ~" + xdg + "53s262v9.default-esr db"}},
      {"Default=1 without installations",
       {{legacy + "profiles.ini", kBeforeInstalls}, {legacy + "a.antigo/cert9.db", ""}},
       {"~" + legacy + "profiles.ini: antigo ~" + legacy + "a.antigo db"}},
      {"installations in installs.ini only",
       {{legacy + "profiles.ini",
         "[Profile0]\nName=um\nIsRelative=1\nPath=p.um\nDefault=1\n[Profile1]\nName=dois\nIsRelative=1\n"
         "Path=p.dois\n"},
        {legacy + "installs.ini", "[3B6073811A6ABF12]\nDefault=p.dois\nLocked=1\n"}},
       {"~" + legacy + "profiles.ini: dois ~" + legacy + "p.dois"}},
      {"every installation's profile, once",
       {{xdg + "profiles.ini", kTwoInstalls}, {xdg + "p.nightly/cert9.db", ""}},
       {"~" + xdg + "profiles.ini: esr ~" + xdg + "p.esr", "~" + xdg + "profiles.ini: nightly ~" + xdg +
                                                               "p.nightly db"}},
      {"absolute path",
       {{xdg + "profiles.ini", "[Profile0]\nName=fora\nIsRelative=0\nPath=@/fora\n[InstallA]\nDefault=@/fora\n"},
        {"@/fora/cert9.db", ""}},
       {"~" + xdg + "profiles.ini: fora @/fora db"}},
      {"installation naming no profile",
       {{xdg + "profiles.ini", "[Profile0]\nName=a\nIsRelative=1\nPath=a\nDefault=1\n[InstallA]\nDefault=b\n"}},
       {"~" + xdg + "profiles.ini: none"}},
      {"both folders",
       {{legacy + "profiles.ini", kBeforeInstalls},
        {xdg + "profiles.ini", kFirstStart},
        {xdg + "53s262v9.default-esr/key4.db", ""}},
       {"~" + legacy + "profiles.ini: antigo ~" + legacy + "a.antigo",
        "~" + xdg + "profiles.ini: default-esr ~" + xdg + "53s262v9.default-esr"}},
      // Read as Firefox reads it.
      {"a UTF-8 byte order mark",
       {{xdg + "profiles.ini", "\xEF\xBB\xBF[Profile0]\nName=bom\nIsRelative=1\nPath=p.bom\nDefault=1\n"}},
       {"~" + xdg + "profiles.ini: bom ~" + xdg + "p.bom"}},
      {"lines ended by CR alone",
       {{xdg + "profiles.ini", "[Profile0]\rName=cr\rIsRelative=1\rPath=p.cr\r[InstallA]\rDefault=p.cr\r"}},
       {"~" + xdg + "profiles.ini: cr ~" + xdg + "p.cr"}},
      {"an unclosed header's lines ignored",
       {{xdg + "profiles.ini", "[Profile0]\nName=certo\nIsRelative=1\nPath=p.certo\nDefault=1\n"
                               "[Profile1\nName=errado\nIsRelative=1\nPath=p.errado\n"
                               "[Install]A\nDefault=p.errado\n"}},
       {"~" + xdg + "profiles.ini: certo ~" + xdg + "p.certo"}},
      {"a profile without Name= skipped",
       {{xdg + "profiles.ini", "[Profile0]\nIsRelative=1\nPath=p.semnome\nDefault=1\n"
                               "[Profile1]\nName=nomeado\nIsRelative=1\nPath=p.nomeado\nDefault=1\n"}},
       {"~" + xdg + "profiles.ini: nomeado ~" + xdg + "p.nomeado"}},
      {"a section named twice is one",
       {{xdg + "profiles.ini", "[Profile0]\nName=um\nIsRelative=1\n[General]\nVersion=2\n[Profile0]\nPath=p.um\n"
                               "[InstallA]\nDefault=p.um\n"}},
       {"~" + xdg + "profiles.ini: um ~" + xdg + "p.um"}},
      {"the installation past the first MiB",
       {{xdg + "profiles.ini", "[Profile0]\nName=antigo\nIsRelative=1\nPath=p.antigo\nDefault=1\n"
                               "[Profile1]\nName=atual\nIsRelative=1\nPath=p.atual\n" +
                                   std::string(2 * 1024 * 1024, ';') + "\n[InstallA]\nDefault=p.atual\n"}},
       {"~" + xdg + "profiles.ini: atual ~" + xdg + "p.atual"}},
      {"Ubuntu's Snap",
       {{snap + "profiles.ini", kFirstStart}, {snap + "53s262v9.default-esr/cert9.db", ""}},
       {"~" + snap + "profiles.ini: default-esr ~" + snap + "53s262v9.default-esr db"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const std::string home = dir.path() + "/home";
    // Puts the real outside folder in for each @, in file names, file contents and expected lines
    // alike, since its path is known only at run time.
    auto place = [&](std::string text) {
      for (std::size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, outside.path());
      return text;
    };
    for (const auto& [name, content] : c.files) {
      const std::string path = name.starts_with("@") ? place(name) : home + name;
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      testutil::WriteFile(path, place(content));
    }
    // With a null XDG_CONFIG_HOME the second folder falls back to .config under the home, which is
    // where the xdg prefix of the cases points.
    const Profiles found = FindProfiles(ProfileFolders(home, nullptr));
    // The prefixes end in a slash so that file names can be appended; the searched folders do not,
    // hence the last character is dropped.
    EXPECT_EQ(found.Searched[0], home + legacy.substr(0, legacy.size() - 1));
    EXPECT_EQ(found.Searched[1], home + xdg.substr(0, xdg.size() - 1));
    std::vector<std::string> want;
    for (const std::string& w : c.want) want.push_back(place(w));
    // Order counts here: lists follow the order of the folders, and profiles within a list follow
    // the order of the installation sections.
    EXPECT_EQ(describe(found, home), want);
    // Otherwise the cert9.db of the absolute path case would still be there for the cases after
    // it.
    std::filesystem::remove_all(outside.path() + "/fora");
  }
}

// installs.ini is the user's: a FIFO in its place is not waited on, and a
// file past the bound is read up to it and said to be.
TEST(FindProfilesTest, ReadsOnlyRegularFilesAndSaysWhenOneIsCut) {
  testutil::TempDir dir;
  const std::string folder = dir.path() + "/.mozilla/firefox";
  std::filesystem::create_directories(folder);
  // Without an [Install...] section here the search goes on to open installs.ini, which is what
  // brings the FIFO into play.
  testutil::WriteFile(folder + "/profiles.ini", "[Profile0]\nName=um\nIsRelative=1\nPath=p.um\nDefault=1\n");
  ASSERT_EQ(mkfifo((folder + "/installs.ini").c_str(), 0600), 0);
  Profiles found = FindProfiles({folder});
  // ASSERT rather than EXPECT, because the lines below index into the list and must not run on an
  // empty one.
  ASSERT_EQ(found.Lists.size(), 1u);
  ASSERT_EQ(found.Lists[0].InUse.size(), 1u);
  EXPECT_EQ(found.Lists[0].InUse[0].Name, "um");
  // A file that is refused counts as empty, not as cut: the reader returns before it sets the
  // flag.
  EXPECT_TRUE(found.Lists[0].Cut.empty());

  // The FIFO has to go first, since an ordinary open for writing would wait on it for a reader.
  std::filesystem::remove(folder + "/installs.ini");
  // The semicolons alone fill the bound of 16 MiB, so [A] begins just past it and is not seen. Had
  // it been read, p.dois would match no profile and InUse would be empty instead of holding um.
  testutil::WriteFile(folder + "/installs.ini", std::string(maxINISize, ';') + "\n[A]\nDefault=p.dois\n");
  found = FindProfiles({folder});
  ASSERT_EQ(found.Lists.size(), 1u);
  EXPECT_EQ(found.Lists[0].Cut, std::vector<std::string>{folder + "/installs.ini"});
  ASSERT_EQ(found.Lists[0].InUse.size(), 1u);
  EXPECT_EQ(found.Lists[0].InUse[0].Name, "um");
}

// Firefox takes XDG_CONFIG_HOME only as an absolute path, as the XDG rules
// say (measured with firefox-esr 153: a relative one is ignored).
// A FIFO in place of installs.ini is not waited on: the profile marked
// Default=1 is taken, as with no installs.ini at all.
TEST(FindProfilesTest, AFIFOInPlaceOfInstallsIniIsNotRead) {
  testutil::TempDir dir;
  // The temporary folder is passed to FindProfiles directly, so profiles.ini sits at its top and
  // no home layout is needed.
  testutil::WriteFile(dir.path() + "/profiles.ini", "[Profile0]\nName=velho\nIsRelative=1\nPath=p.velho\nDefault=1\n");
  ASSERT_EQ(mkfifo((dir.path() + "/installs.ini").c_str(), 0644), 0);
  const Profiles found = FindProfiles({dir.path()});
  ASSERT_EQ(found.Lists.size(), 1u);
  ASSERT_EQ(found.Lists[0].InUse.size(), 1u);
  EXPECT_EQ(found.Lists[0].InUse[0].Name, "velho");
}

TEST(ProfileFoldersTest, FollowsXDGConfigHomeWhenAbsolute) {
  // Only the second folder depends on the variable; the other four are built from the home alone,
  // and their order is part of the check.
  const auto folders = [](const char* config) {
    return ElementsAre("/h/.mozilla/firefox", std::string(config) + "/mozilla/firefox",
                       "/h/snap/firefox/common/.mozilla/firefox",
                       "/h/.var/app/org.mozilla.firefox/.mozilla/firefox",
                       "/h/.var/app/org.mozilla.firefox/config/mozilla/firefox");
  };
  EXPECT_THAT(ProfileFolders("/h", "/x/cfg"), folders("/x/cfg"));
  // A value is taken only if its first character is a slash. "cfg" fails that, the empty string
  // has just its terminator there, and null is tested before anything is read from it, so all
  // three end at /h/.config.
  EXPECT_THAT(ProfileFolders("/h", "cfg"), folders("/h/.config"));
  EXPECT_THAT(ProfileFolders("/h", ""), folders("/h/.config"));
  EXPECT_THAT(ProfileFolders("/h", nullptr), folders("/h/.config"));
}

}  // namespace
}  // namespace corvelle::firefox
