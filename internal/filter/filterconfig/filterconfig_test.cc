/*
 * Checks how property records decode from YAML, what each signal's validator accepts or rejects,
 * and how generic properties become the metric form. Each test starts from YAML text, which a
 * shared helper decodes into a record, so the key names are exercised along with the checks.
 * Validation is driven by a table that pairs a signal and a text with the full expected message.
 * The conversion test covers its three outcomes: no value, a converted record and a validation
 * error.
 */
#include "internal/filter/filterconfig/filterconfig.h"

#include <gtest/gtest.h>

#include "cfgmap/conf.h"
#include "cfgmap/testing/conf.h"
#include "internal/base/error.h"

namespace quarnel::filterconfig {
namespace {

// The expected messages are written out in full, not taken from the implementation, so a change of
// wording, spacing or field order there must be repeated here.
const char kM1[] = R"(at least one of "attributes", "libraries",  or "resources" field must be specified)";
const char kM2[] =
    R"(at least one of "attributes", "libraries", "span_kinds", "resources", "log_bodies", "log_severity_texts" or "log_severity_number" field must be specified)";
const char kM3[] =
    R"("span_names", "span_kinds", "log_bodies", "log_severity_texts", "log_severity_number", "services", "attributes" and "libraries" are not valid for metrics)";
const char kM4[] = R"(at least one of "metric_names" or "resources" field must be specified)";
// The names stand in byte order, as the std::set yields them, which differs from the order of its
// initialiser.
const char kKinds[] =
    "span_kinds string must match one of the standard span kinds when match_type=strict: [SPAN_KIND_CLIENT "
    "SPAN_KIND_CONSUMER SPAN_KIND_INTERNAL SPAN_KIND_PRODUCER SPAN_KIND_SERVER]";
const char kLogs[] = "services, span_names, span_kinds and metric_names are not valid for log records";

// EXPECT lets the test go on after a failed decode, with p in whatever state the decoder left it;
// the YAML is printed to identify the input.
MatchProperties Decode(const std::string& yaml) {
  MatchProperties p;
  Error err = cfgmap::testing::ConfFromYAML(yaml).Unmarshal(&p);
  EXPECT_FALSE(err) << yaml << ": " << err.Message();
  return p;
}

TEST(MatchProperties, DecodesEveryKey) {
  // min and match_undefined are given values unlike their defaults of 0 and false, so a key that
  // was silently dropped would show up below.
  MatchProperties p = Decode(R"(
match_type: regexp
regexp: {cacheenabled: true, cachemaxnumentries: 5}
services: [svc]
span_names: ["^get"]
log_bodies: [body]
log_severity_texts: [WARN]
log_severity_number: {min: 9, match_undefined: true}
metric_names: [m]
attributes: [{key: code, value: 200}, {key: present}]
resources: [{key: host.name, value: [a, 1]}]
libraries: [{name: lib}, {name: other, version: ""}]
span_kinds: [SPAN_KIND_SERVER]
)");
  EXPECT_EQ(p.config.match_type, "regexp");
  // ASSERT ends the test here if regexp is absent, before the next line dereferences it.
  ASSERT_TRUE(p.config.regexp);
  EXPECT_EQ(p.config.regexp->cachemaxnumentries, 5);
  EXPECT_EQ(p.services, std::vector<std::string>{"svc"});
  EXPECT_EQ(p.span_names, std::vector<std::string>{"^get"});
  EXPECT_EQ(p.log_bodies, std::vector<std::string>{"body"});
  EXPECT_EQ(p.log_severity_texts, std::vector<std::string>{"WARN"});
  ASSERT_TRUE(p.log_severity_number);
  EXPECT_EQ(p.log_severity_number->min, 9);
  EXPECT_TRUE(p.log_severity_number->match_undefined);
  EXPECT_EQ(p.metric_names, std::vector<std::string>{"m"});
  ASSERT_EQ(p.attributes.size(), 2u);
  // 200 stays an integer instead of becoming text.
  EXPECT_EQ(p.attributes[0].value.kind(), Plain::Kind::Int);
  // The second entry has no value key, so its value is null, which asks for presence of the key
  // alone.
  EXPECT_TRUE(p.attributes[1].value.IsNull());
  ASSERT_EQ(p.resources.size(), 1u);
  // The list [a, 1] mixes a text and a number and still arrives as one list.
  EXPECT_EQ(p.resources[0].value.kind(), Plain::Kind::List);
  ASSERT_EQ(p.libraries.size(), 2u);
  EXPECT_FALSE(p.libraries[0].version.has_value());
  ASSERT_TRUE(p.libraries[1].version.has_value());  // empty, not absent
  EXPECT_EQ(*p.libraries[1].version, "");
  EXPECT_EQ(p.span_kinds, std::vector<std::string>{"SPAN_KIND_SERVER"});

  // An unknown key must fail: span_name, without the final s, is reported and not ignored.
  MatchProperties bad;
  EXPECT_TRUE(cfgmap::testing::ConfFromYAML("span_name: [x]\n").Unmarshal(&bad));
}

// Selects the validator of a case; its number, 0 for spans up to 2 for metrics, is printed on
// failure.
enum class Signal { Spans, Logs, Metrics };

TEST(MatchProperties, ValidationPerSignal) {
  struct Case {
    Signal signal;
    std::string yaml;
    std::string want;  // "" for no error
  };
  // Rows that join a valid field with a foreign one, such as span_names with metric_names for
  // spans, show that a usable selector does not excuse the foreign field.
  const std::vector<Case> cases = {
      // Spans: the first failing check decides.
      {Signal::Spans, "span_names: [a]\n", ""},
      {Signal::Spans, "log_bodies: [a]\nmetric_names: [m]\n", "log_bodies should not be specified for trace spans"},
      {Signal::Spans, "log_severity_texts: [a]\n", "log_severity_texts should not be specified for trace spans"},
      {Signal::Spans, "log_severity_number: {min: 1}\n", "log_severity_number should not be specified for trace spans"},
      {Signal::Spans, "metric_names: [m]\nspan_names: [a]\n", "metric_names should not be specified for trace spans"},
      {Signal::Spans, "match_type: strict\n", kM1},
      {Signal::Spans, "services: [s]\n", ""},
      {Signal::Spans, "resources: [{key: k}]\n", ""},
      {Signal::Spans, "libraries: [{name: l}]\n", ""},
      {Signal::Spans, "attributes: [{key: k}]\n", ""},
      {Signal::Spans, "match_type: strict\nspan_kinds: [SPAN_KIND_SERVER]\n", ""},
      {Signal::Spans, "match_type: strict\nspan_kinds: [SPAN_KIND_SERVER, SERVER]\n", kKinds},
      {Signal::Spans, "match_type: strict\nspan_kinds: [SPAN_KIND_UNSPECIFIED]\n", kKinds},
      {Signal::Spans, "match_type: regexp\nspan_kinds: [SERVER]\n", ""},
      {Signal::Spans, "match_type: Strict\nspan_kinds: [SERVER]\n", ""},  // kinds are tested under strict only
      // Logs.
      {Signal::Logs, "log_severity_number: {min: 9}\n", ""},
      {Signal::Logs, "log_bodies: [b]\n", ""},
      {Signal::Logs, "log_severity_texts: [b]\n", ""},
      {Signal::Logs, "attributes: [{key: k}]\n", ""},
      {Signal::Logs, "span_names: [a]\nattributes: [{key: k}]\n", kLogs},
      {Signal::Logs, "services: [a]\n", kLogs},
      {Signal::Logs, "span_kinds: [a]\n", kLogs},
      {Signal::Logs, "metric_names: [a]\n", kLogs},
      {Signal::Logs, "match_type: strict\n", kM2},
      // Metrics.
      {Signal::Metrics, "resources: [{key: k}]\n", ""},
      {Signal::Metrics, "metric_names: [m]\n", ""},
      {Signal::Metrics, "metric_names: [m]\nattributes: [{key: k}]\n", kM3},
      {Signal::Metrics, "metric_names: [m]\nlog_severity_number: {min: 1}\n", kM3},
      {Signal::Metrics, "metric_names: [m]\nlibraries: [{name: l}]\n", kM3},
      {Signal::Metrics, "match_type: strict\n", kM4},
  };
  // Each row is decoded into a fresh record, so no field carries over from the row before.
  for (const auto& c : cases) {
    MatchProperties p = Decode(c.yaml);
    Error err;
    switch (c.signal) {
      case Signal::Spans: err = p.ValidateForSpans(); break;
      case Signal::Logs: err = p.ValidateForLogs(); break;
      case Signal::Metrics: err = p.ValidateForMetrics(); break;
    }
    // An Error without a failure has an empty message, so this one comparison covers both the
    // accepted and the rejected rows.
    EXPECT_EQ(err.Message(), c.want) << static_cast<int>(c.signal) << " " << c.yaml;
  }
}

TEST(MatchProperties, MetricFormFromDefault) {
  // Absent input is a success without a value, not an error, hence the two separate checks.
  Result<std::optional<MetricMatchProperties>> none = CreateMetricMatchPropertiesFromDefault(std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  MatchProperties p = Decode(
      "match_type: regexp\nregexp: {cacheenabled: true}\nmetric_names: [\"^a\"]\nresources: [{key: host, value: "
      "h}]\n");
  Result<std::optional<MetricMatchProperties>> m = CreateMetricMatchPropertiesFromDefault(p);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  ASSERT_TRUE(m->has_value());
  // The first star opens the Result, the second the optional; both were asserted just above.
  const MetricMatchProperties& mp = **m;
  EXPECT_EQ(mp.match_type, "regexp");
  ASSERT_TRUE(mp.regexp);
  EXPECT_TRUE(mp.regexp->cacheenabled);
  EXPECT_EQ(mp.metric_names, std::vector<std::string>{"^a"});
  EXPECT_TRUE(mp.expressions.empty());
  ASSERT_EQ(mp.resource_attributes.size(), 1u);
  EXPECT_EQ(mp.resource_attributes[0].key, "host");

  // span_names is foreign to metrics, so kM3 is expected. The record also lacks metric_names and
  // resources, which alone would give kM4, but that check comes later.
  Result<std::optional<MetricMatchProperties>> spans = CreateMetricMatchPropertiesFromDefault(
      Decode("span_names: [a]\n"));
  ASSERT_FALSE(spans.ok());
  EXPECT_EQ(spans.error().Message(), kM3);
}

}  // namespace
}  // namespace quarnel::filterconfig
