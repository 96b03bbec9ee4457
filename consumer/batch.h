// What the consumer framework needs of a telemetry batch type.
//
// A batch is a cheap view (a reference to its content and to its shared
// state); copying the view never copies the content. Member operations:
//   b.CopyTo(dst)       deep copy of b's content into dst
//   b.IsReadOnly()      the read-only flag of the shared state
//   b.MarkReadOnly()    sets it; nothing clears it
// Operations whose names differ per signal come through BatchTraits<B>,
// specialised once per batch type:
//   New()               a fresh empty batch, reference count 1
//   Ref(b), Unref(b)    take / drop one reference (the last drop releases)
//   IsPipelineOwned(b)  whether a pipeline component took the first reference
//   ItemCount(b)        records, data points, spans or samples
#pragma once

#include <concepts>
#include <cstdint>

namespace quarnel::tlog {
class Logs;
}  // namespace quarnel::tlog
namespace quarnel::tmetric {
class Metrics;
}  // namespace quarnel::tmetric
namespace quarnel::ttrace {
class Traces;
}  // namespace quarnel::ttrace
namespace quarnel::tprofile {
class Profiles;
}  // namespace quarnel::tprofile

namespace quarnel::consumer {

template <typename B>
struct BatchTraits;  // specialised per batch type

template <typename B>
concept Batch = std::copyable<B> && requires(B b, const B cb, B dst) {
  { BatchTraits<B>::New() } -> std::same_as<B>;
  cb.CopyTo(dst);
  { cb.IsReadOnly() } -> std::convertible_to<bool>;
  b.MarkReadOnly();
  BatchTraits<B>::Ref(cb);
  BatchTraits<B>::Unref(cb);
  { BatchTraits<B>::IsPipelineOwned(cb) } -> std::convertible_to<bool>;
  { BatchTraits<B>::ItemCount(cb) } -> std::convertible_to<int64_t>;
};

}  // namespace quarnel::consumer
