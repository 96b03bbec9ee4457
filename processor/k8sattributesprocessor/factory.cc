/*
 * Builds the processor for traces, metrics, logs and profiles around one kind of worker,
 * KubernetesProcessor. A signal's create function calls Make, which checks the configuration,
 * obtains the worker and returns the start and shutdown hooks. Fn then wraps the worker as the
 * function that handles batches, and a helper joins both with the next consumer. Depending on a
 * feature gate, the worker is private to one processor or comes from a process-wide map keyed by
 * configuration, where pipelines can share it.
 */
#include "processor/k8sattributesprocessor/factory.h"

#include "consumer/tdatabatch/tdatabatch.h"
#include "internal/sharedcomponent/sharedcomponent.h"
#include "processor/k8sattributesprocessor/processor.h"
#include "processor/processorhelper/processorhelper.h"
#include "processor/processorhelper/xprocessorhelper/xprocessorhelper.h"

namespace quarnel::k8sattributesprocessor {

// Built on the first call and kept for the life of the process, so the reference may be held. C++
// makes this initialization happen once even with concurrent callers.
const component::Type& ComponentType() {
  static const component::Type type = component::MustNewType("k8s_attributes");
  return type;
}

namespace {

using tdatabatch::Resources;

// Works for the four batch types because Resources gives a common view of their resource lists.
// The closure holds a shared_ptr, so the worker lives as long as the function does. The signal is
// kept as a view, not copied: callers must pass text that outlives the closure, as the string
// literals below do.
template <class B>
processorhelper::ProcessFunc<B> Fn(std::shared_ptr<KubernetesProcessor> p, std::string_view signal) {
  return [p, signal](const Context& ctx, B batch) -> Result<B> {
    auto rs = Resources(batch);
    // The worker receives the resource's attributes, and the same batch is returned afterwards. It
    // is called once per resource, whatever number of records lies below; a batch without
    // resources passes straight through.
    for (int i = 0; i < rs.Len(); ++i) p->ProcessResource(ctx, rs.At(i).Resource().Attributes(), signal);
    return batch;
  };
}

std::shared_ptr<KubernetesProcessor> CreateKubernetesProcessor(const processor::Settings& set,
                                                               const component::ConfigPtr& cfg) {
  return std::make_shared<KubernetesProcessor>(set.telemetry, cfg);
}

// The process-wide shared instances, keyed by configuration record.
sharedcomponent::Map<component::ConfigPtr, KubernetesProcessor>& Shared() {
  // Allocated once and not freed, so the map stays usable while other static objects are being
  // destroyed at exit.
  static auto* m = new sharedcomponent::Map<component::ConfigPtr, KubernetesProcessor>();
  return *m;
}

// Delivers two results: the hooks as the return value and the worker through out. On failure out
// is not assigned, so callers must check the result before using it.
template <class B>
Result<processorhelper::Options> Make(const processor::Settings& set, const component::ConfigPtr& cfg,
                                      std::shared_ptr<KubernetesProcessor>& out) {
  // Checked before a worker is built or stored, so a record of another type leaves no entry in the
  // shared map.
  if (component::RecordOf<Config>(cfg) == nullptr) {
    return Error::New("configuration is not a k8s_attributes processor configuration record");
  }
  // Needed because Fn changes resource attributes; the pipeline must know this wherever a batch is
  // also given to another consumer.
  const consumer::Capabilities caps{.mutates_data = true};
  if (metadata::ShareProcessorBetweenPipelinesGate().IsEnabled()) {
    // The builder refers to set and cfg by reference, so it has to run within this call and must
    // not be kept.
    Result<std::shared_ptr<sharedcomponent::Component<KubernetesProcessor>>> shared = Shared().LoadOrStore(
        cfg, [&]() -> Result<std::shared_ptr<KubernetesProcessor>> { return CreateKubernetesProcessor(set, cfg); });
    if (!shared.ok()) return shared.error();
    // Data goes straight to the unwrapped worker, whereas start and shutdown below go through the
    // shared wrapper, which several pipelines may call. Calling the worker's own hooks here would
    // bypass it.
    out = (*shared)->Unwrap();
    auto s = *shared;
    return processorhelper::Options{.start = {[s](const Context& ctx, const std::shared_ptr<component::Host>& host) {
                                      return s->Start(ctx, host);
                                    }},
                                    .shutdown = {[s](const Context& ctx) { return s->Shutdown(ctx); }},
                                    .capabilities = caps};
  }
  out = CreateKubernetesProcessor(set, cfg);
  // A copy of the pointer for the hooks to capture. They then own a share of the worker and do not
  // depend on the caller's variable, which is gone by the time they run.
  auto p = out;
  return processorhelper::Options{
      .start = {[p](const Context& ctx, const std::shared_ptr<component::Host>& host) { return p->Start(ctx, host); }},
      .shutdown = {[p](const Context& ctx) { return p->Shutdown(ctx); }},
      .capabilities = caps};
}

// Make must come first, since it fills p, which Fn then captures. If it fails, next has not been
// moved from. The other three create functions follow the same steps with their own batch type and
// signal word.
Result<std::shared_ptr<processor::Traces>> CreateTracesProcessor(const Context& ctx, const processor::Settings& set,
                                                                 const component::ConfigPtr& cfg,
                                                                 consumer::ConsumerPtr<ttrace::Traces> next) {
  std::shared_ptr<KubernetesProcessor> p;
  Result<processorhelper::Options> o = Make<ttrace::Traces>(set, cfg, p);
  if (!o.ok()) return o.error();
  return processorhelper::NewTraces(ctx, set, cfg, std::move(next), Fn<ttrace::Traces>(p, "traces"), *o);
}

Result<std::shared_ptr<processor::Metrics>> CreateMetricsProcessor(const Context& ctx, const processor::Settings& set,
                                                                   const component::ConfigPtr& cfg,
                                                                   consumer::ConsumerPtr<tmetric::Metrics> next) {
  std::shared_ptr<KubernetesProcessor> p;
  Result<processorhelper::Options> o = Make<tmetric::Metrics>(set, cfg, p);
  if (!o.ok()) return o.error();
  return processorhelper::NewMetrics(ctx, set, cfg, std::move(next), Fn<tmetric::Metrics>(p, "metrics"), *o);
}

Result<std::shared_ptr<processor::Logs>> CreateLogsProcessor(const Context& ctx, const processor::Settings& set,
                                                             const component::ConfigPtr& cfg,
                                                             consumer::ConsumerPtr<tlog::Logs> next) {
  std::shared_ptr<KubernetesProcessor> p;
  Result<processorhelper::Options> o = Make<tlog::Logs>(set, cfg, p);
  if (!o.ok()) return o.error();
  return processorhelper::NewLogs(ctx, set, cfg, std::move(next), Fn<tlog::Logs>(p, "logs"), *o);
}

// Profiles are built by the separate xprocessorhelper, but share the worker and hooks in the same
// way.
Result<std::shared_ptr<xprocessor::Profiles>> CreateProfilesProcessor(const Context& ctx,
                                                                      const processor::Settings& set,
                                                                      const component::ConfigPtr& cfg,
                                                                      consumer::ConsumerPtr<tprofile::Profiles> next) {
  std::shared_ptr<KubernetesProcessor> p;
  Result<processorhelper::Options> o = Make<tprofile::Profiles>(set, cfg, p);
  if (!o.ok()) return o.error();
  return xprocessorhelper::NewProfiles(ctx, set, cfg, std::move(next), Fn<tprofile::Profiles>(p, "profiles"), *o);
}

}  // namespace

std::shared_ptr<xprocessor::Factory> NewFactory() {
  auto traces = [](const Context& ctx, const processor::Settings& set, component::ConfigPtr cfg,
                   consumer::ConsumerPtr<ttrace::Traces> next) {
    return CreateTracesProcessor(ctx, set, cfg, std::move(next));
  };
  auto metrics = [](const Context& ctx, const processor::Settings& set, component::ConfigPtr cfg,
                    consumer::ConsumerPtr<tmetric::Metrics> next) {
    return CreateMetricsProcessor(ctx, set, cfg, std::move(next));
  };
  auto logs = [](const Context& ctx, const processor::Settings& set, component::ConfigPtr cfg,
                 consumer::ConsumerPtr<tlog::Logs> next) {
    return CreateLogsProcessor(ctx, set, cfg, std::move(next));
  };
  auto profiles = [](const Context& ctx, const processor::Settings& set, component::ConfigPtr cfg,
                     consumer::ConsumerPtr<tprofile::Profiles> next) {
    return CreateProfilesProcessor(ctx, set, cfg, std::move(next));
  };
  // The default configuration is built when the factory asks for it, so its metadata list follows
  // the gates at that moment, not at registration. The alias k8sattributes is a second type name
  // beside the one from ComponentType.
  return xprocessor::NewFactory(ComponentType(), {[] { return component::NewConfig(CreateDefaultConfig()); }},
                                {.traces = {traces, component::StabilityLevel::Stable},
                                 .metrics = {metrics, component::StabilityLevel::Stable},
                                 .logs = {logs, component::StabilityLevel::Stable},
                                 .profiles = {profiles, component::StabilityLevel::Development},
                                 .deprecated_type_alias = component::MustNewType("k8sattributes")});
}

}  // namespace quarnel::k8sattributesprocessor
