// corvelle-system-manifest: writes, while the package is built, the browser
// manifest that the package installs for every user of the machine. It goes
// through the installer's own encoder, so the package's manifests and a
// per-user install's differ in nothing but the program's path and the
// extensions allowed.
//
// Usage: corvelle-system-manifest [--firefox] FOLDER HOST_PATH ID...
// With --firefox the IDs are Firefox add-on IDs and the manifest is
// Firefox's; else they are Chromium extension IDs.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "install/install.h"

int main(int argc, char** argv) {
  using namespace corvelle;
  const bool firefox = argc > 1 && std::string_view(argv[1]) == "--firefox";
  const int first = firefox ? 2 : 1;
  if (argc < first + 3) {
    fmt::print(stderr, "usage: corvelle-system-manifest [--firefox] FOLDER HOST_PATH ID...\n");
    return 2;
  }
  std::vector<std::string> ids;
  for (int i = first + 2; i < argc; ++i) {
    ids.push_back(firefox ? argv[i] : fmt::format("chrome-extension://{}/", argv[i]));
  }
  const install::Manifest manifest = firefox ? install::newFirefoxManifest(argv[first + 1], std::move(ids))
                                             : install::newManifest(argv[first + 1], std::move(ids));
  // A file of the build tree: the package's installer writes it into place.
  std::error_code ec;
  std::filesystem::create_directories(argv[first], ec);
  const std::filesystem::path path = std::filesystem::path(argv[first]) / install::manifestFileName;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << install::encodeManifest(manifest);
  out.close();
  if (ec || !out) {
    fmt::print(stderr, "corvelle-system-manifest: cannot write {}\n", path.string());
    return 1;
  }
  return 0;
}
