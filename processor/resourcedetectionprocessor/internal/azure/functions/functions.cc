/*
 * Wires the Azure Functions detector together from shared parts: the platform detector reads the
 * environment, and the bridge turns its result into a Detected after dropping the attributes
 * switched off in the section. Nothing is read until Detect runs.
 */
#include "processor/resourcedetectionprocessor/internal/azure/functions/functions.h"
#include "processor/resourcedetectionprocessor/internal/azure/functions/resource_attributes.inc"  // generated definitions

namespace quarnel::resourcedetectionprocessor::functions {

cfgmap::FieldList<Config> Config::Fields() {
  return {cfgmap::Field("resource_attributes", &Config::resource_attributes)
              .Doc("Which of the detector's resource attributes are set.")};
}

// The callback captures its own copy of the switches, because the detector outlives cfg, which is
// a local variable when NewDetector calls this.
std::shared_ptr<internal::Detector> NewDetectorWithEnv(Logger logger, const Config& cfg, bool fail_on_missing_metadata,
                                                       LookupEnv env) {
  return azureplatforms::NewBridgedDetector(
      std::move(logger), azureplatforms::NewFunctionsResourceDetector(std::move(env)),
      [ra = cfg.resource_attributes](tcommon::Resource res) { sdkbridge::RemoveDisabledAttributes(res, &ra); },
      fail_on_missing_metadata, "Azure Functions detector: not running on Azure Functions",
      "azure functions metadata unavailable");
}

Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings& set,
                                                        const internal::DetectorConfig& cfg,
                                                        bool fail_on_missing_metadata) {
  // Without a section of its own, the detector runs with the default switches.
  Config c = internal::SectionOrDefaults<Config>(cfg);
  return NewDetectorWithEnv(set.telemetry.logger, c, fail_on_missing_metadata, ProcessEnv);
}

}  // namespace quarnel::resourcedetectionprocessor::functions
