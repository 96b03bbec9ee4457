// The factory of a host scraper: a record type C (its configuration) and a
// scraper S with Start(ctx) and Scrape(ctx), made per scraper by make.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "scraper/scraper.h"

namespace quarnel::hostmetricsreceiver {

template <class C, class S>
std::shared_ptr<scraper::Factory> NewScraperFactory(
    std::string_view type, std::function<std::shared_ptr<S>(const scraper::Settings&, const C&)> make) {
  const std::string name(type);
  return scraper::NewFactory(
      component::MustNewType(type), {[] { return component::NewConfig(C{}); }},
      {.metrics = {[make, name](const Context&, const scraper::Settings& set,
                                const component::ConfigPtr& cfg) -> Result<std::shared_ptr<scraper::Metrics>> {
                     const C* c = component::RecordOf<C>(cfg);
                     if (c == nullptr) return Error::New("configuration is not a " + name + " scraper configuration");
                     std::shared_ptr<S> s = make(set, *c);
                     return scraper::NewMetrics(
                         [s](const Context& ctx) { return s->Scrape(ctx); },
                         {.start = {[s](const Context& ctx, const std::shared_ptr<component::Host>&) {
                           return s->Start(ctx);
                         }}});
                   },
                   component::StabilityLevel::Beta}});
}

}  // namespace quarnel::hostmetricsreceiver
