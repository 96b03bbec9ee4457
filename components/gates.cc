/*
 * Puts the feature gates of the linked libraries and components into the process-wide registry, in
 * one unconditional run of calls. A package is reached either through the accessor of a single
 * gate or through its own RegisterGates. Since nothing here looks at a configuration, the set of
 * known gates does not depend on which components one uses.
 */
#include "internal/filter/filtermatcher/gates.h"
#include "cfgmap/conf.h"
#include "components/components.h"
#include "config/confighttp/client.h"
#include "exporter/exporterhelper/queuebatch/config.h"
#include "extension/healthcheckextension/config.h"
#include "extension/opampextension/config.h"
#include "lumbra/fileconsumer/internal/metadata/metadata.h"
#include "lumbra/internal/metadata/metadata.h"
#include "pkg/experimentalmetricmetadata/entity_events.h"
#include "pkg/translator/azurelogs/azurelogs.h"
#include "processor/filterprocessor/factory.h"
#include "processor/k8sattributesprocessor/internal/metadata/metadata.h"
#include "processor/resourcedetectionprocessor/factory.h"
#include "processor/transformprocessor/internal/metadata/metadata.h"
#include "receiver/apachereceiver/internal/metadata/metadata.h"
#include "receiver/hostmetricsreceiver/factory.h"
#include "receiver/kafkametricsreceiver/internal/metadata/metadata.h"
#include "receiver/kubeletstatsreceiver/internal/metadata/metadata.h"
#include "receiver/postgresqlreceiver/internal/metadata/metadata.h"
#include "receiver/prometheusreceiver/factory.h"
#include "receiver/receiverhelper/obsreport.h"
#include "receiver/windowseventlogreceiver/factory.h"
#include "service/internal/metadata/metadata.h"
#include "tdata/internal/pool.h"
#include "tsl/internal/metadata/metadata.h"

namespace quarnel::components {

// An accessor is called for its side effect, the registration, so its returned gate is cast to
// void. Calling the function again is harmless: gates_test.cc runs it twice and expects the same
// ids.
void RegisterGates() {
  // The libraries under the components.
  (void)cfgmap::MergeAppendGate();
  service::metadata::RegisterGates();
  (void)confighttp::PrioritizeNewKeepaliveGate();
  (void)tdata::UseProtoPoolingGate();
  (void)queuebatch::QueueBatchEnabledGate();
  (void)receiverhelper::NewReceiverMetricsGate();
  (void)experimentalmetricmetadata::UseEntityEventLayoutGate();
  // These packages register their gates through one function, so a gate added inside one of them
  // needs no new line here as long as that function covers it.
  lumbra::metadata::RegisterGates();
  fileconsumer::metadata::RegisterGates();
  tsl::metadata::RegisterGates();
  filtermatcher::RegisterGates();
  azurelogs::RegisterGates();
  // The components of the table.
  (void)windowseventlogreceiver::DomainControllersAutodiscoveryGate();
  // Not every component of the table has a line: batchprocessor and redisreceiver, for instance,
  // have none. The test compares gate ids, not components, so it is a gate defined in the sources
  // that calls for a line.
  hostmetricsreceiver::RegisterGates();
  prometheusreceiver::RegisterGates();
  kafkametricsreceiver::metadata::RegisterGates();
  postgresqlreceiver::metadata::RegisterGates();
  apachereceiver::metadata::RegisterGates();
  kubeletstatsreceiver::metadata::RegisterGates();
  filterprocessor::RegisterGates();
  resourcedetectionprocessor::RegisterGates();
  k8sattributesprocessor::metadata::RegisterGates();
  transformprocessor::metadata::RegisterGates();
  (void)healthcheckextension::UseComponentStatusGate();
  (void)opampextension::RemoteRestartsGate();
}

}  // namespace quarnel::components
