/*
 * Turns a decoded telemetry Config into the running parts: a resource, a logger, a meter provider
 * and a tracer provider, offered together through NewFactory. CreateResource has to come first,
 * because the other three read the finished resource from their settings and fail when it is
 * missing, except for metrics at level none. Each creator gets its Config through RecordFrom and
 * warns when its section was converted from the older format. The meter provider owns the
 * Prometheus servers and periodic exports it starts, and stops them in Shutdown.
 */
#include "service/conftelemetry/conftelemetry.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "component/config.h"
#include "internal/base/hint.h"
#include "internal/httpserver/server.h"
#include "service/conftelemetry/check.h"
#include "service/conftelemetry/logs.h"
#include "service/conftelemetry/periodic.h"
#include "service/conftelemetry/spans.h"
#include "service/internal/metadata/metadata.h"
#include "service/internal/sdk/prometheus.h"

namespace quarnel::service::conftelemetry {

namespace {

// Attached as the url field of the migration warnings for logs, metrics and traces.
constexpr std::string_view kDeclarativeConfigURL =
    "https://opentelemetry.io/docs/specs/otel/configuration/#declarative-configuration";

// The reference points into the record behind cfg, so it must not be kept longer than cfg. A
// record of another type is a programming error rather than a user error, hence Misuse instead of
// a returned Error; Misuse is relied on not to return, since c is dereferenced next.
const Config& RecordFrom(const component::ConfigPtr& cfg) {
  const Config* c = component::RecordOf<Config>(cfg);
  if (c == nullptr) Misuse("telemetry configuration is not the telemetry factory's record");
  return *c;
}

Error MissingResource() {
  return Error::New("collector resource must be initialized before creating telemetry providers");
}

// Builds a random UUID in its usual text form: 16 bytes as 32 lower-case hex digits with four
// dashes, 36 characters in all.
Result<std::string> NewInstanceID() {
  uint8_t b[16];
  size_t got = 0;
  while (got < sizeof b) {
    // getrandom may deliver fewer bytes than asked for, so the loop continues from where it
    // stopped. A call interrupted by a signal is simply repeated; other errors end the attempt.
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("reading random bytes: {}", std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  // These two bytes carry fixed bits and the rest stays random. For example, 0xff in byte 6
  // becomes 0x4f, and 0xff in byte 8 becomes 0xbf.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // The dashes fall before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

// A configured value as an attribute of its own type; anything the
// attribute types cannot hold becomes the plain "other" alternative.
telemetry::Value ToSDKValue(const Plain& v) {
  if (v.kind() == Plain::Kind::Bool) return v.AsBool();
  if (v.IsSigned()) return v.AsInt();
  if (v.IsUnsigned()) return static_cast<int64_t>(v.AsUint());
  if (v.IsFloat()) return v.AsFloat();
  if (v.IsString()) return v.AsString();
  // A list becomes a typed vector when all its elements are of one sort. Signed and unsigned
  // integers count as the same sort, so [1, 2] gives int64 values, but [1, 2.5] matches no test
  // and ends as the plain alternative. Empty lists are kept out because all_of is true for them
  // and they would pass as lists of bool.
  if (v.IsList() && !v.AsList().empty()) {
    const Plain::List& l = v.AsList();
    auto all = [&](auto pred) { return std::all_of(l.begin(), l.end(), pred); };
    if (all([](const Plain& e) { return e.kind() == Plain::Kind::Bool; })) {
      std::vector<bool> out;
      for (const Plain& e : l) out.push_back(e.AsBool());
      return out;
    }
    if (all([](const Plain& e) { return e.IsSigned() || e.IsUnsigned(); })) {
      std::vector<int64_t> out;
      for (const Plain& e : l) out.push_back(e.IsSigned() ? e.AsInt() : static_cast<int64_t>(e.AsUint()));
      return out;
    }
    if (all([](const Plain& e) { return e.IsFloat(); })) {
      std::vector<double> out;
      for (const Plain& e : l) out.push_back(e.AsFloat());
      return out;
    }
    if (all([](const Plain& e) { return e.IsString(); })) {
      std::vector<std::string> out;
      for (const Plain& e : l) out.push_back(e.AsString());
      return out;
    }
  }
  return Plain();
}

// Copies a typed vector into a slice, picking the setter at compile time. T is bool, int64_t,
// double or, in the last branch, std::string.
template <typename T>
void AppendAll(tcommon::Slice s, const std::vector<T>& items) {
  for (const T& item : items) {
    tcommon::Value e = s.AppendEmpty();
    if constexpr (std::is_same_v<T, bool>) {
      e.SetBool(item);
    } else if constexpr (std::is_same_v<T, int64_t>) {
      e.SetInt(item);
    } else if constexpr (std::is_same_v<T, double>) {
      e.SetDouble(item);
    } else {
      e.SetStr(item);
    }
  }
}

void PutSDKAttribute(const tcommon::Map& m, const std::string& name, const telemetry::Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          m.PutBool(name, x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          m.PutInt(name, x);
        } else if constexpr (std::is_same_v<T, double>) {
          m.PutDouble(name, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          m.PutStr(name, x);
        } else if constexpr (std::is_same_v<T, Plain>) {
          // A value with no attribute type keeps its name and gets an empty value, so the
          // attribute does not vanish from the resource.
          m.PutEmpty(name);
        } else {
          // What is left are the vector alternatives, which become slices.
          AppendAll(m.PutEmptySlice(name), x);
        }
      },
      v);
}

// The attributes a detector reports.
std::vector<std::pair<std::string, telemetry::Value>> Detect(std::string_view detector) {
  std::vector<std::pair<std::string, telemetry::Value>> out;
  if (detector == "host") {
    char host[256] = {};
    // The buffer is zeroed and its last byte withheld from gethostname, so the name is terminated
    // even if it was cut short.
    if (gethostname(host, sizeof host - 1) == 0) out.emplace_back("host.name", std::string(host));
    out.emplace_back("os.type", std::string("linux"));
  } else if (detector == "process") {
    out.emplace_back("process.pid", static_cast<int64_t>(getpid()));
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // An unreadable link leaves out the two executable attributes; the process id is still
    // reported.
    if (!ec) {
      out.emplace_back("process.executable.path", exe.string());
      out.emplace_back("process.executable.name", exe.filename().string());
    }
  }
  // container, service and the cloud detectors find nothing outside their
  // environments; none of them is reached here.
  return out;
}

// Decides whether a detected attribute is kept. Exclusion wins: a name that matches both lists is
// dropped. Without an included list each name passes the first test, whereas an included list that
// is present but empty matches nothing and so selects nothing.
bool Selected(const std::optional<IncludeExclude>& filter, const std::string& name) {
  if (!filter) return true;
  auto matches = [&](const std::optional<std::vector<std::string>>& patterns) {
    if (!patterns) return false;
    return std::any_of(patterns->begin(), patterns->end(),
                       [&](const std::string& p) { return sdk::MatchPattern(p, name); });
  };
  if (filter->included && !matches(filter->included)) return false;
  return !matches(filter->excluded);
}

// Resource values appear in log lines as text, whatever their attribute type: a process.pid of 42
// is logged as "42".
Plain TextValue(const tcommon::Value& v) { return Plain(v.AsString()); }

}  // namespace

// Collects attributes from weakest to strongest: built-in defaults, then the legacy inline map,
// then the attributes list. Names may occur more than once in the result; CreateResource lets the
// last one win, so this order must be kept.
Result<ResourceConfig> CreateInitialResourceConfig(const component::BuildInfo& info, const ResourceConfigV030& res) {
  auto id = NewInstanceID();
  if (!id.ok()) return id.error();
  const std::map<std::string, std::string> defaults = {
      {"service.name", info.command}, {"service.version", info.version}, {"service.instance.id", *id}};
  ResourceConfig out{.schema_url = res.schema_url};
  for (const auto& [name, value] : defaults) {
    // The test is for the key, not its value. A legacy entry such as "service.instance.id: null"
    // therefore suppresses the default here, is skipped in the next loop, and the attribute is
    // left out unless the attributes list supplies it.
    if (!res.legacy_attributes.contains(name)) out.attributes.push_back({name, Plain(value)});
  }
  for (const auto& [name, value] : res.legacy_attributes) {
    if (!value.IsNull()) out.attributes.push_back({name, value});
  }
  for (const AttributeNameValue& a : res.attributes) out.attributes.push_back({a.name, a.value});
  return out;
}

// Reads the attributes back from a resource that was already created, so that no new instance id
// is drawn. An empty schema_url leaves the field unset.
Result<ResourceConfig> CreateFixedResourceConfig(const std::optional<selftelemetry::ResourcePtr>& res,
                                                 std::string_view schema_url) {
  if (!res) return MissingResource();
  ResourceConfig out;
  for (auto [name, value] : (*res)->Attributes().All()) out.attributes.push_back({std::string(name), value.AsRaw()});
  if (!schema_url.empty()) out.schema_url = std::string(schema_url);
  return out;
}

Result<selftelemetry::CreatedResource> CreateResource(const Context&, const selftelemetry::Settings& set,
                                                      const component::ConfigPtr& cfg) {
  const Config& c = RecordFrom(cfg);
  auto rc = CreateInitialResourceConfig(set.build_info, c.resource);
  if (!rc.ok()) return rc.error();
  // The attributes as typed values, a name given twice taking its last value.
  std::map<std::string, telemetry::Value> attrs;
  // Detected attributes go into the map first, so a configured or default attribute of the same
  // name overwrites them below. The filter applies to detected names alone.
  if (c.resource.detection_development) {
    const DetectionConfig& d = *c.resource.detection_development;
    for (const AnyMap& entry : d.detectors) {
      // Each entry is a map whose keys are detector names; the values under them are not read.
      for (const auto& [detector, unused] : entry) {
        for (auto& [name, value] : Detect(detector)) {
          if (Selected(d.attributes, name)) attrs[name] = value;
        }
      }
    }
  }
  for (const ResourceAttribute& a : rc->attributes) attrs[a.name] = ToSDKValue(a.value);
  selftelemetry::CreatedResource out;
  // The map is sorted, so attributes are written in name order whatever order they were configured
  // in.
  for (const auto& [name, value] : attrs) PutSDKAttribute(out.resource->Attributes(), name, value);
  out.schema_url = rc->schema_url.value_or("");
  return out;
}

// ---- logger ----

Result<selftelemetry::CreatedLogger> CreateLogger(const Context&, const selftelemetry::LoggerSettings& set,
                                                  const component::ConfigPtr& cfg) {
  const Config& c = RecordFrom(cfg);
  const LogsConfigV030& logs = c.logs;
  // Fails early if there is no resource; the later uses of *set.resource depend on this check.
  auto rc = CreateFixedResourceConfig(set.resource, set.schema_url);
  if (!rc.ok()) return rc.error();

  LoggerConfig lc{.level = AtomicLevel(logs.level.level),
                  .development = logs.development,
                  .encoding = logs.encoding,
                  .disable_caller = logs.disable_caller,
                  .disable_stacktrace = logs.disable_stacktrace,
                  .output_paths = logs.output_paths,
                  .error_output_paths = logs.error_output_paths};
  for (const auto& [k, v] : logs.initial_fields) lc.initial_fields[k] = v;
  // A build_logger hook in the settings takes the place of BuildLogger and gets the same
  // LoggerConfig.
  Result<Logger> built = set.build_logger ? set.build_logger(lc) : BuildLogger(lc);
  if (!built.ok()) return built.error();
  const Logger base = *built;

  // The telemetry implementation's own errors go to the finished logger.
  auto finished = std::make_shared<std::atomic<std::shared_ptr<const Logger>>>();
  telemetry::SetErrorHandler([finished](const Error& err) {
    if (auto l = finished->load()) l->Error("OpenTelemetry internal telemetry error", {ErrorField(err)});
  });

  if (logs.migrated_from_v02) {
    // Goes through base because the final logger is not built yet, so this warning passes neither
    // the sampler nor the log-record processors.
    base.Warn(
        "Telemetry logs configuration is using the deprecated v0.2.0 Declarative Configuration format, please "
        "migrate to the v0.3.0 format",
        {{"url", std::string(kDeclarativeConfigURL)}});
  }

  std::shared_ptr<Core> core = base.core();
  // The resource is added as one nested field, before the sampler and the bridge wrap the core. An
  // empty resource adds no field at all.
  if (!logs.disable_logger_resource && (*set.resource)->Attributes().Len() != 0) {
    Plain::Map resource;
    for (auto [name, value] : (*set.resource)->Attributes().All()) resource[std::string(name)] = TextValue(value);
    core = core->With({{"resource", Plain(std::move(resource))}});
  }
  // The sampler wraps the core that already carries the resource field. It is skipped when
  // sampling is absent or present but disabled.
  if (logs.sampling && logs.sampling->enabled) {
    core = std::make_shared<SamplingCore>(core, logs.sampling->tick, static_cast<int>(logs.sampling->initial),
                                          static_cast<int>(logs.sampling->thereafter));
  }
  // Records that pass level and sampler also go to the log-record
  // processors; the exporters log to the outputs only.
  auto lp = NewSDKLoggerProvider(logs.processors, set, base);
  if (!lp.ok()) return lp.error();
  core = NewBridgedCore(core, *lp, std::string(metadata::kScopeName));
  Logger logger = base.WithCore(core);
  // From here on the error handler has a logger to write to. It is stored after the bridge was
  // added, so internal errors take the same way as other records.
  finished->store(std::make_shared<const Logger>(logger));
  if (!c.resource.legacy_attributes.empty()) {
    Plain::List names;
    // Names alone are listed, not the configured values.
    for (const auto& [name, unused] : c.resource.legacy_attributes) names.emplace_back(name);  // sorted map
    logger.Warn(
        "Using legacy service.telemetry.resource inline map format; prefer service.telemetry.resource.attributes "
        "(array of maps with `name` and `value` keys)",
        {{"legacy_resource_attributes", Plain(std::move(names))}});
  }
  // The callback holds its own copies of the logger and the provider, which keeps both alive until
  // it is released. Outputs are synced before the log-record provider is shut down.
  return selftelemetry::CreatedLogger{.logger = logger, .shutdown = [logger, lp = *lp](const Context& ctx) {
                                        logger.Sync();
                                        return lp->Shutdown(ctx);
                                      }};
}

// ---- meter provider ----

Result<std::vector<sdk::View>> ToSDKViews(const std::vector<View>& views) {
  std::vector<sdk::View> out;
  for (size_t i = 0; i < views.size(); ++i) {
    const View& v = views[i];
    sdk::View s{.meter_name = v.selector.meter_name.value_or(""),
                .instrument_pattern = v.selector.instrument_name.value_or(""),
                .drop = false};
    // Presence of the drop key decides, whatever value stands under it.
    if (v.stream.aggregation && v.stream.aggregation->Find("drop") != nullptr) s.drop = true;
    if (v.stream.attribute_keys && v.stream.attribute_keys->excluded) {
      s.excluded_attribute_keys = *v.stream.attribute_keys->excluded;
    }
    const Plain* hist = v.stream.aggregation ? v.stream.aggregation->Find("explicit_bucket_histogram") : nullptr;
    // Missing or null boundaries leave histogram_bounds unset. Integers are accepted and widened,
    // so [1, 2.5] gives 1.0 and 2.5.
    if (const Plain* b = hist ? hist->Find("boundaries") : nullptr; b && !b->IsNull()) {
      std::vector<double> bounds;
      bool numbers = b->IsList();
      // Something other than a list is walked as an empty one; numbers is already false then, so
      // the error below is still returned.
      for (const Plain& e : numbers ? b->AsList() : Plain::List{}) {
        if (e.IsFloat()) {
          bounds.push_back(e.AsFloat());
        } else if (e.IsSigned()) {
          bounds.push_back(static_cast<double>(e.AsInt()));
        } else if (e.IsUnsigned()) {
          bounds.push_back(static_cast<double>(e.AsUint()));
        } else {
          numbers = false;
        }
      }
      if (!numbers || !sdk::ValidBounds(bounds)) {
        return cfgmap::AtField(
            std::to_string(i) + "::stream::aggregation",
            Error::New("explicit_bucket_histogram boundaries must be finite numbers in ascending order"));
      }
      s.histogram_bounds = std::move(bounds);
    }
    out.push_back(std::move(s));
  }
  return out;
}

// The reverse of ToSDKViews. It lets default views, which arrive in SDK form, replace absent
// configured views and then take the same road through ToSDKViews.
std::vector<View> FromSDKViews(const std::vector<sdk::View>& views) {
  std::vector<View> out;
  for (const sdk::View& s : views) {
    View v;
    v.selector.meter_name = s.meter_name;
    if (!s.instrument_pattern.empty()) v.selector.instrument_name = s.instrument_pattern;
    if (s.drop) {
      // A dropped view carries nothing else: its excluded keys and bounds are not copied.
      v.stream.aggregation = Plain(Plain::Map{{"drop", Plain(Plain::Map{})}});
    } else {
      if (!s.excluded_attribute_keys.empty()) {
        v.stream.attribute_keys = IncludeExclude{.excluded = s.excluded_attribute_keys};
      }
      if (s.histogram_bounds) {
        Plain::List bounds;
        for (double b : *s.histogram_bounds) bounds.emplace_back(b);
        v.stream.aggregation = Plain(
            Plain::Map{{"explicit_bucket_histogram", Plain(Plain::Map{{"boundaries", Plain(std::move(bounds))}})}});
      }
    }
    out.push_back(std::move(v));
  }
  return out;
}

namespace {

// Owns the SDK provider along with whatever exposes its data: Prometheus servers that are read
// from outside and periodic exports that push. Destroying it shuts these down too, so a half-built
// provider cleans up after itself.
class SDKMeterProvider final : public selftelemetry::MeterProvider {
 public:
  explicit SDKMeterProvider(std::shared_ptr<sdk::MeterProvider> mp) : mp_(std::move(mp)) {}
  ~SDKMeterProvider() override { (void)Shutdown(Context::Background()); }  // nothing left to report to
  std::shared_ptr<telemetry::Meter> GetMeter(std::string_view name, telemetry::ScopeOptions opts) override {
    return mp_->GetMeter(name, std::move(opts));
  }
  // Servers are stopped before the periodic exports, and a failing export does not keep the others
  // from being shut down; their errors are joined into one. Both lists are emptied, so a second
  // call, such as the destructor's after an explicit Shutdown, finds nothing to do and returns no
  // error.
  Error Shutdown(const Context& ctx) override {
    std::lock_guard lock(mu_);
    for (auto& s : servers_) s->Shutdown();
    servers_.clear();
    std::vector<Error> errs;
    for (auto& p : periodic_) {
      if (Error err = p->Shutdown(ctx)) errs.push_back(err);
    }
    periodic_.clear();
    return Join(errs, "; ");
  }

  // Serves the metrics page; *url is where ("http://localhost:8888/metrics").
  // The lookup of a host name ends with ctx.
  Error ServePrometheus(const Context& ctx, const Prometheus& p, std::string* url) {
    // The check comes before the host and port are dereferenced below.
    if (Error err = CheckPrometheus(p)) return err;
    // An IPv6 address needs brackets to keep its colons apart from the port: "::1" with port 8888
    // becomes "[::1]:8888". The URL reports the port the listener has, not the configured one.
    const std::string host = p.host->find(':') != std::string::npos ? "[" + *p.host + "]" : *p.host;
    const std::string addr = fmt::format("{}:{}", host, *p.port);
    auto l = httpserver::Listener::Tcp(ctx, addr);
    if (!l.ok()) return Errorf("binding address {} for Prometheus exporter: {}", addr, l.error());
    *url = fmt::format("http://{}:{}/metrics", host, l->Port());
    // Absent flags count as false here. The defaults and the current form fill them with true, but
    // a section converted from the older form leaves them absent and so behaves differently.
    const sdk::PrometheusOptions opts{.without_type_suffix = p.without_type_suffix.value_or(false),
                                      .without_units = p.without_units.value_or(false),
                                      .without_scope_info = p.without_scope_info.value_or(false)};
    // The handler does not keep the SDK provider alive; a request that comes after it is gone gets
    // a 404. It also takes no lock, so it cannot block on mu_ while Shutdown holds it.
    std::weak_ptr<sdk::MeterProvider> weak = mp_;
    auto handler = nethttp::MakeHandler([weak, opts](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
      auto mp = weak.lock();
      if (r.path != "/metrics" || !mp) {
        w.WriteHeader(404);
        (void)w.Write("404 page not found\n");  // the peer may have gone; nothing to do
        return;
      }
      // Escaping depends on the Accept header of the single request, so it is set on a copy and
      // the shared options stay untouched. Content type and body must use the same flag, or the
      // client would read the page under the wrong naming rules.
      sdk::PrometheusOptions o = opts;
      o.escape_names = !sdk::AcceptsUTF8Names(r.header.Get("Accept"));
      w.Headers().Set("Content-Type", sdk::PrometheusContentType(o.escape_names));
      (void)w.Write(sdk::WritePrometheusText(mp->Collect(), o));  // likewise
    });
    auto srv = httpserver::Server::New({.handler = handler,
                                        .io_threads = 1,
                                        .workers = 4,
                                        .read_timeout = std::chrono::seconds(5),
                                        .write_timeout = std::chrono::seconds(10),
                                        .idle_timeout = std::chrono::seconds(120)});
    if (Error err = srv->Serve(std::move(*l)))
      return Errorf("binding address {} for Prometheus exporter: {}", addr, err);
    std::lock_guard lock(mu_);
    // A server is recorded once it is serving, so Shutdown does not meet one that failed to start.
    servers_.push_back(std::move(srv));
    return {};
  }

  Error AddPeriodic(const PeriodicReader& r, const selftelemetry::MeterSettings& set) {
    // The export is created before the lock is taken, so a slow or failing start does not hold up
    // the other users of mu_.
    auto pe = PeriodicExport::New(r, mp_, set);
    if (!pe.ok()) return pe.error();
    std::lock_guard lock(mu_);
    periodic_.push_back(std::move(*pe));
    return {};
  }

  const std::shared_ptr<sdk::MeterProvider>& SDK() const { return mp_; }

 private:
  std::shared_ptr<sdk::MeterProvider> mp_;
  // Guards servers_ and periodic_; mp_ is set in the constructor and not changed afterwards.
  std::mutex mu_;
  std::vector<std::unique_ptr<httpserver::Server>> servers_;
  std::vector<std::unique_ptr<PeriodicExport>> periodic_;
};

}  // namespace

Result<std::shared_ptr<selftelemetry::MeterProvider>> CreateMeterProvider(const Context& ctx,
                                                                          const selftelemetry::MeterSettings& set,
                                                                          const component::ConfigPtr& cfg) {
  const Config& c = RecordFrom(cfg);
  // A copy, because default views may be filled in below and the shared record must stay as
  // configured.
  MetricsConfigV030 metrics = c.metrics;
  if (metrics.migrated_from_v02) {
    set.logger.Warn(
        "Telemetry metrics configuration is using the deprecated v0.2.0 Declarative Configuration format, please "
        "migrate to the v0.3.0 format",
        {{"url", std::string(kDeclarativeConfigURL)}});
  }
  // Returns before the resource check, so disabled metrics need no resource and open no port.
  if (metrics.level == configtelemetry::kLevelNone) {
    set.logger.Info("Internal metrics telemetry disabled");
    return selftelemetry::NewNoopMeterProvider();
  }
  // Defaults apply when views is absent. An explicit empty list is a value of its own and turns
  // the default views off.
  if (!metrics.views && set.default_views) metrics.views = FromSDKViews(set.default_views(metrics.level));
  auto rc = CreateFixedResourceConfig(set.resource, set.schema_url);
  if (!rc.ok()) return rc.error();
  auto views = ToSDKViews(metrics.views.value_or(std::vector<View>{}));
  if (!views.ok()) return views.error();
  auto mp = std::make_shared<SDKMeterProvider>(sdk::NewMeterProvider({.views = std::move(*views)}));
  // One line at start says where the agent's own metrics can be read.
  std::string served, pushed;
  for (const MetricReader& r : metrics.readers) {
    if (r.pull && r.pull->exporter.prometheus) {
      std::string url;
      // Returning here destroys mp, whose destructor stops the servers and exports started for
      // earlier readers.
      if (Error err = mp->ServePrometheus(ctx, *r.pull->exporter.prometheus, &url)) return err;
      served += (served.empty() ? "" : ", ") + url;
    } else if (r.periodic) {
      if (Error err = mp->AddPeriodic(*r.periodic, set)) return err;
      const PushMetricExporter& e = r.periodic->exporter;
      // Names the target for the log line, with otlp taking precedence over console; an otlp
      // exporter without an endpoint is shown as "otlp". Several targets are joined with ", ".
      const std::string to = e.otlp ? e.otlp->endpoint.value_or("otlp") : e.console ? "console" : "none";
      pushed += (pushed.empty() ? "" : ", ") + to;
    }
  }
  if (!served.empty() && !pushed.empty()) {
    set.logger.Info("Internal metrics telemetry started", {{"served_at", served}, {"pushed_to", pushed}});
  } else if (!served.empty()) {
    set.logger.Info("Internal metrics telemetry started", {{"served_at", served}});
  } else if (!pushed.empty()) {
    set.logger.Info("Internal metrics telemetry started", {{"pushed_to", pushed}});
  } else {
    // Reached with an empty reader list, or with readers that have neither a Prometheus nor a
    // periodic part. This is logged but is no error, and the provider still hands out meters.
    set.logger.Info("Internal metrics telemetry has no reader: nothing serves or pushes it");
  }
  return std::shared_ptr<selftelemetry::MeterProvider>(mp);
}

// ---- tracer provider ----

Result<std::shared_ptr<telemetry::TextMapPropagator>> TextMapPropagatorFromConfig(
    const std::vector<std::string>& names) {
  std::vector<std::shared_ptr<const telemetry::TextMapPropagator>> ps;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& n = names[i];
    if (n == "tracecontext") {
      ps.push_back(telemetry::TraceContextPropagator());
    } else if (n == "b3") {
      ps.push_back(telemetry::B3Propagator());
    } else {
      return cfgmap::AtField(std::to_string(i), Errorf("unsupported trace propagator {} {}", Quote(n),
                                                       AcceptedValues(n, {"tracecontext", "b3"})));
    }
  }
  return telemetry::CompositePropagator(std::move(ps));
}

Result<std::shared_ptr<selftelemetry::TracerProvider>> CreateTracerProvider(const Context&,
                                                                            const selftelemetry::TracerSettings& set,
                                                                            const component::ConfigPtr& cfg) {
  const Config& c = RecordFrom(cfg);
  const TracesConfigV030& traces = c.traces;
  if (traces.migrated_from_v02) {
    set.logger.Warn(
        "Telemetry traces configuration is using the deprecated v0.2.0 Declarative Configuration format, please "
        "migrate to the v0.3.0 format",
        {{"url", std::string(kDeclarativeConfigURL)}});
  }
  // Unlike metrics, tracing checks for the resource before looking at its level, so even disabled
  // tracing fails without one.
  auto rc = CreateFixedResourceConfig(set.resource, set.schema_url);
  if (!rc.ok()) return rc.error();
  // Recording needs both a level other than none and at least one processor. The default
  // configuration has no processors, so tracing is off until one is configured. Propagator names
  // are looked at in this branch alone; a wrong one goes unreported here while tracing is
  // disabled.
  if (traces.level != configtelemetry::kLevelNone && !traces.processors.empty()) {
    auto prop = TextMapPropagatorFromConfig(traces.propagators);
    if (!prop.ok()) return Errorf("error creating propagator: {}", prop.error());
    // Installed after the names have been accepted, so a bad list leaves the earlier propagator in
    // place.
    telemetry::SetTextMapPropagator(std::move(*prop));
    return NewRecordingTracerProvider(traces, set);
  }
  set.logger.Info("Internal trace telemetry disabled");
  return selftelemetry::NewNoopTracerProvider();
}

std::shared_ptr<selftelemetry::Factory> NewFactory() {
  // The default config function builds a new record on each call, of the type that RecordFrom
  // expects to find in the creators.
  return selftelemetry::NewFactory(
      component::CreateDefaultConfigFunc{[] { return component::NewConfig(DefaultConfig()); }},
      {.create_resource = CreateResource,
       .create_logger = CreateLogger,
       .create_meter_provider = CreateMeterProvider,
       .create_tracer_provider = CreateTracerProvider});
}

}  // namespace quarnel::service::conftelemetry
