// The PostgreSQL metric scraper: one scraper record per receiver, its
// feature-gate choices fixed when it is made, its scrape run by the
// controller.
//
// A scrape gets a client on `connect_database`, lists the databases (or
// takes `databases`), drops `exclude_databases`, reads the cluster-wide
// per-database statistics (up to five statements, two at a time: the
// scrape's thread and a long-lived worker, on the connections the pool
// keeps idle between scrapes, so scrapes open no new sessions), then runs the
// per-database collectors over a client of each database (tables, locks,
// the database's own metrics, indexes, functions, vectors) and the
// server-level ones (background writer, WAL age, replication, connection
// limit, server-scoped locks). Legacy resource model: one resource per
// table, database, index and function, and a server resource; single server
// model (gate receiver.postgresql.useOTelSemconv): one server resource.
//
// Given an emit function (SetEmit, by the controller), a scrape hands on
// the batch recorded so far every kEntriesPerPart tables, indexes,
// functions and databases, so that the metrics of a server with many
// tables are never held whole; the batch the scrape returns holds what was
// recorded after the last part (and the server's own metrics). In the
// single server model each part carries the server resource. A part the
// consumer refuses is recorded by the receive operation that carried it and
// not sent again; the scrape goes on.
//
// Errors: a failed query is a partial error counting one point; a database
// that cannot be connected to a plain one. Creation fails with "feature
// gates %s and %s are mutually exclusive and cannot both be enabled".
// Logs: "Failed to initialize connection to configured connect_database",
// "Failed to request list of databases from configured connect_database",
// "Failed to initialize connection to postgres", "Errors encountered while
// fetching ..." and the warning "Feature gate %s is not enabled. Please see
// the README for more information: %s".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "component/component.h"
#include "component/settings.h"
#include "internal/sqldb/taskrunner.h"
#include "receiver/postgresqlreceiver/client.h"
#include "receiver/postgresqlreceiver/config.h"
#include "receiver/postgresqlreceiver/identity.h"
#include "receiver/postgresqlreceiver/topquery.h"
#include "scraper/scraper.h"
#include "scraper/scrapererror/scrapererror.h"

namespace quarnel::postgresqlreceiver {

// The scrape's error collector, shared by its parallel tasks.
class ErrsMux {
 public:
  void Add(Error err);
  void AddPartial(Error err);
  Error Combine() const;

 private:
  mutable std::mutex mu_;
  scrapererror::ScrapeErrors errs_;
};

// The builder settings handed to the metrics builder: without the single
// server model the database, table and index attributes leave the points
// of the metrics whose resource carries them.
metadata::MetricsBuilderConfig MetricsBuilderConfigForFeatureGate(bool use_otel_semconv,
                                                                  metadata::MetricsBuilderConfig cfg);
// The list without db.namespace, db.collection.name and
// postgresql.index.name.
std::vector<std::string> LegacyMetricAttributes(const std::vector<std::string>& attrs);

// The tables, indexes, functions and databases whose metrics make one part
// handed on during a scrape: with the default metrics about 17 points and
// 3 KB a table, a part of about 3 MB.
inline constexpr size_t kEntriesPerPart = 1024;

class PostgreSQLScraper {
 public:
  static Result<std::unique_ptr<PostgreSQLScraper>> New(const Config& cfg, std::shared_ptr<ClientFactory> factory,
                                                        const component::CreateSettings& set,
                                                        HostnameFunc hostname = SystemHostname());

  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host);
  Error Shutdown();
  scraper::Scraped<tmetric::Metrics> Scrape(const Context& ctx);
  void SetEmit(scraper::EmitMetricsFunc emit) { emit_ = std::move(emit); }

  // The logs side (logs.cc). Query samples: the sessions of
  // pg_stat_activity other than the agent's own, one db.server.query_sample
  // event each, none in a run where a row fails (the failure is logged).
  scraper::Scraped<tlog::Logs> ScrapeQuerySamples(const Context& ctx, int64_t limit);
  // Top queries: at most once per top_query_collection.collection_interval
  // (now: the current time), the top_n_query statements whose execution
  // time grew most since the last collection, with their counter increases
  // and cached plans (db.server.top_query, and db.server.query_plan where
  // enabled, the plan then travelling alone).
  scraper::Scraped<tlog::Logs> ScrapeTopQuery(
      const Context& ctx, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
  double NewestQueryTimestamp() const { return newest_query_timestamp_; }

  const std::string& ServiceInstanceID() const { return service_instance_id_; }
  const ServerEndpoint& Endpoint() const { return endpoint_; }
  const std::string& DbVersion() const { return db_version_; }

 private:
  struct Retrieval;
  PostgreSQLScraper(const Config& cfg, std::shared_ptr<ClientFactory> factory, const component::CreateSettings& set);

  bool VersionEnabled() const;
  void EnsureDBVersion(const Context& ctx, Client& client);
  void RetrieveDBMetrics(const Context& ctx, Client& client, const std::vector<std::string>& dbs, Retrieval& r,
                         ErrsMux& errs);
  void RecordDatabase(tcommon::Timestamp ts, const std::string& db, const Retrieval& r, int64_t table_count);
  int64_t CollectTables(const Context& ctx, tcommon::Timestamp ts, Client& c, const std::string& db, ErrsMux& errs);
  void CollectDatabaseLocks(const Context& ctx, tcommon::Timestamp ts, Client& c, const std::string& db, ErrsMux& errs);
  void CollectIndexes(const Context& ctx, tcommon::Timestamp ts, Client& c, const std::string& db, ErrsMux& errs);
  void CollectFunctions(const Context& ctx, tcommon::Timestamp ts, Client& c, const std::string& db, ErrsMux& errs);
  void CollectVectorStats(const Context& ctx, tcommon::Timestamp ts, Client& c, const std::string& db, ErrsMux& errs);
  void CollectBGWriterStats(const Context& ctx, tcommon::Timestamp ts, Client& c, ErrsMux& errs);
  void CollectWalAge(const Context& ctx, tcommon::Timestamp ts, Client& c, ErrsMux& errs);
  void CollectReplicationStats(const Context& ctx, tcommon::Timestamp ts, Client& c, ErrsMux& errs);
  void CollectMaxConnections(const Context& ctx, tcommon::Timestamp ts, Client& c, ErrsMux& errs);
  void CollectServerScopedLocks(const Context& ctx, tcommon::Timestamp ts, Client& c, ErrsMux& errs);

  void CollectTopQuery(const Context& ctx, tcommon::Timestamp ts);
  void SetServerResourceAttributes(metadata::ResourceBuilder& rb) const;
  // One table, index, function or database recorded: every
  // kEntriesPerPart of them the batch so far is handed on.
  void Recorded(const Context& ctx);
  void EmitLegacy(const std::string& db, const std::string& schema, const std::string& table, const std::string& index);
  std::string Namespace(const std::string& db, const std::string& schema) const;

  Logger logger_;
  Config config_;
  std::shared_ptr<ClientFactory> factory_;
  metadata::MetricsBuilder mb_;
  scraper::EmitMetricsFunc emit_{};
  size_t recorded_ = 0;  // entries of the running scrape
  metadata::LogsBuilder lb_;
  std::set<std::string> excludes_;
  bool separate_schema_attr_ = false;
  bool use_otel_semconv_ = false;
  std::string service_instance_id_;
  ServerEndpoint endpoint_;
  std::string db_version_;
  double newest_query_timestamp_ = 0;
  std::optional<std::chrono::system_clock::time_point> last_execution_;
  TopQueryCounters counters_;
  lru::Cache<std::string, std::string> plans_;
  // The cluster-wide retrievals: two at once, which the two idle
  // connections a pool keeps serve scrape after scrape.
  sqldb::TaskRunner tasks_{"pg-scrape", 1};
};

}  // namespace quarnel::postgresqlreceiver
