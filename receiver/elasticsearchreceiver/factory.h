// The Elasticsearch receiver's factory (`elasticsearch`, metrics at Beta): a
// scraping receiver over the cluster's REST API (scraper.h).
#pragma once

#include <memory>

#include "component/receiver/receiver.h"

namespace quarnel::elasticsearchreceiver {

std::shared_ptr<xreceiver::Factory> NewFactory();

}  // namespace quarnel::elasticsearchreceiver
