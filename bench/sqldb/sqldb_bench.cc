// 10,000 rows of three columns (bigint, double precision, text) read
// through the access layer's cursor, through the query layer's client
// (rows as text maps), and through libpq directly with the same typed
// conversions, from one server in the same run; and a scrape of the same
// rows into three metrics (a point a row each, the text column as an
// attribute) beside a direct libpq loop building the same points.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "internal/sqldb/sqldb.h"
#include "internal/sqlquery/dbclient.h"
#include "internal/sqlquery/scraper.h"
#include "tests/testservers/postgres.h"

namespace {

using namespace quarnel;

// The column order matters: the cursor and libpq benchmarks read id, ratio and label as columns 0,
// 1 and 2, while the scrape settings refer to them by name.
constexpr const char* kQuery = "SELECT id, ratio, label FROM bench_rows";

// Started once; stopped, with its directory removed, when the program ends.
testservers::Postgres* Server() {
  // The initialiser runs on the first call, whichever benchmark makes it, and later calls return
  // the same server. A server that cannot start, or a table that cannot be made, ends the program.
  static const std::unique_ptr<testservers::Postgres> pg = [] {
    auto s = testservers::Postgres::Start();
    if (!s) {
      std::fprintf(stderr, "%s\n", testservers::Postgres::SkipReason().c_str());
      std::exit(1);
    }
    auto db = sqldb::Open("postgres", s->ConnString());
    // Row 7, for example, is id 7, ratio 1.0, label 'label-7'. The row count 10000 is repeated in
    // the items figures below, and as 30000 in the point checks, so all of them must change
    // together.
    auto made = (*db)->Query(Context::Background(),
                             "CREATE TABLE bench_rows AS SELECT g::int8 AS id, g / 7.0::float8 AS ratio, "
                             "'label-' || g AS label FROM generate_series(1, 10000) g");
    if (!made.ok()) std::exit(1);
    return s;
  }();
  return pg.get();
}

// The database is opened outside the loop; each pass runs the query and walks the whole cursor.
void BM_Cursor(benchmark::State& state) {
  auto db = sqldb::Open("postgres", Server()->ConnString());
  // One vector serves all rows, so its storage can be used again from row to row.
  std::vector<sqldb::Value> row;
  int64_t sum = 0;
  for (auto _ : state) {
    auto rows = (*db)->Query(Context::Background(), kQuery);
    while ((*rows)->Next()) {
      (void)(*rows)->Scan(row);
      // std::get throws if the value holds another type, so this relies on id being a bigint
      // column.
      sum += std::get<int64_t>(row[0]);
    }
  }
  // Using the sum after the loop keeps the compiler from dropping the reads that feed it.
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_Cursor)->Unit(benchmark::kMillisecond);

void BM_QueryRows(benchmark::State& state) {
  auto db = sqldb::Open("postgres", Server()->ConnString());
  // The wrapper gets a plain pointer and does not own the database. db is declared before client
  // and so is destroyed after it; keep that order.
  auto client = sqlquery::NewDbClient(std::make_shared<sqlquery::DbWrapper>(db->get()), kQuery, Logger::Nop(), {});
  size_t n = 0;
  // The returned rows are counted and dropped in the same pass, so building and freeing all 10,000
  // of them is part of the time.
  for (auto _ : state) n += client->QueryRows(Context::Background()).rows.size();
  benchmark::DoNotOptimize(n);
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_QueryRows)->Unit(benchmark::kMillisecond);

// The lower bound for the two benchmarks above: one connection, the whole result fetched at once,
// and each row turned into typed values.
void BM_Libpq(benchmark::State& state) {
  PGconn* c = PQconnectdb(Server()->ConnString().c_str());
  int64_t sum = 0;
  for (auto _ : state) {
    // The last argument, 0, asks for results in text format, which is why the numbers are parsed
    // with from_chars below.
    PGresult* r = PQexecParams(c, kQuery, 0, nullptr, nullptr, nullptr, nullptr, 0);
    const int n = PQntuples(r);
    // The typed rows are stored, not just read, so the time includes a copy of each label.
    std::vector<std::tuple<int64_t, double, std::string>> rows(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      const char* a = PQgetvalue(r, i, 0);
      const char* b = PQgetvalue(r, i, 1);
      auto& [id, ratio, label] = rows[static_cast<size_t>(i)];
      std::from_chars(a, a + PQgetlength(r, i, 0), id);
      std::from_chars(b, b + PQgetlength(r, i, 1), ratio);
      label.assign(PQgetvalue(r, i, 2), static_cast<size_t>(PQgetlength(r, i, 2)));
      sum += id;
    }
    // The texts from PQgetvalue belong to the result and end here; by now the label has been
    // copied and the numbers parsed.
    PQclear(r);
  }
  PQfinish(c);
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_Libpq)->Unit(benchmark::kMillisecond);

// The three metric settings of the scrape benchmarks.
std::vector<sqlquery::MetricCfg> ScrapeMetricCfgs() {
  using sqlquery::MetricCfg;
  // An int gauge, a double gauge and a cumulative sum that reads id a second time. Each row
  // therefore gives three points, and a scrape of 10,000 rows gives 30,000.
  return {MetricCfg{.metric_name = "bench.id",
                    .value_column = "id",
                    .attribute_columns = {"label"},
                    .value_type = {"int"},
                    .data_type = {"gauge"},
                    .unit = "1",
                    .description = "row id"},
          MetricCfg{.metric_name = "bench.ratio",
                    .value_column = "ratio",
                    .attribute_columns = {"label"},
                    .value_type = {"double"},
                    .data_type = {"gauge"},
                    .unit = "1",
                    .description = "row ratio"},
          MetricCfg{.metric_name = "bench.total",
                    .value_column = "id",
                    .attribute_columns = {"label"},
                    .monotonic = true,
                    .value_type = {"int"},
                    .data_type = {"sum"},
                    .aggregation = {"cumulative"},
                    .unit = "1",
                    .description = "row total"}};
}

void BM_Scrape(benchmark::State& state) {
  // The scraper gets its database and its client through the two callbacks, so this run passes
  // through the same scrape code as a real query, with only the settings fixed here.
  auto scraper = sqlquery::NewScraper(
      component::MustNewID("sql_query"), sqlquery::Query{.sql = kQuery, .metrics = ScrapeMetricCfgs()}, {},
      Logger::Nop(), {},
      [] {
        auto db = sqldb::Open("postgres", Server()->ConnString());
        if (!db.ok()) return Result<std::shared_ptr<sqldb::DB>>(db.error());
        // The opened database changes from sole to shared ownership, the form the callback's
        // result type asks for.
        return Result<std::shared_ptr<sqldb::DB>>(std::shared_ptr<sqldb::DB>(std::move(*db)));
      },
      [](std::shared_ptr<sqlquery::Db> db, const std::string& sql, Logger l, sqlquery::TelemetryConfig t) {
        return sqlquery::NewDbClient(std::move(db), sql, std::move(l), t);
      },
      {});
  // An Error that tests true is a failure; the benchmark is then marked as skipped and left before
  // the timed loop.
  if (scraper->Start(Context::Background(), nullptr)) {
    state.SkipWithError("start failed");
    return;
  }
  int64_t n = 0;
  for (auto _ : state) {
    auto got = scraper->ScrapeMetrics(Context::Background());
    if (got.err) state.SkipWithError(got.err.Message().c_str());
    n += got.data.DataPointCount();
  }
  (void)scraper->Shutdown(Context::Background());
  // Checks the total over all passes: 5 iterations must give 150,000 points. A scrape that loses
  // rows would otherwise look fast.
  if (n != static_cast<int64_t>(state.iterations()) * 30000) state.SkipWithError("wrong number of points");
  // Items are rows, not points, so the rate can be set beside that of BM_QueryRows.
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_Scrape)->Unit(benchmark::kMillisecond);

// Wall-clock time since the epoch, as the points' timestamps need; a steady clock has no fixed
// relation to the date.
uint64_t NowNanos() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// The same points as BM_Scrape, built by hand from libpq's texts.
void BM_ScrapeLibpq(benchmark::State& state) {
  PGconn* c = PQconnectdb(Server()->ConnString().c_str());
  const std::vector<sqlquery::MetricCfg> cfgs = ScrapeMetricCfgs();
  // Taken once, before the loop: the points of the sum carry it as their start time in every pass.
  const uint64_t start = NowNanos();
  int64_t n = 0;
  for (auto _ : state) {
    tmetric::Metrics out = tmetric::NewMetrics();
    PGresult* r = PQexecParams(c, kQuery, 0, nullptr, nullptr, nullptr, nullptr, 0);
    const int rows = PQntuples(r);
    // Taken once per pass, after the result has arrived, so all points of a batch share one
    // timestamp.
    const uint64_t now = NowNanos();
    tmetric::ScopeMetrics sm = out.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty();
    tmetric::MetricSlice metrics = sm.Metrics();
    for (const sqlquery::MetricCfg& cfg : cfgs) {
      // Enough for the settings in ScrapeMetricCfgs, which read only id and ratio. A metric on
      // another column would need a case of its own here.
      const int col = cfg.value_column == "id" ? 0 : 1;
      for (int i = 0; i < rows; ++i) {
        // A new metric for every row, each with a single point, rather than one metric holding
        // 10,000 points.
        tmetric::Metric m = metrics.AppendEmpty();
        m.SetName(cfg.metric_name);
        m.SetDescription(cfg.description);
        m.SetUnit(cfg.unit);
        // The lambda is called at once and returns the new point from either branch, so that the
        // timestamp, value and label below are written in one place for gauges and sums. Only the
        // sum's point gets a start time.
        tmetric::NumberDataPoint dp = [&] {
          if (cfg.data_type != "sum") return m.SetEmptyGauge().DataPoints().AppendEmpty();
          tmetric::Sum sum = m.SetEmptySum();
          sum.SetIsMonotonic(cfg.monotonic);
          sum.SetAggregationTemporality(tmetric::AggregationTemporalityCumulative);
          tmetric::NumberDataPoint p = sum.DataPoints().AppendEmpty();
          p.SetStartTimestamp(tcommon::Timestamp(start));
          return p;
        }();
        dp.SetTimestamp(tcommon::Timestamp(now));
        const char* v = PQgetvalue(r, i, col);
        const char* end = v + PQgetlength(r, i, col);
        if (cfg.value_type == "double") {
          double d = 0;
          std::from_chars(v, end, d);
          dp.SetDoubleValue(d);
        } else {
          int64_t x = 0;
          std::from_chars(v, end, x);
          dp.SetIntValue(x);
        }
        // The view points into the libpq result, so the result is cleared only after the last row
        // of the last metric.
        dp.Attributes().PutStr("label",
                               std::string_view(PQgetvalue(r, i, 2), static_cast<size_t>(PQgetlength(r, i, 2))));
      }
    }
    PQclear(r);
    n += out.DataPointCount();
  }
  PQfinish(c);
  if (n != static_cast<int64_t>(state.iterations()) * 30000) state.SkipWithError("wrong number of points");
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_ScrapeLibpq)->Unit(benchmark::kMillisecond);

}  // namespace
