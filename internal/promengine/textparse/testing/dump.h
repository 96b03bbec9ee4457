// A page's entries as text, one line each, for tests to compare:
//   TYPE <family> <type> | HELP <family> <text> | UNIT <family> <unit>
//   COMMENT <line> | EOF | ERR <line>:<column> <message>
//   S <name>{<labels>} <value> [@<ms>] [ct=<ms>] [# {<labels>} <value> [@<ms>]]...
//   H <name>{<labels>} schema=<s> count=<c> sum=<s> zero=<t>/<c> pos=<spans>:<buckets> neg=... [@<ms>] [ct=<ms>]
// Label values and texts are written with \\, \" and \n escaped.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "internal/promengine/textparse/parser.h"

namespace quarnel::promengine::textparse::testing {

inline std::string Escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    if (c == '\n') {
      out.append("\\n");
      continue;
    }
    out.push_back(c);
  }
  return out;
}

inline std::string Num(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

inline std::string LabelText(std::span<const Label> labels) {
  std::string out = "{";
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(labels[i].name).append("=\"").append(Escape(labels[i].value)).append("\"");
  }
  return out + "}";
}

// One line for the entry the parser has just yielded.
inline std::string DumpEntry(Parser& p, Entry e) {
  switch (e) {
    case Entry::Type: return "TYPE " + std::string(p.FamilyName()) + " " + std::string(MetricTypeName(p.Type()));
    case Entry::Help: return "HELP " + std::string(p.FamilyName()) + " " + Escape(p.Text());
    case Entry::Unit: return "UNIT " + std::string(p.FamilyName()) + " " + std::string(p.Text());
    case Entry::Comment: return "COMMENT " + std::string(p.Text());
    case Entry::Eof: return "EOF";
    case Entry::Invalid:
      return "ERR " + std::to_string(p.Error().line) + ":" + std::to_string(p.Error().column) + " " + p.Error().message;
    case Entry::Series:
    case Entry::Histogram: break;
  }
  std::string out = (e == Entry::Series ? "S " : "H ") + std::string(p.MetricName()) + LabelText(p.Labels());
  if (e == Entry::Series) {
    out += " " + Num(p.Value());
  } else {
    const NativeHistogram& h = p.Histogram();
    auto side = [&](const std::vector<BucketSpan>& spans, const std::vector<int64_t>& deltas,
                    const std::vector<double>& counts) {
      std::string s;
      for (const BucketSpan& sp : spans) s += std::to_string(sp.offset) + "+" + std::to_string(sp.length) + ",";
      s += ":";
      if (h.float_counts) {
        for (double c : counts) s += Num(c) + ",";
      } else {
        for (int64_t d : deltas) s += std::to_string(d) + ",";
      }
      return s;
    };
    out += " schema=" + std::to_string(h.schema) +
           " count=" + (h.float_counts ? Num(h.count_float) : std::to_string(h.count)) + " sum=" + Num(h.sum) +
           " zero=" + Num(h.zero_threshold) + "/" +
           (h.float_counts ? Num(h.zero_count_float) : std::to_string(h.zero_count)) +
           " pos=" + side(h.positive_spans, h.positive_deltas, h.positive_counts) +
           " neg=" + side(h.negative_spans, h.negative_deltas, h.negative_counts);
  }
  if (auto ts = p.Timestamp()) out += " @" + std::to_string(*ts);
  if (auto ct = p.CreatedTimestamp()) out += " ct=" + std::to_string(*ct);
  for (const Exemplar& ex : p.Exemplars()) {
    out += " # " + LabelText(ex.labels) + " " + Num(ex.value);
    if (ex.has_timestamp) out += " @" + std::to_string(ex.timestamp_ms);
  }
  return out;
}

// Every entry up to and including Eof or Invalid, one per line.
inline std::string Dump(Format format, std::string_view page, const Limits& limits = {}) {
  auto p = NewParser(format, page, limits);
  std::string out;
  for (;;) {
    Entry e = p->Next();
    out += DumpEntry(*p, e);
    out += "\n";
    if (e == Entry::Eof || e == Entry::Invalid) return out;
  }
}

}  // namespace quarnel::promengine::textparse::testing
