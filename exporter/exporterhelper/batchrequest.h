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
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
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

  const B& Batch() const { return batch_; }
  const SizeCache& Sizes() const { return sizes_; }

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
  // Metrics and profiles requests cannot be merged or cut yet.
  MergeSplitResult MergeSplit(const Context& /*ctx*/, int64_t max_size, const SizerType& type,
                              const RequestPtr& other) override {
    if (!type.IsItems() && !type.IsBytes()) return {.requests = {}, .err = ErrUnknownSizerType()};
    if (other != nullptr) {
      auto* from = dynamic_cast<BatchRequest*>(other.get());
      if (from == nullptr) return {.requests = {}, .err = ErrInvalidInputType()};
      if (from == this) Misuse("a request cannot be merged into itself");
      if constexpr (kCacheSizes) {
        const int64_t merged = SizeIn(type) + from->SizeIn(type);
        sizes_.Update(type, merged);
        from->sizes_.Update(type, 0);
        detail::ResourceEntries(from->batch_).MoveAndAppendTo(detail::ResourceEntries(batch_));
      } else {
        return {.requests = {}, .err = ErrMergeSplitUnavailable()};
      }
    }
    if (max_size == 0 || SizeIn(type) <= max_size) return {.requests = {shared_from_this()}, .err = {}};
    if constexpr (detail::Splittable<B>) {
      return Split(max_size, type);
    } else if constexpr (std::is_same_v<B, tmetric::Metrics>) {
      return SplitMetrics(max_size, type);
    } else {
      return {.requests = {}, .err = ErrMergeSplitUnavailable()};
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

  static Error ErrMergeSplitUnavailable() {
    static const Error kErr = Error::Sentinel("merging and splitting requests of this signal is not available");
    return kErr;
  }

  B batch_;
  mutable SizeCache sizes_;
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
  void Ref(const Request& req) const override { consumer::BatchTraits<typename R::BatchType>::Ref(Of(req).Batch()); }
  void Unref(const Request& req) const override {
    consumer::BatchTraits<typename R::BatchType>::Unref(Of(req).Batch());
  }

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
