// Identities of metric streams: resource, scope, metric and stream, each a
// plain value that owns its texts and holds no reference into a batch.
//
// Two identities are equal when all their fields are equal; equality, not
// Hash, decides whether two points belong to one stream. Hash is an FNV-1a
// (64 bits) over the identity's bytes, each level continuing the bytes of
// the level above with no lengths or separators, so distinct identities may
// share a hash ("ab"+"c" and "a"+"bc"). String is "<level>/<hash in hex>".
//
//   identity::Metric m = identity::OfResourceMetric(res, scope, metric);
//   identity::Stream s = identity::OfStream(m, point);
#pragma once

#include <cstdint>
#include <string>

#include "tdata/tcommon/views.gen.h"
#include "tdata/tmetric/views.gen.h"
#include "tdata/xtdata/xhash/hash.h"

namespace quarnel::identity {

using xtdata::xhash::Hash128;

// The running FNV-1a 64-bit value of an identity's bytes; feed it further
// bytes with Write, read it with Sum64.
class Hash {
 public:
  Hash();
  void Write(std::string_view bytes);
  void Write(const Hash128& h);
  uint64_t Sum64() const { return h_; }

 private:
  uint64_t h_;
};

class Resource {
 public:
  Resource() = default;
  explicit Resource(Hash128 attrs) : attrs_(attrs) {}

  identity::Hash Hash() const;
  std::string String() const;
  friend bool operator==(const Resource&, const Resource&) = default;

 private:
  Hash128 attrs_{};
};

class Scope {
 public:
  Scope() = default;
  Scope(identity::Resource res, std::string name, std::string version, Hash128 attrs)
      : resource_(res), name_(std::move(name)), version_(std::move(version)), attrs_(attrs) {}

  const identity::Resource& Resource() const { return resource_; }
  identity::Hash Hash() const;
  std::string String() const;
  friend bool operator==(const Scope&, const Scope&) = default;

 private:
  identity::Resource resource_;
  std::string name_;
  std::string version_;
  Hash128 attrs_{};
};

class Metric {
 public:
  Metric() = default;
  Metric(identity::Scope scope, std::string name, std::string unit, tmetric::MetricType type, bool monotonic,
         tmetric::AggregationTemporality temporality)
      : scope_(std::move(scope)),
        name_(std::move(name)),
        unit_(std::move(unit)),
        type_(type),
        monotonic_(monotonic),
        temporality_(temporality) {}

  const identity::Scope& Scope() const { return scope_; }
  const identity::Resource& Resource() const { return scope_.Resource(); }
  tmetric::MetricType Type() const { return type_; }
  bool Monotonic() const { return monotonic_; }
  tmetric::AggregationTemporality Temporality() const { return temporality_; }
  identity::Hash Hash() const;
  std::string String() const;
  friend bool operator==(const Metric&, const Metric&) = default;

 private:
  identity::Scope scope_;
  std::string name_;
  std::string unit_;
  tmetric::MetricType type_ = tmetric::MetricTypeEmpty;
  bool monotonic_ = false;
  tmetric::AggregationTemporality temporality_ = tmetric::AggregationTemporalityUnspecified;
};

class Stream {
 public:
  Stream() = default;
  Stream(identity::Metric metric, Hash128 attrs) : metric_(std::move(metric)), attrs_(attrs) {}

  const identity::Metric& Metric() const { return metric_; }
  identity::Hash Hash() const;
  std::string String() const;
  friend bool operator==(const Stream&, const Stream&) = default;

 private:
  identity::Metric metric_;
  Hash128 attrs_{};
};

Resource OfResource(const tcommon::Resource& r);
Scope OfScope(const Resource& r, const tcommon::InstrumentationScope& s);
Metric OfMetric(const Scope& s, const tmetric::Metric& m);
Metric OfResourceMetric(const tcommon::Resource& r, const tcommon::InstrumentationScope& s, const tmetric::Metric& m);

// The stream of a number, histogram, exponential histogram or summary point.
template <class Point>
Stream OfStream(const Metric& m, const Point& p) {
  return Stream(m, xtdata::xhash::MapHash(p.Attributes()));
}

// The hash of a whole stream identity, for hash maps keyed by Stream.
struct StreamHasher {
  size_t operator()(const Stream& s) const { return static_cast<size_t>(s.Hash().Sum64()); }
};

}  // namespace quarnel::identity
