#include "scraper/scraperhelper/controller.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "receiver/receiverhelper/obsreport.h"
#include "scraper/scrapererror/scrapererror.h"

namespace quarnel::scraperhelper {

namespace {

using telemetry::AttributeSet;

struct MetricsKind {
  using Scraper = scraper::Metrics;
  using B = tmetric::Metrics;
  static constexpr std::string_view kSpanSuffix = "/ScrapeMetrics";
  static constexpr std::string_view kLogMessage = "Error scraping metrics";
  static constexpr std::string_view kFormat = "metrics";
  static constexpr std::string_view kScrapedKey = "scraped_metric_points";
  static constexpr std::string_view kErroredKey = "errored_metric_points";
  static Result<std::shared_ptr<Scraper>> Create(const scraper::Factory& f, const scraper::Settings& set,
                                                 const component::ConfigPtr& cfg) {
    return f.CreateMetrics(Context::Background(), set, cfg);
  }
  static scraper::Scraped<B> Scrape(Scraper& s, const Context& ctx) { return s.ScrapeMetrics(ctx); }
  static B NewBatch() { return tmetric::NewMetrics(); }
  static int64_t WrapperCount(const B& b) { return b.MetricCount(); }
  static int64_t CycleCount(const B& b) { return b.DataPointCount(); }
  static void MoveAndAppend(B& src, B& dst) { src.ResourceMetrics().MoveAndAppendTo(dst.ResourceMetrics()); }
  static Context StartOp(const receiverhelper::ObsReport& o, const Context& ctx) { return o.StartMetricsOp(ctx); }
  static void EndOp(const receiverhelper::ObsReport& o, const Context& ctx, int64_t n, const Error& err) {
    o.EndMetricsOp(ctx, "", n, err);
  }
  static Error Consume(consumer::Consumer<B>& next, const Context& ctx, B b) {
    return next.ConsumeMetrics(ctx, std::move(b));
  }
};

struct LogsKind {
  using Scraper = scraper::Logs;
  using B = tlog::Logs;
  static constexpr std::string_view kSpanSuffix = "/ScrapeLogs";
  static constexpr std::string_view kLogMessage = "Error scraping logs";
  static constexpr std::string_view kFormat = "logs";
  static constexpr std::string_view kScrapedKey = "scraped_log_records";
  static constexpr std::string_view kErroredKey = "errored_log_records";
  static Result<std::shared_ptr<Scraper>> Create(const scraper::Factory& f, const scraper::Settings& set,
                                                 const component::ConfigPtr& cfg) {
    return f.CreateLogs(Context::Background(), set, cfg);
  }
  static scraper::Scraped<B> Scrape(Scraper& s, const Context& ctx) { return s.ScrapeLogs(ctx); }
  static B NewBatch() { return tlog::NewLogs(); }
  static int64_t WrapperCount(const B& b) { return b.LogRecordCount(); }
  static int64_t CycleCount(const B& b) { return b.LogRecordCount(); }
  static void MoveAndAppend(B& src, B& dst) { src.ResourceLogs().MoveAndAppendTo(dst.ResourceLogs()); }
  static Context StartOp(const receiverhelper::ObsReport& o, const Context& ctx) { return o.StartLogsOp(ctx); }
  static void EndOp(const receiverhelper::ObsReport& o, const Context& ctx, int64_t n, const Error& err) {
    o.EndLogsOp(ctx, "", n, err);
  }
  static Error Consume(consumer::Consumer<B>& next, const Context& ctx, B b) {
    return next.ConsumeLogs(ctx, std::move(b));
  }
};

// The four scraper counters, bound to one wrapper's attributes.
struct TelemetryBuilder {
  TelemetryBuilder(const component::TelemetrySettings& set, const AttributeSet& attrs) {
    auto meter = set.meter_provider->GetMeter(kScopeName);
    auto make = [&](std::string_view name, std::string description, std::string unit) {
      return meter->Int64Counter(name,
                                 {.description = std::move(description), .unit = std::move(unit), .attributes = attrs});
    };
    scraper_errored_log_records = make("tessark_scraper_errored_log_records",
                                       "Number of log records that were unable to be scraped. [Alpha]", "{record}");
    scraper_errored_metric_points = make("tessark_scraper_errored_metric_points",
                                         "Number of metric points that were unable to be scraped. [Alpha]",
                                         "{datapoint}");
    scraper_scraped_log_records = make("tessark_scraper_scraped_log_records",
                                       "Number of log records successfully scraped. [Alpha]", "{record}");
    scraper_scraped_metric_points = make("tessark_scraper_scraped_metric_points",
                                         "Number of metric points successfully scraped. [Alpha]", "{datapoint}");
  }
  std::shared_ptr<telemetry::Counter<int64_t>> scraper_errored_log_records;
  std::shared_ptr<telemetry::Counter<int64_t>> scraper_errored_metric_points;
  std::shared_ptr<telemetry::Counter<int64_t>> scraper_scraped_log_records;
  std::shared_ptr<telemetry::Counter<int64_t>> scraper_scraped_metric_points;
};

// A scraper whose every scrape is traced, logged and counted.
template <class K>
class ObsScraper {
 public:
  ObsScraper(std::shared_ptr<typename K::Scraper> s, const component::ID& receiver_id, const scraper::Settings& set)
      : scraper_(std::move(s)),
        logger_(set.telemetry.logger),
        tracer_(set.telemetry.tracer_provider->GetTracer(kScopeName)),
        span_name_("scraper/" + set.id.String() + std::string(K::kSpanSuffix)),
        telemetry_(set.telemetry, AttributeSet{{"receiver", receiver_id.String()}, {"scraper", set.id.String()}}) {
    if constexpr (std::is_same_v<K, MetricsKind>) {
      scraped_ = telemetry_.scraper_scraped_metric_points;
      errored_ = telemetry_.scraper_errored_metric_points;
    } else {
      scraped_ = telemetry_.scraper_scraped_log_records;
      errored_ = telemetry_.scraper_errored_log_records;
    }
  }

  scraper::Scraped<typename K::B> Scrape(const Context& ctx) {
    telemetry::Span span = tracer_->Start(ctx, span_name_);
    scraper::Scraped<typename K::B> out = K::Scrape(*scraper_, ctx);
    int64_t scraped = 0, errored = 0;
    if (!out.err) {
      scraped = K::WrapperCount(out.data);
    } else if (const auto* partial = As<scrapererror::PartialScrapeError>(out.err)) {
      logger_.Error(K::kLogMessage, {ErrorField(out.err)});
      scraped = K::WrapperCount(out.data);
      errored = partial->Failed();
    } else {
      logger_.Error(K::kLogMessage, {ErrorField(out.err)});
    }
    scraped_->Add(scraped);
    errored_->Add(errored);
    if (span.IsRecording()) {
      span.SetAttributes({{"format", std::string(K::kFormat)},
                          {std::string(K::kScrapedKey), scraped},
                          {std::string(K::kErroredKey), errored}});
      if (out.err) span.SetError(out.err.Message());
    }
    span.End();
    return out;
  }
  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) { return scraper_->Start(ctx, host); }
  Error Shutdown(const Context& ctx) { return scraper_->Shutdown(ctx); }

 private:
  std::shared_ptr<typename K::Scraper> scraper_;
  Logger logger_;
  std::shared_ptr<telemetry::Tracer> tracer_;
  std::string span_name_;
  TelemetryBuilder telemetry_;
  std::shared_ptr<telemetry::Counter<int64_t>> scraped_, errored_;
};

template <class K>
class Controller final : public component::Component {
 public:
  Controller(const ControllerConfig& cfg, std::vector<std::unique_ptr<ObsScraper<K>>> scrapers,
             std::shared_ptr<receiverhelper::ObsReport> obs, consumer::ConsumerPtr<typename K::B> next,
             std::function<std::unique_ptr<memorylimiter::Ticker>(std::chrono::nanoseconds)> new_ticker)
      : collection_interval_(cfg.collection_interval),
        initial_delay_(cfg.initial_delay),
        timeout_(cfg.timeout),
        scrapers_(std::move(scrapers)),
        obsrecv_(std::move(obs)),
        next_(std::move(next)),
        new_ticker_(new_ticker ? std::move(new_ticker) : memorylimiter::NewTicker) {}

  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override {
    for (auto& s : scrapers_) {
      if (Error err = s->Start(ctx, host)) return err;
    }
    // The task's context is not cancelled by the end of the start call.
    task_ = std::jthread([this](std::stop_token done) { StartScraping(done); });
    return {};
  }

  Error Shutdown(const Context& ctx) override {
    if (task_.joinable()) {
      task_.request_stop();
      task_.join();
    }
    std::vector<Error> errs;
    for (auto& s : scrapers_) errs.push_back(s->Shutdown(ctx));
    return Join(errs, kErrorListSeparator);
  }

 private:
  void StartScraping(std::stop_token done) {
    if (initial_delay_.count() > 0) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait_for(lock, done, initial_delay_, [] { return false; });
      if (done.stop_requested()) return;
    }
    std::unique_ptr<memorylimiter::Ticker> ticker = new_ticker_(collection_interval_);
    while (true) {
      (void)ScrapeFunc(Context::Background());  // failures are reported by the wrappers and the receiver report
      if (done.stop_requested()) break;
      if (!ticker->Wait(done)) break;
    }
    ticker->Stop();
  }

  Error ScrapeFunc(const Context& ctx) {
    if (timeout_.count() <= 0) return Cycle(ctx);
    auto [limited, cancel] = ctx.WithTimeout(timeout_);
    Error err = Cycle(limited);
    cancel();
    return err;
  }

  Error Cycle(const Context& ctx) {
    typename K::B batch = K::NewBatch();
    std::vector<Error> errs;
    for (auto& s : scrapers_) {
      scraper::Scraped<typename K::B> out = s->Scrape(ctx);
      if (out.err) {
        errs.push_back(out.err);
        if (!scrapererror::IsPartialScrapeError(out.err)) continue;
      }
      K::MoveAndAppend(out.data, batch);
    }
    int64_t count = K::CycleCount(batch);
    Context op = K::StartOp(*obsrecv_, ctx);
    Error err = K::Consume(*next_, op, std::move(batch));
    K::EndOp(*obsrecv_, op, count, err);
    errs.push_back(err);
    return Join(errs);
  }

  std::chrono::nanoseconds collection_interval_;
  std::chrono::nanoseconds initial_delay_;
  std::chrono::nanoseconds timeout_;
  std::vector<std::unique_ptr<ObsScraper<K>>> scrapers_;
  std::shared_ptr<receiverhelper::ObsReport> obsrecv_;
  consumer::ConsumerPtr<typename K::B> next_;
  std::function<std::unique_ptr<memorylimiter::Ticker>(std::chrono::nanoseconds)> new_ticker_;
  std::jthread task_;
};

template <class K>
Result<std::shared_ptr<component::Component>> NewController(const ControllerConfig& cfg,
                                                            const component::CreateSettings& set,
                                                            consumer::ConsumerPtr<typename K::B> next,
                                                            const ControllerOptions& opts) {
  std::vector<std::unique_ptr<ObsScraper<K>>> scrapers;
  for (const FactoryWithConfig& fc : opts.factories_with_config) {
    scraper::Settings sset = GetSettings(fc.f->Type(), set);
    Result<std::shared_ptr<typename K::Scraper>> s = K::Create(*fc.f, sset, fc.cfg);
    if (!s.ok()) return s.error();
    scrapers.push_back(std::make_unique<ObsScraper<K>>(std::move(s).value(), set.id, sset));
  }
  Result<std::shared_ptr<receiverhelper::ObsReport>> obs = receiverhelper::ObsReport::New(
      {.receiver_id = set.id, .receiver_settings = set});
  if (!obs.ok()) return obs.error();
  return std::shared_ptr<component::Component>(std::make_shared<Controller<K>>(
      cfg, std::move(scrapers), std::move(obs).value(), std::move(next), opts.new_ticker));
}

}  // namespace

const Error& ErrNonPositiveInterval() {
  static const Error err = Error::Sentinel("requires positive value");
  return err;
}

ControllerConfig DefaultControllerConfig() { return ControllerConfig{}; }

cfgmap::FieldList<ControllerConfig> ControllerConfig::Fields() {
  using cfgmap::Field;
  return {Field("collection_interval", &ControllerConfig::collection_interval),
          Field("initial_delay", &ControllerConfig::initial_delay), Field("timeout", &ControllerConfig::timeout)};
}

Error ControllerConfig::Validate() const {
  std::vector<Error> errs;
  if (collection_interval.count() <= 0) {
    errs.push_back(Errorf("{}: {}", Quote("collection_interval"), ErrNonPositiveInterval()));
  }
  if (timeout.count() < 0) errs.push_back(Errorf("{}: {}", Quote("timeout"), ErrNonPositiveInterval()));
  return Join({Join(errs, kErrorListSeparator)});
}

FactoryWithConfig AddFactoryWithConfig(std::shared_ptr<scraper::Factory> f, component::ConfigPtr cfg) {
  return {std::move(f), std::move(cfg)};
}

FactoryWithConfig AddMetricsScraper(component::Type type, std::shared_ptr<scraper::Metrics> s) {
  auto f = scraper::NewFactory(
      std::move(type), {},
      {.metrics = {[s](const Context&, const scraper::Settings&,
                       const component::ConfigPtr&) -> Result<std::shared_ptr<scraper::Metrics>> { return s; },
                   component::StabilityLevel::Alpha}});
  return AddFactoryWithConfig(std::move(f), nullptr);
}

scraper::Settings GetSettings(const component::Type& type, const component::CreateSettings& receiver) {
  scraper::Settings set{
      .id = component::NewID(type), .telemetry = receiver.telemetry, .build_info = receiver.build_info};
  set.telemetry.logger = receiver.telemetry.logger.With({{"scraper", type.String()}});
  return set;
}

Result<std::shared_ptr<component::Component>> NewMetricsController(const ControllerConfig& cfg,
                                                                   const component::CreateSettings& set,
                                                                   consumer::ConsumerPtr<tmetric::Metrics> next,
                                                                   const ControllerOptions& opts) {
  return NewController<MetricsKind>(cfg, set, std::move(next), opts);
}

Result<std::shared_ptr<component::Component>> NewLogsController(const ControllerConfig& cfg,
                                                                const component::CreateSettings& set,
                                                                consumer::ConsumerPtr<tlog::Logs> next,
                                                                const ControllerOptions& opts) {
  return NewController<LogsKind>(cfg, set, std::move(next), opts);
}

}  // namespace quarnel::scraperhelper
