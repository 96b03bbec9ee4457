// The SQL Server scrapers: one per catalogue text, sharing the receiver's
// connection provider. Each scrape brings the server's version and edition
// up to date, runs its text and records its rows.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "component/component.h"
#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/common/lru/lru.h"
#include "internal/sqldb/sqldb.h"
#include "internal/sqlquery/dbclient.h"
#include "receiver/sqlserverreceiver/config.h"
#include "receiver/sqlserverreceiver/internal/metadata/metadata.h"
#include "scraper/scraper.h"
#include "tdata/tlog/logs.h"

namespace quarnel::sqlserverreceiver {

using Row = sqlquery::StringMap;

// A column's text; empty when the row lacks it (or it was NULL).
inline std::string_view Column(const Row& row, std::string_view name) {
  auto it = row.find(std::string(name));
  return it == row.end() ? std::string_view() : std::string_view(it->second);
}

// A column as a signed integer: base 10, else a floating-point text (as the
// server writes large numbers) truncated toward zero. "no value found for
// column %s" for an empty or missing column.
Result<int64_t> RetrieveInt(const Row& row, std::string_view column);
// A column as a double; the same error for an empty or missing column.
Result<double> RetrieveFloat(const Row& row, std::string_view column);
// A double in plain decimal notation (no exponent), the fewest digits that
// read back as the same value.
std::string PlainDecimal(double v);
// The edition word of an edition text and engine edition number.
std::string EngineEditionToString(std::string_view edition, int64_t engine_edition);

struct InstanceInfo {
  std::string version{};
  std::string edition{};
  bool done = false;
};

// The receiver's shared handle: opened once on first use (the open is not
// retried), closed once; also detects and caches the server's version and
// edition.
class DbProvider {
 public:
  using Opener = std::function<Result<std::unique_ptr<sqldb::DB>>()>;
  // Reads (version, edition word) of the server through the handle.
  using InfoQuery = std::function<Result<std::pair<std::string, std::string>>(const Context&, sqldb::DB*)>;

  DbProvider(Opener open, ConnectionPool pool, int num_scrapers, InfoQuery info = {});
  // The handle of the receiver's configuration.
  static std::shared_ptr<DbProvider> ForConfig(const Config& cfg, int num_scrapers);

  Result<sqldb::DB*> GetDB();
  Error Close();
  InstanceInfo DetectInstanceInfo(const Context& ctx, const Logger& logger);

 private:
  Opener open_;
  ConnectionPool pool_;
  int num_scrapers_;
  InfoQuery info_;
  std::mutex mu_;
  std::unique_ptr<sqldb::DB> db_;
  Error open_err_{};
  bool opened_ = false;
  bool closed_ = false;
  Error close_err_{};
  std::optional<std::string> version_, edition_;
  bool info_err_reported_ = false;
};

// Reads the version and edition through a handle (the instance statement).
Result<std::pair<std::string, std::string>> InstanceInfoQuery(const Context& ctx, sqldb::DB* db);

// Identity of the monitored instance.
bool IsLocalhost(std::string_view host);
struct Endpoint {
  std::string host{};
  std::string instance{};
  int64_t port = 0;
};
Result<Endpoint> ResolveEndpoint(const Config& cfg);
// host:port (1433 when none), or host\instance.
Result<std::string> ComputeServiceInstanceID(const Config& cfg);

// Leaves out of every query sample the blocking start when there is no
// blocker (a blocking session id below 1) or no start, and each part of the
// wait resource that is empty.
void SanitizeQuerySampleOptionalAttributes(tlog::Logs& logs);

class SqlServerScraper {
 public:
  using DbProviderFunc = std::function<Result<sqldb::DB*>()>;
  using ClientProviderFunc = std::function<std::shared_ptr<sqlquery::DbClient>(sqldb::DB*, const std::string& sql)>;
  using InstanceInfoFunc = std::function<InstanceInfo(const Context&, const Logger&)>;
  // A clock reading: wall time and a monotonic reading, both nanoseconds.
  struct Reading {
    int64_t wall = 0;
    int64_t mono = 0;
  };
  using Clock = std::function<Reading()>;

  SqlServerScraper(std::string name, std::string sql, const Config& cfg, DbProviderFunc db, ClientProviderFunc client,
                   const component::CreateSettings& set, size_t cache_size);

  Error Start(const Context& ctx);
  Error Shutdown() { return {}; }
  scraper::Scraped<tmetric::Metrics> ScrapeMetrics(const Context& ctx);
  scraper::Scraped<tlog::Logs> ScrapeLogs(const Context& ctx);

  void SetInstanceInfoFunc(InstanceInfoFunc f) { instance_info_ = std::move(f); }
  void SetClock(Clock c) { now_ = std::move(c); }
  const std::string& Name() const { return name_; }
  const std::string& Sql() const { return sql_; }
  size_t PerformanceCounterSamples() const { return samples_.size(); }
  lru::Cache<std::string, int64_t>& DeltaCache() { return cache_; }

 private:
  struct CounterKey {
    std::string object, counter, instance;
    friend bool operator==(const CounterKey&, const CounterKey&) = default;
  };
  struct CounterKeyHash {
    size_t operator()(const CounterKey& k) const {
      const std::hash<std::string> h;
      return h(k.object) ^ (h(k.counter) * 31) ^ (h(k.instance) * 1000003);
    }
  };
  using BaseValues = std::unordered_map<CounterKey, int64_t, CounterKeyHash>;
  struct Sample {
    int64_t value = 0;
    Reading at{};
    uint64_t run = 0;  // the last run that marked it seen
  };
  struct Outcome {
    double value = 0;
    bool valid = false;
  };

  void EnsureInstanceInfo(const Context& ctx);
  metadata::ResourceBuilder& SetupResourceBuilder(metadata::ResourceBuilder& rb, const Row& row);
  void EmitResource(metadata::ResourceBuilder& rb);
  Result<std::vector<Row>> Rows(const Context& ctx, std::string_view problems, bool debug);
  // How RecordRows reports: the prefix of a query failure, the message of
  // a NULL-column warning and its level, the info message when the query
  // gives no row (none when empty).
  struct RowLoop {
    std::string_view failure = "sqlServerScraperHelper";
    std::string_view problems = "problems encountered getting metric rows";
    bool problems_at_debug = false;
    std::string_view no_rows{};
  };
  // Records one row (its number from 0, the row, its resource builder, the
  // scrape time, the errors collected); false leaves its resource out.
  using RowRecorder =
      std::function<bool(size_t, const Row&, metadata::ResourceBuilder&, tcommon::Timestamp, std::vector<Error>&)>;
  // The loop the metric recorders share: the scraper's query, then per row
  // the resource set up from it, the row's points and its resource entry.
  Error RecordRows(const Context& ctx, const RowLoop& loop, const RowRecorder& record);

  Error RecordAvailabilityGroupMetrics(const Context& ctx);
  Error RecordDatabaseIOMetrics(const Context& ctx);
  Error RecordDatabaseStatusMetrics(const Context& ctx);
  Error RecordDatabaseWaitMetrics(const Context& ctx);
  Error RecordWorkerThreadMetrics(const Context& ctx);
  Error RecordIndexPhysicalMetrics(const Context& ctx);
  Error RecordDatabasePerfCounterMetrics(const Context& ctx);
  Error RecordCPUMemoryMetrics(const Context& ctx);
  std::pair<tdata::Owned<tcommon::Resource>, Error> RecordDatabaseQueryTextAndPlan(const Context& ctx);
  std::pair<tdata::Owned<tcommon::Resource>, Error> RecordDatabaseTopProcedure(const Context& ctx);
  std::pair<tdata::Owned<tcommon::Resource>, Error> RecordDatabaseSampleQuery(const Context& ctx);
  // The rows of the sessions that block sampled requests while running
  // none themselves, after the rows of the sample query.
  void AddIdleBlockers(const Context& ctx, std::vector<Row>& rows, const std::vector<sqldb::Arg>& args);
  // Whether a collection of the given interval may run now.
  bool GateOpen(std::chrono::nanoseconds interval) const;
  Error RecordDiskIOMetrics(const Context& ctx);

  static CounterKey KeyOf(const Row& row);
  Result<Outcome> PerformanceCounterAverage(const Row& row, const CounterKey& key, const BaseValues& bases,
                                            Reading now);
  Result<Outcome> PerformanceCounterRate(const Row& row, const CounterKey& key, Reading now);

  std::string name_;
  std::string sql_;
  const Config& config_;
  DbProviderFunc db_provider_;
  ClientProviderFunc client_provider_;
  Logger logger_;
  std::shared_ptr<sqlquery::DbClient> client_;
  sqldb::DB* db_ = nullptr;  // the receiver's handle, once started
  bool started_ = false;
  metadata::MetricsBuilder mb_;
  metadata::ResourceBuilder rb_;  // reused: every Emit starts a new resource
  uint64_t run_ = 0;
  metadata::LogsBuilder lb_;
  int64_t last_execution_wall_ = 0;  // Unix nanoseconds of the last top collection; 0 at first
  lru::Cache<std::string, int64_t> cache_;
  std::unordered_map<CounterKey, Sample, CounterKeyHash> samples_;
  Clock now_;
  std::string service_instance_id_;
  std::string server_address_;
  int64_t server_port_ = 1433;
  std::string db_edition_, db_version_;
  InstanceInfoFunc instance_info_;
};

}  // namespace quarnel::sqlserverreceiver
