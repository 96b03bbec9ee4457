/*
 * Keeps the agent's last reported values with a bit mask of the parts still to be sent, and turns
 * them into outgoing messages. Status setters store a value under mu_, release it, then go through
 * Mark, which sets bits and runs the wake function. Next swaps the mask for zero and builds one
 * message from it; Process reads a server message, runs callbacks and may set bits again. Next,
 * Poll and Disconnect draw sequence numbers from one counter through Header. Callbacks run with
 * mu_ released, so they may call the setters.
 */
#include "internal/opamp/client_state.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/opamp/wire.h"

namespace quarnel::opamp {

Backoff::Backoff(std::chrono::nanoseconds initial, std::chrono::nanoseconds max)
    : initial_(initial), max_(std::max(initial, max)), current_(initial), rng_(std::random_device{}()) {}

std::chrono::nanoseconds Backoff::Next() {
  const auto base = current_;
  // Only the unjittered value doubles and is capped; jitter comes afterwards. With 1 s and 30 s
  // the bases run 1, 2, 4, 8, 16, 30, 30, and a base of 30 s gives a wait between 15 s and 45 s.
  current_ = std::min(max_, current_ * 2);
  std::uniform_real_distribution<double> jitter(0.5, 1.5);
  return std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(base.count()) * jitter(rng_)));
}

const Error& ErrCustomMessagePending() {
  static const Error err = Error::Sentinel("a custom message is already pending");
  return err;
}

void ClientState::Mark(uint32_t parts) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    pending_ |= parts;
    // Copied under the lock but called outside it: mu_ is not recursive, so a wake that calls
    // HasPending would otherwise deadlock.
    wake = wake_;
  }
  if (wake) wake();
}

Error ClientState::SetAgentDescription(const AgentDescription& description) {
  {
    std::lock_guard lock(mu_);
    if (description_ && description_->identifying_attributes == description.identifying_attributes &&
        description_->non_identifying_attributes == description.non_identifying_attributes) {
      return {};
    }
    description_ = description;
  }
  // Mark locks mu_ itself, so the block above has to end first. A Next running in between may send
  // the new value twice but cannot miss it.
  Mark(kDescription);
  return {};
}

Error ClientState::SetAvailableComponents(const AvailableComponents& components) {
  {
    std::lock_guard lock(mu_);
    components_ = components;
  }
  Mark(kComponentsHash);
  return {};
}

Error ClientState::SetCapabilities(uint64_t capabilities) {
  std::lock_guard lock(mu_);
  capabilities_ = capabilities;  // in every message; a change alone needs no report of its own
  return {};
}

Error ClientState::SetHealth(const ComponentHealth& health) {
  {
    std::lock_guard lock(mu_);
    if (health_ == health) return {};
    health_ = health;
  }
  Mark(kHealth);
  return {};
}

Error ClientState::UpdateEffectiveConfig() {
  // Nothing is stored here: Next fetches the config through the callback, so several calls before
  // one Next yield one report with the newest config.
  Mark(kEffectiveConfig);
  return {};
}

Error ClientState::SetCustomCapabilities(const CustomCapabilities& capabilities) {
  {
    std::lock_guard lock(mu_);
    if (custom_capabilities_ && custom_capabilities_->capabilities == capabilities.capabilities) return {};
    custom_capabilities_ = capabilities;
  }
  Mark(kCustomCapabilities);
  return {};
}

std::pair<SendSignal, Error> ClientState::SendCustomMessage(const CustomMessage& message) {
  {
    std::lock_guard lock(mu_);
    const std::vector<std::string> none;
    const std::vector<std::string>& names = custom_capabilities_ ? custom_capabilities_->capabilities : none;
    if (std::find(names.begin(), names.end(), message.capability) == names.end()) {
      return {nullptr, Error::New(fmt::format("custom capability {} is not set", Quote(message.capability)))};
    }
    if (custom_message_) {
      // Made on the first refusal and shared by later ones. Nothing is pushed into it; Next closes
      // it once the waiting message is taken.
      if (!custom_signal_) custom_signal_ = std::make_shared<BoundedQueue<std::monostate>>(1);
      return {custom_signal_, ErrCustomMessagePending()};
    }
    custom_message_ = message;
  }
  // This bit is outside kAll and Next does not test it; it serves to make HasPending true and wake
  // the transport.
  Mark(kCustomMessage);
  return {nullptr, {}};
}

void ClientState::SetWake(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

void ClientState::SetCallbacks(Callbacks callbacks, const UID& uid) {
  std::lock_guard lock(mu_);
  // Next and Process read callbacks_ without mu_, so this has to happen before either runs.
  callbacks_ = std::move(callbacks);
  uid_ = uid;
}

bool ClientState::HasPending() const {
  std::lock_guard lock(mu_);
  return pending_ != 0;
}

void ClientState::MarkFullState() { Mark(kAll); }

UID ClientState::InstanceUID() const {
  std::lock_guard lock(mu_);
  return uid_;
}

uint64_t ClientState::Capabilities() const {
  std::lock_guard lock(mu_);
  return capabilities_;
}

wire::AgentToServer ClientState::Header() {
  wire::AgentToServer msg;
  msg.set_instance_uid(std::string(reinterpret_cast<const char*>(uid_.data()), uid_.size()));
  msg.set_sequence_num(sequence_num_++);
  msg.set_capabilities(capabilities_);
  return msg;
}

wire::AgentToServer ClientState::Next(const Context& ctx) {
  uint32_t parts = 0;
  wire::AgentToServer msg;
  SendSignal signal;
  {
    std::lock_guard lock(mu_);
    // Taken and cleared in one step under the lock, so a bit set from here on belongs to the
    // following message.
    parts = std::exchange(pending_, 0);
    msg = Header();
    if ((parts & kDescription) && description_) ToWire(*description_, *msg.mutable_agent_description());
    if ((parts & kHealth) && health_) ToWire(*health_, *msg.mutable_health());
    if ((parts & (kComponentsHash | kComponentsFull)) && components_) {
      ToWire(*components_, (parts & kComponentsFull) != 0, *msg.mutable_available_components());
    }
    if ((parts & kCustomCapabilities) && custom_capabilities_) {
      ToWire(*custom_capabilities_, *msg.mutable_custom_capabilities());
    }
    if (custom_message_) {
      ToWire(*custom_message_, *msg.mutable_custom_message());
      custom_message_.reset();
      // Detached together with the message, so a sender refused later gets a fresh queue. Whoever
      // wakes on the close finds the slot already empty.
      signal = std::exchange(custom_signal_, nullptr);
    }
  }
  if (signal) signal->Close();
  // The agent's lock is taken by the callback: never under ours.
  if ((parts & kEffectiveConfig) && callbacks_.get_effective_config) {
    if (std::optional<EffectiveConfig> ec = callbacks_.get_effective_config(ctx)) {
      ToWire(*ec, *msg.mutable_effective_config());
    }
  }
  return msg;
}

wire::AgentToServer ClientState::Poll() {
  std::lock_guard lock(mu_);
  return Header();
}

wire::AgentToServer ClientState::Disconnect() {
  std::lock_guard lock(mu_);
  wire::AgentToServer msg = Header();
  msg.mutable_agent_disconnect();
  return msg;
}

ServerReaction ClientState::Process(const Context& ctx, const wire::ServerToAgent& message) {
  ServerReaction reaction;
  if (message.has_error_response()) {
    const wire::ServerErrorResponse& er = message.error_response();
    if (er.type() == wire::ServerErrorResponseType_Unavailable) {
      reaction.unavailable = true;
      if (er.has_retry_info()) {
        // Clamped before the cast, as a value above INT64_MAX would turn into a negative wait.
        reaction.retry_after = std::chrono::nanoseconds(
            static_cast<int64_t>(std::min<uint64_t>(er.retry_info().retry_after_nanoseconds(), INT64_MAX)));
      }
    }
    if (callbacks_.on_error) callbacks_.on_error(ctx, ServerErrorResponse{.error_message = er.error_message()});
    return reaction;  // an error response carries nothing else
  }
  if (message.has_command()) {
    uint64_t capabilities = 0;
    {
      std::lock_guard lock(mu_);
      capabilities = capabilities_;
    }
    // A command comes alone; restarts only reach an agent that accepts them.
    if ((capabilities & kAgentAcceptsRestartCommand) != 0 && callbacks_.on_command) {
      ServerToAgentCommand command{.type = static_cast<CommandType>(message.command().type())};
      reaction.command_error = callbacks_.on_command(ctx, command);
    }
    return reaction;
  }
  if (message.has_connection_settings() && message.connection_settings().has_opamp()) {
    // The bound is 9,223,372,036 s, the most whole seconds that int64_t nanoseconds can hold; more
    // would overflow in the conversion below.
    const uint64_t seconds = std::min<uint64_t>(message.connection_settings().opamp().heartbeat_interval_seconds(),
                                                uint64_t{INT64_MAX} / 1'000'000'000);
    reaction.heartbeat_interval = std::chrono::seconds(static_cast<int64_t>(seconds));
  }
  uint32_t parts = 0;
  if (message.flags() & kServerToAgentReportFullState) parts |= kAll;
  if (message.flags() & kServerToAgentReportAvailableComponents) parts |= kComponentsFull;
  MessageData data;
  if (message.has_agent_identification()) {
    const std::string& bytes = message.agent_identification().new_instance_uid();
    data.new_instance_uid = bytes;
    if (Result<UID> uid = UIDFromBytes(bytes); uid.ok()) {
      std::lock_guard lock(mu_);
      uid_ = *uid;
    }
  }
  if (message.has_custom_message()) {
    data.custom_message = std::make_shared<const CustomMessage>(FromWire(message.custom_message()));
  }
  if ((data.new_instance_uid || data.custom_message) && callbacks_.on_message) callbacks_.on_message(ctx, data);
  // Comes after uid_ is updated, so a full report requested along with a new identity already
  // carries that identity.
  if (parts != 0) Mark(parts);
  return reaction;
}

nethttp::Header ConnectionHeaders(const StartSettings& settings) {
  // The function's result replaces the fixed headers entirely; it has to copy its input to keep
  // them.
  return settings.header_func ? settings.header_func(settings.header) : settings.header;
}

std::optional<std::chrono::nanoseconds> ParseRetryAfter(std::string_view value) {
  // Nine digits give at most 999,999,999 s, which still fits in int64_t nanoseconds; ten digits
  // might not.
  if (value.empty() || value.size() > 9) return std::nullopt;
  int64_t seconds = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    seconds = seconds * 10 + (c - '0');
  }
  return std::chrono::seconds(seconds);
}

const Error& ErrNotStarted() {
  static const Error err = Error::Sentinel("cannot stop because not started");
  return err;
}

}  // namespace quarnel::opamp
