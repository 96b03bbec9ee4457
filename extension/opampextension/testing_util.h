// A recording OpAMP client for the extension's tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "internal/opamp/client.h"

namespace quarnel::opampextension {

// Records what is sent through it in public fields that a test reads back. The sent, announced and
// health lists grow under mu; the other members are plain writes without it, meant for one thread
// at a time.
class FakeClient final : public opamp::Client {
 public:
  std::pair<opamp::SendSignal, Error> SendCustomMessage(const opamp::CustomMessage& m) override {
    std::lock_guard lock(mu);
    sent.push_back(m);
    // The message is recorded before send_error is looked at, so a send that reports failure still
    // shows up in sent.
    return {std::make_shared<BoundedQueue<std::monostate>>(1), send_error};
  }
  Error SetCustomCapabilities(const opamp::CustomCapabilities& c) override {
    std::lock_guard lock(mu);
    // A refused announcement adds nothing to announced, unlike a failed send.
    if (capabilities_error) return capabilities_error;
    announced.push_back(c.capabilities);
    return {};
  }
  Error SetAgentDescription(const opamp::AgentDescription& d) override {
    description = d;
    return {};
  }
  Error SetAvailableComponents(const opamp::AvailableComponents& c) override {
    components = c;
    return {};
  }
  Error SetCapabilities(uint64_t c) override {
    capabilities = c;
    return {};
  }
  Error SetHealth(const opamp::ComponentHealth& h) override {
    std::lock_guard lock(mu);
    health.push_back(h);
    return {};
  }
  Error UpdateEffectiveConfig(const Context&) override {
    ++effective_updates;
    return {};
  }
  Error Start(const Context&, opamp::StartSettings s) override {
    settings = std::move(s);
    started = true;
    return {};
  }
  // started is not reset here, so a repeated Stop succeeds too.
  Error Stop(const Context&) override { return started ? Error() : Error::New("Cannot stop because not started"); }

  // Returns a copy made under the lock, so a test can loop over it while further reports arrive.
  std::vector<opamp::ComponentHealth> Health() {
    std::lock_guard lock(mu);
    return health;
  }

  std::mutex mu;
  std::vector<opamp::CustomMessage> sent;
  std::vector<std::vector<std::string>> announced;
  Error capabilities_error, send_error;
  opamp::AgentDescription description;
  std::optional<opamp::AvailableComponents> components;
  uint64_t capabilities = 0;
  std::vector<opamp::ComponentHealth> health;
  int effective_updates = 0;
  opamp::StartSettings settings;
  bool started = false;
};

}  // namespace quarnel::opampextension
