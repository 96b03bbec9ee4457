// The SQL query receiver on large results, end to end through its factory
// (pool, client, scraper, batch to a sink), against PostgreSQL and MariaDB
// servers started on loopback:
//   BM_MillionRows  one scrape of 1,000,000 rows into as many data points;
//   BM_LargeValue   one logs query whose single row holds a 64 MiB text.
// Each case runs once per server and reports its wall time and how far the
// process's peak RSS rose above the RSS it had before (the peak is reset
// first through /proc/self/clear_refs), and the anonymous memory left after,
// before and after the allocator hands its free pages back (malloc_trim).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "component/component.h"
#include "component/componentstatus/status.h"
#include "consumer/consumer.h"
#include "internal/sqldb/sqldb.h"
#include "receiver/sqlqueryreceiver/factory.h"
#include "tests/testservers/mariadb.h"
#include "tests/testservers/postgres.h"

namespace {

using namespace quarnel;
using namespace std::chrono_literals;

constexpr int64_t kRows = 1'000'000;
constexpr size_t kValueBytes = size_t{64} << 20;

// Kilobytes of a /proc/self/status field ("VmRSS", "VmHWM", "RssAnon").
long StatusKb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, field.size() + 1, field + ":") == 0)
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Servers {
  std::unique_ptr<testservers::Postgres> pg;
  std::unique_ptr<testservers::MariaDb> my;
};

bool Run(sqldb::DB& db, const std::string& sql) {
  auto r = db.Query(Context::Background(), sql);
  if (!r.ok()) std::fprintf(stderr, "%s: %s\n", sql.c_str(), r.error().Message().c_str());
  return r.ok();
}

// Both servers with their tables; none (both stopped) when either fails.
Servers Prepare() {
  Servers out{testservers::Postgres::Start(), testservers::MariaDb::Start()};
  if (!out.pg || !out.my) {
    std::fprintf(stderr, "%s; %s\n", testservers::Postgres::SkipReason().c_str(),
                 testservers::MariaDb::SkipReason().c_str());
    return {};
  }
  auto pg = sqldb::Open("postgres", out.pg->ConnString());
  auto my = sqldb::Open("mysql", out.my->DataSource());
  if (!pg.ok() || !my.ok()) return {};
  // MariaDB's sequence tables: seq_1_to_N. A fresh connection sees the
  // larger packet limit.
  const bool made =
      Run(**pg,
          "CREATE TABLE big AS SELECT g::int8 AS id, g / 7.0::float8 AS ratio, 'label-' || (g % 1000) AS label "
          "FROM generate_series(1, " +
              std::to_string(kRows) + ") g") &&
      Run(**pg, "CREATE TABLE big_value AS SELECT repeat('x', " + std::to_string(kValueBytes) + ") AS v") &&
      Run(**my, "SET GLOBAL max_allowed_packet = 268435456") &&
      Run(**my,
          "CREATE TABLE big AS SELECT CAST(seq AS SIGNED) AS id, seq / 7.0e0 AS ratio, "
          "CONCAT('label-', seq % 1000) AS label FROM seq_1_to_" +
              std::to_string(kRows)) &&
      Run(**my, "CREATE TABLE big_value (v LONGTEXT)");
  if (!made) return {};
  auto my2 = sqldb::Open("mysql", out.my->DataSource());
  if (!my2.ok() || !Run(**my2, "INSERT INTO big_value SELECT REPEAT('x', " + std::to_string(kValueBytes) + ")")) {
    return {};
  }
  return out;
}

// Started once; stopped when the program ends.
Servers& Started() {
  static Servers s = Prepare();
  if (!s.pg) std::exit(1);
  return s;
}

template <typename T>
class Sink final : public consumer::Consumer<T> {
 public:
  Error Consume(const Context&, T batch) override {
    std::lock_guard lock(mu_);
    if (!got_) got_ = std::move(batch);
    cv_.notify_all();
    return {};
  }
  consumer::Capabilities Capabilities() const override { return {}; }
  std::optional<T> Wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 300s, [&] { return got_.has_value(); });
    return std::move(got_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> got_;
};

struct NoHost final : public component::Host, public componentstatus::Reporter {
  component::Extensions GetExtensions() const override { return {}; }
  void Report(const componentstatus::Event& e) override {
    if (e.Err()) std::fprintf(stderr, "status: %s\n", e.Err().Message().c_str());
  }
};

sqlqueryreceiver::Config ConfigFor(bool postgres) {
  Servers& s = Started();
  sqlqueryreceiver::Config c;
  c.config.driver = postgres ? "postgres" : "mysql";
  c.config.host = "127.0.0.1";
  c.config.port = postgres ? s.pg->Port() : s.my->Port();
  c.config.database = postgres ? "postgres" : testservers::MariaDb::kDatabase;
  c.config.username = postgres ? testservers::Postgres::kUser : testservers::MariaDb::kUser;
  if (!postgres) c.config.password = testservers::MariaDb::kPassword;
  // The logs runner waits a whole interval when there is no initial delay.
  c.config.controller_config.initial_delay = cfgmap::Duration{1ms};
  c.config.controller_config.collection_interval = 3600s;
  c.max_open_conn = 1;
  return c;
}

// Runs one receiver until its first batch; reports time and memory.
template <typename T, typename Create, typename Count>
void RunOnce(benchmark::State& state, const sqlqueryreceiver::Config& c, size_t want, Create create, Count count) {
  for (auto _ : state) {
    const long rss_before = StatusKb("VmRSS");
    ResetPeak();
    const auto t0 = std::chrono::steady_clock::now();
    auto sink = std::make_shared<Sink<T>>();
    auto r = create(component::NewConfig(c), sink);
    if (!r.ok()) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    if ((*r)->Start(Context::Background(), std::make_shared<NoHost>())) {
      state.SkipWithError("start failed");
      return;
    }
    auto got = sink->Wait();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    (void)(*r)->Shutdown(Context::Background());
    const long peak = StatusKb("VmHWM");
    if (!got) {
      state.SkipWithError("no batch");
      return;
    }
    const size_t items = static_cast<size_t>(count(*got));
    if (items != want) {
      state.SkipWithError(("got " + std::to_string(items) + ", want " + std::to_string(want)).c_str());
      return;
    }
    state.counters["items"] = static_cast<double>(items);
    got.reset();
    r->reset();
    state.counters["seconds"] = secs;
    state.counters["peak_rise_MiB"] = static_cast<double>(peak - rss_before) / 1024.0;
    state.counters["anon_after_MiB"] = static_cast<double>(StatusKb("RssAnon")) / 1024.0;
    malloc_trim(0);
    state.counters["anon_trimmed_MiB"] = static_cast<double>(StatusKb("RssAnon")) / 1024.0;
  }
}

void BM_MillionRows(benchmark::State& state) {
  auto c = ConfigFor(state.range(0) == 0);
  c.config.queries = {sqlquery::Query{
      .sql = "SELECT id, ratio, label FROM big",
      .metrics = {sqlquery::MetricCfg{.metric_name = "rows", .value_column = "id", .attribute_columns = {"label"}}}}};
  auto f = sqlqueryreceiver::NewFactory();
  component::CreateSettings set;
  set.id = component::MustNewID("sql_query");
  RunOnce<tmetric::Metrics>(
      state, c, static_cast<size_t>(kRows),
      [&](const component::ConfigPtr& cfg, auto sink) {
        return f->CreateMetrics(Context::Background(), set, cfg, sink);
      },
      [](const tmetric::Metrics& m) { return m.DataPointCount(); });
}
BENCHMARK(BM_MillionRows)->Arg(0)->Arg(1)->ArgName("mariadb")->Iterations(1)->Unit(benchmark::kSecond);

void BM_LargeValue(benchmark::State& state) {
  auto c = ConfigFor(state.range(0) == 0);
  c.config.queries = {
      sqlquery::Query{.sql = "SELECT v FROM big_value", .logs = {sqlquery::LogsCfg{.body_column = "v"}}}};
  auto f = sqlqueryreceiver::NewFactory();
  component::CreateSettings set;
  set.id = component::MustNewID("sql_query");
  RunOnce<tlog::Logs>(
      state, c, kValueBytes,
      [&](const component::ConfigPtr& cfg, auto sink) { return f->CreateLogs(Context::Background(), set, cfg, sink); },
      [](const tlog::Logs& l) {
        const auto rl = l.ResourceLogs();
        return rl.Len() == 0 ? size_t{0} : rl.At(0).ScopeLogs().At(0).LogRecords().At(0).Body().Str().size();
      });
}
BENCHMARK(BM_LargeValue)->Arg(0)->Arg(1)->ArgName("mariadb")->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
