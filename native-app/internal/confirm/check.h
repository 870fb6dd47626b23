// What the dialog needs in order to appear, as found now, for the host's
// diagnostic mode. Nothing here shows a dialog.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvelle::confirm {

struct DialogCheck {
  std::string Program;  // the program that shows the dialog
  // Where the host runs it from (the search path's osascript on macOS, the
  // program beside the host on Linux); empty when it is not there.
  std::string ProgramPath;
  // Where it was looked for, for the message when it is not there: "no
  // PATH", "em /usr/lib/corvelle/corvelle-dialog".
  std::string LookedIn;
  // The display the program would open ("DISPLAY=:0"); empty where none is
  // needed (macOS) or none is set.
  std::string Display;
  Error DisplayErr;  // why that display does not answer, or that none is set
};

// Defined by each platform's dialog.
DialogCheck CheckDialog();

// Where the dialog runner finds a program named without a folder (macOS's
// osascript), the one lookup that both showing a dialog and the diagnosis
// use: the first executable regular file of that name in a folder of PATH
// given by its full path. Folders relative to the working directory (an
// empty entry, ".", "bin") are passed over: the program decides whether to
// sign, so it must not be whatever lies in the folder the browser started
// the host in. Without PATH there is nothing to find. Empty when there is
// none.
std::string FindProgram(std::string_view program);

struct DisplayCheck {
  std::string Name;  // "WAYLAND_DISPLAY=wayland-0", "DISPLAY=:0"; empty when none is set
  Error Err;
};

// The display an X11 or Wayland program started from here would open, in
// GTK's order: Wayland when WAYLAND_DISPLAY names a socket that answers,
// else X11's DISPLAY. It answers when something accepts a connection on its
// socket; no protocol is spoken.
DisplayCheck CheckDisplay();

}  // namespace corvelle::confirm
