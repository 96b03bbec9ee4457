/*
 * Checks the Prometheus text by reading it back: streams are recorded through a meter provider,
 * written out, parsed into a map of text to text and compared with the whole expected map. A
 * missing, surplus or misnamed sample therefore fails, while the order of lines and labels does
 * not matter. Values are compared as written, not as numbers. One test writes the same provider
 * under two sets of options; the other covers escaped names and the reading of Accept headers.
 */
#include "service/internal/sdk/prometheus.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace quarnel::service::sdk {
namespace {

// A reader of the exposition text, quoted names and label names included:
// "<name>{k=v,...}" (labels sorted) → value; "# TYPE <name>" → type.
std::map<std::string, std::string> Parse(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  // Takes one token at i and moves i past it. A quoted token ends behind its closing quote, a bare
  // one in front of the brace, space, equals sign or comma that ends it, so the caller can tell
  // from line[i] what follows.
  auto read_token = [](const std::string& s, size_t& i) {
    std::string tok;
    if (s[i] == '"') {
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\') {
          ++i;
          // An escaped n is a newline; any other escaped character stands for itself, which covers
          // the quote and the backslash.
          tok += s[i] == 'n' ? '\n' : s[i];
        } else {
          tok += s[i];
        }
      }
      ++i;
      return tok;
    }
    while (i < s.size() && s[i] != '{' && s[i] != ' ' && s[i] != '=' && s[i] != ',' && s[i] != '}') tok += s[i++];
    return tok;
  };
  while (std::getline(in, line)) {
    if (line.rfind("# TYPE ", 0) == 0) {
      // 7 is the length of "# TYPE ", so i starts at the name.
      size_t i = 7;
      std::string name = read_token(line, i);
      out["# TYPE " + name] = line.substr(i + 1);
      continue;
    }
    // Other comment lines are left out, so the expected maps need not list them.
    if (line.empty() || line[0] == '#') continue;
    size_t i = 0;
    std::string name;
    std::map<std::string, std::string> labels;
    // In the quoted syntax the line opens with the brace, and the name is picked up among the
    // labels below.
    if (line[0] != '{') name = read_token(line, i);
    if (i < line.size() && line[i] == '{') {
      ++i;
      while (line[i] != '}') {
        std::string key = read_token(line, i);
        if (line[i] == '=') {
          ++i;
          labels[key] = read_token(line, i);
        } else {
          name = key;  // the quoted name comes first, without "="
        }
        if (line[i] == ',') ++i;
      }
      ++i;
    }
    std::string key = name + "{";
    bool first = true;
    // Walking the std::map gives the labels in sorted order, whatever order they were written in.
    for (const auto& [k, v] : labels) {
      key += (first ? "" : ",") + k + "=" + v;
      first = false;
    }
    // The braces are added even without labels, as in "tessark_process_memory_rss{}"; i + 1 skips
    // the space before the value.
    out[key + "}"] = line.substr(i + 1);
  }
  return out;
}

TEST(Prometheus, TextReadsBackWithQuotedNamesSuffixesAndScopes) {
  // Two bounds make three buckets, and 0.5, 3 and 9 fall into one each. The text counts them
  // cumulatively: 1 up to le=1, 2 up to le=5, 3 up to +Inf, with the sum 12.5.
  auto mp = NewMeterProvider({.views = {}, .histogram_bounds = {1, 5}});
  auto svc = mp->GetMeter("quarnel/service");
  // The unit in braces adds no suffix: with all suffixes on, the name gains only "_total".
  svc->Int64Counter("tessark.receiver.produced.items",
                    {.unit = "{item}", .attributes = {{"receiver", std::string("otlp")}}})
      ->Add(3);
  // The value holds a quote, a backslash and a newline, the characters that read_token has to
  // unescape.
  svc->Int64Counter("tessark_exporter_sent_spans", {.attributes = {{"error.type", std::string("a\"b\\c\nd")}}})->Add(2);
  svc->Float64Gauge("tessark_process_memory_rss", {.unit = "By"})->Record(1024);
  auto h = svc->Float64Histogram("tessark_request_duration", {.unit = "s"});
  h->Record(0.5);
  h->Record(3);
  h->Record(9);

  struct Case {
    std::string name;
    PrometheusOptions opts;
    std::map<std::string, std::string> want;
  };
  const std::string scope = "otel_scope_name=quarnel/service";
  const std::vector<Case> cases = {
      {"as they are",
       {.without_type_suffix = true, .without_units = true, .without_scope_info = true},
       {{"# TYPE tessark.receiver.produced.items", "counter"},
        {"tessark.receiver.produced.items{receiver=otlp}", "3"},
        {"# TYPE tessark_exporter_sent_spans", "counter"},
        {"tessark_exporter_sent_spans{error.type=a\"b\\c\nd}", "2"},
        {"# TYPE tessark_process_memory_rss", "gauge"},
        {"tessark_process_memory_rss{}", "1024"},
        {"# TYPE tessark_request_duration", "histogram"},
        {"tessark_request_duration_bucket{le=1}", "1"},
        {"tessark_request_duration_bucket{le=5}", "2"},
        {"tessark_request_duration_bucket{le=+Inf}", "3"},
        {"tessark_request_duration_sum{}", "12.5"},
        {"tessark_request_duration_count{}", "3"}}},
      {"with suffixes and scope labels",
       {},
       {{"# TYPE tessark.receiver.produced.items_total", "counter"},
        {"tessark.receiver.produced.items_total{" + scope + ",receiver=otlp}", "3"},
        {"# TYPE tessark_exporter_sent_spans_total", "counter"},
        {"tessark_exporter_sent_spans_total{error.type=a\"b\\c\nd," + scope + "}", "2"},
        {"# TYPE tessark_process_memory_rss_bytes", "gauge"},
        {"tessark_process_memory_rss_bytes{" + scope + "}", "1024"},
        {"# TYPE tessark_request_duration_seconds", "histogram"},
        {"tessark_request_duration_seconds_bucket{le=1," + scope + "}", "1"},
        {"tessark_request_duration_seconds_bucket{le=5," + scope + "}", "2"},
        {"tessark_request_duration_seconds_bucket{le=+Inf," + scope + "}", "3"},
        {"tessark_request_duration_seconds_sum{" + scope + "}", "12.5"},
        {"tessark_request_duration_seconds_count{" + scope + "}", "3"}}},
  };
  for (const Case& c : cases) {
    // Collect does not reset the streams, so both cases see the same values.
    const std::string text = WritePrometheusText(mp->Collect(), c.opts);
    EXPECT_EQ(Parse(text), c.want) << c.name << "\n" << text;
    // A dotted name is only ever written quoted.
    EXPECT_EQ(text.find("\ntessark.receiver"), std::string::npos) << c.name;
  }
}

// For scrapers that know only the classic names: nothing quoted, every
// character outside the classic set written as "_".
TEST(Prometheus, EscapedNamesForClassicScrapers) {
  auto mp = NewMeterProvider();
  // The scope attribute comes out as the label otel_scope_scope_kind: the prefix otel_scope_, then
  // its key with the dot replaced.
  auto svc = mp->GetMeter("quarnel/service",
                          {.version = "", .schema_url = "", .attributes = {{"scope.kind", std::string("svc")}}});
  // A classic label name cannot start with a digit, so "9lives" gains a leading "_" and keeps its
  // 9. Only names are escaped: the value "a.b" stays as it is.
  svc->Int64Counter("tessark.receiver.produced.items",
                    {.attributes = {{"server.address", std::string("a.b")}, {"9lives", std::string("x")}}})
      ->Add(3);
  // An accented letter takes more than one byte in UTF-8 but yields a single "_": é gives the one
  // after d, à and the dot the pair after j.
  svc->Int64Counter("déjà.vu")->Add(1);
  const std::string text = WritePrometheusText(
      mp->Collect(), {.without_type_suffix = true, .without_units = true, .escape_names = true});
  EXPECT_EQ(text.find('"' + std::string("tessark")), std::string::npos) << text;
  EXPECT_EQ(text.find("\"server"), std::string::npos) << text;
  const std::map<std::string, std::string> want = {
      {"# TYPE tessark_receiver_produced_items", "counter"},
      {"tessark_receiver_produced_items{_9lives=x,otel_scope_name=quarnel/service,otel_scope_scope_kind=svc,"
       "server_address=a.b}",
       "3"},
      {"# TYPE d_j__vu", "counter"},
      {"d_j__vu{otel_scope_name=quarnel/service,otel_scope_scope_kind=svc}", "1"},
  };
  EXPECT_EQ(Parse(text), want) << text;

  struct Accept {
    std::string header;
    bool utf8;
  };
  // A version or another escaping does not count as asking for UTF-8 names, and spaces around the
  // parameter do not hide it.
  for (const Accept& a : std::vector<Accept>{
           {"", false},
           {"application/openmetrics-text;version=1.0.0,text/plain;version=0.0.4;q=0.5,*/*;q=0.1", false},
           {"text/plain;version=1.0.0;escaping=allow-utf-8;q=0.9,*/*;q=0.1", true},
           {"application/openmetrics-text; version=1.0.0; escaping=allow-utf-8 , */*", true},
           {"text/plain;escaping=underscores", false},
       }) {
    EXPECT_EQ(AcceptsUTF8Names(a.header), a.utf8) << a.header;
  }
}

}  // namespace
}  // namespace quarnel::service::sdk
