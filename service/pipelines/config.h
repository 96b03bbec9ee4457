// The service::pipelines section: per pipeline ID, the receivers that feed
// it, the processors it runs in order and the exporters it feeds.
#pragma once

#include <map>
#include <vector>

#include "cfgmap/codec.h"
#include "component/identity.h"
#include "internal/base/error.h"
#include "pipeline/pipeline.h"

namespace quarnel::service::pipelines {

struct PipelineConfig {
  std::vector<component::ID> receivers;   // key "receivers"
  std::vector<component::ID> processors;  // key "processors"
  std::vector<component::ID> exporters;   // key "exporters"

  static cfgmap::FieldList<PipelineConfig> Fields() {
    return {cfgmap::Field("receivers", &PipelineConfig::receivers)
                .Doc("The receivers (or connectors) that feed the pipeline, by component ID; at least one."),
            cfgmap::Field("processors", &PipelineConfig::processors)
                .Doc("The processors each batch goes through, in this order; an ID at most once."),
            cfgmap::Field("exporters", &PipelineConfig::exporters)
                .Doc("The exporters (or connectors) the pipeline feeds, by component ID; at least one.")};
  }

  // "must have at least one receiver", "must have at least one exporter",
  // "references processor %q multiple times"; the first failure only.
  Error Validate() const;
};

class Config : public std::map<pipeline::ID, PipelineConfig> {
 public:
  using std::map<pipeline::ID, PipelineConfig>::map;
  // Decodes the section: keys are pipeline IDs ("logs", "traces/app"), an
  // absent list is empty.
  Error Unmarshal(cfgmap::Conf& conf);
  // The entries, for the configuration walks (validation reaches every
  // pipeline's Validate through it, with the pipeline ID as the path).
  const std::map<pipeline::ID, PipelineConfig>& Elements() const { return *this; }
  // "service must have at least one pipeline" (unless service.AllowNoPipelines
  // is on); "pipeline %q: profiling signal support is at alpha level, gated
  // under the %q feature gate" while service.profilesSupport is off.
  Error Validate() const;
};

}  // namespace quarnel::service::pipelines
