/*
 * Gathers the samples of one metric family from a scrape and writes them as one metric with a data
 * point per group of series. Reset, or AssignMetadata followed by Start, settles the family's name
 * and type; the Add methods then file samples under a group found by the series hash; AppendMetric
 * turns the groups into points of the matching kind. The type chosen at the start decides how each
 * later sample is read and written. Groups, their buffers and their packed attributes outlive a
 * scrape, with used_ marking how many are live, so a pooled family does little allocation.
 */
#include "receiver/prometheusreceiver/family.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "receiver/prometheusreceiver/translate.h"
#include "tdata/tcommon/held_text.h"

namespace quarnel::prometheusreceiver {
namespace {

struct InternalMetadata {
  std::string_view name, type, unit, help;
};
// The scrape engine makes these series itself, so no target describes them. They are looked up
// here before the target's metadata is asked.
constexpr std::array<InternalMetadata, 5> kInternalMetricMetadata{{
    {"up", "gauge", "", "The scraping was successful"},
    {"scrape_duration_seconds", "gauge", "seconds", "Duration of the scrape"},
    {"scrape_samples_scraped", "gauge", "", "The number of samples the target exposed"},
    {"scrape_series_added", "gauge", "", "The approximate number of new series in this scrape"},
    {"scrape_samples_post_metric_relabeling", "gauge", "",
     "The number of samples remaining after metric relabeling was applied"},
}};

constexpr std::string_view kTypeMetadataKey = "prometheus.type";

// The static text equal to a metadata type name, or a null view for a
// name that is none of them.
std::string_view StaticTypeName(std::string_view type) {
  static constexpr std::array<std::string_view, 8> kNames{"counter", "gauge", "unknown",  "histogram",
                                                          "summary", "info",  "stateset", "gaugehistogram"};
  for (std::string_view n : kNames) {
    // Returns the array's own view, not the argument, because callers keep a reference to the text
    // beyond the argument's life.
    if (n == type) return n;
  }
  return {};
}

// No entry ends in another, so at most one can match a name and the order of the list does not
// change the result.
constexpr std::array<std::string_view, 6> kFamilyNameSuffixes{"_bucket", "_count", "_sum",
                                                              "_total",  "_info",  "_created"};

std::vector<std::string> SortedNames(std::initializer_list<std::string_view> extra) {
  std::vector<std::string> out{"__metrics_path__", "__name__", "__scheme__", "instance", "job"};
  for (std::string_view e : extra) out.emplace_back(e);
  std::sort(out.begin(), out.end());
  return out;
}

// s = v, leaving s alone when it holds v already: a pooled family mostly
// meets the texts it held the scrape before.
void AssignText(std::string& s, std::string_view v) {
  // The test for an empty v keeps memcmp away from a view whose data pointer may be null.
  if (s.size() != v.size() || (!v.empty() && std::memcmp(s.data(), v.data(), v.size()) != 0)) s.assign(v);
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Counts are stored as unsigned integers; values past the range saturate
// instead of being converted out of range.
uint64_t ToU64(double v) {
  // Written as a negation so that NaN gives 0 too, along with zero and negative values.
  if (!(v > 0)) return 0;
  // The literal rounds to 2^64, the first double that no longer fits, so everything below it
  // converts within range.
  if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

// 1500 ms becomes 1500000000 ns. The multiplication is unsigned, so an extreme input wraps instead
// of being undefined.
tcommon::Timestamp MillisToTimestamp(int64_t ms) { return tcommon::Timestamp(static_cast<uint64_t>(ms) * 1000000u); }

// Whole seconds times 10^9 plus the truncated fraction; a start time out
// of range counts as unknown.
tcommon::Timestamp SecondsToTimestamp(double s) {
  // 9.2e9 seconds is 9.2e18 ns, just under the int64 maximum of about 9.22e18. Within the limits
  // 1.5 gives 1000000000 + 500000000.
  if (!std::isfinite(s) || s <= -9.2e9 || s >= 9.2e9) return tcommon::Timestamp(0);
  double whole = std::trunc(s);
  auto ns = static_cast<int64_t>(whole) * 1000000000 + static_cast<int64_t>((s - whole) * 1e9);
  return tcommon::Timestamp(static_cast<uint64_t>(ns));
}

// Reads an le or quantile value. The whole text has to be a number, so "0.5x" gives nothing, and
// neither does the empty text or a value out of a double's range such as "1e999".
std::optional<double> ParseFloat(std::string_view text) {
  std::string s(text);
  if (s == "+Inf" || s == "Inf" || s == "+inf" || s == "inf") return std::numeric_limits<double>::infinity();
  if (s == "-Inf" || s == "-inf") return -std::numeric_limits<double>::infinity();
  char* end = nullptr;
  // strtod sets errno on failure but does not clear it on success, so an old ERANGE would reject a
  // good number.
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  if (s.empty() || end != s.c_str() + s.size() || errno == ERANGE) return std::nullopt;
  return v;
}

template <size_t N>
bool DecodeHexID(std::string_view s, std::array<uint8_t, N>& out) {
  // The length must match exactly: 32 digits for a trace ID, 16 for a span ID. On failure out may
  // be partly written, so callers use it only when the result is true.
  if (s.size() != 2 * N) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  bool nonzero = false;
  for (size_t i = 0; i < N; ++i) {
    int hi = digit(s[2 * i]), lo = digit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
    nonzero = nonzero || out[i] != 0;
  }
  // An ID of all zeros is invalid and counts as a failure, which leaves the label among the
  // exemplar's attributes.
  return nonzero;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a plain char can hold for bytes outside ASCII.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct ConvertedExemplar {
  uint64_t ts_ns = 0;
  double value = 0;
  tcommon::TraceID trace{};
  tcommon::SpanID span{};
  std::vector<labels::Label> attributes{};
};

// Labels named trace_id and span_id, in any letter case, become the exemplar's IDs when their hex
// decodes. An empty one is dropped, and one that does not decode falls through and is kept as an
// ordinary attribute. A missing timestamp becomes 0.
ConvertedExemplar ConvertExemplar(const scrape::Exemplar& e) {
  ConvertedExemplar out{.ts_ns = static_cast<uint64_t>(e.timestamp_ms.value_or(0)) * 1000000u, .value = e.value};
  for (const labels::Label& l : e.labels) {
    std::string key = Lower(l.name);
    if (key == "trace_id") {
      if (l.value.empty()) continue;
      std::array<uint8_t, 16> id{};
      if (DecodeHexID(l.value, id)) {
        out.trace = tcommon::TraceID(id);
        continue;
      }
    } else if (key == "span_id") {
      if (l.value.empty()) continue;
      std::array<uint8_t, 8> id{};
      if (DecodeHexID(l.value, id)) {
        out.span = tcommon::SpanID(id);
        continue;
      }
    }
    out.attributes.push_back(l);
  }
  return out;
}

template <class Point>
void SetExemplars(std::vector<ConvertedExemplar>& from, const Point& p) {
  if (from.empty()) return;
  tmetric::ExemplarSlice dest = p.Exemplars();
  dest.EnsureCapacity(static_cast<int>(from.size()));
  for (ConvertedExemplar& e : from) {
    tmetric::Exemplar x = dest.AppendEmpty();
    x.SetTimestamp(tcommon::Timestamp(e.ts_ns));
    x.SetDoubleValue(e.value);
    if (!e.trace.IsEmpty()) x.SetTraceID(e.trace);
    if (!e.span.IsEmpty()) x.SetSpanID(e.span);
    for (const labels::Label& l : e.attributes) x.FilteredAttributes().PutStr(l.name, l.value);
  }
  // The list is emptied but keeps its buffer for the group's next use; writing the same family
  // again would therefore give points without exemplars.
  from.clear();
}

tmetric::DataPointFlags NoRecordedValue() { return tmetric::DataPointFlags().WithNoRecordedValue(true); }

}  // namespace

// Compared by bits, because NaN never equals itself and an ordinary NaN sample must not be taken
// for the staleness marker.
bool IsStaleNaN(double v) { return std::bit_cast<uint64_t>(v) == kStaleNaNBits; }
double StaleNaN() { return std::bit_cast<double>(kStaleNaNBits); }

std::string_view StripFamilySuffix(std::string_view name) {
  for (std::string_view s : kFamilyNameSuffixes) {
    // The name must be longer than the suffix, so a metric called just "_total" does not become
    // empty. One suffix is removed at most: "a_sum_total" gives "a_sum".
    if (name.size() > s.size() && EndsWith(name, s)) return name.substr(0, name.size() - s.size());
  }
  return name;
}

const std::vector<std::string>& NotUsefulLabelsDefault() {
  static const std::vector<std::string> names = SortedNames({});
  return names;
}
const std::vector<std::string>& NotUsefulLabelsHistogram() {
  static const std::vector<std::string> names = SortedNames({"le"});
  return names;
}
const std::vector<std::string>& NotUsefulLabelsSummary() {
  static const std::vector<std::string> names = SortedNames({"quantile"});
  return names;
}

std::optional<MetricMetadata> LookupMetadata(const scrape::MetadataStore* store, std::string_view name) {
  if (store == nullptr) return std::nullopt;
  std::optional<scrape::Metadata> m = store->Get(name);
  if (!m) return std::nullopt;
  return MetricMetadata{.family = std::string(name),
                        .type = std::string(promengine::textparse::MetricTypeName(m->type)),
                        .help = std::move(m->help),
                        .unit = std::move(m->unit)};
}

// Returns false with md and family untouched when the name is not one of the engine's own.
bool AssignInternalMetadata(std::string_view metric_name, MetricMetadata& md, std::string& family) {
  for (const InternalMetadata& m : kInternalMetricMetadata) {
    if (m.name == metric_name) {
      md.family.assign(m.name);
      md.type.assign(m.type);
      md.help.assign(m.help);
      md.unit.assign(m.unit);
      family.assign(metric_name);
      return true;
    }
  }
  return false;
}

// Fills md and the family's output name from metadata found under metric_name itself (name_known)
// or under its stripped form. Without metadata the metric is a family of its own, of type unknown,
// and no suffix is removed, since nothing shows that the suffix is more than part of the name.
void AssignFoundMetadata(std::string_view metric_name, std::string_view stripped, bool name_known,
                         const scrape::Metadata* m, MetricMetadata& md, std::string& family) {
  if (m == nullptr) {
    md.family.assign(metric_name);
    md.type.assign("unknown");
    md.help.clear();
    md.unit.clear();
    family.assign(metric_name);
    return;
  }
  AssignText(md.family, name_known ? metric_name : stripped);
  AssignText(md.type, promengine::textparse::MetricTypeName(m->type));
  AssignText(md.help, m->help);
  AssignText(md.unit, m->unit);
  // A counter found under its stripped name keeps its suffix in the output: http_requests_total
  // has the metadata family http_requests but stays http_requests_total, and http_requests_created
  // is mapped to that same name so that both meet in one family. Other types take the bare name,
  // as latency_bucket gives latency.
  if (name_known || m->type != scrape::MetricType::Counter) {
    AssignText(family, name_known ? metric_name : stripped);
  } else if (EndsWith(metric_name, "_created")) {
    family.assign(stripped);
    family += "_total";
  } else {
    family.assign(metric_name);
  }
}

namespace {

// What MetadataForMetric gives, written into md and family (their buffers
// reused).
void AssignMetadataForMetric(std::string_view metric_name, const scrape::MetadataStore* store, MetricMetadata& md,
                             std::string& family) {
  if (AssignInternalMetadata(metric_name, md, family)) return;
  std::string_view stripped;  // asked for when the name itself is unknown
  // The result is also left in stripped, because the callback below reads it from there when the
  // entry was found under the shorter name.
  auto strip = [&] { return stripped = StripFamilySuffix(metric_name); };
  const bool known = store != nullptr && store->WithEither(metric_name, strip, [&](bool name_known, const auto& m) {
    AssignFoundMetadata(metric_name, stripped, name_known, &m, md, family);
  });
  if (!known) AssignFoundMetadata(metric_name, strip(), false, nullptr, md, family);
}

}  // namespace

std::pair<MetricMetadata, std::string> MetadataForMetric(std::string_view metric_name,
                                                         const scrape::MetadataStore* store) {
  std::pair<MetricMetadata, std::string> out;
  AssignMetadataForMetric(metric_name, store, out.first, out.second);
  return out;
}

// The histogram and summary lists also name le and quantile: these tell apart the buckets or
// quantiles within a point, so as attributes they would be wrong for the point as a whole.
const std::vector<std::string>& NotUsefulLabels(SkippedLabels which) {
  switch (which) {
    case SkippedLabels::kHistogram: return NotUsefulLabelsHistogram();
    case SkippedLabels::kSummary: return NotUsefulLabelsSummary();
    default: return NotUsefulLabelsDefault();
  }
}

bool ContainsName(std::span<const std::string> names, std::string_view name) {
  // The lists are a handful of names: sizes first, then bytes.
  for (const std::string& n : names) {
    if (n.size() == name.size() && std::string_view(n) == name) return true;
  }
  return false;
}

// Keeps the attribute names already copied into one batch, by position, so that series with the
// same label names share one copy. A different state drops them all, since the views point into
// the old one's memory.
std::string_view AttributeKeys::Held(tdata::State* state, size_t i, std::string_view name) {
  if (state != state_) {
    state_ = state;
    keys_.clear();
  }
  if (i < keys_.size() && keys_[i] == name) return keys_[i];
  std::string_view held = tcommon::HoldText(state, name);
  if (i < keys_.size()) {
    keys_[i] = held;
  } else {
    // Callers count i up from 0, so a position not yet held is the next free one and push_back
    // puts it at index i.
    keys_.push_back(held);
  }
  return held;
}

namespace {

// A label set copied into one buffer, each name and value after its length
// (four bytes): a group keeps its first sample's labels with one copy into
// memory it already has. Behind them, the pairs that become the point's
// attributes (PopulateAttributes's choice), each name and value one after
// the other, with their lengths apart: a point copies them into its batch
// at once. The labels themselves are kept only when asked for (only the
// logs of a dropped histogram point show them).
class PackedLabels {
 public:
  // With {__name__="x", env="prod"} and the labels kept, the texts take 16 bytes and the four
  // lengths 16 more, so size_ is 32; "envprod" follows at offset 32 with the lengths (3, 4) set
  // aside. When the labels are not kept, size_ is 0 and the attributes start the buffer.
  void Assign(const labels::Labels& ls, SkippedLabels skip, bool keep_labels) {
    size_t n = 0;
    for (const labels::Label& l : ls) n += l.name.size() + l.value.size();
    size_ = keep_labels ? n + 2 * sizeof(uint32_t) * ls.size() : 0;
    // The attributes' texts take at most what the labels' do.
    if (size_ + n > capacity_) {
      // The buffer only grows, and its old content need not be carried over because everything is
      // written afresh below.
      capacity_ = size_ + n;
      text_ = std::make_unique_for_overwrite<char[]>(capacity_);
    }
    count_ = keep_labels ? ls.size() : 0;
    attribute_lengths_.clear();
    char* p = text_.get();
    char* q = p + size_;
    for (const labels::Label& l : ls) {
      if (keep_labels) p = Put(Put(p, l.name), l.value);
      if (!IsAttribute(skip, l.name, l.value)) continue;
      std::memcpy(q, l.name.data(), l.name.size());
      std::memcpy(q + l.name.size(), l.value.data(), l.value.size());
      q += l.name.size() + l.value.size();
      attribute_lengths_.push_back({static_cast<uint32_t>(l.name.size()), static_cast<uint32_t>(l.value.size())});
    }
    attribute_size_ = static_cast<size_t>(q - text_.get()) - size_;
  }
  // The labels kept (none when not asked for), and f(name, value) for each
  // of them, in name order.
  size_t size() const { return count_; }
  template <class F>
  void ForEach(F&& f) const {
    const char* p = text_.get();
    const char* end = p + size_;
    while (p != end) {
      const std::string_view name = Take(p);
      const std::string_view value = Take(p);
      f(name, value);
    }
  }
  std::string String() const {
    std::vector<labels::Label> pairs;
    pairs.reserve(count_);
    ForEach([&](std::string_view n, std::string_view v) { pairs.push_back({std::string(n), std::string(v)}); });
    return labels::Labels::FromPairs(std::move(pairs)).String();
  }
  // The attributes into dest, an empty map: their texts copied onto the
  // batch's memory at once, and borrowed from there.
  void WriteAttributes(tcommon::Map dest) const {
    // Returns before asking the batch for room, so a point without attributes costs nothing.
    if (attribute_lengths_.empty()) return;
    char* p = tcommon::HoldRoom(dest.GetState(), attribute_size_);
    std::memcpy(p, text_.get() + size_, attribute_size_);
    // The callback moves p along, so it depends on being called once for each i in rising order.
    tcommon::AppendHeldStrs(dest, attribute_lengths_.size(), [&](size_t i) {
      const auto [name, value] = attribute_lengths_[i];
      const std::pair<std::string_view, std::string_view> pair{{p, name}, {p + name, value}};
      p += name + value;
      return pair;
    });
  }

  // Whether a label is one of the attributes of a point that leaves out
  // the names of skip.
  static bool IsAttribute(SkippedLabels skip, std::string_view name, std::string_view value) {
    // To Prometheus a label with an empty value is the same as no label. Both ways of writing
    // attributes use this test, so they pick the same ones.
    return !value.empty() && !name.starts_with(kScopePrefix) && !IsSkippedLabel(skip, name);
  }

 private:
  static char* Put(char* p, std::string_view s) {
    const auto n = static_cast<uint32_t>(s.size());
    // The length may fall on any address, so it is copied bytewise; Take reads it back the same
    // way.
    std::memcpy(p, &n, sizeof n);
    if (n != 0) std::memcpy(p + sizeof n, s.data(), n);
    return p + sizeof n + n;
  }
  static std::string_view Take(const char*& p) {
    uint32_t n = 0;
    std::memcpy(&n, p, sizeof n);
    std::string_view s(p + sizeof n, n);
    p += sizeof n + n;
    return s;
  }

  std::unique_ptr<char[]> text_;
  size_t capacity_ = 0;
  size_t size_ = 0;  // of the label set; the attributes' texts follow
  size_t count_ = 0;
  size_t attribute_size_ = 0;
  std::vector<std::pair<uint32_t, uint32_t>> attribute_lengths_;  // name, value
};

// The attributes of PopulateAttributes from pairs that each(f) gives.
template <class Each>
void WriteAttributes(size_t pairs, const Each& each, SkippedLabels skip, tcommon::Map dest, AttributeKeys* keys) {
  auto wanted = [skip](std::string_view name, std::string_view value) {
    return PackedLabels::IsAttribute(skip, name, value);
  };
  // A destination that already has entries might hold one of these names, so it goes through
  // PutStr, as does a caller without a key cache.
  if (keys == nullptr || dest.Len() != 0) {
    dest.EnsureCapacity(static_cast<int>(pairs));
    each([&](std::string_view name, std::string_view value) {
      if (wanted(name, value)) dest.PutStr(name, value);
    });
    return;
  }
  // The names of a label set are distinct: no pair to look up first.
  tdata::State* state = dest.GetState();
  size_t seen = 0, i = 0;
  each([&](std::string_view name, std::string_view value) {
    ++seen;
    if (!wanted(name, value)) return;
    // Reserved at the first label that is wanted: if that is the third of five, room is made for 5
    // - 3 + 1 = 3. If none is wanted, nothing is reserved.
    if (i == 0) dest.EnsureCapacity(static_cast<int>(pairs - seen + 1));  // room for this and the rest
    // i counts the attributes written and not the labels seen, which keeps positions the same for
    // series that differ only in skipped labels.
    const std::string_view key = keys->Held(state, i++, name);
    tcommon::SetHeldStr(tcommon::AppendEmptyHeldKey(dest, key), tcommon::HoldText(state, value));
  });
}

}  // namespace

void PopulateAttributes(const labels::Labels& ls, SkippedLabels skip, tcommon::Map dest, AttributeKeys* keys) {
  WriteAttributes(
      ls.size(),
      [&](const auto& f) {
        for (const labels::Label& l : ls) f(l.name, l.value);
      },
      skip, dest, keys);
}

std::string_view MetricTypeString(tmetric::MetricType t) {
  switch (t) {
    case tmetric::MetricTypeGauge: return "Gauge";
    case tmetric::MetricTypeSum: return "Sum";
    case tmetric::MetricTypeHistogram: return "Histogram";
    case tmetric::MetricTypeExponentialHistogram: return "ExponentialHistogram";
    case tmetric::MetricTypeSummary: return "Summary";
    default: return "Empty";
  }
}

// Tells whether spans describe exactly the given number of buckets and stay within the spread
// limit. Spans {offset 2, length 2} and {offset 3, length 1} cover 3 buckets over a spread of 6,
// as the first offset is a position and not a gap. ConvertBuckets indexes the counts by these
// spans and relies on this check having passed.
bool CheckExponentialSpans(std::span<const promengine::textparse::BucketSpan> spans, size_t buckets) {
  uint64_t covered = 0;
  int64_t spread = 0;
  for (size_t i = 0; i < spans.size(); ++i) {
    const auto& s = spans[i];
    if (i == 0) {
      // ConvertBuckets stores the first offset less one, which must still fit in 32 bits.
      if (static_cast<int64_t>(s.offset) - 1 < std::numeric_limits<int32_t>::min()) return false;
    } else {
      if (s.offset < 0) return false;
      spread += s.offset;
    }
    covered += s.length;
    spread += s.length;
    // Tested after each span, so a long list stops early and the sum cannot grow without bound.
    if (spread > kMaxExponentialBuckets) return false;
  }
  return covered == buckets;
}

// Stamps of groups' attributes: never the same twice in a process.
static uint64_t NextGroupStamp() {
  // Starts at 1 because 0 marks a hint or group that was never stamped. Relaxed order is enough:
  // the number has to be unique and orders no other memory.
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// One data point in the making, filled by the samples of all series that share a hash. The has_
// flags tell a value of zero from one that never arrived, and the writers skip a group that lacks
// its main value.
struct MetricFamily::Group {
  uint64_t ref = 0;  // the series hash
  tmetric::MetricType mtype = tmetric::MetricTypeEmpty;
  int64_t ts = 0;
  PackedLabels ls{};  // of the group's first sample
  // What ls was last written under (kept by Clear): its stamp, and the
  // family's type then.
  uint64_t stamp = 0;
  tmetric::MetricType prepared_as = tmetric::MetricTypeEmpty;
  double count = 0;
  bool has_count = false;
  double sum = 0;
  bool has_sum = false;
  uint64_t created_ns = 0;  // 0: unknown
  double value = 0;
  bool has_value = false;
  // At most one of the two is set: integer counts in h, float counts in fh.
  std::unique_ptr<scrape::NativeHistogram> h{}, fh{};
  struct DataPoint {
    double value, boundary;
  };
  // The classic histogram's buckets (cumulative count, le) or the summary's quantiles (value,
  // quantile), in order of arrival until SortPoints.
  std::vector<DataPoint> complex{};
  std::vector<ConvertedExemplar> exemplars{};

  // As a fresh group; ls and the vectors keep their buffers.
  void Clear() {
    ref = 0;
    mtype = tmetric::MetricTypeEmpty;
    ts = 0;
    count = 0, has_count = false;
    sum = 0, has_sum = false;
    created_ns = 0;
    value = 0, has_value = false;
    h.reset();
    fh.reset();
    complex.clear();
    exemplars.clear();
  }

  // Sorts by boundary with NaN first, since a plain < on NaN would break the ordering
  // std::stable_sort needs. +Inf ends up last, which is where WriteHistogramPoints looks for it.
  void SortPoints() {
    std::stable_sort(complex.begin(), complex.end(), [](const DataPoint& a, const DataPoint& b) {
      if (std::isnan(a.boundary)) return !std::isnan(b.boundary);
      if (std::isnan(b.boundary)) return false;
      return a.boundary < b.boundary;
    });
  }
};

MetricFamily::MetricFamily(std::string_view metric_name, const scrape::MetadataStore* store, const Logger& logger,
                           bool native) {
  Reset(metric_name, store, logger, native);
}

void MetricFamily::Reset(std::string_view metric_name, const scrape::MetadataStore* store, const Logger& logger,
                         bool native) {
  // The metadata must be in place before Start, which reads the type from it.
  AssignMetadataForMetric(metric_name, store, metadata_, name_);
  Start(metric_name, logger, native);
}

// For a caller that has already looked the metadata up; Start has to follow. The engine's own
// metrics still take precedence over m.
void MetricFamily::AssignMetadata(std::string_view metric_name, std::string_view stripped, bool name_known,
                                  const scrape::Metadata* m) {
  if (!AssignInternalMetadata(metric_name, metadata_, name_)) {
    AssignFoundMetadata(metric_name, stripped, name_known, m, metadata_, name_);
  }
}

// Begins a new scrape's family on top of the old one. Setting used_ to 0 retires the groups
// without destroying them, so their buffers and stamps can be used again. The logger is held by
// address and must outlive the family's use of it.
void MetricFamily::Start(std::string_view metric_name, const Logger& logger, bool native) {
  logger_ = &logger;
  mtype_ = tmetric::MetricTypeEmpty;
  is_monotonic_ = false;
  used_ = 0;
  // A native histogram sample outranks whatever type the metadata gives, including unknown.
  if (native) metadata_.type = "histogram";
  // Views: their sizes are compared before their bytes.
  const std::string_view t = metadata_.type;
  if (t == "counter") {
    mtype_ = tmetric::MetricTypeSum, is_monotonic_ = true;
  } else if (t == "gauge" || t == "unknown") {
    mtype_ = tmetric::MetricTypeGauge;
  } else if (t == "info" || t == "stateset") {
    // is_monotonic_ stays false here, unlike for counters, because these values may go down.
    mtype_ = tmetric::MetricTypeSum;
  } else if (t == "summary") {
    mtype_ = tmetric::MetricTypeSummary, is_monotonic_ = true;
  } else if (t == "histogram") {
    mtype_ = native ? tmetric::MetricTypeExponentialHistogram : tmetric::MetricTypeHistogram, is_monotonic_ = true;
  } else {
    // Such a type, gaugehistogram for one, leaves mtype_ empty: AddSeries then stores the plain
    // value and AppendMetric writes it as a gauge.
    logger_->Debug(fmt::format("Unknown-typed metric : {} {{MetricFamily:{} Type:{} Help:{} Unit:{}}}", metric_name,
                               metadata_.family, metadata_.type, metadata_.help, metadata_.unit));
  }
}

MetricFamily::~MetricFamily() = default;

bool MetricFamily::IncludesMetric(std::string_view metric_name) const {
  // Gauges need the exact name, as a gauge called queue_count is no part of a family queue.
  if (mtype_ == tmetric::MetricTypeGauge) return metric_name == name_;
  // A counter's name_ can end in _total while the metadata's family does not, so the stripped name
  // is compared with the latter: http_requests_created belongs to http_requests.
  if (mtype_ == tmetric::MetricTypeSum) return StripFamilySuffix(metric_name) == metadata_.family;
  return StripFamilySuffix(metric_name) == name_;
}

// Covers the live groups only; those past used_ are left from earlier scrapes. The span is good
// until a new group makes order_ grow.
std::span<MetricFamily::Group> MetricFamily::Groups() { return {order_.data(), used_}; }

size_t MetricFamily::GroupCapacity() const { return order_.size(); }

// A few groups are searched in turn; beyond kLinearGroups the hash leads into index_, an
// open-addressed table holding position + 1, with 0 for a free slot. The probe ends because the
// table is kept at most half full, so a free slot is always reached.
MetricFamily::Group* MetricFamily::FindGroup(uint64_t ref) {
  if (used_ <= kLinearGroups) {
    for (Group& g : Groups()) {
      if (g.ref == ref) return &g;
    }
    return nullptr;
  }
  const size_t mask = index_.size() - 1;
  for (size_t slot = static_cast<size_t>(ref) & mask;; slot = (slot + 1) & mask) {
    const uint32_t at = index_[slot];
    if (at == 0) return nullptr;
    if (order_[at - 1].ref == ref) return &order_[at - 1];
  }
}

// The group must not be in the table yet, since no duplicate is looked for. The mask works because
// the table's size is a power of two.
void MetricFamily::IndexGroup(size_t i) {
  const size_t mask = index_.size() - 1;
  size_t slot = static_cast<size_t>(order_[i].ref) & mask;
  while (index_[slot] != 0) slot = (slot + 1) & mask;
  index_[slot] = static_cast<uint32_t>(i + 1);
}

void MetricFamily::IndexGroups() {
  // Four slots per group, rounded up to a power of two: 33 groups ask for 132 and get 256. The
  // table can then double its groups before it is rebuilt.
  const size_t want = std::max<size_t>(64, std::bit_ceil(4 * used_));
  if (index_.size() < want) {
    index_.assign(want, 0u);
  } else {
    // A larger table from an earlier scrape is kept, but its entries point at retired groups and
    // have to go.
    std::fill(index_.begin(), index_.end(), 0u);
  }
  for (size_t i = 0; i < used_; ++i) IndexGroup(i);
}

// Finds the group of a series hash or sets one up with this sample's labels and time. The
// reference is good only until the next group is created, as order_ may then move.
MetricFamily::Group& MetricFamily::LoadGroupOrCreate(uint64_t ref, const labels::Labels& ls, int64_t t_ms,
                                                     GroupHint* hint) {
  if (Group* g = FindGroup(ref)) return *g;
  // A retired group at this position is taken over before the vector grows.
  if (used_ == order_.size()) order_.emplace_back();
  Group& g = order_[used_++];
  g.Clear();
  g.ref = ref;
  g.mtype = mtype_;
  g.ts = t_ms;
  // The series wrote this group's attributes last time, nothing wrote over
  // them since, and they were written for the family's type of now.
  const bool prepared = hint != nullptr && hint->stamp != 0 && hint->stamp == g.stamp && g.prepared_as == mtype_;
  if (!prepared) {
    const SkippedLabels skip = mtype_ == tmetric::MetricTypeHistogram ||
                                       mtype_ == tmetric::MetricTypeExponentialHistogram
                                   ? SkippedLabels::kHistogram
                               : mtype_ == tmetric::MetricTypeSummary ? SkippedLabels::kSummary
                                                                      : SkippedLabels::kDefault;
    g.ls.Assign(ls, skip, mtype_ == tmetric::MetricTypeHistogram);
    g.stamp = NextGroupStamp();
    g.prepared_as = mtype_;
  }
  if (hint != nullptr) hint->stamp = g.stamp;
  if (mtype_ == tmetric::MetricTypeHistogram) g.complex.reserve(16);
  if (mtype_ == tmetric::MetricTypeSummary) g.complex.reserve(5);
  // The table is built when the linear limit is first passed and rebuilt when it would be more
  // than half full; otherwise the new group is simply added. The inner test is needed because a
  // small family can meet the second condition with an empty table.
  if (used_ == kLinearGroups + 1 || 2 * used_ > index_.size()) {
    if (used_ > kLinearGroups) IndexGroups();
  } else if (used_ > kLinearGroups) {
    IndexGroup(used_ - 1);
  }
  return g;
}

// Files one float sample by the suffix of its name and the family's type. On an error the group
// stays, and it is still written if its other samples complete it.
Error MetricFamily::AddSeries(uint64_t ref, std::string_view metric_name, const labels::Labels& ls, int64_t t_ms,
                              double v, GroupHint* hint) {
  Group& g = LoadGroupOrCreate(ref, ls, t_ms, hint);
  // A group becomes one point with one timestamp, so a sample with another time is refused.
  if (g.ts != t_ms) return Errorf("inconsistent timestamps on metric points for metric {}", metric_name);
  // The length check, 8 being that of "_created", makes the name exactly the family plus the
  // suffix, with nothing in between.
  const bool created = metric_name.size() == metadata_.family.size() + 8 && metric_name.starts_with(metadata_.family) &&
                       EndsWith(metric_name, "_created");
  switch (mtype_) {
    case tmetric::MetricTypeSum:
      if (created) {
        g.created_ns = static_cast<uint64_t>(SecondsToTimestamp(v));
      } else {
        g.value = v, g.has_value = true;
      }
      break;
    case tmetric::MetricTypeHistogram:
    case tmetric::MetricTypeSummary:
      if (EndsWith(metric_name, "_sum")) {
        g.sum = v, g.has_sum = true;
      } else if (EndsWith(metric_name, "_count")) {
        g.count = v, g.has_count = true, g.ts = t_ms;
      } else if (created) {
        g.created_ns = static_cast<uint64_t>(SecondsToTimestamp(v));
      } else {
        // What is left is a histogram bucket or a summary quantile, whose position is given by a
        // label instead of the name.
        std::string_view bound_label = mtype_ == tmetric::MetricTypeHistogram ? "le" : "quantile";
        std::string_view text = ls.Get(bound_label);
        if (text.empty()) {
          return Error::New(mtype_ == tmetric::MetricTypeHistogram
                                ? "'le' label on histogram metric is missing or empty"
                                : "'quantile' label on summary metric is missing or empty");
        }
        std::optional<double> bound = ParseFloat(text);
        if (!bound) return Errorf("strconv.ParseFloat: parsing {}: invalid syntax", Quote(text));
        g.complex.push_back({v, *bound});
      }
      break;
    case tmetric::MetricTypeExponentialHistogram:
      // Other float samples are ignored here: a native histogram's values come through
      // AddExponentialHistogramSeries.
      if (created) g.created_ns = static_cast<uint64_t>(SecondsToTimestamp(v));
      break;
    default: g.value = v, g.has_value = true;
  }
  return {};
}

// Stores a copy of the histogram once its spans are known to fit its buckets. A second one with
// the same kind of counts replaces the first, while one of the other kind is an error.
Error MetricFamily::AddExponentialHistogramSeries(uint64_t ref, std::string_view metric_name, const labels::Labels& ls,
                                                  int64_t t_ms, const scrape::NativeHistogram& h, GroupHint* hint) {
  Group& g = LoadGroupOrCreate(ref, ls, t_ms, hint);
  if (g.ts != t_ms) return Errorf("inconsistent timestamps on metric points for metric {}", metric_name);
  if (g.mtype != tmetric::MetricTypeExponentialHistogram) {
    return Errorf("metric type mismatch for exponential histogram metric {} type {}", metric_name,
                  MetricTypeString(g.mtype));
  }
  // Float histograms carry absolute counts and integer ones carry deltas, in separate lists.
  size_t pos = h.float_counts ? h.positive_counts.size() : h.positive_deltas.size();
  size_t neg = h.float_counts ? h.negative_counts.size() : h.negative_deltas.size();
  if (!CheckExponentialSpans(h.positive_spans, pos) || !CheckExponentialSpans(h.negative_spans, neg)) {
    return Errorf("exponential histogram {} spans do not match its buckets or spread past {} buckets", metric_name,
                  kMaxExponentialBuckets);
  }
  if (h.float_counts) {
    if (g.h) return Errorf("exponential histogram {} already has integer counts", metric_name);
    g.fh = std::make_unique<scrape::NativeHistogram>(h);
    g.count = h.count_float;
  } else {
    if (g.fh) return Errorf("exponential histogram {} already has float counts", metric_name);
    g.h = std::make_unique<scrape::NativeHistogram>(h);
    g.count = static_cast<double>(h.count);
  }
  g.sum = h.sum;
  g.has_count = g.has_sum = true;
  return {};
}

// May come before the series' samples, in which case it creates the group and t_ms is the time
// they must share. A group that gets nothing else produces no point.
void MetricFamily::AddCreationTimestamp(uint64_t ref, const labels::Labels& ls, int64_t start_ms, int64_t t_ms,
                                        GroupHint* hint) {
  // Milliseconds convert exactly; through float seconds they would not.
  LoadGroupOrCreate(ref, ls, t_ms, hint).created_ns = static_cast<uint64_t>(MillisToTimestamp(start_ms));
}

// Never creates a group, so an exemplar must come after a sample of its series or it is dropped.
// Summary points have no place for exemplars.
void MetricFamily::AddExemplar(uint64_t ref, const scrape::Exemplar& e) {
  if (mtype_ == tmetric::MetricTypeSummary) return;
  Group* g = FindGroup(ref);
  if (g == nullptr) return;
  g->exemplars.push_back(ConvertExemplar(e));
}

namespace {

// Bucket counts of one side of an exponential histogram: zeros for the gaps
// between spans, then each bucket's count (running sum of the deltas, or
// the absolute count).
void ConvertBuckets(const std::vector<promengine::textparse::BucketSpan>& spans, const std::vector<int64_t>& deltas,
                    const std::vector<double>& counts, bool float_counts,
                    tmetric::ExponentialHistogramDataPointBuckets b) {
  if (spans.empty()) return;
  // Prometheus numbers a bucket by its upper bound and the output format by its lower one, hence
  // the shift by one.
  b.SetOffset(spans[0].offset - 1);
  tcommon::UInt64Slice out = b.BucketCounts();
  int64_t total = 0;
  for (size_t i = 0; i < spans.size(); ++i) total += spans[i].length + (i > 0 ? spans[i].offset : 0);
  out.EnsureCapacity(static_cast<int>(total));
  size_t idx = 0;
  int64_t running = 0;
  // Spans {0, 2} and {2, 1} with deltas 3, -1, 2 give offset -1 and counts 3, 2, 0, 0, 4.
  for (size_t i = 0; i < spans.size(); ++i) {
    if (i > 0) {
      for (int32_t z = 0; z < spans[i].offset; ++z) out.Append(uint64_t{0});
    }
    for (uint32_t j = 0; j < spans[i].length; ++j, ++idx) {
      if (float_counts) {
        out.Append(ToU64(counts[idx]));
      } else {
        // Added as unsigned numbers, so deltas that overflow wrap instead of being undefined; a
        // negative running count is written as 0.
        running = static_cast<int64_t>(static_cast<uint64_t>(running) + static_cast<uint64_t>(deltas[idx]));
        out.Append(running < 0 ? uint64_t{0} : static_cast<uint64_t>(running));
      }
    }
  }
}

}  // namespace

int MetricFamily::WriteNumberPoints(const tmetric::NumberDataPointSlice& dps, bool with_start) {
  dps.EnsureCapacity(static_cast<int>(used_));
  for (Group& g : Groups()) {
    // A counter for which only _created arrived has no value to report.
    if (!g.has_value) continue;
    tmetric::NumberDataPoint p = dps.AppendEmpty();
    if (with_start && g.created_ns != 0) p.SetStartTimestamp(tcommon::Timestamp(g.created_ns));
    p.SetTimestamp(MillisToTimestamp(g.ts));
    // A stale series still gets its point: the flag says that it ended, and no value is set.
    if (IsStaleNaN(g.value)) {
      p.SetFlags(NoRecordedValue());
    } else {
      p.SetDoubleValue(g.value);
    }
    g.ls.WriteAttributes(p.Attributes());
    SetExemplars(g.exemplars, p);
  }
  return dps.Len();
}

// Writes the family as one metric, or as none when no group yields a point. It leaves the groups
// in place; the next Start retires them.
void MetricFamily::AppendMetric(const tmetric::MetricSlice& metrics, bool trim_suffixes, AttributeKeys* /*keys*/) {
  // These describe the latest write, so they are cleared even when the family turns out to be
  // empty.
  invalid_points_ = 0;
  invalid_reason_ = {};
  if (used_ == 0) return;
  tmetric::Metric m = metrics.AppendEmpty();
  WriteDescription(m, trim_suffixes);
  int points = 0;
  switch (mtype_) {
    case tmetric::MetricTypeSum: {
      tmetric::Sum s = m.SetEmptySum();
      s.SetAggregationTemporality(tmetric::AggregationTemporalityCumulative);
      s.SetIsMonotonic(is_monotonic_);
      points = WriteNumberPoints(s.DataPoints(), true);
      break;
    }
    case tmetric::MetricTypeHistogram: {
      tmetric::Histogram hist = m.SetEmptyHistogram();
      hist.SetAggregationTemporality(tmetric::AggregationTemporalityCumulative);
      points = WriteHistogramPoints(hist.DataPoints());
      break;
    }
    case tmetric::MetricTypeExponentialHistogram: {
      tmetric::ExponentialHistogram eh = m.SetEmptyExponentialHistogram();
      eh.SetAggregationTemporality(tmetric::AggregationTemporalityCumulative);
      points = WriteExponentialHistogramPoints(eh.DataPoints());
      break;
    }
    case tmetric::MetricTypeSummary: points = WriteSummaryPoints(m.SetEmptySummary().DataPoints()); break;
    default: points = WriteNumberPoints(m.SetEmptyGauge().DataPoints(), false);
  }
  if (points == 0) {
    auto* orig = m.GetOrig();
    // The metric was added before its points were known, for example for a counter with nothing
    // but _created. It is found by identity, so others of the same name stay.
    metrics.RemoveIf([orig](const tmetric::Metric& x) { return x.GetOrig() == orig; });
  }
}

void MetricFamily::WriteDescription(tmetric::Metric& m, bool trim_suffixes) const {
  if (trim_suffixes) {
    m.SetName(TrimPromSuffixes(name_, mtype_, metadata_.unit));
  } else {
    m.SetName(name_);
  }
  if (!metadata_.help.empty()) m.SetDescription(metadata_.help);
  if (!metadata_.unit.empty()) {
    std::string scratch;
    m.SetUnit(UnitSymbol(metadata_.unit, scratch));
  }
  // The key and the type names are static texts: the record borrows them.
  const std::string_view type = StaticTypeName(metadata_.type);
  // The pointer is tested because a null view is how StaticTypeName reports an unlisted name.
  if (type.data() != nullptr) {
    tcommon::AppendHeldStrs(m.Metadata(), 1, [type](size_t) { return std::pair(kTypeMetadataKey, type); });
  } else {
    m.Metadata().PutStr(kTypeMetadataKey, metadata_.type);
  }
}

// Expects points sorted by boundary and counts the implicit +Inf bucket in buckets. Cumulative
// counts 5, 3 are refused, as are 2, 5 with a total of 4. invalid_points_ counts every refusal,
// but the reason kept is that of the first.
bool MetricFamily::ValidHistogramCounts(const Group& g, size_t buckets) {
  double prev = 0;
  for (size_t i = 0; i + 1 < buckets; ++i) {
    double c = g.complex[i].value;
    if (std::isnan(c) || c < prev) {
      logger_->Debug("dropping histogram datapoint with NaN or decreasing bucket counts", {{"labels", g.ls.String()}});
      if (invalid_points_++ == 0) invalid_reason_ = "NaN or decreasing bucket counts";
      return false;
    }
    prev = c;
  }
  if (std::isnan(g.count) || g.count < prev) {
    logger_->Debug("dropping histogram datapoint with count that is NaN or below the largest bucket count",
                   {{"labels", g.ls.String()}});
    if (invalid_points_++ == 0) invalid_reason_ = "count that is NaN or below the largest bucket count";
    return false;
  }
  return true;
}

int MetricFamily::WriteHistogramPoints(const tmetric::HistogramDataPointSlice& dps) {
  dps.EnsureCapacity(static_cast<int>(used_));
  for (Group& g : Groups()) {
    // Without _count the last bucket cannot be worked out, so the group is skipped.
    if (!g.has_count) continue;
    const bool recorded = !IsStaleNaN(g.sum) && !IsStaleNaN(g.count);
    g.SortPoints();
    size_t entries = g.complex.size();
    size_t buckets = entries + 1;
    // An explicit +Inf entry is itself the last bucket; without one, a bucket is added past the
    // largest bound.
    if (entries > 0 && std::isinf(g.complex.back().boundary) && g.complex.back().boundary > 0) buckets = entries;
    // A stale point skips the check, since its counts are NaN by design and it would be dropped.
    if (recorded && !ValidHistogramCounts(g, buckets)) continue;
    tmetric::HistogramDataPoint p = dps.AppendEmpty();
    tcommon::Float64Slice bounds = p.ExplicitBounds();
    tcommon::UInt64Slice counts = p.BucketCounts();
    bounds.EnsureCapacity(static_cast<int>(buckets - 1));
    counts.EnsureCapacity(static_cast<int>(buckets));
    double prev = 0;
    // Turns cumulative counts into one per bucket: le 1, 5, +Inf with 2, 5, 7 and a count of 7
    // gives bounds 1, 5 and counts 2, 3, 2. The last is taken from _count, so the result is the
    // same when the +Inf entry is missing.
    for (size_t i = 0; i + 1 < buckets; ++i) {
      bounds.Append(g.complex[i].boundary);
      counts.Append(recorded ? ToU64(g.complex[i].value - prev) : 0);
      prev = g.complex[i].value;
    }
    counts.Append(recorded ? ToU64(g.count - prev) : 0);
    if (!recorded) {
      p.SetFlags(NoRecordedValue());
    } else {
      p.SetCount(ToU64(g.count));
      // A missing _sum stays unset and is not reported as 0.
      if (g.has_sum) p.SetSum(g.sum);
    }
    if (g.created_ns != 0) p.SetStartTimestamp(tcommon::Timestamp(g.created_ns));
    p.SetTimestamp(MillisToTimestamp(g.ts));
    g.ls.WriteAttributes(p.Attributes());
    SetExemplars(g.exemplars, p);
  }
  return dps.Len();
}

int MetricFamily::WriteExponentialHistogramPoints(const tmetric::ExponentialHistogramDataPointSlice& dps) {
  dps.EnsureCapacity(static_cast<int>(used_));
  for (Group& g : Groups()) {
    if (!g.has_count) continue;
    tmetric::ExponentialHistogramDataPoint p = dps.AppendEmpty();
    p.SetTimestamp(MillisToTimestamp(g.ts));
    // has_count is set in a native family only together with h or fh, so one of them exists here.
    const scrape::NativeHistogram& h = g.fh ? *g.fh : *g.h;
    // The sum carries the staleness marker of a native histogram; its buckets are then left out.
    if (IsStaleNaN(h.sum)) {
      p.SetFlags(NoRecordedValue());
    } else {
      p.SetScale(h.schema);
      // Float counts lose their fraction here: 2.7 becomes 2.
      p.SetCount(h.float_counts ? ToU64(h.count_float) : h.count);
      p.SetSum(h.sum);
      p.SetZeroThreshold(h.zero_threshold);
      p.SetZeroCount(h.float_counts ? ToU64(h.zero_count_float) : h.zero_count);
      ConvertBuckets(h.positive_spans, h.positive_deltas, h.positive_counts, h.float_counts, p.Positive());
      ConvertBuckets(h.negative_spans, h.negative_deltas, h.negative_counts, h.float_counts, p.Negative());
    }
    if (g.created_ns != 0) p.SetStartTimestamp(tcommon::Timestamp(g.created_ns));
    g.ls.WriteAttributes(p.Attributes());
    SetExemplars(g.exemplars, p);
  }
  return dps.Len();
}

int MetricFamily::WriteSummaryPoints(const tmetric::SummaryDataPointSlice& dps) {
  dps.EnsureCapacity(static_cast<int>(used_));
  for (Group& g : Groups()) {
    if (!g.has_count) continue;
    g.SortPoints();
    tmetric::SummaryDataPoint p = dps.AppendEmpty();
    const bool recorded = !IsStaleNaN(g.sum) && !IsStaleNaN(g.count);
    if (!recorded) {
      p.SetFlags(NoRecordedValue());
    } else {
      if (g.has_sum) p.SetSum(g.sum);
      p.SetCount(ToU64(g.count));
    }
    tmetric::SummaryDataPointValueAtQuantileSlice qs = p.QuantileValues();
    qs.EnsureCapacity(static_cast<int>(g.complex.size()));
    // The quantiles of a stale summary are still listed, but without values, so the point keeps
    // its shape.
    for (const Group::DataPoint& d : g.complex) {
      tmetric::SummaryDataPointValueAtQuantile q = qs.AppendEmpty();
      q.SetQuantile(d.boundary);
      if (recorded) q.SetValue(d.value);
    }
    p.SetTimestamp(MillisToTimestamp(g.ts));
    if (g.created_ns != 0) p.SetStartTimestamp(tcommon::Timestamp(g.created_ns));
    g.ls.WriteAttributes(p.Attributes());
  }
  return dps.Len();
}

}  // namespace quarnel::prometheusreceiver
