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
#include <utility>
#include <vector>

#include "consumer/batch.h"
#include "consumer/consumererror/consumererror.h"
#include "consumer/tdatabatch/tdatabatch.h"
#include "exporter/exporterhelper/request.h"

namespace quarnel::exporterhelper {

template <typename B>
concept SizedBatch = consumer::Batch<B> && requires(const B b) {
  { consumer::BatchTraits<B>::ProtoSize(b) } -> std::convertible_to<int64_t>;
};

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

  Result<std::vector<RequestPtr>> MergeSplit(const Context& /*ctx*/, int64_t max_size, const SizerType& type,
                                             const RequestPtr& other) override {
    if (!type.IsItems() && !type.IsBytes()) return ErrUnknownSizerType();
    if (other != nullptr && dynamic_cast<const BatchRequest*>(other.get()) == nullptr) {
      return ErrInvalidInputType();
    }
    const int64_t size = type.IsItems() ? ItemsCount() : BytesSize();
    if (other == nullptr && (max_size == 0 || size <= max_size)) {
      return std::vector<RequestPtr>{shared_from_this()};
    }
    return ErrMergeSplitUnavailable();
  }

  RequestPtr OnError(const Error& err) override {
    if (const auto* partial = As<consumererror::Retryable<B>>(err)) {
      return std::make_shared<BatchRequest>(partial->Data());
    }
    return shared_from_this();
  }

 private:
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
