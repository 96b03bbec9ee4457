// The test member's rule: the twin follows the legacy metric unless the
// user set the twin's `enabled`.
#include "internal/metadatagen/testdata/internal/metadata/metadata.h"

namespace quarnel::testmember::metadata {

void EnableTwinWithLegacy(MetricsBuilderConfig& cfg, const Logger& /*logger*/) {
  if (!cfg.metrics.test_twin.enabled_set_by_user) cfg.metrics.test_twin.enabled = cfg.metrics.test_legacy.enabled;
}

}  // namespace quarnel::testmember::metadata
