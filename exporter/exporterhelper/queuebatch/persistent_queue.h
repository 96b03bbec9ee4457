// The persistent sending queue: every accepted request is kept in a storage
// client of its own until its export has ended, so that requests accepted
// but not yet exported (those in flight included) survive a restart.
//
// Storage layout (one client per exporter and signal):
//   "qmv0"            the queue's PersistentMetadata record (protobuf: 1 items
//                     total sfixed64, 2 bytes total sfixed64, 3 read index
//                     fixed64, 4 write index fixed64, 5 dispatched indexes,
//                     packed fixed64)
//   "0", "17", ...    one encoded request (the queue's Encoding) per index
//   "ri", "wi", "di"  an older layout: read once at start, then deleted
// Every offer writes the record and its item in one storage batch; every
// hand-out writes the record (the index listed as dispatched) in the batch
// that reads the item, or, when a reader waits and nothing is queued before
// the request, in the offer's batch (the reader decodes the offer's bytes); every completion unlists the index and
// deletes the item in one batch, and the completions gathered in a DoneGroup (those of one sent batch) unlist all their
// indexes and delete all their items in one batch. A request whose export ended with a shutdown error stays listed and
// is queued again, after the others, at the next start. A record that cannot be read at all is rebuilt from the item
// keys the client lists: the stored requests are queued again, in index order, past the highest of them (a client that
// cannot list its keys fails the start rather than have new requests written over old ones).
//
// What is read for sending is bounded by bytes (max_read_bytes): the bytes the requests handed out and not yet done
// hold, counted as their stored size and 256 bytes per item (what a decoded record, data point or span holds beyond
// its encoding). A reader that finds them at the bound waits (a completion or the shutdown lets it go) instead of
// reading on, so a start on a full queue, or a drain after an outage, holds no more than that in memory however many
// requests are stored and however many the consumers or the batcher would take; each reader holds at most one request
// past the bound (the one it takes while none are out, or one handed to it as it was stored). A reader that has waited
// on the bound for half a second gives the freed pages back to the system (allocator::ReturnFreePages) before it waits
// on: the tasks that decoded and encoded the requests out wait too, and jemalloc keeps an idle task's freed pages. The
// requests moved back at a start are read and rewritten a few at a time, a chunk ending once it holds a megabyte.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "exporter/exporterhelper/queuebatch/queue.h"
#include "extension/storage/storage.h"

namespace quarnel::queuebatch {

struct PersistentMetadata {
  int64_t items_size = 0;
  int64_t bytes_size = 0;
  uint64_t read_index = 0;
  uint64_t write_index = 0;
  std::vector<uint64_t> currently_dispatched_items;
  friend bool operator==(const PersistentMetadata&, const PersistentMetadata&) = default;
};

// What a decoded item (a log record, a data point, a span) holds in memory
// beyond its share of the encoding, as the bound on read bytes counts it.
inline constexpr int64_t kHeldBytesPerItem = 256;

std::string MarshalPersistentMetadata(const PersistentMetadata& md);
Result<PersistentMetadata> UnmarshalPersistentMetadata(std::string_view buf);

class PersistentQueue final : public ReadableQueue, public std::enable_shared_from_this<PersistentQueue> {
 public:
  // Uses capacity, block_on_overflow, sizer_type, signal, storage_id,
  // encoding, id and the telemetry's logger.
  explicit PersistentQueue(const QueueSettings& set);

  // Opens the storage client of storage_id and restores what the last run
  // left: errors "no storage client extension found", "requested extension
  // is not a storage extension", the extension's own, or the key listing's
  // when the metadata record is unreadable.
  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override;
  // Errors: "sending queue is full", "sending queue is stopped" (before
  // Start or after Shutdown), the context's error while waiting for room,
  // or the encoding's or the storage's error (nothing stored then). A
  // final flush (consumer::WithFinalFlush) that finds no room is stored
  // past the capacity.
  Error Offer(const Context& ctx, const RequestPtr& req) override;
  std::optional<Item> Read(const Context& ctx) override;
  int64_t Size() const override;
  int64_t Capacity() const override { return capacity_; }
  // Stops handing out (requests left stay stored); the client is closed
  // once the last handed-out request has completed.
  Error Shutdown(const Context& ctx) override;
  // Offers waiting for room end with "sending queue is full", and later
  // ones that would wait are refused so at once.
  void ReleaseWaiters() override;
  // Once shut down: the requests stored (those never handed out, and those
  // whose export ended with a shutdown error) and their items.
  std::optional<Stored> KeptForNextStart() const override;

  // For tests: a copy of the metadata record as held in memory.
  PersistentMetadata Metadata() const;
  // For tests: the readers waiting for a request.
  int64_t WaitingReaders() const;
  // For tests: the bytes the requests handed out and not yet done hold, as
  // max_read_bytes counts them, and the readers waiting for them to fall
  // below it.
  int64_t ReadBytes() const;
  int64_t ReadersWaitingForRoom() const;

 private:
  class IndexDone;
  class GroupedDone;
  struct Completion {
    uint64_t index;
    int64_t items;
    int64_t bytes;
    int64_t held;  // what the request counts for in read_bytes_
    Error err;
  };

  int64_t RequestSize() const;
  // mu_ held: the requests handed out hold max_read_bytes or more.
  bool ReadBytesFull() const;
  // mu_ held: gives back the bytes of requests handed out.
  void ReleaseReadBytes(int64_t held);
  int64_t InternalSize() const;
  Error InitClient(const Context& ctx, std::shared_ptr<storage::Client> client);
  void LoadLegacyMetadata(const Context& ctx);
  Error RecoverFromStoredKeys(const Context& ctx, const Error& cause);
  void EnqueueNotDispatchedReqs(const Context& ctx, const std::vector<uint64_t>& indexes, bool count_sizes);
  // A handed-out request's index and stored value, not yet decoded.
  struct StoredItem {
    uint64_t index;
    std::string value;
  };
  Error PutInternal(const Context& ctx, const Result<std::vector<uint8_t>>& bytes);
  std::optional<StoredItem> GetNextItem(const Context& ctx);
  void OnDone(std::span<const Completion> done);
  Error ItemDispatchingFinish(const Context& ctx, std::span<const uint64_t> indexes);
  Error UnrefClient(const Context& ctx);
  void ResetTotalsWhenEmpty();

  Logger logger_;
  std::shared_ptr<const Encoding> encoding_;
  const int64_t capacity_;
  const exporterhelper::SizerType sizer_type_;
  const exporterhelper::Sizer& active_sizer_;
  const exporterhelper::Sizer& items_sizer_;
  const exporterhelper::Sizer& bytes_sizer_;
  std::optional<component::ID> storage_id_;
  component::ID id_;
  std::string signal_;
  const bool block_on_overflow_;
  const int64_t max_read_bytes_;

  mutable std::mutex mu_;
  std::condition_variable has_more_elements_;
  Cond has_more_space_{mu_};
  std::shared_ptr<storage::Client> client_;
  PersistentMetadata metadata_;
  // Requests handed out by the batch that stored them (listed as
  // dispatched), not yet taken by their reader; at most one per waiting
  // reader.
  std::deque<StoredItem> handed_off_;
  int64_t waiting_readers_ = 0;
  // The bytes the requests handed out and not yet done hold, and the
  // readers waiting (on has_read_room_) for them to fall below the bound.
  int64_t read_bytes_ = 0;
  int64_t waiting_for_room_ = 0;
  std::condition_variable has_read_room_;
  int64_t ref_client_ = 0;
  bool stopped_ = false;
  bool releasing_ = false;  // ReleaseWaiters was called
};

}  // namespace quarnel::queuebatch
