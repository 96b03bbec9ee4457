/*
 * Decodes the pipelines section and rejects unusable settings, with the section-wide rules in
 * Config and the rules on one pipeline's lists in PipelineConfig, neither calling the other.
 */
#include "service/pipelines/config.h"

#include <set>

#include "service/internal/metadata/metadata.h"

namespace quarnel::service::pipelines {

Error PipelineConfig::Validate() const {
  if (receivers.empty()) return Error::New("must have at least one receiver");
  if (exporters.empty()) return Error::New("must have at least one exporter");
  std::set<component::ID> seen;
  for (const component::ID& id : processors) {
    // insert reports false for an ID already seen, so "batch" twice fails while "batch" and
    // "batch/2" pass.
    if (!seen.insert(id).second) return Errorf("references processor {} multiple times", Quote(id.String()));
  }
  return {};
}

Error Config::Unmarshal(cfgmap::Conf& conf) {
  std::map<pipeline::ID, PipelineConfig> decoded;
  // Decoding into a local map first leaves the current entries untouched when it fails.
  if (Error err = conf.Unmarshal(&decoded)) return err;
  std::map<pipeline::ID, PipelineConfig>::operator=(std::move(decoded));
  return {};
}

Error Config::Validate() const {
  if (!metadata::AllowNoPipelinesGate().IsEnabled() && empty()) {
    return Error::New("service must have at least one pipeline");
  }
  if (!metadata::ProfilesSupportGate().IsEnabled()) {
    for (const auto& [id, cfg] : *this) {
      if (id.Signal() == pipeline::Signal::Profiles()) {
        return Errorf("pipeline {}: profiling signal support is at alpha level, gated under the {} feature gate",
                      Quote(id.String()), Quote(metadata::ProfilesSupportGate().ID()));
      }
    }
  }
  return {};
}

}  // namespace quarnel::service::pipelines
