// Processor factories. Create functions take the context, settings, configuration and the next consumer.
// The xprocessor namespace adds the profiles signal.
//
//   auto f = processor::NewFactory(component::MustNewType("batch"), {[] { return component::NewConfig(Config{}); }},
//                                  {.logs = {createLogs, component::StabilityLevel::Beta}});
#pragma once

#include "component/factory/pipeline_factory.h"

namespace quarnel::processor {

// A processor of batch type B: a component and a consumer of B.
template <class B>
using Processor = component::factory::ConsumingComponent<B>;
using ProcessorKind = component::factory::Kind<Processor, true>;

}  // namespace quarnel::processor

namespace quarnel {
QUARNEL_PIPELINE_KIND(processor, xprocessor, processor::ProcessorKind)
}  // namespace quarnel
