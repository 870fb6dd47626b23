// The readers check: its texts over PC/SC states played by the test (no
// reader is attached here), and the real probe where this machine can give
// the state: no library, no pcscd answering.
#include "readers.h"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvelle::installer {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A state in which the probe worked: daemon present and a list, possibly empty, instead of an
// error.
readerState withReaders(std::vector<cardReader> readers) {
  return readerState{.daemonInstalled = true, .readers = std::move(readers)};
}

// Each row feeds a made-up state to ReaderFindings and compares the number of lines and how each
// starts. The first row carries both a missing daemon and a service error, which pins that the
// missing daemon is reported first. The two rows with pcscd not running differ only in the token
// flag, which turns "aviso" into "info".
TEST(ReaderFindingsTest, SaysWhatTheReadersShowAndTheNextStep) {
  const std::string nextStep = "instale o driver (modulo PKCS#11) do fabricante do token";
  const struct {
    const char* name;
    readerState state;
    bool hardwareToken;
    std::vector<std::string> want;  // each line's start
  } cases[] = {
      {"pcscd not installed",
       readerState{.daemonInstalled = false, .readers = Fail(errNoPCSCService)},
       false,
       {"aviso: pcscd nao esta instalado"}},
      {"pcscd not running", readerState{.daemonInstalled = true, .readers = Fail(errNoPCSCService)}, false,
       {"aviso: pcscd esta instalado mas nao esta rodando"}},
      {"no client library", readerState{.daemonInstalled = true, .readers = Fail(errNoPCSCLibrary)}, false,
       {"aviso: biblioteca do PC/SC (libpcsclite.so.1) nao encontrada"}},
      // A token the host shows needs nothing of PC/SC.
      {"pcscd not running, a token shown", readerState{.daemonInstalled = true, .readers = Fail(errNoPCSCService)},
       true, {"info: pcscd esta instalado mas nao esta rodando"}},
      {"no reader", withReaders({}), false, {"info: pcscd rodando; nenhuma leitora"}},
      {"an empty reader", withReaders({{"Leitora A", false}}), false, {"info: leitora \"Leitora A\": sem cartao"}},
      {"a card some module shows", withReaders({{"Token USB", true}}), true,
       {"ok: leitora \"Token USB\": com cartao ou token"}},
      {"a card no module shows",
       withReaders({{"Leitora A", false}, {"Token USB", true}}),
       false,
       {"info: leitora \"Leitora A\": sem cartao", "ok: leitora \"Token USB\": com cartao ou token",
        "aviso: ha um cartao ou token na leitora, mas nenhum modulo PKCS#11 mostra um token (token nao reconhecido)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> got = ReaderFindings(c.state, c.hardwareToken);
    // Stops the test on a different count, since the loop below indexes want by got's positions.
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i].starts_with(c.want[i])) << got[i];
    // The advice is looked for in the last line only, where ReaderFindings puts it.
    const bool advised = !got.empty() && got.back().find(nextStep) != std::string::npos;
    // The row is picked by its name, so renaming "a card no module shows" means changing this
    // string too.
    EXPECT_EQ(advised, std::string_view(c.name) == "a card no module shows");
  }
}

// One line passes; the others each fail one condition: the second ends in the software store's
// name, the last two don't begin with "ok: token ".
TEST(ReaderFindingsTest, TellsHardwareTokensFromTheSoftwareStore) {
  EXPECT_TRUE(ShowsHardwareToken("ok: token \"Cartao\" em opensc-pkcs11"));
  EXPECT_FALSE(ShowsHardwareToken("ok: token \"NSS Certificate DB\" em NSS software token"));
  EXPECT_FALSE(ShowsHardwareToken("aviso: token \"Cartao\" em opensc-pkcs11 nao pode ser lido: x"));
  EXPECT_FALSE(ShowsHardwareToken("info: token sem inicializar em softhsm2"));
}

TEST(ProbeReadersTest, NoLibraryAndNoDaemonAnswering) {
  // Neither name exists, so dlopen fails and the access check is false, whatever the machine has
  // installed.
  readerState none = ProbeReaders("libpcsclite-nowhere.so.1", "/nonexistent/pcscd");
  EXPECT_FALSE(none.daemonInstalled);
  ASSERT_FALSE(none.readers);
  EXPECT_EQ(none.readers.error(), errNoPCSCLibrary);

  // The client library asks pcscd through a socket that, here, nobody serves.
  setenv("PCSCLITE_CSOCK_NAME", "/nonexistent/pcscd.comm", 1);
  // Uses the default library name, so libpcsclite.so.1 has to be installed where this runs;
  // without it the error would be errNoPCSCLibrary and the check below would fail.
  readerState silent = ProbeReaders();
  // Cleared before the assertions, because a failing ASSERT returns from the test and would leave
  // the variable set for later ones.
  unsetenv("PCSCLITE_CSOCK_NAME");
  ASSERT_FALSE(silent.readers);
  EXPECT_EQ(silent.readers.error(), errNoPCSCService);
  // daemonInstalled is set by hand, since the probe's own value depends on whether this machine
  // has pcscd, and false would give the "not installed" line instead.
  EXPECT_THAT(ReaderFindings(readerState{.daemonInstalled = true, .readers = silent.readers}, false),
              ElementsAre(HasSubstr("nao esta rodando")));
}

}  // namespace
}  // namespace corvelle::installer
