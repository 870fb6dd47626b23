#include <string>
#include <string_view>

#include "confirm/check.h"
#include "confirm/internal.h"
#include "confirm/pin.h"
#include "confirm/process.h"

namespace corvelle::confirm {
namespace {

constexpr std::string_view dialogScriptTemplate =
    "display dialog %s with title \"Corvelle - Assinatura digital\" buttons {\"Cancelar\", "
    "\"Assinar\"} default button \"Assinar\" cancel button \"Cancelar\" with icon caution";

std::string dialogScript(std::string_view quotedMessage) {
  const std::size_t slot = dialogScriptTemplate.find("%s");
  std::string script(dialogScriptTemplate.substr(0, slot));
  script.append(quotedMessage).append(dialogScriptTemplate.substr(slot + 2));
  return script;
}

}  // namespace

std::string quoteAppleScript(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '\\' || c == '"') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

Result<bool> Confirm(const context::Context& ctx, const Request& request) {
  const std::string script = dialogScript(quoteAppleScript(buildMessage(request)));
  const processResult run =
      runProcess(ctx, {.argv = {"osascript", "-e", script}, .env = hostEnvironment()});
  if (!run.err && exitedWith(run.status, 0)) return true;
  // The cancel button makes the runner fail with this text. A dialog cut
  // short by the caller's context has run.err set, whatever it printed.
  if (!run.err && run.stderrOutput.text.find("User canceled") != std::string::npos) return false;
  const Error cause = run.err ? run.err : NewError(describeStatus(run.status));
  return Fail(dialogError("osascript", cause, run));
}

// The keychain asks for a token's PIN itself.
PINPadNotice::PINPadNotice(const context::Context&, const PINRequest&) {}
PINPadNotice::~PINPadNotice() = default;

// The dialog appears on the user's own screen, reached through the
// window server, not through a display variable.
DialogCheck CheckDialog() {
  return {.Program = "osascript",
          .ProgramPath = FindProgram("osascript"),
          .LookedIn = "no PATH",
          .Display = "",
          .DisplayErr = {}};
}

}  // namespace corvelle::confirm
