// The browser's side of the channel, for whole-program tests of the host:
// frames out, answers in, and the page's own check of a signature.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "x509/certificate.h"

namespace corvelle::testwire {

// payload as one frame: its length in the machine's byte order, then itself.
std::string frame(const std::string& payload);
// A request as one frame.
std::string request(const nlohmann::json& r);
// Every complete frame of out, parsed.
std::vector<nlohmann::json> answers(const std::string& out);

x509::Bytes sha256(std::string_view text);

// Whether a signature (base64) over digest verifies with the public key of
// a certificate (base64 DER), as the page would check it.
bool verifies(const nlohmann::json& certificateDER, const x509::Bytes& digest,
              const nlohmann::json& signature);

// The host at `host` made available as `folder`/corvelle-host (a hard link
// where the file system allows, else a copy), so that a test can put a
// dialog program of its own beside it: the host runs only the one beside
// itself. Returns the new path.
std::string hostIn(const std::string& folder, const std::string& host);

// A fake dialog program in `folder`: a shell script with this body.
void writeDialog(const std::string& folder, const std::string& body);

}  // namespace corvelle::testwire
