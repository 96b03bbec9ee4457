/*
 * Builds the agent's own tracer provider from the traces configuration and exports its finished
 * spans over OTLP. The provider, its tracers and their recording spans share one Shared object
 * with the sampler, the processors, the ID generator and the stop flag. Start asks the sampler and
 * returns a recording or a dropped span; End hands a recorded span to each processor, which later
 * calls SendSpans with a batch. Sampler and processors are set before the provider exists and not
 * changed afterwards, so they are read without a lock. Shutdown raises the stop flag first and
 * then drains the processors.
 */
#include "service/conftelemetry/spans.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "exporter/otlphttpexporter/exporter.h"
#include "service/conftelemetry/attributes.h"
#include "service/conftelemetry/check.h"
#include "service/conftelemetry/periodic.h"
#include "service/conftelemetry/processor.h"

namespace quarnel::service::conftelemetry {
namespace {

using Clock = std::chrono::system_clock;

// A finished span with its scope.
struct SpanData {
  // The scope is copied into every span, so a queued span does not depend on the tracer that
  // started it.
  std::string scope_name;
  std::string scope_version;
  telemetry::AttributeSet scope_attributes;
  tcommon::TraceID trace_id;
  tcommon::SpanID span_id;
  tcommon::SpanID parent_span_id;  // empty for a root span
  std::string trace_state;
  // Start overwrites this with the parent's flags plus the sampled bit.
  uint8_t trace_flags = telemetry::SpanContext::kSampled;
  // Stays false for a root span.
  bool parent_remote = false;
  std::string name;
  // `end` is filled in by RecordingSpan::End.
  Clock::time_point start, end;
  telemetry::AttributeSet attributes;
  // An error recorded (no name: exported as "exception" with the message),
  // or a named event.
  struct Event {
    Clock::time_point time;
    std::string message;
    std::string name;
  };
  std::vector<Event> events;
  // While this is false, ToTraces leaves the status unset and ignores status_message.
  bool error = false;
  std::string status_message;
};

// These two bits sit above the eight trace flag bits of a span's flags. The first says that the
// origin of the parent is known, the second that it is remote. A sampled span with flags 0x01
// gives 0x101 under a local parent and 0x301 under a remote one.
constexpr uint32_t kSpanFlagsHasIsRemote = 0x100;
constexpr uint32_t kSpanFlagsIsRemote = 0x200;

// Converts spans to one resource block with a scope block for each run of neighbours that share a
// scope. It does not look further back than the previous span, so the caller sorts first: scopes
// A, A, B give two blocks, A, B, A would give three. An empty list gives no resource block either.
ttrace::Traces ToTraces(const std::vector<SpanData>& spans, const tcommon::Resource& resource,
                        std::string_view schema_url) {
  ttrace::Traces td = ttrace::NewTraces();
  if (spans.empty()) return td;
  ttrace::ResourceSpans rs = td.ResourceSpans().AppendEmpty();
  resource.CopyTo(rs.Resource());
  rs.SetSchemaUrl(schema_url);
  // A handle to the current scope block. It is set before its first use because `prev` is null for
  // the first span, which makes the condition below true.
  std::optional<ttrace::ScopeSpans> ss;
  const SpanData* prev = nullptr;
  for (const SpanData& d : spans) {
    if (!prev || prev->scope_name != d.scope_name || prev->scope_version != d.scope_version ||
        !(prev->scope_attributes == d.scope_attributes)) {
      ss = rs.ScopeSpans().AppendEmpty();
      ss->Scope().SetName(d.scope_name);
      ss->Scope().SetVersion(d.scope_version);
      for (const auto& kv : d.scope_attributes.Items()) PutAttribute(ss->Scope().Attributes(), kv.key, kv.value);
    }
    prev = &d;
    ttrace::Span s = ss->Spans().AppendEmpty();
    s.SetTraceID(d.trace_id);
    s.SetSpanID(d.span_id);
    s.SetParentSpanID(d.parent_span_id);
    s.TraceState().FromRaw(d.trace_state);
    // The trace flags, and whether the parent is known to be remote.
    s.SetFlags(d.trace_flags | kSpanFlagsHasIsRemote | (d.parent_remote ? kSpanFlagsIsRemote : 0u));
    s.SetName(d.name);
    s.SetKind(ttrace::SpanKindInternal);
    s.SetStartTimestamp(tcommon::Timestamp::FromTime(d.start));
    s.SetEndTimestamp(tcommon::Timestamp::FromTime(d.end));
    for (const auto& kv : d.attributes.Items()) PutAttribute(s.Attributes(), kv.key, kv.value);
    for (const SpanData::Event& e : d.events) {
      ttrace::SpanEvent ev = s.Events().AppendEmpty();
      ev.SetTimestamp(tcommon::Timestamp::FromTime(e.time));
      // An empty name marks an event made by RecordError; its message goes into the attribute that
      // OpenTelemetry uses for exceptions.
      if (e.name.empty()) {
        ev.SetName("exception");
        ev.Attributes().PutStr("exception.message", e.message);
      } else {
        ev.SetName(e.name);
      }
    }
    if (d.error) {
      s.Status().SetCode(ttrace::StatusCodeError);
      s.Status().SetMessage(d.status_message);
    }
  }
  return td;
}

// Sends a batch of spans as one OTLP traces request.
Error SendSpans(const OTLPSender& sender, const tcommon::Resource& resource, std::string_view schema_url,
                std::vector<SpanData>& spans, const Context& ctx) {
  // Brings spans of the same scope together so that ToTraces opens fewer blocks. The sort is
  // stable, so within a scope spans stay in the order they were queued. Reordering the batch in
  // place is something SendFunc allows. Scope attributes are not part of the order, but ToTraces
  // compares them, so a change of attributes still starts a new block.
  std::stable_sort(spans.begin(), spans.end(), [](const SpanData& a, const SpanData& b) {
    return std::tie(a.scope_name, a.scope_version) < std::tie(b.scope_name, b.scope_version);
  });
  ttrace::Traces td = ToTraces(spans, resource, schema_url);
  // The error goes back through the processor: to the telemetry error handler after an ordinary
  // send, or into the result of Shutdown.
  return sender.Push(ctx, td);
}

using SpanSender = ExportProcessor<SpanData>;

// Whether a span whose parent is `parent` (null for a root) in the trace
// `trace_id` is sampled: recorded and exported.
using Sampler = std::function<bool(const telemetry::SpanContext* parent, const std::array<uint8_t, 16>& trace_id)>;

Sampler AlwaysOn() {
  return [](const telemetry::SpanContext*, const std::array<uint8_t, 16>&) { return true; };
}
Sampler AlwaysOff() {
  return [](const telemetry::SpanContext*, const std::array<uint8_t, 16>&) { return false; };
}

// Samples the trace IDs whose lower 63 bits of the last eight bytes fall
// under ratio * 2^63, whatever the parent; 1 and above sample all, 0 and
// below none.
Sampler TraceIDRatioBased(double ratio) {
  // Must come before the conversion below: a product of 2^64 or more does not fit a uint64_t, and
  // converting it would be undefined.
  if (ratio >= 1) return AlwaysOn();
  // Written as a negated comparison because every comparison with NaN is false. NaN and negative
  // ratios become 0, and a bound of 0 lets no ID through.
  if (!(ratio > 0)) ratio = 0;  // NaN as well
  // The factor is 2^63. A ratio of 0.25 gives a bound of 2^61, a quarter of the range compared
  // against.
  const auto bound = static_cast<uint64_t>(ratio * 9223372036854775808.0);
  return [bound](const telemetry::SpanContext*, const std::array<uint8_t, 16>& id) {
    uint64_t x = 0;
    // Reads bytes 8 to 15, most significant first. The shift in the comparison then brings the
    // value into the 63-bit range of the bound. With a ratio of 0.5 the bound is 2^62, so an ID
    // passes when byte 8 is below 0x80. The result depends on the ID alone, so spans of one trace
    // get the same answer.
    for (size_t i = 8; i < 16; ++i) x = x << 8 | id[i];
    return (x >> 1) < bound;
  };
}

// A root goes to `root`; a child follows its parent's sampled flag unless
// the configuration names another sampler for that kind of parent.
struct ParentBased {
  // With these defaults a new trace is recorded and a child does what its parent did. SamplerOf
  // replaces just the members the configuration names.
  Sampler root = AlwaysOn();
  Sampler remote_sampled = AlwaysOn();
  Sampler remote_not_sampled = AlwaysOff();
  Sampler local_sampled = AlwaysOn();
  Sampler local_not_sampled = AlwaysOff();

  // Callable on an rvalue only, because it moves the samplers into the returned function and
  // leaves this object spent.
  Sampler Build() && {
    return [s = std::move(*this)](const telemetry::SpanContext* parent, const std::array<uint8_t, 16>& id) {
      // Roots are handled first, since the lines below dereference `parent`.
      if (parent == nullptr) return s.root(parent, id);
      if (parent->remote) return parent->IsSampled() ? s.remote_sampled(parent, id) : s.remote_not_sampled(parent, id);
      return parent->IsSampled() ? s.local_sampled(parent, id) : s.local_not_sampled(parent, id);
    };
  }
};

// Accepts integers as well as floats, so a ratio written as 1 works like 1.0. Text and other kinds
// give nullopt, which the caller reports as an error.
std::optional<double> NumberOf(const Plain& v) {
  if (v.IsFloat()) return v.AsFloat();
  if (v.IsSigned()) return static_cast<double>(v.AsInt());
  if (v.IsUnsigned()) return static_cast<double>(v.AsUint());
  return std::nullopt;
}

// The sampler of the configuration's `sampler` section: one of the keys
// `parent_based` (`root`, `remote_parent_sampled`,
// `remote_parent_not_sampled`, `local_parent_sampled`,
// `local_parent_not_sampled`, each a sampler), `always_off`, `always_on`,
// `trace_id_ratio_based` (`ratio`, 1 when absent), looked for in this
// order. Absent: parent-based with an always-on root.
Result<Sampler> SamplerOf(const Plain* cfg) {
  // A key written without a value counts as absent.
  if (cfg == nullptr || cfg->IsNull()) return ParentBased{}.Build();
  // Used twice: for a section that is no map, and for a map with none of the known keys.
  const Error unsupported = Error::New(
      "unsupported sampler type (accepted: parent_based, always_off, always_on, trace_id_ratio_based)");
  if (!cfg->IsMap()) return unsupported;
  const Plain::Map& m = cfg->AsMap();
  auto find = [](const Plain::Map& in, const std::string& key) -> const Plain* {
    auto it = in.find(key);
    return it == in.end() ? nullptr : &it->second;
  };
  // If several keys are present, the first one tested wins: with both always_on and always_off
  // set, the result is always_off.
  if (const Plain* pb = find(m, "parent_based")) {
    ParentBased out;
    // A parent_based key without a map below it is accepted and keeps all the defaults.
    if (pb->IsMap()) {
      // Pairs each key with the member it replaces, so the five settings share the same lookup and
      // error handling.
      for (auto [key, dst] : std::initializer_list<std::pair<const char*, Sampler*>>{
               {"root", &out.root},
               {"remote_parent_sampled", &out.remote_sampled},
               {"remote_parent_not_sampled", &out.remote_not_sampled},
               {"local_parent_sampled", &out.local_sampled},
               {"local_parent_not_sampled", &out.local_not_sampled}}) {
        const Plain* sub = find(pb->AsMap(), key);
        if (sub == nullptr || sub->IsNull()) continue;
        // Each entry is a full sampler section, so it is read by the same function and may itself
        // be parent_based. Its error is passed on unchanged.
        Result<Sampler> s = SamplerOf(sub);
        if (!s.ok()) return s.error();
        *dst = std::move(*s);
      }
    }
    return std::move(out).Build();
  }
  // The presence of the key is enough; its value is not looked at.
  if (find(m, "always_off") != nullptr) return AlwaysOff();
  if (find(m, "always_on") != nullptr) return AlwaysOn();
  if (const Plain* tr = find(m, "trace_id_ratio_based")) {
    double ratio = 1;
    // Without a map, or with a ratio that is missing or null, the ratio stays 1 and every trace is
    // sampled.
    if (const Plain* r = tr->IsMap() ? find(tr->AsMap(), "ratio") : nullptr; r != nullptr && !r->IsNull()) {
      std::optional<double> n = NumberOf(*r);
      if (!n) return Error::New("trace_id_ratio_based: ratio must be a number");
      ratio = *n;
    }
    return TraceIDRatioBased(ratio);
  }
  return unsupported;
}

// State common to one provider, owned jointly through shared_ptr. A span or tracer that outlives
// the provider can still use it; the stop flag tells them that nothing is exported any more.
struct Shared {
  Sampler sampler;
  std::vector<std::unique_ptr<SpanSender>> processors;
  // Guards `rng`, as spans may start on several threads and the generator is not thread-safe.
  std::mutex rng_mu;
  std::mt19937_64 rng{std::random_device{}()};
  std::atomic<bool> stopped{false};

  // Random ID of N bytes. Each draw fills up to eight of them, lowest byte first, so a trace ID
  // takes two draws and a span ID one. An ID that IsEmpty reports as empty is drawn again, because
  // it would read as no ID at all.
  template <size_t N>
  tcommon::ByteID<N> NewID() {
    std::array<uint8_t, N> b{};
    std::lock_guard lock(rng_mu);
    do {
      for (size_t i = 0; i < N; i += 8) {
        const uint64_t r = rng();
        for (size_t j = 0; j < 8 && i + j < N; ++j) b[i + j] = static_cast<uint8_t>(r >> (8 * j));
      }
    } while (tcommon::ByteID<N>(b).IsEmpty());
    return tcommon::ByteID<N>(b);
  }
};

// Collects the data of one sampled span. mu_ guards d_ and ended_, so a span may be used from
// several threads; once it has ended, later changes are ignored.
class RecordingSpan final : public telemetry::SpanImpl {
 public:
  RecordingSpan(std::shared_ptr<Shared> shared, SpanData d)
      : shared_(std::move(shared)), d_(std::move(d)), identity_(IdentityOf(d_)) {}
  // Needs no lock: identity_ is const and separate from d_, so it stays valid after End has moved
  // the data out.
  telemetry::SpanContext Identity() const override { return identity_; }
  void SetAttributes(const telemetry::AttributeSet& attrs) override {
    std::lock_guard lock(mu_);
    if (ended_) return;
    std::vector<telemetry::KeyValue> all = d_.attributes.Items();
    all.insert(all.end(), attrs.Items().begin(), attrs.Items().end());
    d_.attributes = telemetry::AttributeSet(std::move(all));
  }
  void RecordError(const Error& err) override {
    std::lock_guard lock(mu_);
    // The name is left empty on purpose, as ToTraces recognises a recorded error by it.
    if (!ended_) d_.events.push_back({.time = Clock::now(), .message = err.Message(), .name = {}});
  }
  void AddEvent(std::string_view name) override {
    std::lock_guard lock(mu_);
    if (!ended_) d_.events.push_back({.time = Clock::now(), .message = {}, .name = std::string(name)});
  }
  void SetError(std::string_view description) override {
    std::lock_guard lock(mu_);
    if (ended_) return;
    d_.error = true;
    d_.status_message = std::string(description);
  }
  // The first call takes the data out under the lock and delivers it after releasing it. A simple
  // processor sends right here on the calling thread, and holding mu_ meanwhile would block every
  // other use of the span.
  void End() override {
    SpanData d;
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      ended_ = true;
      d_.end = Clock::now();
      d = std::move(d_);
    }
    // Spans that end after the provider has stopped are discarded.
    if (shared_->stopped.load()) return;
    for (size_t i = 0; i < shared_->processors.size(); ++i) {
      // Each processor needs a span of its own, so all but the last get a copy and the last takes
      // the original. With two processors, index 0 gets the copy and index 1 the moved data.
      shared_->processors[i]->OnEnd(i + 1 == shared_->processors.size() ? std::move(d) : d);
    }
  }

 private:
  std::shared_ptr<Shared> shared_;
  // Static because it runs while the object is still being constructed.
  static telemetry::SpanContext IdentityOf(const SpanData& d) {
    telemetry::SpanContext sc;
    sc.trace_id = d.trace_id.Bytes();
    sc.span_id = d.span_id.Bytes();
    sc.trace_flags = d.trace_flags;
    sc.trace_state = d.trace_state;
    return sc;
  }

  std::mutex mu_;
  bool ended_ = false;
  SpanData d_;
  // Must stay declared below d_: members are initialised in declaration order, and this one is
  // computed from d_.
  const telemetry::SpanContext identity_;
};

// A span its sampler dropped: it records nothing and carries its identity,
// not sampled, to its children and to the requests made under it.
class DroppedSpan final : public telemetry::SpanImpl {
 public:
  // The identity is handed in complete by Start, with the sampled bit already cleared.
  explicit DroppedSpan(telemetry::SpanContext identity) : identity_(std::move(identity)) {}
  telemetry::SpanContext Identity() const override { return identity_; }
  bool IsRecording() const override { return false; }
  void SetAttributes(const telemetry::AttributeSet&) override {}
  void RecordError(const Error&) override {}
  void SetError(std::string_view) override {}
  void End() override {}

 private:
  const telemetry::SpanContext identity_;
};

class RecordingTracer final : public telemetry::Tracer {
 public:
  RecordingTracer(std::shared_ptr<Shared> shared, std::string name, telemetry::ScopeOptions opts)
      : shared_(std::move(shared)), name_(std::move(name)), opts_(std::move(opts)) {}
  telemetry::Span Start(const Context& ctx, std::string_view name) override {
    // After shutdown an empty span is returned, and neither the sampler nor the ID generator is
    // used.
    if (shared_->stopped.load()) return {};
    const telemetry::SpanContext* parent = telemetry::SpanContextFromContext(ctx);
    // An invalid context counts as no parent, so the span starts a trace of its own and is judged
    // by the root sampler.
    if (parent != nullptr && !parent->IsValid()) parent = nullptr;
    // A child of the context's span: its trace, flags and state.
    const tcommon::TraceID trace_id = parent ? tcommon::TraceID(parent->trace_id) : shared_->NewID<16>();
    const uint8_t parent_flags = parent ? parent->trace_flags : 0;
    // The trace ID must be settled before this call, since a ratio sampler decides by it.
    if (!shared_->sampler(parent, trace_id.Bytes())) {
      telemetry::SpanContext sc;
      sc.trace_id = trace_id.Bytes();
      // Even a dropped span gets its own ID, so its children and outgoing requests have a valid
      // parent to name.
      sc.span_id = shared_->NewID<8>().Bytes();
      // Clears the sampled bit and keeps the others: 0x03 becomes 0x02.
      sc.trace_flags = static_cast<uint8_t>(parent_flags & ~telemetry::SpanContext::kSampled);
      if (parent) sc.trace_state = parent->trace_state;
      return telemetry::Span(std::make_shared<DroppedSpan>(std::move(sc)));
    }
    SpanData d;
    d.scope_name = name_;
    d.scope_version = opts_.version;
    d.scope_attributes = opts_.attributes;
    d.trace_id = trace_id;
    // The sampled bit is set explicitly, because a configured sampler may record a child whose
    // parent was not sampled.
    d.trace_flags = static_cast<uint8_t>(parent_flags | telemetry::SpanContext::kSampled);
    if (parent) {
      d.parent_span_id = tcommon::SpanID(parent->span_id);
      d.trace_state = parent->trace_state;
      d.parent_remote = parent->remote;
    }
    d.span_id = shared_->NewID<8>();
    d.name = std::string(name);
    // Taken last, so the time spent on sampling and IDs is not counted in the span.
    d.start = Clock::now();
    return telemetry::Span(std::make_shared<RecordingSpan>(shared_, std::move(d)));
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::string name_;
  telemetry::ScopeOptions opts_;
};

class RecordingTracerProvider final : public selftelemetry::TracerProvider {
 public:
  explicit RecordingTracerProvider(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  // Sends what is still queued if nobody called Shutdown, and does nothing if someone did. An
  // error has nowhere to go from a destructor and is dropped.
  ~RecordingTracerProvider() override { (void)Shutdown(Context::Background()); }
  std::shared_ptr<telemetry::Tracer> GetTracer(std::string_view name, telemetry::ScopeOptions opts) override {
    return std::make_shared<RecordingTracer>(shared_, std::string(name), std::move(opts));
  }
  Error Shutdown(const Context& ctx) override {
    // The exchange lets one caller through, even when several arrive at once. It also turns new
    // and ending spans away before the processors are drained.
    if (shared_->stopped.exchange(true)) return {};
    std::vector<Error> errs;
    for (auto& p : shared_->processors) {
      // The processors are stopped one after the other, each with its own time bound within ctx. A
      // failure does not keep the rest from being stopped; the errors are joined at the end.
      if (Error err = p->Shutdown(ctx)) errs.push_back(err);
    }
    return Join(errs, "; ");
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace

// Builds the sampler just as the provider would and throws it away, so that checking a
// configuration and using it cannot disagree.
Error CheckSampler(const std::optional<Plain>& sampler) {
  Result<Sampler> s = SamplerOf(sampler ? &*sampler : nullptr);
  return s.ok() ? Error() : s.error();
}

// Any error on the way ends the build. Processors created up to then are destroyed along with
// `shared`, which stops their threads.
Result<std::shared_ptr<selftelemetry::TracerProvider>> NewRecordingTracerProvider(
    const TracesConfigV030& traces, const selftelemetry::TracerSettings& set) {
  Result<Sampler> sampler = SamplerOf(traces.sampler ? &*traces.sampler : nullptr);
  if (!sampler.ok()) return sampler.error();
  // One copy of the resource, shared by all processors. It is held through a shared_ptr because
  // sends happen long after this function has returned. Without a resource in the settings it
  // stays empty.
  auto resource = std::make_shared<tdata::Owned<tcommon::Resource>>(tcommon::NewResource());
  if (set.resource) (*set.resource)->CopyTo(**resource);
  auto shared = std::make_shared<Shared>();
  shared->sampler = std::move(*sampler);
  for (const SpanProcessor& sp : traces.processors) {
    auto [opts, exporter] = ProcessorOptionsOf(sp);
    if (exporter == nullptr) continue;  // a processor this build does not know
    // Has to come before exporter->otlp is dereferenced below; a processor refused here never gets
    // that far.
    if (Error err = CheckSpanProcessor(sp)) return err;
    auto sender = NewOTLPSender(*exporter->otlp, "/v1/traces", set, set.logger);
    if (!sender.ok()) return sender.error();
    // The function captures by value whatever a send needs, as it runs on the processor's thread
    // or on that of whoever ends a span or shuts down, when `set` may be gone.
    shared->processors.push_back(
        std::make_unique<SpanSender>(opts, [sender = std::move(*sender), resource, schema_url = set.schema_url](
                                               std::vector<SpanData>& spans, const Context& ctx) {
          return SendSpans(sender, **resource, schema_url, spans, ctx);
        }));
  }
  return std::shared_ptr<selftelemetry::TracerProvider>(std::make_shared<RecordingTracerProvider>(std::move(shared)));
}

}  // namespace quarnel::service::conftelemetry
