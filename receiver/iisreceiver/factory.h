// The IIS receiver's factory (`iis`, metrics at Beta). On this platform
// creation always fails with "the iis receiver is only supported on
// Windows".
#pragma once

#include <memory>

#include "component/receiver/receiver.h"

namespace quarnel::iisreceiver {

std::shared_ptr<xreceiver::Factory> NewFactory();

}  // namespace quarnel::iisreceiver
