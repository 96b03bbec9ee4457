// Test helpers of the log receivers: configuration sections from YAML, a
// consumer that keeps what it receives, and a host without extensions.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "cfgmap/testing/conf.h"
#include "cfgmap/yaml.h"
#include "component/component.h"
#include "component/config.h"

namespace quarnel::receivertest {

inline cfgmap::Conf ConfOf(std::string_view text) { return cfgmap::testing::ConfFromYAML(text); }

struct LogSink {
  std::mutex mu;
  std::vector<tlog::Logs> got;
  consumer::ConsumerPtr<tlog::Logs> Consumer() {
    return *consumer::NewLogs([this](const Context&, tlog::Logs ld) {
      std::lock_guard lock(mu);
      got.push_back(ld);
      return Error();
    });
  }
  int64_t Records() {
    std::lock_guard lock(mu);
    int64_t n = 0;
    for (auto& ld : got) n += ld.LogRecordCount();
    return n;
  }
};

class EmptyHost final : public component::Host {
 public:
  component::Extensions GetExtensions() const override { return {}; }
};

}  // namespace quarnel::receivertest
