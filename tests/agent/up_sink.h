// The exporter's peer of a test that scrapes targets told apart by their
// label "n": how many times each target's "up" point came with value 1
// (the scrape succeeded) and with value 0 (the target was down).
//
//   UpSink sink;
//   ... the agent exports to sink.Base() ...
//   EXPECT_EQ(sink.DownAtLeast(2), targets);  // every target reported down twice
//   EXPECT_EQ(sink.Of("healthy").second, 0);  // never down
//
// The times of the down points are kept for the targets named at
// construction only (a test watches one or two among thousands):
//
//   UpSink sink({"healthy"});
//   for (uint64_t t : sink.DownTimes("healthy")) ...
#pragma once

#include <algorithm>
#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "tests/e2e/otlp_sink.h"

namespace quarnel::agenttest {

class UpSink {
 public:
  explicit UpSink(std::set<std::string> timed = {})
      : timed_(std::move(timed)),
        sink_({.responder =
                   [this](const e2e::SinkRequest& r) {
                     Note(r.body);
                     return e2e::SinkReply{};
                   },
               .retain = false}) {}
  const std::string& Base() const { return sink_.Base(); }
  // The up points of target n: {of value 1, of value 0}.
  std::pair<int, int> Of(const std::string& n) {
    std::lock_guard lock(mu_);
    auto it = seen_.find(n);
    return it == seen_.end() ? std::pair<int, int>{0, 0} : it->second;
  }
  // The times (Unix ns) of the up points of value 0 of target n, as they
  // came: n must be one of the targets named at construction.
  std::vector<uint64_t> DownTimes(const std::string& n) {
    std::lock_guard lock(mu_);
    auto it = down_times_.find(n);
    return it == down_times_.end() ? std::vector<uint64_t>{} : it->second;
  }
  // The targets (those whose label starts with `prefix`) up at least
  // `times` times.
  size_t UpAtLeast(int times, std::string_view prefix = "") {
    return Count(prefix, [&](const std::pair<int, int>& t) { return t.first >= times; });
  }
  // The targets (those whose label starts with `prefix`) down at least
  // `times` times.
  size_t DownAtLeast(int times, std::string_view prefix = "") {
    return Count(prefix, [&](const std::pair<int, int>& t) { return t.second >= times; });
  }

 private:
  template <class Pred>
  size_t Count(std::string_view prefix, Pred pred) {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count_if(
        seen_.begin(), seen_.end(), [&](const auto& e) { return e.first.starts_with(prefix) && pred(e.second); }));
  }

  void Note(const std::string& body) {
    opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest req;
    if (!req.ParseFromString(body)) return;
    std::lock_guard lock(mu_);
    for (const auto& rm : req.resource_metrics()) {
      for (const auto& sm : rm.scope_metrics()) {
        for (const auto& m : sm.metrics()) {
          if (m.name() != "up") continue;
          for (const auto& p : m.gauge().data_points()) {
            for (const auto& kv : p.attributes()) {
              if (kv.key() != "n") continue;
              const std::string& n = kv.value().string_value();
              const bool up = p.as_double() == 1;
              std::pair<int, int>& t = seen_[n];
              ++(up ? t.first : t.second);
              if (!up && timed_.contains(n)) down_times_[n].push_back(p.time_unix_nano());
            }
          }
        }
      }
    }
  }

  const std::set<std::string> timed_;  // the targets whose down times are kept
  std::mutex mu_;
  std::map<std::string, std::pair<int, int>> seen_;  // by label "n": {up, down}
  std::map<std::string, std::vector<uint64_t>> down_times_;
  e2e::OTLPSink sink_;  // last: its threads stop before the tallies go
};

}  // namespace quarnel::agenttest
