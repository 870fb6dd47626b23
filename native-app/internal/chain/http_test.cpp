/*
 * Runs the fetcher from HTTPFetcher end to end, with libcurl talking to a loopback TestServer.
 * Routes are registered first, then URLs go through the fetcher, and the tests compare the body or
 * error and, where it matters, the server's request count. Between them they cover statuses, the
 * size limit, redirects, the scheme check made ahead of a download, and cancellation before and
 * during a request.
 */
#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chain/chain.h"
#include "chain/internal.h"
#include "chain/testserver.h"

namespace corvelle::chain {
namespace {

using testing::TestServer;

std::string text(const x509::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(HTTPFetcherTest, ReturnsBodiesOfStatus200Only) {
  TestServer server;
  const std::string oneMiB(maxBodySize, 'x');
  server.Serve("/ok", "certificate bytes");
  server.Serve("/exact", oneMiB);
  // Four bytes past the limit: onBody keeps the first 1048576 and sets cut, and Get then accepts
  // the resulting write error, so the fetch succeeds with a truncated body.
  server.Serve("/long", oneMiB + "tail");
  server.Redirect("/moved", server.URL("/ok"));
  server.Serve("/error", "oops", 500);
  server.Serve("/unfollowed", "", 302);  // a redirect without a Location
  server.Redirect("/loop", server.URL("/loop"));
  // Fails inside libcurl, whose redirect protocols are limited to http and https; HTTPFetcher's
  // own scheme check sees just the first URL.
  server.Redirect("/ftp", "ftp://127.0.0.1/ok");

  const struct {
    const char* url;
    std::string wantBody;
    std::string wantError;  // exact; "*" for any transport error
  } cases[] = {
      {"/ok", "certificate bytes", ""},
      {"/exact", oneMiB, ""},
      {"/long", oneMiB, ""},
      {"/moved", "certificate bytes", ""},
      {"/missing", "", "chain: GET " + server.URL("/missing") + ": status 404"},
      {"/error", "", "chain: GET " + server.URL("/error") + ": status 500"},
      {"/unfollowed", "", "chain: GET " + server.URL("/unfollowed") + ": status 302"},
      {"/loop", "", "*"},
      {"/ftp", "", "*"},
  };
  const Fetcher fetch = HTTPFetcher(DefaultHTTPClient());
  for (const auto& tc : cases) {
    const std::string url = server.URL(tc.url);
    const auto got = fetch(context::Context::Background(), url);
    if (tc.wantError.empty()) {
      ASSERT_TRUE(got) << url << ": " << got.error().text();
      EXPECT_EQ(got->size(), tc.wantBody.size()) << url;
      // Compared as a bool so that a mismatch prints the URL and not bodies of up to 1 MiB.
      EXPECT_TRUE(text(*got) == tc.wantBody) << url;
    } else if (tc.wantError == "*") {
      ASSERT_FALSE(got) << url;
      EXPECT_THAT(got.error().text(), ::testing::StartsWith("Get \"" + url + "\": ")) << url;
    } else {
      ASSERT_FALSE(got) << url;
      EXPECT_EQ(got.error().text(), tc.wantError);
    }
  }
  EXPECT_EQ(server.Requests("/loop"), 11);  // the first request and 10 redirects
}

TEST(HTTPFetcherTest, RefusesOtherSchemesWithoutNetworkAccess) {
  const struct {
    std::string url;
    const char* want;
  } cases[] = {
      {"ldap://127.0.0.1/cn=CA", R"(chain: unsupported AIA scheme in "ldap://127.0.0.1/cn=CA")"},
      {"HTTP://127.0.0.1/ca.cer", R"(chain: unsupported AIA scheme in "HTTP://127.0.0.1/ca.cer")"},
      {"file:///etc/passwd", R"(chain: unsupported AIA scheme in "file:///etc/passwd")"},
      {"ftp://a\"b\n", R"(chain: unsupported AIA scheme in "ftp://a\"b\n")"},
      {"", R"(chain: unsupported AIA scheme in "")"},
  };
  const Fetcher fetch = HTTPFetcher(DefaultHTTPClient());
  for (const auto& tc : cases) {
    const auto got = fetch(context::Context::Background(), tc.url);
    ASSERT_FALSE(got) << tc.url;
    EXPECT_EQ(got.error().text(), tc.want);
  }
}

TEST(HTTPFetcherTest, StopsWhenTheContextIsCancelled) {
  TestServer server;
  server.Hang("/slow");
  const Fetcher fetch = HTTPFetcher(DefaultHTTPClient());

  // Get looks at the context before it creates a handle, so the server must count no request.
  auto [before, cancelBefore] = context::WithCancel(context::Context::Background());
  cancelBefore();
  const auto early = fetch(before, server.URL("/slow"));
  ASSERT_FALSE(early);
  EXPECT_TRUE(Is(early.error(), context::kCanceled)) << early.error().text();
  EXPECT_EQ(server.Requests("/slow"), 0);

  auto [during, cancelDuring] = context::WithCancel(context::Context::Background());
  // Cancels once the server has counted the request, so the transfer is under way and has to be
  // stopped by onProgress.
  std::thread canceller([&server, cancel = cancelDuring] {
    while (server.Requests("/slow") == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel();
  });
  const auto late = fetch(during, server.URL("/slow"));
  // Joined before the assertion, which returns on failure: destroying a joinable std::thread ends
  // the process.
  canceller.join();
  ASSERT_FALSE(late);
  // Had the request run into the client's time limit instead, the error
  // would not wrap the cancellation.
  EXPECT_TRUE(Is(late.error(), context::kCanceled)) << late.error().text();
}

}  // namespace
}  // namespace corvelle::chain
