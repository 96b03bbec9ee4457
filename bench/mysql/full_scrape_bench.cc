// A whole scrape of a real MariaDB server holding 200 schemas of 20 tables
// each (every table read once, so every one has I/O waits and a statement
// digest) against a hand-written libmariadb loop that runs the same
// statements and builds the same OTLP points.
//
// The receiver: its table and index I/O waits (on by default), table rows,
// sizes and average row lengths and the statement digests switched on, the
// global status metrics off (the statement still runs and is read whole).
// The loop: one connection, the same six statements through
// mysql_real_query and mysql_use_result, each row turned into its points
// under one resource. Both sides on the process's CPU clock (the server
// runs in another process); BM_TurnAbout runs both in every iteration and
// reports scrape_over_direct.
#include <benchmark/benchmark.h>
#include <mysql.h>
#include <time.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/common/cpu_clock.h"
#include "internal/sqldb/sqldb.h"
#include "receiver/mysqlreceiver/scraper.h"
#include "tdata/tmetric/metrics.h"
#include "tests/testservers/mariadb.h"

namespace {

using namespace quarnel;
using namespace quarnel::mysqlreceiver;
using testservers::MariaDb;

// Together with kTables this fixes the load: 200 x 20 = 4000 user tables. The digest count also
// grows with them, because each table's statements name a different table.
constexpr int kSchemas = 200;
constexpr int kTables = 20;

// Runs a setup statement and ends the program if the server refuses it, so a half-built schema
// never reaches the measurements.
void Exec(sqldb::DB& db, const std::string& sql) {
  auto rows = db.Query(Context::Background(), sql);
  if (!rows.ok()) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), rows.error().Message().c_str());
    std::abort();
  }
  // Reads the result to its end and discards the rows; the SELECT on each table is issued for its
  // side effects in performance_schema only.
  while ((*rows)->Next()) {
  }
}

// The server, made once (stopped at exit): the schemas, their tables, one
// row and one read each.
MariaDb& Server() {
  // A function-local static runs this lambda on the first call, so the first MakeScraper or Direct
  // pays for the setup, before its timed loop begins.
  static const std::unique_ptr<MariaDb> server = [] {
    // The I/O wait and digest statements read performance_schema, so it has to be switched on at
    // start.
    std::unique_ptr<MariaDb> s = MariaDb::Start({.performance_schema = true});
    if (s == nullptr) {
      std::fprintf(stderr, "MariaDB did not start: %s\n", MariaDb::SkipReason().c_str());
      std::exit(1);
    }
    auto h = sqldb::Open("mysql", s->DataSource());
    if (!h.ok()) std::abort();
    for (int i = 0; i < kSchemas; ++i) {
      const std::string schema = "s" + std::to_string(i);
      Exec(**h, "CREATE DATABASE " + schema);
      for (int j = 0; j < kTables; ++j) {
        const std::string table = schema + ".t" + std::to_string(j);
        // The second key gives every table an index besides the primary key, so the index wait
        // statement has more than one index per table to report.
        Exec(**h, "CREATE TABLE " + table + " (id INT PRIMARY KEY, v INT, KEY (v))");
        Exec(**h, "INSERT INTO " + table + " VALUES (1, " + std::to_string(j) + ")");
        Exec(**h, "SELECT v FROM " + table + " WHERE id = 1");
      }
    }
    return s;
  }();
  return *server;
}

// Asking for Server().Port() starts the server if nothing has yet. Settings not assigned here keep
// their defaults, among them the table and index I/O waits and the statement digest limits.
Config ScrapeConfig() {
  Config cfg;
  cfg.addr.endpoint = "127.0.0.1:" + std::to_string(Server().Port());
  cfg.username = MariaDb::kUser;
  cfg.password = configopaque::String(MariaDb::kPassword);
  cfg.tls.insecure = true;
  metadata::MetricsConfig& m = cfg.metrics_builder.metrics;
  m.mysql_buffer_pool_limit.enabled = false;
  m.mysql_uptime.enabled = false;
  m.mysql_buffer_pool_page_flushes.enabled = false;
  // The list holds pointers, so the loop changes the fields inside cfg; a list of values would
  // change copies and leave these metrics on.
  for (metadatagen::AttributeMetricConfig* x : std::initializer_list<metadatagen::AttributeMetricConfig*>{
           &m.mysql_buffer_pool_data_pages, &m.mysql_buffer_pool_operations, &m.mysql_buffer_pool_pages,
           &m.mysql_buffer_pool_usage, &m.mysql_double_writes, &m.mysql_log_operations, &m.mysql_operations,
           &m.mysql_page_operations, &m.mysql_row_locks, &m.mysql_row_operations, &m.mysql_handlers, &m.mysql_locks,
           &m.mysql_mysqlx_connections, &m.mysql_opened_resources, &m.mysql_prepared_statements, &m.mysql_sorts,
           &m.mysql_threads, &m.mysql_tmp_resources}) {
    x->enabled = false;
  }
  for (metadatagen::AttributeMetricConfig* x : std::initializer_list<metadatagen::AttributeMetricConfig*>{
           &m.mysql_table_rows, &m.mysql_table_size, &m.mysql_table_average_row_length, &m.mysql_statement_event_count,
           &m.mysql_statement_event_wait_time}) {
    x->enabled = true;
  }
  return cfg;
}

// The second argument, where global_status_bench.cc passes its fake client factory, is null here.
// The host name callback answers "h", the same server.address that Direct::Run writes. A failed
// New or an error from Start aborts.
std::unique_ptr<MySQLScraper> MakeScraper() {
  component::CreateSettings set;
  set.id = component::ID(component::MustNewType("mysql"));
  auto s = MySQLScraper::New(ScrapeConfig(), nullptr, set, [] { return Result<std::string>(std::string("h")); });
  if (!s.ok() || (*s)->Start(Context::Background(), nullptr)) std::abort();
  return std::move(*s);
}

// The statements, as the receiver sends them.
constexpr const char* kTableStats =
    "SELECT TABLE_SCHEMA, TABLE_NAME, COALESCE(TABLE_ROWS, 0) as TABLE_ROWS, COALESCE(AVG_ROW_LENGTH, 0) as "
    "AVG_ROW_LENGTH, COALESCE(DATA_LENGTH, 0) as DATA_LENGTH, COALESCE(INDEX_LENGTH, 0) as  INDEX_LENGTH FROM "
    "information_schema.TABLES WHERE TABLE_SCHEMA NOT in ('information_schema', 'sys');";
// Column order is a contract with Run: 0 and 1 are the names, 2 to 5 the counts, 6 to 9 the times.
// The timers are in picoseconds, so dividing by 1000 gives the metric's nanoseconds: 1234567
// becomes 1234.
constexpr const char* kTableIoWaits =
    "SELECT OBJECT_SCHEMA, OBJECT_NAME, COUNT_DELETE, COUNT_FETCH, COUNT_INSERT, COUNT_UPDATE,"
    "FLOOR(SUM_TIMER_DELETE/1000), FLOOR(SUM_TIMER_FETCH/1000), FLOOR(SUM_TIMER_INSERT/1000), "
    "FLOOR(SUM_TIMER_UPDATE/1000) FROM performance_schema.table_io_waits_summary_by_table WHERE OBJECT_SCHEMA NOT "
    "IN ('mysql', 'performance_schema');";
// INDEX_NAME sits at column 2, which moves the counts to 3 to 6 and the times to 7 to 10. Rows
// without an index name are reported as 'NONE' instead of NULL.
constexpr const char* kIndexIoWaits =
    "SELECT OBJECT_SCHEMA, OBJECT_NAME, ifnull(INDEX_NAME, 'NONE') as INDEX_NAME,COUNT_DELETE, COUNT_FETCH, "
    "COUNT_INSERT, COUNT_UPDATE,FLOOR(SUM_TIMER_DELETE/1000), FLOOR(SUM_TIMER_FETCH/1000), "
    "FLOOR(SUM_TIMER_INSERT/1000), FLOOR(SUM_TIMER_UPDATE/1000) FROM "
    "performance_schema.table_io_waits_summary_by_index_usage WHERE OBJECT_SCHEMA NOT IN ('mysql', "
    "'performance_schema');";

class Direct {
 public:
  Direct() {
    // A null argument makes mysql_init allocate the handle, which mysql_close in the destructor
    // frees.
    m_ = mysql_init(nullptr);
    // The numeric address keeps the client on TCP; the name localhost would select the Unix socket
    // and ignore the port.
    if (mysql_real_connect(m_, "127.0.0.1", MariaDb::kUser, MariaDb::kPassword, nullptr,
                           static_cast<unsigned>(Server().Port()), nullptr, 0) == nullptr) {
      std::fprintf(stderr, "connect: %s\n", mysql_error(m_));
      std::abort();
    }
  }
  ~Direct() { mysql_close(m_); }

  // Builds one resource and one scope, then sends the statements one after another, appending
  // metrics as it goes. now is in nanoseconds and must be at least 1'000'000'000, since the start
  // time is found by unsigned subtraction.
  tmetric::Metrics Run(uint64_t now) {
    tmetric::Metrics md = tmetric::NewMetrics();
    tmetric::ResourceMetrics rm = md.ResourceMetrics().AppendEmpty();
    tcommon::Map res = rm.Resource().Attributes();
    res.PutStr("mysql.instance.endpoint", "127.0.0.1:" + std::to_string(Server().Port()));
    res.PutStr("server.address", "h");
    res.PutInt("server.port", Server().Port());
    res.PutStr("service.instance.id", "2b1b3c4d-5e6f-5a7b-8c9d-0e1f2a3b4c5d");
    tmetric::ScopeMetrics sm = rm.ScopeMetrics().AppendEmpty();
    sm.Scope().SetName("quarnel/receiver/mysqlreceiver");
    tmetric::MetricSlice ms = sm.Metrics();
    // Both times are set before the first Point call, which stamps them on each point.
    ts_ = tcommon::Timestamp(now);
    start_ = tcommon::Timestamp(now - 1'000'000'000u);
    // The global status, read whole as the receiver reads it.
    std::map<std::string, std::string> status;
    Each("SHOW GLOBAL STATUS;", [&](MYSQL_ROW row, unsigned long* len) {
      // The strings are copied because the row's memory belongs to the result and is only good
      // until the next fetch.
      status.emplace(std::string(row[0], len[0]), std::string(row[1], len[1]));
    });
    // Nothing else reads the map, so this keeps the compiler from dropping the work of filling it.
    benchmark::DoNotOptimize(status);
    // Same order as the DELETE, FETCH, INSERT, UPDATE columns of both wait statements; reordering
    // either side would mislabel the points.
    const char* ops[] = {"delete", "fetch", "insert", "update"};
    // Both slices are taken before the rows are read so that one pass can feed two metrics.
    // io_count is still used after the next Sum call has appended another metric, so a slice has
    // to stay valid while ms grows.
    tmetric::NumberDataPointSlice io_count = Sum(ms, "mysql.table.io.wait.count", "1", true);
    tmetric::NumberDataPointSlice io_time = Sum(ms, "mysql.table.io.wait.time", "ns", true);
    Each(kTableIoWaits, [&](MYSQL_ROW row, unsigned long* len) {
      // Eight points per row. For k = 1 the count comes from column 3 (COUNT_FETCH) and the time
      // from column 7 (SUM_TIMER_FETCH), both labelled "fetch".
      for (int k = 0; k < 4; ++k) {
        Point(io_count, Int(row[2 + k], len[2 + k]),
              {{"operation", ops[k]}, {"table", {row[1], len[1]}}, {"schema", {row[0], len[0]}}});
        Point(io_time, Int(row[6 + k], len[6 + k]),
              {{"operation", ops[k]}, {"table", {row[1], len[1]}}, {"schema", {row[0], len[0]}}});
      }
    });
    tmetric::NumberDataPointSlice ix_count = Sum(ms, "mysql.index.io.wait.count", "1", true);
    tmetric::NumberDataPointSlice ix_time = Sum(ms, "mysql.index.io.wait.time", "ns", true);
    Each(kIndexIoWaits, [&](MYSQL_ROW row, unsigned long* len) {
      for (int k = 0; k < 4; ++k) {
        // The named list keeps its backing array alive until the end of the iteration, so both
        // points can share it.
        const Attrs a = {{"operation", ops[k]},
                         {"table", {row[1], len[1]}},
                         {"schema", {row[0], len[0]}},
                         {"index", {row[2], len[2]}}};
        Point(ix_count, Int(row[3 + k], len[3 + k]), a);
        Point(ix_time, Int(row[7 + k], len[7 + k]), a);
      }
    });
    tmetric::NumberDataPointSlice rows = Sum(ms, "mysql.table.rows", "1", false);
    tmetric::NumberDataPointSlice avg = Sum(ms, "mysql.table.average_row_length", "By", false);
    tmetric::NumberDataPointSlice size = Sum(ms, "mysql.table.size", "By", false);
    // Each table gives four points: its rows, its average row length, and its size twice, as
    // "data" from column 4 and "index" from column 5.
    Each(kTableStats, [&](MYSQL_ROW row, unsigned long* len) {
      const Attrs a = {{"table", {row[1], len[1]}}, {"schema", {row[0], len[0]}}};
      Point(rows, Int(row[2], len[2]), a);
      Point(avg, Int(row[3], len[3]), a);
      Point(size, Int(row[4], len[4]), {{"table", {row[1], len[1]}}, {"schema", {row[0], len[0]}}, {"kind", "data"}});
      Point(size, Int(row[5], len[5]), {{"table", {row[1], len[1]}}, {"schema", {row[0], len[0]}}, {"kind", "index"}});
    });
    // Position k names column 4 + k of the digest statement, so "errors" labels column 4 and
    // "no_index_used" column 13.
    const char* kinds[] = {"errors",
                           "warnings",
                           "rows_affected",
                           "rows_sent",
                           "rows_examined",
                           "created_tmp_disk_tables",
                           "created_tmp_tables",
                           "sort_merge_passes",
                           "sort_rows",
                           "no_index_used"};
    tmetric::NumberDataPointSlice events = Sum(ms, "mysql.statement_event.count", "1", false);
    tmetric::NumberDataPointSlice wait = Sum(ms, "mysql.statement_event.wait.time", "ns", false);
    // The text comes from the receiver's own builder with a default config. ScrapeConfig leaves
    // those settings alone too; changing them there means changing them here.
    const std::string digests = StatementEventsQuery(StatementEventsConfig{});
    Each(digests.c_str(), [&](MYSQL_ROW row, unsigned long* len) {
      // A NULL column arrives as a null pointer with length 0, which makes a valid empty view.
      const std::string_view schema(row[0], len[0]), digest(row[1], len[1]), text(row[2], len[2]);
      Point(wait, Int(row[3], len[3]), {{"schema", schema}, {"digest", digest}, {"digest_text", text}});
      for (int k = 0; k < 10; ++k) {
        Point(events, Int(row[4 + k], len[4 + k]),
              {{"schema", schema}, {"digest", digest}, {"digest_text", text}, {"kind", kinds[k]}});
      }
    });
    return md;
  }

 private:
  using Attrs = std::initializer_list<std::pair<std::string_view, std::string_view>>;

  // Streams the rows instead of storing the whole result in the client. Every row must be fetched
  // before the connection can take another statement, so f must not send one on m_. The row and
  // length pointers passed to f are valid only during that call.
  template <typename F>
  void Each(const char* sql, F f) {
    if (mysql_real_query(m_, sql, std::strlen(sql)) != 0) std::abort();
    MYSQL_RES* res = mysql_use_result(m_);
    // Also reached by a statement that yields no result set, so Each is for queries only.
    if (res == nullptr) std::abort();
    while (MYSQL_ROW row = mysql_fetch_row(res)) f(row, mysql_fetch_lengths(res));
    mysql_free_result(res);
  }
  // NULL gives 0, and so does text that does not start with a number, because from_chars then
  // leaves v untouched. Parsing stops at the first other character: "12.5" gives 12.
  static int64_t Int(const char* s, unsigned long n) {
    int64_t v = 0;
    if (s != nullptr) std::from_chars(s, s + n, v);
    return v;
  }
  static tmetric::NumberDataPointSlice Sum(tmetric::MetricSlice& ms, const char* name, const char* unit,
                                           bool monotonic) {
    tmetric::Metric m = ms.AppendEmpty();
    m.SetName(name);
    m.SetDescription("The total ...");
    m.SetUnit(unit);
    tmetric::Sum s = m.SetEmptySum();
    s.SetIsMonotonic(monotonic);
    s.SetAggregationTemporality(tmetric::AggregationTemporalityCumulative);
    return s.DataPoints();
  }
  // attrs holds views, not text, so the row behind them must still be current when PutStr runs;
  // callers therefore call this from inside the Each callback.
  void Point(tmetric::NumberDataPointSlice& dps, int64_t v, Attrs attrs) {
    tmetric::NumberDataPoint dp = dps.AppendEmpty();
    dp.SetStartTimestamp(start_);
    dp.SetTimestamp(ts_);
    dp.SetIntValue(v);
    tcommon::Map a = dp.Attributes();
    for (const auto& [k, val] : attrs) a.PutStr(k, val);
  }

  MYSQL* m_ = nullptr;
  // Written at the top of Run and read by Point, so one Direct cannot serve two runs at once.
  tcommon::Timestamp ts_{}, start_{};
};

// The server and the scraper are set up ahead of the loop and stay out of the timing. A scrape
// that returns an error aborts the run, so a partial result cannot pass for a fast one.
void BM_FullScrape(benchmark::State& state) {
  auto s = MakeScraper();
  int64_t points = 0;
  for (auto _ : state) {
    scraper::Scraped<tmetric::Metrics> r = s->Scrape(Context::Background());
    if (r.err) std::abort();
    points += r.data.DataPointCount();
    benchmark::DoNotOptimize(r);
  }
  state.counters["points_per_scrape"] = static_cast<double>(points) / static_cast<double>(state.iterations());
  (void)s->Shutdown();
}
BENCHMARK(BM_FullScrape)->Unit(benchmark::kMillisecond);

void BM_FullDirect(benchmark::State& state) {
  Direct d;
  uint64_t now = 1'767'000'000'000'000'000u;
  int64_t points = 0;
  for (auto _ : state) {
    // now is advanced before the call, ten seconds per iteration, so no two runs write the same
    // timestamps.
    tmetric::Metrics md = d.Run(now += 10'000'000'000u);
    points += md.DataPointCount();
    benchmark::DoNotOptimize(md);
  }
  state.counters["points_per_loop"] = static_cast<double>(points) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FullDirect)->Unit(benchmark::kMillisecond);

// Alternating the two sides exposes them to the same state of the machine and the server. t1
// closes the scrape's interval and opens the loop's. r and md are destroyed after t2, so freeing
// the results counts for neither side.
void BM_FullTurnAbout(benchmark::State& state) {
  auto s = MakeScraper();
  Direct d;
  uint64_t now = 1'767'000'000'000'000'000u;
  double scrape = 0, direct = 0;
  int64_t scrape_points = 0, direct_points = 0;
  for (auto _ : state) {
    const double t0 = benchutil::ProcessCpuSeconds();
    scraper::Scraped<tmetric::Metrics> r = s->Scrape(Context::Background());
    scrape_points += r.data.DataPointCount();
    benchmark::DoNotOptimize(r);
    const double t1 = benchutil::ProcessCpuSeconds();
    tmetric::Metrics md = d.Run(now += 10'000'000'000u);
    direct_points += md.DataPointCount();
    benchmark::DoNotOptimize(md);
    const double t2 = benchutil::ProcessCpuSeconds();
    scrape += t1 - t0;
    direct += t2 - t1;
  }
  // A ratio of summed times, not a mean of ratios: 30 ms against 20 ms gives 1.5, and above 1 the
  // scrape costs more CPU.
  state.counters["scrape_over_direct"] = scrape / direct;
  state.counters["scrape_cpu_ms"] = scrape * 1e3 / static_cast<double>(state.iterations());
  state.counters["direct_cpu_ms"] = direct * 1e3 / static_cast<double>(state.iterations());
  // Reported beside the loop's count so a reader can check that both sides made comparable output
  // before trusting the ratio.
  state.counters["points_per_scrape"] = static_cast<double>(scrape_points) / static_cast<double>(state.iterations());
  state.counters["points_per_loop"] = static_cast<double>(direct_points) / static_cast<double>(state.iterations());
  (void)s->Shutdown();
}
BENCHMARK(BM_FullTurnAbout)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
