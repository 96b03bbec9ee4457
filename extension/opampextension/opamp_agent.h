// The opamp extension's running agent: identity and description, the
// hand-over to the OpAMP client, effective configuration, available
// components, health, server commands and custom capabilities.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cfgmap/conf.h"
#include "component/componentstatus/status.h"
#include "extension/extension.h"
#include "extension/extensioncapabilities/capabilities.h"
#include "extension/opampextension/config.h"
#include "extension/opampextension/custom_capability.h"
#include "internal/opamp/client.h"
#include "pkg/status/status.h"

namespace quarnel::opampextension {

// The build's component modules by kind: component type to builder reference.
struct ModuleInfos {
  std::map<std::string, std::string> receiver{};
  std::map<std::string, std::string> processor{};
  std::map<std::string, std::string> exporter{};
  std::map<std::string, std::string> extension{};
  std::map<std::string, std::string> connector{};
};

// Offered by a host that can list the build's component modules.
class ModuleInfoHost {
 public:
  virtual ~ModuleInfoHost() = default;
  virtual ModuleInfos GetModuleInfos() const = 0;
};

// Makes the OpAMP client for a server record (WebSocket or HTTP polling).
using ClientMaker = std::function<Result<std::shared_ptr<opamp::Client>>(const OpAMPServer&, const Logger&)>;

// The platform facts the description and the parent-process watch need.
struct Platform {
  std::function<Result<std::string>()> hostname{};
  // Platform name and version ("debian", "12").
  std::function<Result<std::pair<std::string, std::string>>()> platform_info{};
  std::function<Result<bool>(int32_t pid)> process_exists{};
  std::function<Error()> send_hangup{};  // SIGHUP to this process
};
Platform DefaultPlatform();

struct AgentOptions {
  Platform platform = DefaultPlatform();
};

class OpampAgent final : public extension::Extension,
                         public extensioncapabilities::Dependent,
                         public extensioncapabilities::ConfigSnapshotWatcher,
                         public extensioncapabilities::PipelineWatcher,
                         public componentstatus::Watcher,
                         public CustomCapabilityRegistry {
 public:
  ~OpampAgent() override;

  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override;
  Error Shutdown(const Context& ctx) override;
  std::vector<component::ID> Dependencies() const override;
  Error NotifyConfigSnapshot(const Context& ctx,
                             std::shared_ptr<const extensioncapabilities::ConfigSnapshot> snapshot) override;
  Error Ready() override;
  Error NotReady() override;
  void ComponentStatusChanged(const componentstatus::InstanceID& source, const componentstatus::Event& event) override;
  Result<std::shared_ptr<CustomCapabilityHandler>> Register(const std::string& capability,
                                                            const CustomCapabilityRegisterOptions& opts = {}) override;

  // Exposed for tests of the agent's parts.
  const opamp::UID& InstanceUID() const { return instance_uid_; }
  const opamp::AgentDescription& GetAgentDescription() const { return agent_description_; }
  const std::optional<opamp::AvailableComponents>& GetAvailableComponents() const { return available_components_; }
  std::optional<opamp::EffectiveConfig> ComposeEffectiveConfig() const;
  void OnMessage(const Context& ctx, const opamp::MessageData& msg);
  Error OnCommand(const Context& ctx, const opamp::ServerToAgentCommand& command);

 private:
  friend Result<std::shared_ptr<OpampAgent>> NewOpampAgent(const Config&, const extension::Settings&,
                                                           const ClientMaker&, const AgentOptions&);
  OpampAgent() = default;

  struct EventSourcePair {
    componentstatus::InstanceID source;
    componentstatus::Event event;
  };

  // Leaves an Authorization header out of the connection's headers (fixed
  // and made by the authenticator) unless the configuration allows it; logs
  // a warning either way.
  void GuardAuthorization(nethttp::Header& header, opamp::HeaderFunc& header_func);
  Error CreateAgentDescription();
  std::string GetOSDescription() const;
  void UpdateAgentIdentity(const opamp::UID& uid);
  void InitAvailableComponents(const ModuleInfos& infos);
  void InitHealthReporting();
  void SetHealth(opamp::ComponentHealth health);
  void ComponentHealthEventLoop(std::stop_token stop);
  void StatusAggregatorEventLoop(std::stop_token stop, std::shared_ptr<status::SubscriptionQueue> queue,
                                 status::UnsubscribeFunc unsubscribe);

  Config cfg_;
  Logger logger_;
  Platform platform_;
  std::string service_name_, service_version_, service_instance_id_;
  std::map<std::string, std::string> resource_attrs_;
  opamp::UID instance_uid_{};
  mutable std::shared_mutex eclk_;
  std::optional<cfgmap::Conf> effective_config_, raw_config_;
  std::function<void(const componentstatus::Event&)> report_func_;
  opamp::AgentDescription agent_description_;
  std::optional<opamp::AvailableComponents> available_components_;
  std::shared_ptr<opamp::Client> opamp_client_;
  std::shared_ptr<CapabilityRegistry> custom_capability_registry_;
  std::unique_ptr<status::Aggregator> status_aggregator_;
  uint64_t start_time_unix_nano_ = 0;
  Context lifetime_ctx_ = Context::Background();
  Context::CancelFunc lifetime_cancel_;

  // The component status hand-over: one pair at a time, taken by the
  // component-health task; ready_ opens the gate for held pairs.
  std::mutex health_mu_;
  std::condition_variable_any health_cv_;
  std::optional<EventSourcePair> slot_;
  uint64_t taken_ = 0, offered_ = 0;
  bool queue_exists_ = false, queue_closed_ = false, ready_ = false;

  std::jthread status_subscription_task_, component_health_task_, ppid_task_;
};

Result<std::shared_ptr<OpampAgent>> NewOpampAgent(const Config& cfg, const extension::Settings& set,
                                                  const ClientMaker& make_client, const AgentOptions& opts = {});

// The SHA-256 over "receiver:" type "=" ref ";" ... "connector:" ...
std::string GenerateAvailableComponentsHash(const ModuleInfos& infos);

// The configuration as the server may see it: every value under a key
// `headers`, and every value (not section) under a key naming a credential
// (password, secret, token, api_key, private_key ... but not *_file or
// *_path), becomes "[REDACTED]"; the password of every URL
// ("scheme://user:password@host") is masked.
Plain RedactForServer(const Plain& value);

// YAML text of a plain value: mapping keys sorted, four-space indentation.
std::string WriteYAML(const Plain& value);

}  // namespace quarnel::opampextension
