// The SQL Server receiver's factory (type `sql_server`, alias `sqlserver`):
// a metrics receiver (beta) and a logs receiver (development), one scraper
// per chosen catalogue text around one shared connection provider.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "component/receiver/receiver.h"
#include "receiver/sqlserverreceiver/config.h"
#include "receiver/sqlserverreceiver/scraper.h"

namespace quarnel::sqlserverreceiver {

std::shared_ptr<xreceiver::Factory> NewFactory();

// The metric texts a configuration runs, in catalogue order.
std::vector<const std::string*> SetupQueries(const metadata::MetricsConfig& metrics);
bool IsPerfCounterQueryEnabled(const metadata::MetricsConfig& metrics);

struct Scrapers {
  std::vector<std::shared_ptr<SqlServerScraper>> scrapers{};
  std::shared_ptr<DbProvider> provider{};
};
// The metrics scrapers of a configuration; none (and no provider) without a
// direct connection or without a metric that needs one.
Scrapers SetupSQLServerScrapers(const Config& cfg, const component::CreateSettings& set,
                                SqlServerScraper::ClientProviderFunc client = {},
                                std::shared_ptr<DbProvider> provider = {});

// The logs scrapers: query samples (db.server.query_sample), top queries
// (db.server.top_query), then top procedures (db.server.top_procedure).
Scrapers SetupSQLServerLogsScrapers(const Config& cfg, const component::CreateSettings& set,
                                    SqlServerScraper::ClientProviderFunc client = {},
                                    std::shared_ptr<DbProvider> provider = {});

}  // namespace quarnel::sqlserverreceiver
