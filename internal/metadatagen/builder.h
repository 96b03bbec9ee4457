// The metrics builder that every generated member wraps: it collects the
// points of one scrape per metric, merges equal points by the metric's
// aggregation strategy and turns them into a metrics batch.
//
// Merging: a point of a metric with attributes keeps only the attributes
// its settings list; two points with equal kept attributes, start and
// timestamp become one ("sum" and "avg" add, "avg" divides by the count at
// emit, "min" and "max" keep the extreme). The 64-bit key of a point only
// finds candidates: the attributes and timestamps are compared before two
// points merge, so a key collision never mixes different points. Points of
// metrics without attributes never merge.
//
// Failed scrapes: the points of a scrape that returns without Emit stay for
// the next Emit. BeginScrape, called at the start of every scrape, keeps
// the points of the one scrape before and drops anything older, so failing
// scrapes cannot grow a builder without limit.
//
// One task at a time; no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/metadatagen/defs.h"

namespace quarnel {
class Logger;
}
namespace quarnel::tmetric {
class Metrics;
class ResourceMetrics;
}  // namespace quarnel::tmetric
namespace quarnel::tcommon {
class Resource;
}
namespace quarnel::filter {
class Filter;
}

namespace quarnel::metadatagen {

// One attribute value of a record call.
struct AttrValue {
  std::string_view str{};
  int64_t num = 0;
  bool is_int = false;
  bool absent = false;  // not put into the point

  static AttrValue Str(std::string_view s) { return AttrValue{.str = s}; }
  static AttrValue Int(int64_t v) { return AttrValue{.num = v, .is_int = true}; }
  static AttrValue Absent() { return AttrValue{.absent = true}; }
};

// The settings of one metric as the builder reads them.
struct HolderConfig {
  bool enabled = false;
  std::string_view strategy{};                           // metrics with attributes
  const std::vector<std::string>* attributes = nullptr;  // kept keys; null: none
  // Every attribute kept, every record appended as a point of its own.
  bool append = false;
};

class Builder;
using BuilderOption = std::function<void(Builder&)>;
// Sets the start timestamp of every recorded point (Unix nanoseconds).
BuilderOption WithStartTime(uint64_t unix_nanos);

using ResourceMetricsOption = std::function<void(const tmetric::ResourceMetrics&)>;
// Copies res over the entry's resource.
ResourceMetricsOption WithResource(const tcommon::Resource& res);
// As WithResource for a resource that is never written again (one kept
// between scrapes): the entry's string attributes point at res's texts, and
// the batch holds res's memory for as long as it lives, instead of copying.
// A resource with other values or entity references is copied.
ResourceMetricsOption WithKeptResource(const tcommon::Resource& res);
// Sets the start timestamp of every point of the entry's first scope.
ResourceMetricsOption WithStartTimeOverride(uint64_t unix_nanos);

// The 64-bit key of a point: its kept attributes, start and timestamp.
using PointKeyFunc = uint64_t (*)(std::span<const AttrValue> kept, uint64_t start, uint64_t ts);
uint64_t DefaultPointKey(std::span<const AttrValue> kept, uint64_t start, uint64_t ts);

class Builder {
 public:
  // configs: one per metric of member.metrics, in that order. Logs the
  // deprecation warnings of enabled metrics and resource attributes.
  Builder(const MemberDef& member, std::vector<HolderConfig> configs, std::vector<bool> resource_enabled,
          const Logger& logger, std::string version);
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  bool Enabled(size_t metric) const;
  void RecordInt(size_t metric, uint64_t ts, int64_t v, std::span<const AttrValue> attrs = {});
  void RecordDouble(size_t metric, uint64_t ts, double v, std::span<const AttrValue> attrs = {});

  void BeginScrape();
  void EmitForResource(std::span<const ResourceMetricsOption> opts);
  tmetric::Metrics Emit(std::span<const ResourceMetricsOption> opts);

  uint64_t StartTime() const;
  void SetStartTime(uint64_t unix_nanos);
  // Resource entries whose attribute key fails the filter are dropped at
  // emit (include: must match; exclude: must not).
  void AddResourceFilter(std::string key, bool include, std::shared_ptr<const filter::Filter> f);

  // Replaces the point key (tests of key collisions); nullptr restores it.
  static void SetPointKeyForTesting(PointKeyFunc f);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Applies options in order.
void ApplyOptions(Builder& b, std::span<const BuilderOption> opts);

// The current wall-clock time in Unix nanoseconds.
uint64_t NowUnixNanos();

}  // namespace quarnel::metadatagen
