/*
 * Holds what a parser needs whatever its format: the error text, the stale marker, the messages of
 * passed limits and the choice of parser. The inline checks in the header settle the common case
 * and come here once a sample or label limit is set, or a length limit is passed. The functions
 * that report a limit set error_.message alone, so their caller must supply the position and end
 * the page.
 */
#include "internal/promengine/textparse/parser.h"

#include <cstring>

#include "internal/promengine/textparse/text.h"

namespace quarnel::promengine::textparse {

std::string_view MetricTypeName(MetricType type) {
  switch (type) {
    case MetricType::Unknown: return "unknown";
    case MetricType::Counter: return "counter";
    case MetricType::Gauge: return "gauge";
    case MetricType::Histogram: return "histogram";
    case MetricType::GaugeHistogram: return "gaugehistogram";
    case MetricType::Summary: return "summary";
    case MetricType::Info: return "info";
    case MetricType::StateSet: return "stateset";
  }
  return "unknown";
}

std::string ParseError::Text() const {
  if (line == 0) return "offset " + std::to_string(column) + ": " + message;
  return "line " + std::to_string(line) + " column " + std::to_string(column) + ": " + message;
}

double StaleNaN() {
  double v;
  std::memcpy(&v, &kStaleNaNBits, sizeof v);
  return v;
}

// Compares bits because a NaN is unequal to itself, and isnan would also accept an ordinary NaN.
bool IsStaleNaN(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof v);
  return bits == kStaleNaNBits;
}

bool Parser::CountLimitedSample() {
  // Tested before counting: with a limit of 5 the sixth sample is refused and samples_ stays 5.
  if (limits_.sample_limit != 0 && samples_ >= limits_.sample_limit) {
    error_.message = "sample limit exceeded (limit " + std::to_string(limits_.sample_limit) + ")";
    return false;
  }
  if (limits_.label_limit != 0 && labels_.size() + 1 > limits_.label_limit) {
    error_.message = "label limit exceeded (limit " + std::to_string(limits_.label_limit) + ")";
    return false;
  }
  ++samples_;
  return true;
}

// Expects a pair that has just failed CheckLabelLengths: if the name fits, the value must be the
// one too long.
bool Parser::LabelLengthError(std::string_view name) {
  if (limits_.label_name_length_limit != 0 && name.size() > limits_.label_name_length_limit) {
    error_.message = "label name length limit exceeded (limit " + std::to_string(limits_.label_name_length_limit) + ")";
  } else {
    error_.message = "label value length limit exceeded (limit " + std::to_string(limits_.label_value_length_limit) +
                     ")";
  }
  return false;
}

std::unique_ptr<Parser> NewParser(Format format, std::string_view page, const Limits& limits, bool classic_histograms) {
  switch (format) {
    case Format::PrometheusText: return NewTextParser(page, false, limits);
    case Format::OpenMetrics: return NewTextParser(page, true, limits);
    case Format::PrometheusProto: return NewProtoParser(page, limits, classic_histograms);
  }
  return nullptr;
}

}  // namespace quarnel::promengine::textparse
