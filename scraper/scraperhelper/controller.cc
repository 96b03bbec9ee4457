#include "scraper/scraperhelper/controller.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stop_token>
#include <thread>
#include <tuple>

#include "internal/base/thread.h"
#include "receiver/receiverhelper/obsreport.h"
#include "scraper/scrapererror/scrapererror.h"
#include "scraper/scraperhelper/internal/metadata/metadata.h"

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
    scraper_errored_log_records = metadata::kScraperErroredLogRecords.Make(*meter, attrs);
    scraper_errored_metric_points = metadata::kScraperErroredMetricPoints.Make(*meter, attrs);
    scraper_scraped_log_records = metadata::kScraperScrapedLogRecords.Make(*meter, attrs);
    scraper_scraped_metric_points = metadata::kScraperScrapedMetricPoints.Make(*meter, attrs);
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
        name_(set.id.String()),
        span_name_("scraper/" + name_ + std::string(K::kSpanSuffix)),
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
    emitted_ = 0;
    scraper::Scraped<typename K::B> out = ScrapeOrFail(ctx);
    // What the scraper handed on while it ran was delivered, whatever the
    // outcome of the rest.
    int64_t scraped = emitted_, errored = 0;
    if (!out.err) {
      scraped += K::WrapperCount(out.data);
    } else if (const auto* partial = As<scrapererror::PartialScrapeError>(out.err)) {
      logger_.Error(K::kLogMessage, {ErrorField(out.err)});
      scraped += K::WrapperCount(out.data);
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
  const std::string& Name() const { return name_; }

 private:
  // A scrape that runs out of memory fails with an error instead of ending
  // the process: what it had allocated is freed on the way out, and the
  // next cycle scrapes again.
  scraper::Scraped<typename K::B> ScrapeOrFail(const Context& ctx) {
    try {
      return K::Scrape(*scraper_, ctx);
    } catch (const std::bad_alloc&) {
      return {K::NewBatch(), ErrOutOfMemory()};
    }
  }

 public:
  // Where the scraper's parts go (metrics scrapers only).
  void SetEmit(std::function<Error(const Context&, typename K::B)> emit) {
    if constexpr (std::is_same_v<K, MetricsKind>) scraper_->SetEmit(std::move(emit));
  }
  // Counts a part handed on during the running scrape.
  void NoteEmitted(const typename K::B& b) { emitted_ += K::WrapperCount(b); }

 private:
  std::shared_ptr<typename K::Scraper> scraper_;
  Logger logger_;
  std::shared_ptr<telemetry::Tracer> tracer_;
  std::string name_;
  std::string span_name_;
  TelemetryBuilder telemetry_;
  std::shared_ptr<telemetry::Counter<int64_t>> scraped_, errored_;
  int64_t emitted_ = 0;  // of the running scrape
};

using NewTickerFunc = std::function<std::unique_ptr<memorylimiter::Ticker>(std::chrono::nanoseconds)>;

// Everything the controller task touches. The task owns a share of it, so a
// task that Shutdown stopped waiting for (a scraper that ignores its
// context) finds it intact whenever it comes back.
template <class K>
struct TaskState {
  using Clock = Context::Clock;

  std::chrono::nanoseconds collection_interval;
  std::chrono::nanoseconds initial_delay;
  std::chrono::nanoseconds timeout;
  std::vector<std::unique_ptr<ObsScraper<K>>> scrapers;
  std::shared_ptr<receiverhelper::ObsReport> obsrecv;
  consumer::ConsumerPtr<typename K::B> next;
  NewTickerFunc new_ticker;

  std::stop_source stop;
  Context run_ctx = Context::Background();  // every cycle's parent; cancelled at shutdown
  Context::CancelFunc cancel_run;
  std::atomic<bool> abandoned{false};  // Shutdown gave up on the task: it hands nothing over

  std::mutex mu;
  std::condition_variable_any cv;
  bool task_done = false;
  bool in_cycle = false;
  Clock::time_point cycle_deadline{};
  std::string scraping;  // the scraper the cycle waits for, if any
  uint64_t changes = 0;  // bumped at every change of the fields above

  void Update(const std::function<void()>& change) {
    {
      std::lock_guard lock(mu);
      change();
      ++changes;
    }
    cv.notify_all();
  }

  void Run() {
    std::stop_token done = stop.get_token();
    if (initial_delay.count() > 0) {
      std::mutex delay_mu;
      std::condition_variable_any delay_cv;
      std::unique_lock lock(delay_mu);
      delay_cv.wait_for(lock, done, initial_delay, [] { return false; });
      if (done.stop_requested()) return;
    }
    std::unique_ptr<memorylimiter::Ticker> ticker = new_ticker(collection_interval);
    while (true) {
      (void)ScrapeFunc();  // failures are reported by the wrappers and the receiver report
      if (done.stop_requested() || abandoned) break;
      if (!ticker->Wait(done)) break;
    }
    ticker->Stop();
  }

  // One cycle, bounded by the timeout or, without one, by the collection
  // interval, so that no cycle outlasts a tick.
  Error ScrapeFunc() {
    const std::chrono::nanoseconds bound = timeout.count() > 0 ? timeout : collection_interval;
    auto [limited, cancel] = run_ctx.WithTimeout(bound);
    const Clock::time_point deadline = limited.Deadline().value_or(Clock::now() + bound);
    Update([&] {
      in_cycle = true;
      cycle_deadline = deadline;
    });
    Error err;
    try {
      err = Cycle(limited);
    } catch (const std::bad_alloc&) {  // past the scrapers: the cycle's batch is lost, the schedule goes on
      err = ErrOutOfMemory();
    }
    cancel();
    Update([&] { in_cycle = false; });
    return err;
  }

  Error Cycle(const Context& ctx) {
    typename K::B batch = K::NewBatch();
    std::vector<Error> errs;
    for (auto& s : scrapers) {
      Update([&] { scraping = s->Name(); });
      scraper::Scraped<typename K::B> out = s->Scrape(ctx);
      Update([&] { scraping.clear(); });
      if (abandoned) return {};  // the receiver is shut down: nothing more goes downstream
      if (out.err) {
        errs.push_back(out.err);
        if (!scrapererror::IsPartialScrapeError(out.err)) continue;
      }
      K::MoveAndAppend(out.data, batch);
    }
    int64_t count = K::CycleCount(batch);
    Context op = K::StartOp(*obsrecv, ctx);
    Error err = K::Consume(*next, op, std::move(batch));
    K::EndOp(*obsrecv, op, count, err);
    errs.push_back(err);
    return Join(errs);
  }

  // A part of a running scrape, handed on at once as a batch of its own.
  Error Emit(ObsScraper<K>& s, const Context& ctx, typename K::B b) {
    if (abandoned) return Error::New("the receiver is shut down");
    s.NoteEmitted(b);
    const int64_t count = K::CycleCount(b);
    Context op = K::StartOp(*obsrecv, ctx);
    Error err = K::Consume(*next, op, std::move(b));
    K::EndOp(*obsrecv, op, count, err);
    return err;
  }

  // Waits for the task to end; false when it did not by the end of its
  // current cycle's deadline or of ctx. The name of the scraper it was still
  // waiting for, if any, goes to *stuck.
  bool AwaitTask(const Context& ctx, std::string* stuck) {
    std::unique_lock lock(mu);
    while (!task_done) {
      const uint64_t seen = changes;
      auto changed = [&] { return task_done || changes != seen; };
      if (!in_cycle) {  // between cycles the task sees the stop at once
        cv.wait(lock, changed);
        continue;
      }
      if (ctx.Done() || Clock::now() >= cycle_deadline) {
        *stuck = scraping;
        return false;
      }
      Clock::time_point until = cycle_deadline;
      if (auto d = ctx.Deadline(); d && *d < until) until = *d;
      cv.wait_until(lock, ctx.StopToken(), until, changed);
    }
    return true;
  }
};

template <class K>
class Controller final : public component::Component, public component::StopListener {
 public:
  Controller(const ControllerConfig& cfg, std::vector<std::unique_ptr<ObsScraper<K>>> scrapers,
             std::shared_ptr<receiverhelper::ObsReport> obs, consumer::ConsumerPtr<typename K::B> next,
             NewTickerFunc new_ticker, Logger logger)
      : state_(std::make_shared<TaskState<K>>()), logger_(std::move(logger)) {
    state_->collection_interval = cfg.collection_interval;
    state_->initial_delay = cfg.initial_delay;
    state_->timeout = cfg.timeout;
    state_->scrapers = std::move(scrapers);
    state_->obsrecv = std::move(obs);
    state_->next = std::move(next);
    state_->new_ticker = new_ticker ? std::move(new_ticker) : memorylimiter::NewTicker;
    std::tie(state_->run_ctx, state_->cancel_run) = Context::Background().WithCancel();
    // The state owns the scrapers, so it outlives their emit functions.
    for (auto& s : state_->scrapers) {
      s->SetEmit([state = state_.get(), obs = s.get()](const Context& ctx, typename K::B b) {
        return state->Emit(*obs, ctx, std::move(b));
      });
    }
  }
  ~Controller() override {
    if (!task_.joinable()) return;
    // Never shut down: the task is told to end and keeps its state meanwhile.
    state_->abandoned = true;
    state_->stop.request_stop();
    state_->cancel_run();
    task_.detach();
  }

  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override {
    for (auto& s : state_->scrapers) {
      if (Error err = s->Start(ctx, host)) return err;
    }
    // The task's context is not cancelled by the end of the start call.
    Result<std::jthread> task = StartThread("scraper", [state = state_] {
      state->Run();
      state->Update([&] { state->task_done = true; });
    });
    if (!task.ok()) return Errorf("cannot start the scrapes: {}", task.error());
    task_ = std::move(task.value());
    return {};
  }

  // The service begins to stop: the running cycle is cancelled now, so
  // that the scrapes of every controller end together rather than one after
  // another as each is shut down.
  void StopBegins() override {
    if (!task_.joinable()) return;
    state_->stop.request_stop();
    state_->cancel_run();
  }

  // Cancels the running cycle and waits for the task, but no longer than
  // the cycle's deadline: a scraper that ignores its context is left behind
  // with a warning (it keeps the state it uses, and hands nothing over).
  Error Shutdown(const Context& ctx) override {
    if (task_.joinable()) {
      state_->stop.request_stop();
      state_->cancel_run();
      std::string stuck;
      if (state_->AwaitTask(ctx, &stuck)) {
        task_.join();
      } else {
        state_->abandoned = true;
        task_.detach();
        if (stuck.empty()) {
          logger_.Warn("Scrape cycle did not end by its deadline; shutting down without waiting for it");
        } else {
          logger_.Warn("Scraper did not return by its deadline; shutting down without waiting for it",
                       {{"scraper", stuck}});
        }
      }
    }
    std::vector<Error> errs;
    for (auto& s : state_->scrapers) errs.push_back(s->Shutdown(ctx));
    return Join(errs, kErrorListSeparator);
  }

 private:
  std::shared_ptr<TaskState<K>> state_;
  Logger logger_;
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
      cfg, std::move(scrapers), std::move(obs).value(), std::move(next), opts.new_ticker, set.telemetry.logger));
}

}  // namespace

const Error& ErrOutOfMemory() {
  static const Error err = Error::Sentinel("scrape ran out of memory");
  return err;
}

const Error& ErrNonPositiveInterval() {
  static const Error err = Error::Sentinel("requires positive value");
  return err;
}

ControllerConfig DefaultControllerConfig() { return ControllerConfig{}; }

cfgmap::FieldList<ControllerConfig> ControllerConfig::Fields() {
  using cfgmap::Field;
  return {
      Field("collection_interval", &ControllerConfig::collection_interval).Doc("Time between two collections."),
      Field("initial_delay", &ControllerConfig::initial_delay).Doc("Wait before the first collection."),
      Field("timeout", &ControllerConfig::timeout).Doc("Time one collection may take; 0 takes collection_interval.")};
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

FactoryWithConfig AddLogsScraper(component::Type type, std::shared_ptr<scraper::Logs> s,
                                 component::StabilityLevel stability) {
  auto f = scraper::NewFactory(
      std::move(type), {},
      {.logs = {[s](const Context&, const scraper::Settings&,
                    const component::ConfigPtr&) -> Result<std::shared_ptr<scraper::Logs>> { return s; },
                stability}});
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
