/*
 * Runs the list functions the way a statement does: text is parsed and bound, evaluated on a test
 * record, and the rendered result or error text is compared with the expected one. Errors raised
 * while binding show the prefix "bind: ", those raised during evaluation "error: ". Rendered
 * values of Sort and SliceToMap start with their type name, so a row also pins which kind of list
 * or map comes back. Separate tests cover what the tables can't show: the target left untouched,
 * NaN order, nesting depth, one expression shared by threads, and refusal of foreign argument
 * records.
 */
#include "tsl/tslfuncs/lists.h"

#include <gtest/gtest.h>

#include <thread>

#include "tsl/tslfuncs/strings.h"
#include "tsl/tslfuncs/values_testing.h"

namespace quarnel::tsl::tslfuncs {
namespace {

using testing::Case;
using testing::K;
using testing::SetX;

// Split is registered beside the list functions because it yields a []string, which the cases need
// as a typed input next to attribute slices. The statements also use set and Fail, which are not
// in this list, so ParserWith has to supply them.
Parser<K> ListParser() {
  return testing::ParserWith({NewSortFactory<K>(), NewSliceToMapFactory<K>(), NewAppendFactory<K>(),
                              NewDeleteIndexFactory<K>(), NewSplitFactory<K>()});
}

// The body's setter copies a slice that lies in the record out before it
// writes: delete_index writes its target back onto itself.
std::string SetBody(std::string_view value) { return "set(body, " + std::string(value) + ")"; }

TEST(ListFunctions, Sort) {
  // The optional third field is a setup that fills attributes["x"]. Text compares by byte, so "B"
  // comes before "a". Lists of numbers compare as numbers, [10, -3, 2] giving -3, 2, 10, while the
  // mixed [3, "10", true] compares as the texts "10", "3", "true". The order word must match
  // exactly and is checked when the call is bound, hence "bind: " for "ASC".
  const std::vector<Case> cases = {
      {R"(Sort(Split("b,c,a,B", ",")))", R"([]string ["B","a","b","c"])"},
      {R"(Sort(Split("b,c,a,B", ","), "desc"))", R"([]string ["c","b","a","B"])"},
      // A slice of mixed kinds sorts by text and keeps every element's kind.
      {R"(Sort(attributes["x"]))", R"([]interface {} ["10",3,true])", SetX(R"([3, "10", true])")},
      {R"(Sort(attributes["x"]))", "[]interface {} [1.5,2]", SetX("[2, 1.5]")},
      {R"(Sort(attributes["x"], "desc"))", "[]interface {} [2,1.5,-1]", SetX("[2, -1, 1.5]")},
      {R"(Sort(attributes["x"]))", "[]interface {} [-3,2,10]", SetX("[10, -3, 2]")},
      {R"(Sort(attributes["x"]))", R"([]interface {} [null,"a"])", SetX(R"(["a", nil])")},
      {R"(Sort(attributes["x"]))", "[]interface {} [false,true,true]", SetX("[true, false, true]")},
      // Unsortable slices come back as they are.
      {R"(Sort(attributes["el"]))", "tcommon.Slice []"},
      {R"(Sort(attributes["l"]))", R"([]interface {} [1,2.5,"x"])"},
      {R"(Sort(attributes["l"], "desc"))", R"([]interface {} ["x",2.5,1])"},
      {"Sort([3, 1, 2])", "[]interface {} [1,2,3]"},
      {"Sort([true, false])", "[]interface {} [false,true]"},
      {R"(Sort(attributes["s"]))", "error: sort with unsupported type: 'string'. Target is not a list"},
      {R"(Sort(attributes["missing"]))", "error: sort with unsupported type: '<nil>'. Target is not a list"},
      {R"(Sort(attributes["m"]))", "error: sort with unsupported type: 'tcommon.Map'. Target is not a list"},
      {R"(Sort([1, 2], "ASC"))", R"(bind: invalid arguments: ASC. Order should be either "asc" or "desc")"},
      {R"(Sort([1, 2], "Desc"))", R"(bind: invalid arguments: Desc. Order should be either "asc" or "desc")"},
  };
  // The rows without a setup read attributes such as "l", "el", "s" and "m" that the test record
  // already carries, so a change to that record's defaults changes the expected texts here.
  testing::ExpectCases(ListParser(), cases);
}

// Sort copies: the target keeps its order; a slice holding a map is handed
// back unsorted.
TEST(ListFunctions, SortLeavesTheTarget) {
  // Both sorts below run on one record, which lets the last check see any write an earlier call
  // made to its attributes.
  Parser<K> p = ListParser();
  testing::Record rec;
  tcommon::Slice x = rec.ctx.record.Attributes().PutEmptySlice("x");
  x.AppendEmpty().SetInt(2);
  x.AppendEmpty().SetEmptyMap().PutInt("a", 1);
  x.AppendEmpty().SetInt(1);
  // The type name tells the two outcomes apart: a sorted copy renders as []interface {}, while the
  // slice handed back for holding a map still renders as tcommon.Slice, with 2 before 1.
  EXPECT_EQ(testing::Eval(p, R"(Sort(attributes["x"]))", rec), R"(tcommon.Slice [2,{"a":1},1])");
  EXPECT_EQ(testing::Eval(p, R"(Sort(attributes["l"], "desc"))", rec), R"([]interface {} ["x",2.5,1])");
  // The descending sort gave "x", 2.5, 1, so an in-place sort would be visible here as a changed
  // "l".
  EXPECT_EQ(testing::Attribute(rec, "l"), R"([1,2.5,"x"])");
}

// NaN sorts below every number, first ascending and last descending.
TEST(ListFunctions, SortPutsNaNBelowNumbers) {
  Parser<K> p = ListParser();
  testing::Record rec;
  tcommon::Slice x = rec.ctx.record.Attributes().PutEmptySlice("x");
  // Two NaNs are mixed in between the numbers. NaN compares false with everything, itself
  // included, so a plain less-than would not be a valid ordering for a sort; the function needs
  // its own rule for them.
  for (double f : {2.0, std::nan(""), -1.0, std::nan("")}) x.AppendEmpty().SetDouble(f);
  for (auto [text, want] : {std::pair{R"(Sort(attributes["x"]))", "[NaN NaN -1 2]"},
                            std::pair{R"(Sort(attributes["x"], "desc"))", "[2 -1 NaN NaN]"}}) {
    // A failed parse stops the test here, because the expression is dereferenced on the next step.
    auto e = p.ParseValueExpression(text);
    ASSERT_TRUE(e.ok()) << e.error().Message();
    Result<Val> v = (*e)->Eval(Context::Background(), &rec.ctx);
    ASSERT_TRUE(v.ok() && v->Kind() == ValKind::List) << text;
    std::string got = "[";
    // JSON has no spelling for NaN, so the list is written out by hand, as in "[NaN NaN -1 2]". A
    // size above 1 means an element already follows the bracket and a space is due.
    for (const Val& f : *v->AsList()) {
      if (got.size() > 1) got += " ";
      got += std::isnan(f.AsFloat()) ? "NaN" : f.String();
    }
    EXPECT_EQ(got + "]", want) << text;
  }
}

Val M(ValMap m) { return Val::OfMap(std::move(m)); }
Val L(ValList l) { return Val::OfList(std::move(l)); }

TEST(ListFunctions, SliceToMap) {
  // The id "a" occurs twice, with n = 1 and n = 3 around "b", so one input shows both which
  // duplicate wins (3) and which position the key keeps (before "b").
  const Val points = L({M({{"id", Val::Str("a")}, {"v", M({{"n", Val::Int(1)}})}}),
                        M({{"id", Val::Str("b")}, {"v", M({{"n", Val::Int(2)}})}}),
                        M({{"id", Val::Str("a")}, {"v", M({{"n", Val::Int(3)}})}})});
  // A nil x means the attribute is not created, and the row works on what the record already has
  // or on a Split result.
  struct MapCase {
    Val x;  // attributes["x"]
    std::string text;
    std::string want;
  };
  // With no key path the element's index becomes the key, and elements of any kind are accepted.
  // Once a key or value path is given, each element must be a map. A missing path reports the part
  // still unresolved: ["a", "b"] fails with [a b] when "a" holds text, but with [b] when "a" is a
  // map that lacks "b".
  const std::vector<MapCase> cases = {
      {Val(), R"(SliceToMap(attributes["l"]))", R"(tcommon.Map {"0":1,"1":2.5,"2":"x"})"},
      {Val(), R"(SliceToMap(attributes["el"]))", "tcommon.Map {}"},
      // The last element with a key wins, at the place of the first.
      {points, R"(SliceToMap(attributes["x"], ["id"]))",
       R"(tcommon.Map {"a":{"id":"a","v":{"n":3}},"b":{"id":"b","v":{"n":2}}})"},
      {points, R"(Keys(SliceToMap(attributes["x"], ["id"])))", R"(tcommon.Slice ["a","b"])"},
      {L({M({{"id", Val::Str("b")}}), M({{"id", Val::Str("a")}})}), R"(Keys(SliceToMap(attributes["x"], ["id"])))",
       R"(tcommon.Slice ["b","a"])"},
      {points, R"(SliceToMap(attributes["x"], ["id"], ["v", "n"]))", R"(tcommon.Map {"a":3,"b":2})"},
      {points, R"(SliceToMap(attributes["x"], value_path = ["v"]))",
       R"(tcommon.Map {"0":{"n":1},"1":{"n":2},"2":{"n":3}})"},
      {L({M({{"a", Val::Str("text")}})}), R"(SliceToMap(attributes["x"], ["a", "b"]))",
       "error: could not extract key from element 0: provided object does not contain the path [a b]"},
      {L({M({{"a", M({{"c", Val::Int(1)}})}})}), R"(SliceToMap(attributes["x"], ["a", "b"]))",
       "error: could not extract key from element 0: provided object does not contain the path [b]"},
      {L({M({{"a", Val::Str("k")}}), M({{"b", Val::Str("k")}})}), R"(SliceToMap(attributes["x"], ["a"]))",
       "error: could not extract key from element 1: provided object does not contain the path [a]"},
      {L({M({{"id", Val::Int(1)}})}), R"(SliceToMap(attributes["x"], ["id"]))",
       R"(error: element 0: extracted key attribute is not of type string, got "Int")"},
      {L({M({{"id", Val::Str("a")}, {"w", Val::Int(1)}}), M({{"id", Val::Str("b")}})}),
       R"(SliceToMap(attributes["x"], ["id"], ["w"]))",
       "error: could not extract value from element 1: provided object does not contain the path [w]"},
      {L({M({{"id", Val::Str("a")}})}), R"(SliceToMap(attributes["x"], []))",
       "error: could not extract key from element 0: must provide at least one path item"},
      {L({M({{"id", Val::Str("a")}}), Val::Int(1)}), R"(SliceToMap(attributes["x"], value_path = ["id"]))",
       "error: slice elements must be maps when using `key_path` or `value_path`, but could not cast element of type "
       "`Int` to a map"},
      {Val(), R"(SliceToMap(Split("a,b", ","), ["id"]))",
       "error: slice elements must be maps when using `key_path` or `value_path`, but could not cast element of type "
       "`Str` to a map"},
      {Val(), R"(SliceToMap(attributes["s"]))", "error: expected tcommon.Slice but got string"},
  };
  // This test builds its own parser instead of using ListParser, since it adds a Keys function
  // that exists only here.
  std::vector<FactoryPtr<K>> fs = {NewSliceToMapFactory<K>(), NewSplitFactory<K>()};
  // Keys, to see the order of the entries.
  fs.push_back(NewFactory<K>("Keys", std::vector<ParamSpec>{{"Target", "PMapGetter"}},
                             [](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
                               // The type asked for has to agree with the "PMapGetter" kind
                               // declared in the parameter list above.
                               auto m = a->Get<std::shared_ptr<const PMapGetter<K>>>(0);
                               return ExprFunc<K>([m](const Context& c, K* t) -> Result<Val> {
                                 // The reference r stays in scope until the walk over its map is
                                 // finished. The keys are written into a new slice, which the
                                 // returned value then owns, so the result doesn't depend on r.
                                 Result<PMapRef> r = m->Get(c, t);
                                 if (!r.ok()) return r.error();
                                 auto owned = tcommon::NewSlice();
                                 r->Map().Range([&](std::string_view k, tcommon::Value) {
                                   owned->AppendEmpty().SetStr(k);
                                   return true;
                                 });
                                 return Val::OwnedPSlice(std::move(owned));
                               });
                             }));
  Parser<K> p = testing::ParserWith(fs);
  for (const MapCase& c : cases) {
    testing::Record rec;
    if (!c.x.IsNil()) {
      // FromRaw returns an error that tests true on failure, so false is the good outcome. The
      // assertion stops the test before a half-prepared record is evaluated.
      ASSERT_FALSE(FromRaw(rec.ctx.record.Attributes().PutEmpty("x"), c.x)) << c.text;
    }
    EXPECT_EQ(testing::Eval(p, c.text, rec), c.want) << c.text;
  }
}

// Copies stop at the nesting bound of the walks over values.
TEST(ListFunctions, SliceToMapStopsAtTheNestingBound) {
  // The two depths sit on either side of the limit: kMaxValueDepth nested maps must still convert,
  // and one more must fail.
  Parser<K> p = ListParser();
  for (auto [depth, want] :
       {std::pair{kMaxValueDepth, std::string("tcommon.Map ")},
        std::pair{kMaxValueDepth + 1, std::string("error: value nested deeper than 100 levels")}}) {
    testing::Record rec;
    tcommon::Map m = rec.ctx.record.Attributes().PutEmptySlice("x").AppendEmpty().SetEmptyMap();
    // The element itself is the first map, so the loop starts at 1 and adds depth - 1 more. For a
    // depth of 3 it runs twice, and m moves to the innermost map each time.
    for (int i = 1; i < depth; ++i) m = m.PutEmptyMap("a");
    std::string got = testing::Eval(p, R"(SliceToMap(attributes["x"]))", rec);
    // Only the beginning is compared, because the successful result continues with the whole
    // nested map.
    EXPECT_EQ(got.substr(0, want.size()), want) << depth;
  }
}

// One statement per case on a fresh record, then the attribute x.
TEST(ListFunctions, Editors) {
  struct EditCase {
    std::string setup;
    std::string statement;
    std::string result;  // "" or the error
    std::string x;       // attributes["x"] (the body for delete_index) afterwards
  };
  // A list passed as value is appended as one element, [1] becoming [1,[2,3]], while values
  // spreads its items. A failing append leaves the target as it was. delete_index takes a
  // half-open range: (0, 2) on [1,2,3] leaves [3], and (1, 1) removes nothing. Without an end it
  // removes one element, so the start must be a valid index; the largest int64 must give the
  // ordinary bounds error, although adding one to it would overflow.
  const std::vector<EditCase> cases = {
      {"", R"(append(attributes["x"], "a"))", "", R"(["a"])"},
      {SetX(R"("old")"), R"(append(attributes["x"], "a"))", "", R"(["old","a"])"},
      {SetX("1"), R"(append(attributes["x"], values = [2.5, true]))", "", "[1,2.5,true]"},
      {SetX("[1, 2]"), R"(append(attributes["x"], 3, [4, "five"]))", "", R"([1,2,3,4,"five"])"},
      {SetX("[1]"), R"(append(attributes["x"], [2, 3]))", "", "[1,[2,3]]"},
      {"", R"(append(attributes["x"], Split("a,b", ",")))", "error: <Invalid value type []string>", "absent"},
      {"", R"(append(attributes["x"], values = Split("a,b", ",")))", "bind: ", "absent"},
      {SetX(R"({"a": 1})"), R"(append(attributes["x"], 1))", "error: <Invalid value type tcommon.Map>", R"({"a":1})"},
      {SetX("[1]"), R"(append(attributes["x"], values = [2, Fail()]))", "error: converter failed", "[1]"},
      {SetX("[1]"), R"(append(attributes["x"], Fail()))", "error: converter failed", "[1]"},
      {"", R"(append(attributes["x"]))",
       "bind: at least one of the optional arguments ('value' or 'values') must be provided", "absent"},
      // delete_index.
      {SetBody("[1, 2, 3]"), R"(delete_index(body, 1))", "", "[1,3]"},
      {SetBody("[1, 2, 3]"), R"(delete_index(body, 0, 2))", "", "[3]"},
      {SetBody("[1, 2, 3]"), R"(delete_index(body, 1, 3))", "", "[1]"},
      {SetBody("[1, 2, 3]"), R"(delete_index(body, 0, 3))", "", "[]"},
      {SetBody("[1, 2, 3]"), R"(delete_index(body, 1, 1))", "", "[1,2,3]"},
      {SetBody("[1, 2, 3]"), R"(delete_index(body, 3))", "error: startIndex 3 out of bounds for slice of length 3",
       "[1,2,3]"},
      {SetBody("[1, 2, 3]"), R"(delete_index(body, -1))", "error: startIndex -1 out of bounds for slice of length 3",
       "[1,2,3]"},
      {SetBody("[1, 2, 3]"), R"(delete_index(body, 2, 1))", "error: endIndex 1 cannot be less than startIndex 2",
       "[1,2,3]"},
      {SetBody("[1, 2, 3]"), R"(delete_index(body, 1, 4))",
       "error: deletion range [1:4] out of bounds for slice of length 3", "[1,2,3]"},
      {SetBody("[1, 2, 3]"), R"(delete_index(body, 9223372036854775807))",
       "error: startIndex 9223372036854775807 out of bounds for slice of length 3", "[1,2,3]"},
      {SetBody("[]"), R"(delete_index(body, 0))", "error: startIndex 0 out of bounds for slice of length 0", "[]"},
      {SetBody("[]"), R"(delete_index(body, 0, 0))", "", "[]"},
      {"", R"(delete_index(body, 0))", "error: expected tcommon.Slice but got nil", "absent"},
  };
  Parser<K> p = ListParser();
  for (const EditCase& c : cases) {
    testing::Record rec;
    if (!c.setup.empty()) {
      // A setup that fails would make the case test the wrong input, so it has to return the empty
      // result first.
      ASSERT_EQ(testing::Run(p, c.setup, rec), "") << c.setup;
    }
    std::string got = testing::Run(p, c.statement, rec);
    // Bind errors are matched loosely, by prefix and by a part of the message. The 6 skips "bind:
    // " itself, so a row that holds only the prefix accepts any bind error.
    if (c.result.starts_with("bind: ")) {
      EXPECT_TRUE(got.starts_with("bind: ") && got.find(c.result.substr(6)) != std::string::npos)
          << c.statement << "\n got: " << got;
    } else {
      EXPECT_EQ(got, c.result) << c.statement;
    }
    std::string after = testing::Attribute(rec, "x");
    // delete_index rows edit the body rather than x, so the value to compare is taken from there.
    // An unset body reads as "absent", matching the word used for a missing attribute.
    if (c.statement.starts_with("delete_index")) {
      Result<std::string> body = ToJson(Val::OfValue(rec.ctx.record.Body()));
      after = rec.ctx.record.Body().Type() == tcommon::ValueType::Empty ? "absent" : *body;
    }
    EXPECT_EQ(after, c.x) << c.statement;
  }
}

// What append starts from, for the attribute values no path of the test
// context yields as such.
TEST(ListFunctions, AppendStartsFromAttributeValues) {
  using tsl::testing::PBytes;
  using tsl::testing::PEmpty;
  using tsl::testing::PMapValue;
  using tsl::testing::PSliceValue;
  using tsl::testing::PStr;
  struct StartCase {
    Val target;
    std::string want;
  };
  // An attribute that exists but is empty starts the list with one empty text, whereas append on a
  // missing attribute in the Editors cases starts from no elements. Scalars become the first
  // element, slices are taken over element by element, and maps and bytes are refused.
  const std::vector<StartCase> cases = {
      {PEmpty(), R"([""])"},
      {PStr("a"), R"(["a"])"},
      {PSliceValue({Val::Int(1), Val::Str("b")}), R"([1,"b"])"},
      {PMapValue({{"a", Val::Int(1)}}), R"(error: unsupported type of target field: "Map")"},
      {PBytes({1}), R"(error: unsupported type of target field: "Bytes")"},
  };
  for (const StartCase& c : cases) {
    Result<ValList> l = AppendStart(c.target);
    std::string got = l.ok() ? *ToJson(Val::OfList(*l)) : "error: " + l.error().Message();
    EXPECT_EQ(got, c.want) << c.target.String();
  }
}

// One bound expression evaluated from 8 threads at once, each on its own
// record, gives what one thread gets.
TEST(ListFunctions, BoundCallsFromManyThreads) {
  Parser<K> p = testing::ParserWith({NewSortFactory<K>(), NewSliceToMapFactory<K>(), NewSplitFactory<K>()});
  // The empty separator splits the text into single characters, which are sorted descending and
  // then keyed by index, so all three functions run inside one shared expression.
  auto e = p.ParseValueExpression(R"(SliceToMap(Sort(Split(attributes["s"], ""), "desc")))");
  ASSERT_TRUE(e.ok()) << e.error().Message();
  testing::Record one;
  const std::string want = testing::Render((*e)->Eval(Context::Background(), &one.ctx));
  // The single-threaded result is pinned to a literal first; otherwise the threads could agree
  // with a wrong answer.
  ASSERT_EQ(want, R"(tcommon.Map {"0":"o","1":"l","2":"l","3":"h","4":"e"})");
  // The vector has its full size before any thread starts. Each thread writes only its own element
  // and nothing reallocates, so no lock is needed.
  std::vector<std::string> got(8);
  {
    // The jthreads join when this scope closes, which is what makes reading the results afterwards
    // free of races.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
      // The index is captured by value because the loop goes on changing it while threads run; the
      // rest is shared by reference and outlives them.
      threads.emplace_back([&, i] {
        testing::Record rec;
        for (int n = 0; n < 200; ++n) {
          std::string r = testing::Render((*e)->Eval(Context::Background(), &rec.ctx));
          if (r != want) {
            // The first deviating result is kept and ends the thread, so the final check prints
            // the wrong text itself.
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

// Every create function refuses an argument record of another kind.
TEST(ListFunctions, RefuseForeignArgumentRecords) {
  // The names are those of the argument records, not of the statements: append is listed as
  // "Append" and delete_index as "DeleteIndex".
  testing::ExpectRefusals({
      {NewSortFactory<K>(), "Sort"},
      {NewSliceToMapFactory<K>(), "SliceToMap"},
      {NewAppendFactory<K>(), "Append"},
      {NewDeleteIndexFactory<K>(), "DeleteIndex"},
  });
}

}  // namespace
}  // namespace quarnel::tsl::tslfuncs
