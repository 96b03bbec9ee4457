/*
 * Binds the two keys of the section to the members of Config and checks the host name sources
 * against the four accepted names.
 */
#include "processor/resourcedetectionprocessor/internal/system/config.h"
#include "processor/resourcedetectionprocessor/internal/system/resource_attributes.inc"  // generated definitions

namespace quarnel::resourcedetectionprocessor::system {

cfgmap::FieldList<Config> Config::Fields() {
  return {cfgmap::Field("hostname_sources", &Config::hostname_sources)
              .Doc("Where the host name comes from, tried in order: dns, os, cname, lookup."),
          cfgmap::Field("resource_attributes", &Config::resource_attributes)
              .Doc("Which of the detector's resource attributes are set.")};
}

// Stops at the first unknown name. The comparison is exact, so "DNS" and "" are refused, while an
// empty list or a repeated name passes.
Error Config::Validate() const {
  for (const std::string& s : hostname_sources) {
    if (s != "dns" && s != "os" && s != "cname" && s != "lookup") {
      return Error::New("hostname_sources contains invalid value: " + Quote(s));
    }
  }
  return {};
}

}  // namespace quarnel::resourcedetectionprocessor::system
