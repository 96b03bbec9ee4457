/*
 * Builds the receiver's metrics and logs components from a decoded configuration. Both creators
 * follow one path: get the Config record, make scrapers over a client factory, wrap their methods
 * in closures for the scraper framework, and hand the result to a controller that runs them and
 * passes data to the next consumer. The closures share ownership of the scraper, so it lives as
 * long as the framework holds them. NewFactory ties the creators to the receiver type and supplies
 * the default configuration.
 */
#include "receiver/postgresqlreceiver/factory.h"

#include "receiver/postgresqlreceiver/config.h"
#include "receiver/postgresqlreceiver/scraper.h"
#include "scraper/scraperhelper/controller.h"

namespace quarnel::postgresqlreceiver {

namespace {

Result<std::shared_ptr<component::Component>> CreateMetrics(const Context&, const component::CreateSettings& set,
                                                            const component::ConfigPtr& cfg,
                                                            consumer::ConsumerPtr<tmetric::Metrics> next) {
  // The record comes back null when cfg holds some other configuration type, which is turned into
  // an error before c is used.
  const Config* c = component::RecordOf<Config>(cfg);
  if (c == nullptr) return Error::New("configuration is not a PostgreSQL receiver configuration");
  Result<std::unique_ptr<PostgreSQLScraper>> made = PostgreSQLScraper::New(*c, NewClientFactory(*c), set);
  if (!made.ok()) return made.error();
  // Turned from unique into shared ownership because the four closures below each hold the same
  // scraper, and no one of them can be its sole owner.
  std::shared_ptr<PostgreSQLScraper> p = std::move(*made);
  Result<std::shared_ptr<scraper::Metrics>> s = scraper::NewMetrics(
      [p](const Context& ctx) { return p->Scrape(ctx); },
      {.start = {[p](const Context& ctx, const std::shared_ptr<component::Host>& host) { return p->Start(ctx, host); }},
       .shutdown = {[p](const Context&) { return p->Shutdown(); }},
       .set_emit = [p](scraper::EmitMetricsFunc emit) { p->SetEmit(std::move(emit)); }});
  if (!s.ok()) return s.error();
  scraperhelper::ControllerOptions opts;
  opts.factories_with_config.push_back(
      scraperhelper::AddMetricsScraper(component::MustNewType(metadata::kType), std::move(*s)));
  return scraperhelper::NewMetricsController(c->controller, set, std::move(next), opts);
}

// Query samples on every run, then top queries (each its own record).
Result<std::shared_ptr<component::Component>> CreateLogs(const Context&, const component::CreateSettings& set,
                                                         const component::ConfigPtr& cfg,
                                                         consumer::ConsumerPtr<tlog::Logs> next) {
  const Config* c = component::RecordOf<Config>(cfg);
  if (c == nullptr) return Error::New("configuration is not a PostgreSQL receiver configuration");
  // Made once, outside the loop, so the sample and top query scrapers work through the same client
  // factory. CreateMetrics makes one of its own.
  std::shared_ptr<ClientFactory> clients = NewClientFactory(*c);
  scraperhelper::ControllerOptions opts;
  const metadata::EventsConfig& events = c->logs_builder.events;
  // false comes first, which registers query samples ahead of top queries. A disabled event gets
  // no scraper; with both disabled, as by default, the controller is still created, with an empty
  // list.
  for (const bool top : {false, true}) {
    if (!(top ? events.db_server_top_query.enabled : events.db_server_query_sample.enabled)) continue;
    Result<std::unique_ptr<PostgreSQLScraper>> made = PostgreSQLScraper::New(*c, clients, set);
    if (!made.ok()) return made.error();
    std::shared_ptr<PostgreSQLScraper> p = std::move(*made);
    scraper::ScrapeLogsFunc fn;
    if (top) {
      fn = [p](const Context& ctx) { return p->ScrapeTopQuery(ctx); };
    } else {
      // The row limit is copied into the closure, so the closure doesn't rely on c, which points
      // into a record owned by cfg.
      fn = [p, limit = c->query_sample_collection.max_rows_per_query](const Context& ctx) {
        return p->ScrapeQuerySamples(ctx, limit);
      };
    }
    Result<std::shared_ptr<scraper::Logs>> s = scraper::NewLogs(
        std::move(fn), {.start = {[p](const Context& ctx, const std::shared_ptr<component::Host>& host) {
                          return p->Start(ctx, host);
                        }},
                        .shutdown = {[p](const Context&) { return p->Shutdown(); }}});
    if (!s.ok()) return s.error();
    opts.factories_with_config.push_back(
        scraperhelper::AddLogsScraper(component::MustNewType(metadata::kType), std::move(*s)));
  }
  return scraperhelper::NewLogsController(c->controller, set, std::move(next), opts);
}

}  // namespace

// The lambda builds a new Config on each call, so one receiver's decoded settings don't reach
// another's defaults.
std::shared_ptr<xreceiver::Factory> NewFactory() {
  return xreceiver::NewFactory(component::MustNewType(metadata::kType), {[] { return component::NewConfig(Config{}); }},
                               {.metrics = {CreateMetrics, component::StabilityLevel::Beta},
                                .logs = {CreateLogs, component::StabilityLevel::Development}});
}

}  // namespace quarnel::postgresqlreceiver
