#include <string>
#include <string_view>

#include "confirm/check.h"
#include "confirm/internal.h"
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

std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view space = " \t\n\v\f\r";
  const std::size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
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
  const processResult run = runProcess(ctx, {"osascript", "-e", script});
  if (!run.err) return true;
  // The cancel button makes the runner fail with this text. A dialog cut
  // short by the caller's context is a failure, whatever the runner printed.
  if (!ctx.Done() && run.stderrText.find("User canceled") != std::string::npos) return false;
  return Fail(
      Errorf(run.err, "confirm: osascript: {} ({})", run.err.text(), trimSpace(run.stderrText)));
}

// The dialog appears on the user's own screen, reached through the
// window server, not through a display variable.
DialogCheck CheckDialog() {
  return {.Program = "osascript", .ProgramPath = FindProgram("osascript"), .Display = "", .DisplayErr = {}};
}

}  // namespace corvelle::confirm
