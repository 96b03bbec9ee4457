/*
 * Runs the configured detectors in parallel and publishes their merged result as a Snapshot behind
 * an atomic pointer. The factory builds the detectors by name; Refresh, called directly or from
 * the thread of StartRefreshing, runs DetectResource, which gives each detector its own
 * DetectWithRetry and merges the outcomes in configuration order. A failed refresh does not
 * displace a good snapshot. StopRefreshing ends the thread and unregisters the metric callbacks,
 * and the destructor calls it too.
 */
#include "processor/resourcedetectionprocessor/internal/resourcedetection.h"

#include <future>
#include <optional>

#include "config/confighttp/client.h"
#include "internal/base/hint.h"
#include "processor/resourcedetectionprocessor/internal/metadata/metadata.h"

namespace quarnel::resourcedetectionprocessor::internal {

namespace {

// The package's identity in telemetry.
constexpr std::string_view kScopeName = "quarnel/processor/resourcedetectionprocessor";

// The context value is looked up by this type, which is local to this file, so other code can
// reach the client only through the two functions below.
struct ClientValue {
  std::shared_ptr<confighttp::Client> client;
};

}  // namespace

Context ContextWithClient(const Context& ctx, std::shared_ptr<confighttp::Client> client) {
  return ctx.WithValue(ClientValue{std::move(client)});
}

Result<std::shared_ptr<confighttp::Client>> ClientFromContext(const Context& ctx) {
  const ClientValue* v = ctx.Value<ClientValue>();
  // A context that was never given a client and one that was given a null pointer produce
  // different errors.
  if (v == nullptr) return Error::New("no http client in context");
  if (!v->client) return Error::New("invalid value found in context");
  return v->client;
}

namespace {

// A detected value into the batch: texts are written onto the batch's own
// storage as a put does (a value copy of a long text allocates a block of
// its own).
void CopyValue(tcommon::Value from, tcommon::Value to) {
  if (from.Type() == tcommon::ValueType::Str) {
    to.SetStr(from.Str());
  } else {
    from.CopyTo(to);
  }
}

}  // namespace

// Keys already in the target win unless override is set: with host.name "a" in to and "b" in from,
// the result is "a", or "b" with override.
void MergeResource(tcommon::Resource to, tcommon::Resource from, bool override) {
  if (IsEmptyResource(from)) return;
  const tcommon::Map src = from.Attributes();
  const tcommon::Map dst = to.Attributes();
  // Room is reserved only when the target is empty, because then the final size is known to be
  // src.Len().
  if (dst.Len() == 0) dst.EnsureCapacity(src.Len());
  for (auto [key, value] : src.All()) {
    auto [slot, found] = dst.GetOrPutEmpty(key);
    if (override || !found) CopyValue(value, slot);
  }
}

// The first non-empty URL wins and later ones are dropped, so the order of the calls decides.
std::string MergeSchemaURL(const std::string& current, const std::string& next) {
  return current.empty() ? next : current;
}

bool IsEmptyResource(tcommon::Resource res) { return res.Attributes().Len() == 0; }

// Limits error.type to three values, so that varying error texts do not multiply the metric's
// series. An error that matches both context errors counts as "Canceled", which is tested first.
std::string ErrorClass(const Error& err) {
  if (Is(err, Context::Canceled())) return "Canceled";
  if (Is(err, Context::DeadlineExceeded())) return "Deadline_Exceeded";
  return "_OTHER";
}

// ---- telemetry

TelemetryBuilder::TelemetryBuilder(const component::TelemetrySettings& set)
    : meter_(set.meter_provider->GetMeter(kScopeName)) {}

Result<std::unique_ptr<TelemetryBuilder>> TelemetryBuilder::New(const component::TelemetrySettings& set) {
  return std::unique_ptr<TelemetryBuilder>(new TelemetryBuilder(set));
}

// The callback may return nullopt, and then nothing is observed in that collection. The
// registration is kept so that Shutdown can undo it.
Error TelemetryBuilder::RegisterAttributesDetectedCallback(std::function<std::optional<int64_t>()> cb) {
  std::shared_ptr<telemetry::Int64Observable> inst = metadata::kResourcedetectionAttributesDetected.Make(*meter_);
  Result<std::shared_ptr<telemetry::Registration>> reg = meter_->RegisterCallback(
      [cb = std::move(cb), inst](const Context&, telemetry::MultiObserver& o) -> Error {
        if (std::optional<int64_t> n = cb()) o.ObserveInt64(*inst, *n, {});
        return {};
      },
      {inst});
  if (!reg.ok()) return reg.error();
  std::lock_guard lock(mu_);
  registrations_.push_back(*reg);
  return {};
}

void TelemetryBuilder::RecordDetector(const DetectorType& type, bool success, const Error& err, double seconds) {
  const std::string outcome = success ? "success" : "failure";
  metadata::kResourcedetectionDetectorDuration.Make(*meter_, {{"detector", type}, {"outcome", outcome}})
      ->Record(seconds);
  telemetry::AttributeSet attrs{{"detector", type}, {"outcome", outcome}};
  // Only the result counter carries error.type, and only when there is an error; the duration has
  // just the detector and the outcome.
  if (err) attrs = telemetry::AttributeSet{{"detector", type}, {"outcome", outcome}, {"error.type", ErrorClass(err)}};
  metadata::kResourcedetectionDetectorResults.Make(*meter_, std::move(attrs))->Add(1);
}

void TelemetryBuilder::Shutdown() {
  std::lock_guard lock(mu_);
  for (const auto& r : registrations_) (void)r->Unregister();
  // Clearing the list makes a second Shutdown do nothing.
  registrations_.clear();
}

// ---- provider

struct ResourceProvider::Outcome {
  tdata::Owned<tcommon::Resource> resource = tcommon::NewResource();
  std::string schema_url;
  Error err;
};

ResourceProvider::ResourceProvider(Logger logger, std::unique_ptr<TelemetryBuilder> telemetry,
                                   configretry::BackOffConfig retry, std::vector<Entry> detectors, ProviderOptions opts)
    : logger_(std::move(logger)),
      telemetry_(std::move(telemetry)),
      retry_(retry),
      detectors_(std::move(detectors)),
      opts_(std::move(opts)) {}

ResourceProvider::~ResourceProvider() { StopRefreshing(); }

// Never returns null: until a Refresh has stored a snapshot, callers share one empty instance.
std::shared_ptr<const Snapshot> ResourceProvider::Get() const {
  std::shared_ptr<const Snapshot> s = snapshot_.load(std::memory_order_acquire);
  if (s) return s;
  static const std::shared_ptr<const Snapshot> kEmpty = std::make_shared<const Snapshot>();
  return kEmpty;
}

// One refresh runs at a time. The deadline for the whole run is max_elapsed_time if that is set,
// otherwise timeout. With 60 s and 5 s, each attempt gets 5 s inside a budget of 60 s; with 0 and
// 5 s, all retries together share the 5 s.
Error ResourceProvider::Refresh(const Context& ctx, std::chrono::nanoseconds timeout,
                                const std::shared_ptr<confighttp::Client>& client) {
  std::lock_guard serial(detect_mu_);
  Context dctx = ctx;
  Context::CancelFunc cancel;
  if (retry_.max_elapsed_time.count() > 0) {
    std::tie(dctx, cancel) = ctx.WithTimeout(retry_.max_elapsed_time);
  } else if (timeout.count() > 0) {
    std::tie(dctx, cancel) = ctx.WithTimeout(timeout);
  }
  if (client) dctx = ContextWithClient(dctx, client);
  Outcome o = DetectResource(dctx, timeout);
  if (cancel) cancel();
  std::shared_ptr<const Snapshot> cur = snapshot_.load(std::memory_order_acquire);
  // A previous snapshot that is free of errors and not empty outlives a failed refresh, even one
  // where some detectors succeeded, and the caller sees no error. Without such a snapshot the new
  // outcome is stored along with its error, so partial attributes are still published.
  if (o.err && cur && !cur->err && !IsEmptyResource(*cur->resource)) {
    logger_.Warn("resource refresh failed; keeping previous snapshot", {ErrorField(o.err)});
    return {};
  }
  // The release store pairs with the acquire load in Get, so a reader that sees the pointer also
  // sees the finished contents.
  snapshot_.store(std::make_shared<const Snapshot>(Snapshot{o.resource, o.schema_url, o.err}),
                  std::memory_order_release);
  return o.err;
}

ResourceProvider::Outcome ResourceProvider::DetectResource(const Context& ctx, std::chrono::nanoseconds timeout) {
  logger_.Info("began detecting resource information");
  Outcome out;
  // All detectors at once; the results are taken in configuration order.
  std::vector<std::future<Outcome>> slots;
  slots.reserve(detectors_.size());
  for (const Entry& e : detectors_) {
    // The task holds this and a reference into detectors_, which is sound because every future is
    // waited for before the function returns.
    slots.push_back(
        std::async(std::launch::async, [this, &e, ctx, timeout] { return DetectWithRetry(ctx, e, timeout); }));
  }
  std::vector<Error> errs;
  int successes = 0;
  for (std::future<Outcome>& slot : slots) {
    Outcome r = slot.get();
    if (r.err) {
      errs.push_back(r.err);
      continue;
    }
    out.schema_url = MergeSchemaURL(out.schema_url, r.schema_url);
    // No override, so the detector listed first keeps its value when two report the same key.
    MergeResource(*out.resource, *r.resource, false);
    ++successes;
  }
  logger_.Info("detected resource information", {{"resource", out.resource->Attributes().AsRaw()}});
  // An empty resource without an error counts as a success, so a host that matches no detector is
  // not a failure. With no success, errs is empty only if no detectors are configured.
  if (successes == 0) {
    Outcome none;
    none.err = errs.empty() ? Error::New("resource detection failed: no detectors succeeded") : Join(errs);
    return none;
  }
  // A partial success carries both the merged resource and the errors; Refresh decides which
  // survives.
  if (!errs.empty()) out.err = Join(errs);
  return out;
}

// Records its metrics once per call, not per attempt, so the duration includes the failed attempts
// and the waits between them.
ResourceProvider::Outcome ResourceProvider::DetectWithRetry(const Context& ctx, const Entry& e,
                                                            std::chrono::nanoseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  const auto record = [&](bool success, const Error& err) {
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    telemetry_->RecordDetector(e.type, success, err, secs);
  };
  const auto attempt = [&](std::chrono::nanoseconds t) -> Result<Detected> {
    // Zero or less means no limit of its own for the attempt; the deadline of ctx still applies.
    if (t.count() <= 0) return e.detector->Detect(ctx);
    auto [actx, cancel] = ctx.WithTimeout(t);
    Result<Detected> r = e.detector->Detect(actx);
    cancel();
    return r;
  };
  if (!retry_.enabled) {
    Result<Detected> r = attempt(timeout);
    if (!r.ok()) {
      logger_.Warn("failed to detect resource", {{"detector", e.type}, ErrorField(r.error())});
      record(false, r.error());
      return {.resource = tcommon::NewResource(), .schema_url = {}, .err = r.error()};
    }
    record(true, {});
    return {.resource = r->resource, .schema_url = r->schema_url, .err = {}};
  }
  // Without max_elapsed_time the timeout is already the deadline that Refresh put on ctx, so
  // attempts get no separate one.
  const std::chrono::nanoseconds attempt_timeout = retry_.max_elapsed_time.count() > 0
                                                       ? timeout
                                                       : std::chrono::nanoseconds::zero();
  configretry::BackOff backoff(retry_, opts_.random);
  Error first, last, reported;
  for (;;) {
    Result<Detected> r = attempt(attempt_timeout);
    if (r.ok()) {
      record(true, {});
      return {.resource = r->resource, .schema_url = r->schema_url, .err = {}};
    }
    last = r.error();
    if (!first) first = last;
    logger_.Warn("failed to detect resource, will retry", {{"detector", e.type}, ErrorField(last)});
    if (ctx.Done()) {
      reported = ctx.Err();
      break;
    }
    const std::chrono::nanoseconds delay = backoff.Next();
    // Gives up before a wait that would overrun the budget: with 10 s allowed, 8 s gone and a
    // delay of 3 s, it stops at once, as 11 is over 10.
    if (retry_.max_elapsed_time.count() > 0 &&
        std::chrono::steady_clock::now() - start + delay > retry_.max_elapsed_time) {
      reported = last;
      break;
    }
    if (!ctx.Sleep(delay)) {
      reported = ctx.Err();
      break;
    }
  }
  // When the context ended the loop, the detector's last error is joined in so the cause is not
  // lost; if both are the same error it is not listed twice.
  if (!Is(reported, last)) reported = Join({last, reported});
  if (Is(reported, Context::Canceled()) || Is(reported, Context::DeadlineExceeded())) {
    logger_.Warn("resource detection cancelled", {{"detector", e.type}, ErrorField(reported)});
  } else {
    logger_.Error("resource detection retry budget exhausted", {{"detector", e.type}, ErrorField(reported)});
  }
  // The metric gets the first error, not the final one, so a deadline that expires during the
  // retries does not hide what went wrong initially.
  record(false, first);
  return {.resource = tcommon::NewResource(), .schema_url = {}, .err = reported};
}

// The thread sleeps before it refreshes, so the first snapshot has to come from a direct call to
// Refresh. Only the first call counts: one with an interval of zero or less starts nothing and
// also uses up the once flag.
void ResourceProvider::StartRefreshing(std::chrono::nanoseconds interval, std::chrono::nanoseconds timeout,
                                       std::shared_ptr<confighttp::Client> client) {
  std::call_once(start_once_, [&] {
    if (interval.count() <= 0) return;
    auto [ctx, cancel] = Context::Background().WithCancel();
    cancel_refresh_ = cancel;
    refresher_ = std::thread([this, ctx = ctx, interval, timeout, client = std::move(client)] {
      while (ctx.Sleep(interval)) {
        if (Error err = Refresh(ctx, timeout, client)) logger_.Warn("resource refresh failed", {ErrorField(err)});
      }
    });
  });
}

// Cancelling comes before the join because the loop ends only when Sleep reports a finished
// context; joining first would wait forever. It must not run on the refresher thread, which would
// then join itself. Later calls do nothing.
void ResourceProvider::StopRefreshing() {
  std::call_once(stop_once_, [&] {
    if (cancel_refresh_) cancel_refresh_();
    if (refresher_.joinable()) refresher_.join();
    telemetry_->Shutdown();
  });
}

// ---- factory

Result<std::shared_ptr<ResourceProvider>> ResourceProviderFactory::CreateResourceProvider(
    const component::CreateSettings& set, const configretry::BackOffConfig& retry, bool fail_on_missing_metadata,
    const ResourceDetectorConfig& cfg, const std::vector<DetectorType>& names, ProviderOptions opts) const {
  std::vector<ResourceProvider::Entry> entries;
  for (const DetectorType& name : names) {
    auto it = detectors_.find(name);
    // One unknown name or one failed constructor rejects the whole provider, and the error for an
    // unknown name lists the accepted keys.
    if (it == detectors_.end()) {
      std::vector<std::string> known;
      for (const auto& [key, unused] : detectors_) known.push_back(key);
      return Errorf("invalid detector key: {} {}", name, AcceptedValues(name, known));
    }
    Result<std::shared_ptr<Detector>> d = it->second(set, cfg.GetConfigFromType(name), fail_on_missing_metadata);
    if (!d.ok()) return Errorf("failed creating detector type {}: {}", Quote(name), d.error());
    entries.push_back({name, *d});
  }
  Result<std::unique_ptr<TelemetryBuilder>> tb = TelemetryBuilder::New(set.telemetry);
  if (!tb.ok()) return tb.error();
  auto p = std::make_shared<ResourceProvider>(set.telemetry.logger, std::move(*tb), retry, std::move(entries),
                                              std::move(opts));
  // The callback holds a weak pointer, since a strong one would keep the provider alive while
  // registered and so keep its destructor from unregistering it. Nothing is reported once the
  // provider is gone or before a snapshot is stored.
  std::weak_ptr<ResourceProvider> weak = p;
  if (Error err = p->Telemetry().RegisterAttributesDetectedCallback([weak]() -> std::optional<int64_t> {
        std::shared_ptr<ResourceProvider> self = weak.lock();
        if (!self) return std::nullopt;
        std::shared_ptr<const Snapshot> s = self->StoredSnapshot();
        if (!s) return std::nullopt;
        return s->resource->Attributes().Len();
      })) {
    p->Telemetry().Shutdown();
    return err;
  }
  return p;
}

}  // namespace quarnel::resourcedetectionprocessor::internal
