// The MongoDB receiver's factory (type `mongodb`): a metrics receiver (beta)
// with one scraper over libmongoc clients, and a logs receiver
// (development) with a scraper per enabled query event, none by default.
#pragma once

#include <memory>

#include "component/receiver/receiver.h"
#include "receiver/mongodbreceiver/client.h"

namespace quarnel::mongodbreceiver {

struct FactoryOptions {
  // Makes the clients; empty: libmongoc's.
  ClientFactory new_client{};
};

std::shared_ptr<xreceiver::Factory> NewFactory(const FactoryOptions& opts = {});

}  // namespace quarnel::mongodbreceiver
