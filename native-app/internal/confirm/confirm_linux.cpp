// The dialogs on Linux, shown by corvelle-dialog (GTK; X11 and Wayland
// alike, through the display variables the browser hands the host).
#include <langinfo.h>
#include <locale.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "confirm/check.h"
#include "confirm/internal.h"
#include "confirm/linux.h"
#include "confirm/pin.h"
#include "confirm/process.h"

namespace corvelle::confirm {
namespace {

constexpr std::string_view dialogName = "corvelle-dialog";

// Whether a program started with the host's environment would find a
// locale that can show UTF-8: GTK falls back to C when any category fails
// to load.
bool utf8Locale() {
  const locale_t locale = newlocale(LC_ALL_MASK, "", nullptr);
  if (locale == nullptr) return false;
  const bool utf8 = std::string_view(nl_langinfo_l(CODESET, locale)) == "UTF-8";
  freelocale(locale);
  return utf8;
}

// What the dialog needs of the host's environment to reach the user's
// display and look like the user's desktop. Nothing else goes through: the
// browser's environment may hold WINDOWID (GTK would make the dialog a child
// of that window, on whatever desktop it is), GTK_MODULES and the like
// (code loaded into the dialog), or debugging switches.
constexpr std::array keptVariables = {
    "DISPLAY",          "WAYLAND_DISPLAY", "XAUTHORITY",         "XDG_RUNTIME_DIR",
    "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "XDG_DATA_DIRS",  "XDG_CONFIG_DIRS",
    "XDG_DATA_HOME",    "XDG_CONFIG_HOME", "XDG_CACHE_HOME",     "HOME",
    "USER",             "LOGNAME",         "LANG",               "LANGUAGE",
    "DBUS_SESSION_BUS_ADDRESS", "GDK_BACKEND", "GDK_SCALE",      "GDK_DPI_SCALE",
    "GTK_THEME",        "NO_AT_BRIDGE",
};

bool kept(std::string_view entry) {
  const std::string_view name = entry.substr(0, entry.find('='));
  if (name.starts_with("LC_")) return true;
  for (const std::string_view k : keptVariables) {
    if (name == k) return true;
  }
  return false;
}

// A record of the request the dialog reads: tag, length, line feed, bytes.
void addRecord(std::string& out, std::string_view tag, std::string_view value) {
  out.append(fmt::format("{} {}\n", tag, value.size())).append(value);
}

std::string encode(std::string_view mode, std::string_view title, const dialogContent& c) {
  std::string out;
  addRecord(out, "mode", mode);
  addRecord(out, "title", title);
  addRecord(out, "intro", c.intro);
  for (const auto& [label, value] : c.facts) {
    addRecord(out, "fact", label);
    addRecord(out, "value", value);
  }
  if (!c.warning.empty()) addRecord(out, "warning", c.warning);
  if (!c.pageLabel.empty()) addRecord(out, "pagelabel", c.pageLabel);
  for (const std::string& v : c.pageValues) addRecord(out, "page", v);
  if (!c.more.empty()) addRecord(out, "more", c.more);
  if (!c.question.empty()) addRecord(out, "question", c.question);
  return out;
}

std::string_view pinTitle(const PINRequest& request) {
  return request.FirefoxProfile.empty() ? "Corvelle - PIN do token"
                                        : "Corvelle - Senha principal do Firefox";
}

processResult runDialog(const context::Context& ctx, const std::string& program,
                        std::string request) {
  return runProcess(ctx, {.argv = {program},
                          .env = dialogEnvironment(),
                          .readStdout = true,
                          .input = std::move(request)});
}

Error failed(const processResult& run, const Error& cause) {
  return dialogError(dialogName, cause ? cause : NewError(describeStatus(run.status)), run);
}

const Error errBadAnswer = NewError("unexpected answer");

}  // namespace

std::string dialogProgram() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  return (self.parent_path() / dialogName).string();
}

std::vector<std::string> dialogEnvironment() {
  std::vector<std::string> env;
  for (std::string& entry : hostEnvironment()) {
    if (!kept(entry)) continue;
    if (entry.starts_with("LC_ALL=") && !utf8Locale()) continue;
    env.push_back(std::move(entry));
  }
  if (!utf8Locale()) env.push_back("LC_ALL=C.UTF-8");
  return env;
}

Result<bool> confirmWith(const context::Context& ctx, const std::string& program,
                         const Request& request) {
  const processResult run = runDialog(
      ctx, program, encode("consent", "Corvelle - Assinatura digital", consentContent(request)));
  if (run.err || !exitedWith(run.status, 0)) return Fail(failed(run, run.err));
  if (run.stdoutOutput.text == "sign\n") return true;
  if (run.stdoutOutput.text == "cancel\n") return false;
  return Fail(failed(run, errBadAnswer));
}

// The PIN comes as "pin LENGTH", a line feed and the PIN's bytes, which may
// be anything the entry takes.
Result<std::optional<PIN>> askPINWith(const context::Context& ctx, const std::string& program,
                                      const PINRequest& request) {
  processResult run =
      runDialog(ctx, program, encode("pin", pinTitle(request), pinContent(request)));
  if (run.err || !exitedWith(run.status, 0)) return Fail(failed(run, run.err));
  std::string& answer = run.stdoutOutput.text;
  if (answer == "cancel\n") return std::optional<PIN>();
  const std::size_t lineEnd = answer.find('\n');
  std::size_t length = 0;
  if (!answer.starts_with("pin ") || lineEnd == std::string::npos || run.stdoutOutput.truncated ||
      std::sscanf(answer.c_str() + 4, "%zu", &length) != 1 || length == 0 ||
      answer.size() - lineEnd - 1 != length ||
      fmt::format("pin {}", length).size() != lineEnd) {
    return Fail(failed(run, errBadAnswer));
  }
  return std::optional<PIN>(PIN(answer.substr(lineEnd + 1)));
}

Result<bool> Confirm(const context::Context& ctx, const Request& request) {
  return confirmWith(ctx, dialogProgram(), request);
}

Result<std::optional<PIN>> AskPIN(const context::Context& ctx, const PINRequest& request) {
  return askPINWith(ctx, dialogProgram(), request);
}

void runPINPadNotice(const context::Context& ctx, const std::string& program,
                     const PINRequest& request) {
  dialogContent content = pinContent(request);
  content.intro = "Digite o PIN no teclado do leitor. Esta janela fecha sozinha ao terminar.";
  runDialog(ctx, program, encode("pinpad", pinTitle(request), content));
}

// The notice runs on a thread of its own under a context of its own, ended
// with the object; it only tells, so nothing it does fails the login.
PINPadNotice::PINPadNotice(const context::Context& ctx, const PINRequest& request) {
  auto [noticeCtx, cancel] = context::WithCancel(ctx);
  cancel_ = std::move(cancel);
  thread_ = std::thread(
      [ctx = std::move(noticeCtx), request] { runPINPadNotice(ctx, dialogProgram(), request); });
}

PINPadNotice::~PINPadNotice() {
  cancel_();
  thread_.join();
}

DialogCheck CheckDialog() {
  const DisplayCheck display = CheckDisplay();
  const std::string program = dialogProgram();
  const bool present = !program.empty() && ::access(program.c_str(), X_OK) == 0;
  return {.Program = std::string(dialogName),
          .ProgramPath = present ? program : "",
          .LookedIn = program.empty() ? "ao lado do host" : "em " + program,
          .Display = display.Name,
          .DisplayErr = display.Err};
}

}  // namespace corvelle::confirm
