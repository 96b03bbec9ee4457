// Requests around the data model's batches (logs, metrics, traces,
// profiles), bound through the consumer framework's batch traits.
//
// A request holds the caller's view of the batch, sharing state included: it
// neither copies the batch nor takes a reference of its own. Logs, metrics
// and traces requests cache their item count and byte size (SizeCache);
// profiles requests compute both on every call.
//
// ReferenceCounter<R>::Ref / Unref add or drop one reference of the batch of
// a request of type R, atomically; any other request is a programming error.
//
// A request whose body is the same for every attempt can let its batch go
// once encoded (ReleaseBatch) and keep the body it sends (SetBody): its
// sizes stay, the references the queues took are dropped with the batch,
// and the body's arrival runs what Request::OnEncoded was given.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "consumer/batch.h"
#include "consumer/consumererror/consumererror.h"
#include "consumer/tdatabatch/tdatabatch.h"
#include "exporter/exporterhelper/request.h"
#include "exporter/exporterhelper/split.h"

namespace quarnel::exporterhelper {

template <typename B>
concept SizedBatch = consumer::Batch<B> && requires(const B b) {
  { consumer::BatchTraits<B>::ProtoSize(b) } -> std::convertible_to<int64_t>;
};

namespace detail {
inline auto ResourceEntries(const tlog::Logs& b) { return b.ResourceLogs(); }
inline auto ResourceEntries(const tmetric::Metrics& b) { return b.ResourceMetrics(); }
inline auto ResourceEntries(const ttrace::Traces& b) { return b.ResourceSpans(); }
}  // namespace detail

template <SizedBatch B, bool kCacheSizes>
class BatchRequest final : public Request {
 public:
  using BatchType = B;

  // Use the New*Request functions below.
  explicit BatchRequest(B batch) : batch_(std::move(batch)) {}

  // Empty once the batch was let go (ReleaseBatch).
  const B& Batch() const { return batch_; }
  const SizeCache& Sizes() const { return sizes_; }

  // The references the sending queues take and drop (ReferenceCounter).
  void RefBatch() const {
    refs_.fetch_add(1, std::memory_order_relaxed);
    if (!released_.load(std::memory_order_acquire)) consumer::BatchTraits<B>::Ref(batch_);
  }
  void UnrefBatch() const {
    refs_.fetch_sub(1, std::memory_order_relaxed);
    if (!released_.load(std::memory_order_acquire)) consumer::BatchTraits<B>::Unref(batch_);
  }

  // Lets the batch go after its encoding: both sizes are kept first (bytes:
  // proto_size when given, the encoded size of a protobuf encoding, else
  // measured), the queues' references are dropped now rather than when they
  // are done, and the request holds an empty batch from here on. Only for
  // requests whose batch no later stage reads: the body that was made of it
  // is what every attempt sends.
  void ReleaseBatch(std::optional<int64_t> proto_size) {
    static_assert(kCacheSizes, "a profiles request keeps its batch");
    if (released_.load(std::memory_order_acquire)) return;
    (void)ItemsCount();
    if (proto_size && sizes_.BytesSize() == SizeCache::kUnset) {
      sizes_.SizeOf(SizerType::Bytes(), [&] { return *proto_size; });
    }
    (void)BytesSize();
    released_.store(true, std::memory_order_release);
    for (int i = refs_.load(std::memory_order_relaxed); i > 0; --i) consumer::BatchTraits<B>::Unref(batch_);
    batch_ = consumer::BatchTraits<B>::New();
  }
  bool Released() const { return released_.load(std::memory_order_acquire); }

  // The bytes size measured some other way than by a size pass (the length
  // of the request's protobuf encoding); a size already cached stays.
  void SetBytesSize(int64_t n) {
    static_assert(kCacheSizes, "a profiles request caches no size");
    sizes_.SizeOf(SizerType::Bytes(), [n] { return n; });
  }
  // The encoding made before the request was queued (or the error that
  // gave), which the first attempt takes instead of encoding again.
  void KeepEncoding(Result<SharedBytes> encoding) { ahead_.emplace(std::move(encoding)); }
  std::optional<Result<SharedBytes>> TakeEncoding() { return std::exchange(ahead_, std::nullopt); }
  // The encoding kept for the first attempt, if one was made and kept.
  const SharedBytes* KeptEncoding() const { return ahead_ && ahead_->ok() ? &ahead_->value() : nullptr; }

  // The body every attempt after the first sends again. Set once the batch
  // was let go and its encoding compressed: the request then holds only
  // the body, and what OnEncoded was given runs.
  const std::shared_ptr<const EncodedBody>& Body() const { return body_; }
  void SetBody(std::shared_ptr<const EncodedBody> body) {
    body_ = std::move(body);
    Encoded(body_ ? static_cast<int64_t>(body_->bytes.size()) : 0);
  }

  int64_t ItemsCount() const override {
    auto count = [this] { return static_cast<int64_t>(consumer::BatchTraits<B>::ItemCount(batch_)); };
    if constexpr (kCacheSizes) {
      return sizes_.SizeOf(SizerType::Items(), count);
    } else {
      return count();
    }
  }

  int64_t BytesSize() const override {
    auto measure = [this] { return static_cast<int64_t>(consumer::BatchTraits<B>::ProtoSize(batch_)); };
    if constexpr (kCacheSizes) {
      return sizes_.SizeOf(SizerType::Bytes(), measure);
    } else {
      return measure();
    }
  }

  // Merging moves every resource entry of other, in order, to the end of
  // this request's entries and leaves other empty (its cached size in the
  // unit of type 0). Logs and traces requests larger than max_size are then
  // cut (split.h); this request is the last piece while it holds records.
  // Metrics requests are cut by data points; profiles requests keep one
  // cached size and carry the dictionary into every piece.
  MergeSplitResult MergeSplit(const Context& /*ctx*/, int64_t max_size, const SizerType& type,
                              const RequestPtr& other) override {
    if (!type.IsItems() && !type.IsBytes()) return {.requests = {}, .err = ErrUnknownSizerType()};
    if constexpr (!kCacheSizes) {
      return MergeSplitProfiles(max_size, type, other);
    } else {
      ahead_.reset();  // made of the batch as it was
      if (other != nullptr) {
        auto* from = dynamic_cast<BatchRequest*>(other.get());
        if (from == nullptr) return {.requests = {}, .err = ErrInvalidInputType()};
        if (from == this) Misuse("a request cannot be merged into itself");
        const int64_t merged = SizeIn(type) + from->SizeIn(type);
        // The other unit's sum, when both sizes were cached: resource
        // entries are appended whole, so the merged protobuf size is the sum
        // of the two exactly, as the item count is. Kept, it spares the
        // merged request a size pass and sizes its encoder's buffer.
        const SizerType other_type = type.IsItems() ? SizerType::Bytes() : SizerType::Items();
        const int64_t mine = CachedIn(other_type);
        const int64_t theirs = from->CachedIn(other_type);
        sizes_.Update(type, merged);
        if (mine != SizeCache::kUnset && theirs != SizeCache::kUnset) {
          sizes_.SizeOf(other_type, [&] { return mine + theirs; });
        }
        from->sizes_.Update(type, 0);
        detail::ResourceEntries(from->batch_).MoveAndAppendTo(detail::ResourceEntries(batch_));
      }
      if (max_size == 0 || SizeIn(type) <= max_size) return {.requests = {shared_from_this()}, .err = {}};
      if constexpr (std::is_same_v<B, tmetric::Metrics>) {
        return SplitMetrics(max_size, type);
      } else {
        return Split(max_size, type);
      }
    }
  }

  RequestPtr OnError(const Error& err) override {
    if (const auto* partial = As<consumererror::Retryable<B>>(err)) {
      return std::make_shared<BatchRequest>(partial->Data());
    }
    return shared_from_this();
  }

 private:
  int64_t SizeIn(const SizerType& type) const { return type.IsItems() ? ItemsCount() : BytesSize(); }
  int64_t CachedIn(const SizerType& type) const { return type.IsItems() ? sizes_.ItemsSize() : sizes_.BytesSize(); }
  int64_t Records() const { return consumer::BatchTraits<B>::ItemCount(batch_); }

  MergeSplitResult Split(int64_t max_size, const SizerType& type) {
    const detail::Splitter<B> splitter(type.IsBytes());
    MergeSplitResult out;
    int64_t dropped = 0;
    for (;;) {
      const int64_t size = SizeIn(type);
      if (size <= max_size) {
        if (Records() > 0) out.requests.push_back(shared_from_this());
        if (dropped > 0) out.err = Error::New(fmt::format("{}{}", detail::SplitTree<B>::kRecordTooLarge, dropped));
        return out;
      }
      const int64_t before = Records();
      B piece = consumer::BatchTraits<B>::New();
      const int64_t removed = splitter.Extract(batch_, piece, max_size);
      if (removed == 0) {
        out.err = Errorf("request size is greater than max size and cannot be split further, dropping items: {}",
                         dropped + Records());
        return out;
      }
      sizes_.Update(type, size - removed);
      const int64_t taken = consumer::BatchTraits<B>::ItemCount(piece);
      if (taken > 0) out.requests.push_back(std::make_shared<BatchRequest>(piece));
      dropped += before - Records() - taken;
    }
  }

  // Profiles: one cached size in the unit of the last merge or split that
  // set it. Another request is merged only when it holds samples; merging
  // also merges the dictionaries and can fail. Every piece carries a copy
  // of the whole dictionary.
  MergeSplitResult MergeSplitProfiles(int64_t max_size, const SizerType& type, const RequestPtr& other) {
    if (other != nullptr && other->ItemsCount() > 0) {
      auto* from = dynamic_cast<BatchRequest*>(other.get());
      if (from == nullptr) return {.requests = {}, .err = ErrInvalidInputType()};
      if (from == this) Misuse("a request cannot be merged into itself");
      cached_size_ = CachedSize(type) + from->CachedSize(type);
      from->cached_size_ = 0;
      if (Error err = from->batch_.MergeTo(batch_)) {
        return {.requests = {}, .err = Errorf("failed merging profiles; {}", err)};
      }
    }
    if (max_size == 0) return {.requests = {shared_from_this()}, .err = {}};
    const detail::Splitter<B> splitter(type.IsBytes());
    const int64_t empty = type.IsBytes() ? consumer::BatchTraits<B>::ProtoSize(consumer::BatchTraits<B>::New()) : 0;
    MergeSplitResult out;
    int64_t dropped = 0;
    for (;;) {
      const int64_t size = CachedSize(type);
      if (size <= max_size) {
        if (Records() > 0) out.requests.push_back(shared_from_this());
        if (dropped > 0) out.err = Error::New(fmt::format("{}{}", detail::SplitTree<B>::kRecordTooLarge, dropped));
        return out;
      }
      const int64_t before = Records();
      B piece = consumer::BatchTraits<B>::New();
      const int64_t removed = splitter.Extract(batch_, piece, max_size - empty, max_size);
      batch_.Dictionary().CopyTo(piece.Dictionary());
      if (removed == 0) {
        out.err = Errorf("request size is greater than max size and cannot be split further, dropping items: {}",
                         dropped + Records());
        return out;
      }
      // "items" sizes a request in samples while the walk charges one per
      // profile: the remainder is measured again, or the cached size would
      // drift above what is left and end an emptied request with an error.
      cached_size_ = type.IsItems() ? Records() : size - removed;
      const int64_t taken = consumer::BatchTraits<B>::ItemCount(piece);
      if (taken > 0) out.requests.push_back(std::make_shared<BatchRequest>(piece));
      dropped += before - Records() - taken;
    }
  }

  int64_t CachedSize(const SizerType& type) {
    if (cached_size_ == -1) cached_size_ = SizeIn(type);
    return cached_size_;
  }

  // Like Split, without dropping: a remainder that fits is the last piece
  // even without data points; a data point that fits in no piece ends the
  // split, and the remainder is lost to the caller.
  MergeSplitResult SplitMetrics(int64_t max_size, const SizerType& type) {
    const detail::MetricsSplitter splitter(type.IsBytes());
    MergeSplitResult out;
    for (;;) {
      const int64_t size = SizeIn(type);
      if (size <= max_size) {
        out.requests.push_back(shared_from_this());
        return out;
      }
      B piece = consumer::BatchTraits<B>::New();
      const int64_t removed = splitter.Extract(batch_, piece, max_size);
      if (piece.DataPointCount() == 0) {
        out.err = Errorf("one datapoint size is greater than max size, dropping items: {}", Records());
        return out;
      }
      sizes_.Update(type, size - removed);
      out.requests.push_back(std::make_shared<BatchRequest>(piece));
    }
  }

  B batch_;
  mutable SizeCache sizes_;
  int64_t cached_size_ = -1;  // profiles only
  mutable std::atomic<int> refs_{0};
  std::atomic<bool> released_{false};
  std::shared_ptr<const EncodedBody> body_;
  std::optional<Result<SharedBytes>> ahead_;
};

using LogsRequest = BatchRequest<tlog::Logs, true>;
using MetricsRequest = BatchRequest<tmetric::Metrics, true>;
using TracesRequest = BatchRequest<ttrace::Traces, true>;
using ProfilesRequest = BatchRequest<tprofile::Profiles, false>;

inline RequestPtr NewLogsRequest(tlog::Logs ld) { return std::make_shared<LogsRequest>(std::move(ld)); }
inline RequestPtr NewMetricsRequest(tmetric::Metrics md) { return std::make_shared<MetricsRequest>(std::move(md)); }
inline RequestPtr NewTracesRequest(ttrace::Traces td) { return std::make_shared<TracesRequest>(std::move(td)); }
inline RequestPtr NewProfilesRequest(tprofile::Profiles pd) { return std::make_shared<ProfilesRequest>(std::move(pd)); }

// Adds or drops references of the batch of a request of one type; the
// sending queues take one when they accept a request.
class ReferenceCounter {
 public:
  virtual ~ReferenceCounter() = default;
  virtual void Ref(const Request& req) const = 0;
  virtual void Unref(const Request& req) const = 0;
};

template <typename R>
class BatchReferenceCounter final : public ReferenceCounter {
 public:
  void Ref(const Request& req) const override { Of(req).RefBatch(); }
  void Unref(const Request& req) const override { Of(req).UnrefBatch(); }

 private:
  static const R& Of(const Request& req) {
    const auto* typed = dynamic_cast<const R*>(&req);
    if (typed == nullptr) Misuse("reference counter handed a request of another signal");
    return *typed;
  }
};

// The counter of each signal's requests; stateless, lives forever.
const ReferenceCounter& LogsReferenceCounter();
const ReferenceCounter& MetricsReferenceCounter();
const ReferenceCounter& TracesReferenceCounter();
const ReferenceCounter& ProfilesReferenceCounter();

}  // namespace quarnel::exporterhelper
