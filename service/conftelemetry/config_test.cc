/*
 * Checks the path a telemetry section takes: YAML text is parsed to a Conf, unmarshalled over
 * DefaultConfig(), and for some tests marshalled back to plain data. Decode covers the first half,
 * Written the second, and At picks single values out of the written tree. The Migration tests feed
 * the current and the older layout of a section and compare what the resulting records hold. The
 * last test calls RedactHeaders directly on small hand-made trees, without any YAML.
 */
#include "service/conftelemetry/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cfgmap/yaml.h"

namespace quarnel::service::conftelemetry {
namespace {

using ::testing::HasSubstr;

// A parse failure is recorded as a test failure, but the caller still gets a usable empty Conf.
// EXPECT is needed here because ASSERT cannot be used in a function that returns a value. Text
// that parses to something other than a map also gives the empty Conf, with no failure recorded.
cfgmap::Conf FromYAML(std::string_view text) {
  Result<cfgmap::Value> v = cfgmap::ParseYAML(text);
  EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().Message());
  return v.ok() && v->IsMap() ? cfgmap::Conf::NewFromStringMap(v->map()) : cfgmap::Conf::New();
}

// Decodes a telemetry section over the defaults.
Result<Config> Decode(std::string_view yaml) {
  // Starting from the defaults is what lets a test give just the keys it cares about: a key absent
  // from the YAML keeps its default value.
  Config cfg = DefaultConfig();
  cfgmap::Conf conf = FromYAML(yaml);
  if (Error err = conf.Unmarshal(&cfg)) return err;
  return cfg;
}

// An Error tests true when it holds a failure, so EXPECT_FALSE means that marshalling worked. With
// unredacted set, opaque values are asked for in clear text, which the redaction test uses to show
// that header values stay hidden even then.
Plain Written(const Config& cfg, bool unredacted = false) {
  cfgmap::Conf out = cfgmap::Conf::NewFromStringMap();
  EXPECT_FALSE(out.Marshal(cfg, {.opaque_unredacted = unredacted}));
  return out.ToStringMap();
}

// Follows path one step at a time and returns null at the first key or index that is not there.
// The result points into v, so v must outlive it; callers keep the written tree in a local for
// that reason.
const Plain* At(const Plain& v, std::initializer_list<std::string_view> path) {
  const Plain* cur = &v;
  for (std::string_view p : path) {
    if (cur->IsList()) {
      // In a list the step must be a decimal index, as in {"readers", "0", "pull"}; std::stoul
      // throws on other text.
      size_t i = std::stoul(std::string(p));
      if (i >= cur->AsList().size()) return nullptr;
      cur = &cur->AsList()[i];
    } else {
      cur = cur->Find(p);
    }
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

TEST(Config, AnEmptySectionIsTheDefaults) {
  auto cfg = Decode("{}");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_FALSE(cfg->Validate());
  EXPECT_EQ(cfg->logs.level.level, Level::Info);
  EXPECT_EQ(cfg->logs.encoding, "console");
  ASSERT_TRUE(cfg->logs.sampling);
  EXPECT_TRUE(cfg->logs.sampling->enabled);
  EXPECT_EQ(cfg->logs.sampling->tick, std::chrono::seconds(10));
  EXPECT_EQ(cfg->logs.sampling->initial, 10);
  EXPECT_EQ(cfg->logs.sampling->thereafter, 100);
  EXPECT_EQ(cfg->logs.output_paths, std::vector<std::string>{"stderr"});
  EXPECT_EQ(cfg->logs.error_output_paths, std::vector<std::string>{"stderr"});
  EXPECT_EQ(cfg->metrics.level, configtelemetry::kLevelNormal);
  EXPECT_FALSE(cfg->metrics.views);
  // The reader count is asserted before the first reader is indexed, and the Prometheus part
  // before its fields are read, so a wrong default ends the test instead of crashing it.
  ASSERT_EQ(cfg->metrics.readers.size(), 1u);
  const auto& prom = cfg->metrics.readers[0].pull->exporter.prometheus;
  ASSERT_TRUE(prom);
  EXPECT_EQ(prom->host, "localhost");
  EXPECT_EQ(prom->port, 8888);
  EXPECT_EQ(prom->without_scope_info, true);
  EXPECT_EQ(prom->without_type_suffix, true);
  EXPECT_EQ(prom->without_units, true);
  EXPECT_FALSE(prom->with_resource_constant_labels);
  EXPECT_EQ(cfg->traces.level, configtelemetry::kLevelBasic);
  EXPECT_TRUE(cfg->traces.processors.empty());
  EXPECT_EQ(cfg->resource.schema_url, "https://opentelemetry.io/schemas/1.40.0");
  // Each call gives a new record.
  Config a = DefaultConfig();
  // The change is made to one returned record, and a second call must still show a single output
  // path.
  a.logs.output_paths.push_back("x");
  EXPECT_EQ(DefaultConfig().logs.output_paths.size(), 1u);
}

TEST(Config, DecodingAndValidation) {
  struct Case {
    std::string yaml;
    std::string decode_error;    // empty: decodes
    std::string validate_error;  // empty: valid
  };
  // Each case passes through two stages, and a problem is expected in at most one of them.
  // Presence counts, not content: "views: []" is refused at the default normal level although the
  // list is empty, and accepted at Detailed. That spelling and WARNING also show that level names
  // are read without regard to case. In a legacy resource map null is valid, while the number 3 is
  // not.
  const Case cases[] = {
      {"metrics: {level: none, readers: []}", "", ""},
      {"metrics: {level: basic, readers: []}", "",
       "collector telemetry metrics reader should exist when metric level is not none"},
      {"metrics: {views: []}", "",
       "service::telemetry::metrics::views can only be set when service::telemetry::metrics::level is detailed"},
      {"metrics: {level: Detailed, views: []}", "", ""},
      {"metrics: {level: loud}", "unknown metrics level", ""},
      {"logs: {level: WARNING}", "", ""},
      {"logs: {level: verbose}", R"(unrecognized level: "verbose")", ""},
      {"resource: {service.name: x}", "", ""},
      {"resource: {attributes_list: \"a=b\"}", "",
       "resource::attributes_list is not currently supported, please use resource::attributes"},
      {"resource: {count: 3}", "", R"(legacy resource attribute "count" must be string or null)"},
      {"resource: {gone: null}", "", ""},
      {"resource: {a: x, attributes: [{name: b, value: c}]}", "",
       "resource::attributes cannot be used together with legacy inline resource attributes"},
      {"traces: {colour: red}", "colour", ""},
  };
  for (const Case& c : cases) {
    auto cfg = Decode(c.yaml);
    if (!c.decode_error.empty()) {
      ASSERT_FALSE(cfg.ok()) << c.yaml;
      EXPECT_THAT(cfg.error().Message(), HasSubstr(c.decode_error)) << c.yaml;
      // A section that failed to decode has no record to validate.
      continue;
    }
    ASSERT_TRUE(cfg.ok()) << c.yaml << ": " << cfg.error().Message();
    Error err = cfgmap::Validate(*cfg);
    if (c.validate_error.empty()) {
      EXPECT_FALSE(err) << c.yaml << ": " << err.Message();
    } else {
      EXPECT_THAT(err.Message(), HasSubstr(c.validate_error)) << c.yaml;
    }
  }
  // The table checks errors alone, so two decoded values are looked at here: WARNING becomes
  // Level::Warn, and the dotted key service.name stays one key instead of turning into nested
  // maps.
  auto warn = Decode("logs: {level: WARNING}");
  EXPECT_EQ(warn->logs.level.level, Level::Warn);
  auto legacy = Decode("resource: {service.name: x}");
  EXPECT_EQ(legacy->resource.legacy_attributes.at("service.name"), Plain("x"));
}

// An endpoint without a scheme is completed from insecure: "collector:4318" becomes https when the
// flag is absent and http when it is true. One that has a scheme is kept, even where insecure:
// false disagrees with it, and a missing endpoint stays missing. Of the Prometheus flags, the one
// given as false is kept and the two absent ones become true.
TEST(Migration, EndpointsAndPrometheusFlagsInTheCurrentForm) {
  auto cfg = Decode(R"(
traces:
  level: normal
  processors:
    - batch: {exporter: {otlp: {endpoint: "collector:4318"}}}
    - simple: {exporter: {otlp: {endpoint: "collector:4318", insecure: true}}}
    - simple: {exporter: {otlp: {endpoint: "http://already:1", insecure: false}}}
    - simple: {exporter: {otlp: {protocol: http/protobuf}}}
metrics:
  readers:
    - pull: {exporter: {prometheus: {host: localhost, port: 9999, without_units: false}}}
)");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_FALSE(cfg->traces.migrated_from_v02);
  const auto& p = cfg->traces.processors;
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0].batch->exporter.otlp->endpoint, "https://collector:4318");
  EXPECT_EQ(p[1].simple->exporter.otlp->endpoint, "http://collector:4318");
  EXPECT_EQ(p[2].simple->exporter.otlp->endpoint, "http://already:1");
  EXPECT_FALSE(p[3].simple->exporter.otlp->endpoint);
  const auto& prom = *cfg->metrics.readers[0].pull->exporter.prometheus;
  EXPECT_EQ(prom.without_units, false);
  EXPECT_EQ(prom.without_scope_info, true);
  EXPECT_EQ(prom.without_type_suffix, true);
}

// Headers written as a map, {api-key: secret}, belong to the older form; the current one takes a
// list of name and value entries. Traces and metrics each carry such a map here, and each section
// gets its own migrated mark.
TEST(Migration, TheOlderFormIsConvertedAndMarked) {
  auto cfg = Decode(R"(
traces:
  level: normal
  propagators: [tracecontext]
  processors:
    - batch:
        schedule_delay: 5000
        exporter:
          otlp: {endpoint: "collector:4318", protocol: "", headers: {api-key: secret, tenant: t1}}
          zipkin: {endpoint: "zipkin:9411"}
metrics:
  readers:
    - pull: {exporter: {prometheus: {host: localhost, port: 9999, without_units: false}}}
    - periodic: {interval: 1000, exporter: {otlp: {endpoint: "c:4318", insecure: true, headers: {k: v}}}}
)");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_TRUE(cfg->traces.migrated_from_v02);
  EXPECT_EQ(cfg->traces.propagators, std::vector<std::string>{"tracecontext"});
  const auto& b = *cfg->traces.processors.at(0).batch;
  EXPECT_EQ(b.schedule_delay, 5000);
  const auto& otlp = *b.exporter.otlp;
  EXPECT_EQ(otlp.endpoint, "https://collector:4318");
  EXPECT_EQ(otlp.protocol, "");  // present even when empty
  EXPECT_FALSE(otlp.headers_list);
  ASSERT_TRUE(otlp.headers);
  std::map<std::string, std::string> headers;
  // Collecting into a map makes the comparison independent of header order. The "<absent>" text
  // keeps a header without a value from passing as one with an empty value.
  for (const auto& h : *otlp.headers) headers[h.name] = h.value.value_or("<absent>");
  EXPECT_EQ(headers, (std::map<std::string, std::string>{{"api-key", "secret"}, {"tenant", "t1"}}));
  EXPECT_EQ(b.exporter.zipkin->endpoint, "zipkin:9411");  // not completed

  EXPECT_TRUE(cfg->metrics.migrated_from_v02);
  const auto& prom = *cfg->metrics.readers.at(0).pull->exporter.prometheus;
  EXPECT_EQ(prom.without_units, false);
  EXPECT_FALSE(prom.without_scope_info);  // absent flags stay absent on this path
  EXPECT_FALSE(prom.without_type_suffix);
  const auto& periodic = *cfg->metrics.readers.at(1).periodic;
  EXPECT_EQ(periodic.interval, 1000);
  EXPECT_EQ(periodic.exporter.otlp->endpoint, "http://c:4318");
  EXPECT_FALSE(cfg->metrics.readers.at(1).producers);
}

// The headers map does not fit the current form, and disable_logger_resource does not fit the
// older one. When both attempts fail, the message must be the current form's complaint about
// headers, with no mention of the key that only the older form objects to.
TEST(Migration, ASectionNeitherFormReadsFailsWithTheCurrentFormsError) {
  auto cfg = Decode(R"(
logs:
  disable_logger_resource: true
  processors:
    - simple: {exporter: {otlp: {endpoint: "c:4318", headers: {k: v}}}}
)");
  ASSERT_FALSE(cfg.ok());
  EXPECT_THAT(cfg.error().Message(), HasSubstr("headers"));
  EXPECT_THAT(cfg.error().Message(), ::testing::Not(HasSubstr("disable_logger_resource")));
}

TEST(Migration, WritingRedactsEveryOTLPHeaderValueEvenUnredacted) {
  auto cfg = Decode(R"(
metrics:
  readers:
    - periodic:
        exporter:
          otlp:
            endpoint: "https://c:4318"
            headers: [{name: api-key, value: secret}, {name: tenant, value: t1}]
            headers_list: "x=secret-list"
    - pull: {exporter: {prometheus: {host: localhost, port: 9999}}}
logs:
  processors:
    - simple: {exporter: {otlp: {headers: [{name: a, value: s1}], headers_list: "k=secret-logs"}}}
    - batch: {exporter: {otlp: {headers: [{name: b}]}}}
traces:
  processors:
    - batch: {exporter: {otlp: {headers: [{name: c, value: s3}], headers_list: "k=secret-traces"}}}
)");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  // Both modes must hide the same values, so every check below runs twice.
  for (bool unredacted : {false, true}) {
    Plain w = Written(*cfg, unredacted);
    const Plain* h = At(w, {"metrics", "readers", "0", "periodic", "exporter", "otlp", "headers"});
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(h->AsList().size(), 2u);
    EXPECT_EQ(*At(*h, {"0", "name"}), Plain("api-key"));
    EXPECT_EQ(*At(*h, {"0", "value"}), Plain("[REDACTED]"));
    EXPECT_EQ(*At(*h, {"1", "name"}), Plain("tenant"));
    EXPECT_EQ(*At(*h, {"1", "value"}), Plain("[REDACTED]"));
    // Redaction must leave neighbouring readers alone: the port is still the number 9999, not
    // text.
    EXPECT_EQ(*At(w, {"metrics", "readers", "1", "pull", "exporter", "prometheus", "port"}), Plain(int64_t{9999}))
        << ToJson(w);
    EXPECT_EQ(*At(w, {"logs", "processors", "0", "simple", "exporter", "otlp", "headers", "0", "value"}),
              Plain("[REDACTED]"));
    // An entry without a value gets one.
    EXPECT_EQ(*At(w, {"logs", "processors", "1", "batch", "exporter", "otlp", "headers", "0", "value"}),
              Plain("[REDACTED]"));
    EXPECT_EQ(*At(w, {"traces", "processors", "0", "batch", "exporter", "otlp", "headers", "0", "value"}),
              Plain("[REDACTED]"));
    // headers_list is one text of pairs: all of it is hidden, and an
    // exporter without one does not get one.
    struct Where {
      std::string_view section, list, kind;
    };
    for (const Where& at : {Where{"metrics", "readers", "periodic"}, Where{"logs", "processors", "simple"},
                            Where{"traces", "processors", "batch"}}) {
      const Plain* list = At(w, {at.section, at.list, "0", at.kind, "exporter", "otlp", "headers_list"});
      ASSERT_NE(list, nullptr) << at.section << " " << ToJson(w);
      EXPECT_EQ(*list, Plain("[REDACTED]")) << at.section;
    }
    EXPECT_EQ(At(w, {"logs", "processors", "1", "batch", "exporter", "otlp", "headers_list"}), nullptr) << ToJson(w);
    // Every headers_list above and one header value contain "secret", so this search also catches
    // a copy written to some other place in the tree. The values t1, s1 and s3 lack that word and
    // are covered by the path checks.
    EXPECT_EQ(ToJson(w).find("secret"), std::string::npos) << ToJson(w);
  }
}

// Takes a changed record through Marshal and Unmarshal, and expects the changed values to win over
// the defaults it is read back onto.
TEST(Migration, WrittenSectionsReadBack) {
  auto cfg = Decode("logs: {level: debug, development: true}\ntraces: {level: none}");
  ASSERT_TRUE(cfg.ok());
  Plain w = Written(*cfg);
  EXPECT_EQ(*At(w, {"logs", "level"}), Plain("debug"));
  EXPECT_EQ(At(w, {"logs", "disable_caller"}), nullptr);  // omitted when false
  Config back = DefaultConfig();
  cfgmap::Conf conf = cfgmap::Conf::NewFromStringMap(w.AsMap());
  ASSERT_FALSE(conf.Unmarshal(&back));
  EXPECT_EQ(back.logs.level.level, Level::Debug);
  EXPECT_TRUE(back.logs.development);
  EXPECT_EQ(back.traces.level, configtelemetry::kLevelNone);
  // The written reader list replaces the default one; if it were appended, there would be two
  // readers.
  EXPECT_EQ(back.metrics.readers.size(), 1u);
}

TEST(Redaction, WalksListsMapsAndAlternatives) {
  struct Case {
    std::string name;
    Plain in;
    std::string path;
    Plain want;
  };
  // Used both as input and as expected result, since a list entry that is plain text must come
  // through unchanged.
  const Plain entry_not_map = Plain::Map{{"headers", Plain::List{"raw"}}};
  // Paths are split at dots. A star steps into the entries of a list, a bar separates alternative
  // keys that are all followed, and a question mark on the last key limits the change to keys
  // already present. So "a.v?|w?" over {a: {v: 1}} redacts v and adds no w, while "a.v" over {a:
  // {}} adds v.
  const Case cases[] = {
      {"a list entry that is not a map is left alone", entry_not_map, "headers.*.value", entry_not_map},
      {"both alternatives", Plain::Map{{"simple", Plain::Map{{"v", "1"}}}, {"batch", Plain::Map{{"v", "2"}}}},
       "simple|batch.v",
       Plain::Map{{"simple", Plain::Map{{"v", "[REDACTED]"}}}, {"batch", Plain::Map{{"v", "[REDACTED]"}}}}},
      {"the last part is set whether present or not", Plain::Map{{"a", Plain::Map{}}}, "a.v",
       Plain::Map{{"a", Plain::Map{{"v", "[REDACTED]"}}}}},
      {"a missing middle key stops", Plain::Map{{"b", 1}}, "a.v", Plain::Map{{"b", 1}}},
      {"a last key with ? is set when present", Plain::Map{{"a", Plain::Map{{"v", "k=s"}}}}, "a.v?",
       Plain::Map{{"a", Plain::Map{{"v", "[REDACTED]"}}}}},
      {"a last key with ? is not added", Plain::Map{{"a", Plain::Map{{"x", "y"}}}}, "a.v?",
       Plain::Map{{"a", Plain::Map{{"x", "y"}}}}},
      {"? on alternatives", Plain::Map{{"a", Plain::Map{{"v", "1"}}}}, "a.v?|w?",
       Plain::Map{{"a", Plain::Map{{"v", "[REDACTED]"}}}}},
      {"a star over a map stops", Plain::Map{{"a", Plain::Map{{"x", "y"}}}}, "a.*.v",
       Plain::Map{{"a", Plain::Map{{"x", "y"}}}}},
  };
  for (const Case& c : cases) {
    // RedactHeaders edits the tree in place, so it works on a copy of the constant case.
    Plain v = c.in;
    RedactHeaders(v, c.path);
    EXPECT_EQ(v, c.want) << c.name;
  }
}

}  // namespace
}  // namespace quarnel::service::conftelemetry
