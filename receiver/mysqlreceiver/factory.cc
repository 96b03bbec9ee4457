/*
 * Turns a decoded Config into a running receiver, one path for metrics and one for logs. Both
 * build the connection settings first, wrap them in a client factory, hand that to a MySQLScraper
 * and give a controller closures that call it. The logs path may make two scrapers, which share
 * the client factory and the plan cache. Any step that fails returns its error, and no receiver is
 * created.
 */
#include "receiver/mysqlreceiver/factory.h"

#include <algorithm>

#include "receiver/mysqlreceiver/config.h"
#include "receiver/mysqlreceiver/scraper.h"
#include "scraper/scraperhelper/controller.h"

namespace quarnel::mysqlreceiver {

namespace {

Result<std::shared_ptr<component::Component>> CreateMetrics(const Context&, const component::CreateSettings& set,
                                                            const component::ConfigPtr& cfg,
                                                            consumer::ConsumerPtr<tmetric::Metrics> next) {
  // RecordOf gives null when the configuration holds another type, so this check must come before
  // any use of c.
  const Config* c = component::RecordOf<Config>(cfg);
  if (c == nullptr) return Error::New("configuration is not a MySQL receiver configuration");
  Result<MySQLConfig> base = BuildMySQLConfig(*c, set.id);
  if (!base.ok()) return base.error();
  Result<std::unique_ptr<MySQLScraper>> made = MySQLScraper::New(
      *c, NewClientFactory(std::move(*base), c->statement_events), set);
  if (!made.ok()) return made.error();
  // The scrape, start and shutdown closures each hold this pointer, so the scraper lives as long
  // as the last of them.
  std::shared_ptr<MySQLScraper> p = std::move(*made);
  Result<std::shared_ptr<scraper::Metrics>> s = scraper::NewMetrics(
      [p](const Context& ctx) { return p->Scrape(ctx); },
      {.start = {[p](const Context& ctx, const std::shared_ptr<component::Host>& host) { return p->Start(ctx, host); }},
       .shutdown = {[p](const Context&) { return p->Shutdown(); }}});
  if (!s.ok()) return s.error();
  scraperhelper::ControllerOptions opts;
  opts.factories_with_config.push_back(
      scraperhelper::AddMetricsScraper(component::MustNewType(metadata::kType), std::move(*s)));
  return scraperhelper::NewMetricsController(c->controller, set, std::move(next), opts);
}

// Top queries first, then query samples, each only while its event is
// enabled; one client factory and one plan cache for both.
Result<std::shared_ptr<component::Component>> CreateLogs(const Context&, const component::CreateSettings& set,
                                                         const component::ConfigPtr& cfg,
                                                         consumer::ConsumerPtr<tlog::Logs> next) {
  const Config* c = component::RecordOf<Config>(cfg);
  if (c == nullptr) return Error::New("configuration is not a MySQL receiver configuration");
  Result<MySQLConfig> base = BuildMySQLConfig(*c, set.id);
  if (!base.ok()) return base.error();
  // Made once outside the loop, since base is moved from here and both scrapers need the same
  // factory.
  std::shared_ptr<ClientFactory> clients = NewClientFactory(std::move(*base), c->statement_events);
  const metadata::EventsConfig& events = c->logs_builder.events;
  const TopQueryCollection& tq = c->top_query_collection;
  std::shared_ptr<PlanCache> plans;
  // With both events off the loop below adds no scraper, so plans may stay null. Enabling only the
  // query plan event doesn't get here: validation demands one of these two with it.
  if (events.db_server_top_query.enabled || events.db_server_query_sample.enabled) {
    plans = NewPlanCache(tq.query_plan_cache_size, tq.query_plan_cache_ttl);
  }
  scraperhelper::ControllerOptions opts;
  // True stands for top queries and comes first, which fixes the order in which the scrapers are
  // added.
  for (const bool top : {true, false}) {
    if (!(top ? events.db_server_top_query.enabled : events.db_server_query_sample.enabled)) continue;
    // The counter cache is sized from the row limit: the default of 1000 gives 8000 entries, and a
    // limit of 0 still gives 1. Each statement takes up to four entries, one per counter column.
    // Query samples compare no counters, so they get the minimum of 1.
    const LogsParts parts{
        .counter_capacity = top ? static_cast<size_t>(std::max<uint64_t>(1, 8 * tq.max_query_sample_count)) : 1,
        .plans = plans};
    Result<std::unique_ptr<MySQLScraper>> made = MySQLScraper::New(*c, clients, set, SystemHostname(), parts);
    // An error in the second scraper also discards the first, as opts is local.
    if (!made.ok()) return made.error();
    std::shared_ptr<MySQLScraper> p = std::move(*made);
    scraper::ScrapeLogsFunc fn;
    if (top) {
      fn = [p](const Context& ctx) { return p->ScrapeTopQuery(ctx); };
    } else {
      fn = [p](const Context& ctx) { return p->ScrapeQuerySamples(ctx); };
    }
    Result<std::shared_ptr<scraper::Logs>> s = scraper::NewLogs(
        std::move(fn), {.start = {[p](const Context& ctx, const std::shared_ptr<component::Host>& host) {
                          return p->Start(ctx, host);
                        }},
                        .shutdown = {[p](const Context&) { return p->Shutdown(); }}});
    if (!s.ok()) return s.error();
    opts.factories_with_config.push_back(scraperhelper::AddLogsScraper(
        component::MustNewType(metadata::kType), std::move(*s), component::StabilityLevel::Development));
  }
  return scraperhelper::NewLogsController(c->controller, set, std::move(next), opts);
}

}  // namespace

// The callback builds a new Config on each call, so decoding into one receiver's configuration
// can't alter the defaults of the next.
std::shared_ptr<xreceiver::Factory> NewFactory() {
  return xreceiver::NewFactory(component::MustNewType(metadata::kType), {[] { return component::NewConfig(Config{}); }},
                               {.metrics = {CreateMetrics, component::StabilityLevel::Beta},
                                .logs = {CreateLogs, component::StabilityLevel::Development}});
}

}  // namespace quarnel::mysqlreceiver
