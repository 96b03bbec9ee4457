/*
 * Shares the partitions of an event hub among instances that know of each other only through
 * ownership records in a CheckpointStore. Run calls Balance at each interval; Balance renews what
 * is held, works out this instance's share and calls Claim for what is lacking. Claim opens a
 * reader and queues it, and NextPartitionClient hands it out, so readers appear only while Run is
 * running. A reader and the processor share one Claim object, through which a loss stops the
 * reader and a close reaches the processor. When its context ends, Run closes queued readers,
 * waits for the others and gives up the records.
 */
#include "receiver/azureeventhubreceiver/internal/processor.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>

namespace quarnel::azureeventhubreceiver {

// Balance takes this error as the loss of a partition, while Claim and GiveUp pass over it without
// a warning; other store errors are logged.
const Error& ErrOwnershipConflict() {
  static const Error err = Error::Sentinel("the ownership record was changed by another instance");
  return err;
}

// State of one claim, shared by the processor and the reader so that either may go first. Balance
// sets lost, Released sets released, and mu guards every field.
struct ProcessorPartitionClient::Claim {
  std::mutex mu;
  std::string etag;
  bool lost = false;
  bool released = false;         // the reader was closed
  Context::CancelFunc cancel{};  // of the receive in flight
};

namespace {

std::string RandomOwnerID() {
  std::random_device rd;
  std::mt19937_64 gen((static_cast<uint64_t>(rd()) << 32) ^ rd());
  const uint64_t a = gen(), b = gen();
  char buf[80];
  // The layout of a version 4 UUID, 36 characters long: a fixed 4 opens the third group, and
  // 0x8000 with 14 random bits keeps the fourth between 8000 and bfff.
  std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xfff),
                static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3fff)),
                static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return buf;
}

}  // namespace

ProcessorPartitionClient::ProcessorPartitionClient(std::shared_ptr<Processor> processor, std::string partition,
                                                   std::shared_ptr<Claim> claim,
                                                   std::unique_ptr<PartitionClient> client)
    : processor_(std::move(processor)),
      partition_(std::move(partition)),
      claim_(std::move(claim)),
      client_(std::move(client)) {}

ProcessorPartitionClient::~ProcessorPartitionClient() { (void)Close(Context::Background()); }

Result<std::vector<Event>> ProcessorPartitionClient::ReceiveEvents(const Context& ctx, int max) {
  auto [rctx, cancel] = ctx.WithCancel();
  {
    // The check for loss and the storing of cancel share one lock. Balance therefore marks the
    // loss either before, and it is seen here, or after, and it cancels this receive.
    std::lock_guard lock(claim_->mu);
    if (claim_->lost) {
      cancel();
      return ErrOwnershipLost();
    }
    claim_->cancel = cancel;
  }
  Result<std::vector<Event>> r = client_->Receive(rctx, max);
  bool lost;
  {
    std::lock_guard lock(claim_->mu);
    claim_->cancel = nullptr;
    lost = claim_->lost;
  }
  cancel();
  // What came after the loss is read again by the new owner, from the checkpoint.
  if (lost) return ErrOwnershipLost();
  return r;
}

// The event counts as read: whoever claims the partition next starts after its sequence number.
Error ProcessorPartitionClient::UpdateCheckpoint(const Context& ctx, const Event& event) {
  return processor_->store_->SetCheckpoint(
      ctx, processor_->address_,
      {.partition_id = partition_, .sequence_number = event.sequence_number, .offset = event.offset});
}

Error ProcessorPartitionClient::Close(const Context& ctx) {
  // The destructor calls Close again; without this flag Released would lower open_readers_ twice
  // for one reader.
  if (closed_) return {};
  closed_ = true;
  // The receiver is closed before the claim is released, so Balance does not open a new one while
  // this one is still open. A failed close still releases the claim.
  Error err = client_->Close(ctx);
  processor_->Released(partition_, claim_);
  return err;
}

Processor::Processor(HubClient* hub, std::shared_ptr<CheckpointStore> store, HubAddress address, Logger logger,
                     ProcessorOptions opts)
    : hub_(hub), store_(std::move(store)), address_(std::move(address)), logger_(std::move(logger)), opts_(opts) {
  // Balance treats a record with this id as its own, so a configured id must be unique among the
  // instances.
  if (opts_.owner_id.empty()) opts_.owner_id = RandomOwnerID();
}

Processor::~Processor() = default;

// Claim uses shared_from_this, so a Processor has to live in a shared_ptr. The hub is not owned
// and must outlive the run.
std::shared_ptr<Processor> Processor::New(HubClient* hub, std::shared_ptr<CheckpointStore> store,
                                          std::string fully_qualified_namespace, std::string consumer_group,
                                          Logger logger, ProcessorOptions opts) {
  HubAddress address{.fully_qualified_namespace = std::move(fully_qualified_namespace),
                     .event_hub = {},
                     .consumer_group = std::move(consumer_group)};
  return std::shared_ptr<Processor>(new Processor(hub, std::move(store), std::move(address), std::move(logger), opts));
}

// Waits for a queued reader and passes its ownership to the caller; null means that ctx ended or
// the processor stopped.
std::unique_ptr<ProcessorPartitionClient> Processor::NextPartitionClient(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (!ctx.Wait(cv_, lock, [&] { return stopped_ || !ready_.empty(); })) return nullptr;
  if (ready_.empty()) return nullptr;
  std::unique_ptr<ProcessorPartitionClient> c = std::move(ready_.front());
  ready_.pop_front();
  return c;
}

Error Processor::Run(const Context& ctx) {
  while (!ctx.Done()) {
    // The partitions are read until a non-empty list arrives and then kept, so partitions added to
    // the hub later are not noticed. The hub name is set here before any reader exists that uses
    // address_.
    if (partitions_.empty()) {
      Result<HubProperties> props = hub_->GetProperties(ctx);
      if (props.ok()) {
        address_.event_hub = props->name;
        partitions_ = props->partition_ids;
      } else if (!ctx.Done()) {
        logger_.Warn("Failed to read the event hub's partitions", {ErrorField(props.error())});
      }
    }
    if (!partitions_.empty()) Balance(ctx);
    if (!ctx.Sleep(opts_.update_interval)) break;
  }
  // Queued readers are moved out under the lock but destroyed after it, because their Close leads
  // to Released, which locks mu_ itself. Each also holds a shared_ptr to this processor, a cycle
  // that emptying the queue breaks.
  std::deque<std::unique_ptr<ProcessorPartitionClient>> undelivered;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    undelivered.swap(ready_);
  }
  cv_.notify_all();
  undelivered.clear();  // closes them
  {
    // The readers write their last checkpoints before they close.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, opts_.close_wait, [&] { return open_readers_ == 0; });
  }
  // Last, so that another instance finds the final checkpoints when it claims a partition; after
  // close_wait it happens even with readers still open.
  GiveUp();
  return {};
}

// Marks the claim rather than the partition, which may already have a newer claim and reader.
void Processor::Released(const std::string& partition, const std::shared_ptr<ProcessorPartitionClient::Claim>& claim) {
  {
    std::lock_guard lock(claim->mu);
    claim->released = true;
  }
  std::lock_guard lock(mu_);
  (void)partition;
  --open_readers_;
  cv_.notify_all();
}

// Writes each held record with an empty owner, so others can claim it at once instead of waiting
// for partition_expiration. It needs a context of its own, as the one given to Run has ended by
// then.
void Processor::GiveUp() {
  std::map<std::string, std::shared_ptr<ProcessorPartitionClient::Claim>> held;
  {
    std::lock_guard lock(mu_);
    held.swap(held_);
  }
  // One deadline for every record: a store that does not answer holds the
  // stop for close_wait, not for close_wait per partition.
  auto [ctx, cancel] = Context::Background().WithTimeout(opts_.close_wait);
  for (auto& [id, claim] : held) {
    std::string etag;
    {
      std::lock_guard lock(claim->mu);
      // The record belongs to another instance now.
      if (claim->lost) continue;
      etag = claim->etag;
    }
    Result<std::string> r = store_->ClaimOwnership(ctx, address_, {.partition_id = id, .owner_id = "", .etag = etag});
    if (!r.ok() && !Is(r.error(), ErrOwnershipConflict())) {
      logger_.Warn("Failed to give up partition ownership", {ErrorField(r.error()), {"partition", id}});
    }
  }
  cancel();
}

// One turn of balancing: note which records changed, renew the held ones, then claim up to this
// instance's share. Without a listing nothing is changed, and readers go on.
void Processor::Balance(const Context& ctx) {
  Result<std::vector<Ownership>> listed = store_->ListOwnership(ctx, address_);
  if (!listed.ok()) {
    if (!ctx.Done()) logger_.Warn("Failed to list partition ownership", {ErrorField(listed.error())});
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  std::map<std::string, Ownership> records;
  for (Ownership& o : *listed) {
    Seen& s = seen_[o.partition_id];
    // Age is measured on the local steady clock from when an etag was first seen, so instances
    // need no common clock. A newly started processor therefore waits a full partition_expiration
    // before it takes a dead owner's partition.
    if (s.etag != o.etag || s.since == std::chrono::steady_clock::time_point{}) s = {o.etag, o.owner_id, now};
    records[o.partition_id] = std::move(o);
  }

  // Renew what this processor holds; a record another instance wrote is lost.
  std::map<std::string, std::shared_ptr<ProcessorPartitionClient::Claim>> held;
  {
    std::lock_guard lock(mu_);
    for (auto it = held_.begin(); it != held_.end();) {
      std::lock_guard claim_lock(it->second->mu);
      if (it->second->released) {
        it = held_.erase(it);  // its reader ended: claimed again below, with a new reader
      } else {
        ++it;
      }
    }
    held = held_;
  }
  std::set<std::string> mine;
  for (auto& [id, claim] : held) {
    std::string etag;
    {
      std::lock_guard lock(claim->mu);
      etag = claim->etag;
    }
    auto r = records.find(id);
    Error lost_by;
    // A record that is missing, has another etag or names another owner was changed elsewhere, so
    // no renewal is tried.
    if (r == records.end() || r->second.etag != etag || r->second.owner_id != opts_.owner_id) {
      lost_by = ErrOwnershipConflict();
    } else {
      Result<std::string> renewed = store_->ClaimOwnership(
          ctx, address_, {.partition_id = id, .owner_id = opts_.owner_id, .etag = etag});
      if (renewed.ok()) {
        std::lock_guard lock(claim->mu);
        // Each renewal yields a new etag, which the next turn must present; the old one would look
        // like a loss.
        claim->etag = *renewed;
        seen_[id] = {*renewed, opts_.owner_id, now};
        r->second.etag = *renewed;
      } else if (Is(renewed.error(), ErrOwnershipConflict())) {
        lost_by = renewed.error();
      } else if (!ctx.Done()) {
        // The store cannot be reached: reading goes on, the renewal is tried again.
        logger_.Warn("Failed to renew partition ownership", {ErrorField(renewed.error()), {"partition", id}});
      }
    }
    if (lost_by) {
      logger_.Info("Another instance took the partition", {{"partition", id}});
      {
        std::lock_guard lock(claim->mu);
        claim->lost = true;
        // Wakes a reader blocked in Receive, which then answers ErrOwnershipLost.
        if (claim->cancel) claim->cancel();
      }
      std::lock_guard lock(mu_);
      held_.erase(id);
      continue;
    }
    mine.insert(id);
  }
  if (ctx.Done()) return;

  // The share of each active owner, and what nobody holds.
  std::map<std::string, std::vector<std::string>> by_owner;
  std::vector<std::string> claimable;
  for (const std::string& id : partitions_) {
    if (mine.count(id)) continue;
    auto r = records.find(id);
    // Free to claim: no record, a record given up, one of our own without a live reader (as after
    // a failed open in Claim), or one unchanged for partition_expiration.
    if (r == records.end() || r->second.owner_id.empty() || r->second.owner_id == opts_.owner_id ||
        now - seen_[id].since >= opts_.partition_expiration) {
      claimable.push_back(id);
    } else {
      by_owner[r->second.owner_id].push_back(id);
    }
  }
  // k counts the other active owners and this instance. With 8 partitions and two others, k is 3,
  // base 2 and extra 2: two owners should hold 3 and one holds 2.
  const size_t n = partitions_.size(), k = by_owner.size() + 1;
  const size_t base = n / k, extra = n % k;
  size_t full = 0;  // owners holding one more than the base
  for (auto& [owner, ids] : by_owner) full += ids.size() > base ? 1 : 0;
  size_t have = mine.size();
  size_t want = base;
  // In that example, if both others hold 3, full is 2 and want stays 2; if only one does, want is
  // 3. An instance above its share gives nothing back here; the others take from it.
  if (extra > 0 && (have > base || full < extra)) want = base + 1;

  std::mt19937 gen(std::random_device{}());
  // A random order makes it less likely that instances starting together compete for the same
  // records.
  std::shuffle(claimable.begin(), claimable.end(), gen);
  auto record_of = [&](const std::string& id) {
    auto r = records.find(id);
    return r == records.end() ? Ownership{.partition_id = id, .owner_id = {}, .etag = {}} : r->second;
  };
  while (have < want && !claimable.empty() && !ctx.Done()) {
    const std::string id = claimable.back();
    claimable.pop_back();
    if (Claim(ctx, record_of(id))) ++have;
  }
  // Then from the owners holding more than their share, the fullest first.
  while (have < want && !ctx.Done()) {
    auto top = by_owner.end();
    for (auto it = by_owner.begin(); it != by_owner.end(); ++it) {
      if (top == by_owner.end() || it->second.size() > top->second.size()) top = it;
    }
    if (top == by_owner.end()) break;
    const size_t count = top->second.size();
    // Takes only from an owner above its fair size, or one above base while this instance is below
    // it. With 7 partitions, others holding 3 and 3 and one here, base is 2 and extra 1: 3 is
    // within the limit, but 1 < 2 allows one to be taken.
    if (!(count > base + (extra > 0 ? 1 : 0) || (count > base && have < base))) break;
    std::uniform_int_distribution<size_t> pick(0, count - 1);
    const size_t at = pick(gen);
    const std::string id = top->second[at];
    // Removed whether or not the claim succeeds, so a failing partition is not tried twice in one
    // turn and the loop ends.
    top->second.erase(top->second.begin() + static_cast<std::ptrdiff_t>(at));
    if (Claim(ctx, record_of(id))) ++have;
  }
}

// Takes the record first, under the etag last listed, and only the winner goes on to read the
// checkpoint and open a receiver. True means that a reader was queued.
bool Processor::Claim(const Context& ctx, Ownership o) {
  const std::string id = o.partition_id;
  o.owner_id = opts_.owner_id;
  Result<std::string> etag = store_->ClaimOwnership(ctx, address_, o);
  if (!etag.ok()) {
    if (!Is(etag.error(), ErrOwnershipConflict()) && !ctx.Done()) {
      logger_.Warn("Failed to claim partition ownership", {ErrorField(etag.error()), {"partition", id}});
    }
    return false;
  }
  seen_[id] = {*etag, opts_.owner_id, std::chrono::steady_clock::now()};
  // The record is ours from here; on a failure below it is claimed again
  // at the next turn.
  Result<std::optional<StoredCheckpoint>> checkpoint = store_->GetCheckpoint(ctx, address_, id);
  if (!checkpoint.ok()) {
    if (!ctx.Done()) {
      logger_.Warn("Failed to read the partition's checkpoint", {ErrorField(checkpoint.error()), {"partition", id}});
    }
    return false;
  }
  // Exclusive: the instance this partition was taken from loses its
  // receiver at once, not at its next renewal, so the two do not read it
  // side by side until then.
  StartPosition start{.owner_level = 0};
  // A checkpoint at 41 resumes after 41. With none, or a negative number, the position stays unset
  // and reading begins at the latest event.
  if (*checkpoint && (*checkpoint)->sequence_number >= 0) start.after_sequence_number = (*checkpoint)->sequence_number;
  Result<std::unique_ptr<PartitionClient>> client = hub_->NewPartitionClient(ctx, id, start);
  if (!client.ok()) {
    if (!ctx.Done()) logger_.Warn("Failed to open the partition", {ErrorField(client.error()), {"partition", id}});
    return false;
  }
  auto claim = std::make_shared<ProcessorPartitionClient::Claim>();
  claim->etag = *etag;
  std::unique_ptr<ProcessorPartitionClient> reader(
      new ProcessorPartitionClient(shared_from_this(), id, claim, std::move(*client)));
  {
    // The claim, the reader count and the queue change together, so a stop that waits for
    // open_readers_ also counts readers not yet handed out.
    std::lock_guard lock(mu_);
    held_[id] = claim;
    ++open_readers_;
    ready_.push_back(std::move(reader));
  }
  cv_.notify_all();
  return true;
}

}  // namespace quarnel::azureeventhubreceiver
