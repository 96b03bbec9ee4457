// Reading one sample out of a discovery metrics snapshot, for tests.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <thread>

#include "internal/promengine/discovery/metrics.h"

namespace quarnel::promengine::discovery::sdtest {

// The value of the gauge or counter sample of family name whose labels are
// exactly labels.
inline std::optional<double> SampleValue(const Metrics& m, std::string_view name, const MetricLabelPairs& labels = {}) {
  for (const MetricFamily& f : m.Snapshot()) {
    if (f.name != name) continue;
    for (const MetricPoint& p : f.points) {
      if (p.labels == labels) return p.value;
    }
  }
  return std::nullopt;
}

inline std::optional<MetricSummary> SummaryOf(const Metrics& m, std::string_view name,
                                              const MetricLabelPairs& labels = {}) {
  for (const MetricFamily& f : m.Snapshot()) {
    if (f.name != name) continue;
    for (const MetricSummary& s : f.summaries) {
      if (s.labels == labels) return s;
    }
  }
  return std::nullopt;
}

// Polls until pred holds, at most limit; returns whether it did.
template <typename Pred>
bool EventuallyTrue(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace quarnel::promengine::discovery::sdtest
