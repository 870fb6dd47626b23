// Completes a leaf certificate's chain of issuers from certificates already
// downloaded and from the CA Issuers URLs of the certificates' Authority
// Information Access extensions. Downloads are cached for the builder's life,
// which in the host is the whole process.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "context/context.h"
#include "x509/certificate.h"

namespace corvelle::chain {

// The leaf's issuer first, then that certificate's issuer, and so on; never
// the leaf itself.
using Chain = std::vector<x509::CertificatePtr>;

// Downloads the content behind a URL.
using Fetcher =
    std::function<Result<x509::Bytes>(const context::Context& ctx, const std::string& url)>;

class Builder {
 public:
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // The leaf's issuers, nearest first, at most six of them. Never fails: a
  // chain that cannot be completed comes back shorter or empty. Safe to call
  // from several threads at once.
  Chain Build(const context::Context& ctx, const x509::CertificatePtr& leaf);

 private:
  friend std::shared_ptr<Builder> NewBuilder(Fetcher fetch);
  explicit Builder(Fetcher fetch) : fetch_(std::move(fetch)) {}

  x509::CertificatePtr findIssuerViaAIA(const context::Context& ctx, const x509::Certificate& cert,
                                        std::vector<x509::CertificatePtr>& pool);
  std::vector<x509::CertificatePtr> certificatesAt(const context::Context& ctx,
                                                   const std::string& url);

  const Fetcher fetch_;
  std::mutex mu_;  // guards cache_; never held during a download or a parse
  // Keyed by the URL exactly as the certificate states it. An empty list
  // remembers a download that held nothing usable; failed downloads are not
  // remembered, so they are tried again.
  std::unordered_map<std::string, std::vector<x509::CertificatePtr>> cache_;
};

std::shared_ptr<Builder> NewBuilder(Fetcher fetch);

struct HTTPResponse {
  long status = 0;
  x509::Bytes body;
};

// An HTTP client over libcurl that follows up to 10 redirects, only to http
// and https URLs. Immutable; one client serves any number of threads.
class HTTPClient {
 public:
  // `timeout` bounds a whole request: connecting, redirects, headers and body.
  explicit HTTPClient(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  // GETs `url` and keeps at most `maxBody` bytes of the body; the rest is
  // dropped without an error. Fails on transport errors, on the time limit
  // and as soon as `ctx` is cancelled, which the error then wraps.
  Result<HTTPResponse> Get(const context::Context& ctx, const std::string& url,
                           std::size_t maxBody) const;

 private:
  const std::chrono::milliseconds timeout_;
};

// A client with a 5-second limit per request.
std::shared_ptr<const HTTPClient> DefaultHTTPClient();

// A Fetcher that GETs http and https URLs with `client`, keeps at most 1 MiB
// of the body and fails on any status but 200.
Fetcher HTTPFetcher(std::shared_ptr<const HTTPClient> client);

}  // namespace corvelle::chain
