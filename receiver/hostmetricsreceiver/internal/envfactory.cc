/*
 * Wraps a scraper factory so that a fixed environment map travels in the context of each call into
 * it. The outer factory keeps the delegate and the map in its creation function. Each scraper the
 * delegate makes is put inside an adapter that adds the map to the caller's context and forwards
 * the call, result and error unchanged.
 */
#include "receiver/hostmetricsreceiver/internal/envfactory.h"

namespace quarnel::hostmetricsreceiver {

namespace {

class EnvVarScraper final : public scraper::Metrics {
 public:
  EnvVarScraper(std::shared_ptr<scraper::Metrics> delegate, std::shared_ptr<const hostrootenv::EnvMap> env)
      : delegate_(std::move(delegate)), env_(std::move(env)) {}

  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override {
    return delegate_->Start(hostrootenv::WithEnv(ctx, *env_), host);
  }
  scraper::Scraped<tmetric::Metrics> ScrapeMetrics(const Context& ctx) override {
    return delegate_->ScrapeMetrics(hostrootenv::WithEnv(ctx, *env_));
  }
  Error Shutdown(const Context& ctx) override { return delegate_->Shutdown(hostrootenv::WithEnv(ctx, *env_)); }

 private:
  std::shared_ptr<scraper::Metrics> delegate_;
  // Shared with the factory and its other scrapers, so it stays valid after the factory is gone.
  // It is const, so no scraper can alter what another sees.
  std::shared_ptr<const hostrootenv::EnvMap> env_;
};

}  // namespace

std::shared_ptr<scraper::Factory> NewEnvVarFactory(std::shared_ptr<scraper::Factory> delegate,
                                                   hostrootenv::EnvMap env) {
  auto shared = std::make_shared<const hostrootenv::EnvMap>(std::move(env));
  // Stability and type are read once, here, so delegate must not be null. The wrapper reports the
  // delegate's own type.
  const component::StabilityLevel stability = delegate->MetricsStability();
  component::Type type = delegate->Type();
  return scraper::NewFactory(
      type, {[delegate] { return delegate->CreateDefaultConfig(); }},
      {.metrics = {[delegate, shared](const Context& ctx, const scraper::Settings& set,
                                      const component::ConfigPtr& cfg) -> Result<std::shared_ptr<scraper::Metrics>> {
                     Result<std::shared_ptr<scraper::Metrics>> s = delegate->CreateMetrics(
                         hostrootenv::WithEnv(ctx, *shared), set, cfg);
                     // A creation error goes back as it is, and no adapter is made.
                     if (!s.ok()) return s.error();
                     return std::shared_ptr<scraper::Metrics>(std::make_shared<EnvVarScraper>(*s, shared));
                   },
                   stability}});
}

}  // namespace quarnel::hostmetricsreceiver
