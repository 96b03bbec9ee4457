/*
 * Builds the factory that makes one processor per signal, all four running the same attribute
 * actions over the resources of a batch. Each create callback calls Make, which turns the
 * configuration into a ResourceProcessor or an error, then Fn, which wraps Process as the function
 * the helper library runs per batch. Creation stops at the first error, so no processor exists
 * with actions that failed to build.
 */
#include "processor/resourceprocessor/factory.h"

#include "consumer/tdatabatch/tdatabatch.h"
#include "processor/processorhelper/processorhelper.h"
#include "processor/processorhelper/xprocessorhelper/xprocessorhelper.h"

namespace quarnel::resourceprocessor {

const component::Type& ComponentType() {
  // A function-local static is built once, on the first call, and lives until the program ends, so
  // the returned reference stays valid.
  static const component::Type type = component::MustNewType("resource");
  return type;
}

namespace {

using tdatabatch::Resources;

struct ResourceProcessor {
  Logger logger;
  attraction::AttrProc attr_proc;

  template <class B>
  Result<B> Process(const Context& ctx, B batch) const {
    // rs is a view of the batch: edits made through it show in the batch returned below. A batch
    // with no resources passes through as it came.
    auto rs = Resources(batch);
    for (int i = 0; i < rs.Len(); ++i) attr_proc.Process(ctx, logger, rs.At(i).Resource().Attributes());
    return batch;
  }
};

Result<std::shared_ptr<const ResourceProcessor>> Make(const processor::Settings& set, const component::ConfigPtr& cfg) {
  const Config* rc = component::RecordOf<Config>(cfg);
  // Checked before rc is read, so a record of another kind ends in an error, not a null
  // dereference.
  if (rc == nullptr) return Error::New("configuration is not a resource processor configuration record");
  attraction::Settings s{.actions = rc->attributes};
  Result<attraction::AttrProc> ap = attraction::NewAttrProc(&s);
  if (!ap.ok()) return ap.error();
  return std::make_shared<const ResourceProcessor>(ResourceProcessor{set.telemetry.logger, std::move(ap).value()});
}

template <class B>
processorhelper::ProcessFunc<B> Fn(std::shared_ptr<const ResourceProcessor> p) {
  // Capturing p by value shares ownership, so the ResourceProcessor lives as long as a copy of
  // this function does.
  return [p](const Context& ctx, B b) { return p->Process<B>(ctx, std::move(b)); };
}

// Process edits attributes in place, so all four signals must declare that they change data.
const processorhelper::Options kMutates{.capabilities = consumer::Capabilities{.mutates_data = true}};

}  // namespace

std::shared_ptr<xprocessor::Factory> NewFactory() {
  auto traces = [](const Context& ctx, const processor::Settings& set, component::ConfigPtr cfg,
                   consumer::ConsumerPtr<ttrace::Traces> next) -> Result<std::shared_ptr<processor::Traces>> {
    auto p = Make(set, cfg);
    if (!p.ok()) return p.error();
    return processorhelper::NewTraces(ctx, set, cfg, std::move(next), Fn<ttrace::Traces>(*p), kMutates);
  };
  auto metrics = [](const Context& ctx, const processor::Settings& set, component::ConfigPtr cfg,
                    consumer::ConsumerPtr<tmetric::Metrics> next) -> Result<std::shared_ptr<processor::Metrics>> {
    auto p = Make(set, cfg);
    if (!p.ok()) return p.error();
    return processorhelper::NewMetrics(ctx, set, cfg, std::move(next), Fn<tmetric::Metrics>(*p), kMutates);
  };
  auto logs = [](const Context& ctx, const processor::Settings& set, component::ConfigPtr cfg,
                 consumer::ConsumerPtr<tlog::Logs> next) -> Result<std::shared_ptr<processor::Logs>> {
    auto p = Make(set, cfg);
    if (!p.ok()) return p.error();
    return processorhelper::NewLogs(ctx, set, cfg, std::move(next), Fn<tlog::Logs>(*p), kMutates);
  };
  auto profiles = [](const Context& ctx, const processor::Settings& set, component::ConfigPtr cfg,
                     consumer::ConsumerPtr<tprofile::Profiles> next) -> Result<std::shared_ptr<xprocessor::Profiles>> {
    auto p = Make(set, cfg);
    if (!p.ok()) return p.error();
    return xprocessorhelper::NewProfiles(ctx, set, cfg, std::move(next), Fn<tprofile::Profiles>(*p), kMutates);
  };
  // The default configuration has an empty action list, which Config::Validate rejects, so a user
  // must supply attributes.
  return xprocessor::NewFactory(ComponentType(), {[] { return component::NewConfig(Config{}); }},
                                {.traces = {traces, component::StabilityLevel::Beta},
                                 .metrics = {metrics, component::StabilityLevel::Beta},
                                 .logs = {logs, component::StabilityLevel::Beta},
                                 .profiles = {profiles, component::StabilityLevel::Development}});
}

}  // namespace quarnel::resourceprocessor
