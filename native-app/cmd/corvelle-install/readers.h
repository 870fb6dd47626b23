// "Token nao reconhecido": what the card readers show, through PC/SC, beside
// what the host's modules show. pcscd talks to the readers; a token the
// readers see but no module shows wants its maker's module.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvelle::installer {

struct cardReader {
  std::string name;
  bool card = false;  // a card, or a USB token's chip, is in it
};

// PC/SC's client library is not on the machine.
inline const Error errNoPCSCLibrary = NewError("pcsc: libpcsclite.so.1 not found");
// No pcscd answers.
inline const Error errNoPCSCService = NewError("pcsc: no pcscd answers");

// What PC/SC shows now.
struct readerState {
  bool daemonInstalled = false;             // pcscd's program is on the machine
  Result<std::vector<cardReader>> readers;  // or errNoPCSCLibrary, errNoPCSCService, another failure
};

// Asks pcscd through `library`, opened at run time (the installer links no
// PC/SC code: most machines have no reader), and looks for pcscd at `daemon`.
readerState ProbeReaders(const char* library = "libpcsclite.so.1", const std::string& daemon = "/usr/sbin/pcscd");

// Whether a line of the host's diagnosis names a token of a module other
// than NSS's software store: a card or USB token that some module shows.
bool ShowsHardwareToken(std::string_view diagnosisLine);

// The check's lines for the readers, each starting with its weight, and
// the next step when a reader holds a card that no module shows.
std::vector<std::string> ReaderFindings(const readerState& state, bool hardwareTokenShown);

}  // namespace corvelle::installer
