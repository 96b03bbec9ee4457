// The Docker stats receiver (`docker_stats`): a scraping receiver over the
// container engine's client. Start makes the client, loads the running
// containers and starts the client's event loop on a thread of its own; each
// scrape records every monitored container's sample (one-shot requests, at
// most docker::kMaxRequestsInFlight at once, or the latest streamed sample
// with stream_stats) and the container counts by state; shutdown stops the
// event loop and closes the client.
//
// Scrape errors (partial): the client's fetch errors, "no stats available
// yet for container %s" (stream_stats, no sample within one
// collection_interval), and those of record.h.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "component/receiver/receiver.h"
#include "internal/docker/types.h"
#include "receiver/dockerstatsreceiver/config.h"
#include "receiver/dockerstatsreceiver/record.h"
#include "scraper/scraper.h"

namespace quarnel::docker {
class Client;
}

namespace quarnel::dockerstatsreceiver {

// The scraper behind the factory's receiver.
class MetricsReceiver {
 public:
  MetricsReceiver(Config cfg, const component::CreateSettings& set);
  ~MetricsReceiver();
  Error Start(const Context& ctx);
  scraper::Scraped<tmetric::Metrics> Scrape(const Context& ctx);
  // Safe without a start and after a failed one.
  Error Shutdown();

 private:
  void Refresh(const Context& ctx, docker::Container& c);

  Config config_;
  Logger logger_;
  metadata::MetricsBuilder mb_;
  ContainerResources resources_;  // kept between scrapes
  // The one-shot samples, kept between scrapes for their storage.
  std::vector<docker::StatsJSON> samples_;
  std::shared_ptr<docker::Client> client_;
  Context::CancelFunc cancel_;
  std::jthread event_loop_;
};

}  // namespace quarnel::dockerstatsreceiver
