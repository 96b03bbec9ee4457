// The objects receiver: at start it resolves every configured kind against
// the kinds the cluster serves (discovery, preferred versions; a group
// whose discovery fails is left out), derives the namespaces of entries
// with exclude_namespaces, and starts one pull or watch observer per
// entry. Each list page or watch event becomes one log batch.
//
// With k8s_leader_elector, Start resolves the entries and only registers
// with the elector (extension/k8sleaderelector): each started-leading call
// starts every entry under the elector's context (a failing one is logged,
// "Could not start receiver for object type", and the others run), each
// stopped-leading call stops them as Shutdown does, storage client
// included; a later term opens the storage client again and so resumes
// watches from the stored checkpoints.
//
// Texts: "resource not found: <name>. Available resources in cluster:
// [<names>]", "no valid Kubernetes objects found to watch", "failed to get
// storage client: <cause>", "storage extension '<id>' not found",
// "non-storage extension '<id>' found", "unknown k8s leader elector
// \"<id>\"", "the extension <type> is not implement
// k8sleaderelector.LeaderElection".
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "component/component.h"
#include "component/settings.h"
#include "consumer/consumer.h"
#include "internal/k8sclient/client.h"
#include "internal/k8sinventory/watch.h"
#include "receiver/k8sobjectsreceiver/config.h"

namespace quarnel::k8sobjectsreceiver {

// The kinds the cluster serves: per plural resource name, every group
// serving one (in the order of discovery), each at its preferred version.
using ServedResources = std::map<std::string, std::vector<k8sclient::Resource>, std::less<>>;
ServedResources GetValidObjects(const Context& ctx, k8sclient::Client& client);

Result<std::shared_ptr<component::Component>> NewReceiver(const Config& cfg, const component::CreateSettings& set,
                                                          consumer::ConsumerPtr<tlog::Logs> next,
                                                          k8sinventory::WatchTiming timing = {});

}  // namespace quarnel::k8sobjectsreceiver
