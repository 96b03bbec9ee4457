// The consuming half of the receiver, in one of two modes.
//
// Alone (no blob_checkpoint_store): reads the hub's partitions (every one,
// or the configured one), one task per partition, hands each event to the
// data consumer and keeps one checkpoint per partition in the storage
// extension, written after every non-empty batch:
//
//   key   "<namespace>/<event hub>/<consumer group>/<partition>"
//   value {"offset":"","sequenceNumber":N}     (the batch's last event)
//
// A restart resumes after the stored sequence number.
//
// Shared (blob_checkpoint_store): a processor (internal/processor.h)
// divides the partitions among every instance that uses the same consumer
// group and blob container, with ownership records and checkpoints as blobs
// there (internal/blob.h); each claimed partition is read by its own task,
// which stores its checkpoint after each batch and ends when another
// instance takes the partition.
//
// In both modes an event the pipeline refuses with a retryable error is
// offered again with back-off (and the checkpoint waits for it); an event
// that does not decode, or that the pipeline refuses for good, is logged and
// passed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "component/component.h"
#include "component/settings.h"
#include "extension/storage/storage.h"
#include "receiver/azureeventhubreceiver/config.h"
#include "receiver/azureeventhubreceiver/internal/checkpoint.h"
#include "receiver/azureeventhubreceiver/internal/hub.h"
#include "receiver/azureeventhubreceiver/internal/processor.h"

namespace quarnel::azureeventhubreceiver {

// The handler's view of the receiver instance.
class DataConsumer {
 public:
  virtual ~DataConsumer() = default;
  virtual Error Consume(const Context& ctx, const Event& event) = 0;
};

// Wraps the errors of events that do not decode: such events are dropped.
const Error& ErrUndecodable();

// Makes the client of the hub a configuration names.
// A hub client for the configuration; the logger is the receiver's, for
// what the client drops on its own.
using HubClientFactory =
    std::function<Result<std::unique_ptr<HubClient>>(const Context&, const Config&, const Logger&)>;

struct HandlerTimings {
  // The receive call's wait; 0: poll_rate seconds (5 when 0).
  std::chrono::milliseconds poll{0};
  // The longest wait between attempts after a receive error or an ownership loss.
  std::chrono::milliseconds max_backoff{std::chrono::minutes(5)};
  // The first and longest waits before offering a refused event again.
  std::chrono::milliseconds retry_initial{std::chrono::milliseconds(100)};
  std::chrono::milliseconds retry_max{std::chrono::seconds(30)};
  // Shared mode: how often ownership is renewed and balanced, and how long
  // an ownership record may stay unchanged before its partition is free.
  std::chrono::milliseconds update_interval{std::chrono::seconds(10)};
  std::chrono::milliseconds partition_expiration{std::chrono::minutes(1)};
};

// The checkpoint store of shared mode, from the blob_checkpoint_store
// section (its connection string; a token credential of auth otherwise,
// which no extension of this agent offers).
Result<std::shared_ptr<CheckpointStore>> CreateBlobCheckpointStore(const Context& ctx, const Config& cfg,
                                                                   const std::shared_ptr<component::Host>& host,
                                                                   const component::TelemetrySettings& set);

class Handler {
 public:
  Handler(Config cfg, component::CreateSettings set, HubClientFactory factory, HandlerTimings timings = {});
  ~Handler();

  void SetDataConsumer(DataConsumer* consumer) { consumer_ = consumer; }

  // Connects and starts the partition tasks; partitions set up before a
  // failure keep running until Close.
  Error Run(const Context& ctx, const std::shared_ptr<component::Host>& host);
  // Cancels the tasks, waits for them, then closes the hub and storage
  // clients. Safe without Run and twice.
  Error Close(const Context& ctx);

 private:
  struct Partition;
  class Tasks;
  // Refuses auth, as no extension gives a token credential.
  Error CheckAuth(const std::shared_ptr<component::Host>& host);
  Error RunDistributed(const Context& ctx, const std::shared_ptr<component::Host>& host);
  Result<std::shared_ptr<Processor>> CreateProcessor(const Context& ctx, const std::shared_ptr<component::Host>& host);
  void ProcessPartitionEvents(const Context& ctx, ProcessorPartitionClient& client);
  // The hub name is asked under ctx, the start's context.
  Error SetUpPartition(const Context& ctx, const std::string& partition);
  void Loop(Partition& p, std::stop_token stop);
  Result<std::unique_ptr<PartitionClient>> NewClient(const Partition& p);
  std::optional<Checkpoint> ReadCheckpoint(const Partition& p);
  Error WriteCheckpoint(const Partition& p, int64_t sequence_number);
  // Hands one event on, offering it again while the pipeline refuses it with
  // a retryable error; false when the task is stopping and the event is not
  // handed on. An event passed unaccepted is logged with message (and the
  // partition's ID, when given).
  bool Deliver(const Context& ctx, const Event& event, std::string_view message, const std::string* partition);

  Config cfg_;
  component::CreateSettings set_;
  Logger logger_;
  HubClientFactory factory_;
  HandlerTimings timings_;
  DataConsumer* consumer_ = nullptr;

  std::mutex mu_;  // the fields below, between Run and Close
  std::unique_ptr<HubClient> hub_;
  std::shared_ptr<storage::Client> storage_;
  std::string namespace_;
  std::optional<std::pair<Context, Context::CancelFunc>> ctx_;
  std::vector<std::unique_ptr<Partition>> partitions_;
  std::unique_ptr<Tasks> tasks_;  // of shared mode
};

}  // namespace quarnel::azureeventhubreceiver
