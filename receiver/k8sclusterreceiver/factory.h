// The cluster receiver's factory (`k8s_cluster`, metrics and logs at Beta):
// one running instance per configuration, shared by the metrics and the
// logs pipelines that list it, started by the first Start and stopped by
// the first Shutdown (k8sclusterreceiver.h).
#pragma once

#include <memory>

#include "component/receiver/receiver.h"

namespace quarnel::k8sclusterreceiver {

std::shared_ptr<xreceiver::Factory> NewFactory();

}  // namespace quarnel::k8sclusterreceiver
