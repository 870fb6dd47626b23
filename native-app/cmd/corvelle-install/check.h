// corvelle-install --check: whether this user's browsers can start
// corvelle-host, and what the host finds when started, one line a finding.
// Changes nothing.
#pragma once

#include <string>
#include <vector>

namespace corvelle::installer {

// Prints the findings on standard output, each line starting with its
// weight ("ok:", "info:", "aviso:", "erro:") and the last one summing up.
// Returns 0 when the host would work in at least one browser this user runs
// (Firefox among them), for every extension ID given to that browser's
// family (Chromium extension IDs, Firefox add-on IDs), each browser judging
// its manifest by its own rules and starting the program that manifest
// names; 1 otherwise, or when the folders cannot be worked out (said on
// standard error). Run as root with another user's folders, it opens
// nothing of theirs and says so.
int Check(const std::vector<std::string>& extensionIDs, const std::vector<std::string>& addonIDs);

}  // namespace corvelle::installer
