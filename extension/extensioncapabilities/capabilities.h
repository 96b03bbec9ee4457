// Optional capabilities of an extension; the extensions manager tests each
// extension for each interface and calls only those that match.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "component/identity.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/plain.h"

namespace quarnel::extensioncapabilities {

// Extensions that must be started before this one and stopped after it.
class Dependent {
 public:
  virtual ~Dependent() = default;
  virtual std::vector<component::ID> Dependencies() const = 0;
};

// Told that the pipelines have all started, or are about to stop.
class PipelineWatcher {
 public:
  virtual ~PipelineWatcher() = default;
  virtual Error NotReady() = 0;
  virtual Error Ready() = 0;
};

// The configuration in its plain nested-map form (the form a configuration
// map converts to and is built from).
using ConfigMap = Plain::Map;

// A read-only view of the agent's configuration. Every read returns a new
// copy, so a reader may change what it receives.
class ConfigSnapshot {
 public:
  std::optional<ConfigMap> Effective() const { return effective_; }
  std::optional<ConfigMap> Unexpanded() const { return unexpanded_; }

 private:
  friend std::shared_ptr<const ConfigSnapshot> NewConfigSnapshot(std::optional<ConfigMap>, std::optional<ConfigMap>);
  ConfigSnapshot() = default;
  std::optional<ConfigMap> effective_;
  std::optional<ConfigMap> unexpanded_;
};

// Keeps private copies of both configurations (each may be absent).
std::shared_ptr<const ConfigSnapshot> NewConfigSnapshot(std::optional<ConfigMap> effective,
                                                        std::optional<ConfigMap> unexpanded);

class ConfigSnapshotWatcher {
 public:
  virtual ~ConfigSnapshotWatcher() = default;
  virtual Error NotifyConfigSnapshot(const Context& ctx, std::shared_ptr<const ConfigSnapshot> snapshot) = 0;
};

}  // namespace quarnel::extensioncapabilities
