// Processor factories. Create functions take the context, settings, configuration and the next consumer.
//
//   auto f = processor::NewFactory(component::MustNewType("batch"), {[] { return component::NewConfig(Config{}); }},
//                                  {processor::WithLogs(createLogs, component::StabilityLevel::Beta)});
#pragma once

#include "component/factory/pipeline_factory.h"

namespace quarnel::processor {

// A processor of batch type B: a component and a consumer of B.
template <class B>
using Processor = component::factory::ConsumingComponent<B>;

struct ProcessorKind {
  template <class B>
  using Comp = Processor<B>;
  static constexpr bool kHasNext = true;
};

QUARNEL_PIPELINE_FACTORY_NAMES(ProcessorKind)

}  // namespace quarnel::processor

// The same kind with the profiles signal.
namespace quarnel::xprocessor {

QUARNEL_PIPELINE_XFACTORY_NAMES(processor::ProcessorKind)

}  // namespace quarnel::xprocessor
