/*
 * Exercises the operator registry and the key-scoping persister without a real operator: a stub
 * builder takes the place of configurations and an in-memory store that of storage. The first
 * registry test uses a local registry, while the deferred one goes through the process-wide
 * default registry and so shares that state with other tests in the process. The persister test
 * looks into the backing store directly to see the full keys.
 */
#include "lumbra/operator/operator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lumbra/operator/helper/fakes_test.h"

namespace quarnel::operators {
namespace {

// The type is fixed at construction, which lets a test tell which registered constructor made a
// builder. Build and UnmarshalConfig return errors; the text of the latter is matched in the
// deferred test.
class NamedBuilder final : public Builder {
 public:
  explicit NamedBuilder(std::string type) : type_(std::move(type)) {}
  Result<OperatorPtr> Build(const component::TelemetrySettings&) const override {
    return Error::New("not built in this test");
  }
  // Falls back to the type until SetID gives a non-empty id.
  std::string ID() const override { return id_.empty() ? type_ : id_; }
  void SetID(std::string id) override { id_ = std::move(id); }
  std::string Type() const override { return type_; }
  Error UnmarshalConfig(const cfgmap::Conf&) override { return Error::New("not decoded in this test"); }
  Error MarshalConfig(cfgmap::Conf&) const override { return {}; }
  operators::BuilderPtr Clone() const override { return std::make_unique<NamedBuilder>(*this); }

 private:
  std::string type_, id_;
};

TEST(RegistryTest, RegisterAndLookup) {
  Registry r;
  EXPECT_EQ(r.Lookup("json_parser"), nullptr);
  r.Register("json_parser", [] { return std::make_unique<NamedBuilder>("first"); });
  r.Register("json_parser", [] { return std::make_unique<NamedBuilder>("json_parser"); });
  const Constructor* ctor = r.Lookup("json_parser");
  ASSERT_NE(ctor, nullptr);
  BuilderPtr b = (*ctor)();
  EXPECT_EQ(b->Type(), "json_parser");  // the later constructor wins
  EXPECT_EQ(b->ID(), "json_parser");
  b->SetID("mine");
  EXPECT_EQ(b->ID(), "mine");
  EXPECT_EQ(b->Type(), "json_parser");
  EXPECT_EQ(r.Lookup("JSON_PARSER"), nullptr);
}

// A deferred fill of the default registry: not run before the registry is
// used, run once however many threads look up at the same time, and never
// replacing a type registered before it ran.
std::atomic<int> deferred_fills{0};

void FillDeferredTypes() {
  deferred_fills.fetch_add(1);
  Register("deferred_a", [] { return std::make_unique<NamedBuilder>("deferred_a"); });
  Register("deferred_b", [] { return std::make_unique<NamedBuilder>("from fill"); });
}

TEST(RegistryTest, DeferredFillRunsOnceOnFirstLookup) {
  deferred_fills = 0;
  RegisterOnFirstUse(FillDeferredTypes);
  // Takes deferred_b before the fill has run. The fill then registers the same name with a builder
  // whose type is "from fill", which must lose.
  Register("deferred_b", [] { return std::make_unique<NamedBuilder>("registered meanwhile"); });
  EXPECT_EQ(deferred_fills.load(), 0);  // registering does not run it

  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  // Eight lookups race to be the first use. A thread counts a hit only if it sees the fill's type,
  // so found falls short of 8 if one lookup returns while another thread is still filling.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (DefaultRegistry().Lookup("deferred_a") != nullptr) found.fetch_add(1);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(found.load(), 8);  // no lookup overtakes the fill
  EXPECT_EQ(deferred_fills.load(), 1);

  const Constructor* b = DefaultRegistry().Lookup("deferred_b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ((*b)()->Type(), "registered meanwhile");
  EXPECT_EQ(deferred_fills.load(), 1);

  // A configuration decoded afterwards finds the deferred types.
  Config cfg;
  Error err = cfg.UnmarshalYAML("type: deferred_a\n");
  // The text after the colon comes from NamedBuilder::UnmarshalConfig, which shows that the type
  // was found and its builder reached.
  EXPECT_EQ(err.Message(), "unmarshal to deferred_a: not decoded in this test");
  EXPECT_EQ(deferred_fills.load(), 1);
}

TEST(ScopedPersisterTest, PrefixesKeys) {
  helper::testing::MemoryPersister store;
  Context ctx = Context::Background();
  auto a = NewScopedPersister("a", &store);
  auto b = NewScopedPersister("b", &store);
  ASSERT_TRUE(a->Set(ctx, "k", "1").ok());
  ASSERT_TRUE(b->Set(ctx, "k", "2").ok());
  // Compares the whole map, so a stray unprefixed "k" would fail as well.
  EXPECT_EQ(store.data, (std::map<std::string, std::string>{{"a.k", "1"}, {"b.k", "2"}}));
  EXPECT_EQ(a->Get(ctx, "k").value(), "1");
  EXPECT_EQ(b->Get(ctx, "k").value(), "2");
  ASSERT_TRUE(a->Delete(ctx, "k").ok());
  EXPECT_EQ(store.data.count("a.k"), 0u);

  auto s = NewScopedPersister("s.x", &store);
  // Batch rewrites the keys in the caller's vector: "x" becomes "s.x.x" and keeps the prefix after
  // the call. The result of the Get comes back in the value of the same operation.
  std::vector<Operation> ops = {{.key = "x", .value = "v", .kind = Operation::Kind::Set},
                                {.key = "y", .value = "", .kind = Operation::Kind::Get}};
  store.data["s.x.y"] = "read";
  ASSERT_TRUE(s->Batch(ctx, ops).ok());
  EXPECT_EQ(ops[0].key, "s.x.x");
  EXPECT_EQ(ops[1].key, "s.x.y");
  EXPECT_EQ(ops[1].value, "read");
  EXPECT_EQ(store.data["s.x.x"], "v");
}

}  // namespace
}  // namespace quarnel::operators
