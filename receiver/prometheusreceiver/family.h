// Metric families of one scrape: the samples of each family gathered into
// groups (one per series, or per histogram or summary with its _bucket,
// _sum, _count and _created series), written out as one metric when the
// scrape commits.
//
// Types come from the target's metadata (the engine's report series have
// their own); a family without metadata is an untyped gauge. Texts of the
// errors: "inconsistent timestamps on metric points for metric %v",
// "'le' label on histogram metric is missing or empty", "'quantile' label on
// summary metric is missing or empty", "given metricType has no 'le' or
// 'quantile' label", "metric type mismatch for exponential histogram metric
// %v type %s", "exponential histogram %v already has float counts" /
// "... integer counts", and for native histograms whose spans do not match
// their buckets, or spread wider than kMaxExponentialBuckets, "exponential
// histogram %v spans ...".
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/promengine/labels/labels.h"
#include "internal/promengine/scrape/scrape.h"
#include "tdata/tmetric/metrics.h"

namespace quarnel::prometheusreceiver {

namespace labels = promengine::labels;
namespace scrape = promengine::scrape;

// The NaN Prometheus writes for a series that went away.
inline constexpr uint64_t kStaleNaNBits = 0x7ff0000000000002ULL;

// The label prefix of instrumentation scope attributes.
inline constexpr std::string_view kScopePrefix = "otel_scope_";

bool IsStaleNaN(double v);
double StaleNaN();

// At most this many buckets (gaps between spans included) per side of an
// exponential histogram point: wider spreads are refused, so that a few
// crafted offsets cannot make a point of billions of zero buckets.
inline constexpr int64_t kMaxExponentialBuckets = 1 << 16;

// The metadata record of a family: its family name and type as Prometheus
// writes them ("counter", "gauge" ... "unknown").
struct MetricMetadata {
  std::string family{};
  std::string type{};
  std::string help{};
  std::string unit{};
};

// The metadata of a metric and the family name it belongs to. store may be
// null (the empty store: no name is known).
std::pair<MetricMetadata, std::string> MetadataForMetric(std::string_view metric_name,
                                                         const scrape::MetadataStore* store);
// When metric_name is one of the scrape's own report series: its metadata
// and family written into md and family (their buffers reused).
bool AssignInternalMetadata(std::string_view metric_name, MetricMetadata& md, std::string& family);
// What MetadataForMetric gives for a name that is no report series, from
// what the store held for it: m, the metadata of metric_name itself
// (name_known) or of stripped, its StripFamilySuffix; null for neither.
void AssignFoundMetadata(std::string_view metric_name, std::string_view stripped, bool name_known,
                         const scrape::Metadata* m, MetricMetadata& md, std::string& family);
// Metadata of a name in the store as a record, or none.
std::optional<MetricMetadata> LookupMetadata(const scrape::MetadataStore* store, std::string_view name);

// Removes the first of "_bucket", "_count", "_sum", "_total", "_info",
// "_created" that name ends with, when name is longer than it.
std::string_view StripFamilySuffix(std::string_view name);

// The label names that are never point attributes, sorted.
const std::vector<std::string>& NotUsefulLabelsDefault();
const std::vector<std::string>& NotUsefulLabelsHistogram();
const std::vector<std::string>& NotUsefulLabelsSummary();

// Whether name is one of names.
bool ContainsName(std::span<const std::string> names, std::string_view name);

// Which of the lists above a point kind leaves out of its attributes.
enum class SkippedLabels { kDefault, kHistogram, kSummary };
const std::vector<std::string>& NotUsefulLabels(SkippedLabels which);
namespace internal {
// Eight bytes of a text as one word, as a load from memory reads them.
constexpr uint64_t NameWord(std::string_view s) {
  uint64_t w = 0;
  for (size_t i = 0; i < 8; ++i) {
    const auto b = static_cast<uint64_t>(static_cast<uint8_t>(s[i]));
    w |= std::endian::native == std::endian::little ? b << (8 * i) : b << (8 * (7 - i));
  }
  return w;
}
inline uint64_t LoadNameWord(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
}  // namespace internal

// ContainsName(NotUsefulLabels(which), name), by length, then by words:
// every sample carries several of these names.
inline bool IsSkippedLabel(SkippedLabels which, std::string_view name) {
  static constexpr uint64_t kInstance = internal::NameWord("instance");
  static constexpr uint64_t kName = internal::NameWord("__name__");
  static constexpr uint64_t kQuantile = internal::NameWord("quantile");
  static constexpr uint64_t kScheme = internal::NameWord("__scheme");
  static constexpr uint64_t kPath0 = internal::NameWord("__metric");
  static constexpr uint64_t kPath1 = internal::NameWord("s_path__");
  const char* p = name.data();
  switch (name.size()) {
    case 2: return which == SkippedLabels::kHistogram && p[0] == 'l' && p[1] == 'e';
    case 3: return p[0] == 'j' && p[1] == 'o' && p[2] == 'b';
    case 8: {
      const uint64_t w = internal::LoadNameWord(p);
      return w == kInstance || w == kName || (which == SkippedLabels::kSummary && w == kQuantile);
    }
    case 10: return internal::LoadNameWord(p) == kScheme && p[8] == '_' && p[9] == '_';
    case 16: return internal::LoadNameWord(p) == kPath0 && internal::LoadNameWord(p + 8) == kPath1;
    default: return false;
  }
}

// Attribute keys written once onto a batch's memory and borrowed by the
// points written after: the points of a page mostly carry the label names
// of the point before them.
class AttributeKeys {
 public:
  // name as a text held by the tree of state, for the i-th attribute of a
  // point.
  std::string_view Held(tdata::State* state, size_t i, std::string_view name);

 private:
  tdata::State* state_ = nullptr;
  std::vector<std::string_view> keys_;  // by attribute position
};

// The labels as string attributes, in name order, without the names in
// the list `skip` names, the "otel_scope_" labels and empty values. With
// keys, into an empty map: keys held by the batch, each value written once.
void PopulateAttributes(const labels::Labels& ls, SkippedLabels skip, tcommon::Map dest, AttributeKeys* keys = nullptr);

// "Empty", "Gauge", "Sum", "Histogram", "ExponentialHistogram", "Summary".
std::string_view MetricTypeString(tmetric::MetricType t);

// Whether the spans cover exactly `buckets` buckets and, with the gaps
// between them, at most kMaxExponentialBuckets, their positions within
// 32 bits once shifted down by one.
bool CheckExponentialSpans(std::span<const promengine::textparse::BucketSpan> spans, size_t buckets);

// What a series made its group with last, for its next append (in a later
// transaction, when the family's buffers come back) to take the group's
// prepared attributes instead of writing them again: the stamp the group's
// attributes were written under, unique in the process. A hint only ever
// serves the labels it was written for: a series keeps its own.
struct GroupHint {
  uint64_t stamp = 0;  // 0: none
};

class MetricFamily {
 public:
  // For native histograms (native) the metadata type is "histogram".
  // logger must outlive the family.
  MetricFamily(std::string_view metric_name, const scrape::MetadataStore* store, const Logger& logger, bool native);
  ~MetricFamily();
  MetricFamily(const MetricFamily&) = delete;
  MetricFamily& operator=(const MetricFamily&) = delete;
  // The family as if made anew by the constructor; its buffers are kept
  // for reuse.
  void Reset(std::string_view metric_name, const scrape::MetadataStore* store, const Logger& logger, bool native);
  // Reset in two steps, for a caller that looked metric_name up in the
  // store itself: AssignMetadata with what the store held (as
  // AssignFoundMetadata takes it), then Start.
  void AssignMetadata(std::string_view metric_name, std::string_view stripped, bool name_known,
                      const scrape::Metadata* m);
  void Start(std::string_view metric_name, const Logger& logger, bool native);
  // The groups it holds buffers for, used or not.
  size_t GroupCapacity() const;

  const std::string& Name() const { return name_; }
  tmetric::MetricType Type() const { return mtype_; }
  const MetricMetadata& Metadata() const { return metadata_; }
  bool IncludesMetric(std::string_view metric_name) const;

  // hint, when given, is the series' own: read when the series makes its
  // group, and set to the group it made.
  Error AddSeries(uint64_t ref, std::string_view metric_name, const labels::Labels& ls, int64_t t_ms, double v,
                  GroupHint* hint = nullptr);
  Error AddExponentialHistogramSeries(uint64_t ref, std::string_view metric_name, const labels::Labels& ls,
                                      int64_t t_ms, const scrape::NativeHistogram& h, GroupHint* hint = nullptr);
  // The group's start time, from a start timestamp in milliseconds.
  void AddCreationTimestamp(uint64_t ref, const labels::Labels& ls, int64_t start_ms, int64_t t_ms,
                            GroupHint* hint = nullptr);
  void AddExemplar(uint64_t ref, const scrape::Exemplar& e);

  // Appends the family's metric (none when no group writes a point). Each
  // group writes the attributes it prepared when it was made, so keys is
  // not needed (and not used) any more.
  void AppendMetric(const tmetric::MetricSlice& metrics, bool trim_suffixes, AttributeKeys* keys = nullptr);
  // The classic histogram points the last AppendMetric dropped as invalid
  // (NaN or decreasing bucket counts, a count that is NaN or below the
  // largest bucket), and why the first of them was.
  size_t InvalidPoints() const { return invalid_points_; }
  std::string_view InvalidReason() const { return invalid_reason_; }

 private:
  struct Group;
  // Groups are found by a walk while a family has few of them.
  static constexpr size_t kLinearGroups = 8;
  std::span<Group> Groups();  // those in use
  Group* FindGroup(uint64_t ref);
  Group& LoadGroupOrCreate(uint64_t ref, const labels::Labels& ls, int64_t t_ms, GroupHint* hint);
  // Enters order_[i] into index_, which has room.
  void IndexGroup(size_t i);
  // index_ made anew for the groups in use, with room for as many again.
  void IndexGroups();
  // The number points of the groups with a value; with_start: a sum's.
  int WriteNumberPoints(const tmetric::NumberDataPointSlice& dps, bool with_start);
  // The points of the groups with a count, each kind's; the number written.
  // A classic histogram point whose counts are invalid is dropped (counted
  // in invalid_points_).
  int WriteHistogramPoints(const tmetric::HistogramDataPointSlice& dps);
  int WriteExponentialHistogramPoints(const tmetric::ExponentialHistogramDataPointSlice& dps);
  int WriteSummaryPoints(const tmetric::SummaryDataPointSlice& dps);
  // False, with the reason noted and logged, when a recorded histogram's
  // bucket counts decrease or are NaN or its count is below the largest.
  bool ValidHistogramCounts(const Group& g, size_t buckets);
  // The metric's name, description, unit and type metadata.
  void WriteDescription(tmetric::Metric& m, bool trim_suffixes) const;

  tmetric::MetricType mtype_ = tmetric::MetricTypeEmpty;
  bool is_monotonic_ = false;
  std::string name_;
  MetricMetadata metadata_;
  // Past kLinearGroups: the groups in use by series hash, open addressing
  // (1 + the index in order_, 0 for a free slot; a power of two long, at
  // most half full). Made anew when the walk stops serving, in memory kept
  // between uses of the family.
  std::vector<uint32_t> index_;
  std::vector<Group> order_;  // in creation order; the first used_ are in use
  size_t used_ = 0;
  const Logger* logger_ = nullptr;
  size_t invalid_points_ = 0;
  std::string_view invalid_reason_;
};

}  // namespace quarnel::prometheusreceiver
