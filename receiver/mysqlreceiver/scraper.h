// The MySQL metric scraper: one per metrics receiver. Start connects (the
// server version is read then, once, and decides which statements are
// sent); every scrape runs its steps in a fixed order under one time stamp:
// health, InnoDB buffer pool size and transactions, table and index I/O
// waits, table sizes, statement digests, execution time, active sessions,
// table lock waits, the global status (with the redo log, the dirty/clean
// split and the replica's temporary tables), then the replica status.
//
// A step whose metrics are all disabled sends nothing. A step that cannot
// read its data logs "Failed to fetch ..." and adds one partial error with
// its own failed count (global status 66, table families 8, the rest 1);
// the replica status is only logged (info). A value that does not convert
// costs a partial error counting 1. Without a client the scrape fails with
// "failed to connect to MySQL client".
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "component/component.h"
#include "component/settings.h"
#include "receiver/mysqlreceiver/client.h"
#include "receiver/mysqlreceiver/config.h"
#include "receiver/mysqlreceiver/queries.h"
#include "scraper/scraper.h"
#include "scraper/scrapererror/scrapererror.h"

namespace quarnel::mysqlreceiver {

// Execution plans by schema and plan id, shared by the two log scrapers of
// a receiver; an empty plan (not obtained) is kept like a good one.
using PlanCache = lru::Cache<std::string, std::string>;
// The plan cache of a logs receiver: size below 1 keeps one; a time to live
// of 0 or less stands for ten years.
std::shared_ptr<PlanCache> NewPlanCache(int64_t size, std::chrono::nanoseconds ttl);

// What a log scraper has beyond a metric scraper.
struct LogsParts {
  size_t counter_capacity = 1;         // the top-query counter cache
  std::shared_ptr<PlanCache> plans{};  // none: a plan cache of one entry of its own
};

class MySQLScraper {
 public:
  static Result<std::unique_ptr<MySQLScraper>> New(const Config& cfg, std::shared_ptr<ClientFactory> factory,
                                                   const component::CreateSettings& set,
                                                   const HostnameFunc& hostname = SystemHostname(),
                                                   LogsParts logs = {});

  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host);
  Error Shutdown();
  scraper::Scraped<tmetric::Metrics> Scrape(const Context& ctx);

  // The logs side (logs.cc). Top queries: at most once per
  // top_query_collection.collection_interval (now: the current time), the
  // digests whose total execution time grew most since the last collection
  // (none the first time a digest is seen), largest first, with their
  // plans where the server keeps a sample text (db.server.top_query, and
  // db.server.query_plan where enabled, the plan then travelling alone).
  scraper::Scraped<tlog::Logs> ScrapeTopQuery(
      const Context& ctx, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
  // Query samples: the statements running now on the other sessions, one
  // db.server.query_sample event each, with their plans (each plan once
  // per run as db.server.query_plan where enabled).
  scraper::Scraped<tlog::Logs> ScrapeQuerySamples(const Context& ctx);

  const std::string& ServiceInstanceID() const { return service_instance_id_; }
  const ResolvedEndpoint& Endpoint() const { return endpoint_; }
  const DbVersion& DetectedVersion() const { return detected_version_; }

 private:
  MySQLScraper(const Config& cfg, std::shared_ptr<ClientFactory> factory, const component::CreateSettings& set,
               LogsParts logs);

  void LogDetectedVersion(const DbVersion& v) const;
  void ScrapeHealth(const Context& ctx, tcommon::Timestamp ts);
  void ScrapeInnodbStats(const Context& ctx, tcommon::Timestamp ts, scrapererror::ScrapeErrors& errs);
  void ScrapeInnodbTransactionStats(const Context& ctx, tcommon::Timestamp ts, scrapererror::ScrapeErrors& errs);
  void ScrapeTableIoWaitsStats(const Context& ctx, tcommon::Timestamp ts, scrapererror::ScrapeErrors& errs);
  void ScrapeIndexIoWaitsStats(const Context& ctx, tcommon::Timestamp ts, scrapererror::ScrapeErrors& errs);
  void ScrapeTableStats(const Context& ctx, tcommon::Timestamp ts, scrapererror::ScrapeErrors& errs);
  void ScrapeStatementEventsStats(const Context& ctx, tcommon::Timestamp ts, scrapererror::ScrapeErrors& errs);
  void ScrapeQueryExecutionTime(const Context& ctx, tcommon::Timestamp ts, scrapererror::ScrapeErrors& errs);
  void ScrapeActiveSessionCount(const Context& ctx, tcommon::Timestamp ts, scrapererror::ScrapeErrors& errs);
  void ScrapeTableLockWaitEventStats(const Context& ctx, tcommon::Timestamp ts, scrapererror::ScrapeErrors& errs);
  void ScrapeGlobalStats(const Context& ctx, tcommon::Timestamp ts, scrapererror::ScrapeErrors& errs);
  void ScrapeInnodbRedoLogStats(const Context& ctx, tcommon::Timestamp ts,
                                const std::map<std::string, std::string>* status, scrapererror::ScrapeErrors& errs);
  void RecordReplicaOpenTempTables(tcommon::Timestamp ts, const std::map<std::string, std::string>& status,
                                   scrapererror::ScrapeErrors& errs);
  void ScrapeReplicaStatusStats(const Context& ctx, tcommon::Timestamp ts);
  void SetResourceAttributes(metadata::ResourceBuilder& rb) const;
  // Records a status pair, dirty and clean (total less dirty), from two
  // global status variables.
  template <typename Record>
  void RecordDirtyClean(const std::map<std::string, std::string>& status, const std::string& dirty_name,
                        const std::string& total_name, scrapererror::ScrapeErrors& errs, Record record);

  // False when the summary could not be read.
  bool ScrapeTopQueries(const Context& ctx, tcommon::Timestamp ts, scrapererror::ScrapeErrors& errs);
  void RecordQuerySamples(const Context& ctx, tcommon::Timestamp ts, scrapererror::ScrapeErrors& errs);
  std::string RetrieveQueryPlan(const Context& ctx, const std::string& digest_text, const std::string& statement_text,
                                const std::string& schema, const std::string& digest, const std::string& id);
  std::string PlanCacheID(const std::string& digest, const std::string& digest_text) const;
  std::string ObfuscateSQLString(std::string_view text) const;
  scraper::Scraped<tlog::Logs> EmitLogs(scrapererror::ScrapeErrors& errs, std::string_view inline_plan_event);

  Logger logger_;
  Config config_;
  std::shared_ptr<ClientFactory> factory_;
  std::shared_ptr<Client> client_;
  metadata::MetricsBuilder mb_;
  metadata::LogsBuilder lb_;
  CounterCache counters_;
  std::shared_ptr<PlanCache> plans_;
  std::chrono::system_clock::time_point last_execution_{};  // the epoch until the first collection
  std::string service_instance_id_;
  ResolvedEndpoint endpoint_;
  DbVersion detected_version_;
  // The metrics' resource, made at the first scrape.
  std::optional<tdata::Owned<tcommon::Resource>> resource_;
};

// Removes the inline plan (mysql.query_plan) of every record of the event.
void RemoveInlineQueryPlan(tlog::Logs& logs, std::string_view event_name);
// The 64 lower-case hexadecimal digits of the text's SHA-256.
std::string DigestTextHash(std::string_view text);
// The context carrying the span of a W3C traceparent header; an error
// "no valid span context extracted from traceparent" for any other text.
Result<Context> ContextWithTraceparent(const std::string& traceparent);
// A keyed hash of a statement text (16 hex digits; the key is per process),
// logged in place of a text that could not be obfuscated.
std::string StatementTextHash(std::string_view text);

// The decimal signed 64-bit value of a text (an optional sign, digits and
// nothing else).
Result<int64_t> ParseInt(std::string_view text);

// The statement texts' variable table: the number of global status
// variables recorded by name (the loop; the derived values are apart).
size_t GlobalStatusVariableCount();

}  // namespace quarnel::mysqlreceiver
