#include <cstring>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <p11-kit/uri.h>

#include "pkcs11/library.h"
#include "pkcs11/session.h"
#include "pkcs11/testtokens.h"
#include "pkcs11/token.h"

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

// NSS reads its parameters as one string: a quote or a backslash in the
// database's folder must reach the software token as part of the folder.
TEST(LibraryTest, OpensTheNSSDatabaseUnderAHomeWithQuotes) {
  for (const char* home : {"o'brien", "back\\slash", "both ' \\ and \"double\""}) {
    testtokens::Fixture fixture(home);
    fixture.CreateNSSDatabase();
    const Library lib = Library::Load(fixture.home());
    for (const Error& err : lib.Errors()) ADD_FAILURE() << home << ": " << err.text();
    ASSERT_THAT(names(lib), ::testing::Contains("NSS software token")) << home;
    EXPECT_THAT(labels(lib.Modules().back()), ::testing::Contains("NSS Certificate DB")) << home;
  }
}

}  // namespace
}  // namespace corvelle::pkcs11
