// A CERT answer always fits in one frame: an accountant's token or
// database can hold hundreds of identities, and an answer the channel
// cannot carry would leave the page with none.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "messaging/framing.h"
#include "messaging/protocol.h"

namespace corvelle::app {

// What an answer left out to fit, by the subjects of the certificates.
struct leftOut {
  std::vector<std::string> chainsOf;    // sent without their issuer chains
  std::vector<std::string> identities;  // not sent at all

  bool empty() const { return chainsOf.empty() && identities.empty(); }
};

// Makes resp fit in `limit` bytes of JSON: first the issuer chains go,
// largest first, then whole identities from the end of the list, each
// kept identity whole. The page can still sign with an identity whose chain
// is left out; one left out is missing from its list.
leftOut fitToFrame(messaging::Response& resp, std::size_t limit = messaging::maxMessageSize);

}  // namespace corvelle::app
