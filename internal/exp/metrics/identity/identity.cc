/*
 * Turns resources, scopes, metrics and their attributes into comparable identities and folds each
 * into a running 64-bit FNV-1a value. The Of functions copy the texts and reduce every attribute
 * map to a 128-bit hash. Each Hash below the resource starts from the value of the level above and
 * then writes its own fields, so the order of the Write calls is part of the result.
 */
#include "internal/exp/metrics/identity/identity.h"

#include <fmt/format.h>

#include "internal/hash/fnv.h"

namespace quarnel::identity {

namespace {

// A view of h's own bytes, valid only while h lives.
std::string_view Bytes(const Hash128& h) { return {reinterpret_cast<const char*>(h.data()), h.size()}; }

}  // namespace

Hash::Hash() : h_(hash::kFnv64Offset) {}

void Hash::Write(std::string_view bytes) { h_ = hash::Fnv1a64(h_, bytes); }

void Hash::Write(const Hash128& h) { Write(Bytes(h)); }

identity::Hash Resource::Hash() const {
  identity::Hash h;
  h.Write(attrs_);
  return h;
}

identity::Hash Scope::Hash() const {
  identity::Hash h = resource_.Hash();
  h.Write(name_);
  h.Write(version_);
  h.Write(attrs_);
  return h;
}

identity::Hash Metric::Hash() const {
  identity::Hash h = scope_.Hash();
  h.Write(name_);
  h.Write(unit_);
  // Type and temporality enter as their low byte only, so the hash does not depend on the width or
  // byte order of the enums.
  const char tail[3] = {static_cast<char>(type_ & 0xff), static_cast<char>(monotonic_ ? 1 : 0),
                        static_cast<char>(temporality_ & 0xff)};
  h.Write(std::string_view(tail, 3));
  return h;
}

identity::Hash Stream::Hash() const {
  identity::Hash h = metric_.Hash();
  h.Write(attrs_);
  return h;
}

std::string Resource::String() const { return fmt::format("resource/{:x}", Hash().Sum64()); }
std::string Scope::String() const { return fmt::format("scope/{:x}", Hash().Sum64()); }
std::string Metric::String() const { return fmt::format("metric/{:x}", Hash().Sum64()); }
std::string Stream::String() const { return fmt::format("stream/{:x}", Hash().Sum64()); }

Resource OfResource(const tcommon::Resource& r) { return Resource(xtdata::xhash::MapHash(r.Attributes())); }

Scope OfScope(const Resource& r, const tcommon::InstrumentationScope& s) {
  return Scope(r, std::string(s.Name()), std::string(s.Version()), xtdata::xhash::MapHash(s.Attributes()));
}

Metric OfMetric(const Scope& s, const tmetric::Metric& m) {
  bool monotonic = false;
  // Kinds with no case below, such as gauges, keep false and Unspecified.
  auto temporality = tmetric::AggregationTemporalityUnspecified;
  switch (m.Type()) {
    case tmetric::MetricTypeSum:
      monotonic = m.Sum().IsMonotonic();
      temporality = m.Sum().AggregationTemporality();
      break;
    case tmetric::MetricTypeHistogram:
      // Histograms count as monotonic whatever their points hold; only a sum brings its own flag.
      monotonic = true;
      temporality = m.Histogram().AggregationTemporality();
      break;
    case tmetric::MetricTypeExponentialHistogram:
      monotonic = true;
      temporality = m.ExponentialHistogram().AggregationTemporality();
      break;
    default: break;
  }
  return Metric(s, std::string(m.Name()), std::string(m.Unit()), m.Type(), monotonic, temporality);
}

Metric OfResourceMetric(const tcommon::Resource& r, const tcommon::InstrumentationScope& s, const tmetric::Metric& m) {
  return OfMetric(OfScope(OfResource(r), s), m);
}

}  // namespace quarnel::identity
