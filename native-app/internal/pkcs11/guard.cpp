#include "pkcs11/guard.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace corvelle::pkcs11 {
namespace {

// One lock and one condition for every module's calls: a caller waits for
// its call to end, or for the process to end.
struct hub {
  std::mutex mu;
  std::condition_variable ended;
  bool stopping = false;
};

// Never destroyed: at exit, threads stuck in modules or idle in their
// queues may still hold or wait on it.
hub& theHub() {
  static hub* const h = new hub;
  return *h;
}

std::atomic<bool> stuck{false};

struct job {
  std::function<void()> call;
  bool done = false;
};

}  // namespace

// The module's thread and its queue of calls, shared with the thread so
// that a thread that outlives its Calls finds them still there.
class moduleThread {
 public:
  std::deque<std::shared_ptr<job>> queue;
  std::condition_variable work;
  std::thread thread;
  bool quit = false;
  bool stuckInside = false;  // given up while a call was running
  Error givenUp;

  // Runs calls until told to quit.
  static void serve(std::shared_ptr<moduleThread> self) {
    hub& h = theHub();
    std::unique_lock lock(h.mu);
    for (;;) {
      self->work.wait(lock, [&] { return self->quit || !self->queue.empty(); });
      if (self->queue.empty()) return;
      std::shared_ptr<job> next = std::move(self->queue.front());
      self->queue.pop_front();
      lock.unlock();
      next->call();
      lock.lock();
      next->done = true;
      h.ended.notify_all();
    }
  }
};

Calls::Calls() : thread_(std::make_shared<moduleThread>()) {}

Calls::~Calls() {
  hub& h = theHub();
  std::unique_lock lock(h.mu);
  if (!thread_->thread.joinable()) return;
  thread_->quit = true;
  thread_->work.notify_all();
  if (thread_->stuckInside) {
    // Perhaps stuck in the module for good; it keeps what it uses alive.
    thread_->thread.detach();
    return;
  }
  lock.unlock();
  thread_->thread.join();
}

Error Calls::run(std::string_view function, std::function<void()> call,
                 std::chrono::milliseconds deadline) const {
  hub& h = theHub();
  std::unique_lock lock(h.mu);
  if (thread_->givenUp) return thread_->givenUp;
  if (h.stopping) return NewError(fmt::format("{} not called: the host is ending", function));
  if (!thread_->thread.joinable()) {
    try {
      thread_->thread = std::thread(moduleThread::serve, thread_);
    } catch (const std::system_error& e) {
      return NewError(fmt::format("{} not called: no thread for it: {}", function, e.what()));
    }
  }
  auto j = std::make_shared<job>(job{.call = std::move(call), .done = false});
  thread_->queue.push_back(j);
  thread_->work.notify_one();
  const bool ended = h.ended.wait_for(lock, deadline, [&] { return j->done || h.stopping; });
  if (j->done) return {};
  stuck.store(true);
  thread_->stuckInside = true;
  thread_->givenUp =
      ended ? NewError(fmt::format("{} given up: the host is ending", function))
            : NewError(fmt::format("{} did not return within {} s; module given up", function,
                                   std::chrono::duration_cast<std::chrono::seconds>(deadline).count()));
  return thread_->givenUp;
}

Error Calls::Reject(std::string_view function, std::string_view violation) const {
  std::lock_guard lock(theHub().mu);
  if (!thread_->givenUp) {
    thread_->givenUp = NewError(fmt::format("{}: {}; module given up", function, violation));
  }
  return thread_->givenUp;
}

Error Calls::GivenUp() const {
  std::lock_guard lock(theHub().mu);
  return thread_->givenUp;
}

void StopWaiting() {
  hub& h = theHub();
  std::lock_guard lock(h.mu);
  h.stopping = true;
  h.ended.notify_all();
}

bool CallStuck() { return stuck.load(); }

}  // namespace corvelle::pkcs11
