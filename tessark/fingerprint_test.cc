#include "tessark/fingerprint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cfgmap/yaml.h"
#include "tessark/testdata/test_components.h"

namespace quarnel::tessark {
namespace {

cfgmap::Conf ConfOfYAML(const std::string& yaml) {
  Result<cfgmap::Value> v = cfgmap::ParseYAML(yaml);
  if (!v.ok()) ADD_FAILURE() << v.error().Message();
  Plain p = v.ok() ? v->ToPlain() : Plain();
  return p.IsMap() ? cfgmap::Conf::NewFromStringMap(p.AsMap()) : cfgmap::Conf::New();
}

struct Fp {
  ConfigFingerprint fp;
  Config cfg;
};

Fp FingerprintOf(const std::string& yaml) {
  cfgmap::Conf conf = ConfOfYAML(yaml);
  Result<Factories> f = testing::TestFactories();
  Result<Config> cfg = Unmarshal(conf, *f);
  EXPECT_TRUE(cfg.ok()) << cfg.error().Message();
  Result<ConfigFingerprint> fp = FingerprintForPartialReload(conf, *cfg);
  EXPECT_TRUE(fp.ok()) << fp.error().Message();
  return {fp.ok() ? *fp : ConfigFingerprint{}, cfg.ok() ? *cfg : Config{}};
}

constexpr char kBase[] = R"(receivers:
  testrcv: {endpoint: a}
  testrcv/2: {endpoint: b}
processors:
  testproc: {label: x}
  testproc/2: {label: y}
exporters:
  testexp: {}
connectors:
  testconn: {}
service:
  telemetry: {logs: {level: info}}
  pipelines:
    logs:
      receivers: [testrcv, testconn]
      processors: [testproc, testproc/2]
      exporters: [testexp]
    logs/2:
      receivers: [testrcv/2]
      exporters: [testexp, testconn]
)";

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  size_t pos = s.find(from);
  EXPECT_NE(pos, std::string::npos) << from;
  if (pos != std::string::npos) s.replace(pos, from.size(), to);
  return s;
}

TEST(FingerprintTest, ReceiversOnlyChangedTable) {
  const Fp base = FingerprintOf(kBase);
  struct Case {
    std::string name;
    std::string yaml;
    bool receivers_only;
    std::vector<std::string> changed;  // receivers whose hash differs
  };
  const std::vector<Case> cases = {
      {"unchanged", kBase, true, {}},
      {"receiver endpoint", Replace(kBase, "endpoint: a", "endpoint: c"), true, {"testrcv"}},
      {"receiver added and listed",
       Replace(Replace(kBase, "  testrcv/2: {endpoint: b}\n", "  testrcv/2: {endpoint: b}\n  testrcv/3: {}\n"),
               "[testrcv/2]", "[testrcv/2, testrcv/3]"),
       true,
       {}},
      {"plain receivers reordered", Replace(kBase, "[testrcv, testconn]", "[testconn, testrcv]"), true, {}},
      {"processor setting", Replace(kBase, "label: x", "label: z"), false, {}},
      {"processors swapped", Replace(kBase, "[testproc, testproc/2]", "[testproc/2, testproc]"), false, {}},
      {"exporters changed", Replace(kBase, "[testexp, testconn]", "[testconn, testexp]"), false, {}},
      {"telemetry changed", Replace(kBase, "level: info", "level: debug"), false, {}},
      {"connector removed from receivers", Replace(kBase, "[testrcv, testconn]", "[testrcv]"), false, {}},
      {"pipeline added",
       std::string(kBase) + "    traces:\n      receivers: [testrcv]\n      exporters: [testexp]\n",
       false,
       {}},
      {"pipeline renamed", Replace(kBase, "    logs/2:", "    logs/3:"), false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fp next = FingerprintOf(c.yaml);
    auto is_connector = [&](const component::ID& id) { return next.cfg.connectors.count(id) != 0; };
    EXPECT_EQ(ReceiversOnlyChanged(base.fp, is_connector, next.fp), c.receivers_only);
    std::vector<std::string> changed;
    for (const auto& [id, h] : base.fp.receiver_hashes) {
      auto it = next.fp.receiver_hashes.find(id);
      if (it != next.fp.receiver_hashes.end() && it->second != h) changed.push_back(id.String());
    }
    if (c.receivers_only) {
      EXPECT_EQ(changed, c.changed);
    }
  }
}

TEST(FingerprintTest, ExtensionsOrderForcesFullReload) {
  ConfigFingerprint a{.extensions = {component::MustNewID("x"), component::MustNewID("y")}};
  ConfigFingerprint b{.extensions = {component::MustNewID("y"), component::MustNewID("x")}};
  auto none = [](const component::ID&) { return false; };
  EXPECT_FALSE(ReceiversOnlyChanged(a, none, b));
  EXPECT_TRUE(ReceiversOnlyChanged(a, none, a));
}

// Not-a-number and infinite values hash (as their text) instead of making
// every start with both partial-reload gates fail.
TEST(FingerprintTest, NonFiniteValuesHashDeterministically) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  Result<uint64_t> a = HashValue(Plain(Plain::Map{{"x", nan}}));
  Result<uint64_t> b = HashValue(Plain(Plain::Map{{"x", nan}}));
  Result<uint64_t> c = HashValue(Plain(Plain::Map{{"x", 1.5}}));
  Result<uint64_t> d = HashValue(Plain(Plain::Map{{"x", inf}}));
  Result<uint64_t> e = HashValue(Plain(Plain::Map{{"x", -inf}}));
  ASSERT_TRUE(a.ok() && b.ok() && c.ok() && d.ok() && e.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
  EXPECT_NE(*d, *e);
  EXPECT_NE(*a, *d);

  const Fp with_nan = FingerprintOf(Replace(kBase, "  testrcv/2: {endpoint: b}\n", "  testrcv/2: {ratio: .nan}\n"));
  EXPECT_EQ(with_nan.fp.receiver_hashes.size(), 2u);
}

TEST(FingerprintTest, HashIsFnv1aOverSortedCompactJSON) {
  // FNV-1a of the bytes {"a":1,"b":[true,null]} (keys sorted whatever the
  // insertion order).
  uint64_t want = 14695981039346656037ULL;
  for (char ch : std::string(R"({"a":1,"b":[true,null]})")) {
    want ^= static_cast<unsigned char>(ch);
    want *= 1099511628211ULL;
  }
  Plain::Map m;
  m["b"] = Plain::List{true, nullptr};
  m["a"] = 1;
  Result<uint64_t> h = HashValue(Plain(m));
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(*h, want);
}

TEST(FingerprintTest, EntryErrors) {
  Result<std::map<component::ID, uint64_t>> not_map = HashEntriesByID(ConfOfYAML("receivers: [a]\n"), "receivers");
  ASSERT_FALSE(not_map.ok());
  EXPECT_EQ(not_map.error().Message(), "expected a map under \"receivers\", got []interface {}");
  Result<std::map<component::ID, uint64_t>> bad_id = HashEntriesByID(ConfOfYAML("receivers: {\"1x\": {}}\n"),
                                                                     "receivers");
  ASSERT_FALSE(bad_id.ok());
  EXPECT_EQ(bad_id.error().Message().rfind("invalid component id \"1x\" under \"receivers\": ", 0), 0u)
      << bad_id.error().Message();
  Result<std::map<component::ID, uint64_t>> absent = HashEntriesByID(ConfOfYAML("x: 1\n"), "receivers");
  ASSERT_TRUE(absent.ok());
  EXPECT_TRUE(absent->empty());
}

}  // namespace
}  // namespace quarnel::tessark
