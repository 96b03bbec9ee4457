// The string converters: text from text, and facts about text. Lengths and
// positions count bytes.
//
//   NewConcatFactory<K>()      Concat(vals, delimiter)
//   NewSplitFactory<K>()       Split(target, delimiter)
//   NewSubstringFactory<K>()   Substring(target, start, length, utf8_safe?)
//   NewFormatFactory<K>()      Format(format, vals)
//   NewTrimFactory<K>()        Trim(target, replacement?)
//   NewTrimPrefixFactory<K>()  TrimPrefix(target, prefix)
//   NewTrimSuffixFactory<K>()  TrimSuffix(target, suffix)
//   NewHasPrefixFactory<K>()   HasPrefix(target, prefix)
//   NewHasSuffixFactory<K>()   HasSuffix(target, suffix)
//   NewIndexFactory<K>()       Index(target, value)
//
// Own errors: "invalid start for substring function, %d cannot be
// negative", "invalid length for substring function, %d cannot be negative
// or zero", "invalid range for substring function, start(%d)+length(%d)
// cannot be greater than the length of target string(%d)", "invalid value
// type for Index function, value must be a string". Getter errors come back
// unchanged; Format writes mismatches into its text and never fails.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tsl/functions.h"
#include "tsl/slice_getter.h"
#include "tsl/tslfuncs/record_check.h"
#include "tsl/value_limit.h"

namespace quarnel::tsl::tslfuncs {

const std::vector<ParamSpec>& ConcatParams();
const std::vector<ParamSpec>& SplitParams();
const std::vector<ParamSpec>& SubstringParams();
const std::vector<ParamSpec>& FormatParams();
const std::vector<ParamSpec>& TrimParams();
const std::vector<ParamSpec>& TrimPrefixParams();
const std::vector<ParamSpec>& TrimSuffixParams();
const std::vector<ParamSpec>& HasPrefixParams();
const std::vector<ParamSpec>& HasSuffixParams();
const std::vector<ParamSpec>& IndexParams();

// The joined text: "<nil>" stands for an item without a value.
void AppendConcatItem(std::string& out, const std::optional<Text>& item);
// The pieces between the delimiters, as a list of strings; the empty
// delimiter cuts after every UTF-8 sequence (an invalid byte counts as one).
Val SplitText(std::string_view target, std::string_view delimiter);
Error CheckSubstringStart(int64_t start);
Error CheckSubstringLength(int64_t length);
// The checked range of target, moved to character boundaries when
// utf8_safe.
Result<Val> SubstringOf(std::string_view target, int64_t start, int64_t length, bool utf8_safe);
Val FormatValues(std::string_view format, std::span<const Val> values);
// Leading and trailing code points that are in `set` removed.
Val TrimSet(std::string_view target, std::string_view set);
Val TrimPrefixOf(std::string_view target, std::string_view prefix);
Val TrimSuffixOf(std::string_view target, std::string_view suffix);
// The offset of value in a text target, or the position of an equal
// element in a list target; -1 when there is none.
Result<Val> IndexOf(const Val& target, const Val& value);

namespace internal {

template <class K>
using StringGetterPtr = std::shared_ptr<const StringGetter<K>>;

// A converter of two StringGetter arguments read in order.
template <class K, class F>
FactoryPtr<K> NewTwoStringFactory(std::string name, const std::vector<ParamSpec>& (*params)(), std::string record,
                                  F compute) {
  return NewFactory<K>(name, params(),
                       [params, record, compute](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
                         if (Error e = CheckArguments(a, params(), record)) return e;
                         auto first = a->Get<StringGetterPtr<K>>(0);
                         auto second = a->Get<StringGetterPtr<K>>(1);
                         return ExprFunc<K>([first, second, compute](const Context& c, K* t) -> Result<Val> {
                           Result<Text> x = first->Get(c, t);
                           if (!x.ok()) return x.error();
                           Result<Text> y = second->Get(c, t);
                           if (!y.ok()) return y.error();
                           return compute(x->View(), y->View());
                         });
                       });
}

}  // namespace internal

template <class K>
FactoryPtr<K> NewConcatFactory() {
  return NewFactory<K>("Concat", ConcatParams(), [](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
    if (Error e = CheckArguments(a, ConcatParams(), "Concat")) return e;
    auto vals = a->Get<SliceGetter<K, StringLikeGetter<K>>>(0);
    auto delimiter = a->Get<internal::StringGetterPtr<K>>(1);
    return ExprFunc<K>([vals, delimiter](const Context& c, K* t) -> Result<Val> {
      Result<Text> d = delimiter->Get(c, t);
      if (!d.ok()) return d.error();
      std::string out;
      bool first = true;
      Error item_err;
      const int64_t limit = ValueLimitOf(c).bytes;  // checked before the text grows past it
      Result<bool> walked = vals.Range(c, t, [&](const std::shared_ptr<const StringLikeGetter<K>>& g) {
        Result<std::optional<Text>> s = g->Get(c, t);
        if (!s.ok()) {
          item_err = s.error();
          return false;
        }
        size_t grown = out.size() + (first ? 0 : d->View().size()) + (*s ? (*s)->View().size() : 5);
        if (static_cast<int64_t>(grown) > limit) {
          item_err = CheckValueSize(c, static_cast<int64_t>(grown));
          return false;
        }
        if (!first) out += d->View();
        first = false;
        AppendConcatItem(out, *s);
        return true;
      });
      if (!walked.ok()) return walked.error();
      if (item_err) return item_err;
      return Val::Str(std::move(out));
    });
  });
}

template <class K>
FactoryPtr<K> NewSplitFactory() {
  return internal::NewTwoStringFactory<K>("Split", SplitParams, "Split", SplitText);
}

template <class K>
FactoryPtr<K> NewSubstringFactory() {
  return NewFactory<K>("Substring", SubstringParams(), [](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
    if (Error e = CheckArguments(a, SubstringParams(), "Substring")) return e;
    auto target = a->Get<internal::StringGetterPtr<K>>(0);
    auto start = a->Get<std::shared_ptr<const IntGetter<K>>>(1);
    auto length = a->Get<std::shared_ptr<const IntGetter<K>>>(2);
    bool utf8_safe = a->GetOptional<bool>(3).value_or(false);
    return ExprFunc<K>([target, start, length, utf8_safe](const Context& c, K* t) -> Result<Val> {
      Result<int64_t> s = start->Get(c, t);
      if (!s.ok()) return s.error();
      if (Error e = CheckSubstringStart(*s)) return e;
      Result<int64_t> n = length->Get(c, t);
      if (!n.ok()) return n.error();
      if (Error e = CheckSubstringLength(*n)) return e;
      Result<Text> text = target->Get(c, t);
      if (!text.ok()) return text.error();
      return SubstringOf(text->View(), *s, *n, utf8_safe);
    });
  });
}

template <class K>
FactoryPtr<K> NewFormatFactory() {
  return NewFactory<K>("Format", FormatParams(), [](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
    if (Error e = CheckArguments(a, FormatParams(), "Format")) return e;
    std::string format = a->Get<std::string>(0);
    auto vals = a->Get<std::vector<GetterPtr<K>>>(1);
    return ExprFunc<K>([format, vals](const Context& c, K* t) -> Result<Val> {
      std::vector<Val> values;
      values.reserve(vals.size());
      for (const GetterPtr<K>& g : vals) {
        Result<Val> v = g->Get(c, t);
        if (!v.ok()) return v.error();
        values.push_back(std::move(*v));
      }
      return FormatValues(format, values);
    });
  });
}

template <class K>
FactoryPtr<K> NewTrimFactory() {
  return NewFactory<K>("Trim", TrimParams(), [](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
    if (Error e = CheckArguments(a, TrimParams(), "Trim")) return e;
    auto target = a->Get<internal::StringGetterPtr<K>>(0);
    std::string set = a->GetOptional<std::string>(1).value_or(" ");
    return ExprFunc<K>([target, set](const Context& c, K* t) -> Result<Val> {
      Result<Text> s = target->Get(c, t);
      if (!s.ok()) return s.error();
      return TrimSet(s->View(), set);
    });
  });
}

template <class K>
FactoryPtr<K> NewTrimPrefixFactory() {
  return internal::NewTwoStringFactory<K>("TrimPrefix", TrimPrefixParams, "TrimPrefix", TrimPrefixOf);
}

template <class K>
FactoryPtr<K> NewTrimSuffixFactory() {
  return internal::NewTwoStringFactory<K>("TrimSuffix", TrimSuffixParams, "TrimSuffix", TrimSuffixOf);
}

template <class K>
FactoryPtr<K> NewHasPrefixFactory() {
  return internal::NewTwoStringFactory<K>(
      "HasPrefix", HasPrefixParams, "HasPrefix",
      [](std::string_view s, std::string_view p) { return Val::Bool(s.starts_with(p)); });
}

template <class K>
FactoryPtr<K> NewHasSuffixFactory() {
  return internal::NewTwoStringFactory<K>(
      "HasSuffix", HasSuffixParams, "HasSuffix",
      [](std::string_view s, std::string_view p) { return Val::Bool(s.ends_with(p)); });
}

template <class K>
FactoryPtr<K> NewIndexFactory() {
  return NewFactory<K>("Index", IndexParams(), [](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
    if (Error e = CheckArguments(a, IndexParams(), "Index")) return e;
    auto target = a->Get<GetterPtr<K>>(0);
    auto value = a->Get<GetterPtr<K>>(1);
    return ExprFunc<K>([target, value](const Context& c, K* t) -> Result<Val> {
      Result<Val> x = target->Get(c, t);
      if (!x.ok()) return x.error();
      Result<Val> v = value->Get(c, t);
      if (!v.ok()) return v.error();
      return IndexOf(*x, *v);
    });
  });
}

// What each function here does, with an example the statement reference
// (docs/components/statements.md) shows and its test runs.
inline constexpr FunctionDoc kStringsDocs[] = {
    {"Concat", "Joins the texts of a list's values with a delimiter.",
     R"(Concat([attributes["user"], "example.com"], "@"))", R"("ann@example.com")"},
    {"Split", "Cuts a text at each delimiter into a list of texts.", R"(Split("a,b,c", ","))", R"(["a","b","c"])"},
    {"Substring", "The part of a text that starts at Start and is Length bytes long.",
     R"(Substring("telemetry", 0, 4))", R"("tele")"},
    {"Format", "Formats values into a text by printf verbs (%s, %d, %v ...).",
     R"(Format("%s has %d tags", [attributes["user"], 3]))", R"("ann has 3 tags")"},
    {"Trim", "Removes leading and trailing white space, or the characters Replacement lists.", R"(Trim("--hi--", "-"))",
     R"("hi")"},
    {"TrimPrefix", "Removes a prefix from a text when it starts with it.", R"(TrimPrefix("/api/users", "/api"))",
     R"("/users")"},
    {"TrimSuffix", "Removes a suffix from a text when it ends with it.", R"(TrimSuffix("app.log", ".log"))",
     R"("app")"},
    {"HasPrefix", "Whether a text starts with the prefix.", R"(HasPrefix("/api/users", "/api"))", "true"},
    {"HasSuffix", "Whether a text ends with the suffix.", R"(HasSuffix("app.log", ".log"))", "true"},
    {"Index", "The byte offset of a text in a text, or the position of a value in a list; -1 when it is not there.",
     R"(Index("hello", "l"))", "2"},
};

}  // namespace quarnel::tsl::tslfuncs
