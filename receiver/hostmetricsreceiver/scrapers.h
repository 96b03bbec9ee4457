// The scraper table of the host metrics receiver: every scraper factory by
// its type, in a fixed order, built once at program start ("duplicate
// scraper factory \"<type>\"" aborts it).
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "scraper/scraper.h"

namespace quarnel::hostmetricsreceiver {

struct ScraperEntry {
  std::shared_ptr<scraper::Factory> factory;
  // For configurations that take the receiver's root_path; null for others.
  std::function<void(component::Config&, std::string_view root_path)> set_root_path{};
};

const std::vector<ScraperEntry>& ScraperFactories();
// The entry of a type, or null.
const ScraperEntry* FindScraper(std::string_view type);

}  // namespace quarnel::hostmetricsreceiver
