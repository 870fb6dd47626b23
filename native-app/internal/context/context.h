// An immutable request context: a chain of (key, value) pairs plus a
// cancellation signal. Keys are addresses of objects that their package
// keeps private, so nobody else can read or forge a package's values.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <utility>

#include "base/error.h"

namespace corvelle::context {

inline const Error kCanceled = NewError("context canceled");

// A key for values of type T. Define one as a private object of the package
// that owns the value: `const context::Key<std::string> originKey;`.
template <class T>
class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
};

class Context {
 public:
  // The empty context: no values, never cancelled.
  static Context Background() { return Context(); }

  // A child that also holds `value` under `key`; it hides any earlier value
  // under the same key.
  template <class T>
  Context WithValue(const Key<T>& key, T value) const {
    auto node = std::make_shared<Node>();
    node->parent = node_;
    node->key = &key;
    node->value = std::make_shared<const T>(std::move(value));
    return Context(std::move(node), stop_);
  }

  // The nearest value under key, or nullptr.
  template <class T>
  const T* Value(const Key<T>& key) const {
    for (const Node* n = node_.get(); n; n = n->parent.get()) {
      if (n->key == &key) return static_cast<const T*>(n->value.get());
    }
    return nullptr;
  }

  // Stops when the context is cancelled; never stops for Background.
  std::stop_token StopToken() const { return stop_ ? stop_->source.get_token() : std::stop_token(); }
  bool Done() const { return stop_ && stop_->source.stop_requested(); }
  // kCanceled once cancelled, the null error before.
  Error Err() const { return Done() ? kCanceled : Error(); }

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);

  // Cancellation state shared by a context and every child without its own.
  struct Stop {
    std::stop_source source;
    // Forwards the parent's cancellation; destroyed with this state.
    std::unique_ptr<std::stop_callback<std::function<void()>>> fromParent;
    std::shared_ptr<Stop> parent;  // keeps the parent's source alive
  };
  struct Node {
    std::shared_ptr<const Node> parent;
    const void* key = nullptr;
    std::shared_ptr<const void> value;
  };

  Context() = default;
  Context(std::shared_ptr<const Node> node, std::shared_ptr<Stop> stop)
      : node_(std::move(node)), stop_(std::move(stop)) {}

  std::shared_ptr<const Node> node_;
  std::shared_ptr<Stop> stop_;
};

// A child of parent that is cancelled when the returned function is called or
// when the parent is cancelled, whichever comes first.
std::pair<Context, std::function<void()>> WithCancel(const Context& parent);

}  // namespace corvelle::context
