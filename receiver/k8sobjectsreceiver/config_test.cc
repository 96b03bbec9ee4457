/*
 * Decodes short YAML texts over the receiver's defaults and checks the untouched default values,
 * the mode and interval an entry ends up with, and the text of the first validation problem. The
 * table tests share one path: Decode builds the Config, then Validate or EntriesWithDefaults runs
 * on it directly. One further test runs cfgmap::Validate over the nested records, and another
 * expects decoding itself to fail. No client or receiver is created, so no cluster is needed.
 */
#include "receiver/k8sobjectsreceiver/config.h"

#include <gtest/gtest.h>

#include "cfgmap/conf.h"
#include "cfgmap/yaml.h"

namespace quarnel::k8sobjectsreceiver {
namespace {

using namespace std::chrono_literals;

// Decodes on top of CreateDefaultConfig, so a key absent from the text keeps its default. Both
// parse and decode failures are thrown, which ends the calling test at once and lets the
// unknown-key test use EXPECT_THROW.
Config Decode(const std::string& yaml) {
  Config c = CreateDefaultConfig();
  Result<cfgmap::Value> v = cfgmap::ParseYAML(yaml);
  if (!v.ok()) throw std::runtime_error(v.error().Message());
  if (Error err = cfgmap::Conf::NewFromStringMap(v->map()).Unmarshal(&c)) throw std::runtime_error(err.Message());
  return c;
}

TEST(K8sObjectsConfigTest, Defaults) {
  Config c = CreateDefaultConfig();
  EXPECT_EQ(c.api_config.auth_type, "serviceAccount");
  EXPECT_EQ(c.api_config.kube_api_qps, 5);
  EXPECT_EQ(c.api_config.kube_api_burst, 10);
  EXPECT_EQ(c.error_mode, "propagate");
  // An Error is true when it holds a problem, so EXPECT_FALSE here means the configuration passed.
  EXPECT_FALSE(c.Validate()) << "no objects passes validation (the start fails)";
}

TEST(K8sObjectsConfigTest, EntryDefaults) {
  struct Case {
    const char* yaml;
    std::string mode;
    cfgmap::Duration interval;
  };
  // The entry's own interval wins over the top-level one: 30s above and 5m in the entry give 5m.
  // The 1 hour fallback is for pull alone, so a watch entry without interval stays at 0s.
  const std::vector<Case> cases = {
      {"objects: [{name: pods}]", "pull", 1h},
      {"interval: 30s\nobjects: [{name: pods}]", "pull", 30s},
      {"interval: 30s\nobjects: [{name: pods, interval: 5m}]", "pull", 5min},
      {"objects: [{name: events, mode: watch, interval: 5m}]", "watch", 5min},
      {"objects: [{name: events, mode: watch}]", "watch", 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    Config cfg = Decode(c.yaml);
    EXPECT_FALSE(cfg.Validate());
    std::vector<K8sObjectsConfig> e = EntriesWithDefaults(cfg);
    // Asserted rather than expected, because e[0] is read next and must exist.
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].mode, c.mode);
    EXPECT_EQ(e[0].interval, c.interval);
  }
}

TEST(K8sObjectsConfigTest, Validation) {
  struct Case {
    const char* yaml;
    const char* err;  // "" : valid
  };
  // Rows pair a text with the exact message, so a change of wording fails here. Bounds are covered
  // too: an initial_delay of 10s with an interval of 10s is refused because it must be strictly
  // less, while -5s is accepted. In the namespace overlap row, [a, b] and [c, b] meet only in b,
  // and a different label_selector does not separate them.
  const std::vector<Case> cases = {
      {"error_mode: loud", "invalid error_mode \"loud\": must be one of 'propagate', 'ignore', or 'silent'"},
      {"error_mode: ignore\nobjects: [{name: pods}]", ""},
      {"interval: -1s", "interval must not be negative"},
      {"objects: [{name: pods, mode: poll}]", "invalid mode: poll"},
      {"objects: [{name: pods, interval: -1s}]", "objects[*].interval must not be negative"},
      {"objects: [{name: pods, exclude_watch_type: [ADDED]}]", "the Exclude config can only be used with watch mode"},
      {"objects: [{name: events, mode: watch, initial_delay: 1s}]", "initial_delay can only be used with pull mode"},
      {"objects: [{name: pods, interval: 10s, initial_delay: 10s}]", "initial_delay must be less than interval"},
      {"objects: [{name: pods, interval: 10s, initial_delay: -5s}]", ""},
      {"storage: file_storage\nobjects: [{name: events, mode: watch, resource_version: '5'}]",
       "resource_version cannot be set on an object when storage is configured for persistence"},
      {"objects: [{name: events, mode: watch, resource_version: '5'}]", ""},
      {"include_initial_state: true\nobjects: [{name: pods}]",
       "include_initial_state can only be used with watch mode"},
      {"objects: [{name: pods, namespaces: [a], exclude_namespaces: [{strict: b}]}]",
       "namespaces and exclude_namespaces cannot both be set at the same time"},
      {"objects: [{name: pods, exclude_namespaces: [{strict: b, regexp: c}]}]", ""},  // the filter's own check, below
      // Two watches sharing a checkpoint key under storage.
      {"storage: file_storage\nobjects: [{name: events, mode: watch}, {name: events, mode: watch, group: "
       "events.k8s.io}]",
       "objects[0] and objects[1] both watch events in the whole cluster: they would share one checkpoint"},
      {"storage: file_storage\nobjects: [{name: events, mode: watch, namespaces: [a, b]}, {name: events, mode: "
       "watch, namespaces: [c, b], label_selector: x=y}]",
       "objects[0] and objects[1] both watch events in namespace \"b\": they would share one checkpoint"},
      {"storage: file_storage\nobjects: [{name: events, mode: watch, namespaces: [a]}, {name: events, mode: watch, "
       "exclude_namespaces: [{strict: kube-system}]}]",
       "objects[0] and objects[1] both watch events in namespaces that both may collect: they would share one "
       "checkpoint"},
      {"storage: file_storage\nobjects: [{name: events, mode: watch, namespaces: [a]}, {name: events, mode: watch, "
       "namespaces: [b]}, {name: events}]",
       ""},
      {"objects: [{name: events, mode: watch}, {name: events, mode: watch}]", ""},  // no storage: nothing shared
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    Error err = Decode(c.yaml).Validate();
    // No error is compared as an empty string, so valid and refused rows share this one check.
    EXPECT_EQ(err ? err.Message() : "", c.err);
  }
}

// Config::Validate alone accepts an entry whose filter sets both strict and regexp. The walk also
// reaches the API settings and the filters, and one message must carry both problems, hence the
// substring searches.
TEST(K8sObjectsConfigTest, ValidationWalkChecksTheNestedRecords) {
  Config c = Decode("auth_type: magic\nobjects: [{name: pods, exclude_namespaces: [{strict: b, regexp: c}]}]");
  Error err = cfgmap::Validate(c);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("invalid authType for kubernetes: magic"), std::string::npos) << err.Message();
  EXPECT_NE(err.Message().find("strict and regex cannot be used together"), std::string::npos) << err.Message();
}

TEST(K8sObjectsConfigTest, UnknownKeysAreRefused) {
  EXPECT_THROW(Decode("objects: [{name: pods, selector: x}]"), std::runtime_error);
}

}  // namespace
}  // namespace quarnel::k8sobjectsreceiver
