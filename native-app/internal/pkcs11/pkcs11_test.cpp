#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <p11-kit/uri.h>

#include "pkcs11/guard.h"
#include "pkcs11/library.h"
#include "pkcs11/session.h"
#include "pkcs11/testtokens.h"
#include "pkcs11/token.h"
#include "testutil/process.h"

namespace corvelle::pkcs11 {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(ReturnValueNameTest, NamesStandardValuesAndShowsOthersInHex) {
  const struct {
    CK_RV rv;
    const char* name;
  } cases[] = {
      {CKR_OK, "CKR_OK"},
      {CKR_PIN_INCORRECT, "CKR_PIN_INCORRECT"},
      {CKR_DEVICE_REMOVED, "CKR_DEVICE_REMOVED"},
      {CKR_FUNCTION_REJECTED, "CKR_FUNCTION_REJECTED"},
      {0x1234, "CKR_0x00001234"},
      {CKR_VENDOR_DEFINED + 0x2A, "CKR_VENDOR_DEFINED+0x2A"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReturnValueName(c.rv), c.name);
  const Error err = CallError("C_Sign", CKR_DEVICE_ERROR);
  EXPECT_EQ(err.text(), "C_Sign: CKR_DEVICE_ERROR");
  ASSERT_NE(As<CallFailure>(err), nullptr);
  EXPECT_EQ(As<CallFailure>(err)->rv, CKR_DEVICE_ERROR);
}

template <std::size_t N>
void pad(unsigned char (&field)[N], const std::string& text) {
  std::memset(field, ' ', N);
  std::memcpy(field, text.data(), std::min(N, text.size()));
}

// The token URI a page sees must be the one p11-kit and the tools built on it
// print for the same token.
TEST(TokenURITest, FormatsAsP11Kit) {
  const struct {
    const char* label;
    const char* manufacturer;
    const char* model;
    const char* serial;
  } cases[] = {
      {"Token A3", "SoftHSM project", "SoftHSM v2", "a1b2c3d4e5f60708"},
      {"Nome; com/sinais?&=%#", "Fabricante (R) S.A.", "Modelo-1_2.3~", "0001"},
      {"", "", "", ""},
      {"\xc3\xa9tiquette", "M\xc3\xbcnchen", "x", "y"},
  };
  for (const auto& c : cases) {
    CK_TOKEN_INFO info{};
    pad(info.label, c.label);
    pad(info.manufacturerID, c.manufacturer);
    pad(info.model, c.model);
    pad(info.serialNumber, c.serial);
    P11KitUri* uri = p11_kit_uri_new();
    *p11_kit_uri_get_token_info(uri) = info;
    char* text = nullptr;
    ASSERT_EQ(p11_kit_uri_format(uri, P11_KIT_URI_FOR_TOKEN, &text), P11_KIT_URI_OK);
    EXPECT_EQ(URI(info), text) << c.label;
    EXPECT_EQ(Label(info), c.label);
    free(text);
    p11_kit_uri_free(uri);
  }
}

std::string realPathOf(const std::string& path) { return std::filesystem::canonical(path).string(); }

std::vector<std::string> names(const Library& lib) {
  std::vector<std::string> out;
  for (const Module& m : lib.Modules()) out.push_back(m.name);
  return out;
}

std::vector<std::string> labels(const Module& module) {
  std::vector<std::string> out;
  auto tokens = Tokens(module);
  EXPECT_TRUE(tokens.has_value());
  if (tokens) {
    for (const Token& t : *tokens) out.push_back(Label(t.info));
  }
  return out;
}

TEST(LibraryTest, LoadsRegisteredModulesThenTheNSSDatabaseOnce) {
  testtokens::Fixture fixture;
  fixture.InitToken("Token A3", "1234");
  fixture.CreateNSSDatabase();
  // Already loaded through p11-kit, under another path to the same file.
  fixture.RegisterModule("SoftHSM again", testtokens::kSoftHSMModule);
  // Would show p11-kit's tokens a second time.
  fixture.ListModule("p11-kit proxy", "/usr/lib/x86_64-linux-gnu/p11-kit-proxy.so");
  // Cannot load, and must not keep the others away.
  fixture.ListModule("Missing", fixture.home() + "/missing.so");
  fixture.ListModule("Not a module", "libz.so.1");

  const Library lib = Library::Load(fixture.home());
  // The trust module registered with p11-kit holds CA certificates only.
  EXPECT_THAT(names(lib), ElementsAre("opensc-pkcs11", "softhsm2", "NSS software token"));
  ASSERT_EQ(lib.Errors().size(), 2u);
  EXPECT_THAT(lib.Errors()[0].text(),
              HasSubstr("pkcs11: module Missing (" + fixture.home() + "/missing.so): "));
  EXPECT_THAT(lib.Errors()[1].text(), HasSubstr("pkcs11: module Not a module ("));
  // It fails in a process of its own, which tells no more than that.
  EXPECT_THAT(lib.Errors()[1].text(), HasSubstr("C_Initialize: CKR_DEVICE_ERROR"));

  EXPECT_THAT(labels(lib.Modules()[1]), ::testing::Contains("Token A3"));
  EXPECT_FALSE(lib.Modules()[1].softwareStore);
  EXPECT_THAT(labels(lib.Modules()[2]), ::testing::Contains("NSS Certificate DB"));
  EXPECT_TRUE(lib.Modules()[2].softwareStore);
}

TEST(LibraryTest, WithoutADatabaseOnlyRegisteredModules) {
  testtokens::Fixture fixture;
  const Library lib = Library::Load(fixture.home());
  EXPECT_THAT(names(lib), ElementsAre("opensc-pkcs11", "softhsm2"));
  for (const Error& err : lib.Errors()) ADD_FAILURE() << err.text();
}

// NSS reads its parameters as one string, and a Firefox database's folder
// and label sit two lists deep in it: a quote, a backslash or a list's
// closing character in a folder or a profile's name must reach the
// software token as part of it.
TEST(LibraryTest, OpensTheNSSDatabasesUnderAHomeWithQuotes) {
  for (const char* home : {"o'brien", "back\\slash", "both ' \\ and \"double\"", "list] ends> here"}) {
    testtokens::Fixture fixture(home);
    fixture.CreateNSSDatabase();
    {
      // One at a time: NSS's software token is initialised once a process.
      const Library alone = Library::Load(fixture.home());
      for (const Error& err : alone.Errors()) ADD_FAILURE() << home << ": " << err.text();
      ASSERT_THAT(names(alone), ::testing::Contains("NSS software token")) << home;
      EXPECT_THAT(labels(alone.Modules().back()), ::testing::Contains("NSS Certificate DB")) << home;
    }

    fixture.CreateFirefoxProfile(std::string("p") + home);
    const Library lib = Library::Load(fixture.home());
    for (const Error& err : lib.Errors()) ADD_FAILURE() << home << ": " << err.text();
    ASSERT_EQ(names(lib).back(), "NSS software token") << home;
    EXPECT_THAT(labels(lib.Modules().back()),
                ElementsAre("NSS Generic Crypto Services", "NSS Certificate DB", std::string("Firefox p") + home));
  }
}

// The databases of the Firefox profiles in use load as slots of the one
// software token, labelled by profile, each folder once; the modules of
// their pkcs11.txt load as those of the user's database do, each once.
TEST(LibraryTest, LoadsFirefoxProfilesBesideTheUsersDatabase) {
  testtokens::Fixture fixture;
  fixture.InitToken("Token A3", "1234");
  fixture.CreateNSSDatabase();
  const std::string esr = fixture.CreateFirefoxProfile("default-esr");
  // Already loaded, through p11-kit and through the user's database.
  fixture.RegisterModule("SoftHSM no Firefox", testtokens::kSoftHSMModule, esr);
  fixture.ListModule("Modulo de teste", CORVELLE_TEST_MODULE_PATH);
  fixture.ListModule("Modulo de teste no Firefox", CORVELLE_TEST_MODULE_PATH, esr);
  fixture.ListModule("Sumido", fixture.home() + "/missing.so", esr);
  // 23 bytes after "Firefox ", then a character of two.
  const std::string name = "configuracao-de-trabalh\xc3\xa7\xc3\xa3o";
  const std::string longName = fixture.CreateFirefoxProfile(name);
  // The test module holds a token of its own, with nothing in it.
  testutil::WriteFile(fixture.home() + "/module.conf", "");
  setenv("CORVELLE_TEST_MODULE_CONF", (fixture.home() + "/module.conf").c_str(), 1);

  {
    const Library lib = Library::Load(fixture.home());
    EXPECT_THAT(names(lib), ElementsAre("opensc-pkcs11", "softhsm2", "NSS software token", "Modulo de teste"));
    ASSERT_EQ(lib.Errors().size(), 1u);
    EXPECT_THAT(lib.Errors()[0].text(), HasSubstr("pkcs11: module Sumido (" + fixture.home() + "/missing.so): "));
    const Module& soft = lib.Modules()[2];
    // Cut to a token label's 32 bytes, not inside a character.
    EXPECT_THAT(labels(soft), ElementsAre("NSS Generic Crypto Services", "NSS Certificate DB", "Firefox default-esr",
                                          "Firefox configuracao-de-trabalh"));
    std::vector<std::string> databases;
    for (const Database& db : soft.databases) databases.push_back(std::to_string(db.slot) + " " + db.firefoxProfile);
    EXPECT_THAT(databases, ElementsAre("2 ", "4 default-esr", "5 " + name));
    EXPECT_EQ(lib.Modules()[3].listedIn, fixture.nssDir() + "/pkcs11.txt");
  }

  // Firefox alone: the user's database has its slot no longer.
  std::filesystem::remove_all(fixture.nssDir());
  std::filesystem::remove_all(longName);
  const Library firefoxOnly = Library::Load(fixture.home());
  ASSERT_THAT(names(firefoxOnly), ::testing::Contains("NSS software token"));
  EXPECT_THAT(labels(firefoxOnly.Modules()[2]), ElementsAre("NSS Generic Crypto Services", "Firefox default-esr"));
  ASSERT_EQ(firefoxOnly.Modules()[3].name, "Modulo de teste no Firefox");
  EXPECT_EQ(firefoxOnly.Modules()[3].listedIn, esr + "/pkcs11.txt");
  ASSERT_EQ(firefoxOnly.FirefoxProfiles().Lists.size(), 1u);
  EXPECT_EQ(firefoxOnly.FirefoxProfiles().Lists[0].InUse.size(), 2u);  // the removed one included
  unsetenv("CORVELLE_TEST_MODULE_CONF");
}

// A database NSS cannot open leaves its slot empty; the other databases
// load as before.
TEST(LibraryTest, ABrokenDatabaseKeepsNoOtherAway) {
  const struct {
    const char* name;
    bool profiles;  // two Firefox profiles beside the user's database
    bool brokenFirefox;
    std::string userDB;  // "" for a good one; else the file written over, "key4.db missing", or "cert9.db empty"
    std::vector<std::string> state;
  } cases[] = {
      {"a Firefox database", true, true, "", {"NSS Certificate DB aberto", "Firefox quebrado", "Firefox bom aberto"}},
      {"the user's database without key4.db",
       true,
       false,
       "key4.db missing",
       {"NSS Certificate DB", "Firefox quebrado aberto", "Firefox bom aberto"}},
      {"the user's database with an empty cert9.db",
       true,
       false,
       "cert9.db empty",
       {"NSS Certificate DB", "Firefox quebrado aberto", "Firefox bom aberto"}},
      {"the user's database alone, without key4.db", false, false, "key4.db missing", {"NSS Certificate DB"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testtokens::Fixture fixture;
    fixture.CreateNSSDatabase();
    const std::string broken = c.profiles ? fixture.CreateFirefoxProfile("quebrado") : "";
    if (c.profiles) fixture.CreateFirefoxProfile("bom");
    if (c.brokenFirefox) testutil::WriteFile(broken + "/cert9.db", std::string(4096, 'x'));
    if (c.userDB == "key4.db missing") std::filesystem::remove(fixture.nssDir() + "/key4.db");
    if (c.userDB == "cert9.db empty") testutil::WriteFile(fixture.nssDir() + "/cert9.db", "");
    const Library lib = Library::Load(fixture.home());
    for (const Error& err : lib.Errors()) ADD_FAILURE() << err.text();
    ASSERT_THAT(names(lib), ElementsAre("opensc-pkcs11", "softhsm2", "NSS software token"));
    auto tokens = Tokens(lib.Modules()[2]);
    ASSERT_TRUE(tokens);
    std::vector<std::string> state;
    for (const Token& t : *tokens) {
      if (t.slot == 1) continue;  // the crypto slot
      state.push_back(Label(t.info) + ((t.info.flags & CKF_USER_PIN_INITIALIZED) != 0 ? " aberto" : ""));
    }
    EXPECT_EQ(state, c.state);
  }
}

// A copy of the test module at path, behaving as conf says.
void placeTestModule(const std::string& path, const std::string& conf) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::filesystem::copy_file(CORVELLE_TEST_MODULE_PATH, path, std::filesystem::copy_options::overwrite_existing);
  testutil::WriteFile(path + ".conf", conf);
}

const Module* named(const Library& lib, const std::string& name) {
  for (const Module& m : lib.Modules()) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

std::vector<std::string> errorTexts(const Library& lib) {
  std::vector<std::string> out;
  for (const Error& err : lib.Errors()) out.push_back(err.text());
  return out;
}

// Ends, when it goes, the children of this process that still run, as
// those running a module that never answers: the threads waiting on them
// then return before the exit of the process unloads p11-kit's client under
// them. (The host never unloads it: it ends with _exit.)
struct childrenEnded {
  childrenEnded() = default;
  childrenEnded(const childrenEnded&) = delete;
  childrenEnded& operator=(const childrenEnded&) = delete;
  ~childrenEnded() {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::ifstream stat(entry.path() / "stat");
      std::string pid, name, state, parent;
      if (!(stat >> pid >> name >> state >> parent) || std::stoi(parent) != getpid()) continue;
      kill(std::stoi(pid), SIGKILL);
      waitpid(std::stoi(pid), nullptr, 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
};

// Modules that block in their library's constructor, crash or print run
// each in a process of its own: loading ends within one call deadline
// whatever the number that hang, this process lives through the crash, and
// the healthy modules and the NSS database answer. A module that p11-kit
// registers and a pkcs11.txt lists is initialised once.
TEST(LibraryTest, ForeignModulesCostOnlyThemselves) {
  const childrenEnded ended;
  testtokens::Fixture fixture;
  fixture.CreateNSSDatabase();
  const std::string mods = fixture.home() + "/modulos";
  const std::string initLog = fixture.home() + "/init.log";
  for (const char* fault : {"hang-load", "hang-initialize", "crash-find", "print-slot-list"}) {
    placeTestModule(mods + "/" + fault + ".so", std::string("fault ") + fault + "\nobject\nattr 0 0100000000000000\n");
    fixture.ListModule(fault, mods + "/" + fault + ".so");
  }
  placeTestModule(mods + "/bom.so", "log " + initLog + "\n");
  fixture.ListModule("bom listado", mods + "/bom.so");
  std::filesystem::create_directories(fixture.home() + "/.config/pkcs11/modules");
  testutil::WriteFile(fixture.home() + "/.config/pkcs11/modules/bom.module", "module: " + mods + "/bom.so\n");

  const double start = testutil::NowMs();
  const Library lib = Library::Load(fixture.home());
  // One deadline for all that hang, not one each; room for the sanitizers.
  const double limitMs = std::chrono::duration<double, std::milli>(kCallDeadline).count() + 3000;
  EXPECT_LT(testutil::NowMs() - start, limitMs);
  // p11-kit's order: by name where no priority is set.
  EXPECT_THAT(names(lib), ElementsAre("bom", "opensc-pkcs11", "softhsm2", "NSS software token", "crash-find",
                                      "print-slot-list"));
  EXPECT_THAT(errorTexts(lib),
              ElementsAre("pkcs11: module hang-load (" + mods + "/hang-load.so): C_Initialize did not return "
                          "within 5 s; module given up",
                          "pkcs11: module hang-initialize (" + mods + "/hang-initialize.so): C_Initialize did not "
                          "return within 5 s; module given up"));
  EXPECT_EQ(testutil::ReadFile(initLog), "C_Initialize\n");
  EXPECT_EQ(named(lib, "bom")->origin, Origin::kP11Kit);

  // What a module prints breaks its own conversation only.
  auto printed = Tokens(*named(lib, "print-slot-list"));
  ASSERT_FALSE(printed.has_value());
  EXPECT_EQ(printed.error().text(), "C_GetSlotList did not return within 5 s; module given up");

  const Module& crashing = *named(lib, "crash-find");
  auto tokens = Tokens(crashing);
  ASSERT_TRUE(tokens.has_value() && tokens->size() == 1);
  auto session = Session::Open(tokens->front());
  ASSERT_TRUE(session.has_value()) << session.error().text();
  const CK_OBJECT_CLASS certificate = CKO_CERTIFICATE;
  CK_ATTRIBUTE match{CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&certificate), sizeof certificate};
  EXPECT_FALSE(session->Find({&match, 1}).has_value());

  EXPECT_THAT(labels(*named(lib, "bom")), ElementsAre("Token de teste"));
  EXPECT_THAT(labels(*named(lib, "NSS software token")), ::testing::Contains("NSS Certificate DB"));
}

// A folder standing for the system's, owned by whoever runs the test.
struct systemRoot {
  testutil::TempDir dir;
  Places places(const std::string& home) const {
    return Places{.home = home, .systemRoot = dir.path(), .systemOwner = getuid()};
  }
  std::string at(const std::string& path) const { return dir.path() + path; }
};

// A maker's module at the path its installer writes is loaded without any
// registration, once whatever the links to it, and only while the system
// owns it and its folders and no one else may write them.
TEST(LibraryTest, LoadsMakersModulesFoundAtTheirPaths) {
  testtokens::Fixture fixture;
  systemRoot root;
  chmod(root.dir.path().c_str(), 0755);
  placeTestModule(root.at("/usr/lib/libeToken.so"), "");
  std::filesystem::create_directories(root.at("/usr/lib/pkcs11"));
  std::filesystem::create_symlink("../libeToken.so", root.at("/usr/lib/pkcs11/libeToken.so"));
  placeTestModule(root.at("/usr/lib/libaetpkss.so"), "");
  chmod(root.at("/usr/lib/libaetpkss.so").c_str(), 0775);
  placeTestModule(root.at("/usr/local/AWP/lib/libOcsCryptoki.so"), "");
  chmod(root.at("/usr/local/AWP").c_str(), 0757);

  const Library lib = Library::Load(root.places(fixture.home()));
  EXPECT_THAT(names(lib), ElementsAre("opensc-pkcs11", "softhsm2", "SafeNet eToken"));
  EXPECT_EQ(lib.Modules().back().origin, Origin::kKnownPath);
  EXPECT_EQ(lib.Modules().back().path, realPathOf(root.at("/usr/lib/libeToken.so")));
  EXPECT_THAT(labels(lib.Modules().back()), ElementsAre("Token de teste"));
  EXPECT_THAT(errorTexts(lib),
              ElementsAre("pkcs11: module SafeSign (" + root.at("/usr/lib/libaetpkss.so") + ") not loaded: " +
                              realPathOf(root.at("/usr/lib/libaetpkss.so")) +
                              " may be written by others than its owner",
                          "pkcs11: module IDEMIA AWP (" + root.at("/usr/local/AWP/lib/libOcsCryptoki.so") +
                              ") not loaded: " + realPathOf(root.at("/usr/local/AWP")) +
                              " may be written by others than its owner"));

  // Listed in the user's database too: loaded once, as listed there.
  fixture.CreateNSSDatabase();
  fixture.ListModule("eToken no navegador", root.at("/usr/lib/pkcs11/libeToken.so"));
  const Library listed = Library::Load(root.places(fixture.home()));
  EXPECT_THAT(names(listed), ElementsAre("opensc-pkcs11", "softhsm2", "NSS software token", "eToken no navegador"));
}

// The Snap's Firefox writes its own profile folder: modules its pkcs11.txt
// lists load only from files the system owns, while its database is read.
TEST(LibraryTest, ASandboxedFirefoxListsOnlySystemModules) {
  testtokens::Fixture fixture;
  systemRoot root;
  chmod(root.dir.path().c_str(), 0755);
  const std::string folder = fixture.home() + "/snap/firefox/common/.mozilla/firefox";
  const std::string profile = folder + "/confinado";
  std::filesystem::create_directories(profile);
  testutil::WriteFile(folder + "/profiles.ini", "[Profile0]\nName=confinado\nIsRelative=1\nPath=confinado\nDefault=1\n");
  fixture.CreateNSSDatabase("", profile);
  placeTestModule(profile + "/plantado.so", "");
  placeTestModule(root.at("/usr/lib/x86_64-linux-gnu/pkcs11/sistema.so"), "");
  fixture.ListModule("Plantado", profile + "/plantado.so", profile);
  fixture.ListModule("Do sistema", root.at("/usr/lib/x86_64-linux-gnu/pkcs11/sistema.so"), profile);

  const Library lib = Library::Load(root.places(fixture.home()));
  EXPECT_THAT(names(lib), ElementsAre("opensc-pkcs11", "softhsm2", "NSS software token", "Do sistema"));
  EXPECT_THAT(labels(*named(lib, "NSS software token")), ::testing::Contains("Firefox confinado"));
  ASSERT_EQ(lib.Errors().size(), 1u);
  EXPECT_THAT(lib.Errors()[0].text(),
              HasSubstr("pkcs11: module Plantado (" + profile + "/plantado.so) listed by a sandboxed Firefox in " +
                        profile + "/pkcs11.txt not loaded: "));
}

// Files read in this process are read only when they are files: a FIFO in
// place of pkcs11.txt or a database file is named, not waited on.
TEST(LibraryTest, AFIFOInPlaceOfAFileIsNotWaitedOn) {
  testtokens::Fixture fixture;
  fixture.CreateNSSDatabase();
  const std::string profile = fixture.CreateFirefoxProfile("fifo");
  std::filesystem::remove(fixture.nssDir() + "/pkcs11.txt");
  ASSERT_EQ(mkfifo((fixture.nssDir() + "/pkcs11.txt").c_str(), 0644), 0);
  std::filesystem::remove(profile + "/key4.db");
  ASSERT_EQ(mkfifo((profile + "/key4.db").c_str(), 0644), 0);
  const Library lib = Library::Load(fixture.home());
  EXPECT_THAT(names(lib), ElementsAre("opensc-pkcs11", "softhsm2", "NSS software token"));
  EXPECT_THAT(errorTexts(lib),
              ElementsAre("pkcs11: NSS database " + profile + ": key4.db is not a regular file",
                          "pkcs11: module list " + fixture.nssDir() + "/pkcs11.txt: not a regular file"));
}

}  // namespace
}  // namespace corvelle::pkcs11
