// The OpAMP client contract the agent is written against, and the message
// records it exchanges with the server. Transports (WebSocket, HTTP
// polling) implement Client.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "config/confignet/confignet.h"
#include "config/configtls/configtls.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/queue.h"
#include "internal/nethttp/roundtripper.h"
#include "internal/opamp/uid.h"

namespace quarnel::opamp {

struct KeyValue {
  std::string key{};
  std::string value{};
  friend bool operator==(const KeyValue&, const KeyValue&) = default;
};

struct AgentDescription {
  std::vector<KeyValue> identifying_attributes{};
  std::vector<KeyValue> non_identifying_attributes{};
};

struct ComponentHealth {
  bool healthy = false;
  uint64_t start_time_unix_nano = 0;
  std::string last_error{};
  std::string status{};
  uint64_t status_time_unix_nano = 0;
  std::map<std::string, ComponentHealth> component_health_map{};
  friend bool operator==(const ComponentHealth&, const ComponentHealth&) = default;
};

struct AgentConfigFile {
  std::string body{};
  std::string content_type{};
};

struct EffectiveConfig {
  std::map<std::string, AgentConfigFile> config_map{};
};

struct ComponentDetails {
  std::vector<KeyValue> metadata{};
  std::map<std::string, ComponentDetails> sub_component_map{};
};

struct AvailableComponents {
  std::string hash{};  // 32 bytes
  std::map<std::string, ComponentDetails> components{};
};

enum class CommandType : int32_t { Restart = 0 };

struct ServerToAgentCommand {
  CommandType type = CommandType::Restart;
};

struct ServerErrorResponse {
  std::string error_message{};
};

struct CustomCapabilities {
  std::vector<std::string> capabilities{};
};

struct CustomMessage {
  std::string capability{};
  std::string type{};
  std::string data{};
};

// What one server message carries for the agent's message handler.
struct MessageData {
  std::optional<std::string> new_instance_uid{};  // the agent identification's bytes
  std::shared_ptr<const CustomMessage> custom_message{};
};

struct Callbacks {
  std::function<void(const Context&)> on_connect{};
  std::function<void(const Context&, const Error&)> on_connect_failed{};
  std::function<void(const Context&, const ServerErrorResponse&)> on_error{};
  std::function<std::optional<EffectiveConfig>(const Context&)> get_effective_config{};
  std::function<void(const Context&, const MessageData&)> on_message{};
  std::function<Error(const Context&, const ServerToAgentCommand&)> on_command{};
};

using HeaderFunc = std::function<nethttp::Header(const nethttp::Header&)>;

struct StartSettings {
  std::string opamp_server_url{};
  nethttp::Header header{};
  HeaderFunc header_func{};                             // may be empty
  std::shared_ptr<configtls::TLSContext> tls_config{};  // none: no TLS
  UID instance_uid{};
  Callbacks callbacks{};
  // When set, every connection is made through it instead of to the URL's host.
  std::function<Result<confignet::Socket>(const Context&)> dial{};
  // WebSocket heartbeats, sent only while the capabilities hold
  // ReportsHeartbeat: a message with only the identity once this long has
  // passed since the last message sent. Unset: 30 s; zero: none. The
  // server's connection settings replace it (their zero turns them off).
  std::optional<std::chrono::nanoseconds> heartbeat_interval{};
};

// Closed by the client once a pending custom message may be followed by another.
using SendSignal = std::shared_ptr<BoundedQueue<std::monostate>>;

// The custom-capability side of a client.
class CustomCapabilityClient {
 public:
  virtual ~CustomCapabilityClient() = default;
  virtual std::pair<SendSignal, Error> SendCustomMessage(const CustomMessage& message) = 0;
  virtual Error SetCustomCapabilities(const CustomCapabilities& capabilities) = 0;
};

class Client : public CustomCapabilityClient {
 public:
  virtual Error SetAgentDescription(const AgentDescription& description) = 0;
  virtual Error SetAvailableComponents(const AvailableComponents& components) = 0;
  virtual Error SetCapabilities(uint64_t capabilities) = 0;
  virtual Error SetHealth(const ComponentHealth& health) = 0;
  virtual Error UpdateEffectiveConfig(const Context& ctx) = 0;
  virtual Error Start(const Context& ctx, StartSettings settings) = 0;
  virtual Error Stop(const Context& ctx) = 0;
};

}  // namespace quarnel::opamp
