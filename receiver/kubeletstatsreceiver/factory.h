// The kubelet stats receiver's factory (`kubelet_stats`, deprecated alias
// `kubeletstats`, metrics at Beta): a scraping receiver over one kubelet
// (scraper.h).
//
// Creation texts: "label %q is not supported", "duplicate metadata label:
// %q", "invalid entry in metric_groups", "failed to create K8s API client:
// %w", "node utilization metrics need k8s_api_config to read the node's
// capacity", and the kubelet client's (internal/kubelet/client.h).
#pragma once

#include <memory>

#include "component/receiver/receiver.h"
#include "internal/base/error.h"
#include "internal/kubelet/client.h"

namespace quarnel::kubeletstatsreceiver {

struct Config;
struct ScraperOptions;

struct FactoryOptions {
  quarnel::kubelet::ClientOptions client{};  // the process environment, for tests
};

std::shared_ptr<xreceiver::Factory> NewFactory(const FactoryOptions& opts = {});

// The scraper's options made from a configuration.
Result<ScraperOptions> GetReceiverOptions(const Config& cfg);

}  // namespace quarnel::kubeletstatsreceiver
