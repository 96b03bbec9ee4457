/*
 * Builds entity events with the layout gate off and on, then reads back the raw log records to
 * check keys, value types and units. The main test follows one state and one delete event into the
 * logs batch and converts the emptied list again. The others pin the gate's registration and how
 * intervals are truncated.
 */
#include "pkg/experimentalmetricmetadata/entity_events.h"
#include "featuregate/testing/gate.h"

#include <gtest/gtest.h>

#include <string>

namespace quarnel::experimentalmetricmetadata {
namespace {

using namespace std::chrono_literals;

// A missing key reads as "<absent>", which keeps it apart from an empty string. Other values come
// back as text, maps in JSON form, so one comparison serves strings, maps and numbers.
std::string Str(const tcommon::Map& m, std::string_view key) {
  auto [v, ok] = m.Get(key);
  return ok ? v.AsString() : "<absent>";
}

TEST(EntityEventsTest, GateRegistration) {
  const featuregate::Gate& g = UseEntityEventLayoutGate();
  EXPECT_EQ(g.ID(), "pkg.experimentalmetricmetadata.useEntityEventsSpecification");
  EXPECT_EQ(g.GetStage(), featuregate::Stage::Alpha);
  EXPECT_EQ(g.Description(),
            "When enabled, emit entity events using the OpenTelemetry entity events specification log record format.");
  EXPECT_EQ(g.FromVersion(), "v0.156.0");
}

// A state and a delete event in both layouts, through the batch they
// become.
TEST(EntityEventsTest, LayoutsRoundTripThroughTheBatch) {
  struct Case {
    bool spec;
    std::string event_name, state_type_key, id_key, type_key, attrs_key, interval_key, interval, delete_kind;
  };
  const Case cases[] = {
      {false, "", "otel.entity.event.type", "otel.entity.id", "otel.entity.type", "otel.entity.attributes",
       "otel.entity.interval", "1500", "entity_delete"},
      {true, "entity.state", "", "entity.id", "entity.type", "entity.description", "entity.report.interval", "1",
       "entity.delete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    // Set before the first event is built, because the keys are chosen as each setter runs.
    featuregate::testing::ScopedGate gate(UseEntityEventLayoutGate(), c.spec);
    EntityEventsSlice events = NewEntityEventsSlice();
    EntityEvent st = events.AppendEmpty();
    st.SetTimestamp(tcommon::Timestamp(42));
    st.ID().PutStr("host.id", "h1");
    EXPECT_EQ(st.ID().Len(), 1);  // a second call adds nothing
    EntityStateDetails d = st.SetEntityState();
    d.SetEntityType("host");
    // A value with a fraction of a second tells the layouts apart: 1500 in milliseconds, 1 in
    // whole seconds.
    d.SetInterval(1500ms);
    d.Attributes().PutStr("os", "linux");
    EntityDeleteDetails del = events.AppendEmpty().SetEntityDelete();
    del.SetEntityType("pod");

    tlog::Logs logs = events.ConvertAndMoveToLogs();
    // The records were moved, not copied.
    EXPECT_EQ(events.Len(), 0);
    ASSERT_EQ(logs.ResourceLogs().Len(), 1);
    EXPECT_EQ(logs.ResourceLogs().At(0).Resource().Attributes().Len(), 0);
    auto scope = logs.ResourceLogs().At(0).ScopeLogs().At(0);
    EXPECT_EQ(scope.Scope().Name(), "");
    EXPECT_EQ(Str(scope.Scope().Attributes(), "otel.entity.event_as_log"), "true");
    // Str would print the string "true" just like a boolean, so the type is checked separately.
    EXPECT_EQ(scope.Scope().Attributes().Get("otel.entity.event_as_log").first.Type(), tcommon::ValueType::Bool);
    ASSERT_EQ(scope.LogRecords().Len(), 2);

    auto s = scope.LogRecords().At(0);
    EXPECT_EQ(static_cast<uint64_t>(s.Timestamp()), 42u);
    EXPECT_EQ(s.EventName(), c.event_name);
    auto a = s.Attributes();
    // With the gate on, the kind lives in the event name and must not appear as an attribute too.
    EXPECT_EQ(Str(a, "otel.entity.event.type"), c.spec ? "<absent>" : "entity_state");
    EXPECT_EQ(Str(a, c.id_key), "{\"host.id\":\"h1\"}");
    EXPECT_EQ(Str(a, c.type_key), "host");
    EXPECT_EQ(Str(a, c.attrs_key), "{\"os\":\"linux\"}");
    EXPECT_EQ(Str(a, c.interval_key), c.interval);
    EXPECT_EQ(a.Get(c.interval_key).first.Type(), tcommon::ValueType::Int);
    // Gate off stores kind, id, type, description and interval, which makes five. Gate on moves
    // the kind out of the attributes and leaves four.
    EXPECT_EQ(a.Len(), c.spec ? 4 : 5);

    auto x = scope.LogRecords().At(1);
    // The delete kind is read from wherever the layout keeps it: the event name or the kind
    // attribute.
    EXPECT_EQ(c.spec ? std::string(x.EventName()) : Str(x.Attributes(), "otel.entity.event.type"), c.delete_kind);
    EXPECT_EQ(Str(x.Attributes(), c.type_key), "pod");
    // A delete event carries neither an interval nor a description.
    EXPECT_EQ(Str(x.Attributes(), c.interval_key), "<absent>");
    EXPECT_EQ(Str(x.Attributes(), c.attrs_key), "<absent>");

    // A second conversion of the now empty list: the frame without records.
    tlog::Logs again = events.ConvertAndMoveToLogs();
    ASSERT_EQ(again.ResourceLogs().Len(), 1);
    EXPECT_EQ(again.LogRecordCount(), 0);
    EXPECT_EQ(Str(again.ResourceLogs().At(0).ScopeLogs().At(0).Scope().Attributes(), "otel.entity.event_as_log"),
              "true");
  }
}

TEST(EntityEventsTest, IntervalUnits) {
  struct Case {
    std::chrono::nanoseconds d;
    int64_t off_ms, on_s;
  };
  // 999us is below one unit in both layouts and truncates to 0, while 1500ms loses its half second
  // only in the seconds layout.
  const Case cases[] = {{60s, 60000, 60}, {1500ms, 1500, 1}, {999us, 0, 0}, {0s, 0, 0}};
  for (const Case& c : cases) {
    for (bool spec : {false, true}) {
      featuregate::testing::ScopedGate gate(UseEntityEventLayoutGate(), spec);
      EntityEventsSlice events = NewEntityEventsSlice();
      events.AppendEmpty().SetEntityState().SetInterval(c.d);
      auto a = events.At(0).Record().Attributes();
      auto [v, ok] = a.Get(spec ? "entity.report.interval" : "otel.entity.interval");
      // The attribute must exist even for a zero interval, which is stored as 0 and not left out.
      ASSERT_TRUE(ok);
      EXPECT_EQ(v.Int(), spec ? c.on_s : c.off_ms) << c.d.count() << " " << spec;
    }
  }
}

}  // namespace
}  // namespace quarnel::experimentalmetricmetadata
