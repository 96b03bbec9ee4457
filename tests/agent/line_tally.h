// What a test's OTLP sink accepted of log records: how many a request
// held, and of the numbered lines a log file held ("line N" bodies) each
// number once, and how many came again.
//
//   LineTally tally;
//   tally.Note(request.body);  // from the sink's responder
//   EXPECT_EQ(tally.Delivered(), 30000u);
//   EXPECT_EQ(tally.Repeats(), 0u);
//
// And what the agent's log says it lost: the records holding a message and
// the sum of a count field of theirs (RecordsWith).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"

namespace quarnel::agenttest {

// Numbers seen: each once, and how many came again. Not locked: its owner
// holds a lock around it.
class NumberTally {
 public:
  void Note(size_t n) {
    if (n >= seen_.size()) seen_.resize(std::max(n + 1, seen_.size() * 2));
    if (seen_[n]) {
      ++repeats_;
    } else {
      seen_[n] = true;
      ++distinct_;
    }
  }
  // The distinct numbers noted.
  size_t Distinct() const { return distinct_; }
  // The numbers noted again.
  size_t Repeats() const { return repeats_; }

 private:
  std::vector<bool> seen_;  // by number
  size_t distinct_ = 0;
  size_t repeats_ = 0;
};

// The log records of an encoded logs export request (0 when it does not
// parse).
inline int LogRecordsIn(const std::string& body) {
  opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest req;
  if (!req.ParseFromString(body)) return 0;
  int n = 0;
  for (const auto& rl : req.resource_logs()) {
    for (const auto& sl : rl.scope_logs()) n += sl.log_records_size();
  }
  return n;
}

class LineTally {
 public:
  // Counts the "line N" records of an encoded logs export request: a body
  // that is the line, or a journal entry's map with the line as "MESSAGE".
  void Note(const std::string& body) {
    opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest req;
    if (!req.ParseFromString(body)) return;
    std::lock_guard lock(mu_);
    for (const auto& rl : req.resource_logs()) {
      for (const auto& sl : rl.scope_logs()) {
        for (const auto& lr : sl.log_records()) {
          const std::string* text = &lr.body().string_value();
          for (const auto& kv : lr.body().kvlist_value().values()) {
            if (kv.key() == "MESSAGE") text = &kv.value().string_value();
          }
          if (text->rfind("line ", 0) != 0) continue;
          lines_.Note(static_cast<size_t>(std::atoi(text->c_str() + 5)));
        }
      }
    }
  }
  // The distinct line numbers noted.
  size_t Delivered() {
    std::lock_guard lock(mu_);
    return lines_.Distinct();
  }
  // The records noted again.
  size_t Repeats() {
    std::lock_guard lock(mu_);
    return lines_.Repeats();
  }

 private:
  std::mutex mu_;
  NumberTally lines_;
};

// The agent's log lines holding `message`, and the sum of their `field`
// values ("dropped_items": the items they name).
struct RecordSum {
  int lines = 0;
  long total = 0;
};
inline RecordSum RecordsWith(const std::string& log, const std::string& message, const std::string& field) {
  RecordSum r;
  const std::regex value("\"" + field + "\":\\s*([0-9]+)");
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    at = end + 1;
    if (line.find(message) == std::string::npos) continue;
    ++r.lines;
    std::smatch m;
    if (std::regex_search(line, m, value)) r.total += std::atol(m[1].str().c_str());
  }
  return r;
}

}  // namespace quarnel::agenttest
