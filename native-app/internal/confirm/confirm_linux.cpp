// The dialogs on Linux, shown by zenity (GTK; X11 and Wayland alike, through
// the display variables the browser hands the host).
#include <langinfo.h>
#include <locale.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "confirm/check.h"
#include "confirm/internal.h"
#include "confirm/pin.h"
#include "confirm/process.h"

namespace corvelle::confirm {
namespace {

// What zenity exits with for its OK button, its Cancel button and Escape, set
// through its environment. Its own defaults are ambiguous: 0 also comes from
// a window that another X client destroyed, 1 also from a missing display,
// and the environment the browser hands down may change them
// (ZENITY_CANCEL=0 turns Cancel into 0). These values mean nothing else.
constexpr int statusOK = 51;
constexpr int statusCancel = 52;
constexpr int statusEscape = 53;

// Whether zenity, started with the host's environment, would find a locale
// that can show UTF-8: GTK falls back to C when any category fails to load,
// and under C zenity refuses every text that is not ASCII.
bool utf8Locale() {
  const locale_t locale = newlocale(LC_ALL_MASK, "", nullptr);
  if (locale == nullptr) return false;
  const bool utf8 = std::string_view(nl_langinfo_l(CODESET, locale)) == "UTF-8";
  freelocale(locale);
  return utf8;
}

// The host's environment without the variables that change zenity's
// statuses (its own ZENITY_*, and the DIALOG_* names it falls back to), with
// ours instead, and with a UTF-8 locale where the host's is not one.
std::vector<std::string> zenityEnvironment() {
  const bool utf8 = utf8Locale();
  std::vector<std::string> env;
  for (std::string& entry : hostEnvironment()) {
    if (entry.starts_with("ZENITY_") || entry.starts_with("DIALOG_")) continue;
    if (!utf8 && entry.starts_with("LC_ALL=")) continue;
    env.push_back(std::move(entry));
  }
  env.push_back(fmt::format("ZENITY_OK={}", statusOK));
  env.push_back(fmt::format("ZENITY_CANCEL={}", statusCancel));
  env.push_back(fmt::format("ZENITY_ESC={}", statusEscape));
  if (!utf8) env.push_back("LC_ALL=C.UTF-8");
  return env;
}

processResult runZenity(const context::Context& ctx, std::vector<std::string> args,
                        bool readAnswer) {
  args.insert(args.begin(), "zenity");
  return runProcess(
      ctx, {.argv = std::move(args), .env = zenityEnvironment(), .readStdout = readAnswer});
}

// true for OK, false for Cancel and Escape; anything else is an error and
// never an answer.
Result<bool> outcome(const processResult& run) {
  if (!run.err) {
    if (exitedWith(run.status, statusOK)) return true;
    if (exitedWith(run.status, statusCancel) || exitedWith(run.status, statusEscape)) {
      return false;
    }
  }
  const Error cause = run.err ? run.err : NewError(describeStatus(run.status));
  return Fail(dialogError("zenity", cause, run));
}

// The entry dialog, unlike the question dialog with --no-markup, reads its
// text as C escapes (\n, \\) and then as a label with mnemonics (_x
// underlines x); this text reads back as `text`.
std::string entryText(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\' || c == '_') out.push_back(c);
    out.push_back(c);
  }
  return out;
}

const Error errNoLineEnd = NewError("confirm: zenity: answer without a line end");

}  // namespace

// Every value is attached to its option (--text=...): a value that is "--"
// on its own would make zenity fail. Cancelar keeps the focus, so a Return
// meant for the page (typed in a form as the dialog takes the focus) never
// signs; the user signs with a click on Assinar, or Tab then Return.
// --no-wrap leaves the line breaks to the message alone, which bounds the
// width of every line: a break of zenity's own could start a line with the
// page's text.
Result<bool> Confirm(const context::Context& ctx, const Request& request) {
  return outcome(runZenity(ctx,
                           {"--question", "--no-markup", "--no-wrap", "--default-cancel",
                            "--title=Corvelle - Assinatura digital", "--ok-label=Assinar",
                            "--cancel-label=Cancelar", "--icon-name=dialog-warning",
                            "--text=" + buildMessage(request)},
                           false));
}

// --entry shows our text, which --password would not. zenity prints the
// entry and a line feed; on any outcome but OK what it printed is dropped
// (after a timeout it prints what was typed so far).
Result<std::optional<PIN>> AskPIN(const context::Context& ctx, const PINRequest& request) {
  const char* title = request.FirefoxProfile.empty() ? "--title=Corvelle - PIN do token"
                                                     : "--title=Corvelle - Senha principal do Firefox";
  processResult run = runZenity(ctx,
                                {"--entry", "--hide-text", title,
                                 "--ok-label=Confirmar", "--cancel-label=Cancelar",
                                 "--text=" + entryText(buildPINMessage(request))},
                                true);
  const Result<bool> answered = outcome(run);
  if (!answered) return Fail(answered.error());
  if (!*answered) return std::optional<PIN>();
  std::string& typed = run.stdoutOutput.text;
  if (run.stdoutOutput.truncated || !typed.ends_with('\n')) return Fail(errNoLineEnd);
  typed.pop_back();
  return std::optional<PIN>(PIN(std::move(typed)));
}

DialogCheck CheckDialog() {
  const DisplayCheck display = CheckDisplay();
  return {.Program = "zenity",
          .ProgramPath = FindProgram("zenity"),
          .Display = display.Name,
          .DisplayErr = display.Err};
}

}  // namespace corvelle::confirm
