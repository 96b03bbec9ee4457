// Shared consumption of a hub: every instance that reads the hub with the
// same consumer group and the same checkpoint store runs a Processor, and
// the processors divide the partitions among themselves through ownership
// records in the store.
//
// Every update interval a processor lists the ownership records, renews its
// own (a write under the record's ETag, so a record that another instance
// wrote in between is lost, not overwritten), and claims partitions until it
// holds its share: n / k partitions for k active owners, one more for the
// first n % k of them. It claims first what nobody owns (no record, an empty
// owner, or a record unchanged for the partition expiration), then takes
// from owners holding more than their share. Each partition it claims is
// handed out once as a ProcessorPartitionClient that starts after the
// partition's stored checkpoint (at the latest event without one). A
// partition whose record is lost reports ErrOwnershipLost to its reader.
// When Run ends the processor waits for its readers to close and gives its
// records up (an empty owner), so that the others take them at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "receiver/azureeventhubreceiver/internal/hub.h"

namespace quarnel::azureeventhubreceiver {

// The hub that records are kept for.
struct HubAddress {
  std::string fully_qualified_namespace;
  std::string event_hub;
  std::string consumer_group;
};

struct Ownership {
  std::string partition_id;
  std::string owner_id;  // empty: given up
  std::string etag;      // of the record as last read or written; empty: no record
};

struct StoredCheckpoint {
  std::string partition_id;
  int64_t sequence_number = -1;
  std::string offset{};
};

class CheckpointStore {
 public:
  virtual ~CheckpointStore() = default;
  virtual Result<std::vector<Ownership>> ListOwnership(const Context& ctx, const HubAddress& hub) = 0;
  // Writes o's record if it still has o's ETag (or, with no ETag, if there
  // is none); the new ETag. A record changed in between: an error found
  // with Is(err, ErrOwnershipConflict()).
  virtual Result<std::string> ClaimOwnership(const Context& ctx, const HubAddress& hub, const Ownership& o) = 0;
  // nullopt when the partition has no checkpoint.
  virtual Result<std::optional<StoredCheckpoint>> GetCheckpoint(const Context& ctx, const HubAddress& hub,
                                                                const std::string& partition) = 0;
  virtual Error SetCheckpoint(const Context& ctx, const HubAddress& hub, const StoredCheckpoint& c) = 0;
};

const Error& ErrOwnershipConflict();

struct ProcessorOptions {
  std::chrono::milliseconds update_interval{std::chrono::seconds(10)};
  std::chrono::milliseconds partition_expiration{std::chrono::minutes(1)};
  // The longest wait for the readers to close once Run ends, and then for
  // the records to be given up (all of them).
  std::chrono::milliseconds close_wait{std::chrono::seconds(10)};
  std::string owner_id{};  // empty: a random one
};

class Processor;

// The reader of one claimed partition.
class ProcessorPartitionClient {
 public:
  ~ProcessorPartitionClient();
  const std::string& PartitionID() const { return partition_; }
  // As PartitionClient::Receive; ErrOwnershipLost once another instance
  // took the partition.
  Result<std::vector<Event>> ReceiveEvents(const Context& ctx, int max);
  // Stores event as the partition's checkpoint.
  Error UpdateCheckpoint(const Context& ctx, const Event& event);
  Error Close(const Context& ctx);

  struct Claim;

 private:
  friend class Processor;
  ProcessorPartitionClient(std::shared_ptr<Processor> processor, std::string partition, std::shared_ptr<Claim> claim,
                           std::unique_ptr<PartitionClient> client);

  std::shared_ptr<Processor> processor_;
  std::string partition_;
  std::shared_ptr<Claim> claim_;
  std::unique_ptr<PartitionClient> client_;
  bool closed_ = false;
};

class Processor : public std::enable_shared_from_this<Processor> {
 public:
  // hub must outlive the processor's Run and every client it handed out.
  static std::shared_ptr<Processor> New(HubClient* hub, std::shared_ptr<CheckpointStore> store,
                                        std::string fully_qualified_namespace, std::string consumer_group,
                                        Logger logger, ProcessorOptions opts = {});
  ~Processor();

  // Balances until ctx ends; then waits for the readers and gives the
  // partitions up.
  Error Run(const Context& ctx);
  // The reader of the next partition claimed; null once Run has ended, or
  // when ctx ends.
  std::unique_ptr<ProcessorPartitionClient> NextPartitionClient(const Context& ctx);

  const std::string& OwnerID() const { return opts_.owner_id; }

 private:
  friend class ProcessorPartitionClient;
  Processor(HubClient* hub, std::shared_ptr<CheckpointStore> store, HubAddress address, Logger logger,
            ProcessorOptions opts);
  void Balance(const Context& ctx);
  // Claims partition (record o) and queues its reader; false when it was not claimed.
  bool Claim(const Context& ctx, Ownership o);
  void Released(const std::string& partition, const std::shared_ptr<ProcessorPartitionClient::Claim>& claim);
  void GiveUp();

  HubClient* hub_;
  std::shared_ptr<CheckpointStore> store_;
  HubAddress address_;
  Logger logger_;
  ProcessorOptions opts_;
  std::vector<std::string> partitions_;

  // Each record as this processor last saw it, and when its ETag last changed.
  struct Seen {
    std::string etag;
    std::string owner_id;
    std::chrono::steady_clock::time_point since;
  };
  std::map<std::string, Seen> seen_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, std::shared_ptr<ProcessorPartitionClient::Claim>> held_;
  std::deque<std::unique_ptr<ProcessorPartitionClient>> ready_;
  int open_readers_ = 0;
  bool stopped_ = false;
};

}  // namespace quarnel::azureeventhubreceiver
