/*
 * Builds, starts, reloads and stops one running service. New creates the service's own telemetry
 * first, then the pipeline graph and the extensions, and ties both to a shared host through
 * callbacks that hold raw pointers. Start brings up extensions before pipelines; Shutdown takes
 * them down in the opposite order and closes the telemetry last, so that the stop itself can still
 * be recorded. The destructor cuts the host's callbacks, because the host may live longer than the
 * graph and the extensions they point to. Validate goes through the graph build and the ordering
 * of extensions without starting anything.
 */
#include "service/service.h"

#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "exporter/exporterhelper/exporter.h"
#include "internal/base/thread.h"
#include "service/internal/metadata/metadata.h"
#include "service/internal/proctelemetry/proctelemetry.h"

namespace quarnel::service {
namespace {

// The least time the agent's own telemetry gets at a stop for its last sends.
constexpr auto kTelemetryLastSends = std::chrono::milliseconds(250);

// Lower case is what the list in RegisterProcessMetrics is written in: a system name of "Linux"
// becomes "linux" and matches. The lambda takes unsigned char because std::tolower is undefined
// for negative values.
std::string OSName() {
  struct utsname u {};
  if (uname(&u) != 0) return "linux";
  std::string s = u.sysname;
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

// The steps depend on each other: the resource goes into the logger's settings, resource and
// logger go into both providers' settings, and all of them make up telemetry_, which the graph and
// the extensions are given. Until the logger exists, errors are returned directly; after that they
// go through fail.
Result<std::unique_ptr<Service>> Service::New(const Context& ctx, const Settings& set, const Config& cfg) {
  std::unique_ptr<Service> s(new Service());
  s->build_info_ = set.build_info;
  s->config_snapshot_ = set.config_snapshot;
  s->host_ = std::make_shared<host::Host>();
  host::Host& h = *s->host_;
  h.async_errors = set.async_errors;
  h.receivers = builders::NewReceiver(set.receiver_configs, set.receiver_factories);
  h.processors = builders::NewProcessor(set.processor_configs, set.processor_factories);
  h.exporters = builders::NewExporter(set.exporter_configs, set.exporter_factories);
  h.connectors = builders::NewConnector(set.connector_configs, set.connector_factories);
  h.extension_builder = builders::NewExtension(set.extension_configs, set.extension_factories);
  h.module_infos = set.module_infos;
  h.build_info = set.build_info;

  if (!set.telemetry_factory) return Error::New("telemetry factory not provided");
  const selftelemetry::Factory& tf = *set.telemetry_factory;

  selftelemetry::Settings tset{.build_info = set.build_info, .resource = std::nullopt, .schema_url = ""};
  auto res = tf.CreateResource(ctx, tset, cfg.telemetry);
  if (!res.ok()) return Errorf("failed to create resource: {}", res.error());
  // From here tset carries the created resource and its schema, and its copies pass them to the
  // logger and to both providers.
  tset.resource = res->resource;
  tset.schema_url = res->schema_url;

  selftelemetry::LoggerSettings lset;
  // Assigns only the base part, so the fields that LoggerSettings adds keep their defaults until
  // they are set below.
  static_cast<selftelemetry::Settings&>(lset) = tset;
  lset.build_logger = set.build_logger;
  if (!lset.build_logger) lset.build_logger = [](const LoggerConfig& c) { return quarnel::BuildLogger(c); };
  auto lg = tf.CreateLogger(ctx, lset, cfg.telemetry);
  if (!lg.ok()) return Errorf("failed to create logger: {}", lg.error());
  s->telemetry_.logger = lg->logger;
  s->logger_shutdown_ = lg->shutdown;

  // From here on a failure shuts down what exists.
  auto fail = [&](Error err) -> Error {
    // The original error leads the list, and shutdown results follow it. Providers not yet created
    // are null and are skipped, so the same lambda serves every later step. The logger closes last
    // because the failure is still written through it one line earlier.
    std::vector<Error> errs{err};
    if (s->tracer_provider_) errs.push_back(s->tracer_provider_->Shutdown(ctx));
    if (s->meter_provider_) errs.push_back(s->meter_provider_->Shutdown(ctx));
    s->telemetry_.logger.Error("error found during service initialization", {ErrorField(err)});
    if (s->logger_shutdown_) errs.push_back(s->logger_shutdown_(ctx));
    return Join(errs, kErrorListSeparator);
  };

  selftelemetry::MeterSettings mset;
  static_cast<selftelemetry::Settings&>(mset) = tset;
  mset.logger = s->telemetry_.logger;
  mset.default_views = metadata::DefaultViews;
  auto mp = tf.CreateMeterProvider(ctx, mset, cfg.telemetry);
  if (!mp.ok()) return fail(Errorf("failed to create meter provider: {}", mp.error()));
  s->meter_provider_ = *mp;

  selftelemetry::TracerSettings trset;
  static_cast<selftelemetry::Settings&>(trset) = tset;
  trset.logger = s->telemetry_.logger;
  auto tp = tf.CreateTracerProvider(ctx, trset, cfg.telemetry);
  if (!tp.ok()) return fail(Errorf("failed to create tracer provider: {}", tp.error()));
  s->tracer_provider_ = *tp;

  // telemetry_ has to be complete before InitGraph and InitExtensions run, since both pass it on.
  s->telemetry_.tracer_provider = s->tracer_provider_;
  s->telemetry_.meter_provider = s->meter_provider_;
  // The star unwraps the optional, not the resource pointer; the optional was filled after
  // CreateResource succeeded.
  s->telemetry_.resource = *tset.resource;
  s->telemetry_.resource_schema_url = tset.schema_url;

  // An invalid transition is not logged.
  host::Host* hp = s->host_.get();
  // The callback takes a plain pointer because the host itself holds the reporter: a shared
  // pointer would make the two keep each other alive. The reporter must be set before
  // InitExtensions, which hands it to the extensions.
  h.reporter = status::NewReporter([hp](const componentstatus::InstanceID& id,
                                        const componentstatus::Event& ev) { hp->NotifyComponentStatusChange(id, ev); },
                                   [](const Error&) {});

  // When one of these steps fails, fail closes the telemetry, and then s goes out of scope, so the
  // destructor clears whatever callbacks were already installed.
  if (Error err = s->InitGraph(ctx, cfg, set.sources)) return fail(err);
  if (Error err = s->InitExtensions(ctx, cfg.extensions)) return fail(err);
  if (Error err = RegisterProcessMetrics(*s, OSName(), [](const component::TelemetrySettings& ts) {
        return proctelemetry::RegisterProcessMetrics(ts);
      })) {
    return fail(err);
  }
  return s;
}

Service::~Service() {
  // The host may outlive the service in a component's hands; it must not
  // reach into what is gone.
  if (host_) {
    // These callbacks hold raw pointers into graph_ and extensions_. The destructor's body runs
    // before the members are destroyed, so both are still valid while the callbacks are dropped.
    host_->extensions = {};
    host_->notify_extensions = {};
    host_->exporters_of_graph = {};
    host_->pages->Clear();  // waits for pages being written
  }
}

Error Service::InitGraph(const Context& ctx, const Config& cfg, const cfgmap::SourceRef& sources) {
  graph_settings_ = pipelinegraph::Settings{
      .telemetry = telemetry_,
      .build_info = build_info_,
      .receiver_builder = host_->receivers,
      .processor_builder = host_->processors,
      .exporter_builder = host_->exporters,
      .connector_builder = host_->connectors,
      .pipeline_configs = cfg.pipelines,
  };
  // Build returns a graph and an error side by side. A graph that comes with an error is still
  // kept and connected to the host, and only then is the error reported.
  auto [g, err] = pipelinegraph::Graph<>::Build(ctx, graph_settings_);
  graph_ = std::move(g);
  if (graph_) {
    pipelinegraph::Graph<>* gp = graph_.get();
    // The plain pointer stays valid only while graph_ holds this graph; the destructor resets the
    // callback before that ends.
    host_->exporters_of_graph = [gp] { return gp->GetExporters(); };
    host_->pages->SetPipelines(
        [gp](const zpages::PageRequest& req, zpages::PageResponse& resp) { gp->HandleZPages(req, resp); });
  }
  if (err) return Errorf("failed to build pipelines: {}", cfgmap::WithSourceOfKey(sources, err));
  return {};
}

Error Service::InitExtensions(const Context& ctx, const std::vector<component::ID>& ids) {
  auto ext = extensions::Extensions::New(
      ctx, {.telemetry = telemetry_, .build_info = build_info_, .extensions = host_->extension_builder}, ids,
      {.reporter = host_->reporter});
  // Returning here leaves the host's extension callbacks untouched, so they never point to
  // extensions that were not built.
  if (!ext.ok()) return Errorf("failed to build extensions: {}", ext.error());
  extensions_ = std::move(*ext);
  extensions::Extensions* ep = extensions_.get();
  host_->extensions = [ep] { return ep->GetExtensions(); };
  host_->pages->SetExtensions(
      [ep](const zpages::PageRequest& req, zpages::PageResponse& resp) { ep->HandleZPages(req, resp); });
  host_->notify_extensions = [ep](const componentstatus::InstanceID& id, const componentstatus::Event& ev) {
    ep->NotifyComponentStatusChange(id, ev);
  };
  return {};
}

// An unlisted system is no failure: "aix", for example, gives a warning and an empty error, and
// the service carries on without process metrics. An error from reg, however, makes New fail.
Error Service::RegisterProcessMetrics(Service& s, std::string_view os_name, const RegisterProcessMetricsFunc& reg) {
  static constexpr std::array<std::string_view, 7> kSupported = {"darwin", "freebsd", "linux",  "openbsd",
                                                                 "plan9",  "solaris", "windows"};
  if (std::find(kSupported.begin(), kSupported.end(), os_name) == kSupported.end()) {
    s.telemetry_.logger.Warn("Process metrics are disabled on this operating system", {{"os", std::string(os_name)}});
    return {};
  }
  if (Error err = reg(s.telemetry_)) return Errorf("failed to register process metrics: {}", err);
  return {};
}

Error Service::Start(const Context& ctx) {
  telemetry_.logger.Info("Starting " + build_info_.command + "...",
                         {{"Version", build_info_.version}, {"NumCPU", static_cast<int64_t>(UsableCPUs())}});
  // Extensions start before the pipelines, so they are already up when pipeline components start.
  // On an error Start returns at once and undoes nothing; what has started by then is stopped by
  // Shutdown.
  if (Error err = extensions_->Start(ctx, host_)) return Errorf("failed to start extensions: {}", err);
  // The snapshot is optional. When present it reaches the extensions after their start and before
  // any pipeline runs.
  if (config_snapshot_) {
    if (Error err = extensions_->NotifyConfigSnapshot(ctx, config_snapshot_)) return err;
  }
  if (Error err = graph_->StartAll(ctx, host_)) return Errorf("cannot start pipelines: {}", err);
  // Readiness is announced only after StartAll has succeeded, so extensions do not hear of it when
  // a pipeline fails to start.
  if (Error err = extensions_->NotifyPipelineReady()) return err;
  telemetry_.logger.Info("Everything is ready. Begin running and processing data.");
  return {};
}

Error Service::Shutdown(const Context& ctx) {
  // Taken before any work, because the telemetry deadline below counts from the beginning of the
  // stop and not from the end of the pipelines' shutdown.
  const Context::Clock::time_point began = Context::Clock::now();
  std::vector<Error> errs;
  telemetry_.logger.Info("Starting shutdown...");
  // A failing step is recorded and the next one still runs, so one bad component does not keep the
  // rest from being stopped. Extensions learn that the pipelines are going away before these stop,
  // and are themselves shut down only afterwards.
  if (extensions_) {
    if (Error err = extensions_->NotifyPipelineNotReady()) {
      errs.push_back(Errorf("failed to notify that pipeline is not ready: {}", err));
    }
  }
  if (graph_) {
    if (Error err = graph_->ShutdownAll(ctx, host_->reporter)) {
      errs.push_back(Errorf("failed to shutdown pipelines: {}", err));
    }
  }
  if (extensions_) {
    if (Error err = extensions_->Shutdown(ctx)) errs.push_back(Errorf("failed to shutdown extensions: {}", err));
  }
  // Logged at this point because the logger's own shutdown is still to come.
  telemetry_.logger.Info("Shutdown complete.");
  // The agent's own telemetry shares the stop's first second with the
  // pipelines (an endpoint that answers nothing holds it no longer), with
  // at least a quarter of a second for its last sends.
  auto [telemetry_ctx, telemetry_cancel] = ctx.WithDeadline(
      std::max(began + exporterhelper::kDrainQuiet, Context::Clock::now() + kTelemetryLastSends));
  // If the pipelines and extensions took 200 ms, the deadline stays at 1000 ms after the beginning
  // and leaves 800 ms. If they took 900 ms, it moves to 1150 ms, which keeps the 250 ms minimum.
  // The tracer provider, meter provider and logger share this one deadline, so time spent by the
  // first is gone for the others.
  if (tracer_provider_) {
    if (Error err = tracer_provider_->Shutdown(telemetry_ctx)) {
      errs.push_back(Errorf("failed to shutdown tracer provider: {}", err));
    }
  }
  if (meter_provider_) {
    if (Error err = meter_provider_->Shutdown(telemetry_ctx))
      errs.push_back(Errorf("failed to shutdown meter provider: {}", err));
  }
  if (logger_shutdown_) {
    if (Error err = logger_shutdown_(telemetry_ctx)) errs.push_back(Errorf("failed to shutdown logger: {}", err));
  }
  // Must follow the last use of telemetry_ctx, as cancelling earlier would cut the final sends
  // short.
  telemetry_cancel();
  return Join(errs, kErrorListSeparator);
}

Error Service::UpdateReceivers(const Context& ctx, const std::set<component::ID>& changed,
                               builders::ConfigMap receiver_configs,
                               builders::FactoryMap<receiver::Factory> receiver_factories,
                               pipelines::Config pipelines) {
  telemetry_.logger.Info("Performing partial receiver reload");
  // Only the pipelines change in the settings kept by InitGraph; the builders and telemetry in
  // them stay as they were. The new pipelines are stored before the update, so they remain there
  // whatever it returns.
  graph_settings_.pipeline_configs = std::move(pipelines);
  return graph_->UpdateReceivers(ctx, changed, std::move(receiver_configs), std::move(receiver_factories), host_,
                                 graph_settings_);
}

namespace {

// Writes the entries of its inner core at or above a level.
class AtLeastCore final : public Core {
 public:
  AtLeastCore(std::shared_ptr<Core> inner, Level min) : inner_(std::move(inner)), min_(min) {}
  // Both conditions must hold. With a minimum of Warn, Info is refused without asking the inner
  // core, while Error passes only if the inner core accepts it too.
  bool Enabled(Level l) const override { return l >= min_ && inner_->Enabled(l); }
  // Does not test the level again; the limit works through Enabled, which has to be asked first.
  void Write(const Entry& e, const Fields& fields) override { inner_->Write(e, fields); }
  void Sync() override { inner_->Sync(); }
  std::shared_ptr<Core> With(const Fields& fields) override {
    // The derived core is wrapped again, otherwise a logger with added fields would lose the
    // limit.
    return std::make_shared<AtLeastCore>(inner_->With(fields), min_);
  }

 private:
  std::shared_ptr<Core> inner_;
  Level min_;
};

}  // namespace

Error Service::Validate(const Context& ctx, const Settings& set, const Config& cfg, const quarnel::Logger& logger) {
  component::TelemetrySettings telemetry{};
  // Building the graph may log, and with this core only entries from Warn upwards get through
  // during a check.
  telemetry.logger = logger.WithCore(std::make_shared<AtLeastCore>(logger.core(), Level::Warn));
  pipelinegraph::Settings gs{
      .telemetry = telemetry,
      .build_info = set.build_info,
      .receiver_builder = builders::NewReceiver(set.receiver_configs, set.receiver_factories),
      .processor_builder = builders::NewProcessor(set.processor_configs, set.processor_factories),
      .exporter_builder = builders::NewExporter(set.exporter_configs, set.exporter_factories),
      .connector_builder = builders::NewConnector(set.connector_configs, set.connector_factories),
      .pipeline_configs = cfg.pipelines,
  };
  // The graph is built just to find errors; it is never started and is destroyed when this
  // function returns.
  auto [g, err] = pipelinegraph::Graph<>::Build(ctx, gs);
  if (err) return Errorf("failed to build pipelines: {}", cfgmap::WithSourceOfKey(set.sources, err));
  // The extensions' order, by what their configurations name; building
  // them is left to the start (one makes its directories).
  auto order = extensions::Extensions::OrderOf(cfg.extensions, [&set](const component::ID& id) {
    auto it = set.extension_configs.find(id);
    // An extension without a configuration counts as having no dependencies here, so this lookup
    // raises no error of its own.
    if (it == set.extension_configs.end() || !it->second) return std::vector<component::ID>{};
    return it->second->Dependencies();
  });
  // Only the error matters; the computed order is thrown away.
  if (!order.ok()) return Errorf("failed to build extensions: {}", order.error());
  return {};
}

bool ReceiverPartialReloadEnabled() {
  // Both gates must be on: the general one alone does not enable the reload of receivers, nor does
  // the receivers' one.
  return metadata::PartialReloadGate().IsEnabled() && metadata::PartialReloadReceiversGate().IsEnabled();
}

}  // namespace quarnel::service
