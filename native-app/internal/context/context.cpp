/*
 * Derives a cancellable child context whose stop state also listens to the parent's, when there is
 * one.
 */
#include "context/context.h"

namespace corvelle::context {

std::pair<Context, std::function<void()>> WithCancel(const Context& parent) {
  auto stop = std::make_shared<Context::Stop>();
  if (parent.stop_) {
    stop->parent = parent.stop_;
    // The new state owns this callback, so capturing a shared_ptr here would form a cycle that
    // keeps it alive forever.
    std::weak_ptr<Context::Stop> weak = stop;
    stop->fromParent = std::make_unique<std::stop_callback<std::function<void()>>>(
        parent.stop_->source.get_token(), [weak] {
          if (auto s = weak.lock()) s->source.request_stop();
        });
  }
  std::weak_ptr<Context::Stop> weak = stop;
  std::function<void()> cancel = [weak] {
    if (auto s = weak.lock()) s->source.request_stop();
  };
  return {Context(parent.node_, std::move(stop)), std::move(cancel)};
}

}  // namespace corvelle::context
