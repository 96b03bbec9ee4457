// The generated metrics builder of the PostgreSQL receiver recording the
// points of N tables (16 each: rows by state, operations, blocks read by
// source, table size and vacuum count, each with the source, operation or
// state attribute, db.namespace and db.collection.name) and emitting them
// under one resource, against a direct loop appending the same points to
// the same five metrics of a batch.
//
// BM_Builder and BM_Direct alone; BM_TurnAbout runs both in every iteration
// on the thread's CPU clock and reports builder_over_direct and the ns per
// point of each.
#include <benchmark/benchmark.h>
#include <time.h>

#include <string>
#include <vector>

#include "bench/common/cpu_clock.h"
#include "receiver/postgresqlreceiver/internal/metadata/metadata.h"
#include "scraper/scraperhelper/controller.h"
#include "tdata/tmetric/metrics.h"

namespace {

using namespace quarnel;
namespace md = quarnel::postgresqlreceiver::metadata;

// Both sides put this one constant into db.namespace, so the cost of copying that attribute is the
// same for each.
constexpr std::string_view kNamespace = "bench|public";
// Nanoseconds since the Unix epoch. It is the start time of the points on both sides, and the
// benchmarks step their timestamps up from it, so a point's time is later than its start.
constexpr uint64_t kStart = 1'767'000'000'000'000'000u;

std::vector<std::string> TableNames(int64_t n) {
  std::vector<std::string> out;
  for (int64_t i = 0; i < n; ++i) out.push_back("t" + std::to_string(i));
  return out;
}

// The map is a handle: what is put here lands in the resource it was taken from, though it is
// passed by value. The values have to be kept equal to those in MakeResource by hand, because the
// check in BM_TurnAbout counts points and does not look at attributes.
void PutResource(tcommon::Map res) {
  res.PutStr("service.instance.id", "db.example:5432");
  res.PutStr("server.address", "db.example");
  res.PutInt("server.port", 5432);
}

// Holds one builder and one finished resource across all the runs of a benchmark, so building them
// stays out of the timed loop.
class Recorder {
 public:
  Recorder()
      : mb_(md::NewDefaultMetricsBuilderConfig(),
            scraperhelper::GetSettings(component::MustNewType("postgresql"), component::CreateSettings{}),
            {md::WithStartTime(kStart)}),
        res_(MakeResource(mb_)) {}

  // Records 2 + 4 + 1 + 1 + 8 = 16 points per table, so 64 tables give 1024. BM_TurnAbout has that
  // 16 written into its check, and a point added here needs its twin in Direct.
  tmetric::Metrics Run(const std::vector<std::string>& tables, tcommon::Timestamp ts) {
    using St = md::AttributeState;
    using Op = md::AttributeOperation;
    using Src = md::AttributeSource;
    mb_.BeginScrape();
    // Gives every point its own value. Direct counts in the same order, so for the first table
    // both sides give dead rows 1, table size 7 and tidx_hit 16.
    int64_t v = 0;
    for (const std::string& t : tables) {
      mb_.RecordPostgresqlRowsDataPoint(ts, ++v, St::kDead, kNamespace, t);
      mb_.RecordPostgresqlRowsDataPoint(ts, ++v, St::kLive, kNamespace, t);
      mb_.RecordPostgresqlOperationsDataPoint(ts, ++v, Op::kIns, kNamespace, t);
      mb_.RecordPostgresqlOperationsDataPoint(ts, ++v, Op::kDel, kNamespace, t);
      mb_.RecordPostgresqlOperationsDataPoint(ts, ++v, Op::kUpd, kNamespace, t);
      mb_.RecordPostgresqlOperationsDataPoint(ts, ++v, Op::kHotUpd, kNamespace, t);
      mb_.RecordPostgresqlTableSizeDataPoint(ts, ++v, kNamespace, t);
      mb_.RecordPostgresqlTableVacuumCountDataPoint(ts, ++v, kNamespace, t);
      for (Src s : {Src::kHeapRead, Src::kHeapHit, Src::kIdxRead, Src::kIdxHit, Src::kToastHit, Src::kToastRead,
                    Src::kTidxRead, Src::kTidxHit}) {
        mb_.RecordPostgresqlBlocksReadDataPoint(ts, ++v, s, kNamespace, t);
      }
    }
    return mb_.Emit({md::WithResource(*res_)});
  }

 private:
  // Static because it runs in the constructor's initializer list, while the object is still being
  // built; it gets the builder as an argument instead.
  static tdata::Owned<tcommon::Resource> MakeResource(md::MetricsBuilder& mb) {
    md::ResourceBuilder rb = mb.NewResourceBuilder();
    rb.SetServiceInstanceID("db.example:5432");
    rb.SetServerAddress("db.example");
    rb.SetServerPort(5432);
    return rb.Emit();
  }

  // Has to stay declared before res_: members are initialized in declaration order, and res_ is
  // made from this builder.
  md::MetricsBuilder mb_;
  tdata::Owned<tcommon::Resource> res_;
};

// Returns the handle of the new metric's points. Direct takes all five handles before it adds a
// point, so they must remain usable while further metrics are appended to ms.
tmetric::NumberDataPointSlice Sum(tmetric::MetricSlice& ms, const char* name, const char* description, const char* unit,
                                  bool monotonic) {
  tmetric::Metric m = ms.AppendEmpty();
  m.SetName(name);
  m.SetDescription(description);
  m.SetUnit(unit);
  tmetric::Sum s = m.SetEmptySum();
  s.SetIsMonotonic(monotonic);
  s.SetAggregationTemporality(tmetric::AggregationTemporalityCumulative);
  return s.DataPoints();
}

void Point(tmetric::NumberDataPointSlice& dps, tcommon::Timestamp ts, int64_t v, std::string_view key,
           std::string_view value, std::string_view table) {
  tmetric::NumberDataPoint dp = dps.AppendEmpty();
  dp.SetStartTimestamp(tcommon::Timestamp(kStart));
  dp.SetTimestamp(ts);
  dp.SetIntValue(v);
  tcommon::Map a = dp.Attributes();
  // Table size and vacuum count pass an empty key and get two attributes; the points of the other
  // metrics get three.
  if (!key.empty()) a.PutStr(key, value);
  a.PutStr("db.namespace", kNamespace);
  a.PutStr("db.collection.name", table);
}

tmetric::Metrics Direct(const std::vector<std::string>& tables, tcommon::Timestamp ts) {
  tmetric::Metrics out = tmetric::NewMetrics();
  tmetric::ResourceMetrics rm = out.ResourceMetrics().AppendEmpty();
  PutResource(rm.Resource().Attributes());
  tmetric::ScopeMetrics sm = rm.ScopeMetrics().AppendEmpty();
  sm.Scope().SetName("quarnel/receiver/postgresqlreceiver");
  tmetric::MetricSlice ms = sm.Metrics();
  // The builder's order: by name.
  tmetric::NumberDataPointSlice blocks = Sum(ms, "postgresql.blocks_read", "The number of blocks read.", "1", true);
  tmetric::NumberDataPointSlice ops = Sum(ms, "postgresql.operations", "The number of db row operations.", "1", true);
  tmetric::NumberDataPointSlice rows = Sum(ms, "postgresql.rows", "The number of rows in the database.", "1", false);
  tmetric::NumberDataPointSlice size = Sum(ms, "postgresql.table.size",
                                           "Total disk space used by a table, including its indexes and TOAST data.",
                                           "By", false);
  tmetric::NumberDataPointSlice vacuum = Sum(ms, "postgresql.table.vacuum.count",
                                             "Number of times a table has manually been vacuumed.", "{vacuum}", true);
  int64_t v = 0;
  // Points are made in the order Recorder::Run records them, not in the order of the metrics
  // above; the handles let one pass over the tables fill all five.
  for (const std::string& t : tables) {
    Point(rows, ts, ++v, "state", "dead", t);
    Point(rows, ts, ++v, "state", "live", t);
    for (const char* op : {"ins", "del", "upd", "hot_upd"}) Point(ops, ts, ++v, "operation", op, t);
    Point(size, ts, ++v, {}, {}, t);
    Point(vacuum, ts, ++v, {}, {}, t);
    for (const char* s :
         {"heap_read", "heap_hit", "idx_read", "idx_hit", "toast_hit", "toast_read", "tidx_read", "tidx_hit"}) {
      Point(blocks, ts, ++v, "source", s, t);
    }
  }
  return out;
}

void BM_Builder(benchmark::State& state) {
  const std::vector<std::string> tables = TableNames(state.range(0));
  Recorder r;
  uint64_t now = kStart;
  int64_t points = 0;
  for (auto _ : state) {
    // The step is 10 seconds in nanoseconds, added before use, so the first batch is stamped
    // kStart + 10 s.
    tmetric::Metrics out = r.Run(tables, tcommon::Timestamp(now += 10'000'000'000u));
    points += out.DataPointCount();
    benchmark::DoNotOptimize(out);
  }
  // kIsRate divides the total by the measured time, which turns it into points per second.
  state.counters["points"] = benchmark::Counter(static_cast<double>(points), benchmark::Counter::kIsRate);
}
// The argument is the number of tables: 1024 and 16384 points per iteration.
BENCHMARK(BM_Builder)->Arg(64)->Arg(1024);

void BM_Direct(benchmark::State& state) {
  const std::vector<std::string> tables = TableNames(state.range(0));
  uint64_t now = kStart;
  int64_t points = 0;
  for (auto _ : state) {
    tmetric::Metrics out = Direct(tables, tcommon::Timestamp(now += 10'000'000'000u));
    points += out.DataPointCount();
    benchmark::DoNotOptimize(out);
  }
  state.counters["points"] = benchmark::Counter(static_cast<double>(points), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Direct)->Arg(64)->Arg(1024);

// Since the sides alternate within an iteration, a slow spell of the machine tends to fall on both
// and to cancel out in the ratio.
void BM_TurnAbout(benchmark::State& state) {
  const std::vector<std::string> tables = TableNames(state.range(0));
  Recorder r;
  uint64_t now = kStart;
  double builder = 0, direct = 0;
  int64_t builder_points = 0, direct_points = 0;
  for (auto _ : state) {
    const tcommon::Timestamp ts(now += 10'000'000'000u);
    const double t0 = benchutil::ThreadCpuSeconds();
    // Both a and b live until the end of the loop body, after t2 is read, so freeing the batches
    // counts for neither side.
    tmetric::Metrics a = r.Run(tables, ts);
    builder_points += a.DataPointCount();
    benchmark::DoNotOptimize(a);
    const double t1 = benchutil::ThreadCpuSeconds();
    tmetric::Metrics b = Direct(tables, ts);
    direct_points += b.DataPointCount();
    benchmark::DoNotOptimize(b);
    const double t2 = benchutil::ThreadCpuSeconds();
    builder += t1 - t0;
    direct += t2 - t1;
  }
  // The ratio means something only if both sides did the same amount of work. With 64 tables and
  // 10 iterations each total must be 10 * 16 * 64 = 10240.
  if (builder_points != direct_points ||
      builder_points != static_cast<int64_t>(state.iterations()) * 16 * state.range(0)) {
    state.SkipWithError("the two sides made different numbers of points");
  }
  // A ratio of the summed times, not a mean of the ratios per iteration, so one odd short
  // iteration weighs little.
  state.counters["builder_over_direct"] = builder / direct;
  state.counters["builder_ns_per_point"] = builder * 1e9 / static_cast<double>(builder_points);
  state.counters["direct_ns_per_point"] = direct * 1e9 / static_cast<double>(direct_points);
}
BENCHMARK(BM_TurnAbout)->Arg(64)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
