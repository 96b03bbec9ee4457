// Helpers of the health check tests: configuration decoding, a free port,
// a host that keeps status reports, requests through libcurl.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "cfgmap/yaml.h"
#include "component/componentstatus/status.h"
#include "extension/healthcheckextension/factory.h"
#include "internal/base/testing/ports.h"
#include "internal/httpserver/testing/curl_client.h"
#include "service/internal/testutil/configure.h"

namespace quarnel::healthcheckextension::testing {

// The configuration as the service makes it.
inline Result<Config> Configure(std::string_view yaml) {
  return service::testutil::ConfigureRecord<Config>(NewFactory(), yaml);
}

inline int FreePort() { return nettest::FreeLoopbackPort(); }

class ReportingHost final : public component::Host, public componentstatus::Reporter {
 public:
  component::Extensions GetExtensions() const override { return {}; }
  void Report(const componentstatus::Event& e) override {
    std::lock_guard l(mu_);
    statuses_.push_back(e.Status());
  }
  std::vector<componentstatus::Status> Statuses() const {
    std::lock_guard l(mu_);
    return statuses_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<componentstatus::Status> statuses_;
};

inline httpserver::testing::CurlResponse Get(const std::string& url, const std::string& method = "") {
  return httpserver::testing::Perform({.url = url, .method = method});
}

}  // namespace quarnel::healthcheckextension::testing
