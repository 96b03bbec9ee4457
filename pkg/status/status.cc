#include "pkg/status/status.h"

#include <cctype>
#include <set>

namespace quarnel::status {

namespace {

class ComponentEvent final : public Event {
 public:
  explicit ComponentEvent(componentstatus::Event e) : e_(std::move(e)) {}
  tcommon::Map Attributes() const override { return e_.Attributes(); }
  const Error& Err() const override { return e_.Err(); }
  componentstatus::Status Status() const override { return e_.Status(); }
  std::chrono::system_clock::time_point Timestamp() const override { return e_.Timestamp(); }

 private:
  componentstatus::Event e_;
};

// The event aggregation makes when no child's event fits.
class SyntheticEvent final : public Event {
 public:
  SyntheticEvent(componentstatus::Status s, std::chrono::system_clock::time_point ts)
      : status_(s), timestamp_(ts), attributes_(tcommon::NewMap()) {}
  tcommon::Map Attributes() const override { return *attributes_; }
  const Error& Err() const override { return err_; }
  componentstatus::Status Status() const override { return status_; }
  std::chrono::system_clock::time_point Timestamp() const override { return timestamp_; }

 private:
  componentstatus::Status status_;
  Error err_;
  std::chrono::system_clock::time_point timestamp_;
  tdata::Owned<tcommon::Map> attributes_;
};

std::string LeafKey(const componentstatus::InstanceID& source) {
  std::string kind = source.Kind().String();
  for (char& c : kind) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return kind + ":" + source.ComponentID().String();
}

}  // namespace

EventPtr FromComponentEvent(const componentstatus::Event& event) { return std::make_shared<ComponentEvent>(event); }

AggregateStatus AggregateStatus::Clone(bool verbose) const {
  AggregateStatus out{.event = event};
  if (verbose) {
    for (const auto& [key, child] : component_status_map) out.component_status_map.emplace(key, child.Clone(true));
  }
  return out;
}

std::string ToKey(const Scope& scope) {
  if (scope == ScopeAll || scope == ScopeExtensions) return scope;
  return "pipeline:" + scope;
}

std::function<EventPtr(const AggregateStatus&)> NewAggregationFunc(ErrorPriority priority) {
  const Status first = priority == ErrorPriority::PermanentFirst ? Status::StatusPermanentError
                                                                 : Status::StatusRecoverableError;
  const Status second = priority == ErrorPriority::PermanentFirst ? Status::StatusRecoverableError
                                                                  : Status::StatusPermanentError;
  return [first, second](const AggregateStatus& node) -> EventPtr {
    std::set<Status> seen;
    for (const auto& [key, child] : node.component_status_map) seen.insert(child.Status());

    Status chosen = Status::StatusNone;
    if (seen.size() == 1) {
      chosen = *seen.begin();
    } else if (seen.contains(Status::StatusFatalError)) {
      chosen = Status::StatusFatalError;
    } else if (seen.contains(Status::StatusStarting)) {
      chosen = Status::StatusStarting;
    } else if (seen.contains(Status::StatusStopping) || seen.contains(Status::StatusStopped)) {
      chosen = Status::StatusStopping;
    } else if (seen.contains(first)) {
      chosen = first;
    } else if (seen.contains(second)) {
      chosen = second;
    }

    const bool is_error = componentstatus::StatusIsError(chosen);
    EventPtr latest;
    EventPtr matching;
    for (const auto& [key, child] : node.component_status_map) {
      const EventPtr& ev = child.event;
      if (!latest || ev->Timestamp() > latest->Timestamp()) latest = ev;
      if (ev->Status() != chosen) continue;
      if (!matching) {
        matching = ev;
      } else if (is_error ? ev->Timestamp() < matching->Timestamp() : ev->Timestamp() > matching->Timestamp()) {
        matching = ev;
      }
    }
    if (is_error && matching) return matching;
    if (latest && latest->Status() == chosen) return latest;
    return std::make_shared<SyntheticEvent>(chosen, latest ? latest->Timestamp() : std::chrono::system_clock::now());
  };
}

Aggregator::Aggregator(ErrorPriority priority)
    : aggregate_status_{.event = FromComponentEvent(componentstatus::NewEvent(Status::StatusNone))},
      aggregation_func_(NewAggregationFunc(priority)) {}

std::pair<std::optional<AggregateStatus>, bool> Aggregator::GetAggregateStatus(const Scope& scope,
                                                                               Verbosity verbosity) const {
  std::shared_lock lock(mu_);
  if (scope == ScopeAll) return {aggregate_status_.Clone(verbosity), true};
  auto it = aggregate_status_.component_status_map.find(ToKey(scope));
  if (it == aggregate_status_.component_status_map.end()) return {std::nullopt, false};
  return {it->second.Clone(verbosity), true};
}

void Aggregator::RecordStatus(const componentstatus::InstanceID& source, const componentstatus::Event& event) {
  RecordStatus(source, FromComponentEvent(event));
}

void Aggregator::RecordStatus(const componentstatus::InstanceID& source, EventPtr event) {
  std::unique_lock lock(mu_);
  const std::string leaf_key = LeafKey(source);
  if (source.Kind() == component::Kind::Extension()) {
    UpdateStatusLocked(ScopeExtensions, leaf_key, event);
  } else {
    source.AllPipelineIDs([&](const pipeline::ID& id) {
      UpdateStatusLocked(id.String(), leaf_key, event);
      return true;
    });
  }
  if (!aggregate_status_.component_status_map.empty()) {
    aggregate_status_.event = aggregation_func_(aggregate_status_);
  }
  NotifySubscribersLocked(ScopeAll, aggregate_status_);
}

void Aggregator::UpdateStatusLocked(const Scope& scope, const std::string& leaf_key, const EventPtr& event) {
  AggregateStatus& node = aggregate_status_.component_status_map[ToKey(scope)];
  node.component_status_map[leaf_key] = AggregateStatus{.event = event};
  node.event = aggregation_func_(node);
  NotifySubscribersLocked(scope, node);
}

void Aggregator::NotifySubscribersLocked(const Scope& scope, const AggregateStatus& node) {
  if (closed_) return;
  auto it = subscriptions_.find(ToKey(scope));
  if (it == subscriptions_.end()) return;
  for (Subscription& sub : it->second) {
    (void)sub.queue->TryPop();  // only the newest state stays queued
    std::optional<AggregateStatus> item = node.Clone(sub.verbosity);
    sub.queue->TryPush(item);
  }
}

std::pair<std::shared_ptr<SubscriptionQueue>, UnsubscribeFunc> Aggregator::Subscribe(const Scope& scope,
                                                                                     Verbosity verbosity) {
  std::unique_lock lock(mu_);
  const std::string key = ToKey(scope);
  std::optional<AggregateStatus> current;
  if (scope == ScopeAll) {
    current = aggregate_status_.Clone(verbosity);
  } else if (auto it = aggregate_status_.component_status_map.find(key);
             it != aggregate_status_.component_status_map.end()) {
    current = it->second.Clone(verbosity);
  }
  auto queue = std::make_shared<SubscriptionQueue>(1);
  const uint64_t id = next_subscription_id_++;
  subscriptions_[key].push_back(Subscription{.id = id, .queue = queue, .verbosity = verbosity});
  queue->TryPush(current);
  if (closed_) queue->Close();
  UnsubscribeFunc unsubscribe = [this, key, id] {
    std::unique_lock lock(mu_);
    auto it = subscriptions_.find(key);
    if (it == subscriptions_.end()) return;
    std::erase_if(it->second, [id](const Subscription& s) { return s.id == id; });
    if (it->second.empty()) subscriptions_.erase(it);
  };
  return {queue, unsubscribe};
}

void Aggregator::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  for (auto& [key, subs] : subscriptions_) {
    for (Subscription& sub : subs) sub.queue->Close();
  }
}

}  // namespace quarnel::status
