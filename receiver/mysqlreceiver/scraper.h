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

#include <map>
#include <memory>
#include <string>

#include "component/component.h"
#include "component/settings.h"
#include "receiver/mysqlreceiver/client.h"
#include "receiver/mysqlreceiver/config.h"
#include "scraper/scraper.h"
#include "scraper/scrapererror/scrapererror.h"

namespace quarnel::mysqlreceiver {

class MySQLScraper {
 public:
  static Result<std::unique_ptr<MySQLScraper>> New(const Config& cfg, std::shared_ptr<ClientFactory> factory,
                                                   const component::CreateSettings& set,
                                                   const HostnameFunc& hostname = SystemHostname());

  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host);
  Error Shutdown();
  scraper::Scraped<tmetric::Metrics> Scrape(const Context& ctx);

  const std::string& ServiceInstanceID() const { return service_instance_id_; }
  const ResolvedEndpoint& Endpoint() const { return endpoint_; }
  const DbVersion& DetectedVersion() const { return detected_version_; }

 private:
  MySQLScraper(const Config& cfg, std::shared_ptr<ClientFactory> factory, const component::CreateSettings& set);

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
  void RecordDataPages(tcommon::Timestamp ts, const std::map<std::string, std::string>& status,
                       scrapererror::ScrapeErrors& errs);
  void RecordDataUsage(tcommon::Timestamp ts, const std::map<std::string, std::string>& status,
                       scrapererror::ScrapeErrors& errs);
  void RecordReplicaOpenTempTables(tcommon::Timestamp ts, const std::map<std::string, std::string>& status,
                                   scrapererror::ScrapeErrors& errs);
  void ScrapeReplicaStatusStats(const Context& ctx, tcommon::Timestamp ts);
  void SetResourceAttributes(metadata::ResourceBuilder& rb) const;

  Logger logger_;
  Config config_;
  std::shared_ptr<ClientFactory> factory_;
  std::shared_ptr<Client> client_;
  metadata::MetricsBuilder mb_;
  std::string service_instance_id_;
  ResolvedEndpoint endpoint_;
  DbVersion detected_version_;
};

// The decimal signed 64-bit value of a text (an optional sign, digits and
// nothing else).
Result<int64_t> ParseInt(std::string_view text);

// The statement texts' variable table: the number of global status
// variables recorded by name (the loop; the derived values are apart).
size_t GlobalStatusVariableCount();

}  // namespace quarnel::mysqlreceiver
