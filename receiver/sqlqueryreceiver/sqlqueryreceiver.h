// The metrics side of the SQL query receiver: the shared pooled handle and
// the scraper wrapper that reports each scrape's status.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "internal/sqlquery/scraper.h"
#include "receiver/sqlqueryreceiver/factory.h"

namespace quarnel::sqlqueryreceiver {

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

}  // namespace quarnel::sqlqueryreceiver
