/*
 * Checks the status texts, how events are built and share their attribute map, the canonical form
 * of instance identities, and delivery of a report through a host. P parses text into pipeline IDs
 * for NewInstanceID and WithPipelines, and Visit reads the resulting set back in order. The map
 * tests compare GetOrig() results, which tells one shared map from two maps with equal content.
 * The two host types differ in whether they offer Reporter, and so in whether ReportStatus
 * delivers.
 */
#include "component/componentstatus/status.h"

#include <gtest/gtest.h>

#include <vector>

namespace quarnel::componentstatus {
namespace {

// A text that does not parse fails the test but does not stop it: the caller goes on with the ID
// as it was left.
pipeline::ID P(const char* text) {
  pipeline::ID id;
  EXPECT_TRUE(id.UnmarshalText(text).ok()) << text;
  return id;
}

// Returning true keeps the iteration going to the end, so the result holds the whole set in
// visiting order.
std::vector<std::string> Visit(const InstanceID& id) {
  std::vector<std::string> out;
  id.AllPipelineIDs([&](const pipeline::ID& p) {
    out.push_back(p.String());
    return true;
  });
  return out;
}

TEST(StatusTest, TextsAndErrorStatuses) {
  // 9 and -1 name no enumerator. The cast is still well defined because Status has int32_t as its
  // fixed underlying type.
  const std::pair<int, const char*> texts[] = {
      {0, "StatusNone"},           {1, "StatusStarting"},   {2, "StatusOK"},       {3, "StatusRecoverableError"},
      {4, "StatusPermanentError"}, {5, "StatusFatalError"}, {6, "StatusStopping"}, {7, "StatusStopped"},
      {9, "StatusNone"},           {-1, "StatusNone"},
  };
  for (const auto& [v, text] : texts) EXPECT_EQ(StatusString(static_cast<Status>(v)), text) << v;
  // The range also takes in 8, which the table above leaves out, and both values outside the enum.
  for (int v = -1; v <= 9; ++v) {
    bool expected = v == 3 || v == 4 || v == 5;
    EXPECT_EQ(StatusIsError(static_cast<Status>(v)), expected) << v;
  }
}

TEST(EventTest, Construction) {
  // Read before the event is made, so that its timestamp can be bounded from below here and from
  // above by a later reading.
  auto before = std::chrono::system_clock::now();
  Event ok = NewEvent(Status::StatusOK);
  EXPECT_EQ(ok.Status(), Status::StatusOK);
  EXPECT_FALSE(ok.Err());
  EXPECT_EQ(ok.Attributes().Len(), 0);
  EXPECT_GE(ok.Timestamp(), before);
  EXPECT_LE(ok.Timestamp(), std::chrono::system_clock::now());

  const Error err = Error::New("disk full");
  struct Case {
    Event e;
    // The last case shows that an error may travel with a status that is not itself an error
    // status.
    Status s;
  } cases[] = {{NewRecoverableErrorEvent(err), Status::StatusRecoverableError},
               {NewPermanentErrorEvent(err), Status::StatusPermanentError},
               {NewFatalErrorEvent(err), Status::StatusFatalError},
               {NewEvent(Status::StatusStopping, {.err = err}), Status::StatusStopping}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.e.Status(), c.s);
    EXPECT_EQ(c.e.Err(), err);
  }
  EXPECT_EQ(NewEvent(Status::StatusOK).Attributes().Len(), 0);
}

// The attribute map is the event's own: every read gives the same map, and
// copies and moves of the event carry it.
TEST(EventTest, AttributeMapIsTheEventsOwn) {
  Event ok = NewEvent(Status::StatusOK);
  ok.Attributes().PutStr("component", "otlp");
  EXPECT_EQ(ok.Attributes().GetOrig(), ok.Attributes().GetOrig());
  auto [v, found] = ok.Attributes().Get("component");
  ASSERT_TRUE(found);
  EXPECT_EQ(v.Str(), "otlp");

  // A copy shares the map, so the entry put through copy is counted through ok: component and
  // attempt make 2.
  Event copy = ok;
  copy.Attributes().PutInt("attempt", 2);
  EXPECT_EQ(ok.Attributes().Len(), 2);
  Event assigned = NewEvent(Status::StatusStopped);
  assigned.Attributes().PutBool("old", true);
  // Assignment replaces status and map together; the map holding "old" is let go and the one of ok
  // is taken over.
  assigned = copy;
  EXPECT_EQ(assigned.Status(), Status::StatusOK);
  EXPECT_EQ(assigned.Attributes().GetOrig(), ok.Attributes().GetOrig());

  // Taken before the move, so that the comparison does not have to read the moved-from ok. It does
  // not keep the map alive, hence no use of it after the events are gone.
  tcommon::Map shared = ok.Attributes();
  Event moved = std::move(ok);
  EXPECT_EQ(moved.Attributes().GetOrig(), shared.GetOrig());
  {
    // The reassignments below make assigned and moved give up the shared map, which leaves last to
    // keep both entries reachable.
    Event last = std::move(copy);
    assigned = NewEvent(Status::StatusStarting);
    moved = NewEvent(Status::StatusStarting);
    // The map lives while one event holding it does.
    EXPECT_EQ(last.Attributes().Len(), 2);
    EXPECT_EQ(moved.Attributes().Len(), 0);
  }

  // Two events that were never copied from each other do not share.
  Event a = NewEvent(Status::StatusOK), b = NewEvent(Status::StatusOK);
  EXPECT_NE(a.Attributes().GetOrig(), b.Attributes().GetOrig());
}

TEST(InstanceIDTest, PipelineSetIsCanonical) {
  const component::ID cid = component::MustNewIDWithName("otlp", "in");
  InstanceID a = NewInstanceID(cid, component::Kind::Receiver(), {P("traces"), P("logs/a")});
  // Other order and a repeated logs/a, yet the same set: both identities hold the text "logs/a
  // traces ", so they compare and hash alike.
  InstanceID b = NewInstanceID(cid, component::Kind::Receiver(), {P("logs/a"), P("traces"), P("logs/a")});
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<InstanceID>{}(a), std::hash<InstanceID>{}(b));
  EXPECT_EQ(Visit(a), (std::vector<std::string>{"logs/a", "traces"}));
  EXPECT_EQ(a.ComponentID(), cid);
  EXPECT_EQ(a.Kind(), component::Kind::Receiver());
  EXPECT_NE(a, NewInstanceID(cid, component::Kind::Exporter(), {P("traces"), P("logs/a")}));

  InstanceID ext = NewInstanceID(component::MustNewID("health"), component::Kind::Extension());
  EXPECT_TRUE(Visit(ext).empty());

  // Early stop.
  int visited = 0;
  // The first call raises visited to 1, and 1 < 1 is false, so the walk ends there although a has
  // two pipelines.
  a.AllPipelineIDs([&](const pipeline::ID&) { return ++visited < 1; });
  EXPECT_EQ(visited, 1);
}

TEST(InstanceIDTest, WithPipelines) {
  const component::ID cid = component::MustNewID("batch");
  InstanceID a = NewInstanceID(cid, component::Kind::Processor(), {P("metrics")});
  // The union with a pipeline already in the set adds nothing, so the identity stays equal.
  InstanceID same = a.WithPipelines({P("metrics")});
  EXPECT_EQ(same, a);
  InstanceID more = a.WithPipelines({P("logs/x"), P("traces")});
  EXPECT_EQ(Visit(more), (std::vector<std::string>{"logs/x", "metrics", "traces"}));
  EXPECT_EQ(Visit(a), std::vector<std::string>{"metrics"});  // unchanged
}

class ReportingHost final : public component::Host, public Reporter {
 public:
  component::Extensions GetExtensions() const override { return {}; }
  // Keeps a copy, which shares its attribute map with the reported event.
  void Report(const Event& e) override { events.push_back(e); }
  std::vector<Event> events;
};
class SilentHost final : public component::Host {
 public:
  component::Extensions GetExtensions() const override { return {}; }
};

TEST(ReportStatusTest, OnlyHostsThatTakeReports) {
  ReportingHost reporting;
  ReportStatus(&reporting, NewEvent(Status::StatusOK));
  ASSERT_EQ(reporting.events.size(), 1u);
  EXPECT_EQ(reporting.events[0].Status(), Status::StatusOK);
  SilentHost silent;
  // Neither a host without Reporter nor a null host is an error; the event is dropped.
  EXPECT_NO_THROW(ReportStatus(&silent, NewEvent(Status::StatusOK)));
  EXPECT_NO_THROW(ReportStatus(nullptr, NewEvent(Status::StatusOK)));
}

}  // namespace
}  // namespace quarnel::componentstatus
