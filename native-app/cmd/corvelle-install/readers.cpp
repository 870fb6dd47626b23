/*
 * Asks PC/SC which card readers are attached and which hold a card, then turns the answer into
 * Portuguese lines for the user. ProbeReaders gathers the facts by loading the client library at
 * run time, opening a context, listing the readers and asking each for its state. ReaderFindings
 * does no probing itself: it works only from the readerState it is given and from whether the host
 * already shows a hardware token, which ShowsHardwareToken decides line by line. Failures travel
 * as Error values, and two of them are compared by value to choose the advice.
 */
#include "readers.h"

#include <dlfcn.h>
#include <unistd.h>

#include <fmt/format.h>
#include <winscard.h>

#include "base/quote.h"

namespace corvelle::installer {
namespace {

// The functions of libpcsclite.so.1 the probe calls, by their names there.
struct pcscFunctions {
  decltype(&SCardEstablishContext) establish;
  decltype(&SCardReleaseContext) release;
  decltype(&SCardListReaders) list;
  decltype(&SCardGetStatusChange) status;
};

// The reader names in PC/SC's list: each ended by a NUL, the list by another.
std::vector<std::string> readerNames(const std::string& multi) {
  std::vector<std::string> names;
  for (std::size_t at = 0; at < multi.size() && multi[at] != '\0';) {
    const std::size_t end = multi.find('\0', at);
    names.push_back(multi.substr(at, end - at));
    at = end == std::string::npos ? multi.size() : end + 1;
  }
  return names;
}

Result<std::vector<cardReader>> readersOf(const pcscFunctions& f, SCARDCONTEXT ctx) {
  DWORD size = 0;
  // With a null buffer the call only reports the length needed; the second call fills a buffer of
  // that length.
  LONG rv = f.list(ctx, nullptr, nullptr, &size);
  if (rv == SCARD_E_NO_READERS_AVAILABLE) return std::vector<cardReader>{};
  std::string multi(size, '\0');
  if (rv == SCARD_S_SUCCESS) rv = f.list(ctx, nullptr, multi.data(), &size);
  // The last reader can be unplugged between the two calls, so the second may also find none. That
  // is an empty list, not a failure.
  if (rv == SCARD_E_NO_READERS_AVAILABLE) return std::vector<cardReader>{};
  if (rv != SCARD_S_SUCCESS) return Fail(NewError(fmt::format("pcsc: SCardListReaders: 0x{:x}", rv)));
  // The second call rewrites size with the length it used. Taking the smaller value means the
  // resize can only shrink the string, never pad it.
  multi.resize(std::min<std::size_t>(size, multi.size()));
  std::vector<cardReader> readers;
  for (const std::string& name : readerNames(multi)) {
    SCARD_READERSTATE state{};
    // szReader borrows the name's characters, which live until this turn of the loop ends, after
    // the call below.
    state.szReader = name.c_str();
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    // UNAWARE with a timeout of 0 makes the call return the present state at once instead of
    // waiting for a change. A reader whose state can't be read is still listed, as one without a
    // card.
    const bool card = f.status(ctx, 0, &state, 1) == SCARD_S_SUCCESS && (state.dwEventState & SCARD_STATE_PRESENT) != 0;
    readers.push_back(cardReader{.name = name, .card = card});
  }
  return readers;
}

Result<std::vector<cardReader>> askPCSC(const char* library) {
  void* lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return Fail(errNoPCSCLibrary);
  const pcscFunctions f{
      .establish = reinterpret_cast<decltype(&SCardEstablishContext)>(dlsym(lib, "SCardEstablishContext")),
      .release = reinterpret_cast<decltype(&SCardReleaseContext)>(dlsym(lib, "SCardReleaseContext")),
      .list = reinterpret_cast<decltype(&SCardListReaders)>(dlsym(lib, "SCardListReaders")),
      .status = reinterpret_cast<decltype(&SCardGetStatusChange)>(dlsym(lib, "SCardGetStatusChange"))};
  // This stands if any of the four functions is missing from the library, since the block below is
  // then skipped.
  Result<std::vector<cardReader>> readers = Fail(errNoPCSCLibrary);
  SCARDCONTEXT ctx = 0;
  if (f.establish && f.release && f.list && f.status) {
    const LONG rv = f.establish(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx);
    if (rv == SCARD_S_SUCCESS) {
      // The result holds its own copies of the names, so it outlives both the context and the
      // library.
      readers = readersOf(f, ctx);
      f.release(ctx);
    } else if (rv == SCARD_E_NO_SERVICE) {
      readers = Fail(errNoPCSCService);
    } else {
      readers = Fail(NewError(fmt::format("pcsc: SCardEstablishContext: 0x{:x}", rv)));
    }
  }
  // The pointers in f are dead after this, so every PC/SC call has to come before it.
  dlclose(lib);
  return readers;
}

}  // namespace

readerState ProbeReaders(const char* library, const std::string& daemon) {
  // The two answers are independent: the library is asked even when the daemon's program is not
  // found or not executable by this user.
  return readerState{.daemonInstalled = access(daemon.c_str(), X_OK) == 0, .readers = askPCSC(library)};
}

bool ShowsHardwareToken(std::string_view line) {
  constexpr std::string_view softwareStore = " em NSS software token";
  // Both ends matter: the prefix drops tokens reported under "aviso:" or "info:", and the suffix
  // drops the "ok:" line of NSS's own store.
  return line.starts_with("ok: token ") && !line.ends_with(softwareStore);
}

std::vector<std::string> ReaderFindings(const readerState& state, bool hardwareTokenShown) {
  // Without PC/SC no card is seen: that matters to a person whose token the
  // host does not show, not to one whose token it shows, nor to one with A1
  // files alone, who cannot be told from the first here.
  const std::string_view weight = hardwareTokenShown ? "info" : "aviso";
  // The causes are tried from the most basic up, and each returns alone, so the user gets one
  // thing to fix at a time. A missing daemon therefore hides whatever error the probe had.
  if (!state.daemonInstalled) {
    return {fmt::format("{}: pcscd nao esta instalado: cartoes e tokens USB nao serao vistos; instale-o com "
                        "\"sudo apt-get install pcscd\"",
                        weight)};
  }
  if (!state.readers) {
    if (state.readers.error() == errNoPCSCService) {
      return {fmt::format("{}: pcscd esta instalado mas nao esta rodando: cartoes e tokens USB nao serao vistos; "
                          "inicie-o com \"sudo systemctl enable --now pcscd.socket\"",
                          weight)};
    }
    if (state.readers.error() == errNoPCSCLibrary) {
      return {fmt::format("{}: biblioteca do PC/SC (libpcsclite.so.1) nao encontrada: leitoras nao verificadas; "
                          "instale-a com \"sudo apt-get install libpcsclite1\"",
                          weight)};
    }
    return {fmt::format("{}: leitoras nao puderam ser listadas: {}", weight, state.readers.error())};
  }
  if (state.readers->empty()) return {"info: pcscd rodando; nenhuma leitora de cartao nem token USB conectado"};
  std::vector<std::string> lines;
  bool cardUnshown = false;
  for (const cardReader& reader : *state.readers) {
    lines.push_back(fmt::format("{}: leitora {}: {}", reader.card ? "ok" : "info", Quote(reader.name),
                                reader.card ? "com cartao ou token" : "sem cartao"));
    // hardwareTokenShown speaks for the whole host, not for this reader: one token shown anywhere
    // keeps the advice away from all readers.
    cardUnshown = cardUnshown || (reader.card && !hardwareTokenShown);
  }
  // Added once, after the reader lines, however many readers hold a card.
  if (cardUnshown) {
    lines.push_back(
        "aviso: ha um cartao ou token na leitora, mas nenhum modulo PKCS#11 mostra um token (token nao "
        "reconhecido): instale o driver (modulo PKCS#11) do fabricante do token, como o SafeNet Authentication "
        "Client, o SafeSign ou o da Watchdata, e rode esta verificacao de novo; se ja estiver instalado, "
        "registre o modulo no p11-kit (/etc/pkcs11/modules) ou carregue-o no Firefox");
  }
  return lines;
}

}  // namespace corvelle::installer
