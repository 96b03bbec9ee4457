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
// Discovery runs on a task of its own. Start waits for its answer at most
// Config::discovery_wait (5 s) and no longer than its own context; a cluster
// that answers later is handled on the task: "The cluster API has not
// answered discovery yet; objects are collected once it does" (info) at
// start, and a failure then is logged ("Could not start the receiver after
// discovery") and reported as a fatal error, which stops the agent.
// Shutdown ends a discovery still waiting.
//
// Texts: "failed to discover the resources the cluster serves: <cause>"
// (the served group versions could not be had: TLS, connection, an answer
// that does not decode or is too large), "resource not found: <name>.
// Available resources in cluster: [<names>]", "no valid Kubernetes objects
// found to watch", "discovery of the cluster's resources: context
// canceled" (the start was cancelled while waiting), "failed to get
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
// When the list of served group versions itself cannot be had, the table is
// empty and *failure (when given) says why.
ServedResources GetValidObjects(const Context& ctx, k8sclient::Client& client, Error* failure = nullptr);

Result<std::shared_ptr<component::Component>> NewReceiver(const Config& cfg, const component::CreateSettings& set,
                                                          consumer::ConsumerPtr<tlog::Logs> next,
                                                          k8sinventory::WatchTiming timing = {});

}  // namespace quarnel::k8sobjectsreceiver
