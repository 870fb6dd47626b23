// corvelle-system-manifest: writes, while the package is built, the browser
// manifest that the package installs for every user of the machine. It goes
// through the installer's own encoder, so the package's manifests and a
// per-user install's differ in nothing but the program's path and the
// extensions allowed.
//
// Usage: corvelle-system-manifest FOLDER HOST_PATH EXTENSION_ID...

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "install/install.h"

int main(int argc, char** argv) {
  using namespace corvelle;
  if (argc < 4) {
    fmt::print(stderr, "usage: corvelle-system-manifest FOLDER HOST_PATH EXTENSION_ID...\n");
    return 2;
  }
  std::vector<std::string> origins;
  for (int i = 3; i < argc; ++i) origins.push_back(fmt::format("chrome-extension://{}/", argv[i]));
  Result<std::string> written =
      install::writeManifestFile(argv[1], install::newManifest(argv[2], std::move(origins)));
  if (!written) {
    fmt::print(stderr, "corvelle-system-manifest: {}\n", written.error().text());
    return 1;
  }
  return 0;
}
