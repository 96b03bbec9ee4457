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

bool IsStaleNaN(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof v);
  return bits == kStaleNaNBits;
}

bool Parser::CountLimitedSample() {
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

bool ValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char* e = p + s.size();
  // Names and values are mostly short and ASCII: one look at all the bytes.
  {
    uint64_t acc = 0;
    size_t n = s.size();
    if (n >= 8) {
      uint64_t w;
      for (size_t i = 0; i + 8 <= n; i += 8) {
        std::memcpy(&w, p + i, 8);
        acc |= w;
      }
      std::memcpy(&w, e - 8, 8);
      acc |= w;
    } else {
      for (size_t i = 0; i < n; ++i) acc |= p[i];
    }
    if ((acc & 0x8080808080808080ULL) == 0) return true;
  }
  while (p < e) {
    // Eight ASCII bytes at a time.
    if (e - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t n;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (static_cast<size_t>(e - p) <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[k] & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    p += n + 1;
  }
  return true;
}

}  // namespace quarnel::promengine::textparse
