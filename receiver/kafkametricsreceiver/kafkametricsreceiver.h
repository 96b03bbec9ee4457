// The Kafka metrics receiver's parts: the admin provider that the scrapers
// of one receiver share, and the three scrapers (brokers, topics,
// consumers) over the cluster-admin interface (internal/kafka/admin.h).
//
// The provider builds its client at the first `Admin` call (the first
// scrape), keeps it while a started scraper holds it and closes it at the
// last `Release`. A failed build is "failed to create librdkafka admin
// client: %w", tried again at the next scrape.
//
// Scrape texts, with "librdkafka: " at the head where marked (*):
// brokers: "DescribeBrokerConfigs: %w", "broker %s: %w",
// "broker %s: cannot parse %s=%q: %w"; topics: (*)"Metadata failed: %w",
// (*)"ListEndOffsets failed: %w", (*)"ListStartOffsets failed: %w",
// "DescribeTopicConfigs: %w", "topic %s: %w", "topic %s: parse %s=%q: %w",
// "topic %s partition %d: end offset error: %w" (likewise start);
// consumers: (*)"ListGroupsByType failed: %w", (*)"Lag failed: %w",
// (*)"returned error from describing the group. group=%s, error=%w",
// (*)"returned error from fetching offsets. group=%s, error=%w",
// (*)"returned either the commit error, or the list end offsets error.
// group=%s, topic=%s, partition=%d, error=%w". Construction: "failed to
// compile topic filter: %w", "failed to compile group_match: %w".
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "component/component.h"
#include "component/settings.h"
#include "internal/kafka/admin.h"
#include "receiver/kafkametricsreceiver/config.h"
#include "scraper/scraper.h"

namespace quarnel::kafkametricsreceiver {

using NewAdminFunc = std::function<Result<std::shared_ptr<kafka::ClusterAdmin>>(
    const Context&, const std::shared_ptr<component::Host>&, const configkafka::ClientConfig&, const Logger&)>;

class AdminProvider {
 public:
  AdminProvider(configkafka::ClientConfig cfg, Logger logger, NewAdminFunc new_admin);
  void Retain();
  Result<std::shared_ptr<kafka::ClusterAdmin>> Admin(const Context& ctx, const std::shared_ptr<component::Host>& host);
  void Release();
  // For tests: whether a client is open, and the holders.
  bool HasClient();
  int64_t RefCount();

 private:
  configkafka::ClientConfig client_config_;
  Logger logger_;
  NewAdminFunc new_admin_;
  std::mutex mu_;
  std::shared_ptr<kafka::ClusterAdmin> adm_;
  int64_t ref_count_ = 0;
};

using CreateKafkaScraper = std::function<Result<std::shared_ptr<scraper::Metrics>>(
    const Context&, std::shared_ptr<AdminProvider>, Config, const component::CreateSettings&)>;

Result<std::shared_ptr<scraper::Metrics>> CreateKafkaBrokerScraper(const Context& ctx,
                                                                   std::shared_ptr<AdminProvider> clients, Config cfg,
                                                                   const component::CreateSettings& set);
Result<std::shared_ptr<scraper::Metrics>> CreateKafkaTopicsScraper(const Context& ctx,
                                                                   std::shared_ptr<AdminProvider> clients, Config cfg,
                                                                   const component::CreateSettings& set);
Result<std::shared_ptr<scraper::Metrics>> CreateKafkaConsumerScraper(const Context& ctx,
                                                                     std::shared_ptr<AdminProvider> clients, Config cfg,
                                                                     const component::CreateSettings& set);

// The scraper table: "brokers", "topics", "consumers"; null for another name.
const CreateKafkaScraper* FindScraper(std::string_view name);

}  // namespace quarnel::kafkametricsreceiver
