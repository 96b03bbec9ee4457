/*
 * Tests the create functions from two sides. The first test hands each listed factory a foreign
 * argument record and then none, and expects the same error text both times. The second parses one
 * nested expression, takes its single-threaded result as the reference and compares the results of
 * concurrent evaluations with it.
 */
#include "tsl/tslfuncs/arguments_check.h"

#include <gtest/gtest.h>

#include <thread>

#include "tsl/tslfuncs/case.h"
#include "tsl/tslfuncs/collections.h"
#include "tsl/tslfuncs/lists.h"
#include "tsl/tslfuncs/strings.h"
#include "tsl/tslfuncs/types.h"
#include "tsl/tslfuncs/values_testing.h"

namespace quarnel::tsl::tslfuncs {
namespace {

using testing::K;

// Every create function refuses an argument record made from another
// parameter table, and a missing one, before it reads a slot.
TEST(FunctionFactories, RefuseAnotherArgumentRecord) {
  // Each factory is paired with the name its error text must carry. The list is kept by hand, so a
  // factory that is not entered here is not covered by this test.
  const std::vector<std::pair<FactoryPtr<K>, std::string>> factories = {
      {NewConcatFactory<K>(), "Concat"},
      {NewSplitFactory<K>(), "Split"},
      {NewSubstringFactory<K>(), "Substring"},
      {NewFormatFactory<K>(), "Format"},
      {NewTrimFactory<K>(), "Trim"},
      {NewTrimPrefixFactory<K>(), "TrimPrefix"},
      {NewTrimSuffixFactory<K>(), "TrimSuffix"},
      {NewHasPrefixFactory<K>(), "HasPrefix"},
      {NewHasSuffixFactory<K>(), "HasSuffix"},
      {NewIndexFactory<K>(), "Index"},
      {NewBoolFactory<K>(), "Bool"},
      {NewDoubleFactory<K>(), "Double"},
      {NewIntFactory<K>(), "Int"},
      {NewStringFactory<K>(), "String"},
      {NewIsBoolFactory<K>(), "IsBool"},
      {NewIsDoubleFactory<K>(), "IsDouble"},
      {NewIsIntFactory<K>(), "IsInt"},
      {NewIsStringFactory<K>(), "IsString"},
      {NewIsMapFactory<K>(), "IsMap"},
      {NewIsListFactory<K>(), "IsList"},
      {NewIsEmptyFactory<K>(), "IsEmpty"},
      {NewLenFactory<K>(), "Len"},
      {NewLogFactory<K>(), "Log"},
      {NewKeysFactory<K>(), "Keys"},
      {NewValuesFactory<K>(), "Values"},
      {NewContainsValueFactory<K>(), "ContainsValue"},
      {NewCoalesceFactory<K>(), "Coalesce"},
      {NewIsInCIDRFactory<K>(), "IsInCIDR"},
      {NewIsValidLuhnFactory<K>(), "IsValidLuhn"},
      {NewToLowerCaseFactory<K>(), "ToLowerCase"},
      {NewToUpperCaseFactory<K>(), "ToUpperCase"},
      {NewToSnakeCaseFactory<K>(), "ToSnakeCase"},
      {NewToCamelCaseFactory<K>(), "ToCamelCase"},
      {NewConvertCaseFactory<K>(), "ConvertCase"},
      {NewSortFactory<K>(), "Sort"},
      {NewSliceToMapFactory<K>(), "SliceToMap"},
      {NewAppendFactory<K>(), "Append"},
      {NewDeleteIndexFactory<K>(), "DeleteIndex"},
  };
  // The record of a function whose one parameter is a Setter: no function
  // here declares that table.
  const std::vector<ParamSpec> foreign = {{"Target", "Setter"}};
  for (const auto& [f, record] : factories) {
    Arguments args(foreign);
    const std::string want = record + "Factory args must be of type *" + record + "Arguments";
    Result<ExprFunc<K>> made = f->CreateFunction(FunctionContext{}, &args);
    // ASSERT rather than EXPECT, because the next line reads error(), which needs a failed result.
    // The streamed name tells which factory of the loop broke.
    ASSERT_FALSE(made.ok()) << f->Name();
    EXPECT_EQ(made.error().Message(), want) << f->Name();
    // A null record must give the same text as a foreign one, so the check has to test the pointer
    // before it looks at the table.
    made = f->CreateFunction(FunctionContext{}, nullptr);
    ASSERT_FALSE(made.ok()) << f->Name();
    EXPECT_EQ(made.error().Message(), want) << f->Name();
    EXPECT_FALSE(f->Experimental()) << f->Name();
  }
}

// One bound expression evaluated from 8 threads at once, each on its own
// record, gives what one thread gets.
TEST(FunctionFactories, BoundCallsFromManyThreads) {
  Parser<K> p = testing::ParserWith({NewConcatFactory<K>(), NewFormatFactory<K>(), NewToSnakeCaseFactory<K>(),
                                     NewStringFactory<K>(), NewLenFactory<K>(), NewSortFactory<K>(),
                                     NewIsInCIDRFactory<K>(), NewKeysFactory<K>(), NewSplitFactory<K>(),
                                     NewToUpperCaseFactory<K>(), NewSliceToMapFactory<K>()});
  // Concat joins five parts with "|": the snake-cased literal, the length of the list, the list
  // sorted in descending order, the CIDR test, and the keys of a map made from a split string.
  // Three pieces from the split give the keys "0", "1" and "2".
  auto e = p.ParseValueExpression(
      R"(Concat([ToSnakeCase("HelloWorld"), String(Len(attributes["l"])), Format("%v", [Sort(attributes["l"], "desc")]),)"
      R"( IsInCIDR("10.1.2.3", ["10.0.0.0/8"]), String(Keys(SliceToMap(Split(ToUpperCase(attributes["s"]), "L"))))],)"
      R"( "|"))");
  ASSERT_TRUE(e.ok()) << e.error().Message();
  testing::Record one;
  const std::string want = testing::Render((*e)->Eval(Context::Background(), &one.ctx));
  // Pins the reference to a literal first; otherwise threads that all repeat the same wrong value
  // or error would still pass.
  ASSERT_EQ(want, R"(string "hello_world|3|[x 2.5 1]|true|[\"0\",\"1\",\"2\"]")");
  // One slot per thread, sized before the threads start, so each writes only its own string and no
  // lock is needed.
  std::vector<std::string> got(8);
  {
    // The jthreads join when this vector is destroyed at the end of the block, so got is complete
    // before it is read below.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
      threads.emplace_back([&, i] {
        testing::Record rec;
        for (int n = 0; n < 200; ++n) {
          std::string r = testing::Render((*e)->Eval(Context::Background(), &rec.ctx));
          if (r != want) {
            // Keeps the first differing text and stops, so the failure message shows what the
            // thread really got.
            got[i] = r;
            return;
          }
        }
        got[i] = want;
      });
    }
  }
  for (const std::string& g : got) EXPECT_EQ(g, want);
}

}  // namespace
}  // namespace quarnel::tsl::tslfuncs
