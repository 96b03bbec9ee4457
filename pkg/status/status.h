// Aggregation of component status events into a tree: one root for the whole
// agent, one node per pipeline plus one for all extensions, one leaf per
// component instance. Each node carries one event chosen from its children.
//
//   status::Aggregator agg(status::ErrorPriority::PermanentFirst);
//   agg.RecordStatus(source, event);
//   auto [node, found] = agg.GetAggregateStatus("traces", status::kConcise);
//   auto [queue, unsubscribe] = agg.Subscribe(status::ScopeAll, status::kVerbose);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "component/componentstatus/status.h"
#include "internal/base/error.h"
#include "internal/base/queue.h"
#include "tdata/tcommon/value.h"

namespace quarnel::status {

using componentstatus::Status;

// The view of one status event. Events are not changed after creation and
// are shared between the nodes of a tree and the copies handed to readers.
class Event {
 public:
  virtual ~Event() = default;
  virtual tcommon::Map Attributes() const = 0;
  virtual const Error& Err() const = 0;
  virtual componentstatus::Status Status() const = 0;
  virtual std::chrono::system_clock::time_point Timestamp() const = 0;
};
using EventPtr = std::shared_ptr<const Event>;

// A component status event as the service delivers it.
EventPtr FromComponentEvent(const componentstatus::Event& event);

// One node of the tree: its own event and, for a verbose copy of an inner
// node, its children by key.
struct AggregateStatus {
  EventPtr event{};
  std::map<std::string, AggregateStatus> component_status_map{};

  tcommon::Map Attributes() const { return event->Attributes(); }
  const Error& Err() const { return event->Err(); }
  componentstatus::Status Status() const { return event->Status(); }
  std::chrono::system_clock::time_point Timestamp() const { return event->Timestamp(); }

  // A new node sharing the event; with verbose, a copy of every child too.
  AggregateStatus Clone(bool verbose) const;
};

// The empty text is the whole tree, "extensions" the extensions, any other
// text a pipeline ID's text form ("traces", "metrics/x").
using Scope = std::string;
inline const Scope ScopeAll = "";
inline const Scope ScopeExtensions = "extensions";

// Verbosity: false for a node with its own event only, true for its subtree.
using Verbosity = bool;
inline constexpr Verbosity kConcise = false;
inline constexpr Verbosity kVerbose = true;

// Which error status wins when both occur among the children.
enum class ErrorPriority : int {
  PermanentFirst = 0,
  RecoverableFirst = 1,
};

// The key of a scope in the root's map.
std::string ToKey(const Scope& scope);

// A subscription's queue: nullopt items mean "the node does not exist yet".
using SubscriptionQueue = BoundedQueue<std::optional<AggregateStatus>>;
using UnsubscribeFunc = std::function<void()>;

class Aggregator {
 public:
  explicit Aggregator(ErrorPriority priority);
  Aggregator(const Aggregator&) = delete;
  Aggregator& operator=(const Aggregator&) = delete;

  // A copy of the node for scope and whether it exists.
  std::pair<std::optional<AggregateStatus>, bool> GetAggregateStatus(const Scope& scope, Verbosity verbosity) const;

  void RecordStatus(const componentstatus::InstanceID& source, const componentstatus::Event& event);
  void RecordStatus(const componentstatus::InstanceID& source, EventPtr event);

  // The queue holds the node's current copy at once (or nullopt when the
  // node is missing), then only the newest copy after each change.
  std::pair<std::shared_ptr<SubscriptionQueue>, UnsubscribeFunc> Subscribe(const Scope& scope, Verbosity verbosity);

  // Closes every subscription's queue; later records reach no queue.
  void Close();

 private:
  struct Subscription {
    uint64_t id;
    std::shared_ptr<SubscriptionQueue> queue;
    Verbosity verbosity;
  };

  void UpdateStatusLocked(const Scope& scope, const std::string& leaf_key, const EventPtr& event);
  void NotifySubscribersLocked(const Scope& scope, const AggregateStatus& node);

  mutable std::shared_mutex mu_;
  AggregateStatus aggregate_status_;
  std::map<std::string, std::vector<Subscription>> subscriptions_;
  std::function<EventPtr(const AggregateStatus&)> aggregation_func_;
  uint64_t next_subscription_id_ = 0;
  bool closed_ = false;
};

// The aggregation rule: a node's event from its (at least one) children.
std::function<EventPtr(const AggregateStatus&)> NewAggregationFunc(ErrorPriority priority);

}  // namespace quarnel::status
