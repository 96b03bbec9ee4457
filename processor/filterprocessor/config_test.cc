/*
 * Decodes small YAML texts into the filter processor's Config and checks what comes out at each
 * stage. Decode stops after unmarshalling, so a shape fault such as a mixed list fails there,
 * while faults between settings or inside conditions surface later, when a test calls Validate on
 * the decoded record. The hint tests go one step further and take Validate's error apart with
 * HintsOf to see where each bad condition is located. The last test follows the legacy log rules
 * through their conversion into matcher properties. No test shares state with another.
 */
#include "processor/filterprocessor/config.h"

#include <gtest/gtest.h>

#include "cfgmap/conf.h"
#include "cfgmap/testing/conf.h"
#include "internal/base/hint.h"

namespace quarnel::filterprocessor {
namespace {

// Runs the unmarshal step alone and leaves Validate to the caller, so a test can tell a text that
// does not decode from one that decodes into a rejected configuration.
Result<Config> Decode(const std::string& yaml) {
  Config c;
  if (Error err = cfgmap::testing::ConfFromYAML(yaml).Unmarshal(&c)) return err;
  return c;
}

TEST(FilterConfig, ConditionGroupNormalisation) {
  Result<Config> plain = Decode("log_conditions: ['log.body == \"a\"', 'severity_number < 9']\n");
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  ASSERT_TRUE(plain->log_conditions);
  ASSERT_EQ(plain->log_conditions->size(), 1u);
  // A plain list of strings becomes one group that holds all of them in order. The empty context
  // and the unset error mode mark what the group did not say itself.
  const ContextConditions& g = plain->log_conditions->front();
  EXPECT_EQ(g.context, "");
  EXPECT_FALSE(g.error_mode.has_value());
  EXPECT_EQ(g.conditions, (std::vector<std::string>{"log.body == \"a\"", "severity_number < 9"}));
  // The text sets no error_mode, so this is the value a fresh Config carries.
  EXPECT_EQ(plain->error_mode.value, "ignore");

  Result<Config> advanced = Decode(
      "trace_conditions:\n"
      "  - {context: span, conditions: ['name == \"a\"'], error_mode: SILENT}\n"
      "  - {conditions: ['resource.attributes[\"x\"] == nil']}\n");
  ASSERT_TRUE(advanced.ok()) << advanced.error().Message();
  // The grouped form keeps one entry per written group: two groups in, two out, and the first
  // one's context is taken as given.
  ASSERT_EQ(advanced->trace_conditions->size(), 2u);
  EXPECT_EQ((*advanced->trace_conditions)[0].context, "span");
  ASSERT_TRUE((*advanced->trace_conditions)[0].error_mode);
  // SILENT was written in capitals; decoding stores the mode in lower case.
  EXPECT_EQ((*advanced->trace_conditions)[0].error_mode->value, "silent");

  Result<Config> empty = Decode("metric_conditions: []\n");
  ASSERT_TRUE(empty.ok());
  ASSERT_TRUE(empty->metric_conditions.has_value());  // set, though empty
  EXPECT_TRUE(empty->metric_conditions->empty());

  const char kMixed[] =
      "configuring multiple configuration styles is not supported, please use only Basic configuration or only "
      "Advanced configuration";
  // Each pair is a text that must fail to decode and a part of the message it must give. An empty
  // second part checks only that decoding fails. The mixed form appears in both orders, string
  // first and group first, because the style of the first element must not decide whether the
  // second is accepted.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"log_conditions: ['a', {conditions: [b]}]\n", kMixed},
      {"log_conditions: [{conditions: [b]}, 'a']\n", kMixed},
      {"span_conditions: []\n", ""},  // a key no field takes
      {"trace_conditions: [null]\n", "condition cannot be empty"},
      {"profile_conditions: {a: b}\n",
       "invalid profile_conditions type, expected: array, got: map[string]interface {}"},
      {"metric_conditions: text\n", "invalid metric_conditions type, expected: array, got: string"},
      {"error_mode: loud\n", "unknown error mode loud"},
      {"log_conditions: [{conditions: [a], error_mode: loud}]\n", "unknown error mode loud"},
  };
  for (const auto& [yaml, want] : bad) {
    Result<Config> c = Decode(yaml);
    ASSERT_FALSE(c.ok()) << yaml;
    if (!want.empty()) {
      EXPECT_NE(c.error().Message().find(want), std::string::npos) << c.error().Message();
    }
  }
}

TEST(FilterConfig, ExclusionsAndSeverities) {
  struct Case {
    std::string yaml;
    // Validate's complete message; empty means the configuration is accepted.
    std::string want;
  };
  // Exclusion goes by a setting being present, not by its content: `metric_conditions: []` next to
  // a metric list is refused, though the same empty list alone is accepted. The first case shows
  // that trace_conditions may stand beside the legacy spans rules, while `traces: {resource: ...}`
  // may not. The last case has two bad severities, one in include and one in exclude, and expects
  // both in one message, joined by "; ".
  const std::vector<Case> cases = {
      {"trace_conditions: ['span.name == \"a\"']\nspans: {include: {match_type: strict, span_names: [a]}}\n", ""},
      {"trace_conditions: ['a']\ntraces: {span: []}\n",
       R"(cannot use context inferred trace conditions "trace_conditions" and the settings "traces.resource", "traces.span", "traces.spanevent" at the same time)"},
      {"metric_conditions: []\nmetrics: {metric: ['a']}\n",
       R"(cannot use context inferred metric conditions "metric_conditions" and the settings "metrics.resource", "metrics.metric", "metrics.datapoint", "metrics.include", "metrics.exclude" at the same time)"},
      {"metric_conditions: []\n", ""},
      {"log_conditions: ['a']\nlogs: {include: {match_type: strict, bodies: [a]}}\n",
       R"(cannot use context inferred log conditions "log_conditions" and the settings "logs.resource", "logs.log_record", "logs.include", "logs.exclude" at the same time)"},
      {"profile_conditions: ['a']\nprofiles: {profile: ['b']}\n",
       R"(cannot use context inferred profile conditions "profile_conditions" and the settings "profiles.resource", "profiles.profile" at the same time)"},
      // The group exclusion is reported before the per-context one.
      {"log_conditions: ['a']\nlogs: {log_record: ['b'], exclude: {match_type: strict, bodies: [a]}}\n",
       R"(cannot use context inferred log conditions "log_conditions" and the settings "logs.resource", "logs.log_record", "logs.include", "logs.exclude" at the same time)"},
      {"traces: {resource: ['a']}\nspans: {exclude: {match_type: strict, span_names: [a]}}\n",
       R"(cannot use "traces.resource", "traces.span", "traces.spanevent" and the span settings "spans.include", "spans.exclude" at the same time)"},
      {"metrics: {datapoint: ['a'], include: {match_type: strict, metric_names: [a]}}\n",
       R"(cannot use "metrics.resource", "metrics.metric", "metrics.datapoint" and the settings "metrics.include", "metrics.exclude" at the same time)"},
      {"logs: {resource: ['a'], include: {match_type: strict, bodies: [a]}}\n",
       R"(cannot use "logs.resource", "logs.log_record" and the settings "logs.include", "logs.exclude" at the same time)"},
      {"logs: {include: {match_type: strict, severity_number: {min: info}}}\n", ""},
      {"logs: {include: {match_type: strict, severity_number: {min: ''}}}\n", ""},
      {"logs: {include: {match_type: strict, severity_number: {min: VERBOSE}}, exclude: {match_type: strict, "
       "severity_number: {min: loud}}}\n",
       "'VERBOSE' is not a valid severity: not a valid severity; 'loud' is not a valid severity: not a valid "
       "severity"},
  };
  for (const auto& c : cases) {
    Result<Config> cfg = Decode(c.yaml);
    // These texts must all decode, since the faults they hold are for Validate to find.
    ASSERT_TRUE(cfg.ok()) << c.yaml << ": " << cfg.error().Message();
    // Compares the whole message rather than searching in it, so an additional error would fail
    // the case too. For an accepted configuration the message is the empty string.
    EXPECT_EQ(cfg->Validate().Message(), c.want) << c.yaml;
  }
}

// A bad condition of a per-context list is pointed at: its place in the
// configuration, its error, and its text with a caret under the fault.
TEST(FilterConfig, BadConditionsArePointedAt) {
  Result<Config> cfg = Decode(
      "logs:\n  log_record:\n    - 'attributes[\"a\"] == \"x\"'\n    - 'severity_number > 3 and (body == \"b\"'\n"
      "metrics:\n  metric: ['name == ']\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  // One hint per bad condition: the first log_record entry is sound and adds none, which leaves
  // two. The metrics hint comes first although the text lists logs first, so the order is
  // Validate's own and not that of the YAML.
  const std::vector<std::string> hints = HintsOf(cfg->Validate());
  ASSERT_EQ(hints.size(), 2u) << MessageWithHints(cfg->Validate());
  EXPECT_TRUE(hints[0].starts_with("metrics::metric[0]: unable to parse TSL condition \"name == \"")) << hints[0];
  EXPECT_TRUE(hints[1].starts_with("logs::log_record[1]: unable to parse TSL condition")) << hints[1];
  const std::string text = "severity_number > 3 and (body == \"b\"";
  // The caret sits under the last token, not after the end of the text: `"b"` starts at offset 33,
  // so 33 spaces precede the caret, after the same four-space indent as the text above it.
  EXPECT_TRUE(hints[1].ends_with("\n    " + text + "\n    " + std::string(text.find("\"b\""), ' ') + "^")) << hints[1];
}

// A bad condition of a context-inferred list is named where it was
// written: `log_conditions[1]` in a plain list, the group and its index in
// the grouped form.
TEST(FilterConfig, BadInferredConditionsAreNamedWhereWritten) {
  const struct {
    std::string yaml;
    // Indexes count from zero, and the sound conditions before the bad one count as well, hence
    // [1] in each place.
    std::string place;
  } cases[] = {
      {"log_conditions: ['log.body == \"a\"', 'log.severity_number > (3']\n", "log_conditions[1]"},
      {"trace_conditions:\n  - {conditions: ['span.name == \"a\"']}\n  - {conditions: ['span.name == \"b\"', "
       "'span.kind == (1']}\n",
       "trace_conditions[1]::conditions[1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    Result<Config> cfg = Decode(c.yaml);
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    const std::vector<std::string> hints = HintsOf(cfg->Validate());
    // Exactly one hint, so the sound conditions of the same list or group are not reported along
    // with the bad one.
    ASSERT_EQ(hints.size(), 1u) << MessageWithHints(cfg->Validate());
    EXPECT_TRUE(hints[0].starts_with(c.place + ": ")) << hints[0];
    EXPECT_TRUE(hints[0].ends_with("^")) << hints[0];
  }
}

TEST(FilterConfig, LogRuleConversion) {
  // Names are matched without regard to case, and a decimal string such as "9" gives its own
  // value. The empty string gives 0, the same as "0".
  EXPECT_EQ(SeverityNumber("info"), 9);
  EXPECT_EQ(SeverityNumber("INFO"), 9);
  EXPECT_EQ(SeverityNumber("9"), 9);
  EXPECT_EQ(SeverityNumber("fatal4"), 24);
  EXPECT_EQ(SeverityNumber("TRACE"), 1);
  EXPECT_EQ(SeverityNumber("0"), 0);
  EXPECT_EQ(SeverityNumber(""), 0);

  Result<Config> cfg = Decode(
      "logs:\n"
      "  include:\n"
      "    match_type: regexp\n"
      "    resource_attributes: [{key: host, value: h}]\n"
      "    record_attributes: [{key: k}]\n"
      "    severity_texts: [WARN]\n"
      "    severity_number: {min: Warn2, match_undefined: true}\n"
      "    bodies: [b]\n"
      "  exclude: {match_type: strict}\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  ASSERT_TRUE(cfg->logs.include && cfg->logs.exclude);
  EXPECT_FALSE(cfg->logs.include->IsEmpty());
  EXPECT_TRUE(cfg->logs.exclude->IsEmpty());  // match_type alone does not count
  // The conversion sorts the rule's fields into the matcher's own: resource_attributes to
  // resources, record_attributes to attributes, and the severity name to a number, here Warn2 to
  // 14.
  filterconfig::MatchProperties p = cfg->logs.include->MatchProperties();
  EXPECT_EQ(p.config.match_type, "regexp");
  // Choosing match_type regexp does not create regexp settings; they stay unset unless configured.
  EXPECT_FALSE(p.config.regexp.has_value());
  ASSERT_EQ(p.resources.size(), 1u);
  EXPECT_EQ(p.resources[0].key, "host");
  ASSERT_EQ(p.attributes.size(), 1u);
  EXPECT_EQ(p.attributes[0].key, "k");
  EXPECT_EQ(p.log_severity_texts, std::vector<std::string>{"WARN"});
  EXPECT_EQ(p.log_bodies, std::vector<std::string>{"b"});
  ASSERT_TRUE(p.log_severity_number);
  EXPECT_EQ(p.log_severity_number->min, 14);
  EXPECT_TRUE(p.log_severity_number->match_undefined);
  // No error: the converted properties are accepted for logs, including the attribute given with a
  // key and no value.
  EXPECT_FALSE(p.ValidateForLogs());
}

}  // namespace
}  // namespace quarnel::filterprocessor
