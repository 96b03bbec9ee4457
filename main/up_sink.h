// The exporter's peer of a test that scrapes many targets told apart by
// their label "n": how many times each target's "up" point came with one
// value (1, the scrape succeeded; 0, the target was down).
//
//   UpSink down(0);
//   ... the agent exports to down.Base() ...
//   EXPECT_EQ(down.AtLeast(2), targets);  // every target reported down twice
#pragma once

#include <algorithm>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "tests/e2e/otlp_sink.h"

namespace quarnel::agenttest {

class UpSink {
 public:
  explicit UpSink(double value)
      : value_(value),
        sink_({.responder =
                   [this](const e2e::SinkRequest& r) {
                     Note(r.body);
                     return e2e::SinkReply{};
                   },
               .retain = false}) {}
  const std::string& Base() const { return sink_.Base(); }
  // The targets whose "up" point came with the value at least `times` times.
  size_t AtLeast(int times) {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(
        std::count_if(seen_.begin(), seen_.end(), [&](const auto& e) { return e.second >= times; }));
  }

 private:
  void Note(const std::string& body) {
    opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest req;
    if (!req.ParseFromString(body)) return;
    std::lock_guard lock(mu_);
    for (const auto& rm : req.resource_metrics()) {
      for (const auto& sm : rm.scope_metrics()) {
        for (const auto& m : sm.metrics()) {
          if (m.name() != "up") continue;
          for (const auto& p : m.gauge().data_points()) {
            if (p.as_double() != value_) continue;
            for (const auto& kv : p.attributes()) {
              if (kv.key() == "n") ++seen_[kv.value().string_value()];
            }
          }
        }
      }
    }
  }

  const double value_;
  std::mutex mu_;
  std::map<std::string, int> seen_;  // by label "n"
  e2e::OTLPSink sink_;               // last: its threads stop before the tallies go
};

}  // namespace quarnel::agenttest
