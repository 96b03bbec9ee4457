/*
 * Carries log entries from the agent's structured logger into OTLP log requests. An entry that the
 * source core accepts is also given to a bridge core, which turns it into a telemetry record and
 * emits it through a logger. That logger adds its scope and the span, then hands the record to
 * each export processor, whose callback sorts the batch, builds one request and pushes it. The
 * provider and its loggers share one processor list, filled before the provider exists and not
 * changed later, so emitting reads it without a lock. Shutting the provider down therefore also
 * silences loggers still held elsewhere.
 */
#include "service/conftelemetry/logs.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <tuple>

#include "exporter/otlphttpexporter/exporter.h"
#include "service/conftelemetry/attributes.h"
#include "service/conftelemetry/check.h"
#include "service/conftelemetry/periodic.h"
#include "service/conftelemetry/processor.h"
#include "tdata/tlog/logs.h"

namespace quarnel::service::conftelemetry {
namespace {

// A record with the scope of the logger that emitted it, and the span
// context it was emitted under (not valid when none).
struct LogData {
  std::string scope_name;
  std::string scope_version;
  telemetry::AttributeSet scope_attributes;
  telemetry::LogRecord record;
  telemetry::SpanContext span{};
};

// One OTLP logs request: one resource entry, a scope entry per run of
// records of one scope (the records come sorted by scope).
tlog::Logs ToLogs(const std::vector<LogData>& records, const tcommon::Resource& resource, std::string_view schema_url) {
  tlog::Logs ld = tlog::NewLogs();
  // An empty batch gives a request without even a resource entry.
  if (records.empty()) return ld;
  tlog::ResourceLogs rl = ld.ResourceLogs().AppendEmpty();
  resource.CopyTo(rl.Resource());
  rl.SetSchemaUrl(schema_url);
  // The scope entry being filled. The first record always sets it, because prev is still null
  // then, so the dereferences below never meet an empty optional.
  std::optional<tlog::ScopeLogs> sl;
  const LogData* prev = nullptr;
  for (const LogData& d : records) {
    // Only the previous record is compared. Records of scopes A, A, B give two scope entries,
    // while A, B, A would give three, which is why SendLogs sorts first.
    if (!prev || prev->scope_name != d.scope_name || prev->scope_version != d.scope_version ||
        !(prev->scope_attributes == d.scope_attributes)) {
      sl = rl.ScopeLogs().AppendEmpty();
      sl->Scope().SetName(d.scope_name);
      sl->Scope().SetVersion(d.scope_version);
      for (const auto& kv : d.scope_attributes.Items()) PutAttribute(sl->Scope().Attributes(), kv.key, kv.value);
    }
    prev = &d;
    const telemetry::LogRecord& r = d.record;
    tlog::LogRecord lr = sl->LogRecords().AppendEmpty();
    lr.SetTimestamp(tcommon::Timestamp::FromTime(r.timestamp));
    lr.SetObservedTimestamp(tcommon::Timestamp::FromTime(r.observed_timestamp));
    lr.SetSeverityNumber(static_cast<tlog::SeverityNumber>(r.severity_number));
    lr.SetSeverityText(r.severity_text);
    lr.Body().SetStr(r.body);
    if (d.span.IsValid()) {
      lr.SetTraceID(tcommon::TraceID(d.span.trace_id));
      lr.SetSpanID(tcommon::SpanID(d.span.span_id));
      lr.SetFlags(tlog::LogRecordFlags(d.span.trace_flags));
    }
    // A key given twice keeps its last value.
    for (const auto& kv : r.attributes) PutAttribute(lr.Attributes(), kv.key, kv.value);
  }
  return ld;
}

Error SendLogs(const OTLPSender& sender, const tcommon::Resource& resource, std::string_view schema_url,
               std::vector<LogData>& records, const Context& ctx) {
  // Attributes are not part of the sort key, so records of one name and version whose attributes
  // alternate still get an entry per run. The sort is stable, so records of equal name and version
  // stay in the order they were queued. It reorders the caller's vector in place.
  std::stable_sort(records.begin(), records.end(), [](const LogData& a, const LogData& b) {
    return std::tie(a.scope_name, a.scope_version) < std::tie(b.scope_name, b.scope_version);
  });
  tlog::Logs ld = ToLogs(records, resource, schema_url);
  return sender.Push(ctx, ld);
}

using LogSender = ExportProcessor<LogData>;

// Shared by the provider and each logger it hands out. A logger may outlive the provider, and the
// processors stay allocated until the last holder lets go.
struct Processors {
  std::vector<std::unique_ptr<LogSender>> list;
  std::atomic<bool> stopped{false};
};

class SDKLogger final : public telemetry::Logger {
 public:
  SDKLogger(std::shared_ptr<Processors> ps, std::string name, telemetry::ScopeOptions opts)
      : ps_(std::move(ps)), name_(std::move(name)), opts_(std::move(opts)) {}
  void Emit(const Context& ctx, telemetry::LogRecord record) override {
    // A record logged while this thread hands one on (an exporter's error
    // reported through the bridged logger) is dropped, not sent in a loop.
    static thread_local bool emitting = false;
    // This return comes before the guard below exists, so a nested call cannot clear the flag that
    // the outer call still relies on.
    if (emitting || !Enabled()) return;
    emitting = true;
    // Clears the flag on every way out, including an exception from a processor; otherwise this
    // thread would drop all its later records.
    struct Reset {
      ~Reset() { emitting = false; }
    } reset;
    LogData d{name_, opts_.version, opts_.attributes, std::move(record), {}};
    if (const telemetry::SpanContext* sc = telemetry::SpanContextFromContext(ctx); sc != nullptr && sc->IsValid()) {
      d.span = *sc;
    }
    // The clock's zero value counts as unset. The bridge fills this in itself, so the default
    // serves callers that emit directly.
    if (d.record.observed_timestamp == std::chrono::system_clock::time_point{}) {
      d.record.observed_timestamp = std::chrono::system_clock::now();
    }
    for (size_t i = 0; i < ps_->list.size(); ++i) {
      // The last processor takes the record by move and the earlier ones get copies. With two
      // processors, i = 0 copies and i = 1 moves, so nothing reads d after it was moved from.
      ps_->list[i]->OnEnd(i + 1 == ps_->list.size() ? std::move(d) : d);
    }
  }
  bool Enabled() const override { return !ps_->list.empty() && !ps_->stopped.load(); }

 private:
  std::shared_ptr<Processors> ps_;
  std::string name_;
  telemetry::ScopeOptions opts_;
};

class SDKLoggerProviderImpl final : public SDKLoggerProvider {
 public:
  explicit SDKLoggerProviderImpl(std::shared_ptr<Processors> ps) : ps_(std::move(ps)) {}
  // Dropping the last reference flushes too, but its error is lost. Call Shutdown first where the
  // result or a deadline matters.
  ~SDKLoggerProviderImpl() override { (void)Shutdown(Context::Background()); }
  std::shared_ptr<telemetry::Logger> GetLogger(std::string_view name, telemetry::ScopeOptions opts) override {
    return std::make_shared<SDKLogger>(ps_, std::string(name), std::move(opts));
  }
  Error Shutdown(const Context& ctx) override {
    // The flag is raised before the processors are drained, so loggers start refusing records
    // first. The exchange lets one caller through; a second call, such as the destructor's,
    // returns without error.
    if (ps_->stopped.exchange(true)) return {};
    std::vector<Error> errs;
    // A failing processor does not stop the loop, so the others are still shut down, and the
    // errors come back joined into one.
    for (auto& p : ps_->list) {
      if (Error err = p->Shutdown(ctx)) errs.push_back(err);
    }
    return Join(errs, "; ");
  }

 private:
  std::shared_ptr<Processors> ps_;
};

// ---- the bridge ----

int32_t SeverityOf(Level l) {
  // DPanic, Panic and Fatal share the OTLP fatal range, whose first number is 21, and become 21,
  // 22 and 23 so that they stay distinct and ordered.
  switch (l) {
    case Level::Debug: return tlog::SeverityNumberDebug;
    case Level::Info: return tlog::SeverityNumberInfo;
    case Level::Warn: return tlog::SeverityNumberWarn;
    case Level::Error: return tlog::SeverityNumberError;
    case Level::DPanic: return tlog::SeverityNumberFatal;
    case Level::Panic: return tlog::SeverityNumberFatal + 1;
    case Level::Fatal: return tlog::SeverityNumberFatal + 2;
  }
  return tlog::SeverityNumberUnspecified;
}

// Turns entries into log records of one telemetry logger; fields whose key
// is one of `excluded` (a component's attributes, carried by the scope) are
// left out.
class BridgeCore final : public Core {
 public:
  BridgeCore(std::shared_ptr<telemetry::Logger> logger, std::vector<std::string> excluded)
      : logger_(std::move(logger)), excluded_(std::move(excluded)) {}
  // The level is ignored here because the source core has already decided on it before BridgedCore
  // adds this core to an entry.
  bool Enabled(Level) const override { return logger_->Enabled(); }
  void Write(const Entry& e, const Fields& fields) override {
    if (!logger_->Enabled()) return;
    telemetry::LogRecord r;
    r.timestamp = e.time;
    r.observed_timestamp = std::chrono::system_clock::now();
    r.severity_number = SeverityOf(e.level);
    r.severity_text = std::string(LevelName(e.level));
    r.body = e.message;
    // A field carrying a span context makes the record that span's.
    Context ctx = Context::Background();
    for (const quarnel::Field& f : fields) {
      // A field with this key that is not a map falls through and becomes an ordinary attribute.
      // If several carry a span, the last one wins.
      if (f.key == telemetry::kSpanContextFieldKey && f.value.IsMap()) {
        if (std::optional<telemetry::SpanContext> sc = telemetry::SpanContextOfField(f.value)) {
          ctx = telemetry::ContextWithSpanContext(ctx, std::move(*sc));
        }
        continue;  // an empty one (a context without a span) adds nothing
      }
      if (std::find(excluded_.begin(), excluded_.end(), f.key) != excluded_.end()) continue;
      r.attributes.push_back({f.key, f.value});
    }
    // Where the logger records the caller ("dir/file.cc:42"): its file and
    // line as code attributes.
    if (const size_t colon = e.caller.rfind(':'); colon != std::string::npos && colon > 0) {
      int64_t line = 0;
      const std::string_view digits = std::string_view(e.caller).substr(colon + 1);
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), line);
      // The whole rest must be a number. "42x" stops at the x and an empty rest fails to parse,
      // and in both cases neither attribute is added.
      if (ec == std::errc() && end == digits.data() + digits.size()) {
        r.attributes.push_back({"code.file.path", e.caller.substr(0, colon)});
        r.attributes.push_back({"code.line.number", line});
      }
    }
    logger_->Emit(ctx, std::move(r));
  }
  // The logger's fields come with every write.
  std::shared_ptr<Core> With(const Fields&) override { return shared_from_this(); }

 private:
  std::shared_ptr<telemetry::Logger> logger_;
  std::vector<std::string> excluded_;
};

// Writes through the source core and, for every entry the source takes, to
// the bridge as well.
class BridgedCore final : public Core, public componentattribute::ScopeAttributesCore {
 public:
  BridgedCore(std::shared_ptr<Core> source, std::shared_ptr<telemetry::LoggerProvider> lp, std::string scope_name,
              const componentattribute::AttrList& scope_attrs)
      : source_(std::move(source)), lp_(std::move(lp)), scope_name_(std::move(scope_name)) {
    std::vector<std::string> keys;
    for (const auto& kv : scope_attrs) keys.push_back(kv.key);
    // Uses the members, since the parameters of the same purpose were moved from in the
    // initializer list. The keys become the bridge's excluded list, so an attribute on the scope
    // is not repeated on each record.
    bridge_ = std::make_shared<BridgeCore>(
        lp_->GetLogger(scope_name_,
                       {.version = "", .schema_url = "", .attributes = telemetry::AttributeSet(scope_attrs)}),
        std::move(keys));
  }
  bool Enabled(Level l) const override { return source_->Enabled(l); }
  void Check(const Entry& e, CheckedEntry& ce) override {
    // The source accepts an entry by adding to the entry's cores, so a grown count means that
    // level and sampler let it through.
    const size_t before = ce.Cores().size();
    source_->Check(e, ce);
    if (ce.Cores().size() > before) ce.AddCore(bridge_.get());  // kept alive by this core, the entry's root
  }
  // Check adds the source's cores and the bridge separately, never this core, so this serves
  // callers that write to the core directly. It tests no level itself.
  void Write(const Entry& e, const Fields& fields) override {
    source_->Write(e, fields);
    bridge_->Write(e, fields);
  }
  void Sync() override {
    source_->Sync();
    bridge_->Sync();
  }
  // Fields added to the core go to the outputs only, as the source's own.
  std::shared_ptr<Core> With(const Fields& fields) override {
    // The copy shares the bridge, which holds no fields, and only its source is replaced.
    auto out = std::make_shared<BridgedCore>(*this);
    out->source_ = source_->With(fields);
    return out;
  }
  std::shared_ptr<Core> WithScopeAttributes(const componentattribute::AttrList& attrs) const override {
    // The new core gets a new logger whose scope has exactly these attributes; those of an earlier
    // call are replaced, not added to. Fields already added to the source stay with it.
    return std::make_shared<BridgedCore>(source_, lp_, scope_name_, attrs);
  }

 private:
  std::shared_ptr<Core> source_;
  std::shared_ptr<telemetry::LoggerProvider> lp_;
  std::string scope_name_;
  std::shared_ptr<Core> bridge_;
};

}  // namespace

Result<std::shared_ptr<SDKLoggerProvider>> NewSDKLoggerProvider(const std::vector<LogRecordProcessor>& processors,
                                                                const selftelemetry::Settings& set,
                                                                const Logger& logger) {
  // One copy of the resource is shared by the callbacks of all processors, so they do not depend
  // on the settings living on. Without a resource in the settings it stays as newly made.
  auto resource = std::make_shared<tdata::Owned<tcommon::Resource>>(tcommon::NewResource());
  if (set.resource) (*set.resource)->CopyTo(**resource);
  auto ps = std::make_shared<Processors>();
  for (const LogRecordProcessor& p : processors) {
    auto [opts, exporter] = ProcessorOptionsOf(p);
    if (exporter == nullptr) continue;  // a processor this build does not know
    // Must run before the otlp exporter is dereferenced below: a console exporter, for example, is
    // refused here. An error at any processor means no provider is returned.
    if (Error err = CheckLogRecordProcessor(p)) return err;
    auto sender = NewOTLPSender(*exporter->otlp, "/v1/logs", set, logger);
    if (!sender.ok()) return sender.error();
    ps->list.push_back(
        std::make_unique<LogSender>(opts, [sender = std::move(*sender), resource, schema_url = set.schema_url](
                                              std::vector<LogData>& records, const Context& ctx) {
          return SendLogs(sender, **resource, schema_url, records, ctx);
        }));
  }
  return std::shared_ptr<SDKLoggerProvider>(std::make_shared<SDKLoggerProviderImpl>(std::move(ps)));
}

std::shared_ptr<Core> NewBridgedCore(std::shared_ptr<Core> source, std::shared_ptr<telemetry::LoggerProvider> lp,
                                     std::string scope_name) {
  // Starts without scope attributes, so no field is excluded until WithScopeAttributes makes a
  // core for a component.
  return std::make_shared<BridgedCore>(std::move(source), std::move(lp), std::move(scope_name),
                                       componentattribute::AttrList{});
}

}  // namespace quarnel::service::conftelemetry
