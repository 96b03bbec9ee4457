/*
 * Builds small records and components in memory, turns them into key rows and Markdown pages, and
 * compares the outcome with expected text. The component builders at the top are shared: a test
 * takes one, changes the member it is about, and passes it to KeyRows or a render call. Results
 * carry either a value or an error, so a test asserts ok() before it reads the value, and the
 * refusal tests compare or search the error message. The directory check goes further and writes
 * pages into a temporary directory, then changes them on disk. The last part holds the key texts
 * of the scrape configuration against what its loader accepts.
 */
#include "internal/docgen/docgen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "cfgmap/conf.h"
#include "config/configopaque/opaque.h"
#include "internal/base/testing/tempdir.h"
#include "internal/promengine/config/config.h"

namespace quarnel::docgen {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// A record that writes a key of its own when encoded (no field declares it).
struct SelfEncoded {
  // The row for this key shows 3 as its default, taken from the record's value and not from the
  // type's zero.
  int level = 3;
  // Merges two keys into the section being encoded. Only `level` has an entry in Fields, so
  // `extra` can reach the rows through the encoding alone, and it arrives there with an empty
  // description. That makes any component holding this record fail to render until a text is
  // supplied.
  Error Marshal(cfgmap::Conf& c) const {
    return c.Merge(cfgmap::Conf::NewFromStringMap(
        cfgmap::Value::Map{{"level", cfgmap::Value(int64_t{level})}, {"extra", cfgmap::Value("x")}}));
  }
  static cfgmap::FieldList<SelfEncoded> Fields() {
    return {cfgmap::Field("level", &SelfEncoded::level).Doc("How much.")};
  }
};

// Used in three places of DocConfig: directly, as a list element and as a map value. The same two
// field texts therefore appear under `primary::`, `targets[]::` and `named::<name>::`.
struct Target {
  std::string host;
  uint16_t port = 0;
  static cfgmap::FieldList<Target> Fields() {
    return {cfgmap::Field("host", &Target::host).Doc("Host to reach."),
            cfgmap::Field("port", &Target::port).Doc("Port to reach.")};
  }
};

// One field for each shape a row can take: text, duration, bool, list of text, section, list of
// sections, map of sections and a section with its own encoding. The order in Fields is the order
// the rows are expected in, so moving an entry means moving its expected rows too.
struct DocConfig {
  std::string endpoint;
  cfgmap::Duration interval{};
  bool on = false;
  std::vector<std::string> tags;
  Target primary;
  std::vector<Target> targets;
  std::map<std::string, Target> named;
  SelfEncoded self;
  static cfgmap::FieldList<DocConfig> Fields() {
    return {cfgmap::Field("endpoint", &DocConfig::endpoint).Doc("Address to listen on."),
            cfgmap::Field("interval", &DocConfig::interval).Doc("Time between reads."),
            cfgmap::Field("on", &DocConfig::on).Doc("Whether it runs."),
            cfgmap::Field("tags", &DocConfig::tags).Doc("Labels."),
            cfgmap::Field("primary", &DocConfig::primary).Doc("The first target."),
            cfgmap::Field("targets", &DocConfig::targets).Doc("More targets."),
            cfgmap::Field("named", &DocConfig::named).Doc("Targets by name."),
            cfgmap::Field("self", &DocConfig::self).Doc("A section that encodes itself.")};
  }
};

// Sets only some members. `on`, `targets` and `named` keep their initial values, so their rows
// show false, [] and {}, while `primary` gives its host and port rows the defaults "db" and 5432.
DocConfig Defaults() {
  DocConfig c;
  c.endpoint = "localhost:4317";
  c.interval = 10s;
  c.tags = {"a", "b"};
  c.primary = {"db", 5432};
  return c;
}

// With the default record this component yields rows but no page, because self::extra has no
// description. Tests that need a rendered page replace the config or start from PlainComponent.
Component Sample(DocConfig record = Defaults()) {
  return Component{.kind = "receiver",
                   .type = "sample",
                   .signals = {{"logs", "beta"}},
                   .config = component::NewConfig(std::move(record)),
                   .about = "Reads samples.",
                   .example = "receivers:\n  sample:\n",
                   .member_docs = {}};
}

// Compares by position, so it fixes the order of the rows as well as their content: a section's
// own row comes first, then the rows of its keys.
TEST(KeyRowsTest, EveryDeclaredAndEncodedKeyWithPathTypeAndDefault) {
  Result<std::vector<KeyRow>> rows = KeyRows(Sample());
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  struct Want {
    std::string path, type, def, description;
  };
  // Defaults are written as they stand on the page: text and durations in quotes (10s becomes
  // "10s"), numbers and bools bare. A section row has no default, and neither has a key inside
  // `targets[]` or `named::<name>`, since the empty list and map hold no element to take one from.
  const std::vector<Want> want = {
      {"receivers::sample::endpoint", "string", "\"localhost:4317\"", "Address to listen on."},
      {"receivers::sample::interval", "duration", "\"10s\"", "Time between reads."},
      {"receivers::sample::on", "bool", "false", "Whether it runs."},
      {"receivers::sample::tags", "list of string", "[\"a\", \"b\"]", "Labels."},
      {"receivers::sample::primary", "section", "", "The first target."},
      {"receivers::sample::primary::host", "string", "\"db\"", "Host to reach."},
      {"receivers::sample::primary::port", "uint", "5432", "Port to reach."},
      {"receivers::sample::targets", "list of section", "[]", "More targets."},
      {"receivers::sample::targets[]::host", "string", "", "Host to reach."},
      {"receivers::sample::targets[]::port", "uint", "", "Port to reach."},
      {"receivers::sample::named", "map of section", "{}", "Targets by name."},
      {"receivers::sample::named::<name>::host", "string", "", "Host to reach."},
      {"receivers::sample::named::<name>::port", "uint", "", "Port to reach."},
      {"receivers::sample::self", "section", "", "A section that encodes itself."},
      {"receivers::sample::self::level", "int", "3", "How much."},
      // Written by the record's own encoding: listed, and without a text.
      {"receivers::sample::self::extra", "string", "\"x\"", ""},
  };
  // An assertion and not an expectation, because the loop below indexes both vectors by the same
  // number and a shorter result would be read past its end.
  ASSERT_EQ(rows->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const KeyRow& r = (*rows)[i];
    EXPECT_EQ(r.path, want[i].path);
    EXPECT_EQ(r.type, want[i].type) << r.path;
    EXPECT_EQ(r.default_value, want[i].def) << r.path;
    EXPECT_EQ(r.description, want[i].description) << r.path;
  }
}

// A component whose record declares its keys and holds no self-encoded section.
struct Plainer {
  std::string mode = "fast";
  static cfgmap::FieldList<Plainer> Fields() { return {cfgmap::Field("mode", &Plainer::mode).Doc("Speed.")}; }
};

// Renders without an error, so tests can break one member at a time and know which one caused the
// refusal. The member text opens with a header comment and a top-level heading to show what
// happens to both when it is placed inside a page.
Component PlainComponent() {
  return Component{.kind = "processor",
                   .type = "plain",
                   .signals = {{"metrics", "alpha"}},
                   .config = component::NewConfig(Plainer{}),
                   .about = "Does little.",
                   .example = "processors:\n  plain:\n",
                   .member_docs = {"<!-- generated -->\n# cpu\n\n| metric |\n"}};
}

// Records squashed into one section, two declaring `shared` and two
// `timeout` with different meanings: each key is one key of the
// configuration, listed once with what it does.
struct Half {
  Target shared;
  static cfgmap::FieldList<Half> Fields() { return {cfgmap::Field("shared", &Half::shared).Doc("Shared target.")}; }
};
struct Wait {
  cfgmap::Duration timeout{};
  static cfgmap::FieldList<Wait> Fields() { return {cfgmap::Field("timeout", &Wait::timeout).Doc("Time to wait.")}; }
};
struct Limit {
  cfgmap::Duration timeout{};
  static cfgmap::FieldList<Limit> Fields() {
    return {cfgmap::Field("timeout", &Limit::timeout).Doc("Time a request may take.")};
  }
};
// An empty name before `,squash` places a record's keys straight into the enclosing section. The
// keys of all four members thus meet at one level, where `shared` and `timeout` are each declared
// twice.
struct Halves {
  Half a;
  Half b;
  Wait w;
  Limit l;
  static cfgmap::FieldList<Halves> Fields() {
    return {cfgmap::Field(",squash", &Halves::a, "Half"), cfgmap::Field(",squash", &Halves::b, "Half"),
            cfgmap::Field(",squash", &Halves::w, "Wait"), cfgmap::Field(",squash", &Halves::l, "Limit")};
  }
};

// Equal texts collapse and different ones are joined. Both Half members say "Shared target.",
// which appears once; Wait and Limit differ, so the row for `timeout` reads "Time to wait. Also:
// Time a request may take." The keys below `shared` are not repeated either.
TEST(KeyRowsTest, AKeyTwoSquashedRecordsDeclareIsListedOnce) {
  Component c = Sample();
  c.config = component::NewConfig(Halves{});
  Result<std::vector<KeyRow>> rows = KeyRows(c);
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  std::vector<std::string> paths;
  // Path and text go into one string so that a single vector comparison covers the number of rows,
  // their order and their descriptions.
  for (const KeyRow& r : *rows) paths.push_back(r.path + ": " + r.description);
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "receivers::sample::shared: Shared target.", "receivers::sample::shared::host: Host to reach.",
                       "receivers::sample::shared::port: Port to reach.",
                       "receivers::sample::timeout: Time to wait. Also: Time a request may take."}));
}

// A client record shared by components, one of whose texts is not true of
// every component that embeds it.
struct SharedClient {
  bool insecure = false;
  static cfgmap::FieldList<SharedClient> Fields() {
    return {cfgmap::Field("insecure", &SharedClient::insecure).Doc("Connect without TLS (gRPC clients).")};
  }
};
// Brings together the field properties that change a row: Required sets its flag, OneOf fills its
// list of values, and the opaque string type adds a sentence about hidden printing to the
// description.
struct Marked {
  std::string endpoint;
  std::string mode = "fast";
  configopaque::String password;
  SharedClient tls;
  static cfgmap::FieldList<Marked> Fields() {
    return {cfgmap::Field("endpoint", &Marked::endpoint).Doc("Server to reach.").Required(),
            cfgmap::Field("mode", &Marked::mode).Doc("How it runs.").OneOf({"fast", "slow", "off"}),
            cfgmap::Field("password", &Marked::password).Doc("Password of the login."),
            cfgmap::Field("tls", &Marked::tls).Doc("TLS of the connection.")};
  }
};

// Adds what the component itself knows to what its record declares. Paths in key_texts and
// required_keys are relative to the component's section: `tls::insecure` here addresses the row
// receivers::sample::tls::insecure.
Component MarkedComponent() {
  Component c = Sample();
  c.config = component::NewConfig(Marked{});
  // Takes the place of the text in SharedClient and is not added to it; the page must not contain
  // "gRPC clients" afterwards.
  c.key_texts = {{"tls::insecure", "Connect without TLS; false verifies the server."}};
  // A shared record's key this component refuses left out.
  c.required_keys = {"tls::insecure"};
  c.aliases = {"oldsample"};
  return c;
}

// Follows the same component through both stages, first the rows and then the page. A required key
// is a flag on the row and its description stays unchanged; the bold "Required." is added only
// when the page is written. Likewise the values stay a list in the row and become a sentence on
// the page.
TEST(KeyRowsTest, RequiredKeysValuesSecretsAndTheComponentsOwnTexts) {
  Result<std::vector<KeyRow>> rows = KeyRows(MarkedComponent());
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  struct Want {
    std::string path, def, description;
    bool required;
    std::vector<std::string> values;
  };
  const std::vector<Want> want = {
      {"receivers::sample::endpoint", "\"\"", "Server to reach.", true, {}},
      {"receivers::sample::mode", "\"fast\"", "How it runs.", false, {"fast", "slow", "off"}},
      // A secret's default is what it holds; the page says it prints hidden.
      {"receivers::sample::password",
       "\"\"",
       "Password of the login. Hidden when printed (shown as `\"[REDACTED]\"` unless empty).",
       false,
       {}},
      {"receivers::sample::tls", "", "TLS of the connection.", false, {}},
      {"receivers::sample::tls::insecure", "false", "Connect without TLS; false verifies the server.", true, {}},
  };
  ASSERT_EQ(rows->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const KeyRow& r = (*rows)[i];
    EXPECT_EQ(r.path, want[i].path);
    EXPECT_EQ(r.default_value, want[i].def) << r.path;
    EXPECT_EQ(r.description, want[i].description) << r.path;
    EXPECT_EQ(r.required, want[i].required) << r.path;
    EXPECT_EQ(r.values, want[i].values) << r.path;
  }

  Result<Pages> pages = Render({MarkedComponent()});
  ASSERT_TRUE(pages.ok()) << pages.error().Message();
  const std::string& page = pages->at("sample.md");
  EXPECT_THAT(page, HasSubstr("| `receivers::sample::endpoint` | string | `\"\"` | **Required.** Server to reach. |"));
  // The three values are spelled out as prose after the field's own text, with commas and a final
  // "or".
  EXPECT_THAT(page, HasSubstr("| `receivers::sample::mode` | string | `\"fast\"` | How it runs. One of `fast`, `slow` "
                              "or `off`. |"));
  EXPECT_THAT(page, HasSubstr("| `receivers::sample::tls::insecure` | bool | `false` | **Required.** Connect without "
                              "TLS; false verifies the server. |"));
  EXPECT_THAT(page, Not(HasSubstr("gRPC clients")));
  EXPECT_THAT(page, HasSubstr("# sample (receiver)\n\nA configuration may also name it `oldsample` (deprecated; "
                              "the agent warns and takes it as `sample`).\n"));
}

TEST(RenderTest, PageHoldsTheKeysTheMemberDocsAndTheExample) {
  Result<Pages> pages = Render({PlainComponent()});
  ASSERT_TRUE(pages.ok()) << pages.error().Message();
  // Checked before at(), which throws for a page that is not there.
  ASSERT_TRUE(pages->contains("plain.md"));
  const std::string& page = pages->at("plain.md");
  EXPECT_THAT(page, HasSubstr("# plain (processor)\n\nDoes little.\n"));
  // The signals table pairs each signal with its stability level, as given in the component.
  EXPECT_THAT(page, HasSubstr("| metrics | alpha |"));
  EXPECT_THAT(page, HasSubstr("| `processors::plain::mode` | string | `\"fast\"` | Speed. |"));
  EXPECT_THAT(page, HasSubstr("### cpu\n"));                // the member's heading under the page's
  EXPECT_THAT(page, Not(HasSubstr("<!-- generated -->")));  // the member's own header is left out
  EXPECT_THAT(page, HasSubstr("```yaml\nprocessors:\n  plain:\n```"));
  // Render also produces an index page that links each component by its file name, with the kind
  // and the signals beside it.
  EXPECT_THAT(pages->at("README.md"), HasSubstr("| [plain](plain.md) | processor | metrics (alpha) |"));

  // A recipe stands under the example, with its heading, paragraph and configuration.
  Component with_recipe = PlainComponent();
  // The paragraph ends in a newline, yet the page must show exactly one blank line between it and
  // the sentence that follows.
  with_recipe.recipes = {{.title = "Fast only", .about = "Runs fast.\n", .example = "processors:\n  plain:\n"}};
  Result<Pages> more = Render({with_recipe});
  ASSERT_TRUE(more.ok()) << more.error().Message();
  const std::string& recipe_page = more->at("plain.md");
  // The expected text starts with the closing fence of the example, which fixes the recipe's place
  // directly after it. This works because the example reads no environment variable; otherwise a
  // sentence would stand between the two.
  EXPECT_THAT(recipe_page, HasSubstr("```\n\n## Recipe: Fast only\n\nRuns fast.\n\nThe whole configuration (checked "
                                     "with `quarnel-agent validate`):\n\n```yaml\nprocessors:\n  plain:\n```\n"));
}

// An example or recipe that reads variables of the environment names them
// under its configuration; one that reads none has no such sentence.
TEST(RenderTest, ExamplesNameTheEnvironmentVariablesTheyRead) {
  Component c = PlainComponent();
  // PLAIN_MODE occurs twice, before and after PLAIN_KEY. The page names each variable once, in the
  // order of first occurrence, hence "`PLAIN_MODE` and `PLAIN_KEY`".
  c.example = "processors:\n  plain:\n    mode: ${env:PLAIN_MODE}\n    key: ${env:PLAIN_KEY}-${env:PLAIN_MODE}\n";
  c.recipes = {{.title = "Keyed", .about = "Keyed.\n", .example = "processors:\n  plain:\n    key: ${env:ONE_KEY}\n"},
               {.title = "Plain", .about = "Plain.\n", .example = "processors:\n  plain:\n"}};
  Result<Pages> pages = Render({c});
  ASSERT_TRUE(pages.ok()) << pages.error().Message();
  const std::string& page = pages->at("plain.md");
  EXPECT_THAT(page, HasSubstr("-${env:PLAIN_MODE}\n```\n\nIt reads `PLAIN_MODE` and `PLAIN_KEY` from the environment "
                              "(`${env:...}`): set them where the agent starts (for the systemd unit, in "
                              "`/etc/default/quarnel-agent`): an unset variable reads as empty"));
  EXPECT_THAT(page,
              HasSubstr("${env:ONE_KEY}\n```\n\nIt reads `ONE_KEY` from the environment (`${env:...}`): set it "));
  EXPECT_THAT(page, HasSubstr("processors:\n  plain:\n```\n"));
  // The search starts at the heading of the last recipe, since the same sentence does stand
  // earlier on the page, under the example and under the "Keyed" recipe.
  EXPECT_EQ(page.find("It reads", page.find("## Recipe: Plain")), std::string::npos);
}

TEST(ReadmeListTest, ListsTheTableByKindAndReplacesOnlyBetweenTheMarkers) {
  Component outside = PlainComponent();
  outside.type = "outside";
  // The note is what keeps this component out of the README list. It is otherwise equal to the
  // plain one apart from its type.
  outside.note = "Not in the table.";
  const std::string list = RenderReadmeList({PlainComponent(), outside});
  EXPECT_THAT(list, HasSubstr("- Processors: [`plain`](docs/components/plain.md) (metrics).\n"));
  // A kind without components still gets its line, with "none" in place of the links.
  EXPECT_THAT(list, HasSubstr("- Receivers: none.\n"));
  EXPECT_THAT(list, Not(HasSubstr("outside")));

  const std::string readme = "# Title\n<!-- components: begin -->\nstale list\n<!-- components: end -->\ntail\n";
  Result<std::string> now = ReplaceReadmeList(readme, "fresh\n");
  ASSERT_TRUE(now.ok()) << now.error().Message();
  // Both marker lines stay, so the next run can find its place again. Text before the first and
  // after the second is carried over unchanged.
  EXPECT_EQ(*now, "# Title\n<!-- components: begin -->\nfresh\n<!-- components: end -->\ntail\n");
  // With the end marker missing there is no telling where the list stops, so the call returns an
  // error and no text. The next line expects the same when neither marker is there.
  EXPECT_FALSE(ReplaceReadmeList("# Title\n<!-- components: begin -->\nno end\n", "x").ok());
  EXPECT_FALSE(ReplaceReadmeList("# Title\n", "x").ok());
}

TEST(RenderTest, RefusesWhatAPageWouldLack) {
  struct Case {
    std::string name;
    Component component;
    std::string want;
  };
  Component no_about = PlainComponent();
  // A lone newline counts as no paragraph: blank text is refused like an empty one.
  no_about.about = "\n";
  Component no_example = PlainComponent();
  no_example.example = "";
  Component stale_text = MarkedComponent();
  // Adds a second entry beside the valid `tls::insecure`. SharedClient declares no such key, so
  // the text has no row to belong to; refusing it catches texts left behind when a key is renamed
  // or removed.
  stale_text.key_texts["tls::insecure_skip_verify"] = "Accept any certificate.";
  Component stale_required = MarkedComponent();
  // Appended, so the valid `tls::insecure` stays in the list and the error can come only from the
  // unknown key.
  stale_required.required_keys.push_back("tls::ca_file");
  const Case cases[] = {
      {"key without text", Sample(), "sample: key receivers::sample::self::extra has no description"},
      {"no paragraph", no_about, "plain: no paragraph saying what it does"},
      {"no example", no_example, "plain: no example configuration"},
      {"text for no key", stale_text,
       "sample: a text is given for receivers::sample::tls::insecure_skip_verify, which is no key"},
      {"required key that is no key", stale_required,
       "sample: receivers::sample::tls::ca_file is marked required, but is no key"},
  };
  // Each component is rendered alone, which keeps the message down to the one problem and lets it
  // be compared whole.
  for (const Case& c : cases) {
    Result<Pages> pages = Render({c.component});
    ASSERT_FALSE(pages.ok()) << c.name;
    EXPECT_EQ(pages.error().Message(), c.want) << c.name;
  }
}

// The empty prefix makes key paths start at the operator's entry, so a row reads `mode` with
// nothing before it. `type` is copied into the component because the example below needs it again,
// while the config is moved. A null config is accepted here and is reported by RenderOperators.
Component Operator(std::string type, component::ConfigPtr config) {
  Component c{.kind = "operator", .type = type, .config = std::move(config), .prefix = ""};
  c.example = "type: " + type + "\n";
  return c;
}

TEST(RenderOperatorsTest, ASectionPerTypeWithItsKeysUnderTheEntry) {
  Component noted = Operator("sample_parser", component::NewConfig(Plainer{.mode = "slow"}));
  noted.note = "Only on Tuesdays.";
  // Deliberately not in alphabetical order: the list of links on the page follows the order of
  // this vector.
  const std::vector<Component> ops = {Operator("plain", component::NewConfig(Plainer{})),
                                      Operator("bare", component::NewConfig(component::NoSettings{})), noted};
  Result<std::string> page = RenderOperators(ops, {"file_log", "journald", "syslog"});
  ASSERT_TRUE(page.ok()) << page.error().Message();
  EXPECT_THAT(*page, HasSubstr("The log receivers ([file_log](file_log.md), [journald](journald.md) and "
                               "[syslog](syslog.md)) hand each record"));
  EXPECT_THAT(*page, HasSubstr("- [plain](#plain)\n- [bare](#bare)\n- [sample_parser](#sample_parser)\n"));
  EXPECT_THAT(*page, HasSubstr("## plain\n\nAn entry of an `operators` list:\n\n```yaml\ntype: plain\n```\n\n"
                               "| key | type | default | meaning |\n|---|---|---|---|\n"
                               "| `mode` | string | `\"fast\"` | Speed. |\n"));
  // NoSettings declares no keys, so the table gives way to a sentence on how to write an entry
  // without settings.
  EXPECT_THAT(*page, HasSubstr("## bare\n\nAn entry of an `operators` list:\n\n```yaml\ntype: bare\n```\n\n"
                               "It takes no keys of its own: write `bare:` or `bare: {}`.\n"));
  EXPECT_THAT(*page, HasSubstr("## sample_parser\n\nOnly on Tuesdays.\n\nAn entry of an `operators` list:\n\n"
                               "```yaml\ntype: sample_parser\n```\n\n| key |"));
  // The default comes from the record handed in, which was made with "slow", and not from the
  // initial value "fast" in Plainer.
  EXPECT_THAT(*page, HasSubstr("| `mode` | string | `\"slow\"` | Speed. |\n"));
  EXPECT_THAT(*page, Not(HasSubstr("operators::")));  // paths stand under the entry
  // Together with the next line this means the page ends in exactly one newline, although sections
  // are separated by blank lines.
  EXPECT_FALSE(page->ends_with("\n\n"));
  EXPECT_TRUE(page->ends_with("\n"));

  // Nested keys keep their paths below the entry too.
  Result<std::string> nested = RenderOperators({Operator("deep", component::NewConfig(Defaults()))}, {});
  // Fails because Defaults carries the self-encoded section with its undescribed `extra`. The
  // message is what shows the path: self::extra, with no prefix before it.
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error().Message(), "operator deep: key self::extra has no description");
}

// Problems are gathered over the whole list and reported together, one per line in the order of
// the operators. The valid "plain" entry adds no line, so three faulty ones give three lines.
TEST(RenderOperatorsTest, RefusesATypeWithoutARecordOrAnExampleOrWithAnUndescribedKey) {
  Component unshown = Operator("unshown", component::NewConfig(Plainer{}));
  unshown.example = " \n";
  Result<std::string> page = RenderOperators(
      {Operator("plain", component::NewConfig(Plainer{})), Operator("recordless", nullptr),
       Operator("sample", component::NewConfig(Defaults())), unshown},
      {});
  ASSERT_FALSE(page.ok());
  EXPECT_EQ(page.error().Message(),
            "recordless: no default configuration\noperator sample: key self::extra has no description\n"
            "operator unshown: no example entry");
}

// A record like Plainer whose key has another text: what a changed Doc
// in the code looks like to the check.
struct PlainerChanged {
  std::string mode = "fast";
  static cfgmap::FieldList<PlainerChanged> Fields() {
    return {cfgmap::Field("mode", &PlainerChanged::mode).Doc("How fast it goes.")};
  }
};

// The temporary stream is destroyed at the end of the statement, which closes the file and flushes
// it. A Check on the next line therefore reads the new content.
void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

// The steps build on each other in one directory: write, compare with changed code, damage the
// files, write again. Write and Check return an Error that converts to true when something went
// wrong, so EXPECT_FALSE means success.
TEST(CheckTest, NamesEveryStaleMissingOrForeignPage) {
  fstest::TempDir dir("docgen");
  Result<Pages> pages = Render({PlainComponent()});
  ASSERT_TRUE(pages.ok()) << pages.error().Message();
  ASSERT_FALSE(Write(*pages, dir.Path()));
  EXPECT_FALSE(Check(*pages, dir.Path())) << "freshly written pages are current";

  // The code's description changed; the committed page did not.
  Component changed = PlainComponent();
  // Key and default are the same as before and only the text differs. The index page does not show
  // key texts, so plain.md is the single page reported.
  changed.config = component::NewConfig(PlainerChanged{});
  Result<Pages> now = Render({changed});
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(Check(*now, dir.Path()).Message(), dir / "plain.md" + " is stale");

  // A page edited by hand, one removed and one nobody generates.
  WriteText(dir / "README.md", pages->at("README.md") + "edited\n");
  std::filesystem::remove(dir / "plain.md");
  WriteText(dir / "old.md", "# old\n");
  // Problems with generated pages come first, followed by the file that belongs to no page.
  // Nothing stops at the first finding; the three lines are compared as one message.
  EXPECT_EQ(Check(*pages, dir.Path()).Message(), dir / "README.md" + " is stale\n" + dir / "plain.md" +
                                                     " is missing\n" + dir / "old.md" + " is not generated");

  // Writing brings the directory back in line, the foreign page removed.
  ASSERT_FALSE(Write(*pages, dir.Path()));
  EXPECT_FALSE(Check(*pages, dir.Path()));
  EXPECT_FALSE(std::filesystem::exists(dir / "old.md"));
}

// A table of keys becomes one row per key under its section; keys without a
// text are all named.
TEST(ListedRowsTest, RowPerKeyAndMissingTextsNamed) {
  // The first argument is put before each path with `::` between them, so `name` becomes
  // config::jobs[]::name. Type, default and description are passed on as given.
  Result<std::vector<KeyRow>> rows = ListedRows(
      "config::jobs[]", {{.path = "name", .type = "string", .default_value = {}, .description = "Its name."},
                         {.path = "every", .type = "duration", .default_value = "1m", .description = "How often."}});
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].path, "config::jobs[]::name");
  EXPECT_EQ((*rows)[1].path, "config::jobs[]::every");
  EXPECT_EQ((*rows)[1].type, "duration");
  EXPECT_EQ((*rows)[1].default_value, "1m");
  EXPECT_EQ((*rows)[1].description, "How often.");

  // Two of the three keys lack a description. Both must be named in the one error, and the
  // described key must not be, so that all gaps can be filled in one pass.
  Result<std::vector<KeyRow>> bad = ListedRows(
      "config::jobs[]", {{.path = "name", .type = "string", .default_value = {}, .description = "x"},
                         {.path = "every", .type = "duration", .default_value = {}, .description = {}},
                         {.path = "path", .type = "string", .default_value = {}, .description = {}}});
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Message(), testing::HasSubstr("config::jobs[]::every"));
  EXPECT_THAT(bad.error().Message(), testing::HasSubstr("config::jobs[]::path"));
  EXPECT_THAT(bad.error().Message(), testing::Not(testing::HasSubstr("::name")));
}

// Every key the scrape job's decoder takes has a text, and the texts name
// no key it refuses.
TEST(ListedRowsTest, ScrapeJobTextsMatchWhatTheDecoderTakes) {
  const std::vector<promengine::config::KeyText> texts = promengine::config::ScrapeConfigKeyTexts();
  std::vector<KeyRow> table;
  for (const auto& t : texts) {
    table.push_back({.path = std::string(t.key),
                     .type = std::string(t.type),
                     .default_value = {},
                     .description = std::string(t.description)});
    EXPECT_FALSE(t.type.empty()) << t.key;
    // A key the decoder takes is read (an empty value leaves the job as it is).
    if (t.key == "job_name") continue;  // every job below has one already
    // Each key is loaded in a configuration of its own, so a failure points at that key. For
    // honor_labels the job gets the line `honor_labels:`, indented by four spaces to sit beside
    // job_name and with no value after it.
    Result<promengine::config::Config> cfg = promengine::config::Load("scrape_configs:\n  - job_name: j\n    " +
                                                                      std::string(t.key) + ":\n");
    EXPECT_TRUE(cfg.ok()) << t.key << ": " << cfg.error().Message();
  }
  // Succeeds only when no entry has an empty description, which is the check that the texts are
  // complete.
  Result<std::vector<KeyRow>> rows = ListedRows("config::scrape_configs[]", table);
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  std::set<std::string> keys;
  for (const auto& t : texts) keys.insert(std::string(t.key));
  for (const char* k : {"job_name", "honor_labels", "file_sd_configs", "metric_relabel_configs", "sample_limit",
                        "label_value_length_limit", "body_size_limit", "tls_config", "enable_http2"}) {
    EXPECT_EQ(keys.count(k), 1u) << k;
  }
  // The decoder refuses a key outside the table.
  Result<promengine::config::Config> unknown = promengine::config::Load(
      "scrape_configs:\n  - job_name: j\n    honor_label: true\n");
  ASSERT_FALSE(unknown.ok());
  // The key is the singular of honor_labels, a likely slip. The error has to repeat the name as
  // written so that the user can find it.
  EXPECT_THAT(unknown.error().Message(), testing::HasSubstr("honor_label"));
}

}  // namespace
}  // namespace quarnel::docgen
