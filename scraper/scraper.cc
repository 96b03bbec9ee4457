/*
 * Adapts plain functions to the scraper and factory interfaces. `NewMetrics` and `NewLogs` refuse
 * an empty scrape function and otherwise wrap it, with its options, in an object that forwards the
 * calls. `NewFactory` stores one create function per signal, and asking for a signal whose slot is
 * empty gives the unsupported-signal error.
 */
#include "scraper/scraper.h"

#include "pipeline/pipeline.h"

namespace quarnel::scraper {

namespace {

// Calls `fn_` without a check, relying on `NewMetrics` to have refused an empty one.
class MetricsFunc final : public Metrics {
 public:
  MetricsFunc(ScrapeMetricsFunc fn, Options opts) : fn_(std::move(fn)), opts_(std::move(opts)) {}
  Scraped<tmetric::Metrics> ScrapeMetrics(const Context& ctx) override { return fn_(ctx); }
  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override {
    return opts_.start.Start(ctx, host);
  }
  Error Shutdown(const Context& ctx) override { return opts_.shutdown.Shutdown(ctx); }
  void SetEmit(EmitMetricsFunc emit) override {
    // Without the option the emit function is dropped; calling an empty `std::function` would
    // throw.
    if (opts_.set_emit) opts_.set_emit(std::move(emit));
  }

 private:
  ScrapeMetricsFunc fn_;
  Options opts_;
};

// The logs counterpart. The `Logs` interface has no `SetEmit`, so a `set_emit` option given here
// is not used.
class LogsFunc final : public Logs {
 public:
  LogsFunc(ScrapeLogsFunc fn, Options opts) : fn_(std::move(fn)), opts_(std::move(opts)) {}
  Scraped<tlog::Logs> ScrapeLogs(const Context& ctx) override { return fn_(ctx); }
  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override {
    return opts_.start.Start(ctx, host);
  }
  Error Shutdown(const Context& ctx) override { return opts_.shutdown.Shutdown(ctx); }

 private:
  ScrapeLogsFunc fn_;
  Options opts_;
};

// Its members are set once in the constructor and only read afterwards.
class FactoryImpl final : public Factory {
 public:
  FactoryImpl(component::Type type, component::CreateDefaultConfigFunc cfg, FactoryOptions opts)
      : type_(std::move(type)), cfg_(std::move(cfg)), opts_(std::move(opts)) {}
  std::shared_ptr<component::Config> CreateDefaultConfig() const override {
    // Gives null when no function was supplied, so callers must be ready for a factory without a
    // configuration.
    if (!cfg_.fn) return nullptr;
    return cfg_.CreateDefaultConfig();
  }
  component::Type Type() const override { return type_; }
  Result<std::shared_ptr<Logs>> CreateLogs(const Context& ctx, const Settings& set,
                                           const component::ConfigPtr& cfg) const override {
    // An empty slot means the factory does not offer the signal. Otherwise the context, settings
    // and configuration pass through as given.
    if (!opts_.logs.fn) return pipeline::ErrUnsupportedSignal();
    return opts_.logs.fn(ctx, set, cfg);
  }
  Result<std::shared_ptr<Metrics>> CreateMetrics(const Context& ctx, const Settings& set,
                                                 const component::ConfigPtr& cfg) const override {
    if (!opts_.metrics.fn) return pipeline::ErrUnsupportedSignal();
    return opts_.metrics.fn(ctx, set, cfg);
  }
  // For a slot that was left out this is `Undefined`, the slot's default.
  component::StabilityLevel LogsStability() const override { return opts_.logs.stability; }
  component::StabilityLevel MetricsStability() const override { return opts_.metrics.stability; }

 private:
  component::Type type_;
  component::CreateDefaultConfigFunc cfg_;
  FactoryOptions opts_;
};

}  // namespace

Result<std::shared_ptr<Metrics>> NewMetrics(ScrapeMetricsFunc fn, const Options& opts) {
  if (!fn) return Error::New("nil scrape func");
  // Converting to the interface pointer here leaves the return a single conversion, into `Result`.
  return std::shared_ptr<Metrics>(std::make_shared<MetricsFunc>(std::move(fn), opts));
}

Result<std::shared_ptr<Logs>> NewLogs(ScrapeLogsFunc fn, const Options& opts) {
  if (!fn) return Error::New("nil scrape func");
  return std::shared_ptr<Logs>(std::make_shared<LogsFunc>(std::move(fn), opts));
}

std::shared_ptr<Factory> NewFactory(component::Type type, component::CreateDefaultConfigFunc cfg,
                                    const FactoryOptions& opts) {
  return std::make_shared<FactoryImpl>(std::move(type), std::move(cfg), opts);
}

}  // namespace quarnel::scraper
