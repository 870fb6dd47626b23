// corvelle-install --check over the built host in a temporary home with
// SoftHSM tokens: a table of broken set-ups, each named in one line, and a
// healthy one.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkcs11/testtokens.h"
#include "testutil/process.h"
#include "x509/testcerts.h"

namespace corvelle {
namespace {

namespace fs = std::filesystem;
using testutil::ProcessResult;

// The build must define both macros as string literals: one is the installer under test, the other
// the host binary it is told to install.
const std::string kInstaller = CORVELLE_INSTALL_BINARY;
const std::string kHost = CORVELLE_HOST_PATH;
// Desk sets up its token with this label and PIN, and cases that add a certificate import it into
// the same token with the same two values.
constexpr const char* kToken = "Cartao";
constexpr const char* kPIN = "1234";
// Thirty-two letters from a to p, the form of a Chromium extension ID.
const std::string kExtension = "abcdefghijklmnopabcdefghijklmnop";
const std::string kAddon = "signer@corvelle.example";

// Issues a certificate that became valid 48 hours ago and ends validFor from now: by default it
// has 24 hours left, and with -1 hour it ended an hour ago. validFor must stay above -48 hours, or
// the end would fall before the start.
x509::testcerts::Issued identity(const std::string& name, const std::string& keyUsage = "digitalSignature",
                                 std::chrono::hours validFor = std::chrono::hours(24)) {
  x509::testcerts::Template t;
  t.subject = {{"CN", name}};
  t.keyUsage = keyUsage;
  // Certificate times hold whole seconds, so the clock's fraction is dropped here, and notAfter,
  // computed from this value, inherits the rounding.
  t.notBefore = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() - std::chrono::hours(48));
  t.notAfter = t.notBefore + std::chrono::hours(48) + validFor;
  return x509::testcerts::Issue(t);
}

// A socket that takes connections as a display server's does; the host's
// display check connects and hangs up, and the backlog holds every check.
class displaySocket {
 public:
  // Nothing calls accept: once listen succeeds, the kernel completes connections by itself, so no
  // thread has to serve them. A failed socket call leaves -1 in fd_, which bind then rejects, so
  // the one check below covers all three calls.
  explicit displaySocket(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // strncpy adds no terminator when the text fills its limit; the byte held back is still zero
    // from the initialisation of addr and ends the path.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, SOMAXCONN) != 0) {
      throw std::runtime_error("display socket: " + std::string(std::strerror(errno)));
    }
  }
  // Closing does not unlink the socket's file, which stays in the temporary folder it was bound
  // in.
  ~displaySocket() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  displaySocket(const displaySocket&) = delete;
  displaySocket& operator=(const displaySocket&) = delete;

 private:
  int fd_;
};

// One user's computer: the host installed for kExtension and registered
// with every browser, Google Chrome in use, a token with a signing
// identity, the dialog program beside the host's copy and a display that
// answers.
class Desk {
  // First: the members below use its path.
  testutil::TempDir dir_;

 public:
  // The members are built before this body runs, so the display already listens and the fixture's
  // home can be used. installer() throws when the installation fails, so a case starts from a
  // working set-up and its own change is what the check has to report.
  Desk() {
    fs::create_directories(bin());
    installer({"--host-path", kHost, "--extension-id", kExtension});
    // This file makes Chrome count as in use. The Firefox test removes it to get the opposite.
    testutil::WriteFile(config() + "/google-chrome/Local State", "{}");
    tokens.InitToken(kToken, kPIN);
    tokens.ImportIdentity(kToken, kPIN, identity("Ana Silva"), "01");
  }

  // Runs the installer against this Desk's home, PATH and display. args must hold at least one
  // element, since argv[1] is read below to tell a check from the other commands.
  ProcessResult installer(std::vector<std::string> args) const {
    args.insert(args.begin(), kInstaller);
    testutil::ProcessSpec spec{.argv = std::move(args)};
    spec.env = tokens.env();
    // PATH holds just this Desk's folder, so a browser installed on the machine that runs the
    // tests is not found through it, while a script a case puts in bin() is.
    spec.env["PATH"] = path;
    // An absolute path in WAYLAND_DISPLAY is taken as the socket itself, with no XDG_RUNTIME_DIR
    // needed. It must be the path display_ is bound to.
    spec.env["WAYLAND_DISPLAY"] = dir_.path() + "/wayland-0";
    // These could be inherited from the shell that runs the tests: the XDG folders would lead out
    // of the temporary home, and DISPLAY could name a real X server.
    spec.unset = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "DISPLAY", "CORVELLE_TEST_SIGNER"};
    ProcessResult r = testutil::RunProcess(spec);
    // A set-up command that fails must stop the test, or the check would be judged on a half-made
    // installation. For --check a non-zero status is a result the cases expect, so it is returned.
    if (spec.argv[1] != "--check" && r.exitCode != 0) throw std::runtime_error("installer: " + r.err);
    return r;
  }

  // Takes its arguments from checkArgs, so a case changes what is checked for by replacing that
  // member before the call.
  ProcessResult check() const {
    std::vector<std::string> args = {"--check"};
    args.insert(args.end(), checkArgs.begin(), checkArgs.end());
    return installer(args);
  }

  // Holds because installer() unsets XDG_CONFIG_HOME, which would otherwise move this folder.
  std::string config() const { return tokens.home() + "/.config"; }
  std::string chromeManifest() const {
    return config() + "/google-chrome/NativeMessagingHosts/com.corvelle.host.json";
  }
  std::string firefoxManifest() const {
    return tokens.home() + "/.mozilla/native-messaging-hosts/com.corvelle.host.json";
  }
  // The installed copy in the temporary home, not kHost: cases delete it, overwrite it or take its
  // execute permission without touching the built binary.
  std::string program() const { return tokens.home() + "/.local/share/corvelle/corvelle-host"; }
  std::string dialog() const { return tokens.home() + "/.local/share/corvelle/corvelle-dialog"; }
  std::string bin() const { return dir_.path() + "/bin"; }

  void editChromeManifest(const std::string& from, const std::string& to) const {
    std::string text = testutil::ReadFile(chromeManifest());
    const std::size_t at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error("no " + from + " in " + text);
    testutil::WriteFile(chromeManifest(), text.replace(at, from.size(), to));
  }

  pkcs11::testtokens::Fixture tokens;
  std::vector<std::string> checkArgs = {"--extension-id", kExtension};
  // Initialised from dir_, which is declared earlier and so already exists. The folder itself is
  // created later, in the constructor's body.
  std::string path = bin();

 private:
  // Bound before the constructor's body runs, to the same path that installer() passes in
  // WAYLAND_DISPLAY. Destroyed before dir_, which holds the socket's file.
  displaySocket display_{dir_.path() + "/wayland-0"};
};

// A newline at the very end yields no empty last line, so back() is the installer's summary. Empty
// output gives an empty vector.
std::vector<std::string> linesOf(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every line starts with its weight, the host's indented under it, and the
// last one sums up as the status says.
void expectScannable(const ProcessResult& r, const std::string& name) {
  const std::vector<std::string> lines = linesOf(r.out);
  // Returns from this function when there is no line, because back() on an empty vector is
  // undefined.
  ASSERT_FALSE(lines.empty()) << name;
  for (const std::string& line : lines) {
    // The expression must match the whole line; the two optional spaces are the indent of lines
    // passed on from the host's own diagnosis.
    EXPECT_THAT(line, ::testing::MatchesRegex("(  )?(ok|info|aviso|erro): .*")) << name;
  }
  // Ties the summary to the exit status: 0 must come with the "ok" sentence, and any other status
  // with the "erro" one.
  EXPECT_THAT(lines.back(), ::testing::StartsWith(r.exitCode == 0 ? "ok: corvelle-host deve funcionar em "
                                                                   : "erro: corvelle-host nao vai funcionar: "))
      << name;
}

// Each case breaks a fresh Desk in one way and expects one line and one exit status. Status 0
// marks problems that are merely warned about and leave Chrome able to use the host. The silent
// host sleeps for 30 s, so its case runs into the 5 s limit for VERSION and takes at least that
// long.
TEST(CheckTest, NamesEachBrokenSetUpInOneLine) {
  // Has the same form as kExtension, so its absence from the manifest is the one thing wrong with
  // it.
  const std::string other = "ponmlkjihgfedcbaponmlkjihgfedcba";
  const struct {
    const char* name;
    std::function<void(Desk&)> breakIt;
    int status;
    // The line that names the problem: its start, and its end when the
    // middle varies (a token's serial number).
    std::function<std::string(const Desk&)> start;
    // Left empty where start alone identifies the line, since every string ends with the empty
    // string.
    std::string end = "";
  } cases[] = {
      {"nothing installed", [](Desk& d) { d.installer({"--uninstall"}); }, 1,
       [](const Desk& d) {
         return "erro: Google Chrome: manifesto " + d.chromeManifest() +
                " nao existe; registre o host com corvelle-install";
       }},
      {"program moved away", [](Desk& d) { fs::remove(d.program()); }, 1,
       [](const Desk& d) {
         return "erro: Google Chrome: manifesto " + d.chromeManifest() + ": o programa \"" + d.program() +
                "\": nao existe";
       }},
      {"program not executable", [](Desk& d) { fs::permissions(d.program(), fs::perms(0644)); }, 1,
       [](const Desk& d) {
         return "erro: Google Chrome: manifesto " + d.chromeManifest() + ": o programa \"" + d.program() +
                "\": nao tem permissao de execucao";
       }},
      {"manifest not JSON",
       [](Desk& d) { testutil::WriteFile(d.chromeManifest(), "{\"name\": \"com.corvelle.host\",\n"); }, 1,
       [](const Desk& d) {
         // Stops before the byte's number, so the case does not depend on where exactly the parser
         // gives up on the cut-off object.
         return "erro: Google Chrome: manifesto recusado pelo navegador: " + d.chromeManifest() +
                ": nao e JSON valido (erro no byte ";
       }},
      // What Chromium refuses although every member is there.
      {"empty description", [](Desk& d) { d.editChromeManifest("\"Corvelle - assinatura digital local de documentos\"", "\"\""); },
       1,
       [](const Desk& d) {
         return "erro: Google Chrome: manifesto recusado pelo navegador: " + d.chromeManifest() +
                ": \"description\" esta vazio";
       }},
      {"a wildcard beside the ID",
       [](Desk& d) { d.editChromeManifest("\"chrome-extension://" + kExtension + "/\"", "\"chrome-extension://" + kExtension + "/\", \"chrome-extension://*/\""); },
       1,
       [](const Desk& d) {
         // The valid origin is still in the list; one bad entry is enough for the whole manifest
         // to be refused.
         return "erro: Google Chrome: manifesto recusado pelo navegador: " + d.chromeManifest() +
                ": \"allowed_origins\": \"chrome-extension://*/\" nao e uma origem chrome-extension://<ID>/";
       }},
      {"an empty ID",
       [](Desk& d) { d.editChromeManifest(kExtension, ""); },
       1,
       [](const Desk& d) {
         return "erro: Google Chrome: manifesto recusado pelo navegador: " + d.chromeManifest() +
                ": \"allowed_origins\": \"chrome-extension:///\" nao e uma origem chrome-extension://<ID>/";
       }},
      {"another extension", [&](Desk& d) { d.checkArgs = {"--extension-id", other}; }, 1,
       [&](const Desk& d) {
         return "erro: Google Chrome: manifesto " + d.chromeManifest() + ": chrome-extension://" + other +
                "/ nao esta em \"allowed_origins\"";
       }},
      {"Snap package", [](Desk& d) { fs::create_directories(d.tokens.home() + "/snap/chromium"); }, 0,
       [](const Desk& d) {
         // The folder under snap is all this case creates, and it is enough for the Snap to be
         // reported. Chrome stays healthy, hence status 0.
         return "aviso: Chromium: instalado como Snap em " + d.tokens.home() +
                "/snap/chromium; o isolamento do Snap pode impedir que o navegador inicie o host";
       }},
      {"host that does not answer",
       [](Desk& d) { testutil::WriteFile(d.program(), "#!/bin/sh\nexec /bin/sleep 30\n", 0755); }, 1,
       [](const Desk& d) { return "erro: host " + d.program() + ": nao respondeu VERSION em 5 s"; }},
      {"host that dies while it diagnoses",
       [](Desk& d) {
         // Without --diagnose the test fails and the script becomes the real host, so VERSION is
         // answered and the check gets as far as the diagnosis. There it prints one line and kills
         // itself with SIGSEGV, signal 11. Without that line the output would be empty and
         // checkDiagnosis would report "nao fez diagnostico" instead.
         testutil::WriteFile(d.program(),
                             "#!/bin/sh\n"
                             "[ \"$1\" = --diagnose ] && echo 'ok: fonte de chaves x' && kill -SEGV $$\n"
                             "exec " + kHost + " \"$@\"\n",
                             0755);
       },
       1, [](const Desk& d) { return "erro: host " + d.program() + ": diagnostico terminou com sinal 11"; }},
      {"no dialog program beside the host",
       [](Desk& d) { fs::remove(d.dialog()); },
       1,
       [](const Desk& d) {
         // The two leading spaces show that the host itself reports this in its diagnosis, apart
         // from the installer's own look beside the host.
         return "  erro: programa de dialogo corvelle-dialog nao encontrado em " + d.dialog() +
                "; nenhuma assinatura pode ser confirmada";
       }},
      {"module that fails to load",
       [](Desk& d) {
         // The module's file is not created, so loading it must fail. The token with Ana Silva's
         // certificate is still there, and the status stays 0.
         d.tokens.CreateNSSDatabase();
         d.tokens.ListModule("Modulo quebrado", d.tokens.home() + "/quebrado.so");
       },
       0,
       [](const Desk& d) {
         // Stops where the reason for the failed load begins, as that wording is not this test's
         // concern.
         return "  aviso: fonte de chaves nao carregada: pkcs11: module Modulo quebrado (" + d.tokens.home() +
                "/quebrado.so): ";
       }},
      {"certificate without digital signature",
       [](Desk& d) { d.tokens.ImportIdentity(kToken, kPIN, identity("Cifra", "keyEncipherment"), "02"); }, 0,
       [](const Desk&) { return "  aviso: certificado \"CN=Cifra\" (A3, chave em pkcs11:model=SoftHSM%20v2;"; },
       "): deixado de fora: nao serve para assinar documentos (o uso da chave nao inclui assinatura digital)"},
      {"expired certificate",
       [](Desk& d) {
         // Valid from 48 hours ago until one hour ago: a well-formed certificate that has simply
         // run out.
         d.tokens.ImportIdentity(kToken, kPIN, identity("Vencido", "digitalSignature", -std::chrono::hours(1)),
                                 "03");
       },
       0, [](const Desk&) { return "  aviso: certificado \"CN=Vencido\" (A3, chave em pkcs11:"; },
       ": listado, mas expirado"},
  };
  for (const auto& c : cases) {
    Desk desk;
    // Must come before c.start(desk) and check(): the expected text contains paths of this Desk's
    // own temporary folders, and the check has to see the change.
    c.breakIt(desk);
    const ProcessResult r = desk.check();
    // EXPECT rather than ASSERT, so one failing case does not keep the later ones from running.
    EXPECT_EQ(r.exitCode, c.status) << c.name << "\n" << r.out << r.err;
    EXPECT_EQ(r.err, "") << c.name;
    const std::string start = c.start(desk);
    const std::vector<std::string> lines = linesOf(r.out);
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& line) {
      // The length test keeps start and end from sharing characters. A start that ends in
      // "pkcs11:" and the end ": listado, mas expirado" would otherwise both match a line with a
      // single colon between them and no key address at all.
      return line.starts_with(start) && line.ends_with(c.end) && line.size() >= start.size() + c.end.size();
    })) << c.name << ": no line " << start << "..." << c.end << " in\n"
        << r.out;
    expectScannable(r, c.name);
  }
}

// A user of Firefox alone: Firefox has a profile, Chrome none, and the host
// is registered for both, so that Firefox decides the status.
TEST(CheckTest, FirefoxCountsAsABrowser) {
  const std::string other = "other@corvelle.example";
  const struct {
    const char* name;
    std::function<void(Desk&)> change;
    int status;
    // Whole lines, each of which must appear exactly; their order in the output is not checked.
    std::function<std::vector<std::string>(const Desk&)> lines;
  } cases[] = {
      {"registered", [](Desk&) {}, 0,
       [](const Desk& d) {
         // The summary names Firefox alone, which shows that Chrome, registered but without its
         // Local State file, is not counted.
         return std::vector<std::string>{
             "ok: Firefox: em uso por este usuario (" + d.tokens.home() + "/.mozilla/firefox)",
             "info: Firefox: manifesto " + d.firefoxManifest() + ": \"allowed_extensions\": " + kAddon,
             "ok: Firefox: manifesto " + d.firefoxManifest() + " aponta para " + d.program(),
             "ok: corvelle-host deve funcionar em Firefox"};
       }},
      {"another add-on", [&](Desk& d) { d.checkArgs = {"--firefox-extension-id", other}; }, 1,
       [&](const Desk& d) {
         return std::vector<std::string>{"erro: Firefox: manifesto " + d.firefoxManifest() + ": " + other +
                                         " nao esta em \"allowed_extensions\""};
       }},
      {"Chromium's manifest in Firefox's folder",
       [](Desk& d) { fs::copy_file(d.chromeManifest(), d.firefoxManifest(), fs::copy_options::overwrite_existing); },
       1,
       [](const Desk& d) {
         return std::vector<std::string>{"erro: Firefox: manifesto recusado pelo navegador: " + d.firefoxManifest() +
                                         ": membro inesperado \"allowed_origins\""};
       }},
      {"no description",
       [](Desk& d) {
         // Cuts the line of "description" with its indent and its newline: with the member at 40
         // and the newline at 90, 90 + 1 - 40 = 51 characters go. This relies on the installer
         // writing one member per line, indented by two spaces. Were the text not found, erase
         // would throw instead of leaving the manifest as it was.
         std::string text = testutil::ReadFile(d.firefoxManifest());
         const std::size_t at = text.find("  \"description\"");
         text.erase(at, text.find('\n', at) + 1 - at);
         testutil::WriteFile(d.firefoxManifest(), text);
       },
       1,
       [](const Desk& d) {
         return std::vector<std::string>{"erro: Firefox: manifesto recusado pelo navegador: " + d.firefoxManifest() +
                                         ": \"description\" falta ou nao e texto"};
       }},
      // Each browser's manifest names its own program, and each is started:
      // Chrome's answering says nothing of Firefox's.
      {"Firefox's program another",
       [](Desk& d) {
         // /bin/true passes as a program that can be started, then exits with status 0 without
         // writing a frame, so the fault shows when VERSION is asked, not when the manifest is
         // read.
         std::string text = testutil::ReadFile(d.firefoxManifest());
         const std::size_t at = text.find(d.program());
         testutil::WriteFile(d.firefoxManifest(), text.replace(at, d.program().size(), "/bin/true"));
         // The loop below has removed this file; writing it again brings Chrome back into use, and
         // its working host is what makes the status 0.
         testutil::WriteFile(d.config() + "/google-chrome/Local State", "{}");
         d.checkArgs = {"--firefox-extension-id", kAddon, "--extension-id", kExtension};
       },
       0,
       [](const Desk&) {
         return std::vector<std::string>{"erro: host /bin/true: terminou sem responder VERSION (status 0)",
                                         "ok: corvelle-host deve funcionar em Google Chrome"};
       }},
      {"not registered", [](Desk& d) { fs::remove(d.firefoxManifest()); }, 1,
       [](const Desk& d) {
         return std::vector<std::string>{"erro: Firefox: manifesto " + d.firefoxManifest() +
                                         " nao existe; registre o host com corvelle-install --firefox-extension-id"};
       }},
      {"Snap and the Debian package",
       [](Desk& d) {
         // Two installs at once: the folder stands for the Snap, and the script in the PATH folder
         // for the distribution's package. Each must get its own line.
         fs::create_directories(d.tokens.home() + "/snap/firefox");
         testutil::WriteFile(d.bin() + "/firefox-esr", "#!/bin/sh\n", 0755);
       },
       0,
       [](const Desk& d) {
         return std::vector<std::string>{
             "info: Firefox: instalado como programa " + d.bin() +
                 "/firefox-esr (pacote do sistema ou tarball): inicia o host ele mesmo",
             "info: Firefox: instalado como Snap (" + d.tokens.home() +
                 "/snap/firefox): o Firefox Snap inicia o host pelo portal do desktop, que pergunta uma vez se o "
                 "Firefox pode usar o corvelle-host; responda que sim"};
       }},
  };
  for (const auto& c : cases) {
    Desk desk;
    // Desk's constructor gave no add-on ID, so the host is registered again, this time for Firefox
    // too.
    desk.installer({"--host-path", kHost, "--extension-id", kExtension, "--firefox-extension-id", kAddon});
    fs::remove(desk.config() + "/google-chrome/Local State");
    fs::create_directories(desk.tokens.home() + "/.mozilla/firefox");
    // The check for use asks just whether this file exists, so its content does not matter there.
    testutil::WriteFile(desk.tokens.home() + "/.mozilla/firefox/profiles.ini", "[General]\n");
    desk.checkArgs = {"--firefox-extension-id", kAddon};
    // Runs after the common set-up, so that a case can replace checkArgs or put Chrome's file
    // back.
    c.change(desk);
    const ProcessResult r = desk.check();
    EXPECT_EQ(r.exitCode, c.status) << c.name << "\n" << r.out << r.err;
    EXPECT_EQ(r.err, "") << c.name;
    for (const std::string& line : c.lines(desk)) {
      EXPECT_THAT(linesOf(r.out), ::testing::Contains(line)) << c.name << "\n" << r.out;
    }
    expectScannable(r, c.name);
  }
}

// Every file and folder of the installer's and the browsers' folders, with
// its size and time of change. (Token modules keep caches elsewhere in the
// home folder, as they do whenever the host runs.)
std::map<std::string, std::string> snapshot(const Desk& desk) {
  // Sorted by path, so two snapshots compare equal whatever order the file system lists its
  // entries in.
  std::map<std::string, std::string> tree;
  // Both roots must exist, or the iterator throws; Desk's constructor has filled them by then.
  for (const std::string& root : {desk.config(), desk.tokens.home() + "/.local"}) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      // Taken for folders as well: a file that was created and deleted again leaves no entry, but
      // it changes the time of its folder.
      const auto changed = entry.last_write_time().time_since_epoch().count();
      tree[entry.path().string()] = entry.is_regular_file()
                                        ? std::to_string(entry.file_size()) + " bytes, " + std::to_string(changed)
                                        : "folder, " + std::to_string(changed);
    }
  }
  return tree;
}

TEST(CheckTest, HealthySetUpPassesAndChangesNothing) {
  Desk desk;
  // Taken once the Desk is complete, so a difference at the end can come only from the check.
  const auto before = snapshot(desk);
  const ProcessResult r = desk.check();
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  expectScannable(r, "healthy");
  const std::vector<std::string> lines = linesOf(r.out);
  for (const std::string& line : lines) {
    // The optional spaces cover the host's indented lines too: neither the installer nor the host
    // may warn about anything.
    EXPECT_THAT(line, ::testing::Not(::testing::ContainsRegex("^ *(aviso|erro):"))) << r.out;
  }
  EXPECT_EQ(lines.back(), "ok: corvelle-host deve funcionar em Google Chrome");
  // Stops before the number of milliseconds, which differs from run to run.
  EXPECT_THAT(lines, ::testing::Contains(::testing::StartsWith("ok: host " + desk.program() + ": respondeu VERSION em ")));
  // The address of the key between the two parts includes the token's serial number, which varies.
  EXPECT_THAT(lines, ::testing::Contains(::testing::AllOf(
                         ::testing::StartsWith("  ok: certificado \"CN=Ana Silva\" (A3, chave em pkcs11:"),
                         ::testing::EndsWith(": listado"))));
  // The host reports that it found its dialog program; the next expectation is the installer's
  // separate look for the same file in checkCompanions.
  EXPECT_THAT(lines, ::testing::Contains("  ok: programa de dialogo corvelle-dialog (" + desk.dialog() + ")"));
  EXPECT_THAT(lines, ::testing::Contains("ok: corvelle-dialog ao lado do host: " + desk.dialog()));
  EXPECT_EQ(snapshot(desk), before);
}

// sudo that keeps the user's HOME: root opens nothing of the user's, not
// even a manifest (it could be a link to /etc/shadow, or a FIFO that never
// answers), and starts nothing.
TEST(CheckTest, RootReadsNothingOfAnotherUser) {
  // Giving the home to another user needs root, and so does the situation under test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  Desk desk;
  const std::string started = desk.tokens.home() + "/started";
  testutil::WriteFile(desk.program(), "#!/bin/sh\ntouch '" + started + "'\nexec " + kHost + " \"$@\"\n", 0755);
  // create_symlink fails when something already has that name.
  fs::remove(desk.chromeManifest());
  fs::create_symlink("/etc/shadow", desk.chromeManifest());
  fs::create_directories(fs::path(desk.firefoxManifest()).parent_path());
  // Opening a FIFO to read blocks until someone writes, so a check that opened this manifest would
  // hang here instead of failing quietly.
  ASSERT_EQ(::mkfifo(desk.firefoxManifest().c_str(), 0644), 0);
  const std::string home = desk.tokens.home();
  // lchown changes a link itself; chown would follow the manifest's link and change the owner of
  // /etc/shadow. The home folder is done separately because the iterator below visits what is in
  // it, not the folder itself.
  ASSERT_EQ(::lchown(home.c_str(), 65534, 65534), 0);
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
  }
  const ProcessResult r = desk.check();
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_EQ(r.err, "");
  // Compares the entire output, so one line about a browser, a manifest or the host would fail the
  // test. The name in the text requires the system to call user 65534 "nobody".
  EXPECT_EQ(r.out, "erro: rodando como root, mas " + home +
                       " pertence ao usuario nobody: nada desse usuario foi lido nem iniciado; rode corvelle-install "
                       "--check como esse usuario, sem sudo\n"
                       "erro: corvelle-host nao vai funcionar: a verificacao precisa rodar como o usuario\n");
  EXPECT_FALSE(fs::exists(started));
}

}  // namespace
}  // namespace corvelle
