// The running cluster receiver: at start it sets up the metadata
// exporters, makes the client, asks discovery which kinds the cluster
// serves and sets up one informer per kind and namespace scope (with the
// kind's reduction and the entity event handlers), all filed in the Store.
// Its collection task syncs each informer factory in turn, then every
// collection_interval hands the metrics of every cached object to the
// metrics consumer, in parts of kObjectsPerPart objects (collector.h), each
// its own receive operation.
//
// One instance serves the metrics and the logs pipelines of a configuration
// (factory.h). With k8s_leader_elector, Start only registers with the
// elector (extension/k8sleaderelector): each started-leading call starts
// the receiver as above under the elector's context, each stopped-leading
// call stops it and waits for its tasks; a later term starts afresh
// (discovery, informers, caches). A term that fails to start is logged
// ("Failed to start receiver", field error). Texts: "Failed to create Kubernetes client: <cause>",
// "failed to fetch group version details: <cause>", "Server doesn't support
// any of the group versions defined for the kind" (warn, field kind),
// "Timed out waiting for initial cache sync." (error, then a fatal status
// "failed to start receiver"), "Completed syncing shared informer caches.",
// "failed to configure metadata_exporters: <id> exporter is not in
// collector config", "<id> exporter does not implement MetadataExporter",
// "unable to get exporters", "extension list is empty", "extension k8s
// leader elector not found", "referenced extension is not k8s leader
// elector", "Error sending entity events to the consumer".
#pragma once

#include <memory>

#include "component/component.h"
#include "component/settings.h"
#include "consumer/consumer.h"
#include "receiver/k8sclusterreceiver/config.h"
#include "tdata/tlog/logs.h"
#include "tdata/tmetric/metrics.h"

namespace quarnel::k8sclusterreceiver {

class KubernetesReceiver : public component::Component {
 public:
  virtual void SetMetricsConsumer(consumer::ConsumerPtr<tmetric::Metrics> next) = 0;
  virtual void SetLogsConsumer(consumer::ConsumerPtr<tlog::Logs> next) = 0;
};

Result<std::shared_ptr<KubernetesReceiver>> NewReceiver(const Config& cfg, const component::CreateSettings& set);

}  // namespace quarnel::k8sclusterreceiver
