/*
 * Turns a snapshot of metric points into the Prometheus text format and handles the HTTP
 * negotiation of names outside the classic character set. The writer first settles the exposed
 * name of a point, then its labels, and appends finished sample lines to the family of that name;
 * a second pass prints the families with their headers. Grouping comes first because the samples
 * of one family must stand together even when the snapshot interleaves them. The same escape_names
 * choice has to go to the writer and to the content type, or the header would misdescribe the
 * body.
 */
#include "service/internal/sdk/prometheus.h"

#include <fmt/format.h>

#include <cmath>
#include <map>

#include "internal/base/exposition.h"

namespace quarnel::service::sdk {
namespace {

// Tells whether a name can be written without quotes. Metric names may hold colons, label names
// may not, hence the flag; a leading digit or an empty name fails.
bool Classic(std::string_view name, bool allow_colon) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (allow_colon && c == ':') ||
                    (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// A unit in braces, such as "{request}", is an annotation and gives no suffix. A unit missing from
// the table is returned as it stands.
std::string UnitSuffix(const std::string& unit) {
  static const std::map<std::string, std::string> kUnits = {
      {"s", "seconds"}, {"ms", "milliseconds"}, {"us", "microseconds"}, {"ns", "nanoseconds"},
      {"By", "bytes"},  {"KiBy", "kibibytes"},  {"MiBy", "mebibytes"},  {"%", "percent"}};
  if (unit.empty() || unit.front() == '{') return "";
  auto it = kUnits.find(unit);
  return it == kUnits.end() ? unit : it->second;
}

// Infinities and NaN are spelled out here because fmt would write "inf" and "nan", not the
// spellings of the format.
std::string FormatValue(double v) {
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (std::isnan(v)) return "NaN";
  return fmt::format("{}", v);
}

// Value types other than the four scalars give empty text, so the label is still written, with an
// empty value.
std::string AttrText(const telemetry::Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          return FormatValue(x);
        } else {
          return "";
        }
      },
      v);
}

// The underscores escaping: every character outside the classic set (a
// multi-byte UTF-8 sequence counts once) becomes "_", and a name that would
// start with a digit gets a leading "_".
std::string Underscores(std::string_view name, bool allow_colon) {
  std::string out;
  if (!name.empty() && name.front() >= '0' && name.front() <= '9') out += '_';
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (allow_colon && c == ':') ||
                    (c >= '0' && c <= '9');
    if (ok) {
      out += c;
      continue;
    }
    out += '_';
    // A lead byte has its top two bits set; the loop then skips the continuation bytes (10xxxxxx).
    // The two bytes C3 A9 of "é" thus give one "_", while a stray continuation byte gets its own.
    if ((static_cast<unsigned char>(c) & 0xC0) == 0xC0) {
      while (i + 1 < name.size() && (static_cast<unsigned char>(name[i + 1]) & 0xC0) == 0x80) ++i;
    }
  }
  return out;
}

// Both parts are held raw; Sample does the quoting and escaping, so escaping them earlier would do
// it twice.
struct Label {
  std::string name, value;
};

// One sample line: the name inside the braces when it needs quoting.
std::string Sample(const std::string& name, const std::vector<Label>& labels, const std::string& value) {
  std::string out;
  const bool quoted = !Classic(name, true);
  std::vector<std::string> parts;
  // The quoted name must be the first item in the braces, as in {"my.metric",job="x"} 1.
  if (quoted) parts.push_back("\"" + ExpositionEscaped(name, true) + "\"");
  for (const Label& l : labels) {
    const std::string key = Classic(l.name, false) ? l.name : "\"" + ExpositionEscaped(l.name, true) + "\"";
    parts.push_back(key + "=\"" + ExpositionEscaped(l.value, true) + "\"");
  }
  if (!quoted) out += name;
  if (!parts.empty()) out += "{" + fmt::format("{}", fmt::join(parts, ",")) + "}";
  return out + " " + value + "\n";
}

// The HELP and TYPE lines quote such a name without braces, unlike a sample line.
std::string MetaName(const std::string& name) {
  return Classic(name, true) ? name : "\"" + ExpositionEscaped(name, true) + "\"";
}

}  // namespace

std::string WritePrometheusText(const std::vector<Point>& points, const PrometheusOptions& opts) {
  // Families by exposed name, in name order; samples in snapshot order.
  struct Family {
    std::string type, help;
    std::string samples;
  };
  std::map<std::string, Family> families;
  for (const Point& p : points) {
    // The order of the steps fixes the name: escaping, then unit, then "_total". A counter
    // "http.time" in "s" becomes "http_time", "http_time_seconds" and "http_time_seconds_total".
    // The ends_with checks avoid doubled suffixes, so "tessark_process_cpu_seconds" only gains
    // "_total".
    std::string name = opts.escape_names && !Classic(p.name, true) ? Underscores(p.name, true) : p.name;
    if (!opts.without_units) {
      const std::string unit = UnitSuffix(p.unit);
      if (!unit.empty() && !name.ends_with("_" + unit)) name += "_" + unit;
    }
    const bool counter = p.kind == InstrumentKind::Counter || p.kind == InstrumentKind::ObservableCounter;
    if (counter && !opts.without_type_suffix && !name.ends_with("_total")) name += "_total";
    std::vector<Label> labels;
    if (!opts.without_scope_info) {
      labels.push_back({"otel_scope_name", p.scope_name});
      // The prefix sets the scope's attributes apart from the point's own labels.
      for (const auto& kv : p.scope_attributes.Items()) labels.push_back({"otel_scope_" + kv.key, AttrText(kv.value)});
    }
    for (const auto& kv : p.attributes.Items()) labels.push_back({kv.key, AttrText(kv.value)});
    // Runs once all labels are gathered, so the keys of scope attributes are covered too.
    if (opts.escape_names) {
      for (Label& l : labels) {
        if (!Classic(l.name, false)) l.name = Underscores(l.name, false);
      }
    }

    // Points that end up with the same exposed name share a family; the last one sets its help and
    // type.
    Family& f = families[name];
    f.help = p.description;
    if (const auto* h = std::get_if<HistogramData>(&p.value)) {
      f.type = "histogram";
      // The snapshot counts each bucket separately, while the format wants running totals. Counts
      // 2, 3, 1 with bounds 0.5 and 2.5 give 2 at "0.5", 5 at "2.5" and 6 at "+Inf".
      uint64_t cumulative = 0;
      for (size_t i = 0; i < h->counts.size(); ++i) {
        cumulative += h->counts[i];
        // A copy, since the _sum and _count lines must not carry "le".
        std::vector<Label> with_le = labels;
        with_le.push_back({"le", i < h->bounds.size() ? FormatValue(h->bounds[i]) : "+Inf"});
        f.samples += Sample(name + "_bucket", with_le, std::to_string(cumulative));
      }
      f.samples += Sample(name + "_sum", labels, FormatValue(h->sum));
      f.samples += Sample(name + "_count", labels, std::to_string(h->count));
      continue;
    }
    f.type = counter ? "counter" : "gauge";
    // Integers skip the conversion to double, which is exact only up to 2^53.
    const std::string value = std::holds_alternative<int64_t>(p.value) ? std::to_string(std::get<int64_t>(p.value))
                                                                       : FormatValue(std::get<double>(p.value));
    f.samples += Sample(name, labels, value);
  }
  std::string out;
  for (const auto& [name, f] : families) {
    if (!f.help.empty()) out += "# HELP " + MetaName(name) + " " + ExpositionEscaped(f.help, false) + "\n";
    out += "# TYPE " + MetaName(name) + " " + f.type + "\n";
    out += f.samples;
  }
  return out;
}

// Compares whole parameters, case included, and accepts a match in whichever media range holds it.
bool AcceptsUTF8Names(std::string_view accept) {
  // Media ranges are separated by ",", their parameters by ";".
  size_t pos = 0;
  // With "<=" an empty header yields one empty piece, and pos then moves past the end and stops
  // the loop. A pos beyond the size must not reach substr, which would throw.
  while (pos <= accept.size()) {
    size_t end = accept.find_first_of(",;", pos);
    if (end == std::string_view::npos) end = accept.size();
    std::string_view param = accept.substr(pos, end - pos);
    while (!param.empty() && param.front() == ' ') param.remove_prefix(1);
    while (!param.empty() && param.back() == ' ') param.remove_suffix(1);
    if (param == "escaping=allow-utf-8") return true;
    pos = end + 1;
  }
  return false;
}

// The views point at string literals, so they stay valid for the whole program.
std::string_view PrometheusContentType(bool escape_names) {
  return escape_names ? "text/plain; version=0.0.4; charset=utf-8"
                      : "text/plain; version=1.0.0; charset=utf-8; escaping=allow-utf-8";
}

}  // namespace quarnel::service::sdk
