// The `host_metrics` receiver's configuration: the controller schedule, the
// scrapers section (decoded through the scraper table), root_path and the
// period of host entity events.
//
// Texts: "invalid scraper key name: <key>", "invalid scraper key: <type>",
// "error reading settings for scraper type \"<type>\": <cause>", "must
// specify at least one scraper when using host_metrics receiver",
// "metadata_collection_interval must not be negative", and the root path
// errors of internal/hostrootenv.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "component/config.h"
#include "scraper/scraperhelper/controller.h"

namespace quarnel::hostmetricsreceiver {

struct Config {
  scraperhelper::ControllerConfig controller_config = scraperhelper::DefaultControllerConfig();
  std::map<std::string, component::ConfigPtr> scrapers;
  std::string root_path;
  cfgmap::Duration metadata_collection_interval{std::chrono::minutes(5)};
  // Not decoded: the keys of the section no field takes, which are
  // ignored (named with the key meant when one is close).
  std::vector<std::string> ignored_keys;

  static cfgmap::FieldList<Config> Fields();
  Error Unmarshal(cfgmap::Conf& conf);
  Error Validate() const;
};

Config DefaultConfig();

}  // namespace quarnel::hostmetricsreceiver
