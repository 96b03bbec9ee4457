/*
 * Pins the exact error texts of decoding and validation, and which source an error is blamed on.
 * The ConfigTest cases feed YAML through ConfOf straight into Unmarshal, or build a Config by
 * hand, so no source names appear in their messages. The ConfigProviderTest cases go through a
 * real resolver with yaml: and file: sources, where the same errors gain a prefix. The factories
 * come from testing::TestFactories, whose receiver table holds testrcv and its alias oldrcv.
 */
#include "tessark/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "cfgmap/provider/envprovider.h"
#include "cfgmap/provider/fileprovider.h"
#include "cfgmap/provider/yamlprovider.h"
#include "cfgmap/yaml.h"
#include "featuregate/testing/gate.h"
#include "service/internal/metadata/metadata.h"
#include "tessark/config_provider.h"
#include "tessark/testdata/test_components.h"

namespace quarnel::tessark {
namespace {

// Skips the resolver, so errors from the result carry no source. YAML that parses to something
// other than a map, such as a list or nothing at all, silently becomes an empty Conf.
cfgmap::Conf ConfOf(const std::string& yaml) {
  Result<cfgmap::Value> v = cfgmap::ParseYAML(yaml);
  // ADD_FAILURE marks the test as failed but lets it go on; a fatal ASSERT would not compile in a
  // function that returns a value.
  if (!v.ok()) ADD_FAILURE() << v.error().Message();
  Plain p = v.ok() ? v->ToPlain() : Plain();
  return p.IsMap() ? cfgmap::Conf::NewFromStringMap(p.AsMap()) : cfgmap::Conf::New();
}

Factories TestTable() {
  Result<Factories> f = testing::TestFactories();
  EXPECT_TRUE(f.ok());
  return f.ok() ? *f : Factories{};
}

// Decoding and the cross-section checks, with the exact texts.
TEST(ConfigTest, DecodeAndValidateTable) {
  // Names testrcv and testexp without configuring them, so a case can leave one out and see which
  // check speaks first.
  const std::string pipeline = "service: {pipelines: {logs: {receivers: [testrcv], exporters: [testexp]}}}\n";
  struct Case {
    std::string name;
    std::string yaml;
    std::string decode_err;    // exact; empty: decodes
    std::string validate_err;  // exact; empty: valid
  };
  // Several cases depend on the order of the checks. "only connectors" also has an unconfigured
  // receiver in its pipeline, yet the missing receivers section is reported first. In the logs/raw
  // case testconn passes as a receiver, then fails as a processor before the exporters are looked
  // at. "testexp/2" fails although testexp is configured, because the whole ID has to match and
  // not just the type.
  const std::vector<Case> cases = {
      {"valid", "receivers: {testrcv: }\nexporters: {testexp: }\n" + pipeline, "", ""},
      {"only service", pipeline, "", "empty configuration file"},
      {"only connectors", "connectors: {testconn: }\n" + pipeline, "", "no receiver configuration specified in config"},
      {"no exporters", "receivers: {testrcv: }\n" + pipeline, "", "no exporter configuration specified in config"},
      {"unknown extension", "receivers: {testrcv: }\nexporters: {testexp: }\nservice: {extensions: [ext]}\n", "",
       "service::extensions: references extension \"ext\" which is not configured"},
      {"receiver only as connector is fine; processor is not",
       "receivers: {testrcv: }\nexporters: {testexp: }\nconnectors: {testconn: }\n"
       "service: {pipelines: {logs/raw: {receivers: [testconn], processors: [testconn], exporters: [testexp]}}}\n",
       "", "service::pipelines::logs/raw: references processor \"testconn\" which is not configured"},
      {"unknown receiver",
       "receivers: {testrcv: }\nexporters: {testexp: }\n"
       "service: {pipelines: {logs: {receivers: [nope], exporters: [testexp]}}}\n",
       "", "service::pipelines::logs: references receiver \"nope\" which is not configured"},
      {"unknown exporter",
       "receivers: {testrcv: }\nexporters: {testexp: }\n"
       "service: {pipelines: {logs: {receivers: [testrcv], exporters: [testexp/2]}}}\n",
       "", "service::pipelines::logs: references exporter \"testexp/2\" which is not configured"},
      {"logging type", "receivers: {logging: }\n",
       "'receivers' the logging exporter has been deprecated, use the debug exporter instead", ""},
      {"unknown key in entry", "receivers: {testrcv: {bogus: 1}}\n",
       "'receivers' error reading configuration for \"testrcv\": has invalid keys: bogus", ""},
      {"unknown top-level key", "recievers: {}\n", "has invalid keys: recievers", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Config> cfg = Unmarshal(ConfOf(c.yaml), TestTable());
    // A case that expects a decoding error ends here, so its validate_err is not compared.
    if (!c.decode_err.empty()) {
      ASSERT_FALSE(cfg.ok());
      EXPECT_EQ(cfg.error().Message(), c.decode_err);
      continue;
    }
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    // Calls the record's own Validate, not the walk of cfgmap::Validate, so the checks of the
    // pipeline records do not run. That is why "unknown extension" can do without a pipeline and
    // still get the extension error.
    EXPECT_EQ(cfg->Validate().Message(), c.validate_err);
  }
}

// A connector whose ID is also an exporter's or a receiver's is refused,
// naming the ID with "/connector" as the suggestion.
TEST(ConfigTest, ConnectorIDClashes) {
  auto cfg = [] { return component::NewConfig(component::NoSettings{}); };
  const component::ID fwd = component::MustNewID("forward");
  const component::ID fwdx = component::MustNewIDWithName("forward", "x");
  // The unrelated receiver is needed to get past the check for missing receivers, which runs
  // before the search for clashes.
  Config exp_clash{
      .receivers = {{component::MustNewID("r"), cfg()}}, .exporters = {{fwd, cfg()}}, .connectors = {{fwd, cfg()}}};
  EXPECT_EQ(exp_clash.Validate().Message(),
            "connectors::forward: ambiguous ID: Found both \"forward\" exporter and \"forward\" connector. Change one "
            "of the components' IDs to eliminate ambiguity (e.g. rename \"forward\" connector to "
            "\"forward/connector\")");
  // Here the exporter is the filler, as a missing exporters section would be refused before the
  // clash is found. The ID has a name part, to show that the suffix is added after it.
  Config rcv_clash{
      .receivers = {{fwdx, cfg()}}, .exporters = {{component::MustNewID("e"), cfg()}}, .connectors = {{fwdx, cfg()}}};
  EXPECT_EQ(rcv_clash.Validate().Message(),
            "connectors::forward/x: ambiguous ID: Found both \"forward/x\" receiver and \"forward/x\" connector. "
            "Change one of the components' IDs to eliminate ambiguity (e.g. rename \"forward/x\" connector to "
            "\"forward/x/connector\")");
}

// Covers an entry that sets one field under an alias type and an entry with no value at all.
TEST(ConfigTest, EntriesStartFromFactoryDefaultsAndAliasesKeepTheirID) {
  Result<Config> cfg = Unmarshal(ConfOf("receivers:\n  oldrcv/a:\n    endpoint: here\n  testrcv:\n"), TestTable());
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  // Looked up by the ID as written, oldrcv/a; the alias is not rewritten to testrcv.
  const auto* aliased = component::RecordOf<testing::ReceiverConfig>(
      cfg->receivers.at(component::MustNewIDWithName("oldrcv", "a")));
  ASSERT_NE(aliased, nullptr);
  EXPECT_EQ(aliased->endpoint, "here");
  // The YAML sets the endpoint but no ratio, so 0.5 can only be the factory's default, kept while
  // the neighbouring field was overwritten.
  EXPECT_EQ(aliased->ratio, 0.5);
  const auto* bare = component::RecordOf<testing::ReceiverConfig>(cfg->receivers.at(component::MustNewID("testrcv")));
  ASSERT_NE(bare, nullptr);
  // "testrcv:" has a null value, which counts as an entry with all its defaults and not as a
  // missing one.
  EXPECT_EQ(bare->endpoint, "localhost:1");
}

// The valid values are the keys of the factory table, so oldrcv is listed next to testrcv although
// both lead to one factory.
TEST(ConfigTest, UnknownTypeListsEveryKeyIncludingAliases) {
  Result<Config> cfg = Unmarshal(ConfOf("receivers: {nosuch/x: }\n"), TestTable());
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().Message(),
            "'receivers' unknown type: \"nosuch\" for id: \"nosuch/x\" (valid values: [oldrcv testrcv])");
  // A list where an entry's settings belong has to fail as well; the text is left open.
  Result<Config> list = Unmarshal(ConfOf("receivers: {testrcv: [1]}\n"), TestTable());
  EXPECT_FALSE(list.ok());
}

// The map holds a key that decoding would refuse with "has invalid keys". Getting the telemetry
// error instead shows that the factory check comes before the map is read.
TEST(ConfigTest, WithoutTelemetryFactoryNothingIsRead) {
  Factories f = TestTable();
  f.telemetry = nullptr;
  Result<Config> cfg = Unmarshal(ConfOf("bogus: 1\n"), f);
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().Message(),
            "tessark.Factories.Telemetry must not be nil. For example, you can use conftelemetry.NewFactory to build "
            "a telemetry factory");
}

TEST(ConfigTest, AllowNoPipelinesGateLetsExtensionsOnlyPassTheRecordCheck) {
  (void)service::metadata::AllowNoPipelinesGate();  // registers the gate
  // Has neither receivers nor exporters, but one connector, so the check for an empty
  // configuration, which the gate does not lift, is passed.
  Result<Config> cfg = Unmarshal(ConfOf("connectors: {testconn: }\n"), TestTable());
  ASSERT_TRUE(cfg.ok());
  // Held in an optional so that the gate can be put back in the middle of the test rather than at
  // its end.
  std::optional<featuregate::testing::ScopedGate> scoped_gate;
  scoped_gate.emplace("service.AllowNoPipelines", true);
  Error with_gate = cfg->Validate();
  // The first outcome is stored before the reset and the same Config is validated again after it.
  // The two results differ, which shows that Validate reads the gate on each call and that nothing
  // about it is fixed at decoding.
  scoped_gate.reset();
  EXPECT_FALSE(with_gate) << with_gate.Message();
  EXPECT_EQ(cfg->Validate().Message(), "no receiver configuration specified in config");
}

// Runs four configurations through one settings object, replacing its uris each time: a merge of
// two sources, a decoding error, a resolving error and a refusal by New.
TEST(ConfigProviderTest, LaterSourcesWinAndErrorsAreWrapped) {
  ConfigProviderSettings set;
  set.resolver_settings.provider_factories = {cfgmap::yamlprovider::NewFactory(), cfgmap::envprovider::NewFactory()};
  // Both sources set the same key, so the order of the list alone decides the value.
  set.resolver_settings.uris = {"yaml:receivers::testrcv::endpoint: first",
                                "yaml:receivers::testrcv::endpoint: second"};
  auto p = ConfigProvider::New(set);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  Result<ResolvedConfig> r = (*p)->GetWithConf(Context::Background(), TestTable());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const auto* rc = component::RecordOf<testing::ReceiverConfig>(
      r->config.receivers.at(component::MustNewID("testrcv")));
  ASSERT_NE(rc, nullptr);
  EXPECT_EQ(rc->endpoint, "second");
  // The resolved map has to agree with the decoded record, since later checks use both.
  EXPECT_EQ(r->conf.Get("receivers::testrcv::endpoint").ToPlain(), Plain("second"));

  set.resolver_settings.uris = {"yaml:receivers: {nope: }"};
  auto bad = ConfigProvider::New(set);
  // New accepts a source with an unknown component type, as types are first looked up when
  // GetWithConf decodes.
  ASSERT_TRUE(bad.ok());
  Result<ResolvedConfig> unknown = (*bad)->GetWithConf(Context::Background(), TestTable());
  ASSERT_FALSE(unknown.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test; the list of valid
  // values that follows is not compared. The source name is the whole URI, here "yaml:receivers:
  // {nope: }".
  EXPECT_EQ(unknown.error().Message().rfind(
                "cannot unmarshal the configuration: yaml:receivers: {nope: }: 'receivers' unknown type: \"nope\"", 0),
            0u)
      << unknown.error().Message();

  set.resolver_settings.uris = {"yaml:[unclosed"};
  auto broken = ConfigProvider::New(set);
  // Malformed YAML does not stop New either; it comes to light when the source is resolved.
  ASSERT_TRUE(broken.ok());
  Result<ResolvedConfig> unresolved = (*broken)->GetWithConf(Context::Background(), TestTable());
  ASSERT_FALSE(unresolved.ok());
  EXPECT_EQ(unresolved.error().Message().rfind("cannot resolve the configuration: ", 0), 0u);

  // No provider is registered for this scheme, which is refused at construction, before anything
  // is resolved.
  set.resolver_settings.uris = {"nope:x"};
  EXPECT_FALSE(ConfigProvider::New(set).ok());
}

// Decoding and validation errors name the source whose value of the key
// they concern won the merge, before the text that starts at the key; a key
// no source holds belongs to every source. Sources: the files a and b and a
// --set source, merged in that order.
TEST(ConfigProviderTest, ErrorsNameTheSourceOfTheirKey) {
  // The directory may be left from an earlier run; create_directories accepts one that exists, and
  // the files are rewritten below.
  const std::string dir = ::testing::TempDir() + "sources_of_keys/";
  std::filesystem::create_directories(dir);
  // Used both as the URI handed to the resolver and as the prefix expected in the messages, since
  // a source is named by its URI.
  const std::string a = "file:" + dir + "a.yaml";
  const std::string b = "file:" + dir + "b.yaml";
  const std::string valid =
      "receivers: {testrcv: }\nexporters: {testexp: }\n"
      "service: {pipelines: {logs: {receivers: [testrcv], exporters: [testexp]}}}\n";
  struct Case {
    std::string name;
    std::string a, b;  // file contents; b empty: not used
    std::string set;   // a --set source; empty: none
    // A decoding error starts with "cannot unmarshal the configuration: " and then the source; a
    // validation error starts with the source itself.
    std::string want;  // the decoding error, else the validation error
  };
  // Maps merge key by key, so blame follows the single key: in the pipeline case b adds exporters
  // to the logs pipeline, but the receivers list is still a's. With faults from two sources the
  // outer text has no source, and each line below it names its own. The last case yields two
  // failures, one per line, because ResolvedConfig::Validate walks the whole record instead of
  // stopping at Config::Validate; both name a and b, as neither key is in a source.
  const std::vector<Case> cases = {
      {"one file, unknown key", "receivers: {testrcv: {bogus: 1}}\n", "", "",
       "cannot unmarshal the configuration: " + a +
           ": 'receivers' error reading configuration for \"testrcv\": has invalid keys: bogus"},
      {"one file, unknown type", "receivers: {nosuch/x: }\n", "", "",
       "cannot unmarshal the configuration: " + a +
           ": 'receivers' unknown type: \"nosuch\" for id: \"nosuch/x\" (valid values: [oldrcv testrcv])"},
      {"the later file's wrong type wins", "receivers: {testrcv: {ratio: 0.7}}\n",
       "receivers: {testrcv: {ratio: [1]}}\n", "",
       "cannot unmarshal the configuration: " + b +
           ": 'receivers' error reading configuration for \"testrcv\": 'ratio' expected type 'float', got "
           "unconvertible type 'list'"},
      // b writes into the same entry last, but the faulty key is a's.
      {"the key's own source, not the entry's", "receivers: {testrcv: {bogus: 1}}\n",
       "receivers: {testrcv: {endpoint: b}}\n", "",
       "cannot unmarshal the configuration: " + a +
           ": 'receivers' error reading configuration for \"testrcv\": has invalid keys: bogus"},
      {"--set wins over both files", "receivers: {testrcv: {ratio: 0.1}}\n", "receivers: {testrcv: {ratio: 0.2}}\n",
       "yaml:receivers::testrcv::ratio: abc",
       "cannot unmarshal the configuration: yaml:receivers::testrcv::ratio: abc: 'receivers' error reading "
       "configuration for \"testrcv\": 'ratio' expected type 'float', got unconvertible type 'string'"},
      {"two faults from two sources, each named", "receivers: {testrcv: {ratio: [1]}}\n", "",
       "yaml:receivers::testrcv::endpoint: [2]",
       "cannot unmarshal the configuration: 'receivers' error reading configuration for \"testrcv\": decoding "
       "failed due to the following error(s):\n\nyaml:receivers::testrcv::endpoint: [2]: 'endpoint' expected type "
       "'string', got unconvertible type 'list'\n" +
           a + ": 'ratio' expected type 'float', got unconvertible type 'list'"},
      {"unknown top-level key", "recievers: {}\n", "", "",
       "cannot unmarshal the configuration: " + a + ": has invalid keys: recievers"},
      {"pipeline reference from the file that wrote the list",
       "receivers: {testrcv: }\nexporters: {testexp: }\nservice: {pipelines: {logs: {receivers: [nope]}}}\n",
       "service: {pipelines: {logs: {exporters: [testexp]}}}\n", "",
       a + ": service::pipelines::logs: references receiver \"nope\" which is not configured"},
      {"extension reference from --set", valid, "", "yaml:service::extensions: [ext]",
       "yaml:service::extensions: [ext]: service::extensions: references extension \"ext\" which is not "
       "configured"},
      {"a key no source holds: the whole configuration", "exporters: {testexp: }\n", "processors: {testproc: }\n", "",
       a + ", " + b + ": no receiver configuration specified in config\n" + a + ", " + b +
           ": service::pipelines: service must have at least one pipeline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case, so no uris carry over from the one before.
    ConfigProviderSettings set;
    set.resolver_settings.provider_factories = {cfgmap::fileprovider::NewFactory(), cfgmap::yamlprovider::NewFactory()};
    // The stream is a temporary, destroyed at the end of the statement; the file is therefore
    // flushed and closed before the resolver reads it.
    std::ofstream(dir + "a.yaml") << c.a;
    set.resolver_settings.uris = {a};
    // An older b.yaml may still be on disk when a case has none; it does no harm because it is not
    // among the uris.
    if (!c.b.empty()) {
      std::ofstream(dir + "b.yaml") << c.b;
      set.resolver_settings.uris.push_back(b);
    }
    // Added last, so that it wins over both files.
    if (!c.set.empty()) set.resolver_settings.uris.push_back(c.set);
    auto p = ConfigProvider::New(set);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    Result<ResolvedConfig> r = (*p)->GetWithConf(Context::Background(), TestTable());
    // Validation runs only on what decoded, so a case sees one kind of error or the other. If
    // neither step fails the message is empty and the comparison fails.
    const Error err = r.ok() ? r->Validate() : r.error();
    EXPECT_EQ(err.Message(), c.want);
  }
}

}  // namespace
}  // namespace quarnel::tessark

namespace quarnel::tessark {
namespace {

// An alias is a second key for the same receiver factory, and both the module table and the
// factory table have to treat it so.
TEST(FactoriesTest, AliasKeysGetTheirTypesModule) {
  Result<Factories> f = testing::TestFactories();
  ASSERT_TRUE(f.ok());
  // The alias entry of the receiver map answers with the type's module,
  // whatever order the entries are visited in.
  EXPECT_EQ(f->receiver_modules.at(component::MustNewType("oldrcv")), "tests/testrcv v0.0.1");
  EXPECT_EQ(f->receivers.at(component::MustNewType("oldrcv")), f->receivers.at(component::MustNewType("testrcv")));
  // Factories without known modules give no entries at all, rather than entries with an empty
  // module.
  ModuleMap none = MakeModulesMap(f->receivers, {});
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace quarnel::tessark
