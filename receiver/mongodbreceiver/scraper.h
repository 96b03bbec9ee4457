// The MongoDB metric scrape: start (the primary client, then the
// secondaries of its replica set), one scrape (databases, admin server
// status, top, replication, per database and per collection statistics,
// each reply through its record operations), shutdown.
//
// Scrape errors: "no client was initialized before calling scrape"; plain
// "failed to fetch server status: %w" and "failed to fetch server address
// and port: %w" (nothing recorded); partial "failed to fetch database names:
// %w" (1) and the per-database, per-collection and replication failures;
// failed reads "failed to collect metric %s with attribute(s) %s: %w" and
// "failed to collect metric %s: %w". Shutdown: "multiple disconnect errors: %v".
//
// Given an emit function (SetEmit, by the controller), the databases are
// asked one after another and the batch recorded so far is handed on,
// under the server's resource, every kDatabasesPerPart databases, so that
// the statistics of a server with many databases are never held whole; the
// batch the scrape returns holds the rest. A part the consumer refuses is
// recorded by the receive operation that carried it and not sent again. A
// scrape whose context ends (its deadline, shutdown) asks no more
// databases: one partial failure.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "featuregate/semver.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/common/lru/lru.h"
#include "receiver/mongodbreceiver/bson.h"
#include "receiver/mongodbreceiver/client.h"
#include "receiver/mongodbreceiver/config.h"
#include "receiver/mongodbreceiver/internal/metadata/metadata.h"
#include "receiver/mongodbreceiver/queries.h"
#include "scraper/scraper.h"
#include "scraper/scrapererror/scrapererror.h"

namespace quarnel::mongodbreceiver {

struct ReplicaSetLag {
  std::string member;
  double applied = 0;
  double durable = 0;
  bool has_durable = false;
};

// Plans by namespace and query signature: the plan text, a NUL and its
// hash, or kUnexplainable.
using PlanCache = lru::Cache<std::string, std::string>;
inline constexpr std::string_view kUnexplainable = "__unexplainable__";

// The databases whose statistics make one part handed on during a scrape.
inline constexpr size_t kDatabasesPerPart = 256;

class MongodbScraper {
 public:
  MongodbScraper(const Config& cfg, ClientFactory new_client, const scraper::Settings& set);

  Error Start(const Context& ctx);
  scraper::Scraped<tmetric::Metrics> Scrape(const Context& ctx);
  Error Shutdown();
  void SetEmit(scraper::EmitMetricsFunc emit) { emit_ = std::move(emit); }

  // Query samples: the operations running on the configured server and on
  // each secondary, one event each, under the server's resource. Never
  // fails: a server that cannot be read is skipped (logged).
  scraper::Scraped<tlog::Logs> ScrapeLogs(const Context& ctx);
  // Top queries: the slowest operations the configured server finished
  // since the last collection (profiler, else the global log), each with
  // its plan; at most once per top_query_collection.collection_interval.
  // Errors: "failed to get server status for top_query logs: %w", "failed
  // to extract server address and port for top_query logs: %w", "failed to
  // list databases: %w".
  scraper::Scraped<tlog::Logs> ScrapeTopQueryLogs(const Context& ctx);
  void SetPlanCache(std::shared_ptr<PlanCache> cache) { plan_cache_ = std::move(cache); }

  // The events of one server's running operations (at most
  // max_rows_per_query recorded), for tests.
  void ProcessCurrentOp(const Context& ctx, const std::vector<Document>& ops, tcommon::Timestamp ts);
  void ProcessTopQueryEntries(const Context& ctx, std::vector<SlowQueryEntry> entries, tcommon::Timestamp ts,
                              int64_t explain_budget);
  // The plan text and hash of a slow operation; explains cost one of the
  // budget, cache hits and unexplainable commands none.
  std::pair<std::string, std::string> RetrieveQueryPlan(const Context& ctx, const SlowQueryEntry& e,
                                                        std::string_view signature, int64_t& budget);
  metadata::LogsBuilder& LogsBuilder() { return lb_; }

  // The record operations of one server-status document at time now, for
  // benchmarks and tests (no client needed).
  void RecordAdminStats(tcommon::Timestamp now, const Document& doc, scrapererror::ScrapeErrors& errs);
  void RecordNormalServerStats(tcommon::Timestamp now, const Document& doc, std::string_view db,
                               scrapererror::ScrapeErrors& errs);
  void RecordDBStats(tcommon::Timestamp now, const Document& doc, std::string_view db,
                     scrapererror::ScrapeErrors& errs);
  void RecordOperationTime(tcommon::Timestamp now, const Document& doc, scrapererror::ScrapeErrors& errs);
  void RecordIndexAccess(tcommon::Timestamp now, const std::vector<Document>& docs, std::string_view db,
                         std::string_view coll, scrapererror::ScrapeErrors& errs);
  void RecordReplicaSetMemberCount(tcommon::Timestamp now, const Array& members);
  void RecordReplicaStatus(tcommon::Timestamp now, const Array& members, scrapererror::ScrapeErrors& errs);
  static std::vector<ReplicaSetLag> ReplicaSetLags(const Array& members);
  void SetVersion(featuregate::Version v) { mongo_version_ = std::move(v); }
  metadata::MetricsBuilder& Builder() { return mb_; }

  Result<std::vector<std::string>> FindSecondaryHosts(const Context& ctx);
  Result<std::pair<std::string, int64_t>> ResolveServerAddress(const Document& status) const;
  static bool IsReplicationUnavailable(const Error& err);

 private:
  using Metrics = metadata::MetricsConfig;
  const Metrics& M() const { return config_.metrics_builder.metrics; }

  void CollectMetrics(const Context& ctx, scrapererror::ScrapeErrors& errs);
  void CollectDatabase(const Context& ctx, tcommon::Timestamp now, const std::string& db,
                       scrapererror::ScrapeErrors& errs);
  void EmitPart(const Context& ctx, const tcommon::Resource& res);
  void CollectIndexStats(const Context& ctx, tcommon::Timestamp now, const std::string& db, const std::string& coll,
                         scrapererror::ScrapeErrors& errs);
  void CollectReplicaSetMetrics(const Context& ctx, tcommon::Timestamp now, scrapererror::ScrapeErrors& errs);
  void CollectReplicaSetStatus(const Context& ctx, tcommon::Timestamp now, bool window_ok, double window,
                               scrapererror::ScrapeErrors& errs);
  void ReportReplicationError(const Error& err, std::string_view msg, int64_t count, scrapererror::ScrapeErrors& errs);
  void SetResourceAttributes(metadata::ResourceBuilder& rb, const std::string& address, int64_t port) const;
  void ScrapeLogsFromClient(const Context& ctx, Client& client, tcommon::Timestamp ts);
  Result<int64_t> GetProfilingLevel(const Context& ctx, const std::string& db);
  Result<std::vector<SlowQueryEntry>> ScrapeTopQueryFromProfiler(const Context& ctx, const std::string& db,
                                                                 int64_t after, int64_t limit, int64_t until,
                                                                 bool& used);
  Result<std::vector<SlowQueryEntry>> ScrapeTopQueryFromGetLog(const Context& ctx, const std::vector<std::string>& dbs,
                                                               int64_t after, int64_t limit, int64_t until);

  void RecordNetworkCount(tcommon::Timestamp now, const Document& doc, scrapererror::ScrapeErrors& errs);
  void RecordSessionCount(tcommon::Timestamp now, const Document& doc, scrapererror::ScrapeErrors& errs);
  void RecordCacheOperations(tcommon::Timestamp now, const Document& doc, scrapererror::ScrapeErrors& errs);
  void RecordTickets(tcommon::Timestamp now, const Document& doc, scrapererror::ScrapeErrors& errs);
  void RecordLocks(tcommon::Timestamp now, const Document& doc, std::string_view db, scrapererror::ScrapeErrors& errs);
  void RecordOpcounters(tcommon::Timestamp now, const Document& doc, bool repl, scrapererror::ScrapeErrors& errs);
  void RecordFlushesPerSecond(tcommon::Timestamp now, const Document& doc, scrapererror::ScrapeErrors& errs);

  Logger logger_;
  Config config_;
  ClientFactory new_client_;
  std::shared_ptr<Client> client_;
  std::vector<std::shared_ptr<Client>> secondary_clients_;
  featuregate::Version mongo_version_;
  metadata::MetricsBuilder mb_;
  scraper::EmitMetricsFunc emit_{};
  uint64_t prev_repl_timestamp_ = 0;
  std::map<std::string, int64_t, std::less<>> prev_repl_counts_;
  uint64_t prev_timestamp_ = 0;
  std::map<std::string, int64_t, std::less<>> prev_counts_;
  uint64_t prev_flush_timestamp_ = 0;
  int64_t prev_flush_count_ = 0;
  std::string collector_host_name_;
  metadata::LogsBuilder lb_;
  std::shared_ptr<PlanCache> plan_cache_;
  // End of the last top query window, server time in milliseconds.
  std::optional<int64_t> last_scrape_time_;
  std::optional<std::chrono::steady_clock::time_point> last_top_query_execution_;
};

// The plan cache of the top queries (none when query_plan_cache_size is 0).
std::shared_ptr<PlanCache> BuildPlanCache(const Config& cfg, const Logger& logger);

// Form A and form B of a failed read.
Error MetricError(std::string_view metric, std::string_view attributes, const Error& cause);
Error MetricError(std::string_view metric, const Error& cause);

// The scraper on the scraper framework, its client made by new_client.
Result<std::shared_ptr<scraper::Metrics>> NewMetricsScraper(const Config& cfg, ClientFactory new_client,
                                                            const scraper::Settings& set);
// The logs scrapers of the enabled events: query samples first, then top
// queries, each a scraper of its own with its own connections.
Result<std::vector<std::shared_ptr<scraper::Logs>>> NewLogsScrapers(const Config& cfg, const ClientFactory& new_client,
                                                                    const scraper::Settings& set);

}  // namespace quarnel::mongodbreceiver
