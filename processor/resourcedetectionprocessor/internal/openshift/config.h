// The `openshift` section.
//
//   openshift:
//     address: https://api.example:6443   # empty: from KUBERNETES_SERVICE_HOST/_PORT
//     token: <bearer token>                # empty: the service account's token file
//     tls: {ca_file: /path/ca.crt}         # no CA: the service account's CA
//     resource_attributes:
//       cloud.region: {enabled: false}
//
// MergeWithDefaults: "could not extract openshift api host", "could not
// extract openshift api port"; a token file that cannot be read fails too.
#pragma once

#include <string>

#include "config/configopaque/opaque.h"
#include "config/configtls/configtls.h"
#include "internal/k8sclient/config.h"
#include "processor/resourcedetectionprocessor/internal/openshift/resource_attributes.h"
#include "processor/resourcedetectionprocessor/internal/resourceattributes.h"

namespace quarnel::resourcedetectionprocessor::openshift {

struct Config {
  std::string address{};
  configopaque::String token{};
  configtls::ClientConfig tls{};
  ResourceAttributesConfig resource_attributes{};

  // Filled by MergeWithDefaults when token is empty: the file read for
  // every request instead (not a key).
  std::string token_file{};

  static cfgmap::FieldList<Config> Fields();
  // Fills the empty address, token and CA from the pod's environment and
  // service-account mount.
  Error MergeWithDefaults(const k8sclient::Environment& env = k8sclient::Environment::FromProcess());
};

}  // namespace quarnel::resourcedetectionprocessor::openshift
