// Pull parsers of scraped exposition pages: the Prometheus text format
// (0.0.4, and 1.0.0 with quoted UTF-8 names), OpenMetrics 1.0 and the
// length-delimited protobuf form of io.prometheus.client.MetricFamily.
//
// A parser reads one page that the caller keeps alive and unchanged while the
// parser lives; it copies nothing of it. Names, label names and label values
// are views into the page, or, where the page escapes them, into the
// parser's own buffer; every view stays valid until the next call of Next().
//
// Next() yields one entry at a time and, after the last one, Eof forever. A
// fault yields Invalid, forever, with Error() saying where (1-based line and
// column of the text formats; byte offset as column, line 0, for protobuf)
// and what. Limits are counted while parsing: the entry that would pass one
// is Invalid, so a page over a limit costs no more than the limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/utf8.h"

namespace quarnel::promengine::textparse {

enum class Entry : uint8_t {
  Series,     // a float sample: MetricName(), Labels(), Value(), Timestamp()
  Histogram,  // a native histogram sample: MetricName(), Labels(), Histogram()
  Type,       // FamilyName(), Type()
  Help,       // FamilyName(), Text() unescaped
  Unit,       // FamilyName(), Text()
  Comment,    // Text(): the comment after "#"
  Eof,
  Invalid,  // Error()
};

enum class MetricType : uint8_t { Unknown, Counter, Gauge, Histogram, GaugeHistogram, Summary, Info, StateSet };

// The name the formats give a type ("unknown", "counter" ... "stateset").
std::string_view MetricTypeName(MetricType type);

struct Label {
  std::string_view name;
  std::string_view value;
};

struct Exemplar {
  std::span<const Label> labels;
  double value = 0;
  bool has_timestamp = false;
  int64_t timestamp_ms = 0;
};

struct BucketSpan {
  int32_t offset = 0;
  uint32_t length = 0;
};

// A native histogram as the page gives it. Integer histograms carry deltas
// (each bucket's count minus the previous bucket's), float histograms
// absolute counts. Spans have been checked: together they cover exactly as
// many buckets as the histogram carries, and only the first has a negative
// offset.
struct NativeHistogram {
  bool float_counts = false;
  int32_t schema = 0;
  double zero_threshold = 0;
  uint64_t count = 0;
  double count_float = 0;
  double sum = 0;
  uint64_t zero_count = 0;
  double zero_count_float = 0;
  std::vector<BucketSpan> positive_spans, negative_spans;
  std::vector<int64_t> positive_deltas, negative_deltas;
  std::vector<double> positive_counts, negative_counts;
};

// 0 is unlimited. Samples count Series and Histogram entries; labels per
// series count the metric name as one, as the sample's label set holds it;
// the lengths are in bytes of the unescaped names and values.
struct Limits {
  size_t sample_limit = 0;
  size_t label_limit = 0;
  size_t label_name_length_limit = 0;
  size_t label_value_length_limit = 0;
};

struct ParseError {
  size_t line = 0;
  size_t column = 0;
  std::string message;
  // "line 3 column 7: <message>" (protobuf: "offset 12: <message>").
  std::string Text() const;
};

// The value the engine writes for a series that vanished (a NaN of its own
// bits, distinct from every NaN that a page parses to).
inline constexpr uint64_t kStaleNaNBits = 0x7ff0000000000002ULL;
// The NaN that "NaN" in a page parses to.
inline constexpr uint64_t kNormalNaNBits = 0x7ff8000000000001ULL;
double StaleNaN();
bool IsStaleNaN(double v);

class Parser {
 public:
  virtual ~Parser() = default;
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  virtual Entry Next() = 0;

  // Series and Histogram entries. Labels() holds the labels in page order,
  // without the metric name.
  std::string_view MetricName() const { return metric_name_; }
  std::span<const Label> Labels() const { return labels_; }
  // The page's own bytes of the series, from the start of its name (or of
  // the "{" that holds a quoted name) to the end of its labels, as written:
  // escapes, blanks and a trailing comma included, so different spellings
  // of one label set are different texts. Empty for protobuf pages.
  std::string_view SeriesText() const { return series_text_; }
  double Value() const { return value_; }
  std::optional<int64_t> Timestamp() const {
    return has_timestamp_ ? std::optional<int64_t>(timestamp_ms_) : std::nullopt;
  }
  const NativeHistogram& Histogram() const { return histogram_; }
  std::span<const Exemplar> Exemplars() const { return exemplars_; }
  // The created timestamp of the current series in milliseconds, when the
  // page gives one (OpenMetrics: the family's "_created" series with the
  // same labels; protobuf: the metric's created_timestamp).
  virtual std::optional<int64_t> CreatedTimestamp() = 0;

  // Type, Help, Unit and Comment entries.
  std::string_view FamilyName() const { return family_name_; }
  MetricType Type() const { return type_; }
  std::string_view Text() const { return text_; }

  const ParseError& Error() const { return error_; }
  // Series and Histogram entries yielded so far.
  size_t Samples() const { return samples_; }

 protected:
  explicit Parser(const Limits& limits) : limits_(limits) {}
  // Counts one sample and checks the sample and label limits on the current
  // series; false (with the error's message set) when one is passed.
  bool CountSample() {
    if (limits_.sample_limit == 0 && limits_.label_limit == 0) {
      ++samples_;
      return true;
    }
    return CountLimitedSample();
  }
  bool CountLimitedSample();
  bool CheckLabelLengths(std::string_view name, std::string_view value) {
    if ((limits_.label_name_length_limit == 0 || name.size() <= limits_.label_name_length_limit) &&
        (limits_.label_value_length_limit == 0 || value.size() <= limits_.label_value_length_limit)) {
      return true;
    }
    return LabelLengthError(name);
  }
  // Sets the message of the length limit that `name` or its value passes.
  bool LabelLengthError(std::string_view name);
  // Empties every view of the last entry (those of the entry's kind are set
  // again), so that no accessor shows a view into a buffer reused since.
  void ClearViews() {
    metric_name_ = {};
    series_text_ = {};
    labels_.clear();
    exemplars_.clear();
    family_name_ = {};
    text_ = {};
  }

  Limits limits_;
  std::string_view metric_name_;
  std::string_view series_text_;
  std::vector<Label> labels_;
  double value_ = 0;
  bool has_timestamp_ = false;
  int64_t timestamp_ms_ = 0;
  NativeHistogram histogram_;
  std::vector<Exemplar> exemplars_;
  std::string_view family_name_;
  MetricType type_ = MetricType::Unknown;
  std::string_view text_;
  ParseError error_;
  size_t samples_ = 0;
};

enum class Format : uint8_t { PrometheusText, OpenMetrics, PrometheusProto };

// `page` must outlive the parser. With classic_histograms, a protobuf
// histogram that carries both native and classic buckets yields its classic
// series after its Histogram entry.
std::unique_ptr<Parser> NewParser(Format format, std::string_view page, const Limits& limits = {},
                                  bool classic_histograms = false);

using quarnel::ValidUtf8;

}  // namespace quarnel::promengine::textparse
