#include <cstring>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <p11-kit/uri.h>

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
  EXPECT_THAT(lib.Errors()[1].text(), HasSubstr("C_GetFunctionList"));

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

}  // namespace
}  // namespace corvelle::pkcs11
