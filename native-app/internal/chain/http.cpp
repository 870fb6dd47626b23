#include <dlfcn.h>

#include <algorithm>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/quote.h"
#include "chain/chain.h"
#include "chain/internal.h"

namespace corvelle::chain {
namespace {

#ifdef __APPLE__
constexpr const char* kLibcurl = "libcurl.4.dylib";
#else
constexpr const char* kLibcurl = "libcurl.so.4";
#endif

// libcurl is opened on the first download instead of being linked: most runs
// of the host download nothing, and loading libcurl with the TLS, compression
// and name-service libraries it needs costs more than the rest of start-up.
struct Curl {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL* curl, CURLoption option, ...);
  CURLcode (*easy_perform)(CURL* curl);
  CURLcode (*easy_getinfo)(CURL* curl, CURLINFO info, ...);
  void (*easy_cleanup)(CURL* curl);
  const char* (*easy_strerror)(CURLcode code);
};

Result<Curl> openCurl() {
  // Never closed: the library serves the rest of the process.
  void* lib = dlopen(kLibcurl, RTLD_NOW | RTLD_LOCAL);
  if (!lib) return Fail(NewError(fmt::format("chain: cannot load {}: {}", kLibcurl, dlerror())));
  Curl curl{};
  std::string missing;
  auto bind = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
    if (!fn && missing.empty()) missing = name;
  };
  bind(curl.global_init, "curl_global_init");
  bind(curl.easy_init, "curl_easy_init");
  bind(curl.easy_setopt, "curl_easy_setopt");
  bind(curl.easy_perform, "curl_easy_perform");
  bind(curl.easy_getinfo, "curl_easy_getinfo");
  bind(curl.easy_cleanup, "curl_easy_cleanup");
  bind(curl.easy_strerror, "curl_easy_strerror");
  if (!missing.empty()) {
    return Fail(NewError(fmt::format("chain: {} has no {}", kLibcurl, missing)));
  }
  if (const CURLcode code = curl.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return Fail(NewError(fmt::format("chain: curl_global_init: {}", curl.easy_strerror(code))));
  }
  return curl;
}

// The library and its global state, made once per process before the first
// handle; a function-local static makes that safe from any thread.
const Result<Curl>& loadCurl() {
  static const Result<Curl> curl = openCurl();
  return curl;
}

struct Transfer {
  const context::Context* ctx;
  std::size_t maxBody;
  x509::Bytes body;
  bool cut = false;  // the body went on past maxBody
};

std::size_t onBody(char* data, std::size_t, std::size_t size, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const std::size_t kept = std::min(size, t->maxBody - t->body.size());
  t->body.insert(t->body.end(), data, data + kept);
  // Taking less than offered ends the transfer; the caller knows why.
  if (kept < size) t->cut = true;
  return kept;
}

// Called often during a transfer and about once a second while waiting, so
// a cancelled request stops within a second.
int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(userdata)->ctx->Done() ? 1 : 0;
}

// Errors in the form "Get \"<url>\": <reason>", wrapping `cause` if any.
Error requestError(const std::string& url, const std::string& reason, Error cause = {}) {
  return WrapText(std::move(cause), fmt::format("Get {}: {}", Quote(url), reason));
}

}  // namespace

Result<HTTPResponse> HTTPClient::Get(const context::Context& ctx, const std::string& url,
                                     std::size_t maxBody) const {
  if (ctx.Done()) return Fail(requestError(url, ctx.Err().text(), ctx.Err()));
  const Result<Curl>& lib = loadCurl();
  if (!lib) return Fail(requestError(url, lib.error().text(), lib.error()));
  const Curl& api = *lib;
  std::unique_ptr<CURL, void (*)(CURL*)> curl(api.easy_init(), api.easy_cleanup);
  if (!curl) return Fail(requestError(url, "cannot create a libcurl handle"));

  Transfer transfer{&ctx, maxBody, {}};
  char reason[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  CURLcode set = CURLE_OK;
  // Every option matters: an old libcurl that ignored the protocol lists
  // would follow redirects to any scheme it knows.
  auto setopt = [&](CURLoption option, auto value) {
    if (set == CURLE_OK) set = api.easy_setopt(h, option, value);
  };
  setopt(CURLOPT_URL, url.c_str());
  setopt(CURLOPT_HTTPGET, 1L);
  setopt(CURLOPT_PROTOCOLS_STR, "http,https");
  setopt(CURLOPT_FOLLOWLOCATION, 1L);
  setopt(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  setopt(CURLOPT_MAXREDIRS, 10L);
  setopt(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  // Timeouts through signals would reach whichever thread; ours are polled.
  setopt(CURLOPT_NOSIGNAL, 1L);
  setopt(CURLOPT_ERRORBUFFER, reason);
  setopt(CURLOPT_WRITEFUNCTION, onBody);
  setopt(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  setopt(CURLOPT_NOPROGRESS, 0L);
  setopt(CURLOPT_XFERINFOFUNCTION, onProgress);
  setopt(CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
  if (set != CURLE_OK) return Fail(requestError(url, api.easy_strerror(set)));

  const CURLcode code = api.easy_perform(h);
  if (code == CURLE_ABORTED_BY_CALLBACK) {
    return Fail(requestError(url, ctx.Err().text(), ctx.Err()));
  }
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.cut)) {
    return Fail(requestError(url, reason[0] ? reason : api.easy_strerror(code)));
  }
  HTTPResponse response;
  if (const CURLcode info = api.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
      info != CURLE_OK) {
    return Fail(requestError(url, api.easy_strerror(info)));
  }
  response.body = std::move(transfer.body);
  return response;
}

std::shared_ptr<const HTTPClient> DefaultHTTPClient() {
  return std::make_shared<const HTTPClient>(std::chrono::seconds(5));
}

Fetcher HTTPFetcher(std::shared_ptr<const HTTPClient> client) {
  return [client = std::move(client)](const context::Context& ctx,
                                      const std::string& url) -> Result<x509::Bytes> {
    if (!url.starts_with("http://") && !url.starts_with("https://")) {
      return Fail(NewError(fmt::format("chain: unsupported AIA scheme in {}", Quote(url))));
    }
    auto response = client->Get(ctx, url, maxBodySize);
    if (!response) return Fail(response.error());
    if (response->status != 200) {
      return Fail(NewError(fmt::format("chain: GET {}: status {}", url, response->status)));
    }
    return std::move(response->body);
  };
}

}  // namespace corvelle::chain
