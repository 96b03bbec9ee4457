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
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "featuregate/semver.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "receiver/mongodbreceiver/bson.h"
#include "receiver/mongodbreceiver/client.h"
#include "receiver/mongodbreceiver/config.h"
#include "receiver/mongodbreceiver/internal/metadata/metadata.h"
#include "scraper/scraper.h"
#include "scraper/scrapererror/scrapererror.h"

namespace quarnel::mongodbreceiver {

struct ReplicaSetLag {
  std::string member;
  double applied = 0;
  double durable = 0;
  bool has_durable = false;
};

class MongodbScraper {
 public:
  MongodbScraper(const Config& cfg, ClientFactory new_client, const scraper::Settings& set);

  Error Start(const Context& ctx);
  scraper::Scraped<tmetric::Metrics> Scrape(const Context& ctx);
  Error Shutdown();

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
  void CollectIndexStats(const Context& ctx, tcommon::Timestamp now, const std::string& db, const std::string& coll,
                         scrapererror::ScrapeErrors& errs);
  void CollectReplicaSetMetrics(const Context& ctx, tcommon::Timestamp now, scrapererror::ScrapeErrors& errs);
  void CollectReplicaSetStatus(const Context& ctx, tcommon::Timestamp now, bool window_ok, double window,
                               scrapererror::ScrapeErrors& errs);
  void ReportReplicationError(const Error& err, std::string_view msg, int64_t count, scrapererror::ScrapeErrors& errs);
  void SetResourceAttributes(metadata::ResourceBuilder& rb, const std::string& address, int64_t port) const;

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
  uint64_t prev_repl_timestamp_ = 0;
  std::map<std::string, int64_t, std::less<>> prev_repl_counts_;
  uint64_t prev_timestamp_ = 0;
  std::map<std::string, int64_t, std::less<>> prev_counts_;
  uint64_t prev_flush_timestamp_ = 0;
  int64_t prev_flush_count_ = 0;
  std::string collector_host_name_;
};

// Form A and form B of a failed read.
Error MetricError(std::string_view metric, std::string_view attributes, const Error& cause);
Error MetricError(std::string_view metric, const Error& cause);

// The scraper on the scraper framework, its client made by new_client.
Result<std::shared_ptr<scraper::Metrics>> NewMetricsScraper(const Config& cfg, ClientFactory new_client,
                                                            const scraper::Settings& set);

}  // namespace quarnel::mongodbreceiver
