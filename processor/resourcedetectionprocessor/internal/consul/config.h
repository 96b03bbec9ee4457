// The `consul` section; an empty text leaves the client's own setting (from
// the CONSUL_* variables) in force.
//
//   consul:
//     address: 127.0.0.1:8500
//     token_file: /etc/consul/token
//     meta: {rack: "", zone: ""}     # node metadata keys to report
//     resource_attributes:
//       host.id: {enabled: false}
#pragma once

#include <map>
#include <string>

#include "config/configopaque/opaque.h"
#include "processor/resourcedetectionprocessor/internal/consul/resource_attributes.h"
#include "processor/resourcedetectionprocessor/internal/resourceattributes.h"

namespace quarnel::resourcedetectionprocessor::consul {

struct Config {
  std::string address{};
  std::string datacenter{};
  configopaque::String token{};
  std::string token_file{};
  std::string consul_namespace{};               // namespace
  std::map<std::string, cfgmap::Value> meta{};  // only the keys count
  ResourceAttributesConfig resource_attributes{};

  static cfgmap::FieldList<Config> Fields();
};

}  // namespace quarnel::resourcedetectionprocessor::consul
