#include "receiver/sqlqueryreceiver/sqlqueryreceiver.h"

#include "component/componentstatus/status.h"

namespace quarnel::sqlqueryreceiver {

Result<std::shared_ptr<sqldb::DB>> Pool::DB() {
  std::lock_guard lock(mu_);
  if (db_) return db_;
  auto db = open_(cfg_);
  if (!db.ok()) return db.error();
  (*db)->SetMaxOpenConns(max_open_);
  db_ = std::move(*db);
  return db_;
}

Error StatusReportingScraper::Start(const Context& ctx, const std::shared_ptr<component::Host>& host) {
  host_ = host;
  return delegate_->Start(ctx, host);
}

scraper::Scraped<tmetric::Metrics> StatusReportingScraper::ScrapeMetrics(const Context& ctx) {
  auto got = delegate_->ScrapeMetrics(ctx);
  componentstatus::ReportStatus(host_.get(), got.err ? componentstatus::NewRecoverableErrorEvent(got.err)
                                                     : componentstatus::NewEvent(componentstatus::Status::StatusOK));
  return got;
}

}  // namespace quarnel::sqlqueryreceiver
