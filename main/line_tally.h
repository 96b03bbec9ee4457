// What a test's OTLP sink accepted of the numbered lines a log file held
// ("line N" bodies): each number once, and how many came again.
//
//   LineTally tally;
//   tally.Note(request.body);  // from the sink's responder
//   EXPECT_EQ(tally.Delivered(), 30000u);
//   EXPECT_EQ(tally.Repeats(), 0u);
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"

namespace quarnel::agenttest {

class LineTally {
 public:
  // Counts the "line N" records of an encoded logs export request.
  void Note(const std::string& body) {
    opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest req;
    if (!req.ParseFromString(body)) return;
    std::lock_guard lock(mu_);
    for (const auto& rl : req.resource_logs()) {
      for (const auto& sl : rl.scope_logs()) {
        for (const auto& lr : sl.log_records()) {
          const std::string& text = lr.body().string_value();
          if (text.rfind("line ", 0) != 0) continue;
          const auto n = static_cast<size_t>(std::atoi(text.c_str() + 5));
          if (n >= seen_.size()) seen_.resize(std::max(n + 1, seen_.size() * 2));
          if (seen_[n]) {
            ++repeats_;
          } else {
            seen_[n] = true;
            ++delivered_;
          }
        }
      }
    }
  }
  // The distinct line numbers noted.
  size_t Delivered() {
    std::lock_guard lock(mu_);
    return delivered_;
  }
  // The records noted again.
  size_t Repeats() {
    std::lock_guard lock(mu_);
    return repeats_;
  }

 private:
  std::mutex mu_;
  std::vector<bool> seen_;  // by line number
  size_t delivered_ = 0;
  size_t repeats_ = 0;
};

}  // namespace quarnel::agenttest
