#include "receiver/sqlqueryreceiver/sqlqueryreceiver.h"

#include "component/componentstatus/status.h"
#include "internal/sqlquery/datasource.h"
#include "receiver/sqlqueryreceiver/logs.h"
#include "scraper/scraperhelper/controller.h"

namespace quarnel::sqlqueryreceiver {

using namespace std::chrono_literals;

sqlquery::Config Config::DefaultQueryConfig() {
  sqlquery::Config c;
  c.controller_config.collection_interval = 10s;
  c.controller_config.initial_delay = 1s;
  c.controller_config.timeout = cfgmap::Duration{0};
  return c;
}

cfgmap::FieldList<Config> Config::Fields() {
  return {cfgmap::Field(",squash", &Config::config, "Config"),
          cfgmap::Field("max_open_conn", &Config::max_open_conn).Doc("Most connections open to the database at once.")};
}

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

namespace {

Result<std::shared_ptr<component::Component>> CreateMetrics(const OpenFunc& open, const component::CreateSettings& set,
                                                            const component::ConfigPtr& cfg,
                                                            consumer::ConsumerPtr<tmetric::Metrics> next) {
  const Config* c = component::RecordOf<Config>(cfg);
  if (c == nullptr) return Error::New("configuration is not a SQL query receiver configuration");
  const sqlquery::Config& q = c->config;
  if (q.datasource.IsZero()) {
    // Checks the parts; the handle is opened from the parts, not this text.
    auto text = sqlquery::BuildDataSourceString(q);
    if (!text.ok()) return text.error();
  }
  auto pool = std::make_shared<Pool>(open ? open : OpenFunc(sqlquery::OpenDB), q, c->max_open_conn);
  scraperhelper::ControllerOptions opts;
  for (size_t i = 0; i < q.queries.size(); ++i) {
    const sqlquery::Query& query = q.queries[i];
    if (query.metrics.empty()) continue;
    auto id = component::NewIDWithName(component::MustNewType("sqlqueryreceiver"),
                                       "query-" + std::to_string(i) + ": " + query.sql);
    auto s = sqlquery::NewScraper(
        id, query, q.controller_config, set.telemetry.logger, q.telemetry, [pool] { return pool->DB(); },
        [](std::shared_ptr<sqlquery::Db> db, const std::string& sql, Logger l, sqlquery::TelemetryConfig t) {
          return sqlquery::NewDbClient(std::move(db), sql, std::move(l), t);
        },
        sqlquery::ScopeInfo{.name = kScopeName});
    opts.factories_with_config.push_back(scraperhelper::AddMetricsScraper(
        component::MustNewType(kType), std::make_shared<StatusReportingScraper>(std::move(s))));
  }
  auto ctl = scraperhelper::NewMetricsController(q.controller_config, set, std::move(next), opts);
  if (!ctl.ok()) return ctl.error();
  return std::shared_ptr<component::Component>(std::move(*ctl));
}

}  // namespace

std::shared_ptr<xreceiver::Factory> NewFactory(OpenFunc open) {
  auto metrics = [open](const Context&, const component::CreateSettings& set, component::ConfigPtr cfg,
                        consumer::ConsumerPtr<tmetric::Metrics> next) {
    return CreateMetrics(open, set, cfg, std::move(next));
  };
  auto logs = [open](const Context&, const component::CreateSettings& set, component::ConfigPtr cfg,
                     consumer::ConsumerPtr<tlog::Logs> next) { return CreateLogs(open, set, cfg, std::move(next)); };
  return xreceiver::NewFactory(component::MustNewType(kType), {[] { return component::NewConfig(Config{}); }},
                               {.metrics = {metrics, component::StabilityLevel::Alpha},
                                .logs = {logs, component::StabilityLevel::Alpha},
                                .deprecated_type_alias = component::MustNewType(kDeprecatedType)});
}

}  // namespace quarnel::sqlqueryreceiver
