// Optional capabilities of an extension; the extensions manager tests each
// extension for each interface and calls only those that match.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "cfgmap/conf.h"
#include "component/identity.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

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

// A read-only view of the agent's configuration. Each configuration is kept
// as a private copy and every read returns a new copy (made through the
// plain nested-map form), so a reader may change what it receives.
class ConfigSnapshot {
 public:
  // The effective configuration; none when the snapshot was made without.
  std::optional<cfgmap::Conf> Effective() const { return Copy(effective_); }
  // The configuration before reference expansion; none when made without.
  std::optional<cfgmap::Conf> Unexpanded() const { return Copy(unexpanded_); }

 private:
  friend std::shared_ptr<const ConfigSnapshot> NewConfigSnapshot(const std::optional<cfgmap::Conf>&,
                                                                 const std::optional<cfgmap::Conf>&);
  ConfigSnapshot() = default;
  static std::optional<cfgmap::Conf> Copy(const std::optional<cfgmap::Conf>& conf);

  std::optional<cfgmap::Conf> effective_;
  std::optional<cfgmap::Conf> unexpanded_;
};

// Keeps private copies of both configurations (each may be absent).
std::shared_ptr<const ConfigSnapshot> NewConfigSnapshot(const std::optional<cfgmap::Conf>& effective,
                                                        const std::optional<cfgmap::Conf>& unexpanded);

class ConfigSnapshotWatcher {
 public:
  virtual ~ConfigSnapshotWatcher() = default;
  virtual Error NotifyConfigSnapshot(const Context& ctx, std::shared_ptr<const ConfigSnapshot> snapshot) = 0;
};

}  // namespace quarnel::extensioncapabilities
