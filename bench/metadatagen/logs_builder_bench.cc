// One scrape's worth of session-sample-like events (23 attributes: texts,
// numbers and an enumeration) recorded into a logs builder and emitted as
// one batch; and a record call of a disabled event, which must cost one
// test. Items are events.
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/metadatagen/logs_builder.h"
#include "tdata/tlog/logs.h"

namespace quarnel::metadatagen {
namespace {

constexpr std::string_view kSystems[] = {"postgresql"};
// Values() always gives this attribute kSystems[0], so its value is one of the texts listed in the
// definition itself.
constexpr AttributeDef kSystem{"db.system.name", AttributeKind::Enum, kSystems};
constexpr AttributeDef kS1{"db.namespace"}, kS2{"db.query.text"}, kS3{"user.name"}, kS4{"postgresql.state"};
constexpr AttributeDef kPid{"postgresql.pid", AttributeKind::Int};
constexpr AttributeDef kS5{"postgresql.backend.connection.start"}, kS6{"postgresql.application_name"};
constexpr AttributeDef kS7{"network.peer.address"};
constexpr AttributeDef kPort{"network.peer.port", AttributeKind::Int};
constexpr AttributeDef kS8{"postgresql.client_hostname"}, kS9{"postgresql.query_start"};
constexpr AttributeDef kS10{"postgresql.wait_event"}, kS11{"postgresql.wait_event_type"};
constexpr AttributeDef kS12{"postgresql.query_id"};
constexpr AttributeDef kExec{"postgresql.total_exec_time", AttributeKind::Double};
constexpr AttributeDef kS13{"postgresql.blocking.pids"}, kS14{"postgresql.blocking.start_time"};
constexpr AttributeDef kWait{"postgresql.blocking.wait_duration", AttributeKind::Int};
constexpr AttributeDef kS15{"postgresql.blocking.lock.mode"}, kS16{"postgresql.blocking.lock.type"};
constexpr AttributeDef kS17{"postgresql.blocking.lock.relation"}, kS18{"postgresql.blocking.transaction.start_time"};
// The order here is the contract with Values(), which walks this array and yields one unnamed
// value per entry; position alone ties a value to its attribute. The definitions are at namespace
// scope, so their addresses are constants and the array can be constexpr.
constexpr const AttributeDef* kAttrs[] = {&kSystem, &kS1,   &kS2,   &kS3,  &kS4,  &kPid, &kS5,  &kS6,
                                          &kS7,     &kPort, &kS8,   &kS9,  &kS10, &kS11, &kS12, &kExec,
                                          &kS13,    &kS14,  &kWait, &kS15, &kS16, &kS17, &kS18};
constexpr EventDef kSample{"db.server.query_sample", "", kAttrs};
constexpr const EventDef* kEvents[] = {&kSample};
constexpr LogsMemberDef kMember{"bench", kEvents};

// Builds one event's values in kAttrs order, chosen by each attribute's kind, so adding a
// definition to kAttrs needs no change here.
std::vector<EventValue> Values(const std::string& query) {
  std::vector<EventValue> v;
  for (const AttributeDef* a : kAttrs) {
    // Each case must push exactly one value: a kind that pushed none would shift all later values
    // onto the wrong attributes.
    switch (a->kind) {
      case AttributeKind::Int: v.push_back(EventValue::Int(4242)); break;
      case AttributeKind::Double: v.push_back(EventValue::Double(12.5)); break;
      case AttributeKind::Enum: v.push_back(EventValue::Str(kSystems[0])); break;
      case AttributeKind::Bool: v.push_back(EventValue::Bool(true)); break;
      case AttributeKind::Slice: v.push_back(EventValue::List(nullptr)); break;
      case AttributeKind::Str:
        // Compared by address, since kAttrs holds pointers to these very objects: only the kS2
        // slot gets the query, and the other texts share one 22-character string.
        v.push_back(EventValue::Str(a == &kS2 ? std::string_view(query) : std::string_view("2026-12-29 14:00:00+00")));
        break;
    }
  }
  return v;
}

void BM_RecordAndEmit(benchmark::State& state) {
  const int events = static_cast<int>(state.range(0));
  // One flag for the one event in kEvents; BM_RecordDisabled differs by passing false.
  LogsBuilder b(kMember, {true}, "1.0.0");
  const std::string query = "SELECT o.id, o.total FROM orders o WHERE o.status IN (?, ?) AND o.total > ? LIMIT ?";
  // Built once before the loop, so making the values is not part of the time per event.
  const std::vector<EventValue> values = Values(query);
  const Context ctx = Context::Background();
  for (auto _ : state) {
    for (int i = 0; i < events; ++i) b.Record(0, ctx, 1000, values);
    // Emit is timed with the records, so its fixed cost is spread over 10 events in one row and
    // 1000 in the other.
    tlog::Logs out = b.Emit({});
    benchmark::DoNotOptimize(out.LogRecordCount());
  }
  state.SetItemsProcessed(state.iterations() * events);
}
BENCHMARK(BM_RecordAndEmit)->Arg(10)->Arg(1000);

void BM_RecordDisabled(benchmark::State& state) {
  LogsBuilder b(kMember, {false}, "1.0.0");
  const std::vector<EventValue> values = Values("SELECT 1");
  const Context ctx = Context::Background();
  for (auto _ : state) {
    b.Record(0, ctx, 1000, values);
    // Makes the compiler treat memory as changed in each iteration, so that a call with so little
    // effect is not moved out of the loop or merged with the next.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordDisabled);

}  // namespace
}  // namespace quarnel::metadatagen
