// The global status step against a direct loop making the same points.
//
// The status: a MariaDB 10.11 server's SHOW GLOBAL STATUS has about 500
// variables; the 128 the receiver records (every one of its 42 status
// metrics switched on) and 380 others it skips. BM_Scrape: a whole scrape
// of a receiver whose other steps are switched off, over a client that
// hands out a copy of the map (the map is what the client reads). BM_Direct:
// the same copy, then one hash lookup per variable in a table made once, a
// decimal parse, and a point appended to the right one of 42 metrics made
// with their names, units and kinds, under one resource with the same
// attributes. BM_TurnAbout runs both in every iteration on the thread's CPU
// clock and reports scrape_over_direct (time of the scrape over time of the
// loop) and ns per point of each.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <tuple>
#include <unordered_map>

#include "bench/common/cpu_clock.h"
#include "receiver/mysqlreceiver/scraper.h"
#include "tdata/tmetric/metrics.h"

namespace {

using namespace quarnel;
using namespace quarnel::mysqlreceiver;

// The handled variables with the metric and attribute they become.
struct Handled {
  // Exact, case-sensitive key in the status map.
  const char* var;
  // Several rows may share a metric; each then adds its own point to it, told apart by attr_value.
  const char* metric;
  // Null, together with attr_value, for a metric whose single point has no attribute.
  const char* attr_key;
  const char* attr_value;
};
// One table drives both the input and the expected output: MakeStatus gives every variable a
// value, and Direct takes its metric names and its lookup table from here. A row added here
// reaches both, but the scraper records it only if it knows the variable and its metric is
// switched on in MakeScraper.
const Handled kHandled[] = {
    {"Innodb_buffer_pool_read_ahead", "mysql.buffer_pool.operations", "operation", "read_ahead"},
    {"Innodb_buffer_pool_read_ahead_evicted", "mysql.buffer_pool.operations", "operation", "read_ahead_evicted"},
    {"Innodb_buffer_pool_read_ahead_rnd", "mysql.buffer_pool.operations", "operation", "read_ahead_rnd"},
    {"Innodb_buffer_pool_read_requests", "mysql.buffer_pool.operations", "operation", "read_requests"},
    {"Innodb_buffer_pool_reads", "mysql.buffer_pool.operations", "operation", "reads"},
    {"Innodb_buffer_pool_wait_free", "mysql.buffer_pool.operations", "operation", "wait_free"},
    {"Innodb_buffer_pool_write_requests", "mysql.buffer_pool.operations", "operation", "write_requests"},
    {"Innodb_buffer_pool_pages_flushed", "mysql.buffer_pool.page_flushes", nullptr, nullptr},
    {"Innodb_buffer_pool_pages_data", "mysql.buffer_pool.pages", "kind", "data"},
    {"Innodb_buffer_pool_pages_free", "mysql.buffer_pool.pages", "kind", "free"},
    {"Innodb_buffer_pool_pages_misc", "mysql.buffer_pool.pages", "kind", "misc"},
    {"Innodb_buffer_pool_pages_total", "mysql.buffer_pool.pages", "kind", "total"},
    {"Bytes_received", "mysql.client.network.io", "kind", "received"},
    {"Bytes_sent", "mysql.client.network.io", "kind", "sent"},
    {"Com_alter_table", "mysql.commands", "command", "alter_table"},
    {"Com_create_index", "mysql.commands", "command", "create_index"},
    {"Com_create_table", "mysql.commands", "command", "create_table"},
    {"Com_delete", "mysql.commands", "command", "delete"},
    {"Com_delete_multi", "mysql.commands", "command", "delete_multi"},
    {"Com_insert", "mysql.commands", "command", "insert"},
    {"Com_optimize", "mysql.commands", "command", "optimize"},
    {"Com_select", "mysql.commands", "command", "select"},
    {"Com_update", "mysql.commands", "command", "update"},
    {"Com_update_multi", "mysql.commands", "command", "update_multi"},
    {"Connections", "mysql.connection.count", nullptr, nullptr},
    {"Aborted_connects", "mysql.connection.errors", "error", "aborted"},
    {"Aborted_clients", "mysql.connection.errors", "error", "aborted_clients"},
    {"Connection_errors_accept", "mysql.connection.errors", "error", "accept"},
    {"Connection_errors_internal", "mysql.connection.errors", "error", "internal"},
    {"Locked_connects", "mysql.connection.errors", "error", "locked"},
    {"Connection_errors_max_connections", "mysql.connection.errors", "error", "max_connections"},
    {"Connection_errors_peer_address", "mysql.connection.errors", "error", "peer_address"},
    {"Connection_errors_select", "mysql.connection.errors", "error", "select"},
    {"Connection_errors_tcpwrap", "mysql.connection.errors", "error", "tcpwrap"},
    {"Innodb_dblwr_pages_written", "mysql.double_writes", "kind", "pages_written"},
    {"Innodb_dblwr_writes", "mysql.double_writes", "kind", "writes"},
    {"Open_files", "mysql.file.open", nullptr, nullptr},
    {"Handler_commit", "mysql.handlers", "kind", "commit"},
    {"Handler_delete", "mysql.handlers", "kind", "delete"},
    {"Handler_discover", "mysql.handlers", "kind", "discover"},
    {"Handler_external_lock", "mysql.handlers", "kind", "external_lock"},
    {"Handler_mrr_init", "mysql.handlers", "kind", "mrr_init"},
    {"Handler_prepare", "mysql.handlers", "kind", "prepare"},
    {"Handler_read_first", "mysql.handlers", "kind", "read_first"},
    {"Handler_read_key", "mysql.handlers", "kind", "read_key"},
    {"Handler_read_last", "mysql.handlers", "kind", "read_last"},
    {"Handler_read_next", "mysql.handlers", "kind", "read_next"},
    {"Handler_read_prev", "mysql.handlers", "kind", "read_prev"},
    {"Handler_read_rnd", "mysql.handlers", "kind", "read_rnd"},
    {"Handler_read_rnd_next", "mysql.handlers", "kind", "read_rnd_next"},
    {"Handler_rollback", "mysql.handlers", "kind", "rollback"},
    {"Handler_savepoint", "mysql.handlers", "kind", "savepoint"},
    {"Handler_savepoint_rollback", "mysql.handlers", "kind", "savepoint_rollback"},
    {"Handler_update", "mysql.handlers", "kind", "update"},
    {"Handler_write", "mysql.handlers", "kind", "write"},
    {"Innodb_data_read", "mysql.innodb.data_file.io", "disk.io.direction", "read"},
    {"Innodb_data_written", "mysql.innodb.data_file.io", "disk.io.direction", "write"},
    {"Innodb_data_pending_fsyncs", "mysql.innodb.operation.pending", "operation", "fsyncs"},
    {"Innodb_data_pending_reads", "mysql.innodb.operation.pending", "operation", "reads"},
    {"Innodb_data_pending_writes", "mysql.innodb.operation.pending", "operation", "writes"},
    {"Innodb_row_lock_current_waits", "mysql.innodb.row_lock.wait.count", nullptr, nullptr},
    {"Select_full_join", "mysql.joins", "kind", "full"},
    {"Select_full_range_join", "mysql.joins", "kind", "full_range"},
    {"Select_range", "mysql.joins", "kind", "range"},
    {"Select_range_check", "mysql.joins", "kind", "range_check"},
    {"Select_scan", "mysql.joins", "kind", "scan"},
    {"Table_locks_immediate", "mysql.locks", "kind", "immediate"},
    {"Table_locks_waited", "mysql.locks", "kind", "waited"},
    {"Innodb_os_log_fsyncs", "mysql.log_operations", "operation", "fsyncs"},
    {"Innodb_log_waits", "mysql.log_operations", "operation", "waits"},
    {"Innodb_log_write_requests", "mysql.log_operations", "operation", "write_requests"},
    {"Innodb_log_writes", "mysql.log_operations", "operation", "writes"},
    {"Max_used_connections", "mysql.max_used_connections", nullptr, nullptr},
    {"Key_blocks_unused", "mysql.myisam.key_cache.block.unused", nullptr, nullptr},
    {"Key_blocks_used", "mysql.myisam.key_cache.block.used.max", nullptr, nullptr},
    {"Key_reads", "mysql.myisam.key_cache.disk.operation", "operation", "read"},
    {"Key_writes", "mysql.myisam.key_cache.disk.operation", "operation", "write"},
    {"Key_read_requests", "mysql.myisam.key_cache.request", "operation", "read"},
    {"Key_write_requests", "mysql.myisam.key_cache.request", "operation", "write"},
    {"Mysqlx_connections_accepted", "mysql.mysqlx_connections", "status", "accepted"},
    {"Mysqlx_connections_closed", "mysql.mysqlx_connections", "status", "closed"},
    {"Mysqlx_connections_rejected", "mysql.mysqlx_connections", "status", "rejected"},
    {"Mysqlx_worker_threads_active", "mysql.mysqlx_worker_threads", "kind", "active"},
    {"Mysqlx_worker_threads", "mysql.mysqlx_worker_threads", "kind", "available"},
    {"Opened_files", "mysql.opened_resources", "kind", "file"},
    {"Opened_tables", "mysql.opened_resources", "kind", "table"},
    {"Opened_table_definitions", "mysql.opened_resources", "kind", "table_definition"},
    {"Innodb_data_fsyncs", "mysql.operations", "operation", "fsyncs"},
    {"Innodb_data_reads", "mysql.operations", "operation", "reads"},
    {"Innodb_data_writes", "mysql.operations", "operation", "writes"},
    {"Innodb_pages_created", "mysql.page_operations", "operation", "created"},
    {"Innodb_pages_read", "mysql.page_operations", "operation", "read"},
    {"Innodb_pages_written", "mysql.page_operations", "operation", "written"},
    {"Innodb_page_size", "mysql.page_size", nullptr, nullptr},
    {"Com_stmt_close", "mysql.prepared_statements", "command", "close"},
    {"Com_stmt_execute", "mysql.prepared_statements", "command", "execute"},
    {"Com_stmt_fetch", "mysql.prepared_statements", "command", "fetch"},
    {"Com_stmt_prepare", "mysql.prepared_statements", "command", "prepare"},
    {"Com_stmt_reset", "mysql.prepared_statements", "command", "reset"},
    {"Com_stmt_send_long_data", "mysql.prepared_statements", "command", "send_long_data"},
    {"Questions", "mysql.query.client.count", nullptr, nullptr},
    {"Queries", "mysql.query.count", nullptr, nullptr},
    {"Slow_queries", "mysql.query.slow.count", nullptr, nullptr},
    {"Innodb_row_lock_time", "mysql.row_locks", "kind", "time"},
    {"Innodb_row_lock_waits", "mysql.row_locks", "kind", "waits"},
    {"Innodb_rows_deleted", "mysql.row_operations", "operation", "deleted"},
    {"Innodb_rows_inserted", "mysql.row_operations", "operation", "inserted"},
    {"Innodb_rows_read", "mysql.row_operations", "operation", "read"},
    {"Innodb_rows_updated", "mysql.row_operations", "operation", "updated"},
    {"Sort_merge_passes", "mysql.sorts", "kind", "merge_passes"},
    {"Sort_range", "mysql.sorts", "kind", "range"},
    {"Sort_rows", "mysql.sorts", "kind", "rows"},
    {"Sort_scan", "mysql.sorts", "kind", "scan"},
    {"Open_tables", "mysql.table.open", nullptr, nullptr},
    {"Table_open_cache_hits", "mysql.table_open_cache", "status", "hit"},
    {"Table_open_cache_misses", "mysql.table_open_cache", "status", "miss"},
    {"Table_open_cache_overflows", "mysql.table_open_cache", "status", "overflow"},
    {"Slow_launch_threads", "mysql.thread.slow_launch", nullptr, nullptr},
    {"Threads_cached", "mysql.threads", "kind", "cached"},
    {"Threads_connected", "mysql.threads", "kind", "connected"},
    {"Threads_created", "mysql.threads", "kind", "created"},
    {"Threads_running", "mysql.threads", "kind", "running"},
    {"Created_tmp_disk_tables", "mysql.tmp_resources", "resource", "disk_tables"},
    {"Created_tmp_files", "mysql.tmp_resources", "resource", "files"},
    {"Created_tmp_tables", "mysql.tmp_resources", "resource", "tables"},
    {"Uptime", "mysql.uptime", nullptr, nullptr},
};

// Builds the input shared by the scraper's fake client and the direct loop. It is the same on
// every call, so results from separate benchmarks can be compared.
std::map<std::string, std::string> MakeStatus() {
  std::map<std::string, std::string> m;
  int64_t n = 1000;
  // n grows before it is stored, so the first variable gets 1977, the second 2954 and so on. The
  // values are distinct and all parse as integers.
  for (const Handled& h : kHandled) m[h.var] = std::to_string(n += 977);
  // These three are not in kHandled, yet Direct::Run reads them with at(), which throws if one is
  // absent.
  for (const char* v :
       {"Innodb_buffer_pool_pages_dirty", "Innodb_buffer_pool_bytes_dirty", "Innodb_buffer_pool_bytes_data"}) {
    m[v] = "4096";
  }
  // No such name occurs in kHandled, so these entries cost the loop a failed lookup and nothing
  // more: they are skipped before their value is parsed.
  for (int i = 0; i < 380; ++i) m["Aria_or_other_status_" + std::to_string(i)] = std::to_string(i * 31);
  return m;
}

// Stands in for a database connection. Only the global status call returns data; the other
// statistics calls return an error, so a scraper step that needs one of them has to be switched
// off in MakeScraper.
class Fake final : public Client {
 public:
  // Takes the map by value and moves it in, so the fake owns its data and does not depend on the
  // caller's map.
  explicit Fake(std::map<std::string, std::string> s) : status_(std::move(s)) {}
  Error Close() override { return {}; }
  Error CheckDBAvailability(const Context&) override { return {}; }
  DbVersion GetDBVersion() const override { return {}; }
  // status_ is a member, so returning it copies the whole map on every scrape. Direct::Run makes
  // the same copy to keep the two sides even.
  Result<std::map<std::string, std::string>> GetGlobalStats(const Context&) override { return status_; }
  Result<std::vector<IndexIoWaitsStats>> GetIndexIoWaitsStats(const Context&) override { return Nope(); }
  Result<InnodbRedoLogStats> GetInnodbRedoLogStatsFromLogStatus(const Context&) override { return Nope(); }
  Result<std::map<std::string, std::string>> GetInnodbStats(const Context&) override { return Nope(); }
  Result<InnodbTransactionStats> GetInnodbTransactionStats(const Context&) override { return Nope(); }
  Result<double> GetQueryExecutionTime(const Context&) override { return Nope(); }
  Result<int64_t> GetActiveSessionCount(const Context&) override { return Nope(); }
  Result<std::vector<ReplicaStatusStats>> GetReplicaStatusStats(const Context&, bool) override { return Nope(); }
  Result<std::vector<StatementEventStats>> GetStatementEventsStats(const Context&) override { return Nope(); }
  Result<std::vector<IoWaitsStats>> GetTableIoWaitsStats(const Context&) override { return Nope(); }
  Result<std::vector<TableLockWaitEventStats>> GetTableLockWaitEventStats(const Context&) override { return Nope(); }
  Result<std::vector<TableStats>> GetTableStats(const Context&) override { return Nope(); }
  Result<std::vector<TopQuery>> GetTopQueries(const Context&, uint64_t, uint64_t, bool) override { return Nope(); }
  Result<std::vector<QuerySample>> GetQuerySamples(const Context&, uint64_t, bool) override { return Nope(); }
  // Returns a plain string and so has no way to report Nope(); an empty text takes its place.
  std::string ExplainQuery(const Context&, std::string_view, std::string_view, std::string_view, std::string_view,
                           const Logger&) override {
    return {};
  }

 private:
  // A single Error converts to whichever Result type the calling method returns.
  static Error Nope() { return Error::New("not in this benchmark"); }
  // Not modified after construction, so each scrape sees identical values.
  std::map<std::string, std::string> status_;
};

// Lets MySQLScraper obtain its client in the usual way without a server. Every Connect returns the
// same shared Fake, and a credential provider is accepted and ignored.
class FakeFactory final : public ClientFactory {
 public:
  explicit FakeFactory(std::shared_ptr<Client> c) : c_(std::move(c)) {}
  Result<std::shared_ptr<Client>> Connect(const Context&) override { return c_; }
  void SetCredentialProvider(std::shared_ptr<dbauth::Provider>) override {}

 private:
  std::shared_ptr<Client> c_;
};

// Switches off the table and index wait metrics, whose calls Fake answers with an error, and
// switches on the status metrics listed below. Metrics not named here keep their default setting,
// so a changed default alters what BM_Scrape measures.
std::unique_ptr<MySQLScraper> MakeScraper(const std::map<std::string, std::string>& status) {
  Config cfg;
  // Nothing connects to this address, but Direct::Run writes the same endpoint, host and port into
  // its resource; change them together.
  cfg.addr.endpoint = "10.0.0.5:3306";
  metadata::MetricsConfig& m = cfg.metrics_builder.metrics;
  m.mysql_buffer_pool_limit.enabled = false;
  m.mysql_table_io_wait_count.enabled = false;
  m.mysql_table_io_wait_time.enabled = false;
  m.mysql_index_io_wait_count.enabled = false;
  m.mysql_index_io_wait_time.enabled = false;
  // Two lists are needed because plain metrics and metrics with attributes have different config
  // types, and an initializer_list holds one type. The pointers make the loop edit cfg itself.
  for (metadatagen::MetricConfig* x : std::initializer_list<metadatagen::MetricConfig*>{
           &m.mysql_connection_count, &m.mysql_file_open, &m.mysql_innodb_row_lock_wait_count,
           &m.mysql_max_used_connections, &m.mysql_myisam_key_cache_block_unused,
           &m.mysql_myisam_key_cache_block_used_max, &m.mysql_page_size, &m.mysql_query_client_count,
           &m.mysql_query_count, &m.mysql_query_slow_count, &m.mysql_table_open, &m.mysql_thread_slow_launch}) {
    x->enabled = true;
  }
  for (metadatagen::AttributeMetricConfig* x : std::initializer_list<metadatagen::AttributeMetricConfig*>{
           &m.mysql_client_network_io, &m.mysql_commands, &m.mysql_connection_errors, &m.mysql_innodb_data_file_io,
           &m.mysql_innodb_operation_pending, &m.mysql_joins, &m.mysql_myisam_key_cache_disk_operation,
           &m.mysql_myisam_key_cache_request, &m.mysql_mysqlx_worker_threads, &m.mysql_table_open_cache}) {
    x->enabled = true;
  }
  component::CreateSettings set;
  set.id = component::ID(component::MustNewType("mysql"));
  // The fake gets its own copy of status, so the scraper may outlive the map passed in.
  auto s = MySQLScraper::New(cfg, std::make_shared<FakeFactory>(std::make_shared<Fake>(status)), set,
                             [] { return Result<std::string>(std::string("h")); });
  // Start returns an Error that tests true on failure; stopping here avoids timing a scraper that
  // never started.
  if (!s.ok() || (*s)->Start(Context::Background(), nullptr)) std::abort();
  return std::move(*s);
}

// The direct loop's table: variable -> (metric position, attribute value).
struct Target {
  // Index into names and equally into the dps vector of Run, which is filled in the same order.
  size_t metric;
  // Null means the point is written without an attribute.
  const char* attr_key;
  const char* attr_value;
};

// The constructor does all the name work once: it collects the metric names, then resolves each
// variable to a position. Run is const and only reads the two members, so one Direct can serve all
// iterations.
struct Direct {
  // The order matters: binary search finds positions here and in Run, and a position is only right
  // as long as the vector does not change.
  std::vector<std::string> names;  // sorted metric names
  // The keys are views of the string literals in kHandled, which live as long as the program, so
  // nothing is copied and nothing dangles.
  std::unordered_map<std::string_view, Target> table;
  Direct() {
    // The set removes repeats and sorts in one go: the seven mysql.buffer_pool.operations rows
    // leave one name.
    std::set<std::string> n;
    for (const Handled& h : kHandled) n.insert(h.metric);
    // No kHandled row leads to these two metrics, because Run computes their points from pairs of
    // variables. They must be added before positions are taken, since they shift the names sorted
    // after them.
    n.insert("mysql.buffer_pool.data_pages");
    n.insert("mysql.buffer_pool.usage");
    names.assign(n.begin(), n.end());
    // A second pass over the rows, because a position is final only once all the names are in
    // place.
    for (const Handled& h : kHandled) {
      // Every h.metric was inserted above, so lower_bound lands on the name itself and never on a
      // neighbour. For example, "Innodb_buffer_pool_reads" gets position 1:
      // mysql.buffer_pool.operations sorts right after mysql.buffer_pool.data_pages at 0.
      const size_t at = static_cast<size_t>(std::lower_bound(names.begin(), names.end(), h.metric) - names.begin());
      table.emplace(h.var, Target{at, h.attr_key, h.attr_value});
    }
  }

  // Creates all the metrics first, then makes one pass over the variables, then adds the four
  // computed points. now is in nanoseconds and must be at least 1'000'000'000, or the start time
  // wraps around.
  tmetric::Metrics Run(const std::map<std::string, std::string>& source, uint64_t now) const {
    // Taking a reference instead would spare this side a cost that Fake::GetGlobalStats still puts
    // on the scraper, and would skew the ratio.
    const std::map<std::string, std::string> status = source;  // as the client hands it out
    tmetric::Metrics md = tmetric::NewMetrics();
    tmetric::ResourceMetrics rm = md.ResourceMetrics().AppendEmpty();
    tcommon::Map res = rm.Resource().Attributes();
    res.PutStr("mysql.instance.endpoint", "10.0.0.5:3306");
    res.PutStr("server.address", "10.0.0.5");
    res.PutInt("server.port", 3306);
    res.PutStr("service.instance.id", "2b1b3c4d-5e6f-5a7b-8c9d-0e1f2a3b4c5d");
    tmetric::ScopeMetrics sm = rm.ScopeMetrics().AppendEmpty();
    sm.Scope().SetName("quarnel/receiver/mysqlreceiver");
    tmetric::MetricSlice ms = sm.Metrics();
    // One handle per metric, at the same index as its name, so a Target leads straight to its
    // points without a search.
    std::vector<tmetric::NumberDataPointSlice> dps;
    dps.reserve(names.size());
    // Every metric is created whether or not a point follows; skipping one would shift the later
    // handles away from their positions.
    for (const std::string& name : names) {
      tmetric::Metric m = ms.AppendEmpty();
      m.SetName(name);
      m.SetDescription("The number of ...");
      m.SetUnit("1");
      tmetric::Sum s = m.SetEmptySum();
      s.SetIsMonotonic(true);
      s.SetAggregationTemporality(tmetric::AggregationTemporalityCumulative);
      dps.push_back(s.DataPoints());
    }
    const tcommon::Timestamp ts(now), start(now - 1'000'000'000u);
    for (const auto& [name, value] : status) {
      // The string converts to a view for the lookup, so no key is allocated.
      auto it = table.find(name);
      if (it == table.end()) continue;
      int64_t v = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      // Requires the whole value to be a number. An empty value, "ON" or "12abc" is skipped and
      // makes no point, and a number too large for int64_t is skipped as well.
      if (ec != std::errc() || p != value.data() + value.size()) continue;
      // Variables arrive in the map's name order, not grouped by metric, so successive points may
      // go to different metrics.
      tmetric::NumberDataPoint dp = dps[it->second.metric].AppendEmpty();
      dp.SetStartTimestamp(start);
      dp.SetTimestamp(ts);
      dp.SetIntValue(v);
      // The test comes first because a null key cannot be turned into a string.
      if (it->second.attr_key != nullptr) dp.Attributes().PutStr(it->second.attr_key, it->second.attr_value);
    }
    // Dirty and clean pages and bytes.
    const size_t pages = static_cast<size_t>(
        std::lower_bound(names.begin(), names.end(), "mysql.buffer_pool.data_pages") - names.begin());
    // Both names were inserted by the constructor, so these searches also find exact matches.
    const size_t usage = static_cast<size_t>(std::lower_bound(names.begin(), names.end(), "mysql.buffer_pool.usage") -
                                             names.begin());
    // Each tuple holds the metric's position, the variable with the dirty amount and the variable
    // with the total. Pages and bytes then share the same steps.
    for (const auto& [at, dirty_var, data_var] :
         {std::tuple{pages, "Innodb_buffer_pool_pages_dirty", "Innodb_buffer_pool_pages_data"},
          std::tuple{usage, "Innodb_buffer_pool_bytes_dirty", "Innodb_buffer_pool_bytes_data"}}) {
      int64_t dirty = 0, data = 0;
      // The map is const, so operator[] is not available; at() also makes a missing variable fail
      // loudly instead of counting as 0.
      const std::string& a = status.at(dirty_var);
      const std::string& b = status.at(data_var);
      std::from_chars(a.data(), a.data() + a.size(), dirty);
      std::from_chars(b.data(), b.data() + b.size(), data);
      // The status has no clean figure, so it is the total less the dirty part. With MakeStatus's
      // values the pages give 4096 dirty and 9793 - 4096 = 5697 clean; the bytes give 4096 dirty
      // and 0 clean.
      for (const auto& [kind, v] : {std::pair{"dirty", dirty}, std::pair{"clean", data - dirty}}) {
        tmetric::NumberDataPoint dp = dps[at].AppendEmpty();
        dp.SetStartTimestamp(start);
        dp.SetTimestamp(ts);
        dp.SetIntValue(v);
        dp.Attributes().PutStr("status", kind);
      }
    }
    return md;
  }
};

int64_t Points(const tmetric::Metrics& md) { return md.DataPointCount(); }

// The status map and the started scraper are made before the loop, so an iteration covers one
// Scrape, the counting of its points and the freeing of its result.
void BM_Scrape(benchmark::State& state) {
  const auto status = MakeStatus();
  auto s = MakeScraper(status);
  int64_t points = 0;
  for (auto _ : state) {
    scraper::Scraped<tmetric::Metrics> r = s->Scrape(Context::Background());
    points += Points(r.data);
    benchmark::DoNotOptimize(r);
  }
  // kIsRate divides the total by the measured time, so this counter reads as points per second,
  // not points per scrape.
  state.counters["points"] = benchmark::Counter(static_cast<double>(points), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Scrape);

// The lookup table is also built ahead of the loop, so only Run and the release of its result are
// timed. BM_Scrape reports the same counter, which makes the two rates comparable.
void BM_Direct(benchmark::State& state) {
  const auto status = MakeStatus();
  const Direct d;
  uint64_t now = 1'767'000'000'000'000'000u;
  int64_t points = 0;
  for (auto _ : state) {
    // now moves on by ten seconds before each call, giving every run fresh timestamps.
    tmetric::Metrics md = d.Run(status, now += 10'000'000'000u);
    points += Points(md);
    benchmark::DoNotOptimize(md);
  }
  state.counters["points"] = benchmark::Counter(static_cast<double>(points), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Direct);

// Runs the scraper and the loop in turn, so drift in machine speed falls on both. The clock counts
// the calling thread alone; work a scrape handed to another thread would not show up here, unlike
// with the process clock in full_scrape_bench.cc.
void BM_TurnAbout(benchmark::State& state) {
  const auto status = MakeStatus();
  auto s = MakeScraper(status);
  const Direct d;
  uint64_t now = 1'767'000'000'000'000'000u;
  double scrape = 0, direct = 0;
  int64_t scrape_points = 0, direct_points = 0;
  for (auto _ : state) {
    const double t0 = benchutil::ThreadCpuSeconds();
    scraper::Scraped<tmetric::Metrics> r = s->Scrape(Context::Background());
    scrape_points += Points(r.data);
    benchmark::DoNotOptimize(r);
    // Ends the scrape's share and starts the loop's, so no time is lost or counted twice between
    // them.
    const double t1 = benchutil::ThreadCpuSeconds();
    tmetric::Metrics md = d.Run(status, now += 10'000'000'000u);
    direct_points += Points(md);
    benchmark::DoNotOptimize(md);
    // Read while r and md are still alive; their destruction at the end of the iteration belongs
    // to neither sum.
    const double t2 = benchutil::ThreadCpuSeconds();
    scrape += t1 - t0;
    direct += t2 - t1;
  }
  // Divides total by total, so longer iterations weigh more than they would in a mean of
  // per-iteration ratios. A value of 1 means equal cost.
  state.counters["scrape_over_direct"] = scrape / direct;
  // Seconds times 1e9 over points: 0.002 s for 20000 points is 100 ns each. Each side is divided
  // by its own count, so this stays meaningful even if the counts differ.
  state.counters["scrape_ns_per_point"] = scrape * 1e9 / static_cast<double>(scrape_points);
  state.counters["direct_ns_per_point"] = direct * 1e9 / static_cast<double>(direct_points);
  // Compare with points_per_loop below: scrape_over_direct is a fair measure only while both sides
  // make about the same number of points.
  state.counters["points_per_scrape"] = static_cast<double>(scrape_points) / static_cast<double>(state.iterations());
  state.counters["points_per_loop"] = static_cast<double>(direct_points) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TurnAbout);

}  // namespace

// Defines main, so this file has to be built as a program of its own, apart from other benchmarks
// that do the same.
BENCHMARK_MAIN();
