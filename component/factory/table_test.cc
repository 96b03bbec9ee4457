/*
 * Tests how factory lists become lookup maps. A table of cases drives MakeFactoryMap through
 * types, aliases and the ways they can collide, comparing either the resulting keys or the exact
 * error text. A second test runs MakeFactories over several kinds at once to show that duplicates
 * are judged within a kind, not across kinds.
 */
#include "component/factory/table.h"

#include <gtest/gtest.h>

namespace quarnel::component::factory {
namespace {

CreateDefaultConfigFunc Default() {
  return {[] { return NewConfig(NoSettings{}); }};
}

// A receiver factory of the type, with the alias when one is given.
std::shared_ptr<receiver::Factory> Receiver(const char* type, const char* alias = nullptr) {
  // Without an alias the field gets a default-constructed Type, which MakeFactoryMap reads as
  // empty and skips, so the factory stands under one key.
  return xreceiver::NewFactory(MustNewType(type), Default(),
                               {.deprecated_type_alias = alias != nullptr ? MustNewType(alias) : Type()});
}

TEST(FactoryMapTest, TypesAliasesAndDuplicates) {
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<receiver::Factory>> factories;
    std::vector<std::string> keys;  // when it succeeds
    const char* err;                // when it fails
  };
  // Shared by several cases, so the last one can list the very same pointer twice.
  auto file_log = Receiver("file_log", "filelog");
  const Case cases[] = {
      {"distinct types", {Receiver("a"), Receiver("b")}, {"a", "b"}, nullptr},
      {"an alias stands beside its type", {file_log, Receiver("otlp")}, {"file_log", "filelog", "otlp"}, nullptr},
      {"the same type twice", {Receiver("a"), Receiver("a")}, {}, "duplicate component factory \"a\""},
      {"an alias naming an earlier type",
       {Receiver("filelog"), file_log},
       {},
       "duplicate component factory \"filelog\" (alias of \"file_log\")"},
      {"a type naming an earlier alias",
       {file_log, Receiver("filelog")},
       {},
       "duplicate component factory \"filelog\""},
      {"the same factory listed twice", {file_log, file_log}, {}, "duplicate component factory \"file_log\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<FactoryMap<receiver::Factory>> m = MakeFactoryMap(c.factories);
    // A null err marks a case that must succeed; the others stop after the message check, as there
    // is no map to read.
    if (c.err != nullptr) {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(m.ok()) << m.error().Message();
    std::vector<std::string> keys;
    // A std::map iterates in key order, so the expected keys are written sorted and not in list
    // order: "file_log" comes before "filelog" because '_' sorts before 'l'.
    for (const auto& [k, f] : *m) keys.push_back(k.String());
    EXPECT_EQ(keys, c.keys);
  }
  Result<FactoryMap<receiver::Factory>> m = MakeFactoryMap<receiver::Factory>({file_log});
  ASSERT_TRUE(m.ok());
  // The alias entry holds the same factory object, not a copy.
  EXPECT_EQ(m->at(MustNewType("filelog")), file_log);
}

TEST(FactoryMapTest, MakeFactoriesFillsEveryKindOrFails) {
  auto p = processor::NewFactory(MustNewType("batch"), Default());
  auto e = extension::NewFactory(
      MustNewType("health_check"), Default(),
      [](const Context&, const extension::Settings&, ConfigPtr) -> Result<std::shared_ptr<extension::Extension>> {
        // Building the table does not create components, so this function is not called here.
        return Error::New("unused");
      },
      StabilityLevel::Alpha);
  Result<Factories> t = MakeFactories({.receivers = {Receiver("otlp")}, .processors = {p}, .extensions = {e}});
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->receivers.size(), 1u);
  EXPECT_EQ(t->processors.at(MustNewType("batch")), p);
  EXPECT_EQ(t->extensions.at(MustNewType("health_check")), e);
  // Kinds left out of the lists end up as empty maps, not as errors.
  EXPECT_TRUE(t->exporters.empty());
  EXPECT_TRUE(t->connectors.empty());

  // The same type under two kinds is no duplicate; one kind's duplicate
  // fails the whole table.
  EXPECT_TRUE(MakeFactories({.receivers = {Receiver("batch")}, .processors = {p}}).ok());
  // The receiver "batch" is accepted as before; the failure comes from listing p twice among the
  // processors.
  Result<Factories> dup = MakeFactories({.receivers = {Receiver("batch")}, .processors = {p, p}});
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().Message(), "duplicate component factory \"batch\"");
}

}  // namespace
}  // namespace quarnel::component::factory
