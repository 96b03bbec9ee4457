/*
 * Implements contexts as a tree of nodes that carry cancellation, a deadline and typed values.
 * Each derived node points to its parent and is not changed once built. Derive gives a node its
 * own stop source, linked to the parent's so that a cancel travels down but not up; value nodes
 * share the parent's source. Done and Err look at the stop source first and then compare the
 * deadline with the clock.
 */
#include "internal/base/context.h"

#include <thread>

namespace quarnel {

// Ownership runs upward: a node keeps its ancestors alive, and no node owns its children.
struct Context::Node {
  std::shared_ptr<const Node> parent;
  // Cancellation: the source of the nearest cancellable ancestor (or own).
  std::shared_ptr<std::stop_source> source;
  // Propagates the parent's cancellation to this node's source.
  std::unique_ptr<std::stop_callback<std::function<void()>>> link;
  std::optional<Clock::time_point> deadline;
  // Typed value, when this node carries one.
  std::optional<std::type_index> key;
  std::shared_ptr<const void> value;
};

Context Context::Background() {
  static const std::shared_ptr<const Node> root = [] {
    auto n = std::make_shared<Node>();
    // Without a stop state no stop is possible, so Derive sets up no link to such a parent.
    n->source = std::make_shared<std::stop_source>(std::nostopstate);
    return n;
  }();
  return Context(root);
}

std::pair<Context, Context::CancelFunc> Context::Derive(std::optional<Clock::time_point> deadline) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->source = std::make_shared<std::stop_source>();
  n->deadline = node_->deadline;
  // A deadline can only move closer: under a parent with 5 s left, asking for 10 s leaves 5 s.
  if (deadline && (!n->deadline || *deadline < *n->deadline)) n->deadline = deadline;
  std::stop_token parent_token = node_->source->get_token();
  if (parent_token.stop_possible()) {
    std::weak_ptr<std::stop_source> weak = n->source;
    // If the parent is already cancelled, the callback runs while it is being constructed, so the
    // child starts out cancelled.
    n->link = std::make_unique<std::stop_callback<std::function<void()>>>(parent_token, [weak] {
      if (auto s = weak.lock()) s->request_stop();
    });
  }
  std::weak_ptr<std::stop_source> weak = n->source;
  // The function holds no ownership; called after the last context using this source is gone, it
  // does nothing.
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->request_stop();
  };
  return {Context(std::move(n)), std::move(cancel)};
}

std::pair<Context, Context::CancelFunc> Context::WithCancel() const { return Derive(std::nullopt); }

std::pair<Context, Context::CancelFunc> Context::WithDeadline(Clock::time_point deadline) const {
  return Derive(deadline);
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(Clock::duration timeout) const {
  return Derive(Clock::now() + timeout);
}

Context Context::WithoutCancel() const {
  auto n = std::make_shared<Node>();
  // The parent stays linked for value lookup, while its deadline and stop source are left behind.
  n->parent = node_;
  n->source = std::make_shared<std::stop_source>(std::nostopstate);
  return Context(std::move(n));
}

Context Context::WithValueImpl(std::type_index key, std::shared_ptr<const void> v) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  // Sharing the source makes this context and its parent cancel together.
  n->source = node_->source;
  n->deadline = node_->deadline;
  n->key = key;
  n->value = std::move(v);
  return Context(std::move(n));
}

const void* Context::ValueImpl(std::type_index key) const {
  // Walks from this node to the root, so the nearest value hides an outer one of the same type.
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->key && *n->key == key) return n->value.get();
  }
  return nullptr;
}

bool Context::Done() const {
  return node_->source->stop_requested() || (node_->deadline && Clock::now() >= *node_->deadline);
}

Error Context::Err() const {
  // Tested first, so a context both cancelled and past its deadline reports Canceled.
  if (node_->source->stop_requested()) return Canceled();
  if (node_->deadline && Clock::now() >= *node_->deadline) return DeadlineExceeded();
  return Error();
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return node_->deadline; }

// Nothing here requests a stop when the deadline passes, so whoever waits on the token must watch
// Deadline() too, as Sleep does.
std::stop_token Context::StopToken() const { return node_->source->get_token(); }

bool Context::Sleep(Clock::duration d) const {
  // The lock is there for the wait alone. No one notifies; a stop request or the time ends it.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  auto until = Clock::now() + d;
  // With 3 s left and d of 10 s, this waits at most 3 s and returns false, as the full sleep can't
  // be had.
  if (node_->deadline && *node_->deadline < until) {
    cv.wait_until(lock, StopToken(), *node_->deadline, [] { return false; });
    return false;
  }
  cv.wait_until(lock, StopToken(), until, [] { return false; });
  return !node_->source->stop_requested();
}

const Error& Context::Canceled() {
  static const Error e = Error::Sentinel("context canceled");
  return e;
}

const Error& Context::DeadlineExceeded() {
  static const Error e = Error::Sentinel("context deadline exceeded");
  return e;
}

}  // namespace quarnel
