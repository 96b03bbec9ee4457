// The Kafka cluster-admin interface the Kafka metrics receiver scrapes
// through, with its answers. The client over librdkafka (client.h) is one
// implementation; tests use fakes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarnel::kafka {

// The name of the client library, at the head of the receiver's texts.
inline constexpr std::string_view kClientName = "librdkafka";

struct BrokerMetadata {
  std::string cluster_id;        // may be empty
  std::vector<int32_t> brokers;  // node IDs
};

struct PartitionMetadata {
  int32_t partition = 0;
  std::vector<int32_t> replicas;
  std::vector<int32_t> isr;
};

struct TopicMetadata {
  std::string name;
  bool internal = false;
  std::vector<PartitionMetadata> partitions;
};

struct Metadata {
  std::string cluster_id;
  std::vector<TopicMetadata> topics;
};

struct ConfigEntry {
  std::string key;
  std::optional<std::string> value;
};

// The configs of one broker (name: its node ID in decimal) or topic.
struct ResourceConfig {
  std::string name;
  std::vector<ConfigEntry> entries;
  Error err;
};

struct ListedOffset {
  int64_t offset = 0;
  Error err;
};

// Topic, then partition.
using ListedOffsets = std::map<std::string, std::map<int32_t, ListedOffset>>;

struct LagCell {
  int64_t committed = -1;  // -1: nothing committed
  int64_t lag = 0;
  Error err;
};

struct GroupLag {
  std::string group;
  Error describe_err;
  Error fetch_err;
  std::vector<std::string> members;                       // member IDs
  std::map<std::string, std::map<int32_t, LagCell>> lag;  // topic, partition
};

class ClusterAdmin {
 public:
  virtual ~ClusterAdmin() = default;
  virtual Result<BrokerMetadata> GetBrokerMetadata(const Context& ctx) = 0;
  virtual Result<Metadata> GetMetadata(const Context& ctx) = 0;
  // One broker per call: a broker describes only its own configs, and the
  // client refuses a call naming several ("Only one ConfigResource of type
  // BROKER is allowed per call").
  virtual Result<std::vector<ResourceConfig>> DescribeBrokerConfigs(const Context& ctx,
                                                                    const std::vector<int32_t>& brokers) = 0;
  virtual Result<std::vector<ResourceConfig>> DescribeTopicConfigs(const Context& ctx,
                                                                   const std::vector<std::string>& topics) = 0;
  virtual Result<ListedOffsets> ListEndOffsets(const Context& ctx, const std::vector<std::string>& topics) = 0;
  virtual Result<ListedOffsets> ListStartOffsets(const Context& ctx, const std::vector<std::string>& topics) = 0;
  // The groups of the types "classic" and "consumer".
  virtual Result<std::vector<std::string>> ListGroups(const Context& ctx) = 0;
  // The lag table of each group: the partitions assigned to its members or
  // committed by it and the other partitions of those topics; lag = end -
  // committed, at least 0.
  virtual Result<std::vector<GroupLag>> Lag(const Context& ctx, const std::vector<std::string>& groups) = 0;
  // Closes every broker connection.
  virtual void Close() = 0;
};

// The lag of a cell from its committed and end offsets.
inline int64_t LagOf(int64_t committed, int64_t end) { return end > committed ? end - committed : 0; }

}  // namespace quarnel::kafka
