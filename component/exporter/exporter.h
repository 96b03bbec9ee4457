// Exporter factories. Create functions take the context, settings and configuration (no next consumer).
// The xexporter namespace adds the profiles signal.
//
//   auto f = exporter::NewFactory(component::MustNewType("otlp_http"), {[] { return component::NewConfig(Config{}); }},
//                                 {.logs = {createLogs, component::StabilityLevel::Beta}});
#pragma once

#include "component/factory/pipeline_factory.h"

namespace quarnel::exporter {

// An exporter of batch type B: a component and a consumer of B.
template <class B>
using Exporter = component::factory::ConsumingComponent<B>;
using ExporterKind = component::factory::Kind<Exporter, false>;

}  // namespace quarnel::exporter

namespace quarnel {
QUARNEL_PIPELINE_KIND(exporter, xexporter, exporter::ExporterKind)
}  // namespace quarnel
