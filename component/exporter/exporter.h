// Exporter factories. Create functions take the context, settings and configuration (no next consumer).
//
//   auto f = exporter::NewFactory(component::MustNewType("otlp_http"), {[] { return component::NewConfig(Config{}); }},
//                                 {exporter::WithLogs(createLogs, component::StabilityLevel::Beta)});
#pragma once

#include "component/factory/pipeline_factory.h"

namespace quarnel::exporter {

// An exporter of batch type B: a component and a consumer of B.
template <class B>
using Exporter = component::factory::ConsumingComponent<B>;

struct ExporterKind {
  template <class B>
  using Comp = Exporter<B>;
  static constexpr bool kHasNext = false;
};

QUARNEL_PIPELINE_FACTORY_NAMES(ExporterKind)

}  // namespace quarnel::exporter

// The same kind with the profiles signal.
namespace quarnel::xexporter {

QUARNEL_PIPELINE_XFACTORY_NAMES(exporter::ExporterKind)

}  // namespace quarnel::xexporter
