// The configuration of the Kubernetes objects receiver ("k8s_objects").
//
//   receivers:
//     k8s_objects:
//       auth_type: serviceAccount
//       storage: file_storage          # watch checkpoints survive restarts
//       objects:
//         - name: events
//           mode: watch
//           namespaces: [default]
//         - name: pods
//           mode: pull
//           interval: 15m
//           exclude_namespaces: [{regexp: ^kube-}]
//
// Validation texts: "invalid error_mode \"<m>\": must be one of 'propagate',
// 'ignore', or 'silent'", "interval must not be negative", "invalid mode:
// <m>", "objects[*].interval must not be negative", "the Exclude config can
// only be used with watch mode", "initial_delay can only be used with pull
// mode", "initial_delay must be less than interval", "resource_version cannot
// be set on an object when storage is configured for persistence",
// "include_initial_state can only be used with watch mode", "namespaces and
// exclude_namespaces cannot both be set at the same time", and, with
// storage, "objects[<i>] and objects[<j>] both watch <name> in <where>: they
// would share one checkpoint" (two watches of one resource name and
// namespace would resume from each other's versions).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cfgmap/conf.h"
#include "cfgmap/duration.h"
#include "component/identity.h"
#include "extension/references.h"
#include "internal/base/error.h"
#include "internal/k8sclient/client.h"
#include "internal/k8sclient/config.h"

namespace quarnel::k8sobjectsreceiver {

inline constexpr std::string_view kErrorModePropagate = "propagate";
inline constexpr std::string_view kErrorModeIgnore = "ignore";
inline constexpr std::string_view kErrorModeSilent = "silent";

// The cluster API settings, their keys at the receiver's level.
struct APIConfig : k8sclient::APIConfig {
  static cfgmap::FieldList<APIConfig> Fields();
};

// A namespace left out: an exact name or a pattern found anywhere in it.
struct NamespaceFilter {
  std::string strict{};
  std::string regexp{};
  static cfgmap::FieldList<NamespaceFilter> Fields();
  Error Validate() const;
};

struct K8sObjectsConfig {
  std::string name{};
  std::string group{};
  std::vector<std::string> namespaces{};
  std::vector<NamespaceFilter> exclude_namespaces{};
  std::string mode{};
  std::string label_selector{};
  std::string field_selector{};
  cfgmap::Duration interval{};
  cfgmap::Duration initial_delay{};
  std::string resource_version{};
  std::vector<std::string> exclude_watch_type{};

  static cfgmap::FieldList<K8sObjectsConfig> Fields();
};

struct Config {
  APIConfig api_config{};
  cfgmap::Duration interval{};
  std::vector<K8sObjectsConfig> objects{};
  std::optional<component::ID> storage{};
  std::string error_mode{};
  bool include_initial_state = false;
  std::optional<component::ID> k8s_leader_elector{};

  // Not configuration keys: a client for tests instead of one made from
  // the API settings (discovery, lists and watches alike).
  std::function<Result<std::shared_ptr<k8sclient::Client>>()> make_client{};
  // Also no key: how long Start waits for the discovery answer before it
  // returns and lets the receiver start once the answer comes.
  std::chrono::milliseconds discovery_wait{std::chrono::seconds(5)};

  static cfgmap::FieldList<Config> Fields();
  // `storage` names a storage extension the service runs.
  Error CheckReferences(const cfgmap::ReferenceContext& refs) const;
  // The first problem found.
  Error Validate() const;
};

// The defaults: auth_type serviceAccount, 5 requests a second, bursts of
// 10, error_mode propagate.
Config CreateDefaultConfig();

// The entries with their defaults filled: an empty mode is pull; a pull
// entry without interval takes the top-level one, or 1 hour.
std::vector<K8sObjectsConfig> EntriesWithDefaults(const Config& cfg);

}  // namespace quarnel::k8sobjectsreceiver
