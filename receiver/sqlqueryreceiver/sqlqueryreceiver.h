// The SQL query receiver (type "sql_query", deprecated alias "sqlquery"):
// metrics from the rows of the statements its configuration gives, one
// scraper per query with `metrics`, all on one controller and one shared
// pooled handle whose open connections `max_open_conn` bounds (0 or less:
// no bound). The keys of the SQL query layer's configuration stand
// directly in the section; collection_interval defaults to 10 s,
// initial_delay to 1 s, timeout to 0.
//
// A configuration by parts (no `datasource`) opens its handle from the
// parts themselves, so a password reaches the driver as the password
// whatever characters it holds.
//
// Each scrape reports its status: a recoverable error carrying the
// scrape's error (partial ones included), else OK.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "component/receiver/receiver.h"
#include "internal/sqlquery/config.h"
#include "internal/sqlquery/scraper.h"

namespace quarnel::sqlqueryreceiver {

inline constexpr const char* kType = "sql_query";
inline constexpr const char* kDeprecatedType = "sqlquery";
inline constexpr const char* kScopeName = "quarnel/sqlqueryreceiver";

struct Config {
  sqlquery::Config config = DefaultQueryConfig();
  int max_open_conn = 0;

  static sqlquery::Config DefaultQueryConfig();
  static cfgmap::FieldList<Config> Fields();
};

// Opens a handle for a configuration (sqlquery::OpenDB by default).
using OpenFunc = std::function<Result<std::unique_ptr<sqldb::DB>>(const sqlquery::Config&)>;

// The handle the metrics side shares: opened by the first successful call,
// its open connections capped; a failed open stores nothing.
class Pool {
 public:
  Pool(OpenFunc open, sqlquery::Config cfg, int max_open_conns)
      : open_(std::move(open)), cfg_(std::move(cfg)), max_open_(max_open_conns) {}
  Result<std::shared_ptr<sqldb::DB>> DB();

 private:
  OpenFunc open_;
  sqlquery::Config cfg_;
  int max_open_;
  std::mutex mu_;
  std::shared_ptr<sqldb::DB> db_;
};

// A query scraper that reports each scrape's outcome to the host.
class StatusReportingScraper final : public scraper::Metrics {
 public:
  explicit StatusReportingScraper(std::shared_ptr<sqlquery::Scraper> delegate) : delegate_(std::move(delegate)) {}
  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override;
  scraper::Scraped<tmetric::Metrics> ScrapeMetrics(const Context& ctx) override;
  Error Shutdown(const Context& ctx) override { return delegate_->Shutdown(ctx); }
  void SetEmit(scraper::EmitMetricsFunc emit) override { delegate_->SetEmit(std::move(emit)); }

 private:
  std::shared_ptr<sqlquery::Scraper> delegate_;
  std::shared_ptr<component::Host> host_;
};

std::shared_ptr<xreceiver::Factory> NewFactory(OpenFunc open = {});

}  // namespace quarnel::sqlqueryreceiver
