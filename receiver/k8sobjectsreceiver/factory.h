// The Kubernetes objects receiver (type "k8s_objects", deprecated alias
// "k8sobjects"): objects of any kind the cluster serves as logs, listed
// every interval (pull) or followed through watches (watch), the watches
// resuming from versions kept in a storage extension.
#pragma once

#include <memory>

#include "component/receiver/receiver.h"
#include "internal/k8sinventory/watch.h"

namespace quarnel::k8sobjectsreceiver {

inline constexpr const char* kType = "k8s_objects";
inline constexpr const char* kDeprecatedType = "k8sobjects";

std::shared_ptr<xreceiver::Factory> NewFactory();

// The factory with other watch timing (tests: short back-off, a fake clock).
std::shared_ptr<xreceiver::Factory> NewFactoryWithTiming(k8sinventory::WatchTiming timing);

}  // namespace quarnel::k8sobjectsreceiver
