/*
 * Drives the resolver from source URIs through fetching, merging, expansion and conversion, and
 * compares both the resulting values and the error texts. MakeResolver registers the real env,
 * file and yaml providers and, when given one, an in-memory provider whose state stays in the
 * test's hands through Share. ResolveOne wraps a single input in a one-key configuration and
 * returns what became of it, which keeps the expansion cases short. Environment variables are
 * process-wide, so tests set them through EnvGuard, which must outlive the calls that read them.
 * The pass count and the nesting depth are probed exactly at the limit and one step beyond.
 */
#include "cfgmap/resolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cfgmap/provider/envprovider.h"
#include "cfgmap/provider/fileprovider.h"
#include "cfgmap/provider/yamlprovider.h"
#include "internal/base/testing/tempdir.h"

namespace quarnel::cfgmap {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Returns text, not a path object, because callers paste the result both into a URI and into the
// error message they expect; the two must match byte for byte.
std::string TestData(const std::string& name) {
  // The source root from the test environment: __FILE__ is relative to the
  // build folder when ccache rewrites paths.
  const char* src = std::getenv("QUARNEL_SOURCE_DIR");
  const std::filesystem::path dir = src ? std::filesystem::path(src) / "cfgmap"
                                        : std::filesystem::path(__FILE__).parent_path();
  return (dir / "testdata" / name).string();
}

// Serves fixed values by name ("mem:NAME"), and counts down "mem:count-N"
// to show how many passes an expansion takes. Values come without a text
// form; those in `texts` are parsed from YAML and keep it.
class MemProvider final : public Provider {
 public:
  explicit MemProvider(std::map<std::string, Value> values, std::string scheme = "mem")
      : values(std::move(values)), scheme(std::move(scheme)) {}
  // Looks the name up in a fixed order: "count-N" first, then texts, then values, so an entry in
  // texts hides one of the same name in values.
  Result<Retrieved> Retrieve(const Context&, std::string_view uri, const WatcherFunc& w) override {
    // Counted before the scheme check, so failed fetches count as well.
    calls++;
    if (Error err = CheckURIScheme(uri, scheme)) return err;
    // Skips the scheme and its colon: with scheme "mem", "mem:root" gives "root". The scheme check
    // has to come first, since the offset means nothing for a URI of another form.
    std::string key(uri.substr(scheme.size() + 1));
    last_watcher = w;
    if (key.rfind("count-", 0) == 0) {
      int n = std::stoi(key.substr(6));
      // "count-2" yields "${mem:count-1}", then "${mem:count-0}", then "done". The scheme is
      // written out here, so the chain works only for a provider registered as "mem".
      return NewRetrievedFromYAML(n == 0 ? "done" : "${mem:count-" + std::to_string(n - 1) + "}");
    }
    if (auto text = texts.find(key); text != texts.end()) return NewRetrievedFromYAML(text->second);
    auto it = values.find(key);
    // The message repeats the key, which lets a test with an empty map see exactly which path the
    // resolver asked for.
    if (it == values.end()) return Errorf("no value {}", key);
    RetrievedSettings opts;
    // The close function is attached only if close_error is already set when the value is fetched,
    // but it returns whatever close_error holds when it runs. It captures this, so the provider
    // must still exist when the resolver closes its values.
    if (close_error) opts.close_func = [this](const Context&) { return close_error; };
    return NewRetrieved(it->second, opts);
  }
  std::string Scheme() const override { return scheme; }
  Error Shutdown(const Context&) override { return shutdown_error; }

  std::map<std::string, Value> values;
  std::string scheme;
  std::map<std::string, std::string> texts;  // served as YAML, like the real providers
  int calls = 0;
  Error close_error;
  Error shutdown_error;
  // The callback from the latest Retrieve; calling it plays the part of a provider that reports a
  // change.
  WatcherFunc last_watcher;
};

// Lets a test keep the provider on its own stack, to set its errors and read its counters, while
// the resolver owns only a thin forwarder. The pointer is not owned, so p must outlive every call
// the resolver makes to its provider.
ProviderFactory Share(MemProvider* p) {
  return NewProviderFactory([p](const ProviderSettings&) {
    // The resolver owns what the factory makes; hand it a forwarding shell.
    struct Fwd final : Provider {
      MemProvider* p;
      explicit Fwd(MemProvider* x) : p(x) {}
      Result<Retrieved> Retrieve(const Context& c, std::string_view u, const WatcherFunc& w) override {
        return p->Retrieve(c, u, w);
      }
      std::string Scheme() const override { return p->Scheme(); }
      Error Shutdown(const Context& c) override { return p->Shutdown(c); }
    };
    return std::unique_ptr<Provider>(new Fwd(p));
  });
}

// Sets environment variables for the length of a test. The destructor removes them and does not
// bring back earlier values, so use names that nothing else in the process needs.
class EnvGuard {
 public:
  void Set(const char* name, const char* value) {
    names_.push_back(name);
    // The last argument allows overwriting, so a test may Set the same name again to change its
    // value; the name is then listed twice, and the second unsetenv does nothing.
    setenv(name, value, 1);
  }
  ~EnvGuard() {
    for (const auto& n : names_) unsetenv(n.c_str());
  }

 private:
  std::vector<std::string> names_;
};

// Builds a resolver with the env, file and yaml providers, plus mem when it is not null. An empty
// default_scheme turns references without a scheme into plain text.
std::unique_ptr<Resolver> MakeResolver(std::vector<std::string> uris, MemProvider* mem,
                                       std::string default_scheme = "env") {
  ResolverSettings s;
  s.uris = std::move(uris);
  s.provider_factories = {envprovider::NewFactory(), fileprovider::NewFactory(), yamlprovider::NewFactory()};
  if (mem != nullptr) s.provider_factories.push_back(Share(mem));
  s.default_scheme = std::move(default_scheme);
  Result<std::unique_ptr<Resolver>> r = NewResolver(std::move(s));
  // The ASSERT macros need a function that returns void, so a failure is recorded here without
  // stopping and the caller gets nullptr.
  if (!r.ok()) ADD_FAILURE() << r.error().Message();
  return r.ok() ? std::move(*r) : nullptr;
}

// Resolves {"v": input} and returns the value under v with expanded values kept.
Result<Value> ResolveOne(const Value& input, const std::string& default_scheme = "env") {
  // The map around input means that it already sits one level deep, which counts towards the
  // nesting limit. Because this provider is registered too, input may itself use "${mem:count-N}".
  MemProvider mem({{"root", Value(Value::Map{{"v", input}})}});
  auto r = MakeResolver({"mem:root"}, &mem, default_scheme);
  Result<Conf> c = r->Resolve(Context::Background());
  if (!c.ok()) return c.error();
  return c->UnsanitizedGet("v");
}

// One row of the expansion table. When want_error is set, want is not looked at, so those rows
// carry an empty Value.
struct ExpandCase {
  const char* name;
  Value input;
  Value want;
  const char* want_error;  // exact text, or nullptr
};

TEST(ExpansionTest, WorkedExamples) {
  EnvGuard env;
  env.Set("QCFG_PORT", "4317");
  // Holds the name of another variable: "${env:${env:QCFG_NAME}}" first becomes "${env:QCFG_PORT}"
  // and then 4317.
  env.Set("QCFG_NAME", "QCFG_PORT");
  // As plain text this turns into itself on every pass, so it runs into the pass limit and the
  // message names no reference. Lists and maps that contain themselves are reported by name
  // instead.
  env.Set("QCFG_SELF", "${env:QCFG_SELF}");
  env.Set("QCFG_MAP", "a: b");
  env.Set("QCFG_LIST", "[a, b]");
  env.Set("QCFG_DOLLARS", "x$$y");
  // The cases with defaults and the null case depend on this variable being absent, even if the
  // surrounding environment defines it.
  unsetenv("QCFG_UNSET");

  // A whole reference to a typed value keeps two forms, the parsed number 4317 and the text "4317"
  // it came from. Spliced into other text, only the text form is used and the result is an
  // ordinary string.
  const ExpandedValue port{Value(4317), "4317"};
  // In "$$${env:QCFG_PORT}" the first two dollars are an escape and the third opens the reference,
  // giving "$$4317" and finally "$4317". A default needs the scheme spelled out:
  // "QCFGHOST:-localhost" already has a colon, so QCFGHOST is read as the scheme, and "H:-x" fails
  // because a scheme needs at least two characters. An unset variable gives null, while an empty
  // default gives empty text.
  std::vector<ExpandCase> cases = {
      {"whole reference keeps its type", "${env:QCFG_PORT}", Value(port), nullptr},
      {"embedded reference splices text", "localhost:${env:QCFG_PORT}", "localhost:4317", nullptr},
      {"default scheme", "${QCFG_PORT}", Value(port), nullptr},
      {"escaped reference", "$${env:QCFG_PORT}", "${env:QCFG_PORT}", nullptr},
      {"escaped dollar then reference", "$$${env:QCFG_PORT}", "$4317", nullptr},
      {"nested reference", "${env:${env:QCFG_NAME}}", Value(port), nullptr},
      {"self reference", "${env:QCFG_SELF}", Value(), "too many recursive expansions"},
      {"env default", "${env:QCFG_UNSET:-localhost}", "localhost", nullptr},
      {"default on a scheme-less reference", "${QCFGHOST:-localhost}", Value(),
       "scheme \"QCFGHOST\" is not supported for uri \"QCFGHOST:-localhost\""},
      {"one-letter scheme", "${H:-x}", Value(), "invalid uri: \"H:-x\""},
      {"whole reference to a map", "${env:QCFG_MAP}", Value(ExpandedValue{Value(Value::Map{{"a", "b"}}), "a: b"}),
       nullptr},
      {"embedded reference to a map", "x ${env:QCFG_MAP}", "x a: b", nullptr},
      {"whole reference to a list", "${env:QCFG_LIST}", Value(ExpandedValue{Value(Value::List{"a", "b"}), "[a, b]"}),
       nullptr},
      {"closing brace before a reference", "{\"a\": 1} } ${env:QCFG_PORT}", "{\"a\": 1} } 4317", nullptr},
      {"trailing blank makes it embedded", "${env:QCFG_PORT} ", "4317 ", nullptr},
      {"same reference twice", "${env:QCFG_PORT}-${env:QCFG_PORT}", "4317-4317", nullptr},
      {"dollar inside a reference", "${env:A$B}", Value(), "the uri \"env:A$B\" contains unsupported characters ('$')"},
      {"fetched text loses one dollar of $$", "${env:QCFG_DOLLARS}", "x$y", nullptr},
      {"unset variable is null", "${env:QCFG_UNSET}", Value(ExpandedValue{Value(), ""}), nullptr},
      {"empty default is empty text", "${env:QCFG_UNSET:-}", "", nullptr},
      {"numeric default is typed", "${env:QCFG_UNSET:-8080}", Value(ExpandedValue{Value(8080), "8080"}), nullptr},
      {"default may hold :-", "${env:QCFG_UNSET:-a:-b}", "a:-b", nullptr},
      {"invalid variable name", "${env:1ABC}", Value(),
       "environment variable \"1ABC\" has invalid name: must match regex ^[a-zA-Z_][a-zA-Z0-9_]*$"},
      {"references inside lists and maps", Value(Value::List{"${env:QCFG_PORT}", Value::Map{{"k", "p${QCFG_PORT}"}}}),
       Value(Value::List{Value(port), Value::Map{{"k", "p4317"}}}), nullptr},
      {"non-text values pass", Value(12), Value(12), nullptr},
  };
  for (const ExpandCase& c : cases) {
    // Puts the row's name into every failure message below, since all rows share the same
    // assertions.
    SCOPED_TRACE(c.name);
    Result<Value> got = ResolveOne(c.input);
    if (c.want_error != nullptr) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want) << DefaultString(*got);
  }
}

TEST(ExpansionTest, WithoutDefaultSchemeBareNamesStayText) {
  EnvGuard env;
  env.Set("QCFG_PORT", "4317");
  // The bare name must not only survive but also not stop the search: the reference after it is
  // still expanded.
  Result<Value> got = ResolveOne("${QCFG_PORT} and ${env:QCFG_PORT}", "");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, Value("${QCFG_PORT} and 4317"));
}

TEST(ExpansionTest, PassLimitIsExactlyAThousand) {
  // count-N changes the value in N+1 passes; the pass after confirms it.
  Result<Value> ok = ResolveOne("${mem:count-998}");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(*ok, Value("done"));

  // count-998 needs 999 changing passes and is confirmed by the thousandth. count-999 is still
  // changing on the thousandth, so no pass is left to confirm it.
  Result<Value> too_many = ResolveOne("${mem:count-999}");
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error().Message(), "too many recursive expansions");
}

TEST(ExpansionTest, SelfDoublingReferenceFailsInsteadOfExhaustingMemory) {
  EnvGuard env;
  env.Set("QCFG_DOUBLE", "${env:QCFG_DOUBLE}${env:QCFG_DOUBLE}");
  // Each reference brings in text with two more, so the text grows instead of merely repeating.
  // The byte budget ends this before the pass limit does, as the expected message shows.
  Result<Value> got = ResolveOne("${env:QCFG_DOUBLE}${env:QCFG_DOUBLE}");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(),
            "expanding ${env:QCFG_DOUBLE}: expansion exceeds the limit of 16777216 bytes for the whole configuration");

  // A list that holds its own reference twice is found on the next pass.
  env.Set("QCFG_DOUBLE_LIST", "[\"${env:QCFG_DOUBLE_LIST}\", \"${env:QCFG_DOUBLE_LIST}\"]");
  Result<Value> list = ResolveOne("${env:QCFG_DOUBLE_LIST}");
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().Message(), "too many recursive expansions: \"env:QCFG_DOUBLE_LIST\" refers to itself");
}

// The size budget covers everything expansion writes in one Resolve, counted
// before it is written: neither one value repeating a reference nor many
// values each under any per-value bound can take more.
TEST(ExpansionTest, OneBudgetForTheWholeConfiguration) {
  EnvGuard env;
  // 102400 bytes, so the budget of 16777216 has room for at most 163 fetched copies (163 x 102400
  // = 16691200), before counting anything else that is written.
  const std::string big(100 * 1024, 'x');
  env.Set("QCFG_BIG", big.c_str());
  const std::string over =
      "expanding ${env:QCFG_BIG}: expansion exceeds the limit of 16777216 bytes for the whole configuration";

  std::string repeated;
  // Fully expanded this would be about 10 GB, so the failure has to come before the text is built.
  for (int i = 0; i < 100000; ++i) repeated += "${env:QCFG_BIG}";
  Result<Value> one = ResolveOne(repeated);
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error().Message(), over);

  // Builds a configuration of n separate values, each a single reference to the large variable.
  // The outer "root" is a configuration key; the "root" in the provider's map below is only the
  // name it is fetched by.
  auto keys = [](int n) {
    Value::Map m;
    for (int i = 0; i < n; ++i) m.emplace("k" + std::to_string(i), Value("${env:QCFG_BIG}"));
    return Value(Value::Map{{"root", Value(std::move(m))}});
  };
  MemProvider many({{"root", keys(10000)}});
  Result<Conf> all = MakeResolver({"mem:root"}, &many)->Resolve(Context::Background());
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().Message(), over);

  // Well under the budget, the same references resolve.
  MemProvider some({{"root", keys(50)}});
  Result<Conf> fits = MakeResolver({"mem:root"}, &some)->Resolve(Context::Background());
  ASSERT_TRUE(fits.ok()) << fits.error().Message();
  EXPECT_EQ(fits->Get("root::k49"), Value(big));
  // The angle brackets make the reference embedded, so this also covers the text rebuilt around a
  // fetched value.
  Result<Value> spliced = ResolveOne("<${env:QCFG_BIG}>");
  ASSERT_TRUE(spliced.ok()) << spliced.error().Message();
  EXPECT_EQ(*spliced, Value("<" + big + ">"));

  // A smaller budget (for tests and fuzzing) is kept the same way.
  ResolverSettings small;
  small.uris = {"yaml:k: <${env:QCFG_BIG}>"};
  small.provider_factories = {envprovider::NewFactory(), yamlprovider::NewFactory()};
  // Far below the 102400 bytes of the variable, so its first use already goes over.
  small.max_expanded_size = 1000;
  Result<Conf> tight = (*NewResolver(small))->Resolve(Context::Background());
  ASSERT_FALSE(tight.ok());
  EXPECT_EQ(tight.error().Message(),
            "expanding ${env:QCFG_BIG}: expansion exceeds the limit of 1000 bytes for the whole configuration");
}

// Nesting is bounded over the expanded tree, not per fetched value: values
// that each parse within the YAML depth limit cannot be stacked past it.
TEST(ExpansionTest, DepthLimitBoundsTheExpandedTree) {
  EnvGuard env;
  // nested(2, "x") gives "[[x]]".
  auto nested = [](size_t depth, const std::string& inner) {
    return std::string(depth, '[') + inner + std::string(depth, ']');
  };
  // Once a crash: every pass nested the value 990 lists deeper.
  env.Set("QCFG_NEST_SELF", nested(990, "\"${env:QCFG_NEST_SELF}\"").c_str());
  Result<Value> self = ResolveOne("${env:QCFG_NEST_SELF}");
  ASSERT_FALSE(self.ok());
  EXPECT_EQ(self.error().Message(), "too many recursive expansions: \"env:QCFG_NEST_SELF\" refers to itself");

  // The value sits in one map ("v"), then 499 lists, then the fetched value.
  env.Set("QCFG_OUTER", nested(499, "\"${env:QCFG_INNER}\"").c_str());
  env.Set("QCFG_INNER", nested(500, "x").c_str());
  Result<Value> at_limit = ResolveOne("${env:QCFG_OUTER}");
  ASSERT_TRUE(at_limit.ok()) << at_limit.error().Message();

  // One list more makes 1001. The error names the inner reference, because it is that value which
  // crosses the limit, although it parses well within it on its own.
  env.Set("QCFG_INNER", nested(501, "x").c_str());
  Result<Value> over = ResolveOne("${env:QCFG_OUTER}");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(), "expanding ${env:QCFG_INNER}: expanded value exceeds the maximum depth of 1000");
}

// A list or map that holds, at any depth, the reference it was fetched by
// would grow on every pass; it fails at once instead of after a thousand
// ever larger passes.
TEST(ExpansionTest, ValuesThatIncludeThemselvesFailAtOnce) {
  MemProvider mem({});
  // "self" contains itself directly; "a" and "b" contain each other. "common" is used in two
  // places below and leads on to "leaf", but nothing leads back to it.
  mem.texts = {
      {"self", "k: ${mem:self}"},      {"a", "b: ${mem:b}"}, {"b", "[\"${mem:a}\"]"},
      {"common", "leaf: ${mem:leaf}"}, {"leaf", "1"},
  };
  // "mem:root" is not served by this provider. It only satisfies the rule that settings name a
  // URI, as this resolver is used for ExpandValueRecursively alone.
  auto r = MakeResolver({"mem:root"}, &mem);
  for (const char* key : {"self", "a"}) {
    mem.calls = 0;
    Result<Value> got = r->ExpandValueRecursively(Context::Background(), Value(std::string("${mem:") + key + "}"));
    ASSERT_FALSE(got.ok()) << key;
    EXPECT_EQ(got.error().Message(),
              std::string("too many recursive expansions: \"mem:") + key + "\" refers to itself");
    // Starting from "a", the fetches of "a" and "b" are enough to meet "a" again. The bound is
    // kept small to show that no long run of passes comes before the error.
    EXPECT_LE(mem.calls, 3) << key;
  }
  // The same value fetched in several places is no cycle.
  Result<Value> shared = r->ExpandValueRecursively(
      Context::Background(), Value(Value::List{"${mem:common}", Value::Map{{"again", "${mem:common}"}}}));
  ASSERT_TRUE(shared.ok()) << shared.error().Message();

  // A configuration file that includes itself, directly or through another.
  const fstest::TempDir tmp("qcfg-self");
  const std::filesystem::path dir = tmp.Path();
  const std::string a = (dir / "a.yaml").string(), b = (dir / "b.yaml").string();
  // The temporary stream closes at the end of the statement, so the content is on disk before
  // anything resolves it.
  std::ofstream(a) << "receivers:\n  r: ${file:" << a << "}\n";
  std::ofstream(b) << "x: ${file:" << (dir / "c.yaml").string() << "}\n";
  std::ofstream(dir / "c.yaml") << "y: [\"${file:" << b << "}\"]\n";
  // The reference named is the first one met again.
  for (const auto& [file, named] : {std::pair{a, a}, std::pair{b, (dir / "c.yaml").string()}}) {
    // Loading a file as a source does not count as a reference to it. Starting at b.yaml, the
    // reference to c.yaml is followed, then the one back to b.yaml, and inside that the reference
    // to c.yaml appears a second time, so c.yaml is named and not b.yaml.
    Result<Conf> got = MakeResolver({"file:" + file}, nullptr)->Resolve(Context::Background());
    ASSERT_FALSE(got.ok()) << file;
    EXPECT_EQ(got.error().Message(), "too many recursive expansions: " + Quote("file:" + named) + " refers to itself");
  }
}

TEST(ExpansionTest, FindURI) {
  // Stays empty, since FindURI only scans text and fetches nothing.
  MemProvider mem({});
  auto with_default = MakeResolver({"mem:x"}, &mem, "env");
  auto without = MakeResolver({"mem:x"}, &mem, "");
  struct Case {
    const char* text;
    const char* want;
    const char* want_without_default;
  } cases[] = {
      {"${env:A}", "${env:A}", "${env:A}"},
      {"${env:${env:B}}", "${env:B}", "${env:B}"},
      {"} ${A}", "${A}", ""},
      {"$${env:A} ${env:B}", "${env:B}", "${env:B}"},
      {"$$${env:A}", "${env:A}", "${env:A}"},
      {"no reference }", "", ""},
  };
  // The innermost reference comes first, because the outer one is not complete until its inside is
  // known. A stray "}" before a reference and an escaped "$${" are passed over in the search.
  for (const Case& c : cases) {
    EXPECT_EQ(with_default->FindURI(c.text), c.want) << c.text;
    EXPECT_EQ(without->FindURI(c.text), c.want_without_default) << c.text;
  }
}

TEST(ResolverTest, SettingsAreChecked) {
  auto make = [](ResolverSettings s) { return NewResolver(std::move(s)); };
  auto env = envprovider::NewFactory();
  // Makes a provider that claims any scheme, to register invalid or duplicate ones. The resolver
  // owns this provider directly, as the test has no need to look at it later.
  auto named = [](std::string scheme) {
    return NewProviderFactory(
        [scheme](const ProviderSettings&) { return std::unique_ptr<Provider>(new MemProvider({}, scheme)); });
  };
  struct Case {
    ResolverSettings s;
    std::string want;
  };
  // Each row gives only the first six settings; max_expanded_size keeps its default.
  std::vector<Case> cases;
  cases.push_back(
      {ResolverSettings{{}, {env}, "", {}, {}, {}}, "invalid 'cfgmap.ResolverSettings' configuration: no URIs"});
  cases.push_back({ResolverSettings{{"env:A"}, {}, "", {}, {}, {}},
                   "invalid 'cfgmap.ResolverSettings' configuration: no Providers"});
  cases.push_back(
      {ResolverSettings{{"env:A"}, {named("1")}, "", {}, {}, {}}, "invalid 'cfgmap.Provider' scheme \"1\""});
  cases.push_back(
      {ResolverSettings{{"env:A"}, {env, named("env")}, "", {}, {}, {}}, "duplicate 'cfgmap.Provider' scheme \"env\""});
  cases.push_back({ResolverSettings{{"env:A"}, {env}, "file", {}, {}, {}},
                   "invalid 'cfgmap.ResolverSettings' configuration: DefaultScheme not found in providers list"});
  cases.push_back({ResolverSettings{{"foo:bar"}, {env}, "", {}, {}, {}}, "unsupported scheme on URI \"foo:bar\""});
  cases.push_back({ResolverSettings{{"1x:bar"}, {env}, "", {}, {}, {}}, "invalid uri: \"1x:bar\""});
  for (Case& c : cases) {
    // The settings are moved out of the row, so only c.want may be used after this.
    auto r = make(std::move(c.s));
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // A scheme that merely contains a valid run is accepted.
  EXPECT_TRUE(make(ResolverSettings{{"env:A"}, {env, named("-ab")}, "", {}, {}, {}}).ok());
}

TEST(ResolverTest, PathsWithoutSchemeGoToTheFileProvider) {
  // "C:" looks like a scheme but is a single letter, which is too short for one, so the Windows
  // path is treated as a path.
  for (const char* uri : {"config.yaml", "C:\\agent\\config.yaml", "file:config.yaml"}) {
    // Takes the place of the file provider and holds nothing, so its "no value" error reports the
    // path it was handed.
    MemProvider files({}, "file");
    ResolverSettings s;
    s.uris = {uri};
    s.provider_factories = {Share(&files)};
    auto r = NewResolver(std::move(s));
    ASSERT_TRUE(r.ok()) << uri;
    Result<Conf> c = (*r)->Resolve(Context::Background());
    ASSERT_FALSE(c.ok());
    std::string want_uri = std::string(uri).rfind("file:", 0) == 0 ? uri : "file:" + std::string(uri);
    // Drops the five characters of "file:", leaving what the provider sees as its key.
    std::string key = want_uri.substr(5);
    EXPECT_EQ(c.error().Message(), "cannot retrieve the configuration: no value " + key) << uri;
  }
}

TEST(ResolverTest, MergesSourcesInOrderAndKeepsTheUnexpandedMap) {
  EnvGuard env;
  env.Set("QCFG_PORT", "4317");
  // Three forms of source: a file URI, a bare path and inline YAML, whose "::" key stands for
  // nested maps. The later ones override the earlier ones.
  auto r = MakeResolver(
      {"file:" + TestData("base.yaml"), TestData("override.yaml"), "yaml:exporters::debug::verbosity: detailed"},
      nullptr);
  // Before the first Resolve there is no merged map to return.
  EXPECT_FALSE(r->UnexpandedConf().has_value());
  Result<Conf> c = r->Resolve(Context::Background());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->Get("receivers::otlp::endpoint"), Value("localhost:4317"));
  EXPECT_EQ(c->Get("receivers::otlp::port"), Value(1234));
  EXPECT_EQ(c->Get("receivers::otlp::list"), Value(Value::List{"c"}));
  EXPECT_EQ(c->Get("receivers::otlp::literal"), Value("$HOME"));
  EXPECT_EQ(c->Get("exporters::debug::verbosity"), Value("detailed"));

  std::optional<Conf> raw = r->UnexpandedConf();
  ASSERT_TRUE(raw.has_value());
  // The copy is taken before expansion, so references and doubled dollars appear here as written:
  // "$$HOME", against "$HOME" in the result above.
  EXPECT_EQ(raw->Get("receivers::otlp::endpoint"), Value("localhost:${env:QCFG_PORT}"));
  EXPECT_EQ(raw->Get("receivers::otlp::literal"), Value("$$HOME"));
}

TEST(ResolverTest, SourceErrors) {
  // Content that is not valid YAML is kept as a string with the parser's reason attached, so it
  // fails only when a Conf is asked of it. A file that cannot be read fails earlier and carries
  // the "cannot retrieve the configuration" lead.
  struct Case {
    std::string uri;
    std::string want_prefix;
  } cases[] = {
      {"file:" + TestData("word.yaml"),
       "file:" + TestData("word.yaml") + ": retrieved value (type=string) cannot be used as a Conf"},
      {"file:" + TestData("invalid.yaml"),
       "file:" + TestData("invalid.yaml") +
           ":4:8: retrieved value (type=string) cannot be used as a Conf: assuming string type since contents are "
           "not valid YAML: yaml: line 4"},
      {"file:" + TestData("duplicate.yaml"),
       "file:" + TestData("duplicate.yaml") +
           ": retrieved value (type=string) cannot be used as a Conf: assuming string type since contents are not "
           "valid YAML: yaml: line 5: mapping key \"receivers\" already defined at line 1"},
      {"file:/nonexistent/agent.yaml",
       "cannot retrieve the configuration: unable to read the file file:/nonexistent/agent.yaml: open "
       "/nonexistent/agent.yaml: No such file or directory"},
  };
  for (const Case& c : cases) {
    auto r = MakeResolver({c.uri}, nullptr);
    Result<Conf> got = r->Resolve(Context::Background());
    ASSERT_FALSE(got.ok()) << c.uri;
    // Only the beginning is compared, which leaves the end of the message open.
    EXPECT_THAT(got.error().Message(), StartsWith(c.want_prefix));
  }
  // The exact word case carries no hint.
  auto r = MakeResolver({"file:" + TestData("word.yaml")}, nullptr);
  EXPECT_EQ(r->Resolve(Context::Background()).error().Message(),
            "file:" + TestData("word.yaml") + ": retrieved value (type=string) cannot be used as a Conf");
}

TEST(ResolverTest, HostileSourcesFailWithTheirReason) {
  const std::string dir = std::filesystem::temp_directory_path().string();
  // Starts with a complete, valid map, so the parser must go on to the junk after it and not
  // accept the first part.
  const std::string garbage = "{receivers: {r: {endpoint: x}}} ]]] not yaml {{{";
  // A file named in a reference reports the provider's error as it is; the same kind of failure on
  // a source URI gets "cannot retrieve the configuration: " in front. /dev/zero has no end, so it
  // has to be refused and not read through.
  struct Case {
    std::string uri;
    std::string want;
  } cases[] = {
      {"yaml:k: ${file:/dev/zero}", "unable to read the file file:/dev/zero: read /dev/zero: not a regular file"},
      {"yaml:k: ${file:}", "unable to read the file file:: read .: Is a directory"},
      {"yaml:k: ${file:/proc/self/mem}",
       "unable to read the file file:/proc/self/mem: read /proc/self/mem: Input/output error"},
      {"file:" + dir,
       "cannot retrieve the configuration: unable to read the file file:" + dir + ": read " + dir + ": Is a directory"},
      {"yaml:" + garbage, "yaml:" + garbage +
                              ": retrieved value (type=string) cannot be used as a Conf: assuming string type since "
                              "contents are not valid YAML: yaml: line 1: did not find expected <document start>"},
  };
  for (const Case& c : cases) {
    Result<Conf> got = MakeResolver({c.uri}, nullptr)->Resolve(Context::Background());
    ASSERT_FALSE(got.ok()) << c.uri;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(ResolverTest, EmptyFileIsAnEmptyConfiguration) {
  auto r = MakeResolver({"file:" + TestData("empty.yaml")}, nullptr);
  Result<Conf> c = r->Resolve(Context::Background());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // An empty file parses to null, yet the result must be a real configuration without keys, not a
  // nil one.
  EXPECT_FALSE(c->IsNil());
  EXPECT_TRUE(c->AllKeys().empty());
}

TEST(ResolverTest, ConvertersRunInOrder) {
  // Appends its key to the text under "order", so the final value records the sequence of calls:
  // "x" then "y" gives "xy", the reverse would give "yx".
  struct Add final : Converter {
    std::string key;
    explicit Add(std::string k) : key(std::move(k)) {}
    Error Convert(const Context&, Conf& c) override {
      if (key == "fail") return Error::New("boom");
      return c.Merge(Conf::NewFromStringMap(
          Value::Map{{"order", Value(c.Get("order").IsNull() ? key : c.Get("order").str() + key)}}));
    }
  };
  auto conv = [](std::string k) {
    return NewConverterFactory([k](const ConverterSettings&) { return std::unique_ptr<Converter>(new Add(k)); });
  };
  ResolverSettings s;
  s.uris = {"yaml:a: 1"};
  s.provider_factories = {yamlprovider::NewFactory()};
  s.converter_factories = {conv("x"), conv("y")};
  // s is passed by copy, so it can be used again below with other converters.
  auto r = NewResolver(s);
  ASSERT_TRUE(r.ok());
  Result<Conf> c = (*r)->Resolve(Context::Background());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Get("order"), Value("xy"));

  s.converter_factories = {conv("fail")};
  auto bad = NewResolver(s);
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ((*bad)->Resolve(Context::Background()).error().Message(), "cannot convert the cfgmap.Conf: boom");
}

TEST(ResolverTest, CloseFunctionsRunOnNextResolveAndShutdown) {
  MemProvider mem({{"root", Value(Value::Map{{"a", 1}})}});
  // Must be set before the first Resolve, as the provider attaches a close function only when an
  // error is present at fetch time.
  mem.close_error = Error::New("close failed");
  mem.shutdown_error = Error::New("shutdown failed");
  auto r = MakeResolver({"mem:root"}, &mem);
  ASSERT_TRUE(r->Resolve(Context::Background()).ok());
  // Closing the values of the previous round comes before new ones are used, so this call fails
  // although the source itself is fine.
  Result<Conf> again = r->Resolve(Context::Background());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "cannot close previous watch: close failed");

  // The failed close is not tried again, so this call succeeds and leaves a new close function for
  // Shutdown.
  ASSERT_TRUE(r->Resolve(Context::Background()).ok());
  Error err = r->Shutdown(Context::Background());
  // A close error does not stop the shutdown: the providers are still shut down, both errors are
  // joined in that order, and the queue is closed all the same.
  EXPECT_EQ(err.Message(), "close failed; shutdown failed");
  EXPECT_TRUE(r->Watch().Closed());
}

TEST(ResolverTest, ProviderChangesReachTheWatchQueue) {
  MemProvider mem({{"root", Value(Value::Map{{"a", 1}})}});
  auto r = MakeResolver({"mem:root"}, &mem);
  ASSERT_TRUE(r->Resolve(Context::Background()).ok());
  ASSERT_TRUE(mem.last_watcher);
  Error watch_err = Error::New("watch ended");
  // The queue holds one entry, so this event waits there until the Pop below takes it.
  mem.last_watcher(ChangeEvent{watch_err});
  std::optional<Error> got = r->Watch().Pop();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, watch_err);
  // An Error converts to true when it holds a failure, so false here means success.
  ASSERT_FALSE(r->Shutdown(Context::Background()));
  // Once closed and empty, the queue returns no value, which tells a reader that no more changes
  // will come.
  EXPECT_FALSE(r->Watch().Pop().has_value());
}

// Checks how fetched text gets its type. Text that is a YAML string is kept whole, with its
// quotes, blanks and comment, while numbers, booleans, lists and maps are parsed. Only a map or
// null can serve as a Conf.
TEST(RetrievedTest, YamlTyping) {
  struct Case {
    std::string text;
    Value raw;
    bool conf_ok;
  } cases[] = {
      {"", Value(), true},
      {"a: 1", Value(Value::Map{{"a", 1}}), true},
      {"'quoted' # comment", Value("'quoted' # comment"), false},
      {"  word  ", Value("  word  "), false},
      {"42", Value(42), false},
      {"true", Value(true), false},
      {"[1, x]", Value(Value::List{1, "x"}), false},
  };
  for (const Case& c : cases) {
    Result<Retrieved> r = NewRetrievedFromYAML(c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(r->AsRaw(), c.raw) << c.text;
    EXPECT_EQ(r->AsConf().ok(), c.conf_ok) << c.text;
    ASSERT_TRUE(r->AsString().ok());
    // The source text comes back unchanged whatever type was parsed from it.
    EXPECT_EQ(*r->AsString(), c.text);
  }
  Result<Retrieved> bad = NewRetrieved(Value(Plain(uint64_t{1})));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "unsupported type=uint64 for retrieved config, ensure that values are wrapped in quotes");
  // Made from a bare number with no source text, so AsString has to fail: 3 could have been
  // written in more than one way.
  Result<Retrieved> num = NewRetrieved(Value(3));
  ASSERT_TRUE(num.ok());
  EXPECT_EQ(num->AsString().error().Message(), "retrieved value does not have unambiguous string representation: 3");
  EXPECT_EQ(num->AsConf().error().Message(), "retrieved value (type=int) cannot be used as a Conf");
}

}  // namespace
}  // namespace quarnel::cfgmap
