#include "certfit.h"

#include <algorithm>

#include "messaging/json.h"

namespace corvelle::app {
namespace {

std::size_t encodedSize(const messaging::CertificateInfo& info) { return messaging::json::Marshal(info).size(); }

// The issuer chains by their size in the answer, largest first; the list's
// order among equals.
std::vector<std::size_t> chainsLargestFirst(const std::vector<messaging::CertificateInfo>& certs) {
  std::vector<std::size_t> sizes(certs.size());
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < certs.size(); ++i) {
    if (certs[i].ChainDER.empty()) continue;
    for (const std::string& der : certs[i].ChainDER) sizes[i] += der.size();
    order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
  return order;
}

}  // namespace

leftOut fitToFrame(messaging::Response& resp, std::size_t limit) {
  leftOut out;
  // Encoding the whole answer again after every step would cost seconds on
  // a list of hundreds; an identity's share is its own encoding and a comma.
  std::size_t size = messaging::json::Marshal(resp).size();
  if (size <= limit) return out;
  for (std::size_t i : chainsLargestFirst(resp.Certificates)) {
    if (size <= limit) break;
    messaging::CertificateInfo& info = resp.Certificates[i];
    const std::size_t before = encodedSize(info);
    info.ChainDER.clear();
    size -= before - encodedSize(info);
    out.chainsOf.push_back(info.Subject);
  }
  while (!resp.Certificates.empty() && (size > limit || messaging::json::Marshal(resp).size() > limit)) {
    size -= std::min(size, encodedSize(resp.Certificates.back()) + 1);
    out.identities.push_back(resp.Certificates.back().Subject);
    resp.Certificates.pop_back();
  }
  return out;
}

}  // namespace corvelle::app
