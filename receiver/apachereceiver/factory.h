// The Apache receiver's factory (`apache`, metrics at Beta): a scraping
// receiver over the server's status page (scraper.h).
//
// Creation fails with "the receiver.apache.disableOldFormatMetrics feature
// gate requires receiver.apache.enableNewFormatMetrics to also be enabled"
// when only the first naming gate is on.
#pragma once

#include <memory>

#include "component/receiver/receiver.h"

namespace quarnel::apachereceiver {

std::shared_ptr<xreceiver::Factory> NewFactory();

}  // namespace quarnel::apachereceiver
