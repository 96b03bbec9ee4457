#include "pkg/status/status.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quarnel::status {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

const system_clock::time_point kBase = system_clock::time_point(seconds(1'700'000'000));

// An event with a chosen time, so that ordering rules can be checked exactly.
class TimedEvent final : public Event {
 public:
  TimedEvent(componentstatus::Status s, int at, Error err = {})
      : s_(s), err_(std::move(err)), ts_(kBase + seconds(at)) {}
  tcommon::Map Attributes() const override { return *attrs_; }
  const Error& Err() const override { return err_; }
  componentstatus::Status Status() const override { return s_; }
  system_clock::time_point Timestamp() const override { return ts_; }

 private:
  componentstatus::Status s_;
  Error err_;
  system_clock::time_point ts_;
  tdata::Owned<tcommon::Map> attrs_ = tcommon::NewMap();
};

EventPtr Ev(Status s, int at, Error err = {}) { return std::make_shared<TimedEvent>(s, at, std::move(err)); }

pipeline::ID P(const char* text) {
  pipeline::ID id;
  EXPECT_FALSE(id.UnmarshalText(text)) << text;
  return id;
}

componentstatus::InstanceID Receiver(const char* name, std::vector<pipeline::ID> pipelines) {
  return componentstatus::NewInstanceID(component::MustNewID(name), component::Kind::Receiver(), pipelines);
}

componentstatus::InstanceID Extension(const char* name) {
  return componentstatus::NewInstanceID(component::MustNewID(name), component::Kind::Extension());
}

std::vector<std::string> Keys(const AggregateStatus& node) {
  std::vector<std::string> out;
  for (const auto& [k, v] : node.component_status_map) out.push_back(k);
  return out;
}

// The priority and event-choice rules, one row per mixture of children.
// `want_event` is the index of the child whose event the node must carry,
// or -1 for a synthetic event stamped with the latest child time.
TEST(AggregationTest, PriorityAndEventChoice) {
  using S = Status;
  struct Child {
    Status s;
    int at;
  };
  struct Case {
    const char* name;
    ErrorPriority priority;
    std::vector<Child> children;
    Status want;
    int want_event;
  } cases[] = {
      {"all ok: newest ok",
       ErrorPriority::PermanentFirst,
       {{S::StatusOK, 1}, {S::StatusOK, 3}, {S::StatusOK, 2}},
       S::StatusOK,
       1},
      {"ok and two recoverable: earliest error",
       ErrorPriority::PermanentFirst,
       {{S::StatusOK, 9}, {S::StatusRecoverableError, 5}, {S::StatusRecoverableError, 4}},
       S::StatusRecoverableError,
       2},
      {"permanent first",
       ErrorPriority::PermanentFirst,
       {{S::StatusRecoverableError, 1}, {S::StatusPermanentError, 2}},
       S::StatusPermanentError,
       1},
      {"recoverable first",
       ErrorPriority::RecoverableFirst,
       {{S::StatusRecoverableError, 2}, {S::StatusPermanentError, 1}},
       S::StatusRecoverableError,
       0},
      {"fatal beats starting and stopping",
       ErrorPriority::RecoverableFirst,
       {{S::StatusStarting, 1}, {S::StatusFatalError, 3}, {S::StatusStopping, 2}, {S::StatusFatalError, 4}},
       S::StatusFatalError,
       1},
      {"starting beats stopping and errors",
       ErrorPriority::PermanentFirst,
       {{S::StatusStopped, 1}, {S::StatusPermanentError, 2}, {S::StatusStarting, 3}},
       S::StatusStarting,
       2},
      {"starting older than latest: synthetic",
       ErrorPriority::PermanentFirst,
       {{S::StatusStarting, 1}, {S::StatusOK, 5}},
       S::StatusStarting,
       -1},
      {"ok and stopped: synthetic stopping",
       ErrorPriority::PermanentFirst,
       {{S::StatusOK, 1}, {S::StatusStopped, 7}},
       S::StatusStopping,
       -1},
      {"stopping is latest: carried itself",
       ErrorPriority::PermanentFirst,
       {{S::StatusStopped, 1}, {S::StatusStopping, 7}, {S::StatusPermanentError, 3}},
       S::StatusStopping,
       1},
      {"all stopped",
       ErrorPriority::PermanentFirst,
       {{S::StatusStopped, 1}, {S::StatusStopped, 2}},
       S::StatusStopped,
       1},
      {"none and ok: synthetic none",
       ErrorPriority::PermanentFirst,
       {{S::StatusNone, 1}, {S::StatusOK, 2}},
       S::StatusNone,
       -1},
      {"none is latest: carried itself",
       ErrorPriority::PermanentFirst,
       {{S::StatusOK, 1}, {S::StatusNone, 2}},
       S::StatusNone,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AggregateStatus node;
    std::vector<EventPtr> events;
    int latest = 0;
    for (size_t i = 0; i < c.children.size(); ++i) {
      events.push_back(Ev(c.children[i].s, c.children[i].at, Error::New("e" + std::to_string(i))));
      node.component_status_map["c" + std::to_string(i)] = AggregateStatus{.event = events.back()};
      latest = std::max(latest, c.children[i].at);
    }
    EventPtr got = NewAggregationFunc(c.priority)(node);
    EXPECT_EQ(got->Status(), c.want);
    if (c.want_event >= 0) {
      EXPECT_EQ(got, events[c.want_event]);
    } else {
      for (const EventPtr& e : events) EXPECT_NE(got, e);
      EXPECT_EQ(got->Timestamp(), kBase + seconds(latest));
      EXPECT_FALSE(got->Err());
      EXPECT_EQ(got->Attributes().Len(), 0);
    }
  }
}

TEST(AggregatorTest, NewAggregatorHasOnlyTheRoot) {
  auto before = system_clock::now();
  Aggregator agg(ErrorPriority::PermanentFirst);
  auto [root, found] = agg.GetAggregateStatus(ScopeAll, kVerbose);
  ASSERT_TRUE(found);
  EXPECT_EQ(root->Status(), Status::StatusNone);
  EXPECT_GE(root->Timestamp(), before);
  EXPECT_TRUE(root->component_status_map.empty());
  for (const char* scope : {"extensions", "traces", "pipeline:traces"}) {
    auto [node, ok] = agg.GetAggregateStatus(scope, kVerbose);
    EXPECT_FALSE(ok) << scope;
    EXPECT_FALSE(node.has_value()) << scope;
  }
}

TEST(AggregatorTest, TreeShapeAndCopies) {
  Aggregator agg(ErrorPriority::PermanentFirst);
  EventPtr ok = Ev(Status::StatusOK, 1);
  agg.RecordStatus(Receiver("otlp", {P("traces"), P("metrics/x")}), ok);
  EventPtr failed = Ev(Status::StatusRecoverableError, 2, Error::New("refused"));
  agg.RecordStatus(componentstatus::NewInstanceID(component::MustNewIDWithName("debug", "2"),
                                                  component::Kind::Exporter(), {P("traces")}),
                   failed);
  agg.RecordStatus(Extension("opamp"), Ev(Status::StatusOK, 3));
  // A non-extension serving no pipeline touches only the root.
  agg.RecordStatus(Receiver("lonely", {}), Ev(Status::StatusFatalError, 4));

  auto [root, found] = agg.GetAggregateStatus(ScopeAll, kVerbose);
  ASSERT_TRUE(found);
  EXPECT_EQ(Keys(*root), (std::vector<std::string>{"extensions", "pipeline:metrics/x", "pipeline:traces"}));
  EXPECT_EQ(root->event, failed);
  const AggregateStatus& traces = root->component_status_map.at("pipeline:traces");
  EXPECT_EQ(Keys(traces), (std::vector<std::string>{"exporter:debug/2", "receiver:otlp"}));
  EXPECT_EQ(traces.event, failed);
  EXPECT_EQ(traces.component_status_map.at("receiver:otlp").event, ok);
  EXPECT_EQ(Keys(root->component_status_map.at("pipeline:metrics/x")), (std::vector<std::string>{"receiver:otlp"}));
  EXPECT_EQ(Keys(root->component_status_map.at("extensions")), (std::vector<std::string>{"extension:opamp"}));

  auto [concise, ok_concise] = agg.GetAggregateStatus("traces", kConcise);
  ASSERT_TRUE(ok_concise);
  EXPECT_EQ(concise->event, failed);
  EXPECT_TRUE(concise->component_status_map.empty());
  auto [verbose, ok_verbose] = agg.GetAggregateStatus("metrics/x", kVerbose);
  ASSERT_TRUE(ok_verbose);
  EXPECT_TRUE(verbose->component_status_map.at("receiver:otlp").component_status_map.empty());

  // A later event replaces the leaf and re-aggregates its pipeline and the root.
  EventPtr recovered = Ev(Status::StatusOK, 5);
  agg.RecordStatus(componentstatus::NewInstanceID(component::MustNewIDWithName("debug", "2"),
                                                  component::Kind::Exporter(), {P("traces")}),
                   recovered);
  auto [after, found_after] = agg.GetAggregateStatus(ScopeAll, kConcise);
  ASSERT_TRUE(found_after);
  EXPECT_EQ(after->event, recovered);
}

TEST(AggregatorTest, ComponentEventsAreKeptAsDelivered) {
  Aggregator agg(ErrorPriority::PermanentFirst);
  componentstatus::Event e = componentstatus::NewPermanentErrorEvent(Error::New("bad disk"));
  agg.RecordStatus(Extension("file_storage"), e);
  auto [node, found] = agg.GetAggregateStatus(ScopeExtensions, kConcise);
  ASSERT_TRUE(found);
  EXPECT_EQ(node->Status(), Status::StatusPermanentError);
  EXPECT_EQ(node->Err().Message(), "bad disk");
  EXPECT_EQ(node->Timestamp(), e.Timestamp());
}

TEST(AggregatorTest, SubscriptionsKeepOnlyTheNewestState) {
  Aggregator agg(ErrorPriority::PermanentFirst);
  auto [missing, unsub_missing] = agg.Subscribe("logs", kConcise);
  auto [all, unsub_all] = agg.Subscribe(ScopeAll, kVerbose);

  auto first_missing = missing->TryPop();
  ASSERT_TRUE(first_missing.has_value());
  EXPECT_FALSE(first_missing->has_value());  // the node does not exist yet
  auto first_all = all->TryPop();
  ASSERT_TRUE(first_all.has_value() && first_all->has_value());
  EXPECT_EQ((*first_all)->Status(), Status::StatusNone);

  EventPtr starting = Ev(Status::StatusStarting, 1);
  EventPtr ok = Ev(Status::StatusOK, 2);
  agg.RecordStatus(Receiver("filelog", {P("logs")}), starting);
  agg.RecordStatus(Receiver("filelog", {P("logs")}), ok);

  auto logs = missing->TryPop();
  ASSERT_TRUE(logs.has_value() && logs->has_value());
  EXPECT_EQ((*logs)->event, ok);
  EXPECT_TRUE((*logs)->component_status_map.empty());
  EXPECT_FALSE(missing->TryPop().has_value());
  auto root = all->TryPop();
  ASSERT_TRUE(root.has_value() && root->has_value());
  EXPECT_EQ((*root)->event, ok);
  EXPECT_EQ(Keys(**root), std::vector<std::string>{"pipeline:logs"});

  // After unsubscribing, the queue gets nothing more (and stays open).
  unsub_missing();
  unsub_missing();
  agg.RecordStatus(Receiver("filelog", {P("logs")}), Ev(Status::StatusStopping, 3));
  EXPECT_FALSE(missing->TryPop().has_value());
  EXPECT_FALSE(missing->Closed());
  EXPECT_TRUE(all->TryPop().has_value());
  unsub_all();
}

TEST(AggregatorTest, CloseEndsEverySubscription) {
  Aggregator agg(ErrorPriority::RecoverableFirst);
  auto [a, unsub_a] = agg.Subscribe(ScopeAll, kConcise);
  auto [b, unsub_b] = agg.Subscribe(ScopeExtensions, kConcise);
  ASSERT_TRUE(a->TryPop().has_value());
  ASSERT_TRUE(b->TryPop().has_value());

  std::optional<std::optional<AggregateStatus>> seen = AggregateStatus{};
  std::thread reader([&, q = a] { seen = q->Pop(); });
  agg.Close();
  reader.join();
  EXPECT_FALSE(seen.has_value());  // the end of the queue
  EXPECT_FALSE(b->Pop().has_value());

  // A record after Close still updates the tree but reaches no queue.
  agg.RecordStatus(Extension("opamp"), Ev(Status::StatusOK, 1));
  EXPECT_FALSE(a->TryPop().has_value());
  auto [node, found] = agg.GetAggregateStatus(ScopeExtensions, kConcise);
  EXPECT_TRUE(found);
  unsub_a();
  unsub_b();
}

}  // namespace
}  // namespace quarnel::status
