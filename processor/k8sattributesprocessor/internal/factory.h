// The processor's create functions with options (tests give options; the
// factory gives none).
#pragma once

#include <memory>
#include <vector>

#include "component/processor/processor.h"
#include "processor/k8sattributesprocessor/options.h"

namespace quarnel::k8sattributesprocessor {

// Declared only, which is enough for the shared_ptr below; code that uses the processor's members
// needs the full definition.
class KubernetesProcessor;

// Returns the processor itself with no place for an error, unlike the four functions below, which
// return a Result the caller has to check.
std::shared_ptr<KubernetesProcessor> CreateKubernetesProcessor(const processor::Settings& set,
                                                               const component::ConfigPtr& cfg,
                                                               std::vector<Option> options);
// The processor for traces hands its batches to next. The options are taken by value, so a caller
// may move its vector in.
Result<std::shared_ptr<processor::Traces>> CreateTracesProcessorWithOptions(const Context& ctx,
                                                                            const processor::Settings& set,
                                                                            const component::ConfigPtr& cfg,
                                                                            consumer::ConsumerPtr<ttrace::Traces> next,
                                                                            std::vector<Option> options);
// Same contract as for traces, with a consumer of metrics.
Result<std::shared_ptr<processor::Metrics>> CreateMetricsProcessorWithOptions(
    const Context& ctx, const processor::Settings& set, const component::ConfigPtr& cfg,
    consumer::ConsumerPtr<tmetric::Metrics> next, std::vector<Option> options);
// Same contract again, for logs.
Result<std::shared_ptr<processor::Logs>> CreateLogsProcessorWithOptions(const Context& ctx,
                                                                        const processor::Settings& set,
                                                                        const component::ConfigPtr& cfg,
                                                                        consumer::ConsumerPtr<tlog::Logs> next,
                                                                        std::vector<Option> options);
// Profiles use the xprocessor interface, while the other three signals use the types of the
// processor namespace.
Result<std::shared_ptr<xprocessor::Profiles>> CreateProfilesProcessorWithOptions(
    const Context& ctx, const processor::Settings& set, const component::ConfigPtr& cfg,
    consumer::ConsumerPtr<tprofile::Profiles> next, std::vector<Option> options);

}  // namespace quarnel::k8sattributesprocessor
