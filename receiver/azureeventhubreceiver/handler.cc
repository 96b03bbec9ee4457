/*
 * Reads events from the hub and offers each one to the data consumer until it is accepted or
 * passed over. Normally one thread per partition runs Loop, with checkpoints in the storage
 * extension if one is set. With a blob checkpoint store, a Processor claims partitions shared with
 * other agents and each claimed one gets its own task. Both modes run on one cancellable context:
 * Close cancels it, joins the threads and only then releases the hub and storage they use.
 * Checkpoints are written after delivery, so a restart can repeat events.
 */
#include "receiver/azureeventhubreceiver/handler.h"

#include <atomic>
#include <list>

#include "consumer/consumererror/consumererror.h"
#include "internal/base/thread.h"
#include "lumbra/adapter/receiver.h"
#include "receiver/azureeventhubreceiver/internal/blob.h"
#include "receiver/azureeventhubreceiver/internal/connection_string.h"

namespace quarnel::azureeventhubreceiver {

using namespace std::chrono_literals;

// Recognised with Is, also inside a wrapped error. It ends a partition task in shared mode, while
// Loop answers it with a new client.
const Error& ErrOwnershipLost() {
  static const Error err = Error::Sentinel("ownershiplost");
  return err;
}

const Error& ErrUndecodable() {
  static const Error err = Error::Sentinel("event does not decode");
  return err;
}

// The tasks of shared mode: each in its own thread; finished ones are
// joined as new ones are added, the rest by JoinAll.
class Handler::Tasks {
 public:
  // Destroying a std::thread that is still joinable terminates the program, so the tasks have to
  // be joined first.
  ~Tasks() { JoinAll(); }
  void Add(const char* name, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      // The flag is set after fn has returned, so this join is short. It is made under mu_ without
      // risk of deadlock, since the task can no longer be waiting in Add.
      if (it->done->load()) {
        it->thread.join();
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back({std::thread([name, fn = std::move(fn), done] {
                        NameThisThread(name);
                        fn();
                        done->store(true);
                      }),
                      done});
  }
  // Joins every task, those that tasks add while it waits included.
  void JoinAll() {
    for (;;) {
      // The list is taken out under the lock but joined without it, because a running task may
      // call Add and would otherwise wait for mu_ forever. A task added during the joins is found
      // in the next round, and an empty list ends the loop.
      std::list<Task> tasks;
      {
        std::lock_guard lock(mu_);
        tasks.swap(tasks_);
      }
      if (tasks.empty()) return;
      for (Task& t : tasks) t.thread.join();
    }
  }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Task> tasks_;
};

struct Handler::Partition {
  std::string id;
  std::string hub_name;
  std::optional<int64_t> last_sequence_number;  // of the last batch handed on
  // Declared last so that it is destroyed first: the jthread requests a stop and joins while the
  // strings that Loop reads still exist.
  std::jthread task;
};

Handler::Handler(Config cfg, component::CreateSettings set, HubClientFactory factory, HandlerTimings timings)
    : cfg_(std::move(cfg)),
      set_(std::move(set)),
      logger_(set_.telemetry.logger),
      factory_(std::move(factory)),
      timings_(timings) {
  // A poll time given in timings wins over poll_rate. It is both the limit of one receive call and
  // the first wait after an error.
  if (timings_.poll.count() == 0) timings_.poll = std::chrono::seconds(cfg_.poll_rate == 0 ? 5 : cfg_.poll_rate);
}

// After an earlier Close, or without a Run, there is nothing left to cancel, join or release.
Handler::~Handler() { (void)Close(Context::Background()); }

// Both outcomes are errors, so neither mode starts with auth set.
Error Handler::CheckAuth(const std::shared_ptr<component::Host>& host) {
  if (!std::string(cfg_.connection).empty()) {
    logger_.Warn("both 'auth' and 'connection' are specified, 'connection' will be ignored.");
  }
  // No extension of this agent gives a token credential.
  component::Extensions extensions = host->GetExtensions();
  if (extensions.find(*cfg_.auth) == extensions.end()) {
    return Errorf("failed to resolve auth extension {}", Quote(cfg_.auth->String()));
  }
  return Errorf("extension {} does not implement azcore.TokenCredential", Quote(cfg_.auth->String()));
}

Error Handler::Run(const Context& ctx, const std::shared_ptr<component::Host>& host) {
  // Held for the whole start, so a Close from another thread waits until the start has ended.
  std::lock_guard lock(mu_);
  if (cfg_.blob_checkpoint_store) return RunDistributed(ctx, host);
  if (cfg_.auth) return CheckAuth(host);
  Result<EventHubConnection> conn = ParseEventHubConnection(std::string(cfg_.connection));
  if (!conn.ok()) return conn.error();
  namespace_ = conn->Namespace();
  // The tasks outlive this call, so they run on a context of their own; ctx serves only the calls
  // made during the start.
  if (!ctx_) ctx_ = Context::Background().WithCancel();
  // Storage and hub stay in their members when a later step fails: a repeated Run uses them again,
  // and Close releases them.
  if (cfg_.storage && !storage_) {
    Result<std::shared_ptr<storage::Client>> client = adapter::GetStorageClient(ctx, host, cfg_.storage, set_.id);
    if (!client.ok()) {
      logger_.Debug("Error connecting to Storage", {ErrorField(client.error())});
      return client.error();
    }
    storage_ = *client;
  }
  if (!hub_) {
    Result<std::unique_ptr<HubClient>> hub = factory_(ctx, cfg_, logger_);
    if (!hub.ok()) {
      logger_.Debug("Error connecting to Event Hub", {ErrorField(hub.error())});
      return hub.error();
    }
    hub_ = std::move(*hub);
  }
  if (!cfg_.partition.empty()) {
    if (Error err = SetUpPartition(ctx, cfg_.partition)) {
      logger_.Debug("Error setting up partition", {ErrorField(err)});
      return err;
    }
    return {};
  }
  Result<HubProperties> props = hub_->GetProperties(ctx);
  if (!props.ok()) {
    logger_.Debug("Error getting Runtime Information", {ErrorField(props.error())});
    return props.error();
  }
  std::vector<Error> errs;
  // A failing partition does not hold back the others: with partitions 0, 1 and 2 and a failure on
  // 1, the threads for 0 and 2 run although Run returns an error.
  for (const std::string& id : props->partition_ids) {
    if (Error err = SetUpPartition(ctx, id)) {
      logger_.Debug("Error setting up partition", {ErrorField(err), {"partition", id}});
      errs.push_back(err);
    }
  }
  return Join(errs, kErrorListSeparator);
}

Error Handler::SetUpPartition(const Context& ctx, const std::string& partition) {
  Result<std::string> hub_name = hub_->GetPartitionHubName(ctx, partition);
  if (!hub_name.ok()) return hub_name.error();
  auto p = std::make_unique<Partition>();
  p->id = partition;
  p->hub_name = *hub_name;
  // The Partition is on the heap, so this reference stays valid when partitions_ grows or Close
  // moves it out. The ID and hub name are set before the thread starts and reads them.
  Partition& ref = *p;
  ref.task = std::jthread([this, &ref](std::stop_token stop) {
    NameThisThread("eventhub-part");
    Loop(ref, stop);
  });
  partitions_.push_back(std::move(p));
  return {};
}

// A storage error, an empty value and one that does not parse all count as no checkpoint, and
// NewClient goes on to its next choice.
std::optional<Checkpoint> Handler::ReadCheckpoint(const Partition& p) {
  if (!storage_) return std::nullopt;
  // For example `ns1/hub1/$Default/0`. WriteCheckpoint builds the same key; if only one of them
  // changed, stored progress would no longer be found.
  const std::string key = namespace_ + "/" + p.hub_name + "/" + (cfg_.group.empty() ? "$Default" : cfg_.group) + "/" +
                          p.id;
  Result<std::string> value = storage_->Get(Context::Background(), key);
  if (!value.ok() || value->empty()) return std::nullopt;
  Result<Checkpoint> c = ParseCheckpoint(*value);
  if (!c.ok()) return std::nullopt;
  return *c;
}

// Call only with storage_ set. The background context lets the write go ahead while the handler is
// stopping. The offset is left empty, as NewClient resumes by sequence number.
Error Handler::WriteCheckpoint(const Partition& p, int64_t sequence_number) {
  const std::string key = namespace_ + "/" + p.hub_name + "/" + (cfg_.group.empty() ? "$Default" : cfg_.group) + "/" +
                          p.id;
  return storage_->Set(Context::Background(), key, FormatCheckpoint({"", sequence_number}));
}

// The first position found wins: the last event handed on by this thread, the stored checkpoint,
// the configured offset, then the default StartPosition. With offset 1234 configured and a
// checkpoint at sequence number 50, reading starts after 50. The value in memory comes first
// because it can be ahead of the store after a failed write, and without storage it is the only
// record. A checkpoint with sequence number -1 or offset `@latest` is passed over.
Result<std::unique_ptr<PartitionClient>> Handler::NewClient(const Partition& p) {
  StartPosition start;
  if (p.last_sequence_number) {
    start.after_sequence_number = p.last_sequence_number;
  } else if (std::optional<Checkpoint> c = ReadCheckpoint(p); c && c->sequence_number != -1 && c->offset != "@latest") {
    start.after_sequence_number = c->sequence_number;
  } else if (p.id == cfg_.partition && !cfg_.offset.empty()) {
    start.offset = cfg_.offset;
  }
  return hub_->NewPartitionClient(ctx_->first, p.id, start);
}

// Returns true when the event is done with, accepted or passed over, and false only when the
// context ends during a wait. The callers advance their checkpoint position on true alone. A
// refused event holds up those behind it in its partition, which keeps their order. partition may
// be null; it only adds a log field.
bool Handler::Deliver(const Context& ctx, const Event& event, std::string_view message, const std::string* partition) {
  std::chrono::milliseconds wait = timings_.retry_initial;
  while (true) {
    Error err = consumer_->Consume(ctx, event);
    if (!err) return true;
    if (Is(err, ErrUndecodable()) || consumererror::IsPermanent(err)) {
      if (partition != nullptr) {
        logger_.Error(message, {ErrorField(err), {"partition", *partition}});
      } else {
        logger_.Error(message, {ErrorField(err)});
      }
      return true;  // never accepted: passed
    }
    const Plain retry_in(std::to_string(wait.count()) + "ms");
    if (partition != nullptr) {
      logger_.Warn("event refused, offering it again",
                   {ErrorField(err), {"retry_in", retry_in}, {"partition", *partition}});
    } else {
      logger_.Warn("event refused, offering it again", {ErrorField(err), {"retry_in", retry_in}});
    }
    if (!ctx.Sleep(wait)) return false;
    // With a first wait of 100 ms and a maximum of 300 ms, the waits are 100, 200, 300 and then
    // 300 each time.
    wait = std::min(wait * 2, timings_.retry_max);
  }
}

void Handler::Loop(Partition& p, std::stop_token stop) {
  const Context& base = ctx_->first;
  // Destroying the Partition requests a stop, which this turns into a cancelled context so that
  // waits in progress end too. The context is shared: stopping one partition stops them all.
  std::stop_callback on_stop(stop, [this] { ctx_->second(); });
  const int max = cfg_.max_poll_events == 0 ? 100 : static_cast<int>(cfg_.max_poll_events);
  // With a poll time of 5 seconds the waits are 5, 10, 20 and so on up to max_backoff. A
  // successful receive, even an empty one, starts them over.
  std::chrono::milliseconds backoff = timings_.poll;
  Result<std::unique_ptr<PartitionClient>> client = NewClient(p);
  // Creation failures wait and try again, as after an ownership loss.
  while (!client.ok()) {
    logger_.Error("error recreating partition client, retrying",
                  {ErrorField(client.error()), {"retry_in", Plain(std::to_string(backoff.count()) + "ms")}});
    if (!base.Sleep(backoff)) return;
    backoff = std::min(backoff * 2, timings_.max_backoff);
    client = NewClient(p);
  }
  std::unique_ptr<PartitionClient> pc = std::move(*client);
  while (!base.Done()) {
    auto [rctx, release] = base.WithTimeout(timings_.poll);
    Result<std::vector<Event>> batch = pc->Receive(rctx, max);
    release();
    if (!batch.ok()) {
      // Once the context has ended, an error is the expected result of the stop and is not logged.
      if (base.Done()) break;
      logger_.Error("error receiving events", {ErrorField(batch.error())});
      const bool lost = Is(batch.error(), ErrOwnershipLost());
      // A client that lost its partition is closed before the wait and replaced after it. After
      // other errors the same client is used again.
      if (lost) (void)pc->Close(base);
      // Wait before the next attempt, the longer the more attempts fail.
      if (!base.Sleep(backoff)) break;
      backoff = std::min(backoff * 2, timings_.max_backoff);
      if (!lost) continue;
      Result<std::unique_ptr<PartitionClient>> again = NewClient(p);
      while (!again.ok()) {
        logger_.Error("error recreating partition client, retrying",
                      {ErrorField(again.error()), {"retry_in", Plain(std::to_string(backoff.count()) + "ms")}});
        if (!base.Sleep(backoff)) return;
        backoff = std::min(backoff * 2, timings_.max_backoff);
        again = NewClient(p);
      }
      pc = std::move(*again);
      continue;
    }
    backoff = timings_.poll;
    if (batch->empty()) continue;
    for (const Event& e : *batch) {
      // A stop while an event is refused: the checkpoint stays before it.
      if (!Deliver(base, e, "error processing event", nullptr)) {
        (void)pc->Close(Context::Background());
        return;
      }
      // Recorded event by event, so a client made later resumes right after the last one handed
      // on.
      p.last_sequence_number = e.sequence_number;
    }
    // One checkpoint per batch, at its last event; the batch is not empty here, so
    // last_sequence_number is set. A failed write is only logged, and reading goes on. A stop in
    // mid-batch returns before this point, so the events already delivered from that batch are
    // read again after a restart with the stored checkpoint.
    if (storage_) {
      if (Error err = WriteCheckpoint(p, *p.last_sequence_number))
        logger_.Error("error writing checkpoint", {ErrorField(err)});
    }
  }
  (void)pc->Close(Context::Background());
}

Error Handler::Close(const Context& ctx) {
  std::vector<std::unique_ptr<Partition>> partitions;
  std::unique_ptr<Tasks> tasks;
  std::unique_ptr<HubClient> hub;
  std::shared_ptr<storage::Client> storage;
  {
    std::lock_guard lock(mu_);
    // Cancelled first, or the joins below would wait for threads that are still receiving or
    // offering a refused event.
    if (ctx_) ctx_->second();
    partitions = std::move(partitions_);
    partitions_.clear();
    tasks = std::move(tasks_);
  }
  // The threads reach hub_, storage_ and ctx_ through this handler, so those members stay in place
  // until the joins on this and the next line are done.
  partitions.clear();  // joins every task
  tasks.reset();
  {
    std::lock_guard lock(mu_);
    hub = std::move(hub_);
    storage = std::move(storage_);
    ctx_.reset();
  }
  std::vector<Error> errs;
  if (hub) errs.push_back(hub->Close(ctx));
  if (storage) errs.push_back(storage->Close(ctx));
  return Join(errs, kErrorListSeparator);
}

Result<std::shared_ptr<CheckpointStore>> CreateBlobCheckpointStore(const Context& ctx, const Config& cfg,
                                                                   const std::shared_ptr<component::Host>& host,
                                                                   const component::TelemetrySettings& set) {
  // The caller must have checked that blob_checkpoint_store is set.
  const BlobCheckpointStoreConfig& s = *cfg.blob_checkpoint_store;
  if (!std::string(s.connection).empty()) {
    // auth, even when set, is not consulted.
    Result<std::unique_ptr<BlobContainerClient>> container = BlobContainerClient::New(ctx, std::string(s.connection),
                                                                                      s.container_name, set);
    if (!container.ok())
      return Errorf("failed to create blob container client from connection string: {}", container.error());
    set.logger.Info("Created blob checkpoint store", {{"container", s.container_name}});
    return NewBlobCheckpointStore(std::move(*container));
  }
  if (!cfg.auth) return Error::New("blob checkpoint store requires either a connection string or auth extension");
  component::Extensions extensions = host->GetExtensions();
  if (extensions.find(*cfg.auth) == extensions.end()) {
    return Errorf("failed to resolve auth extension {} for blob checkpoint store", Quote(cfg.auth->String()));
  }
  // No extension of this agent gives a token credential.
  return Errorf("extension {} does not implement azcore.TokenCredential", Quote(cfg.auth->String()));
}

Result<std::shared_ptr<Processor>> Handler::CreateProcessor(const Context& ctx,
                                                            const std::shared_ptr<component::Host>& host) {
  const std::string group = cfg_.group.empty() ? "$Default" : cfg_.group;
  if (cfg_.auth) {
    if (Error err = CheckAuth(host)) return Errorf("failed to create consumer client for processor: {}", err);
  }
  Result<std::unique_ptr<HubClient>> hub = factory_(ctx, cfg_, logger_);
  if (!hub.ok()) return Errorf("failed to create consumer client for processor: {}", hub.error());
  // Until the hub is moved into hub_, Close cannot find it, so the failure paths release it here.
  // A fresh context lets that work even when ctx has ended.
  auto close_hub = [&] {
    auto [closing, cancel] = Context::Background().WithTimeout(std::chrono::seconds(10));
    (void)(*hub)->Close(closing);  // nothing was read from it
    cancel();
  };
  Result<std::shared_ptr<CheckpointStore>> store = CreateBlobCheckpointStore(ctx, cfg_, host, set_.telemetry);
  if (!store.ok()) {
    close_hub();
    return store.error();
  }
  // The processor keeps its records under the hub's fully qualified namespace.
  Result<EventHubConnection> conn = ParseEventHubConnection(std::string(cfg_.connection));
  if (!conn.ok()) {
    close_hub();
    return Errorf("failed to create processor: {}", conn.error());
  }
  // Set only after the steps that can return early, because RunDistributed takes a set hub_ as a
  // sign that it is running. The processor gets a bare pointer, so the hub must outlive the tasks.
  hub_ = std::move(*hub);
  return Processor::New(hub_.get(), std::move(*store), conn->host, group, logger_,
                        {.update_interval = timings_.update_interval,
                         .partition_expiration = timings_.partition_expiration,
                         .close_wait = std::chrono::seconds(10),
                         .owner_id = {}});
}

Error Handler::RunDistributed(const Context& ctx, const std::shared_ptr<component::Host>& host) {
  logger_.Info("Starting distributed Event Hub consumption with blob checkpoint store");
  if (hub_) return {};  // running already
  Result<std::shared_ptr<Processor>> processor = CreateProcessor(ctx, host);
  if (!processor.ok()) return processor.error();
  if (!ctx_) ctx_ = Context::Background().WithCancel();
  if (!tasks_) tasks_ = std::make_unique<Tasks>();
  const Context base = ctx_->first;
  std::shared_ptr<Processor> p = *processor;
  // Close moves tasks_ out while a task may still be adding to it. The address of the object stays
  // valid through that move, and its destructor waits for the tasks.
  Tasks* tasks = tasks_.get();
  tasks_->Add("eventhub-claims", [this, p, base, tasks] {
    while (std::unique_ptr<ProcessorPartitionClient> next = p->NextPartitionClient(base)) {
      // Shared, because std::function needs a copyable lambda and one that captures a unique_ptr
      // is not.
      std::shared_ptr<ProcessorPartitionClient> client(std::move(next));
      tasks->Add("eventhub-part", [this, client, base] { ProcessPartitionEvents(base, *client); });
    }
  });
  tasks_->Add("eventhub-balance", [this, p, base] {
    if (Error err = p->Run(base)) logger_.Error("Processor exited with error", {ErrorField(err)});
  });
  return {};
}

void Handler::ProcessPartitionEvents(const Context& ctx, ProcessorPartitionClient& client) {
  const std::string id = client.PartitionID();
  logger_.Debug("Starting distributed processing for partition", {{"partition", id}});
  const int max = cfg_.max_poll_events == 0 ? 100 : static_cast<int>(cfg_.max_poll_events);
  std::chrono::milliseconds backoff = timings_.poll;
  while (!ctx.Done()) {
    auto [rctx, release] = ctx.WithTimeout(timings_.poll);
    Result<std::vector<Event>> batch = client.ReceiveEvents(rctx, max);
    release();
    if (!batch.ok()) {
      // The task ends here instead of making a new client as Loop does; a partition claimed later
      // arrives through the claims task.
      if (Is(batch.error(), ErrOwnershipLost())) {
        logger_.Debug("Partition ownership lost, stopping processing", {{"partition", id}});
        break;
      }
      if (ctx.Done()) break;
      // A receive that ran into its deadline is no failure: it is neither logged nor followed by a
      // wait.
      if (Is(batch.error(), Context::DeadlineExceeded()) || Is(batch.error(), Context::Canceled())) continue;
      logger_.Error("Error receiving events in distributed mode", {ErrorField(batch.error()), {"partition", id}});
      // Wait before the next attempt, the longer the more attempts fail.
      if (!ctx.Sleep(backoff)) break;
      backoff = std::min(backoff * 2, timings_.max_backoff);
      continue;
    }
    backoff = timings_.poll;
    // The newest event done with. If a stop comes while the third event is refused, the checkpoint
    // goes to the second; if it comes at the first, this stays null and nothing is written.
    const Event* last = nullptr;
    for (const Event& e : *batch) {
      // A stop while an event is refused: the checkpoint stays before it.
      if (!Deliver(ctx, e, "Error processing event in distributed mode", &id)) break;
      last = &e;
    }
    if (last != nullptr) {
      // The batch was handed on: a stop does not cut its checkpoint short
      // (which would report a write the service may have made as failed, and
      // have the next owner repeat the batch); a service that does not
      // answer still cannot hold the stop for long.
      auto [write, done] = ctx.WithoutCancel().WithTimeout(std::chrono::seconds(10));
      Error err = client.UpdateCheckpoint(write, *last);
      done();
      if (err) logger_.Error("Error updating checkpoint", {ErrorField(err), {"partition", id}});
    }
  }
  (void)client.Close(Context::Background());  // its errors are the link's, which ends here
}

}  // namespace quarnel::azureeventhubreceiver
