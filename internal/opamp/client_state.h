// What both transports share: the agent's status as last set, which parts
// of it the server has not seen yet, the sequence numbers, the pending custom
// message, the handling of server messages, and the reconnect back-off.
//
// The status reports follow the protocol's compression rules: the first
// message of a connection (and every message after the server asks for the
// full state, or after a failed send) carries every status field; later
// messages only the sub-messages that changed, whole. `capabilities` and
// `instance_uid` are in every message.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include "internal/base/log.h"
#include "internal/opamp/client.h"
#include "internal/opamp/proto/opamp.pb.h"

namespace quarnel::opamp {

// Settings of a transport that the agent does not hand over in StartSettings.
struct ClientOptions {
  Logger logger{};
  // Reconnect back-off: the first wait, its bound, and the factor between two.
  std::chrono::nanoseconds initial_backoff = std::chrono::seconds(1);
  std::chrono::nanoseconds max_backoff = std::chrono::seconds(30);
  // HTTP only: the pause between two polls.
  std::chrono::nanoseconds polling_interval = std::chrono::seconds(30);
  // How long one connection attempt, handshake or request may take.
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(30);
};

// Exponential back-off with jitter: each wait is drawn within ±50 % of a
// value that doubles from initial up to max.
class Backoff {
 public:
  Backoff(std::chrono::nanoseconds initial, std::chrono::nanoseconds max);
  std::chrono::nanoseconds Next();
  void Reset() { current_ = initial_; }

 private:
  std::chrono::nanoseconds initial_, max_, current_;
  std::mt19937_64 rng_;
};

// "a custom message is already pending": SendCustomMessage while an earlier
// message has not been sent yet.
const Error& ErrCustomMessagePending();

// What a server message asks of the transport.
struct ServerReaction {
  bool unavailable = false;                               // disconnect (WebSocket) and wait
  std::optional<std::chrono::nanoseconds> retry_after{};  // the server's wait, when given
  Error command_error{};                                  // the agent's answer to a command (logged)
  // The heartbeat interval of the server's connection settings, when it
  // offered them (zero: no heartbeats).
  std::optional<std::chrono::nanoseconds> heartbeat_interval{};
};

class ClientState {
 public:
  // ---- the agent's side (any thread) ----
  Error SetAgentDescription(const AgentDescription& description);
  Error SetAvailableComponents(const AvailableComponents& components);
  Error SetCapabilities(uint64_t capabilities);
  Error SetHealth(const ComponentHealth& health);
  Error UpdateEffectiveConfig();
  Error SetCustomCapabilities(const CustomCapabilities& capabilities);
  std::pair<SendSignal, Error> SendCustomMessage(const CustomMessage& message);

  // ---- the transport's side ----
  // Called (without the state's lock) whenever something becomes pending.
  void SetWake(std::function<void()> wake);
  void SetCallbacks(Callbacks callbacks, const UID& uid);
  const Callbacks& GetCallbacks() const { return callbacks_; }
  bool HasPending() const;
  // The next message holds every status field.
  void MarkFullState();
  // The next message: the pending parts (all of them after MarkFullState),
  // with its sequence number; pending parts are cleared.
  wire::AgentToServer Next(const Context& ctx);
  // A message with only the identity, sequence number and capabilities (an
  // HTTP poll), or with agent_disconnect set.
  wire::AgentToServer Poll();
  wire::AgentToServer Disconnect();
  // Runs the callbacks a server message calls for.
  ServerReaction Process(const Context& ctx, const wire::ServerToAgent& message);
  UID InstanceUID() const;
  uint64_t Capabilities() const;

 private:
  enum Part : uint32_t {
    kDescription = 1,
    kHealth = 2,
    kEffectiveConfig = 4,
    kComponentsHash = 8,
    kComponentsFull = 16,
    kCustomCapabilities = 32,
    kCustomMessage = 64,
    kAll = kDescription | kHealth | kEffectiveConfig | kComponentsHash | kCustomCapabilities,
  };
  void Mark(uint32_t parts);
  wire::AgentToServer Header();  // under mu_

  mutable std::mutex mu_;
  std::function<void()> wake_;
  Callbacks callbacks_;
  UID uid_{};
  uint64_t sequence_num_ = 0;
  uint64_t capabilities_ = 0;
  uint32_t pending_ = kAll;
  std::optional<AgentDescription> description_;
  std::optional<ComponentHealth> health_;
  std::optional<AvailableComponents> components_;
  std::optional<CustomCapabilities> custom_capabilities_;
  std::optional<CustomMessage> custom_message_;
  SendSignal custom_signal_;
};

// The record-keeping half of a transport: every setter of Client goes to the
// state; the transport adds Start and Stop.
class ClientBase : public Client {
 public:
  std::pair<SendSignal, Error> SendCustomMessage(const CustomMessage& message) override {
    return state_.SendCustomMessage(message);
  }
  Error SetCustomCapabilities(const CustomCapabilities& capabilities) override {
    return state_.SetCustomCapabilities(capabilities);
  }
  Error SetAgentDescription(const AgentDescription& description) override {
    return state_.SetAgentDescription(description);
  }
  Error SetAvailableComponents(const AvailableComponents& components) override {
    return state_.SetAvailableComponents(components);
  }
  Error SetCapabilities(uint64_t capabilities) override { return state_.SetCapabilities(capabilities); }
  Error SetHealth(const ComponentHealth& health) override { return state_.SetHealth(health); }
  Error UpdateEffectiveConfig(const Context&) override { return state_.UpdateEffectiveConfig(); }

 protected:
  ClientState state_;
};

// The headers of a connection or request: the fixed ones, then what the
// header function makes of them.
nethttp::Header ConnectionHeaders(const StartSettings& settings);

// A Retry-After value in seconds; an HTTP date or anything else gives none.
std::optional<std::chrono::nanoseconds> ParseRetryAfter(std::string_view value);

// "cannot stop because not started"
const Error& ErrNotStarted();

}  // namespace quarnel::opamp
