// The Nginx receiver's factory (`nginx`, metrics at Beta): a scraping
// receiver over the server's basic status page (scraper.h).
#pragma once

#include <memory>

#include "component/receiver/receiver.h"

namespace quarnel::nginxreceiver {

std::shared_ptr<xreceiver::Factory> NewFactory();

}  // namespace quarnel::nginxreceiver
