#include "tessark/command.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "cfgmap/provider/envprovider.h"
#include "cfgmap/provider/fileprovider.h"
#include "cfgmap/provider/yamlprovider.h"
#include "cfgmap/yaml.h"
#include "internal/base/testing/tempdir.h"
#include "tessark/testdata/test_components.h"

namespace quarnel::tessark {
namespace {

CollectorSettings TestSettings() {
  CollectorSettings set;
  set.factories = testing::TestFactories;
  set.build_info = {.command = "test-agent", .description = "test agent", .version = "1.2.3"};
  set.config_provider_settings.resolver_settings.provider_factories = {
      cfgmap::envprovider::NewFactory(), cfgmap::fileprovider::NewFactory(), cfgmap::yamlprovider::NewFactory()};
  set.provider_modules = {{"file", "prov/file v1"}};
  return set;
}

struct Ran {
  int status;
  std::string out;
  std::string err;
};

Ran Exec(const CollectorSettings& set, std::vector<std::string> args) {
  args.insert(args.begin(), "test-agent");
  std::ostringstream out, err;
  int status = RunCommand(set, args, {.out = &out, .err = &err});
  return {status, out.str(), err.str()};
}

// The directory of the files the tests write, removed when the program ends.
const fstest::TempDir& FilesDir() {
  static const fstest::TempDir dir("tessark-command");
  return dir;
}

std::string WriteConfig(const std::string& name, const std::string& text) {
  std::string path = FilesDir() / name;
  std::ofstream(path) << text;
  return path;
}

constexpr char kConfig[] = R"(receivers:
  testrcv:
    endpoint: localhost:4317
exporters:
  testexp:
    api_key: secret-key
    endpoint: https://user:hunter2@example.com/v1
service:
  pipelines:
    logs:
      receivers: [testrcv]
      exporters: [testexp]
)";

// The value a converted --set source gives its key, read back through the
// yaml provider's reader: "yaml:" + key + ": " + value, the value read as
// YAML, never re-quoted.
TEST(SetFlagTest, ConversionReadsTheValueAsYaml) {
  struct Case {
    std::string arg;
    std::string want_source;
    Plain want_value;
  };
  const std::vector<Case> cases = {
      {"processors.batch.timeout=2s", "yaml:processors::batch::timeout: 2s", Plain("2s")},
      {" a.b = c ", "yaml:a::b: c", Plain("c")},
      {"a=b=c", "yaml:a: b=c", Plain("b=c")},
      {"a.b=5", "yaml:a::b: 5", Plain(5)},
      {"a.b=true", "yaml:a::b: true", Plain(true)},
      // The value is YAML as written: quotes, null, flow maps and comments
      // mean what they mean in a file.
      {"a.b=\"http://x/y\"", "yaml:a::b: \"http://x/y\"", Plain("http://x/y")},
      {"a.b=\"0750\"", "yaml:a::b: \"0750\"", Plain("0750")},
      {"a.b=null", "yaml:a::b: null", Plain()},
      {"a.b=[{type: json_parser}]", "yaml:a::b: [{type: json_parser}]",
       Plain(Plain::List{Plain(Plain::Map{{"type", "json_parser"}})})},
      {"a.b=zstd # the smaller", "yaml:a::b: zstd # the smaller", Plain("zstd")},
      {"a.b=[1, x]", "yaml:a::b: [1, x]", Plain(Plain::List{1, "x"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    Result<std::string> src = ConvertSetFlag(c.arg);
    ASSERT_TRUE(src.ok()) << src.error().Message();
    EXPECT_EQ(*src, c.want_source);
    ASSERT_EQ(src->rfind("yaml:", 0), 0u);
    Result<cfgmap::Value> doc = cfgmap::ParseYAML(src->substr(5));
    ASSERT_TRUE(doc.ok()) << doc.error().Message();
    Plain p = doc->ToPlain();
    ASSERT_TRUE(p.IsMap());
    ASSERT_EQ(p.AsMap().size(), 1u) << *src;
    std::string key = "a";
    if (c.arg.find("a.b") != std::string::npos) key = "a::b";
    if (c.arg[0] == 'p') key = "processors::batch::timeout";
    const Plain* v = p.Find(key);
    ASSERT_NE(v, nullptr) << *src;
    EXPECT_EQ(*v, c.want_value) << *src;
  }
  Result<std::string> bad = ConvertSetFlag("novalue");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "missing equal sign");
}

TEST(SetFlagTest, SetSourcesComeAfterEveryConfigLocation) {
  CollectorSettings set = TestSettings();
  ConfigFlagValue flags{.values = {"file:a.yaml", "file:b.yaml"}, .sets = {"yaml:x: 1"}};
  ASSERT_FALSE(UpdateSettingsUsingFlags(set, flags));
  EXPECT_EQ(set.config_provider_settings.resolver_settings.uris,
            (std::vector<std::string>{"file:a.yaml", "file:b.yaml", "yaml:x: 1"}));
  EXPECT_EQ(set.config_provider_settings.resolver_settings.default_scheme, "env");
  EXPECT_EQ(flags.String(), "[file:a.yaml, file:b.yaml]");

  CollectorSettings none = TestSettings();
  EXPECT_EQ(UpdateSettingsUsingFlags(none, {}).Message(), "at least one config flag must be provided");
  none.config_provider_settings.resolver_settings.uris = {"file:kept.yaml"};
  ASSERT_FALSE(UpdateSettingsUsingFlags(none, {}));
  EXPECT_EQ(none.config_provider_settings.resolver_settings.uris, std::vector<std::string>{"file:kept.yaml"});
  none.config_provider_settings.resolver_settings.provider_factories.clear();
  EXPECT_EQ(UpdateSettingsUsingFlags(none, {}).Message(), "at least one Provider must be supplied");
}

TEST(CommandTest, ArgumentAndFlagErrors) {
  const CollectorSettings set = TestSettings();
  struct Case {
    std::vector<std::string> args;
    std::string want_err;
  };
  const std::vector<Case> cases = {
      {{"components", "x"}, "Error: accepts 0 arg(s), received 1\n"},
      {{"components", "--config=file:x"}, "Error: unknown flag: --config\n"},
      {{"featuregate", "a", "b"}, "Error: accepts at most 1 arg(s), received 2\n"},
      {{"featuregate", "no.such.gate"}, "Error: feature \"no.such.gate\" not found\n"},
      {{"validate", "extra"}, "Error: accepts 0 arg(s), received 1\n"},
      {{"validate"}, "Error: at least one config flag must be provided\n"},
      {{"--set=novalue"}, "Error: missing equal sign\n"},
      {{"print-config", "--mode=plain", "--config=yaml:receivers: {}"},
       "Error: invalid mode \"plain\": modes are: redacted, unredacted\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Ran r = Exec(set, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.want_err);
    EXPECT_EQ(r.out, "");
  }
  Ran v = Exec(set, {"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "test-agent version 1.2.3\n");
}

// The help of the root and of each sub-command: the exact texts of its
// description, flags and sub-commands are present, and those of other
// commands are not.
TEST(CommandTest, HelpTexts) {
  const std::string config_help =
      "--config TEXT               Locations to the config file(s), note that only a single location can be set per "
      "flag entry e.g. `--config=file:/path/to/first --config=file:path/to/second`.";
  const std::string set_help =
      "--set TEXT                  Set arbitrary component config property. The component has to be defined in the "
      "config file and the flag has a higher precedence. Array config properties are overridden and maps are joined. "
      "Example --set=processors.batch.timeout=2s";
  const std::string gates_help =
      "--feature-gates TEXT        Comma-delimited list of feature gate identifiers. Prefix with '-' to disable the "
      "feature. '+' or no prefix will enable the feature.";
  const std::string featuregate_long = "Display information about available feature gates and their status\n";
  const std::string components_long =
      "Outputs available components in this collector distribution including their stability levels. The output "
      "format is not stable and can change between releases.\n";
  const std::string print_long =
      "Prints the Collector's configuration with different levels of processing:\n\n- redacted: Shows the resolved "
      "configuration with sensitive data redacted (default)\n- unredacted: Shows the resolved configuration with all "
      "sensitive data visible\n\nThe output prints in YAML by default. To print JSON use --format=json,\nhowever "
      "this is considered unstable.\n\nValidation is enabled by default, as a safety measure.\n";
  const std::vector<std::string> root_lists = {
      "Usage: test-agent [OPTIONS] [SUBCOMMAND]\n",
      "-v,--version",
      config_help,
      set_help,
      gates_help,
      "  featuregate                 Display feature gates information\n",
      "  components                  Outputs available components in this collector distribution\n",
      "  validate                    Validates the config without running the collector\n",
      "  print-config, print-initial-config\n                              Prints the Collector's configuration in the "
      "specified mode\n",
      "  help                        Help about any command\n",
  };
  const std::vector<std::string> shared_flags = {config_help, set_help, gates_help};
  const std::vector<std::string> long_texts = {featuregate_long, components_long, print_long};
  const std::vector<std::string> print_flags = {
      "--format TEXT               Output format: yaml (default), json (unstable))\n",
      "--mode TEXT                 Operating mode: redacted (default), unredacted\n",
      "--validate                  Validation mode: true (default), false\n",
  };
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    std::vector<std::string> args;
    std::string starts_with;           // of the output
    std::vector<std::string> present;  // in the output
    std::vector<std::string> absent;   // from the output
  };
  const std::vector<Case> cases = {
      {{"--help"}, "Usage: test-agent", root_lists, long_texts},
      {{"-h"}, "Usage: test-agent", root_lists, long_texts},
      {{"help"}, "Usage: test-agent", root_lists, long_texts},
      {{"featuregate", "--help"},
       featuregate_long + "Usage: test-agent featuregate [feature-id] [OPTIONS]\n",
       {},
       join(shared_flags, {"Display feature gates information"})},
      {{"help", "featuregate"},
       featuregate_long + "Usage: test-agent featuregate [feature-id] [OPTIONS]\n",
       {},
       shared_flags},
      {{"components", "--help"},
       components_long + "Usage: test-agent components [OPTIONS]\n",
       {},
       join(shared_flags, {"distribution\n"})},
      {{"help", "components"}, components_long, {}, shared_flags},
      {{"validate", "--help"},
       "Validates the config without running the collector\nUsage: test-agent validate [OPTIONS]\n",
       shared_flags,
       join(long_texts, print_flags)},
      {{"help", "validate"}, "Validates the config without running the collector\n", shared_flags, long_texts},
      {{"print-config", "--help"},
       print_long + "Usage: test-agent print-config [OPTIONS]\n",
       join(shared_flags, print_flags),
       {"in the specified mode"}},
      {{"print-initial-config", "--help"}, print_long, join(shared_flags, print_flags), {}},
      {{"help", "print-initial-config"}, print_long, join(shared_flags, print_flags), {}},
      {{"help", "help"}, "Help about any command\nUsage: test-agent help [command] [OPTIONS]\n", {}, shared_flags},
  };
  const CollectorSettings set = TestSettings();
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    Ran r = Exec(set, c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind(c.starts_with, 0), 0u) << r.out;
    for (const std::string& want : c.present) EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
    for (const std::string& not_want : c.absent) {
      EXPECT_EQ(r.out.find(not_want), std::string::npos) << not_want << "\n" << r.out;
    }
  }
  // The help sub-command and the help flag show one and the same text.
  EXPECT_EQ(Exec(set, {"help"}).out, Exec(set, {"--help"}).out);
  EXPECT_EQ(Exec(set, {"help", "print-config"}).out, Exec(set, {"print-config", "--help"}).out);

  struct Refused {
    std::vector<std::string> args;
    std::string want_err;
  };
  for (const Refused& c : std::vector<Refused>{
           {{"help", "nosuch"}, "Error: unknown help topic \"nosuch\"\n"},
           {{"help", "validate", "extra"}, "Error: unknown help topic \"validate extra\"\n"},
           {{"nosuch"}, "Error: The following argument was not expected: nosuch\n"},
       }) {
    SCOPED_TRACE(c.args.back());
    Ran r = Exec(set, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.want_err);
    EXPECT_EQ(r.out, "");
  }
  Ran v = Exec(set, {"-v"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "test-agent version 1.2.3\n");
}

TEST(CommandTest, ComponentsListsEachFactoryOnceUnderItsType) {
  CollectorSettings set = TestSettings();
  Ran r = Exec(set, {"components"});
  ASSERT_EQ(r.status, 0) << r.err;
  Result<cfgmap::Value> doc = cfgmap::ParseYAML(r.out);
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  Plain p = doc->ToPlain();
  EXPECT_EQ(*p.Find("buildinfo"),
            Plain(Plain::Map{{"command", "test-agent"}, {"description", "test agent"}, {"version", "1.2.3"}}));
  // The receiver with an alias appears once, under its type.
  EXPECT_EQ(*p.Find("receivers"),
            Plain(Plain::List{
                Plain::Map{{"name", "testrcv"},
                           {"module", "tests/testrcv v0.0.1"},
                           {"stability", Plain::Map{{"logs", "Alpha"}, {"metrics", "Beta"}, {"traces", "Beta"}}}}}));
  const Plain* conn = p.Find("connectors");
  ASSERT_NE(conn, nullptr);
  ASSERT_EQ(conn->AsList().size(), 1u);
  EXPECT_EQ(*conn->AsList()[0].Find("stability")->Find("logs-to-metrics"), Plain("Undefined"));
  EXPECT_EQ(*p.Find("providers"), Plain(Plain::List{Plain::Map{{"scheme", "env"}, {"module", ""}},
                                                    Plain::Map{{"scheme", "file"}, {"module", "prov/file v1"}},
                                                    Plain::Map{{"scheme", "yaml"}, {"module", ""}}}));
  EXPECT_EQ(p.Find("converters"), nullptr);
  EXPECT_EQ(*p.Find("extensions"), Plain(Plain::List{}));

  set.converter_modules = {"z v1", "a v2"};
  Result<cfgmap::Value> with = cfgmap::ParseYAML(Exec(set, {"components"}).out);
  ASSERT_TRUE(with.ok());
  EXPECT_EQ(*with->ToPlain().Find("converters"),
            Plain(Plain::List{Plain::Map{{"module", "a v2"}}, Plain::Map{{"module", "z v1"}}}));

  set.factories = [] { return Result<Factories>(Error::New("boom")); };
  Ran failed = Exec(set, {"components"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "Error: failed to initialize factories: boom\n");
  EXPECT_EQ(failed.out, "");
}

TEST(CommandTest, FeatureGateTableAndDetails) {
  featuregate::Registry reg;
  reg.MustRegister("b.gate", featuregate::Stage::Beta, {.description = "Beta thing.", .from_version = "v0.1.0"});
  reg.MustRegister("a.stable", featuregate::Stage::Stable,
                   {.description = "Done.", .from_version = "v0.1.0", .to_version = "v0.9.0"});
  std::ostringstream table;
  ASSERT_FALSE(PrintFeatureGates(table, reg, {}));
  EXPECT_EQ(table.str(),
            "ID        Enabled  Stage   Description\n"
            "a.stable  true     Stable  Done.\n"
            "b.gate    true     Beta    Beta thing.\n");
  std::ostringstream one;
  ASSERT_FALSE(PrintFeatureGates(one, reg, {"a.stable"}));
  EXPECT_EQ(one.str(),
            "Feature: a.stable\nEnabled: true\nStage: Stable\nDescription: Done.\nFrom Version: v0.1.0\n"
            "To Version: v0.9.0\n");
  std::ostringstream beta;
  ASSERT_FALSE(PrintFeatureGates(beta, reg, {"b.gate"}));
  EXPECT_EQ(beta.str(),
            "Feature: b.gate\nEnabled: true\nStage: Beta\nDescription: Beta thing.\nFrom Version: v0.1.0\n");
  std::ostringstream none;
  EXPECT_EQ(PrintFeatureGates(none, reg, {"b.gat"}).Message(), "feature \"b.gat\" not found");
}

TEST(CommandTest, PrintConfigModesAndFormats) {
  const CollectorSettings set = TestSettings();
  const std::string path = WriteConfig("print.yaml", kConfig);
  const std::string cfg = "--config=file:" + path;

  Ran red = Exec(set, {"print-config", cfg});
  ASSERT_EQ(red.status, 0) << red.err;
  Result<cfgmap::Value> doc = cfgmap::ParseYAML(red.out);
  ASSERT_TRUE(doc.ok()) << red.out;
  Plain p = doc->ToPlain();
  const Plain* exp = p.Find("exporters")->Find("testexp");
  EXPECT_EQ(*exp->Find("api_key"), Plain("[REDACTED]"));
  // A password inside an endpoint URL is masked in the redacted form.
  EXPECT_EQ(*exp->Find("endpoint"), Plain("https://user:xxxxx@example.com/v1"));
  // Defaults of every configured component are printed.
  EXPECT_EQ(*p.Find("receivers")->Find("testrcv")->Find("ratio"), Plain(0.5));
  EXPECT_EQ(red.out.substr(red.out.size() - 2), "\n\n");

  Ran clear = Exec(set, {"print-config", cfg, "--mode=UNREDACTED", "--format=JSON"});
  ASSERT_EQ(clear.status, 0) << clear.err;
  EXPECT_NE(clear.out.find("\"api_key\": \"secret-key\""), std::string::npos) << clear.out;
  EXPECT_NE(clear.out.find("\"endpoint\": \"https://user:hunter2@example.com/v1\""), std::string::npos);
  EXPECT_EQ(clear.out.rfind("{\n  \"connectors\": {},", 0), 0u) << clear.out;

  Ran bad = Exec(set, {"print-config", cfg, "--format=toml"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "Error: unrecognized print format: toml\n");

  Ran alias = Exec(set, {"print-initial-config", cfg});
  EXPECT_EQ(alias.status, 0);
  EXPECT_EQ(alias.out, red.out);

  // Without exporters: printed when validation is off, refused when on.
  const std::string no_exp = "--config=yaml:receivers: {testrcv: }";
  Ran unchecked = Exec(set, {"print-config", no_exp, "--validate=false"});
  EXPECT_EQ(unchecked.status, 0) << unchecked.err;
  Ran checked = Exec(set, {"print-config", no_exp});
  EXPECT_EQ(checked.status, 1);
  EXPECT_EQ(
      checked.err.rfind(
          "Error: invalid configuration: yaml:receivers: {testrcv: }: no exporter configuration specified in config",
          0),
      0u)
      << checked.err;
}

TEST(CommandTest, ValidateRunsWithoutStartingAnything) {
  const CollectorSettings set = TestSettings();
  const std::string record = FilesDir() / "validate.rec";
  std::remove(record.c_str());
  setenv("TESSARK_TEST_RECORD", record.c_str(), 1);
  Ran ok = Exec(set, {"validate", "--config=file:" + WriteConfig("valid.yaml", kConfig)});
  unsetenv("TESSARK_TEST_RECORD");
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "The configuration is valid.\n");
  EXPECT_FALSE(std::ifstream(record).good()) << "a component was started";

  Ran bad = Exec(set, {"validate", "--config=file:" + WriteConfig("valid.yaml", kConfig),
                       "--set=service.pipelines.logs.processors=[testproc]"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err,
            "Error: invalid configuration: yaml:service::pipelines::logs::processors: [testproc]: "
            "service::pipelines::logs: references processor \"testproc\" which is not configured\n");
}

}  // namespace
}  // namespace quarnel::tessark
