// A scraper factory whose scrapers are made, and run, with a host-root
// environment in the context of their creation and of every Start, scrape
// and Shutdown (internal/hostrootenv).
#pragma once

#include <memory>

#include "internal/hostrootenv/hostrootenv.h"
#include "scraper/scraper.h"

namespace quarnel::hostmetricsreceiver {

std::shared_ptr<scraper::Factory> NewEnvVarFactory(std::shared_ptr<scraper::Factory> delegate, hostrootenv::EnvMap env);

}  // namespace quarnel::hostmetricsreceiver
