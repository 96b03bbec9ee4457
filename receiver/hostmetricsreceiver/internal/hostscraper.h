// What the host scrapers share: the start that reads the host's boot time
// and makes the metrics builder with it as every point's start timestamp,
// and the factory over a configuration record C and a scraper S.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/metadatagen/builder.h"
#include "scraper/scraper.h"

namespace quarnel::hostmetricsreceiver {

// C holds metrics_builder_config; O holds boot_time (context to Unix
// seconds); MB is the member's metrics builder.
template <class C, class MB, class O>
class HostScraper {
 public:
  HostScraper(scraper::Settings settings, C config, O ops)
      : settings_(std::move(settings)), config_(std::move(config)), ops_(std::move(ops)) {}

  // A boot-time failure is returned unchanged and makes no builder.
  Error Start(const Context& ctx) {
    Result<uint64_t> boot = ops_.boot_time(ctx);
    if (!boot.ok()) return boot.error();
    mb_ = std::make_unique<MB>(
        config_.metrics_builder_config, settings_,
        std::initializer_list<metadatagen::BuilderOption>{metadatagen::WithStartTime(*boot * 1'000'000'000ULL)});
    return {};
  }

 protected:
  scraper::Settings settings_;
  C config_;
  std::unique_ptr<MB> mb_;
  O ops_;
};

// A factory whose scrapers' creation can fail (their filters): the error of
// make fails the scraper's creation.
template <class C, class S>
std::shared_ptr<scraper::Factory> NewFallibleScraperFactory(
    std::string_view type, std::function<Result<std::shared_ptr<S>>(const scraper::Settings&, const C&)> make,
    component::StabilityLevel stability = component::StabilityLevel::Beta) {
  const std::string name(type);
  return scraper::NewFactory(
      component::MustNewType(type), {[] { return component::NewConfig(C{}); }},
      {.metrics = {[make, name](const Context&, const scraper::Settings& set,
                                const component::ConfigPtr& cfg) -> Result<std::shared_ptr<scraper::Metrics>> {
                     const C* c = component::RecordOf<C>(cfg);
                     if (c == nullptr) return Error::New("configuration is not a " + name + " scraper configuration");
                     Result<std::shared_ptr<S>> made = make(set, *c);
                     if (!made.ok()) return made.error();
                     std::shared_ptr<S> s = *made;
                     return scraper::NewMetrics(
                         [s](const Context& ctx) { return s->Scrape(ctx); },
                         {.start = {[s](const Context& ctx, const std::shared_ptr<component::Host>&) {
                            return s->Start(ctx);
                          }}});
                   },
                   stability}});
}

template <class C, class S>
std::shared_ptr<scraper::Factory> NewScraperFactory(
    std::string_view type, std::function<std::shared_ptr<S>(const scraper::Settings&, const C&)> make) {
  return NewFallibleScraperFactory<C, S>(
      type, [make](const scraper::Settings& set, const C& c) -> Result<std::shared_ptr<S>> { return make(set, c); });
}

}  // namespace quarnel::hostmetricsreceiver
