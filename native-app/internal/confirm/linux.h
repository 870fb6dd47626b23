// The Linux dialogs' pieces that their tests reach; nothing outside the
// package uses them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "confirm/confirm.h"
#include "confirm/pin.h"
#include "context/context.h"

namespace corvelle::confirm {

// The dialog program beside the running executable: the package and the
// installer put it there, and nothing else (PATH, the working directory)
// decides which program asks the user. Empty when the executable's own path
// cannot be read.
std::string dialogProgram();

// The environment the dialog starts with: the host's variables that reach
// the display, the session and the locale, and no others; with a UTF-8
// locale where the host's is not one.
std::vector<std::string> dialogEnvironment();

// Confirm and AskPIN with the dialog program at `program`.
Result<bool> confirmWith(const context::Context& ctx, const std::string& program,
                         const Request& request);
Result<std::optional<PIN>> askPINWith(const context::Context& ctx, const std::string& program,
                                      const PINRequest& request);

// Shows the PIN pad's notice with the dialog program at `program` until ctx
// is cancelled (PINPadNotice's work).
void runPINPadNotice(const context::Context& ctx, const std::string& program,
                     const PINRequest& request);

}  // namespace corvelle::confirm
