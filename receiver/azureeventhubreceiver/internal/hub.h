// The Event Hubs client the handler reads through: hub and partition
// properties, and one receiver per partition from a start position.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/plain.h"
#include "tdata/tcommon/ids.h"

namespace quarnel::azureeventhubreceiver {

// One received event.
struct Event {
  std::string body;
  std::optional<tcommon::Timestamp> enqueued_time{};
  Plain::Map properties{};
  int64_t sequence_number = 0;
  std::string offset{};  // the service's offset text, when it gave one
};

// Where a partition receiver starts: after a sequence number, or at the
// latest event (only events enqueued from now on).
struct StartPosition {
  std::optional<int64_t> after_sequence_number{};
  std::string offset{};  // a configured offset, passed to the service unchanged
  // Set: the receiver is exclusive at this level (its epoch). A receiver
  // attached later to the partition and consumer group at the same or a
  // higher level takes the partition from it (ErrOwnershipLost here).
  std::optional<int64_t> owner_level{};
};

struct HubProperties {
  std::string name;
  std::vector<std::string> partition_ids;
};

// Another receiver took the partition (a receiver of a higher epoch on the
// same consumer group): the client answers this, found with Is.
const Error& ErrOwnershipLost();

class PartitionClient {
 public:
  virtual ~PartitionClient() = default;
  // Up to max events, waiting until ctx's deadline for the first; an empty
  // batch when none came. Errors other than the deadline's are returned.
  virtual Result<std::vector<Event>> Receive(const Context& ctx, int max) = 0;
  virtual Error Close(const Context& ctx) = 0;
};

class HubClient {
 public:
  virtual ~HubClient() = default;
  virtual Result<HubProperties> GetProperties(const Context& ctx) = 0;
  // The hub's name as the partition's properties report it.
  virtual Result<std::string> GetPartitionHubName(const Context& ctx, const std::string& partition) = 0;
  virtual Result<std::unique_ptr<PartitionClient>> NewPartitionClient(const Context& ctx, const std::string& partition,
                                                                      const StartPosition& start) = 0;
  // Later calls of the client's and its partition clients' operations fail.
  virtual Error Close(const Context& ctx) = 0;
};

}  // namespace quarnel::azureeventhubreceiver
