#include "components/components.h"

#include <gtest/gtest.h>

namespace quarnel::components {
namespace {

// Every entry stands under its factory's type or deprecated alias: a
// factory listed twice, or under a type another factory claims, fails the
// table before anything else reads it.
template <class F>
void ExpectKeyedByTypeOrAlias(const component::factory::FactoryMap<F>& m) {
  for (const auto& [key, f] : m) {
    ASSERT_NE(f, nullptr) << key.String();
    EXPECT_TRUE(key == f->Type() || key == f->DeprecatedAlias()) << key.String();
  }
}

TEST(ComponentsTest, TableBuildsAndIsKeyedByType) {
  Result<component::factory::Factories> t = Components();
  ASSERT_TRUE(t.ok()) << t.error().Message();
  ExpectKeyedByTypeOrAlias(t->receivers);
  ExpectKeyedByTypeOrAlias(t->processors);
  ExpectKeyedByTypeOrAlias(t->exporters);
  ExpectKeyedByTypeOrAlias(t->extensions);
  ExpectKeyedByTypeOrAlias(t->connectors);
  EXPECT_EQ(t->extensions.count(component::MustNewType("file_storage")), 1u);
  EXPECT_EQ(t->processors.count(component::MustNewType("memory_limiter")), 1u);
  EXPECT_EQ(t->processors.count(component::MustNewType("batch")), 1u);
  EXPECT_EQ(t->processors.count(component::MustNewType("resource")), 1u);
  // No connector is part of this distribution.
  EXPECT_TRUE(t->connectors.empty());
}

}  // namespace
}  // namespace quarnel::components
