/*
 * Checks the exact text of label and field selectors and the exact messages of refused input. The
 * label tests run tables through LabelSelector, one row per accepted form or error; the field test
 * covers escaping, a refused field name and the percent encoding of a selector for a query string.
 */
#include "internal/k8sclient/selector.h"

#include <gtest/gtest.h>

#include "internal/base/query_escape.h"

namespace quarnel::k8sclient {
namespace {

using Op = Requirement::Op;

// The rows also fix the edge cases: no requirements give an empty selector, an empty value is
// allowed after "!=", set values come out sorted without duplicates, and the lowest 64-bit integer
// is accepted.
TEST(SelectorTest, LabelSelectorForms) {
  struct Case {
    std::vector<Requirement> reqs;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{{.key = "app", .op = Op::kEquals, .values = {"web"}}}, "app=web"},
      {{{.key = "app", .op = Op::kNotEquals, .values = {""}}}, "app!="},
      {{{.key = "tier", .op = Op::kIn, .values = {"web", "api", "web"}}}, "tier in (api,web)"},
      {{{.key = "tier", .op = Op::kNotIn, .values = {"db"}}}, "tier notin (db)"},
      {{{.key = "example.com/team", .op = Op::kExists}, {.key = "canary", .op = Op::kDoesNotExist}},
       "example.com/team,!canary"},
      {{{.key = "replicas", .op = Op::kGreaterThan, .values = {"3"}},
        {.key = "tier", .op = Op::kLessThan, .values = {"-9223372036854775808"}}},
       "replicas>3,tier<-9223372036854775808"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = LabelSelector(c.reqs);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

// Rows that leave out .op use the default, kEquals. Several values, such as "web,tier=db" and
// "1,x=y", would add a second requirement if they were copied into the text. Others sit just past
// a limit: 64 characters where 63 are allowed, and 9223372036854775808, one more than the largest
// signed 64-bit integer.
TEST(SelectorTest, LabelValuesThatWouldChangeTheSelectorAreRefused) {
  struct Case {
    Requirement req;
    std::string want;
  } cases[] = {
      {{.key = "app", .values = {"web,tier=db"}}, "invalid label value \"web,tier=db\" for key \"app\""},
      {{.key = "app", .op = Op::kIn, .values = {"a) or (b"}}, "invalid label value \"a) or (b\" for key \"app\""},
      {{.key = "app=x", .values = {"y"}}, "invalid label key \"app=x\""},
      {{.key = "Bad_Prefix/app", .values = {"y"}}, "invalid label key \"Bad_Prefix/app\": bad prefix"},
      {{.key = "", .values = {"y"}}, "invalid label key \"\""},
      {{.key = "app", .values = {std::string(64, 'a')}},
       "invalid label value \"" + std::string(64, 'a') + "\" for key \"app\""},
      {{.key = "app", .values = {"a", "b"}}, "label requirement on \"app\" needs exactly one value"},
      {{.key = "app", .op = Op::kIn}, "label requirement on \"app\" needs at least one value"},
      {{.key = "app", .op = Op::kExists, .values = {"x"}}, "label requirement on \"app\" takes no value"},
      {{.key = "n", .op = Op::kGreaterThan, .values = {"1.5"}},
       "label requirement on \"n\": \"1.5\" is not an integer"},
      {{.key = "n", .op = Op::kLessThan, .values = {""}}, "label requirement on \"n\": \"\" is not an integer"},
      {{.key = "n", .op = Op::kLessThan, .values = {"9223372036854775808"}},
       "label requirement on \"n\": \"9223372036854775808\" is not an integer"},
      {{.key = "n", .op = Op::kGreaterThan, .values = {"1,x=y"}},
       "label requirement on \"n\": \"1,x=y\" is not an integer"},
      {{.key = "n", .op = Op::kGreaterThan, .values = {"1", "2"}},
       "label requirement on \"n\" needs exactly one value"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = LabelSelector({c.req});
    // On an unexpected success the selector that was built is printed.
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(SelectorTest, FieldValuesAreEscapedAndFieldsChecked) {
  Result<std::string> got = FieldSelector({{.field = "spec.nodeName", .value = "worker-1"},
                                           {.field = "metadata.name", .value = "a,b=c\\d", .not_equals = true}});
  ASSERT_TRUE(got.ok());
  // The literals double each backslash: the value holds one before the d, the selector holds two,
  // and the source shows four.
  EXPECT_EQ(*got, "spec.nodeName=worker-1,metadata.name!=a\\,b\\=c\\\\d");
  // If this name were accepted, the result would read as two terms, the first of them
  // spec.nodeName=x.
  Result<std::string> bad = FieldSelector({{.field = "spec.nodeName=x,metadata.name", .value = "y"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "invalid field selector field \"spec.nodeName=x,metadata.name\"");
  // Selector escaping and query escaping are separate steps: a finished selector still contains
  // spaces, commas and "=", which need percent encoding inside a URL query.
  EXPECT_EQ(PercentEscape("app in (a,b)&x=1"), "app%20in%20%28a%2Cb%29%26x%3D1");
}

}  // namespace
}  // namespace quarnel::k8sclient
