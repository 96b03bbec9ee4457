/*
 * Runs the MySQL metric scraper against a fake client and checks the points, the resource, the log
 * messages and the failed counts that come out. Harness builds and starts a scraper whose client
 * stays in the test's hands, so a test sets the answers or failures first and then calls Scrape.
 * Flatten turns the resulting batch into maps with text keys, which the assertions look up, while
 * FailedCount reads the cost out of the error. One table pairs the global status variables with
 * their points; it supplies both the metrics to switch on and the values to expect.
 */
#include "receiver/mysqlreceiver/scraper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "cfgmap/yaml.h"
#include "receiver/mysqlreceiver/fakes_test.h"
#include "scraper/scrapererror/scrapererror.h"
#include "tdata/tmetric/metrics.h"

namespace quarnel::mysqlreceiver {
namespace {

using ::testing::HasSubstr;

// Every point of one batch, keyed "name" or "name{k=v,...}", and the
// resource of its one entry.
struct Flat {
  // Filled from all entries into one map, so with more than one entry a later one overwrites equal
  // keys; entries tells whether that could have happened.
  std::map<std::string, std::string> resource;
  // Holds the last value written for a key. Two points with the same name and attributes collapse
  // here, and only counts shows that there were two.
  std::map<std::string, double> points;
  std::map<std::string, int> counts;  // points per key (metrics without attributes append)
  // Metric names in batch order, added before the points are read, so a metric without points is
  // listed here although it has no key in points.
  std::vector<std::string> names;
  size_t entries = 0;
};

// Reads only the first scope of a resource entry, and treats any metric that is not a sum as a
// gauge. Keys list the attributes in alphabetical order whatever order the scraper set them in, so
// an expected key must be written sorted, as in
// mysql.table.size{kind=data,schema=shop,table=orders}.
Flat Flatten(const tmetric::Metrics& md) {
  Flat f;
  f.entries = static_cast<size_t>(md.ResourceMetrics().Len());
  for (int i = 0; i < md.ResourceMetrics().Len(); ++i) {
    tmetric::ResourceMetrics rm = md.ResourceMetrics().At(i);
    rm.Resource().Attributes().Range([&](std::string_view k, const tcommon::Value& v) {
      f.resource[std::string(k)] = v.AsString();
      // Returning true keeps Range going to the next attribute; false would stop it and leave the
      // map incomplete.
      return true;
    });
    tmetric::MetricSlice ms = rm.ScopeMetrics().At(0).Metrics();
    for (int j = 0; j < ms.Len(); ++j) {
      tmetric::Metric m = ms.At(j);
      f.names.emplace_back(m.Name());
      tmetric::NumberDataPointSlice dps = m.Type() == tmetric::MetricTypeSum ? m.Sum().DataPoints()
                                                                             : m.Gauge().DataPoints();
      for (int k = 0; k < dps.Len(); ++k) {
        tmetric::NumberDataPoint dp = dps.At(k);
        // The ordered map is what sorts the attributes; the keys expected in the tests depend on
        // that order.
        std::map<std::string, std::string> attrs;
        dp.Attributes().Range([&](std::string_view ak, const tcommon::Value& v) {
          attrs[std::string(ak)] = v.AsString();
          return true;
        });
        std::string key(m.Name());
        if (!attrs.empty()) {
          key += "{";
          // The comma is left out only while the key still ends in the opening brace, that is
          // before the first attribute. An attribute with an empty value still prints its name and
          // equals sign, as the replica's unnamed channel does.
          for (const auto& [ak, av] : attrs) key += (key.back() == '{' ? "" : ",") + ak + "=" + av;
          key += "}";
        }
        // Integers are widened to double so that one map serves both kinds of point. That is exact
        // up to 2 to the power of 53, far above the values used here.
        f.points[key] = dp.ValueType() == tmetric::NumberDataPointValueTypeDouble ? dp.DoubleValue()
                                                                                  : static_cast<double>(dp.IntValue());
        ++f.counts[key];
      }
    }
  }
  return f;
}

// The configuration with the named metrics switched.
Config WithMetrics(const std::map<std::string, bool>& metrics) {
  // Only the named metrics are changed; the others keep the defaults of Config. An empty map
  // therefore gives the default configuration, which several tests use on purpose.
  Config c;
  std::string yaml = "metrics:\n";
  // One line per metric in YAML flow style, for example "  mysql.uptime: {enabled: false}". The
  // two leading spaces place it under the metrics key.
  for (const auto& [name, on] : metrics) yaml += "  " + name + ": {enabled: " + (on ? "true" : "false") + "}\n";
  auto v = cfgmap::ParseYAML(yaml);
  EXPECT_TRUE(v.ok());
  Error err = cfgmap::Conf::NewFromStringMap(v->map()).Unmarshal(&c);
  EXPECT_FALSE(err) << err.Message();
  // Set after the unmarshalling, so the settings read from the text cannot replace it. The
  // resource test expects this address and port back as attributes.
  c.addr.endpoint = "10.0.0.5:3306";
  return c;
}

// Shares the fake client and the log core with the scraper, so a test can change the answers after
// the start and read the log afterwards. A default version stands for a server whose version could
// not be detected.
struct Harness {
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  std::shared_ptr<ObserverCore> core = std::make_shared<ObserverCore>();
  std::unique_ptr<MySQLScraper> scraper;

  explicit Harness(const Config& cfg, DbVersion version = {}) {
    // Has to precede Start, which reads the version once; a version set later would not change the
    // statements the scraper picks.
    client->version = std::move(version);
    component::CreateSettings set;
    set.telemetry.logger = Logger(core);
    Result<std::unique_ptr<MySQLScraper>> s = MySQLScraper::New(cfg, std::make_shared<FakeFactory>(client), set);
    EXPECT_TRUE(s.ok());
    scraper = std::move(*s);
    // An Error counts as true when it holds a failure, so EXPECT_FALSE means success. The same
    // reading applies to the err checks in the tests below.
    EXPECT_FALSE(scraper->Start(Context::Background(), nullptr));
  }
  // Can be called repeatedly on one harness. The data is flattened even when an error came back,
  // because a partial error travels together with the points that could be read.
  std::pair<Flat, Error> Scrape() {
    scraper::Scraped<tmetric::Metrics> r = scraper->Scrape(Context::Background());
    return {Flatten(r.data), r.err};
  }
};

// Gives -1 when there is no partial error, which covers both success and an error of another kind.
// A case table can then state "no error" as a plain number next to the real counts.
int64_t FailedCount(const Error& err) {
  const auto* p = As<scrapererror::PartialScrapeError>(err);
  return p == nullptr ? -1 : p->Failed();
}

// Takes the parsed value without checking it, so the text must be one that ParseDBVersion accepts.
DbVersion Version(const char* text) { return *ParseDBVersion(text); }

// Each global status variable and the point it becomes.
const std::pair<const char*, const char*> kVariableTable[] = {
    {"Innodb_buffer_pool_read_ahead", "mysql.buffer_pool.operations{operation=read_ahead}"},
    {"Innodb_buffer_pool_read_ahead_evicted", "mysql.buffer_pool.operations{operation=read_ahead_evicted}"},
    {"Innodb_buffer_pool_read_ahead_rnd", "mysql.buffer_pool.operations{operation=read_ahead_rnd}"},
    {"Innodb_buffer_pool_read_requests", "mysql.buffer_pool.operations{operation=read_requests}"},
    {"Innodb_buffer_pool_reads", "mysql.buffer_pool.operations{operation=reads}"},
    {"Innodb_buffer_pool_wait_free", "mysql.buffer_pool.operations{operation=wait_free}"},
    {"Innodb_buffer_pool_write_requests", "mysql.buffer_pool.operations{operation=write_requests}"},
    {"Innodb_buffer_pool_pages_flushed", "mysql.buffer_pool.page_flushes"},
    {"Innodb_buffer_pool_pages_data", "mysql.buffer_pool.pages{kind=data}"},
    {"Innodb_buffer_pool_pages_free", "mysql.buffer_pool.pages{kind=free}"},
    {"Innodb_buffer_pool_pages_misc", "mysql.buffer_pool.pages{kind=misc}"},
    {"Innodb_buffer_pool_pages_total", "mysql.buffer_pool.pages{kind=total}"},
    {"Bytes_received", "mysql.client.network.io{kind=received}"},
    {"Bytes_sent", "mysql.client.network.io{kind=sent}"},
    {"Com_alter_table", "mysql.commands{command=alter_table}"},
    {"Com_create_index", "mysql.commands{command=create_index}"},
    {"Com_create_table", "mysql.commands{command=create_table}"},
    {"Com_delete", "mysql.commands{command=delete}"},
    {"Com_delete_multi", "mysql.commands{command=delete_multi}"},
    {"Com_insert", "mysql.commands{command=insert}"},
    {"Com_optimize", "mysql.commands{command=optimize}"},
    {"Com_select", "mysql.commands{command=select}"},
    {"Com_update", "mysql.commands{command=update}"},
    {"Com_update_multi", "mysql.commands{command=update_multi}"},
    {"Connections", "mysql.connection.count"},
    {"Aborted_connects", "mysql.connection.errors{error=aborted}"},
    {"Aborted_clients", "mysql.connection.errors{error=aborted_clients}"},
    {"Connection_errors_accept", "mysql.connection.errors{error=accept}"},
    {"Connection_errors_internal", "mysql.connection.errors{error=internal}"},
    {"Locked_connects", "mysql.connection.errors{error=locked}"},
    {"Connection_errors_max_connections", "mysql.connection.errors{error=max_connections}"},
    {"Connection_errors_peer_address", "mysql.connection.errors{error=peer_address}"},
    {"Connection_errors_select", "mysql.connection.errors{error=select}"},
    {"Connection_errors_tcpwrap", "mysql.connection.errors{error=tcpwrap}"},
    {"Innodb_dblwr_pages_written", "mysql.double_writes{kind=pages_written}"},
    {"Innodb_dblwr_writes", "mysql.double_writes{kind=writes}"},
    {"Open_files", "mysql.file.open"},
    {"Handler_commit", "mysql.handlers{kind=commit}"},
    {"Handler_delete", "mysql.handlers{kind=delete}"},
    {"Handler_discover", "mysql.handlers{kind=discover}"},
    {"Handler_external_lock", "mysql.handlers{kind=external_lock}"},
    {"Handler_mrr_init", "mysql.handlers{kind=mrr_init}"},
    {"Handler_prepare", "mysql.handlers{kind=prepare}"},
    {"Handler_read_first", "mysql.handlers{kind=read_first}"},
    {"Handler_read_key", "mysql.handlers{kind=read_key}"},
    {"Handler_read_last", "mysql.handlers{kind=read_last}"},
    {"Handler_read_next", "mysql.handlers{kind=read_next}"},
    {"Handler_read_prev", "mysql.handlers{kind=read_prev}"},
    {"Handler_read_rnd", "mysql.handlers{kind=read_rnd}"},
    {"Handler_read_rnd_next", "mysql.handlers{kind=read_rnd_next}"},
    {"Handler_rollback", "mysql.handlers{kind=rollback}"},
    {"Handler_savepoint", "mysql.handlers{kind=savepoint}"},
    {"Handler_savepoint_rollback", "mysql.handlers{kind=savepoint_rollback}"},
    {"Handler_update", "mysql.handlers{kind=update}"},
    {"Handler_write", "mysql.handlers{kind=write}"},
    {"Innodb_data_read", "mysql.innodb.data_file.io{disk.io.direction=read}"},
    {"Innodb_data_written", "mysql.innodb.data_file.io{disk.io.direction=write}"},
    {"Innodb_data_pending_fsyncs", "mysql.innodb.operation.pending{operation=fsyncs}"},
    {"Innodb_data_pending_reads", "mysql.innodb.operation.pending{operation=reads}"},
    {"Innodb_data_pending_writes", "mysql.innodb.operation.pending{operation=writes}"},
    {"Innodb_row_lock_current_waits", "mysql.innodb.row_lock.wait.count"},
    {"Innodb_row_lock_time_avg", "mysql.innodb.row_lock.wait.duration.avg"},
    {"Innodb_row_lock_time_max", "mysql.innodb.row_lock.wait.duration.max"},
    {"Select_full_join", "mysql.joins{kind=full}"},
    {"Select_full_range_join", "mysql.joins{kind=full_range}"},
    {"Select_range", "mysql.joins{kind=range}"},
    {"Select_range_check", "mysql.joins{kind=range_check}"},
    {"Select_scan", "mysql.joins{kind=scan}"},
    {"Table_locks_immediate", "mysql.locks{kind=immediate}"},
    {"Table_locks_waited", "mysql.locks{kind=waited}"},
    {"Innodb_os_log_fsyncs", "mysql.log_operations{operation=fsyncs}"},
    {"Innodb_log_waits", "mysql.log_operations{operation=waits}"},
    {"Innodb_log_write_requests", "mysql.log_operations{operation=write_requests}"},
    {"Innodb_log_writes", "mysql.log_operations{operation=writes}"},
    {"Max_used_connections", "mysql.max_used_connections"},
    {"Key_blocks_unused", "mysql.myisam.key_cache.block.unused"},
    {"Key_blocks_used", "mysql.myisam.key_cache.block.used.max"},
    {"Key_reads", "mysql.myisam.key_cache.disk.operation{operation=read}"},
    {"Key_writes", "mysql.myisam.key_cache.disk.operation{operation=write}"},
    {"Key_read_requests", "mysql.myisam.key_cache.request{operation=read}"},
    {"Key_write_requests", "mysql.myisam.key_cache.request{operation=write}"},
    {"Mysqlx_connections_accepted", "mysql.mysqlx_connections{status=accepted}"},
    {"Mysqlx_connections_closed", "mysql.mysqlx_connections{status=closed}"},
    {"Mysqlx_connections_rejected", "mysql.mysqlx_connections{status=rejected}"},
    {"Mysqlx_worker_threads_active", "mysql.mysqlx_worker_threads{kind=active}"},
    {"Mysqlx_worker_threads", "mysql.mysqlx_worker_threads{kind=available}"},
    {"Opened_files", "mysql.opened_resources{kind=file}"},
    {"Opened_tables", "mysql.opened_resources{kind=table}"},
    {"Opened_table_definitions", "mysql.opened_resources{kind=table_definition}"},
    {"Innodb_data_fsyncs", "mysql.operations{operation=fsyncs}"},
    {"Innodb_data_reads", "mysql.operations{operation=reads}"},
    {"Innodb_data_writes", "mysql.operations{operation=writes}"},
    {"Innodb_pages_created", "mysql.page_operations{operation=created}"},
    {"Innodb_pages_read", "mysql.page_operations{operation=read}"},
    {"Innodb_pages_written", "mysql.page_operations{operation=written}"},
    {"Innodb_page_size", "mysql.page_size"},
    {"Com_stmt_close", "mysql.prepared_statements{command=close}"},
    {"Com_stmt_execute", "mysql.prepared_statements{command=execute}"},
    {"Com_stmt_fetch", "mysql.prepared_statements{command=fetch}"},
    {"Com_stmt_prepare", "mysql.prepared_statements{command=prepare}"},
    {"Com_stmt_reset", "mysql.prepared_statements{command=reset}"},
    {"Com_stmt_send_long_data", "mysql.prepared_statements{command=send_long_data}"},
    {"Questions", "mysql.query.client.count"},
    {"Queries", "mysql.query.count"},
    {"Slow_queries", "mysql.query.slow.count"},
    {"Innodb_row_lock_time", "mysql.row_locks{kind=time}"},
    {"Innodb_row_lock_waits", "mysql.row_locks{kind=waits}"},
    {"Innodb_rows_deleted", "mysql.row_operations{operation=deleted}"},
    {"Innodb_rows_inserted", "mysql.row_operations{operation=inserted}"},
    {"Innodb_rows_read", "mysql.row_operations{operation=read}"},
    {"Innodb_rows_updated", "mysql.row_operations{operation=updated}"},
    {"Sort_merge_passes", "mysql.sorts{kind=merge_passes}"},
    {"Sort_range", "mysql.sorts{kind=range}"},
    {"Sort_rows", "mysql.sorts{kind=rows}"},
    {"Sort_scan", "mysql.sorts{kind=scan}"},
    {"Open_tables", "mysql.table.open"},
    {"Table_open_cache_hits", "mysql.table_open_cache{status=hit}"},
    {"Table_open_cache_misses", "mysql.table_open_cache{status=miss}"},
    {"Table_open_cache_overflows", "mysql.table_open_cache{status=overflow}"},
    {"Slow_launch_threads", "mysql.thread.slow_launch"},
    {"Threads_cached", "mysql.threads{kind=cached}"},
    {"Threads_connected", "mysql.threads{kind=connected}"},
    {"Threads_created", "mysql.threads{kind=created}"},
    {"Threads_running", "mysql.threads{kind=running}"},
    {"Created_tmp_disk_tables", "mysql.tmp_resources{resource=disk_tables}"},
    {"Created_tmp_files", "mysql.tmp_resources{resource=files}"},
    {"Created_tmp_tables", "mysql.tmp_resources{resource=tables}"},
    {"Uptime", "mysql.uptime"},
};

// Reduces the keys of the table to metric names by cutting at the brace:
// mysql.threads{kind=cached} becomes mysql.threads. For a key without a brace find returns npos
// and substr keeps the whole text. Variables that share a metric fall on the same entry, so a
// metric is named once in the YAML.
std::map<std::string, bool> GlobalStatusMetricsOn() {
  std::map<std::string, bool> on;
  for (const auto& [var, key] : kVariableTable) {
    std::string k = key;
    on[k.substr(0, k.find('{'))] = true;
  }
  return on;
}

// Gives the variables different values, their positions in the table, so that two variables
// swapped in the scraper would show up as wrong numbers.
TEST(MysqlScraperTest, EveryGlobalStatusVariable) {
  Harness h(WithMetrics(GlobalStatusMetricsOn()));
  // Starts at 1 because looking up a missing key in points yields 0; a variable at 0 would pass
  // even if its point were never recorded.
  int64_t n = 1;
  std::map<std::string, int64_t> want;
  for (const auto& [var, key] : kVariableTable) {
    h.client->status[var] = std::to_string(n);
    want[key] = n;
    ++n;
  }
  // Replaces the position numbers of the two lock times, which are reported in seconds: 25
  // milliseconds become 0.025 and 1500 become 1.5. The want map still holds the old positions,
  // which is why the loop below skips these two keys.
  h.client->status["Innodb_row_lock_time_avg"] = "25";
  h.client->status["Innodb_row_lock_time_max"] = "1500";
  h.client->status["uptime"] = "7";  // another letter case is not the variable
  // The dirty values are not in the table because they are not recorded by name but feed the
  // derived pairs. The data pages keep their table position, 9, so the clean pages come to 9 - 10
  // = -1; the bytes give 400 - 100 = 300.
  h.client->status["Innodb_buffer_pool_pages_dirty"] = "10";
  h.client->status["Innodb_buffer_pool_bytes_dirty"] = "100";
  h.client->status["Innodb_buffer_pool_bytes_data"] = "400";
  auto [flat, err] = h.Scrape();
  // Both sizes are pinned, so a variable added to the scraper alone or to this table alone makes
  // the test fail. A new variable needs an entry here and a change of both numbers.
  EXPECT_EQ(std::size(kVariableTable), 128u);
  EXPECT_EQ(GlobalStatusVariableCount(), 128u);
  for (const auto& [key, v] : want) {
    if (std::string(key).find("row_lock.wait.duration") != std::string::npos) continue;
    EXPECT_EQ(flat.points[key], static_cast<double>(v)) << key;
  }
  EXPECT_DOUBLE_EQ(flat.points["mysql.innodb.row_lock.wait.duration.avg"], 0.025);
  EXPECT_DOUBLE_EQ(flat.points["mysql.innodb.row_lock.wait.duration.max"], 1.5);
  // The lower-case uptime set above would add a second point under this key if names were matched
  // without regard to case.
  EXPECT_EQ(flat.counts["mysql.uptime"], 1);
  // Dirty and clean, the difference unclamped.
  const double data_pages = static_cast<double>(want["mysql.buffer_pool.pages{kind=data}"]);
  EXPECT_EQ(flat.points["mysql.buffer_pool.data_pages{status=dirty}"], 10);
  EXPECT_EQ(flat.points["mysql.buffer_pool.data_pages{status=clean}"], data_pages - 10);
  EXPECT_EQ(flat.points["mysql.buffer_pool.usage{status=dirty}"], 100);
  EXPECT_EQ(flat.points["mysql.buffer_pool.usage{status=clean}"], 300);
  EXPECT_FALSE(err) << err.Message();
  // Prepared statement counters never reach the commands.
  for (const auto& [key, v] : flat.points) EXPECT_THAT(key, ::testing::Not(HasSubstr("command=stmt")));
}

// Checks what a bad or absent status value costs and that the remaining values still come out. A
// missing variable matters only to the derived pairs; a counter that the server does not send is
// simply left out.
TEST(MysqlScraperTest, GlobalStatusFailuresAndCounts) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> status;
    int64_t failed;  // -1: no error
    std::vector<const char*> present, absent;
  };
  // Holds the four variables the derived pairs need, so a case built on it pays only for its own
  // defect. Dirty exceeds data here (10 against 8), and the clean value of -2 must still be
  // recorded without an error.
  const std::map<std::string, std::string> sound = {{"Innodb_buffer_pool_pages_dirty", "10"},
                                                    {"Innodb_buffer_pool_pages_data", "8"},
                                                    {"Innodb_buffer_pool_bytes_dirty", "1"},
                                                    {"Innodb_buffer_pool_bytes_data", "2"}};
  // Works on a copy, so cases do not affect one another; an entry in extra replaces the one of the
  // same name.
  auto with = [&](std::map<std::string, std::string> extra) {
    std::map<std::string, std::string> m = sound;
    for (auto& [k, v] : extra) m[k] = v;
    return m;
  };
  // The empty status costs 4: two derived pairs, each missing its dirty and its total variable.
  // With only the total missing, dirty is still recorded, clean is not, and the cost is 1. The
  // large misc value is 2 to the power of 64 less 1, which does not fit a signed 64-bit number and
  // is dropped without a cost. An unknown name costs nothing even though its value is no number.
  const Case cases[] = {
      {"sound", sound, -1, {"mysql.buffer_pool.data_pages{status=clean}"}, {}},
      {"empty status: both derived metrics cost 2", {}, 4, {}, {"mysql.buffer_pool.data_pages{status=dirty}"}},
      {"data pages missing costs 1",
       {{"Innodb_buffer_pool_pages_dirty", "3"},
        {"Innodb_buffer_pool_bytes_dirty", "1"},
        {"Innodb_buffer_pool_bytes_data", "2"}},
       1,
       {"mysql.buffer_pool.data_pages{status=dirty}"},
       {"mysql.buffer_pool.data_pages{status=clean}"}},
      {"malformed counter",
       with({{"Uptime", "12a"}, {"Threads_running", "4"}}),
       1,
       {"mysql.threads{kind=running}"},
       {"mysql.uptime"}},
      {"malformed lock time",
       with({{"Innodb_row_lock_time_avg", "fast"}}),
       1,
       {},
       {"mysql.innodb.row_lock.wait.duration.avg"}},
      {"misc out of range is skipped without error",
       with({{"Innodb_buffer_pool_pages_misc", "18446744073709551615"}, {"Innodb_buffer_pool_pages_free", "5"}}),
       -1,
       {"mysql.buffer_pool.pages{kind=free}"},
       {"mysql.buffer_pool.pages{kind=misc}"}},
      {"unknown variable ignored", with({{"Not_a_variable", "x"}}), -1, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The average lock time is switched on explicitly, so its absence in the malformed case comes
    // from the bad text and not from a disabled metric.
    Harness h(WithMetrics({{"mysql.innodb.row_lock.wait.duration.avg", true}}));
    h.client->status = c.status;
    auto [flat, err] = h.Scrape();
    EXPECT_EQ(FailedCount(err), c.failed) << (err ? err.Message() : "");
    // Uses contains rather than indexing, because indexing the map would insert the key and return
    // 0, hiding the difference between an absent point and a zero.
    for (const char* k : c.present) EXPECT_TRUE(flat.points.contains(k)) << k;
    for (const char* k : c.absent) EXPECT_FALSE(flat.points.contains(k)) << k;
  }
}

// The text is converted whether or not the metric is enabled, so switching a metric off does not
// silence a malformed value. The four buffer pool variables are there to keep the derived pairs
// from adding to the count of 1.
TEST(MysqlScraperTest, MalformedValueOfDisabledMetricStillCosts) {
  Harness h(WithMetrics({{"mysql.uptime", false}}));
  h.client->status = {{"Uptime", "12a"},
                      {"Innodb_buffer_pool_pages_dirty", "1"},
                      {"Innodb_buffer_pool_pages_data", "1"},
                      {"Innodb_buffer_pool_bytes_dirty", "1"},
                      {"Innodb_buffer_pool_bytes_data", "1"}};
  auto [flat, err] = h.Scrape();
  EXPECT_EQ(FailedCount(err), 1);
  EXPECT_THAT(err.Message(), HasSubstr("failed to parse int64 for MysqlUptime, value was 12a"));
}

TEST(MysqlScraperTest, MiscWarning) {
  Harness h(WithMetrics({}));
  // The derived pairs lack their variables here and raise a partial error; the result is discarded
  // because only the log message matters.
  h.client->status = {{"Innodb_buffer_pool_pages_misc", "18446744073709551615"}};
  (void)h.Scrape();
  EXPECT_EQ(h.core
                ->WithMessage("Innodb_buffer_pool_pages_misc reports an out-of-bounds value and will be ignored. "
                              "See https://bugs.mysql.com/bug.php?id=59550.")
                .size(),
            1u);
}

// Fails one client call at a time and checks the message, its level and the cost of that step
// alone.
TEST(MysqlScraperTest, StepFailuresAndTheirCounts) {
  struct Case {
    // The name under which the fake client looks up a failure; the same names appear in its list
    // of calls.
    const char* op;
    // Needed because a step with all its metrics disabled sends nothing, and a call that is never
    // made cannot fail.
    const char* metric;  // switched on for the step
    const char* message;
    int64_t failed;
  };
  const Case cases[] = {
      {"global", "mysql.uptime", "Failed to fetch global stats", 66},
      {"table_io", "mysql.table.io.wait.count", "Failed to fetch table io_waits stats", 8},
      {"index_io", "mysql.index.io.wait.count", "Failed to fetch index io_waits stats", 8},
      {"tables", "mysql.table.rows", "Failed to fetch table size stats", 8},
      {"digests", "mysql.statement_event.count", "Failed to fetch statement events stats", 8},
      {"locks", "mysql.table.lock_wait.read.count", "Failed to fetch table lock wait stats", 8},
      {"exec_time", "mysql.query.execution.time", "Failed to fetch query execution time", 1},
      {"sessions", "mysql.session.active.count", "Failed to fetch active session count", 1},
      {"trx", "mysql.innodb.history_list.length", "Failed to fetch InnoDB transaction stats", 1},
  };
  // Keeps the derived pairs free of charge in the cases where the status is read. When the status
  // itself fails they are not charged either: the count stays at 66, not 70.
  const std::map<std::string, std::string> sound = {{"Innodb_buffer_pool_pages_dirty", "1"},
                                                    {"Innodb_buffer_pool_pages_data", "1"},
                                                    {"Innodb_buffer_pool_bytes_dirty", "1"},
                                                    {"Innodb_buffer_pool_bytes_data", "1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    Harness h(WithMetrics({{c.metric, true}}));
    h.client->status = sound;
    h.client->fail[c.op] = Error::New("boom");
    auto [flat, err] = h.Scrape();
    EXPECT_EQ(FailedCount(err), c.failed);
    const auto logged = h.core->WithMessage(c.message);
    // An ASSERT, since the next line indexes the first entry and must not run on an empty list.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].entry.level, Level::Error);
    // The scrape goes on: the uptime of the status still comes out unless
    // the status failed.
    EXPECT_EQ(flat.entries, 1u);
  }
  {
    // The buffer pool size read only logs.
    Harness h(WithMetrics({}));
    h.client->status = sound;
    // The buffer pool size is enabled by default, so the step runs without a metric being named in
    // the configuration.
    h.client->fail["innodb"] = Error::New("boom");
    auto [flat, err] = h.Scrape();
    EXPECT_FALSE(err);
    EXPECT_EQ(h.core->WithMessage("Failed to fetch InnoDB stats").size(), 1u);
  }
  {
    // The replica status logs at info and costs nothing.
    Harness h(WithMetrics({{"mysql.replica.sql_delay", true}}));
    h.client->status = sound;
    h.client->fail["replica"] = Error::New("unknown column name X for replica status");
    auto [flat, err] = h.Scrape();
    EXPECT_FALSE(err);
    const auto logged = h.core->WithMessage("Failed to fetch replica status stats");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].entry.level, Level::Info);
  }
}

// Compares the complete list of client calls, so a superfluous, repeated or misplaced statement
// fails as much as a missing one. The connection and the version read at the start do not appear
// in that list.
TEST(MysqlScraperTest, DisabledStepsSendNothing) {
  Config cfg = WithMetrics({{"mysql.buffer_pool.limit", false},
                            {"mysql.table.io.wait.count", false},
                            {"mysql.table.io.wait.time", false},
                            {"mysql.index.io.wait.count", false},
                            {"mysql.index.io.wait.time", false}});
  Harness h(cfg);
  (void)h.Scrape();
  // Switching off the metrics of the three other default steps leaves the global status alone.
  // Both the count and the time metric of an I/O family have to be off, since either one is enough
  // to send its statement.
  EXPECT_EQ(h.client->calls, (std::vector<std::string>{"global"}));
  // The defaults: the buffer pool size, table and index waits, the status.
  Harness d(WithMetrics({}));
  (void)d.Scrape();
  EXPECT_EQ(d.client->calls, (std::vector<std::string>{"innodb", "table_io", "index_io", "global"}));
  // Everything on, in the scrape's order.
  Harness all(WithMetrics({{"mysql.server.healthy", true},
                           {"mysql.innodb.history_list.length", true},
                           {"mysql.table.rows", true},
                           {"mysql.statement_event.count", true},
                           {"mysql.query.execution.time", true},
                           {"mysql.session.active.count", true},
                           {"mysql.table.lock_wait.write.time", true},
                           {"mysql.innodb.redo_log.lsn.current", true},
                           {"mysql.replica.thread.running", true}}),
              Version("8.0.29"));
  (void)all.Scrape();
  // One enabled metric per step is enough to bring its call in. Version 8.0.29 is chosen because
  // the redo log is then read through its own call, log_status, right after the global status;
  // from 8.0.30 on it comes out of the status variables and that call would be absent.
  EXPECT_EQ(all.client->calls,
            (std::vector<std::string>{"health", "innodb", "trx", "table_io", "index_io", "tables", "digests",
                                      "exec_time", "sessions", "locks", "global", "log_status", "replica"}));
}

// Follows single rows from the client structures to the points. Neighbouring fields get different
// numbers, so a value recorded under the wrong operation or kind is noticed.
TEST(MysqlScraperTest, FamiliesBecomePoints) {
  Harness h(WithMetrics({{"mysql.table.rows", true},
                         {"mysql.table.size", true},
                         {"mysql.table.average_row_length", true},
                         {"mysql.statement_event.count", true},
                         {"mysql.statement_event.wait.time", true},
                         {"mysql.table.lock_wait.read.count", true},
                         {"mysql.table.lock_wait.write.time", true},
                         {"mysql.query.execution.time", true},
                         {"mysql.session.active.count", true}}));
  h.client->tables = {{.schema = "shop",
                       .name = "orders",
                       .rows = 5,
                       .average_row_length = 64,
                       .data_length = 16384,
                       .index_length = 8192}};
  h.client->table_io = {{.schema = "shop",
                         .name = "orders",
                         .count_delete = 1,
                         .count_fetch = 2,
                         .count_insert = 3,
                         .count_update = 4,
                         .time_delete = 10,
                         .time_fetch = 20,
                         .time_insert = 30,
                         .time_update = 40}};
  // A row for accesses that used no index carries the name NONE, which is passed on as the
  // attribute value.
  h.client->index_io = {{.io = {.schema = "shop", .name = "orders", .count_fetch = 7}, .index = "NONE"}};
  StatementEventStats d{.schema = "shop",
                        .digest = "abc",
                        .digest_text = "SELECT ?",
                        .sum_timer_wait = 99,
                        .count_errors = 1,
                        .count_rows_sent = 3,
                        .count_no_index_used = 2};
  h.client->digests = {d};
  TableLockWaitEventStats l{.schema = "shop", .name = "orders"};
  // The position in the array selects the kind: position 1 of the read counts must come out as
  // with_shared_locks, and position 4 of the write times, set next, as external. Reordering either
  // array or its names breaks the expectations below.
  l.count_read[1] = 6;
  l.sum_timer_write[4] = 8;
  h.client->locks = {l};
  h.client->exec_time = 1.5;
  h.client->sessions = 3;
  // The status is left empty, so err holds the cost of the derived pairs; it is not checked here.
  auto [flat, err] = h.Scrape();
  EXPECT_EQ(flat.points["mysql.table.rows{schema=shop,table=orders}"], 5);
  EXPECT_EQ(flat.points["mysql.table.average_row_length{schema=shop,table=orders}"], 64);
  EXPECT_EQ(flat.points["mysql.table.size{kind=data,schema=shop,table=orders}"], 16384);
  EXPECT_EQ(flat.points["mysql.table.size{kind=index,schema=shop,table=orders}"], 8192);
  EXPECT_EQ(flat.points["mysql.table.io.wait.count{operation=insert,schema=shop,table=orders}"], 3);
  EXPECT_EQ(flat.points["mysql.table.io.wait.time{operation=update,schema=shop,table=orders}"], 40);
  EXPECT_EQ(flat.points["mysql.index.io.wait.count{index=NONE,operation=fetch,schema=shop,table=orders}"], 7);
  // The shared start of the expected keys. In sorted order digest and digest_text come before kind
  // and schema, so the kind has to be inserted in the middle.
  const std::string digest = "digest=abc,digest_text=SELECT ?,";
  EXPECT_EQ(flat.points["mysql.statement_event.count{" + digest + "kind=errors,schema=shop}"], 1);
  EXPECT_EQ(flat.points["mysql.statement_event.count{" + digest + "kind=rows_sent,schema=shop}"], 3);
  EXPECT_EQ(flat.points["mysql.statement_event.count{" + digest + "kind=no_index_used,schema=shop}"], 2);
  EXPECT_EQ(flat.points["mysql.statement_event.wait.time{digest=abc,digest_text=SELECT ?,schema=shop}"], 99);
  EXPECT_EQ(flat.points["mysql.table.lock_wait.read.count{kind=with_shared_locks,schema=shop,table=orders}"], 6);
  EXPECT_EQ(flat.points["mysql.table.lock_wait.write.time{kind=external,schema=shop,table=orders}"], 8);
  EXPECT_DOUBLE_EQ(flat.points["mysql.query.execution.time"], 1.5);
  EXPECT_EQ(flat.points["mysql.session.active.count"], 3);
  // Counts the points of the single digest row. Only three of its counts were set, yet ten points
  // are expected, so kinds with a count of zero are recorded as well.
  int statement_points = 0;
  // rfind with position 0 can only match at the start of the key, which makes it a prefix test;
  // its true or false result adds 1 or 0.
  for (const auto& [k, v] : flat.points) statement_points += k.rfind("mysql.statement_event.count{", 0) == 0;
  EXPECT_EQ(statement_points, 10);
}

TEST(MysqlScraperTest, ReplicaRows) {
  Harness h(WithMetrics({{"mysql.replica.time_behind_source", true},
                         {"mysql.replica.sql_delay", true},
                         {"mysql.replica.thread.running", true},
                         {"mysql.replica.temp_table.open", true}}),
            Version("10.11.6-MariaDB"));
  // Has no seconds behind the source, so no point may appear for that value. "YES" counts as
  // running in any letter case, while "Connecting" counts as not running.
  ReplicaStatusStats a{
      .replica_io_running = "YES", .replica_sql_running = "Connecting", .channel_name = "east", .sql_delay = 30};
  ReplicaStatusStats b{
      .replica_io_running = "yes", .replica_sql_running = "Yes", .channel_name = "", .seconds_behind_source = 7};
  h.client->replica = {a, b};
  // With both names present the Replica_ variable wins, so 12 is expected and not 99.
  h.client->status = {{"Replica_open_temp_tables", "12"}, {"Slave_open_temp_tables", "99"}};
  auto [flat, err] = h.Scrape();
  EXPECT_FALSE(h.client->replica_vocabulary);  // MariaDB: SHOW SLAVE STATUS
  // The delay has no attributes, so both rows produce the same key and points keeps only one of
  // them; the count shows that both were recorded. The lag has a count of 1 because the first row
  // lacks it.
  EXPECT_EQ(flat.counts["mysql.replica.sql_delay"], 2);
  EXPECT_EQ(flat.counts["mysql.replica.time_behind_source"], 1);
  EXPECT_EQ(flat.points["mysql.replica.time_behind_source"], 7);
  EXPECT_EQ(flat.points["mysql.replica.thread.running{mysql.replica.channel.name=east,mysql.replica.thread.type=io}"],
            1);
  EXPECT_EQ(flat.points["mysql.replica.thread.running{mysql.replica.channel.name=east,mysql.replica.thread.type=sql}"],
            0);
  EXPECT_EQ(flat.points["mysql.replica.thread.running{mysql.replica.channel.name=,mysql.replica.thread.type=sql}"], 1);
  EXPECT_EQ(flat.points["mysql.replica.temp_table.open"], 12);

  Harness m(WithMetrics({{"mysql.replica.sql_delay", true}}), Version("8.0.36"));
  (void)m.Scrape();
  // A MySQL 8.0.36 server is asked in the replica wording, in contrast to the MariaDB server
  // above.
  EXPECT_TRUE(m.client->replica_vocabulary);

  Harness bad(WithMetrics({{"mysql.replica.temp_table.open", true}}));
  // Only the Slave_ name is present, so the scraper falls back to it, and "1.5" is refused because
  // the value must be an integer. The other four entries keep the derived pairs from adding to the
  // cost of 1.
  bad.client->status = {{"Slave_open_temp_tables", "1.5"},
                        {"Innodb_buffer_pool_pages_dirty", "1"},
                        {"Innodb_buffer_pool_pages_data", "1"},
                        {"Innodb_buffer_pool_bytes_dirty", "1"},
                        {"Innodb_buffer_pool_bytes_data", "1"}};
  auto [bflat, berr] = bad.Scrape();
  EXPECT_EQ(FailedCount(berr), 1);
  EXPECT_EQ(bad.core->WithMessage("Replica open temporary tables global status is not an integer").size(), 1u);
}

// Walks through the sources of the redo log values: status variables from MySQL 8.0.30 on, the log
// status table for 8.0.29, and nothing for MariaDB.
TEST(MysqlScraperTest, RedoLogSources) {
  const Config on = WithMetrics(
      {{"mysql.innodb.redo_log.lsn.current", true}, {"mysql.innodb.redo_log.checkpoint.age", true}});
  const std::map<std::string, std::string> base = {{"Innodb_buffer_pool_pages_dirty", "1"},
                                                   {"Innodb_buffer_pool_pages_data", "1"},
                                                   {"Innodb_buffer_pool_bytes_dirty", "1"},
                                                   {"Innodb_buffer_pool_bytes_data", "1"}};
  {
    Harness h(on, Version("8.0.36"));
    h.client->status = base;
    h.client->status["Innodb_redo_log_current_lsn"] = "500";
    h.client->status["Innodb_redo_log_checkpoint_lsn"] = "800";
    auto [flat, err] = h.Scrape();
    EXPECT_FALSE(err);
    EXPECT_EQ(flat.points["mysql.innodb.redo_log.lsn.current"], 500);
    // The age is the current position less the checkpoint, 500 - 800 = -300, and is passed on
    // without being raised to zero.
    EXPECT_EQ(flat.points["mysql.innodb.redo_log.checkpoint.age"], -300);
  }
  {
    Harness h(on, Version("8.0.30"));
    h.client->status = base;
    auto [flat, err] = h.Scrape();
    // Both redo log variables are missing, yet the cost is 1 and not 2; the message names the
    // current position.
    EXPECT_EQ(FailedCount(err), 1);
    EXPECT_THAT(err.Message(), HasSubstr("missing global status variable \"Innodb_redo_log_current_lsn\""));
  }
  {
    // The status failing: only its own 66.
    Harness h(on, Version("8.0.30"));
    // With no status map to look in, the redo log step must stay silent; reporting its variables
    // as missing would bring the count to 67.
    h.client->fail["global"] = Error::New("gone");
    auto [flat, err] = h.Scrape();
    EXPECT_EQ(FailedCount(err), 66);
  }
  {
    // The log status table is read even when the status failed.
    Harness h(on, Version("8.0.29"));
    h.client->fail["global"] = Error::New("gone");
    // The values arrive through a call of their own, so they can be recorded although the status
    // read has already cost 66.
    h.client->log_status = {.current_lsn = 9, .checkpoint_lsn = 4, .checkpoint_age = 5};
    auto [flat, err] = h.Scrape();
    EXPECT_EQ(flat.points["mysql.innodb.redo_log.checkpoint.age"], 5);
    EXPECT_EQ(FailedCount(err), 66);
  }
  {
    // Compared as a bare number 10.11.6 is above 8.0.30, so the product has to be considered
    // before the version. The enabled metrics are then left out without an error.
    Harness h(on, Version("10.11.6-MariaDB"));
    h.client->status = base;
    auto [flat, err] = h.Scrape();
    EXPECT_FALSE(err);
    EXPECT_FALSE(flat.points.contains("mysql.innodb.redo_log.lsn.current"));
    EXPECT_EQ(std::count(h.client->calls.begin(), h.client->calls.end(), "log_status"), 0);
  }
}

TEST(MysqlScraperTest, HealthResourceAndNoClient) {
  Config cfg = WithMetrics({{"mysql.server.healthy", true}});
  cfg.metrics_builder.resource_attributes.db_system_name.enabled = true;
  cfg.metrics_builder.resource_attributes.db_system_version.enabled = true;
  // The leading 5.5.5- is a prefix MariaDB servers put before their real version; the resource
  // must show 10.11.6 and neither the prefix nor the suffix.
  Harness h(cfg, Version("5.5.5-10.11.6-MariaDB-log"));
  auto [flat, err] = h.Scrape();
  EXPECT_EQ(flat.points["mysql.server.healthy"], 1);
  EXPECT_EQ(flat.resource["mysql.instance.endpoint"], "10.0.0.5:3306");
  EXPECT_EQ(flat.resource["server.address"], "10.0.0.5");
  EXPECT_EQ(flat.resource["server.port"], "3306");
  // The id is computed from the endpoint, so it stays the same across restarts as long as the
  // endpoint does.
  EXPECT_EQ(flat.resource["service.instance.id"], *ServiceInstanceUUID("10.0.0.5:3306"));
  EXPECT_EQ(flat.resource["db.system.name"], "mariadb");
  EXPECT_EQ(flat.resource["db.system.version"], "10.11.6");
  EXPECT_FALSE(flat.resource.contains("service.name"));
  // Takes effect on the scraper already running, because the harness shares its client. A failed
  // probe is a reading in itself, the value 0, and does not end the scrape.
  h.client->fail["health"] = Error::New("down");
  auto [down, derr] = h.Scrape();
  EXPECT_EQ(down.points["mysql.server.healthy"], 0);
  EXPECT_EQ(FailedCount(derr), 4);  // the empty status's derived values, not the probe

  // No version: no system attributes, and the warning.
  Harness u(cfg);
  auto [uflat, uerr] = u.Scrape();
  EXPECT_FALSE(uflat.resource.contains("db.system.name"));
  // One message although a scrape has also run: the warning belongs to the start and is not
  // repeated per scrape.
  EXPECT_EQ(u.core
                ->WithMessage("database version could not be detected at startup; receiver will use MySQL "
                              "<8/MariaDB fallback behavior for its entire lifetime")
                .size(),
            1u);

  // An old MySQL warns once more.
  Harness old(cfg, Version("5.7.44-log"));
  // No scrape is made here, so the message must come from the start.
  EXPECT_EQ(old.core
                ->WithMessage("detected MySQL version is past end-of-life and may not be supported by this "
                              "receiver in a future release")
                .size(),
            1u);

  // A start that failed leaves no client.
  auto client = std::make_shared<FakeClient>();
  auto factory = std::make_shared<FakeFactory>(client);
  // Makes connecting fail while New still succeeds, since the scraper does not connect before
  // Start.
  factory->connect_error = Error::New("refused");
  component::CreateSettings set;
  Result<std::unique_ptr<MySQLScraper>> s = MySQLScraper::New(cfg, factory, set);
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE((*s)->Start(Context::Background(), nullptr));
  scraper::Scraped<tmetric::Metrics> r = (*s)->Scrape(Context::Background());
  // The whole scrape fails, with this exact message and no resource entry, instead of returning a
  // partial error with data.
  EXPECT_EQ(r.err.Message(), "failed to connect to MySQL client");
  EXPECT_EQ(r.data.ResourceMetrics().Len(), 0);
  // Shutdown must also succeed after a failed start. As no client was kept, none is closed and the
  // close count stays at 0.
  EXPECT_FALSE((*s)->Shutdown());
  EXPECT_EQ(client->closes, 0);
}

// The resource is made at the first scrape and kept for the later ones. Three scrapes show that
// the first batch does not use it up and that the attributes do not change or pile up afterwards.
TEST(MysqlScraperTest, ResourceOnEveryBatch) {
  Config cfg = WithMetrics({{"mysql.server.healthy", true}});
  cfg.metrics_builder.resource_attributes.db_system_version.enabled = true;
  Harness h(cfg, Version("5.5.5-10.11.6-MariaDB-log"));
  auto [first, ferr] = h.Scrape();
  auto [second, serr] = h.Scrape();
  auto [third, terr] = h.Scrape();
  EXPECT_EQ(first.resource["db.system.version"], "10.11.6");
  EXPECT_EQ(first.resource["server.port"], "3306");
  EXPECT_EQ(second.resource, first.resource);
  EXPECT_EQ(third.resource, first.resource);
  EXPECT_EQ(third.entries, 1u);
}

// The warning needs three things together: a password, no tls block and a host that is not the
// local machine. An empty tls block already counts as configured. The IPv6 endpoint is quoted
// because an opening bracket would otherwise start a YAML list.
TEST(MysqlScraperTest, PlainTextPasswordWarning) {
  struct Case {
    const char* yaml;
    bool warns;
  };
  const Case cases[] = {
      {"endpoint: db.example:3306\npassword: p\n", true},
      {"endpoint: 127.0.0.1:3306\npassword: p\n", false},
      {"endpoint: '[::1]:3306'\npassword: p\n", false},
      {"endpoint: localhost:3306\npassword: p\n", false},
      {"endpoint: db.example:3306\npassword: p\ntls: {}\n", false},
      {"endpoint: db.example:3306\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    Config cfg;
    auto v = cfgmap::ParseYAML(c.yaml);
    ASSERT_TRUE(v.ok());
    ASSERT_FALSE(cfgmap::Conf::NewFromStringMap(v->map()).Unmarshal(&cfg));
    // A new core for each case, so a warning from one configuration is not counted for the next.
    auto core = std::make_shared<ObserverCore>();
    component::CreateSettings set;
    set.telemetry.logger = Logger(core);
    // The last argument replaces the lookup of the machine's name with a fixed result, so the
    // local endpoints do not depend on where the test runs.
    auto s = MySQLScraper::New(cfg, std::make_shared<FakeFactory>(std::make_shared<FakeClient>()), set,
                               [] { return Result<std::string>("h"); });
    ASSERT_TRUE(s.ok());
    ASSERT_FALSE((*s)->Start(Context::Background(), nullptr));
    size_t warned = 0;
    // Searches for a fragment of the message, so its other wording may change. The log is read
    // after the start, which covers a warning from construction as well as one from connecting.
    for (const auto& l : core->All()) warned += l.entry.message.find("plain text") != std::string::npos;
    EXPECT_EQ(warned, c.warns ? 1u : 0u);
  }
}

}  // namespace
}  // namespace quarnel::mysqlreceiver
