// An OTLP export traces request whose spans all carry one name, so that a
// test's sink can tally what it took of each request by that name:
//
//   sink.Post("/v1/traces", SpansRequest("s7", 50));
//   EXPECT_EQ(tally.spans.at("s7"), 50);
#pragma once

#include <cstdio>
#include <string>

#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"

namespace quarnel::agenttest {

// `spans` spans named `tag`, with the trace and span IDs of their numbers
// 1 to `spans`.
inline std::string SpansRequest(const std::string& tag, int spans) {
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest req;
  auto* ss = req.add_resource_spans()->add_scope_spans();
  for (int i = 0; i < spans; ++i) {
    auto* span = ss->add_spans();
    char id[17] = {};
    std::snprintf(id, sizeof id, "%016d", i + 1);
    span->set_trace_id(std::string(id, 16));
    span->set_span_id(std::string(id + 8, 8));
    span->set_name(tag);
  }
  return req.SerializeAsString();
}

}  // namespace quarnel::agenttest
