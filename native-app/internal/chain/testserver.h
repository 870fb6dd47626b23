// A loopback HTTP server for the chain tests: serves bodies, statuses,
// redirects and requests that never get an answer, and counts the requests
// per path so that a test can tell a download from a cache hit.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

namespace corvelle::chain::testing {

class TestServer {
 public:
  TestServer();  // listening on 127.0.0.1 at a free port
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // "http://127.0.0.1:<port><path>"
  std::string URL(const std::string& path) const;

  void Serve(const std::string& path, std::string body, int status = 200);
  void Redirect(const std::string& path, const std::string& location);
  // Requests for `path` are accepted but get no answer until the server stops.
  void Hang(const std::string& path);

  int Requests(const std::string& path) const;

 private:
  struct Route {
    int status = 200;
    std::string body;
    std::string location;
    bool hang = false;
  };
  void handle(const httplib::Request& request, httplib::Response& response);

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable stopping_;
  bool stopped_ = false;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> requests_;
};

}  // namespace corvelle::chain::testing
