// The RabbitMQ receiver's scrape: the cluster name (only when the resource
// attribute rabbitmq.cluster.name is on), then the queues, the nodes and
// the exchanges, each object's points closed into a resource entry of its
// own, in that order.
//
// A failed read costs only its objects: the scrape goes on and returns what
// it collected with a partial error (failed count 0) per failed read:
// "failed to collect cluster name: %w", "failed to collect queue metrics:
// %w", "failed to collect node metrics: %w", "failed to collect exchange
// metrics: %w", joined by "; ". Without a client: "client not initialized".
//
// Given an emit function (SetEmit, by the controller), the queues are handed
// on in parts of kQueuesPerPart, each the batch recorded so far, so that the
// metrics of a broker with many queues are never held whole; the batch the
// scrape returns holds the rest. A part the consumer refuses is recorded by
// the receive operation that carried it and not sent again; the scrape goes
// on with the next queues.
#pragma once

#include <memory>

#include "component/component.h"
#include "receiver/rabbitmqreceiver/client.h"
#include "receiver/rabbitmqreceiver/config.h"
#include "scraper/scraper.h"

namespace quarnel::rabbitmqreceiver {

// The queues whose metrics make one part handed on during a scrape: with
// the default metrics about 1.7 KB a queue, a part of about 3.5 MB.
inline constexpr size_t kQueuesPerPart = 2048;

class RabbitmqScraper {
 public:
  RabbitmqScraper(const Config& cfg, const component::CreateSettings& set);

  // Makes the client; on failure the scraper stays without one.
  Error Start(const Context& ctx, const component::Host* host);
  scraper::Scraped<tmetric::Metrics> Scrape(const Context& ctx);
  void SetEmit(scraper::EmitMetricsFunc emit) { emit_ = std::move(emit); }

  // Tests: a client of their own in place of the one Start makes.
  void SetClientForTesting(std::unique_ptr<Client> c) { client_ = std::move(c); }
  // Tests: the answer size the client Start makes refuses.
  void SetBodyLimitForTesting(size_t bytes) { max_body_ = bytes; }

 private:
  void EmitPart(const Context& ctx);
  void CollectQueue(const models::Queue& q, tcommon::Timestamp now, const std::string* cluster);
  void CollectNode(const models::Node& n, tcommon::Timestamp now, const std::string* cluster);
  void CollectExchange(const models::Exchange& e, tcommon::Timestamp now, const std::string* cluster);

  std::unique_ptr<Client> client_;
  Logger logger_;
  Config cfg_;
  component::TelemetrySettings settings_;
  metadata::MetricsBuilder mb_;
  scraper::EmitMetricsFunc emit_{};
  size_t max_body_ = kMaxBodyBytes;
};

}  // namespace quarnel::rabbitmqreceiver
