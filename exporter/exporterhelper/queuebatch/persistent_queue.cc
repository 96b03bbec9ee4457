#include "exporter/exporterhelper/queuebatch/persistent_queue.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>

#include "consumer/finalflush.h"
#include "exporter/exporterhelper/sender.h"
#include "internal/base/allocator.h"
#include "tdata/otlp/wire.h"

namespace quarnel::queuebatch {

namespace wire = tdata::otlp::wire;

namespace {

constexpr std::string_view kMetadataKey = "qmv0";
constexpr std::string_view kLegacyReadIndexKey = "ri";
constexpr std::string_view kLegacyWriteIndexKey = "wi";
constexpr std::string_view kLegacyDispatchedKey = "di";

Error ErrValueNotSet() {
  static const Error kErr = Error::Sentinel("value not set");
  return kErr;
}
Error ErrInvalidValue() {
  static const Error kErr = Error::Sentinel("invalid value");
  return kErr;
}

std::string IndexKey(uint64_t index) { return std::to_string(index); }

// The index of a request key, as IndexKey writes it (decimal, no sign, no
// leading zero); nullopt for any other key.
std::optional<uint64_t> ParseIndexKey(std::string_view key) {
  if (key.empty() || (key.size() > 1 && key[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), v);
  if (ec != std::errc() || end != key.data() + key.size()) return std::nullopt;
  return v;
}

// A stored value from encoded bytes, copied as a block (a std::string built
// from the vector's iterators is filled byte by byte).
std::string ToValue(const std::vector<uint8_t>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Requests moved back at a start are read and rewritten at most this many
// at a time, read kMoveGets at a time until the chunk holds kMoveChunkBytes.
constexpr size_t kMoveChunk = 128;
constexpr size_t kMoveGets = 8;
constexpr size_t kMoveChunkBytes = size_t{1} << 20;

// How long a reader waits for read bytes to come back before the freed
// pages are given back to the system.
constexpr std::chrono::milliseconds kReadRoomPatience{500};

void PutFixed64(std::string& out, uint8_t tag, uint64_t v) {
  out.push_back(static_cast<char>(tag));
  char b[8];
  std::memcpy(b, &v, 8);
  out.append(b, 8);
}

uint64_t LoadLE64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

Result<uint64_t> DecodeLegacyIndex(const std::string& v) {
  if (v.empty()) return ErrValueNotSet();
  if (v.size() < 8) return ErrInvalidValue();
  return LoadLE64(v.data());
}

Result<std::vector<uint64_t>> DecodeLegacyDispatched(const std::string& v) {
  if (v.empty()) return std::vector<uint64_t>{};
  if (v.size() < 4) return ErrInvalidValue();
  uint32_t n = 0;
  std::memcpy(&n, v.data(), 4);
  if (v.size() - 4 < static_cast<uint64_t>(n) * 8) return ErrInvalidValue();
  std::vector<uint64_t> out;
  out.reserve(n);
  for (uint32_t i = 0; i < n; ++i) out.push_back(LoadLE64(v.data() + 4 + 8 * static_cast<size_t>(i)));
  return out;
}

}  // namespace

// ------------------------------------------------------------- metadata

std::string MarshalPersistentMetadata(const PersistentMetadata& md) {
  std::string out;
  out.reserve(36 + 10 + 8 * md.currently_dispatched_items.size());
  if (md.items_size != 0) PutFixed64(out, 0x09, static_cast<uint64_t>(md.items_size));
  if (md.bytes_size != 0) PutFixed64(out, 0x11, static_cast<uint64_t>(md.bytes_size));
  if (md.read_index != 0) PutFixed64(out, 0x19, md.read_index);
  if (md.write_index != 0) PutFixed64(out, 0x21, md.write_index);
  if (!md.currently_dispatched_items.empty()) {
    out.push_back(0x2A);
    uint64_t len = 8 * md.currently_dispatched_items.size();
    while (len >= 0x80) {
      out.push_back(static_cast<char>(len | 0x80));
      len >>= 7;
    }
    out.push_back(static_cast<char>(len));
    for (uint64_t i : md.currently_dispatched_items) {
      char b[8];
      std::memcpy(b, &i, 8);
      out.append(b, 8);
    }
  }
  return out;
}

namespace {

// Decodes into md field by field, so that on an error md keeps what was
// read before it.
Error DecodeMetadataInto(std::string_view buf, PersistentMetadata& md) {
  const auto* p = reinterpret_cast<const uint8_t*>(buf.data());
  const auto* end = p + buf.size();
  wire::DecodeError err;
  auto fail = [&] { return Error::New("invalid queue metadata: " + err.what); };
  while (p < end) {
    uint32_t tag = 0;
    if (!wire::ReadTag(p, end, tag, "PersistentMetadata", err)) return fail();
    const uint32_t field = tag >> 3;
    const uint32_t wt = tag & 7;
    if (field >= 1 && field <= 5 && wt == wire::kI64) {
      if (end - p < 8) return Error::New("invalid queue metadata: truncated fixed64");
      const uint64_t v = wire::LoadFixed64(p);
      p += 8;
      switch (field) {
        case 1: md.items_size = static_cast<int64_t>(v); break;
        case 2: md.bytes_size = static_cast<int64_t>(v); break;
        case 3: md.read_index = v; break;
        case 4: md.write_index = v; break;
        default: md.currently_dispatched_items.push_back(v); break;
      }
      continue;
    }
    if (field == 5 && wt == wire::kLen) {
      size_t n = 0;
      if (!wire::ReadLen(p, end, n, "PersistentMetadata", 5, err)) return fail();
      if (n % 8 != 0) return Error::New("invalid queue metadata: packed list length not a multiple of 8");
      for (size_t i = 0; i < n; i += 8) md.currently_dispatched_items.push_back(wire::LoadFixed64(p + i));
      p += n;
      continue;
    }
    if (!wire::SkipField(p, end, field, wt, 0, "PersistentMetadata", err)) return fail();
  }
  return {};
}

}  // namespace

Result<PersistentMetadata> UnmarshalPersistentMetadata(std::string_view buf) {
  PersistentMetadata md;
  if (Error err = DecodeMetadataInto(buf, md)) return err;
  return md;
}

// ------------------------------------------------------------------ queue

// The completions of one queue gathered in a DoneGroup.
class PersistentQueue::GroupedDone final : public DoneGroup::Pending {
 public:
  explicit GroupedDone(std::shared_ptr<PersistentQueue> q) : queue_(std::move(q)) {}
  void Add(Completion c) { done_.push_back(std::move(c)); }
  void Complete() override { queue_->OnDone(done_); }

 private:
  std::shared_ptr<PersistentQueue> queue_;
  std::vector<Completion> done_;
};

class PersistentQueue::IndexDone final : public Done {
 public:
  IndexDone(uint64_t index, int64_t items, int64_t bytes, int64_t held, std::shared_ptr<PersistentQueue> q)
      : index_(index), items_(items), bytes_(bytes), held_(held), queue_(std::move(q)) {}
  void OnDone(const Error& err) override {
    Completion c{.index = index_, .items = items_, .bytes = bytes_, .held = held_, .err = err};
    DoneGroup* group = DoneGroup::Current();
    if (group == nullptr) {
      queue_->OnDone(std::span<const Completion>(&c, 1));
      return;
    }
    auto* pending = static_cast<GroupedDone*>(group->Find(queue_.get()));
    if (pending == nullptr) {
      auto fresh = std::make_unique<GroupedDone>(queue_);
      pending = fresh.get();
      group->Add(queue_.get(), std::move(fresh));
    }
    pending->Add(std::move(c));
  }

 private:
  uint64_t index_;
  int64_t items_;
  int64_t bytes_;
  int64_t held_;
  std::shared_ptr<PersistentQueue> queue_;
};

PersistentQueue::PersistentQueue(const QueueSettings& set)
    : logger_(set.telemetry.logger),
      encoding_(set.encoding),
      capacity_(set.capacity),
      sizer_type_(set.sizer_type),
      active_sizer_(exporterhelper::NewSizer(set.sizer_type)),
      items_sizer_(exporterhelper::NewSizer(exporterhelper::SizerType::Items())),
      bytes_sizer_(exporterhelper::NewSizer(exporterhelper::SizerType::Bytes())),
      storage_id_(set.storage_id),
      id_(set.id),
      signal_(set.signal),
      block_on_overflow_(set.block_on_overflow),
      max_read_bytes_(set.max_read_bytes) {}

int64_t PersistentQueue::RequestSize() const {
  return static_cast<int64_t>(metadata_.write_index - metadata_.read_index) +
         static_cast<int64_t>(metadata_.currently_dispatched_items.size());
}

bool PersistentQueue::ReadBytesFull() const {
  return max_read_bytes_ > 0 && read_bytes_ > 0 && read_bytes_ >= max_read_bytes_;
}

void PersistentQueue::ReleaseReadBytes(int64_t held) {
  if (held == 0) return;
  const bool was_full = ReadBytesFull();
  read_bytes_ -= held;
  if (was_full && !ReadBytesFull() && waiting_for_room_ > 0) has_read_room_.notify_all();
}

int64_t PersistentQueue::InternalSize() const {
  if (sizer_type_.IsBytes()) return metadata_.bytes_size;
  if (sizer_type_.IsItems()) return metadata_.items_size;
  return RequestSize();
}

void PersistentQueue::ResetTotalsWhenEmpty() {
  if (RequestSize() == 0) {
    metadata_.items_size = 0;
    metadata_.bytes_size = 0;
  }
}

PersistentMetadata PersistentQueue::Metadata() const {
  std::lock_guard lock(mu_);
  return metadata_;
}

int64_t PersistentQueue::WaitingReaders() const {
  std::lock_guard lock(mu_);
  return waiting_readers_;
}

int64_t PersistentQueue::ReadBytes() const {
  std::lock_guard lock(mu_);
  return read_bytes_;
}

int64_t PersistentQueue::ReadersWaitingForRoom() const {
  std::lock_guard lock(mu_);
  return waiting_for_room_;
}

int64_t PersistentQueue::Size() const {
  std::lock_guard lock(mu_);
  return InternalSize();
}

Error PersistentQueue::Start(const Context& ctx, const std::shared_ptr<component::Host>& host) {
  if (!storage_id_) return Error::New("no storage client extension found");
  auto ext = component::LookupExtension<storage::Extension>(host->GetExtensions(), *storage_id_);
  if (!ext.found) return Error::New("no storage client extension found");
  if (!ext.view) return Error::New("requested extension is not a storage extension");
  auto client = ext.view->GetClient(ctx, component::Kind::Exporter(), id_, signal_);
  if (!client.ok()) return client.error();
  return InitClient(ctx, std::move(client).value());
}

Error PersistentQueue::InitClient(const Context& ctx, std::shared_ptr<storage::Client> client) {
  std::unique_lock lock(mu_);
  client_ = std::move(client);
  ref_client_ = 1;
  Result<std::string> raw = client_->Get(ctx, kMetadataKey);
  Error err;
  if (!raw.ok()) {
    err = raw.error();
  } else if (raw->empty()) {
    err = ErrValueNotSet();
  } else {
    PersistentMetadata md;
    err = DecodeMetadataInto(*raw, md);
    if (err && md.write_index != 0 && md.read_index <= md.write_index) {
      // The record is damaged past its indexes (a list cut short, say):
      // starting over at index 0 would write new requests over the stored
      // ones, so go on from the indexes that could be read.
      logger_.Error("Queue metadata partly unreadable, continuing from its indexes",
                    {ErrorField(err), {"readIndex", md.read_index}, {"writeIndex", md.write_index}});
      err = {};
    }
    if (!err) {
      metadata_ = std::move(md);
      logger_.Info("Loaded queue metadata",
                   {{"readIndex", metadata_.read_index},
                    {"writeIndex", metadata_.write_index},
                    {"itemsSize", metadata_.items_size},
                    {"bytesSize", metadata_.bytes_size},
                    {"dispatchedItems", static_cast<int64_t>(metadata_.currently_dispatched_items.size())}});
      const std::vector<uint64_t> dispatched = std::move(metadata_.currently_dispatched_items);
      metadata_.currently_dispatched_items.clear();
      EnqueueNotDispatchedReqs(ctx, dispatched, /*count_sizes=*/false);
      return {};
    }
  }
  if (Is(err, ErrValueNotSet())) {
    lock.unlock();
    LoadLegacyMetadata(ctx);
    return {};
  }
  return RecoverFromStoredKeys(ctx, err);
}

// mu_ held. The record cannot be read at all, so its indexes are unknown:
// starting over at index 0 would write new requests over stored ones. The
// stored requests are found by their keys instead and moved, in order, to
// the write end past the highest of them, as requests put back at a start
// are; their sizes are counted again as they are read.
Error PersistentQueue::RecoverFromStoredKeys(const Context& ctx, const Error& cause) {
  metadata_ = PersistentMetadata{};
  Result<std::vector<std::string>> keys = client_->ListKeys(ctx);
  if (!keys.ok()) {
    logger_.Error("Failed getting metadata and listing the stored requests", {ErrorField(cause)});
    if (Error cerr = client_->Close(ctx)) logger_.Error("Error closing the storage client", {ErrorField(cerr)});
    client_ = nullptr;
    ref_client_ = 0;
    return Errorf("queue metadata is unreadable ({}) and the stored requests cannot be listed: {}", cause,
                  keys.error());
  }
  std::vector<uint64_t> indexes;
  for (const std::string& k : keys.value()) {
    if (std::optional<uint64_t> i = ParseIndexKey(k)) indexes.push_back(*i);
  }
  if (indexes.empty()) {
    logger_.Error("Failed getting metadata, starting with new ones", {ErrorField(cause)});
    return {};
  }
  std::sort(indexes.begin(), indexes.end());
  metadata_.read_index = indexes.back() + 1;
  metadata_.write_index = metadata_.read_index;
  logger_.Error("Failed getting metadata, rebuilding it from the stored requests",
                {ErrorField(cause),
                 {"numberOfItems", static_cast<int64_t>(indexes.size())},
                 {"firstIndex", indexes.front()},
                 {"lastIndex", indexes.back()}});
  EnqueueNotDispatchedReqs(ctx, indexes, /*count_sizes=*/true);
  return {};
}

void PersistentQueue::LoadLegacyMetadata(const Context& ctx) {
  std::lock_guard lock(mu_);
  std::vector<storage::Operation> ops = {storage::GetOperation(std::string(kLegacyReadIndexKey)),
                                         storage::GetOperation(std::string(kLegacyWriteIndexKey))};
  Error err = client_->Batch(ctx, ops);
  Result<std::string> di = client_->Get(ctx, kLegacyDispatchedKey);
  // A queue that never ran with the legacy layout holds none of its keys:
  // it starts empty, with nothing to migrate (and nothing to say about it).
  if (!err && ops[0].value.empty() && ops[1].value.empty() && di.ok() && di.value().empty()) {
    logger_.Info("Initializing new persistent queue");
    metadata_.read_index = 0;
    metadata_.write_index = 0;
    if (Error serr = client_->Set(ctx, kMetadataKey, MarshalPersistentMetadata(metadata_))) {
      logger_.Error("Failed to persist current metadata to storage", {ErrorField(serr)});
    }
    return;
  }
  logger_.Info("New queue metadata key not found, attempting to load legacy format.");
  if (!err) {
    auto ri = DecodeLegacyIndex(ops[0].value);
    if (!ri.ok()) {
      err = ri.error();
    } else {
      metadata_.read_index = ri.value();
      auto wi = DecodeLegacyIndex(ops[1].value);
      if (!wi.ok()) {
        err = wi.error();
      } else {
        metadata_.write_index = wi.value();
      }
    }
  }
  if (err) {
    if (Is(err, ErrValueNotSet())) {
      logger_.Info("Initializing new persistent queue");
    } else {
      logger_.Error("Failed getting read/write index, starting with new ones", {ErrorField(err)});
    }
    metadata_.read_index = 0;
    metadata_.write_index = 0;
  }

  logger_.Debug("Checking if there are items left for dispatch by consumers");
  Result<std::vector<uint64_t>> dispatched = di.ok() ? DecodeLegacyDispatched(di.value())
                                                     : Result<std::vector<uint64_t>>(di.error());
  if (!dispatched.ok()) {
    logger_.Error("Could not fetch items left for dispatch by consumers", {ErrorField(dispatched.error())});
  } else {
    EnqueueNotDispatchedReqs(ctx, dispatched.value(), /*count_sizes=*/false);
  }

  if (Error serr = client_->Set(ctx, kMetadataKey, MarshalPersistentMetadata(metadata_))) {
    logger_.Error("Failed to persist current metadata to storage", {ErrorField(serr)});
    return;
  }
  std::vector<storage::Operation> del = {storage::DeleteOperation(std::string(kLegacyReadIndexKey)),
                                         storage::DeleteOperation(std::string(kLegacyWriteIndexKey)),
                                         storage::DeleteOperation(std::string(kLegacyDispatchedKey))};
  if (Error derr = client_->Batch(ctx, del)) {
    logger_.Warn("Failed to cleanup legacy metadata keys", {ErrorField(derr)});
  } else {
    logger_.Info("Successfully migrated to consolidated metadata format");
  }
}

// mu_ held. The requests are moved to new indexes at the write end, a chunk
// at a time, each chunk in one storage batch with the record (listing the
// requests not moved yet as dispatched) and the removal of their old keys,
// so a crash at any point leaves each of them stored under exactly one
// listed index. If a batch fails the requests not moved stay listed as
// dispatched, for the next start. With count_sizes the moved requests are
// added to the item and byte totals.
void PersistentQueue::EnqueueNotDispatchedReqs(const Context& ctx, const std::vector<uint64_t>& indexes,
                                               bool count_sizes) {
  if (indexes.empty()) {
    logger_.Debug("No items left for dispatch by consumers");
    return;
  }
  const auto n = static_cast<int64_t>(indexes.size());
  logger_.Info("Fetching items left for dispatch by consumers", {{"numberOfItems", n}});
  const uint64_t write_before = metadata_.write_index;
  for (size_t from = 0, to = 0; from < indexes.size(); from = to) {
    auto rest = [&] {
      return std::vector<uint64_t>(indexes.begin() + static_cast<std::ptrdiff_t>(from), indexes.end());
    };
    // The chunk's values, read a few at a time until it holds
    // kMoveChunkBytes: what a start holds of them at once is bounded by
    // bytes, however large each request is.
    std::vector<storage::Operation> gets;
    size_t held = 0;
    while (to < indexes.size() && to - from < kMoveChunk && held < kMoveChunkBytes) {
      const size_t end = std::min({indexes.size(), to + kMoveGets, from + kMoveChunk});
      std::vector<storage::Operation> part;
      part.reserve(end - to);
      for (size_t k = to; k < end; ++k) part.push_back(storage::GetOperation(IndexKey(indexes[k])));
      if (Error err = client_->Batch(ctx, part)) {
        logger_.Warn("Failed retrieving items left by consumers", {ErrorField(err)});
        metadata_.currently_dispatched_items = rest();
        return;
      }
      for (auto& op : part) {
        held += op.value.size();
        gets.push_back(std::move(op));
      }
      to = end;
    }
    std::vector<storage::Operation> moves;
    const uint64_t first = metadata_.write_index;
    int64_t items = 0;
    int64_t bytes = 0;
    for (const auto& op : gets) {
      if (op.value.empty()) {
        logger_.Warn("Failed retrieving item", {{"key", op.key}, ErrorField(ErrValueNotSet())});
        continue;
      }
      auto decoded = encoding_->Unmarshal(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(op.value.data()), op.value.size()));
      if (!decoded.ok()) {
        logger_.Warn("Failed unmarshalling item", {{"key", op.key}, ErrorField(decoded.error())});
        continue;
      }
      auto marshaled = encoding_->Marshal(decoded->first, *decoded->second);
      if (!marshaled.ok()) {
        logger_.Warn("Failed unmarshalling item", {{"key", op.key}, ErrorField(marshaled.error())});
        continue;
      }
      if (count_sizes) {
        items += items_sizer_.Sizeof(*decoded->second);
        bytes += bytes_sizer_.Sizeof(*decoded->second);
      }
      moves.push_back(storage::SetOperation(IndexKey(metadata_.write_index++), ToValue(*marshaled)));
    }
    for (size_t k = from; k < to; ++k) moves.push_back(storage::DeleteOperation(IndexKey(indexes[k])));
    metadata_.items_size += items;
    metadata_.bytes_size += bytes;
    metadata_.currently_dispatched_items.assign(indexes.begin() + static_cast<std::ptrdiff_t>(to), indexes.end());
    moves.insert(moves.begin(), storage::SetOperation(std::string(kMetadataKey), MarshalPersistentMetadata(metadata_)));
    if (Error err = client_->Batch(ctx, moves)) {
      metadata_.write_index = first;
      metadata_.items_size -= items;
      metadata_.bytes_size -= bytes;
      metadata_.currently_dispatched_items = rest();
      const auto left = static_cast<int64_t>(indexes.size() - from);
      logger_.Error("Errors occurred while moving items for dispatching back to queue",
                    {{"numberOfItems", n}, {"errorCount", left}, ErrorField(err)});
      if (metadata_.write_index != write_before) has_more_elements_.notify_all();
      return;
    }
  }
  if (metadata_.write_index != write_before) has_more_elements_.notify_all();
  logger_.Info("Moved items for dispatching back to queue", {{"numberOfItems", n}});
}

Error PersistentQueue::Offer(const Context& ctx, const RequestPtr& req) {
  // Encoded before the lock is taken, so that hand-outs and completions
  // do not wait for it; its error counts only once the request is taken.
  Result<std::vector<uint8_t>> bytes_stored = encoding_->Marshal(ctx, *req);
  std::unique_lock lock(mu_);
  const int64_t s = active_sizer_.Sizeof(*req);
  if (s > capacity_) return ErrQueueIsFull();
  for (;;) {
    // Refused rather than stored where no reader will ever come.
    if (stopped_ || client_ == nullptr) return ErrQueueStopped();
    if (InternalSize() + s <= capacity_) break;
    // A final flush is stored past the capacity: while the service stops
    // no room comes back, and the next start exports it.
    if (consumer::IsFinalFlush(ctx)) break;
    if (!block_on_overflow_ || releasing_) return ErrQueueIsFull();
    if (Error err = has_more_space_.Wait(ctx, lock)) return err;
  }
  const int64_t items = items_sizer_.Sizeof(*req);
  const int64_t bytes = bytes_sizer_.Sizeof(*req);
  metadata_.items_size += items;
  metadata_.bytes_size += bytes;
  Error err = PutInternal(ctx, bytes_stored);
  if (err) {
    // Nothing was stored: the sizes are not counted.
    metadata_.items_size -= items;
    metadata_.bytes_size -= bytes;
  }
  return err;
}

// mu_ held. A failure stores nothing and leaves the indexes where they
// were, so no index is ever left without its item. When a reader waits for
// a request and none is queued before this one, the request is handed out
// in the same batch that stores it: the record lists it as dispatched, and
// the reader decodes the bytes kept here instead of reading them back.
Error PersistentQueue::PutInternal(const Context& ctx, const Result<std::vector<uint8_t>>& bytes) {
  if (!bytes.ok()) return bytes.error();
  const uint64_t index = metadata_.write_index;
  const bool hand_off = metadata_.read_index == metadata_.write_index &&
                        static_cast<int64_t>(handed_off_.size()) < waiting_readers_;
  ++metadata_.write_index;
  if (hand_off) {
    ++metadata_.read_index;
    metadata_.currently_dispatched_items.push_back(index);
  }
  // Moved in, not listed in braces: an initializer list would copy the
  // request's bytes once more.
  std::vector<storage::Operation> ops;
  ops.reserve(2);
  ops.push_back(storage::SetOperation(std::string(kMetadataKey), MarshalPersistentMetadata(metadata_)));
  ops.push_back(storage::SetOperation(IndexKey(index), ToValue(*bytes)));
  if (Error err = client_->Batch(ctx, ops)) {
    --metadata_.write_index;
    if (hand_off) {
      --metadata_.read_index;
      metadata_.currently_dispatched_items.pop_back();
    }
    return err;
  }
  if (hand_off) handed_off_.push_back(StoredItem{.index = index, .value = std::move(ops[1].value)});
  has_more_elements_.notify_one();
  return {};
}

std::optional<ReadableQueue::Item> PersistentQueue::Read(const Context& ctx) {
  std::unique_lock lock(mu_);
  for (;;) {
    // A request handed out as it was stored stays listed as dispatched
    // when the queue stops first: it is queued again at the next start.
    if (stopped_) return std::nullopt;
    // A request handed over as it was stored is taken whatever the bound:
    // its reader waited within it, and its bytes are in memory already.
    if (handed_off_.empty() && ReadBytesFull()) {
      // A wait that lasts (a peer that refuses, the exports retrying) lets
      // the freed pages go first: what this task decoded and the batcher's
      // tasks encoded stays resident otherwise, while they all wait.
      ++waiting_for_room_;
      const bool room = has_read_room_.wait_for(lock, kReadRoomPatience) == std::cv_status::no_timeout;
      --waiting_for_room_;
      if (!room && !stopped_ && ReadBytesFull()) {
        lock.unlock();
        allocator::ReturnFreePages();
        lock.lock();
        ++waiting_for_room_;
        if (!stopped_ && ReadBytesFull()) has_read_room_.wait(lock);
        --waiting_for_room_;
      }
      continue;
    }
    if (handed_off_.empty() && metadata_.read_index == metadata_.write_index) {
      ++waiting_readers_;
      has_more_elements_.wait(lock);
      --waiting_readers_;
      continue;
    }
    std::optional<StoredItem> stored;
    if (!handed_off_.empty()) {
      stored = std::move(handed_off_.front());
      handed_off_.pop_front();
      ++ref_client_;
    } else {
      stored = GetNextItem(ctx);
      ResetTotalsWhenEmpty();
    }
    if (stored) {
      const auto stored_bytes = static_cast<int64_t>(stored->value.size());
      read_bytes_ += stored_bytes;
      // Decoded without the lock: offers and completions go on meanwhile
      // (the client stays open for the request, counted in ref_client_).
      lock.unlock();
      Result<std::pair<Context, RequestPtr>> decoded = encoding_->Unmarshal(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(stored->value.data()), stored->value.size()));
      if (decoded.ok()) {
        const RequestPtr& req = decoded->second;
        const int64_t items = items_sizer_.Sizeof(*req);
        // What the decoded request holds beyond its encoding is counted
        // too, once it is known.
        const int64_t held = stored_bytes + items * kHeldBytesPerItem;
        lock.lock();
        read_bytes_ += held - stored_bytes;
        lock.unlock();
        auto done = std::make_shared<IndexDone>(stored->index, items, bytes_sizer_.Sizeof(*req), held,
                                                shared_from_this());
        return Item{.ctx = decoded->first, .req = req, .done = std::move(done)};
      }
      lock.lock();
      ReleaseReadBytes(stored_bytes);
      logger_.Debug("Failed to dispatch item", {ErrorField(decoded.error())});
      if (Error ferr = ItemDispatchingFinish(ctx, std::span<const uint64_t>(&stored->index, 1))) {
        logger_.Error("Error deleting item from queue", {ErrorField(ferr)});
      }
      if (Error cerr = UnrefClient(Context::Background())) {
        logger_.Error("Error closing the storage client", {ErrorField(cerr)});
      }
      if (stopped_) return std::nullopt;
    }
    has_more_space_.Signal();
  }
}

// mu_ held. Lists the next index as dispatched and reads its value in one
// batch; on success the client is held for the request (ref_client_).
std::optional<PersistentQueue::StoredItem> PersistentQueue::GetNextItem(const Context& ctx) {
  const uint64_t index = metadata_.read_index;
  ++metadata_.read_index;
  metadata_.currently_dispatched_items.push_back(index);
  std::vector<storage::Operation> ops;
  ops.reserve(2);
  ops.push_back(storage::SetOperation(std::string(kMetadataKey), MarshalPersistentMetadata(metadata_)));
  ops.push_back(storage::GetOperation(IndexKey(index)));
  if (Error err = client_->Batch(ctx, ops)) {
    logger_.Debug("Failed to dispatch item", {ErrorField(err)});
    if (Error ferr = ItemDispatchingFinish(ctx, std::span<const uint64_t>(&index, 1))) {
      logger_.Error("Error deleting item from queue", {ErrorField(ferr)});
    }
    return std::nullopt;
  }
  ++ref_client_;
  return StoredItem{.index = index, .value = std::move(ops[1].value)};
}

void PersistentQueue::OnDone(std::span<const Completion> done) {
  std::lock_guard lock(mu_);
  int64_t held = 0;
  for (const Completion& c : done) held += c.held;
  ReleaseReadBytes(held);
  std::vector<uint64_t> finished;
  finished.reserve(done.size());
  for (const Completion& c : done) {
    if (exporterhelper::IsShutdownErr(c.err)) continue;
    metadata_.bytes_size = std::max<int64_t>(0, metadata_.bytes_size - c.bytes);
    metadata_.items_size = std::max<int64_t>(0, metadata_.items_size - c.items);
    finished.push_back(c.index);
  }
  if (!finished.empty()) {
    if (Error ferr = ItemDispatchingFinish(Context::Background(), finished)) {
      logger_.Error("Error deleting item from queue", {ErrorField(ferr)});
    }
    for (size_t i = 0; i < finished.size(); ++i) has_more_space_.Signal();
  }
  for (size_t i = 0; i < done.size(); ++i) {
    if (Error cerr = UnrefClient(Context::Background())) {
      logger_.Error("Error closing the storage client", {ErrorField(cerr)});
    }
  }
}

// mu_ held. The indexes are unlisted and their items deleted in one batch
// with the record.
Error PersistentQueue::ItemDispatchingFinish(const Context& ctx, std::span<const uint64_t> indexes) {
  auto& list = metadata_.currently_dispatched_items;
  for (uint64_t index : indexes) {
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i] == index) {
        list[i] = list.back();
        list.pop_back();
        break;
      }
    }
  }
  ResetTotalsWhenEmpty();
  std::vector<storage::Operation> ops;
  ops.reserve(indexes.size() + 1);
  ops.push_back(storage::SetOperation(std::string(kMetadataKey), MarshalPersistentMetadata(metadata_)));
  for (uint64_t index : indexes) ops.push_back(storage::DeleteOperation(IndexKey(index)));
  Error err = client_->Batch(ctx, ops);
  if (!err) return {};
  logger_.Warn("Failed updating currently dispatched items, trying to delete the item first", {ErrorField(err)});
  std::vector<storage::Operation> del;
  del.reserve(indexes.size());
  for (uint64_t index : indexes) del.push_back(storage::DeleteOperation(IndexKey(index)));
  if (Error derr = client_->Batch(ctx, del)) {
    return Errorf("failed deleting item from queue, got error from storage: {}", derr);
  }
  std::vector<storage::Operation> set = {
      storage::SetOperation(std::string(kMetadataKey), MarshalPersistentMetadata(metadata_))};
  if (Error serr = client_->Batch(ctx, set)) {
    return Errorf("failed updating currently dispatched items, but deleted item successfully: {}", serr);
  }
  return {};
}

// mu_ held.
Error PersistentQueue::UnrefClient(const Context& ctx) {
  if (--ref_client_ == 0) return client_->Close(ctx);
  return {};
}

std::optional<Queue::Stored> PersistentQueue::KeptForNextStart() const {
  std::lock_guard lock(mu_);
  if (!stopped_) return std::nullopt;
  return Stored{.requests = RequestSize(), .items = metadata_.items_size};
}

void PersistentQueue::ReleaseWaiters() {
  std::lock_guard lock(mu_);
  releasing_ = true;
  has_more_space_.Broadcast();
}

Error PersistentQueue::Shutdown(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (client_ == nullptr || stopped_) return {};
  stopped_ = true;
  has_more_elements_.notify_all();
  has_read_room_.notify_all();
  // Offers waiting for room would wait for ever (nothing is handed out any
  // more): they end with "sending queue is stopped".
  for (int64_t n = has_more_space_.Waiting(); n > 0; --n) has_more_space_.Signal();
  return UnrefClient(ctx);
}

}  // namespace quarnel::queuebatch
