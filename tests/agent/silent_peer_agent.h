// The agent in front of a peer that accepts connections and never answers:
// its OTLP receiver (HTTP) feeds one pipeline exported by otlp_http to the
// silent peer.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/testing/rude_listener.h"
#include "internal/base/testing/tempdir.h"
#include "internal/httpserver/testing/curl_client.h"
#include "tests/agent/agent_process.h"

namespace quarnel::agenttest {

// The settings are more lines of the receiver's http protocol and of the
// exporter, as for OTLPToSink; `env` one more environment variable of the
// agent ("" for none). The directory, named after `name`, is kept when the
// test failed.
struct SilentPeerOptions {
  std::string name{};
  std::string signal{};
  std::string http_settings{};
  std::string exporter_settings{};
  std::string env{};
};

class SilentPeerAgent {
 public:
  explicit SilentPeerAgent(const SilentPeerOptions& o)
      : tmp_(o.name), port_(FreePort()), url_("http://127.0.0.1:" + std::to_string(port_) + "/v1/" + o.signal) {
    tmp_.KeepWhen(::testing::Test::HasFailure);
    const std::filesystem::path dir = tmp_.Path();
    const std::string config = (dir / "config.yaml").string();
    std::ofstream(config) << OTLPToSinkConfig({.http_port = port_,
                                               .http_settings = o.http_settings,
                                               .sink = "http://127.0.0.1:" + std::to_string(silent_.Port()),
                                               .exporter_settings = o.exporter_settings,
                                               .signals = {o.signal}});
    agent_ = std::make_unique<Background>(std::vector<std::string>{AGENT_BIN, "--config=file:" + config}, o.env,
                                          dir / "agent.log");
  }

  // Whether the peer listens, the agent started and its receiver answers
  // (any answer, within 30 s).
  bool Ready() {
    return silent_.Port() > 0 && agent_->Started() && Eventually([&] {
             return httpserver::testing::Perform({.url = url_, .body = "", .has_body = true, .timeout_s = 2}).status !=
                    0;
           });
  }
  Background& Process() { return *agent_; }
  const nettest::RudeListener& Peer() const { return silent_; }
  // The receiver's export path for the signal.
  const std::string& URL() const { return url_; }

 private:
  fstest::TempDir tmp_;
  nettest::RudeListener silent_{{.keep_open = true}};
  int port_;
  std::string url_;
  std::unique_ptr<Background> agent_;
};

}  // namespace quarnel::agenttest
