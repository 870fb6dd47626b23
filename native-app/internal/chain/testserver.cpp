#include "chain/testserver.h"

#include <chrono>
#include <stdexcept>

namespace corvelle::chain::testing {

TestServer::TestServer() {
  server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    handle(request, response);
  });
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test server: cannot bind 127.0.0.1");
  // The socket already listens; connections wait in its backlog until the
  // accept loop runs.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() is ignored until the loop runs, so a server dropped before then
  // would never be stopped and its thread never joined.
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestServer::~TestServer() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  stopping_.notify_all();
  server_.stop();
  thread_.join();
}

std::string TestServer::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void TestServer::Serve(const std::string& path, std::string body, int status) {
  std::lock_guard lock(mu_);
  routes_[path] = Route{status, std::move(body), {}, false};
}

void TestServer::Redirect(const std::string& path, const std::string& location) {
  std::lock_guard lock(mu_);
  routes_[path] = Route{302, {}, location, false};
}

void TestServer::Hang(const std::string& path) {
  std::lock_guard lock(mu_);
  routes_[path] = Route{200, {}, {}, true};
}

int TestServer::Requests(const std::string& path) const {
  std::lock_guard lock(mu_);
  const auto it = requests_.find(path);
  return it == requests_.end() ? 0 : it->second;
}

void TestServer::handle(const httplib::Request& request, httplib::Response& response) {
  std::unique_lock lock(mu_);
  ++requests_[request.path];
  const auto it = routes_.find(request.path);
  if (it == routes_.end()) {
    response.status = 404;
    return;
  }
  const Route route = it->second;
  if (route.hang) {
    // Bounded so that a test that forgets to stop cannot hold a thread forever.
    stopping_.wait_for(lock, std::chrono::seconds(60), [this] { return stopped_; });
    return;
  }
  response.status = route.status;
  if (!route.location.empty()) response.set_header("Location", route.location);
  response.set_content(route.body, "application/octet-stream");
}

}  // namespace corvelle::chain::testing
