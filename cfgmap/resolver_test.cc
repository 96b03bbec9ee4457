#include "cfgmap/resolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "cfgmap/provider/envprovider.h"
#include "cfgmap/provider/fileprovider.h"
#include "cfgmap/provider/yamlprovider.h"

namespace quarnel::cfgmap {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string TestData(const std::string& name) {
  return (std::filesystem::path(__FILE__).parent_path() / "testdata" / name).string();
}

// Serves fixed values by name ("mem:NAME"), and counts down "mem:count-N"
// to show how many passes an expansion takes.
class MemProvider final : public Provider {
 public:
  explicit MemProvider(std::map<std::string, Value> values, std::string scheme = "mem")
      : values(std::move(values)), scheme(std::move(scheme)) {}
  Result<Retrieved> Retrieve(const Context&, std::string_view uri, const WatcherFunc& w) override {
    calls++;
    if (Error err = CheckURIScheme(uri, scheme)) return err;
    std::string key(uri.substr(scheme.size() + 1));
    last_watcher = w;
    if (key.rfind("count-", 0) == 0) {
      int n = std::stoi(key.substr(6));
      return NewRetrievedFromYAML(n == 0 ? "done" : "${mem:count-" + std::to_string(n - 1) + "}");
    }
    auto it = values.find(key);
    if (it == values.end()) return Errorf("no value {}", key);
    std::vector<RetrievedOption> opts;
    if (close_error) opts.push_back(WithCloseFunc([this](const Context&) { return close_error; }));
    return NewRetrieved(it->second, opts);
  }
  std::string Scheme() const override { return scheme; }
  Error Shutdown(const Context&) override { return shutdown_error; }

  std::map<std::string, Value> values;
  std::string scheme;
  int calls = 0;
  Error close_error;
  Error shutdown_error;
  WatcherFunc last_watcher;
};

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

class EnvGuard {
 public:
  void Set(const char* name, const char* value) {
    names_.push_back(name);
    setenv(name, value, 1);
  }
  ~EnvGuard() {
    for (const auto& n : names_) unsetenv(n.c_str());
  }

 private:
  std::vector<std::string> names_;
};

std::unique_ptr<Resolver> MakeResolver(std::vector<std::string> uris, MemProvider* mem,
                                       std::string default_scheme = "env") {
  ResolverSettings s;
  s.uris = std::move(uris);
  s.provider_factories = {envprovider::NewFactory(), fileprovider::NewFactory(), yamlprovider::NewFactory()};
  if (mem != nullptr) s.provider_factories.push_back(Share(mem));
  s.default_scheme = std::move(default_scheme);
  Result<std::unique_ptr<Resolver>> r = NewResolver(std::move(s));
  if (!r.ok()) ADD_FAILURE() << r.error().Message();
  return r.ok() ? std::move(*r) : nullptr;
}

// Resolves {"v": input} and returns the value under v with expanded values kept.
Result<Value> ResolveOne(const Value& input, const std::string& default_scheme = "env") {
  MemProvider mem({{"root", Value(Value::Map{{"v", input}})}});
  auto r = MakeResolver({"mem:root"}, &mem, default_scheme);
  Result<Conf> c = r->Resolve(Context::Background());
  if (!c.ok()) return c.error();
  return c->UnsanitizedGet("v");
}

struct ExpandCase {
  const char* name;
  Value input;
  Value want;
  const char* want_error;  // exact text, or nullptr
};

TEST(ExpansionTest, WorkedExamples) {
  EnvGuard env;
  env.Set("QCFG_PORT", "4317");
  env.Set("QCFG_NAME", "QCFG_PORT");
  env.Set("QCFG_SELF", "${env:QCFG_SELF}");
  env.Set("QCFG_MAP", "a: b");
  env.Set("QCFG_LIST", "[a, b]");
  env.Set("QCFG_DOLLARS", "x$$y");
  unsetenv("QCFG_UNSET");

  const ExpandedValue port{Value(4317), "4317"};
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
      {"whole reference to a map", "${env:QCFG_MAP}",
       Value(ExpandedValue{Value(Value::Map{{"a", "b"}}), "a: b"}), nullptr},
      {"embedded reference to a map", "x ${env:QCFG_MAP}", "x a: b", nullptr},
      {"whole reference to a list", "${env:QCFG_LIST}",
       Value(ExpandedValue{Value(Value::List{"a", "b"}), "[a, b]"}), nullptr},
      {"closing brace before a reference", "{\"a\": 1} } ${env:QCFG_PORT}", "{\"a\": 1} } 4317", nullptr},
      {"trailing blank makes it embedded", "${env:QCFG_PORT} ", "4317 ", nullptr},
      {"same reference twice", "${env:QCFG_PORT}-${env:QCFG_PORT}", "4317-4317", nullptr},
      {"dollar inside a reference", "${env:A$B}", Value(),
       "the uri \"env:A$B\" contains unsupported characters ('$')"},
      {"fetched text loses one dollar of $$", "${env:QCFG_DOLLARS}", "x$y", nullptr},
      {"unset variable is null", "${env:QCFG_UNSET}", Value(ExpandedValue{Value(), ""}), nullptr},
      {"empty default is empty text", "${env:QCFG_UNSET:-}", "", nullptr},
      {"numeric default is typed", "${env:QCFG_UNSET:-8080}", Value(ExpandedValue{Value(8080), "8080"}),
       nullptr},
      {"default may hold :-", "${env:QCFG_UNSET:-a:-b}", "a:-b", nullptr},
      {"invalid variable name", "${env:1ABC}", Value(),
       "environment variable \"1ABC\" has invalid name: must match regex ^[a-zA-Z_][a-zA-Z0-9_]*$"},
      {"references inside lists and maps", Value(Value::List{"${env:QCFG_PORT}", Value::Map{{"k", "p${QCFG_PORT}"}}}),
       Value(Value::List{Value(port), Value::Map{{"k", "p4317"}}}), nullptr},
      {"non-text values pass", Value(12), Value(12), nullptr},
  };
  for (const ExpandCase& c : cases) {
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
  Result<Value> got = ResolveOne("${QCFG_PORT} and ${env:QCFG_PORT}", "");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, Value("${QCFG_PORT} and 4317"));
}

TEST(ExpansionTest, PassLimitIsExactlyAThousand) {
  // count-N changes the value in N+1 passes; the pass after confirms it.
  Result<Value> ok = ResolveOne("${mem:count-998}");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(*ok, Value("done"));

  Result<Value> too_many = ResolveOne("${mem:count-999}");
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error().Message(), "too many recursive expansions");
}

TEST(ExpansionTest, SelfDoublingReferenceFailsInsteadOfExhaustingMemory) {
  EnvGuard env;
  env.Set("QCFG_DOUBLE", "${env:QCFG_DOUBLE}${env:QCFG_DOUBLE}");
  Result<Value> got = ResolveOne("${env:QCFG_DOUBLE}${env:QCFG_DOUBLE}");
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Message(), HasSubstr("expanded value exceeds the maximum size"));

  // A reference that keeps doubling a list does the same.
  env.Set("QCFG_DOUBLE_LIST", "[\"${env:QCFG_DOUBLE_LIST}\", \"${env:QCFG_DOUBLE_LIST}\"]");
  Result<Value> list = ResolveOne("${env:QCFG_DOUBLE_LIST}");
  ASSERT_FALSE(list.ok());
  EXPECT_THAT(list.error().Message(), HasSubstr("expanded value exceeds the maximum size"));
}

TEST(ExpansionTest, FindURI) {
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
  for (const Case& c : cases) {
    EXPECT_EQ(with_default->FindURI(c.text), c.want) << c.text;
    EXPECT_EQ(without->FindURI(c.text), c.want_without_default) << c.text;
  }
}

TEST(ResolverTest, SettingsAreChecked) {
  auto make = [](ResolverSettings s) { return NewResolver(std::move(s)); };
  auto env = envprovider::NewFactory();
  auto named = [](std::string scheme) {
    return NewProviderFactory([scheme](const ProviderSettings&) {
      return std::unique_ptr<Provider>(new MemProvider({}, scheme));
    });
  };
  struct Case {
    ResolverSettings s;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({ResolverSettings{{}, {env}, "", {}, {}, {}},
                   "invalid 'cfgmap.ResolverSettings' configuration: no URIs"});
  cases.push_back({ResolverSettings{{"env:A"}, {}, "", {}, {}, {}},
                   "invalid 'cfgmap.ResolverSettings' configuration: no Providers"});
  cases.push_back({ResolverSettings{{"env:A"}, {named("1")}, "", {}, {}, {}}, "invalid 'cfgmap.Provider' scheme \"1\""});
  cases.push_back({ResolverSettings{{"env:A"}, {env, named("env")}, "", {}, {}, {}},
                   "duplicate 'cfgmap.Provider' scheme \"env\""});
  cases.push_back({ResolverSettings{{"env:A"}, {env}, "file", {}, {}, {}},
                   "invalid 'cfgmap.ResolverSettings' configuration: DefaultScheme not found in providers list"});
  cases.push_back({ResolverSettings{{"foo:bar"}, {env}, "", {}, {}, {}}, "unsupported scheme on URI \"foo:bar\""});
  cases.push_back({ResolverSettings{{"1x:bar"}, {env}, "", {}, {}, {}}, "invalid uri: \"1x:bar\""});
  for (Case& c : cases) {
    auto r = make(std::move(c.s));
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // A scheme that merely contains a valid run is accepted.
  EXPECT_TRUE(make(ResolverSettings{{"env:A"}, {env, named("-ab")}, "", {}, {}, {}}).ok());
}

TEST(ResolverTest, PathsWithoutSchemeGoToTheFileProvider) {
  for (const char* uri : {"config.yaml", "C:\\agent\\config.yaml", "file:config.yaml"}) {
    MemProvider files({}, "file");
    ResolverSettings s;
    s.uris = {uri};
    s.provider_factories = {Share(&files)};
    auto r = NewResolver(std::move(s));
    ASSERT_TRUE(r.ok()) << uri;
    Result<Conf> c = (*r)->Resolve(Context::Background());
    ASSERT_FALSE(c.ok());
    std::string want_uri = std::string(uri).rfind("file:", 0) == 0 ? uri : "file:" + std::string(uri);
    std::string key = want_uri.substr(5);
    EXPECT_EQ(c.error().Message(), "cannot retrieve the configuration: no value " + key) << uri;
  }
}

TEST(ResolverTest, MergesSourcesInOrderAndKeepsTheUnexpandedMap) {
  EnvGuard env;
  env.Set("QCFG_PORT", "4317");
  auto r = MakeResolver({"file:" + TestData("base.yaml"), TestData("override.yaml"),
                         "yaml:exporters::debug::verbosity: detailed"},
                        nullptr);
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
  EXPECT_EQ(raw->Get("receivers::otlp::endpoint"), Value("localhost:${env:QCFG_PORT}"));
  EXPECT_EQ(raw->Get("receivers::otlp::literal"), Value("$$HOME"));
}

TEST(ResolverTest, SourceErrors) {
  struct Case {
    std::string uri;
    std::string want_prefix;
  } cases[] = {
      {"file:" + TestData("word.yaml"),
       "file:" + TestData("word.yaml") + ": retrieved value (type=string) cannot be used as a Conf"},
      {"file:" + TestData("invalid.yaml"),
       "file:" + TestData("invalid.yaml") +
           ": retrieved value (type=string) cannot be used as a Conf: assuming string type since contents are not "
           "valid YAML: yaml: line 4"},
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
    EXPECT_THAT(got.error().Message(), StartsWith(c.want_prefix));
  }
  // The exact word case carries no hint.
  auto r = MakeResolver({"file:" + TestData("word.yaml")}, nullptr);
  EXPECT_EQ(r->Resolve(Context::Background()).error().Message(),
            "file:" + TestData("word.yaml") + ": retrieved value (type=string) cannot be used as a Conf");
}

TEST(ResolverTest, EmptyFileIsAnEmptyConfiguration) {
  auto r = MakeResolver({"file:" + TestData("empty.yaml")}, nullptr);
  Result<Conf> c = r->Resolve(Context::Background());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_FALSE(c->IsNil());
  EXPECT_TRUE(c->AllKeys().empty());
}

TEST(ResolverTest, ConvertersRunInOrder) {
  struct Add final : Converter {
    std::string key;
    explicit Add(std::string k) : key(std::move(k)) {}
    Error Convert(const Context&, Conf& c) override {
      if (key == "fail") return Error::New("boom");
      return c.Merge(Conf::NewFromStringMap(Value::Map{{"order", Value(c.Get("order").IsNull() ? key : c.Get("order").str() + key)}}));
    }
  };
  auto conv = [](std::string k) {
    return NewConverterFactory([k](const ConverterSettings&) { return std::unique_ptr<Converter>(new Add(k)); });
  };
  ResolverSettings s;
  s.uris = {"yaml:a: 1"};
  s.provider_factories = {yamlprovider::NewFactory()};
  s.converter_factories = {conv("x"), conv("y")};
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
  mem.close_error = Error::New("close failed");
  mem.shutdown_error = Error::New("shutdown failed");
  auto r = MakeResolver({"mem:root"}, &mem);
  ASSERT_TRUE(r->Resolve(Context::Background()).ok());
  Result<Conf> again = r->Resolve(Context::Background());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "cannot close previous watch: close failed");

  ASSERT_TRUE(r->Resolve(Context::Background()).ok());
  Error err = r->Shutdown(Context::Background());
  EXPECT_EQ(err.Message(), "close failed; shutdown failed");
  EXPECT_TRUE(r->Watch().Closed());
}

TEST(ResolverTest, ProviderChangesReachTheWatchQueue) {
  MemProvider mem({{"root", Value(Value::Map{{"a", 1}})}});
  auto r = MakeResolver({"mem:root"}, &mem);
  ASSERT_TRUE(r->Resolve(Context::Background()).ok());
  ASSERT_TRUE(mem.last_watcher);
  Error watch_err = Error::New("watch ended");
  mem.last_watcher(ChangeEvent{watch_err});
  std::optional<Error> got = r->Watch().Pop();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, watch_err);
  ASSERT_FALSE(r->Shutdown(Context::Background()));
  EXPECT_FALSE(r->Watch().Pop().has_value());
}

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
    EXPECT_EQ(*r->AsString(), c.text);
  }
  Result<Retrieved> bad = NewRetrieved(Value(Plain(uint64_t{1})));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "unsupported type=uint64 for retrieved config, ensure that values are wrapped in quotes");
  Result<Retrieved> num = NewRetrieved(Value(3));
  ASSERT_TRUE(num.ok());
  EXPECT_EQ(num->AsString().error().Message(), "retrieved value does not have unambiguous string representation: 3");
  EXPECT_EQ(num->AsConf().error().Message(), "retrieved value (type=int) cannot be used as a Conf");
}

}  // namespace
}  // namespace quarnel::cfgmap
