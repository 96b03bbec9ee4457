// The list functions: two converters and two editors that stand in the
// converter list.
//
//   NewSortFactory<K>()         Sort(target, order?)                  "asc" (default) or "desc"
//   NewSliceToMapFactory<K>()   SliceToMap(target, key_path?, value_path?)
//   NewAppendFactory<K>()       append(target, value?, values?)
//   NewDeleteIndexFactory<K>()  delete_index(target, start_index, end_index?)
//
// Sort returns a new sorted list and never changes its target: typed lists
// of strings, int64, float64 and bools as lists of their type; attribute
// slices by their elements' common kind (text, integer or double) as a
// generic list of the elements' plain values; a slice that holds a map, a
// list or bytes, and an empty one, come back as they are. Floats put NaN
// below every number. The sort is not stable.
//
// Errors: Sort `invalid arguments: %s. Order should be either "asc" or
// "desc"` (built), "sort with unsupported type: ..."; SliceToMap "slice
// elements must be maps when using `key_path` or `value_path`, ...", "could
// not extract key from element %d: %w", "element %d: extracted key attribute
// is not of type string, got %q", "could not extract value from element %d:
// %w", "provided object does not contain the path [a b]", "must provide at
// least one path item"; append "at least one of the optional arguments
// ('value' or 'values') must be provided" (built), "unsupported type of
// target field: %q"; delete_index "startIndex %d out of bounds for slice of
// length %d", "endIndex %d cannot be less than startIndex %d", "deletion
// range [%d:%d] out of bounds for slice of length %d".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tsl/functions.h"
#include "tsl/tslfuncs/record_check.h"

namespace quarnel::tsl::tslfuncs {

const std::vector<ParamSpec>& SortParams();
const std::vector<ParamSpec>& SliceToMapParams();
const std::vector<ParamSpec>& AppendParams();
const std::vector<ParamSpec>& DeleteIndexParams();

// Whether the order is descending; an error for an order but "asc" or "desc".
Result<bool> ParseSortOrder(const std::optional<std::string>& order);
Result<Val> SortValue(const Val& target, bool descending);
Result<Val> SliceToMap(tcommon::Slice s, const std::optional<std::vector<std::string>>& key_path,
                       const std::optional<std::vector<std::string>>& value_path);
Error AppendArgsError();
// The target's content as the first elements of the appended list.
Result<ValList> AppendStart(const Val& target);
// The list as a new slice.
Result<Val> NewSliceOf(const ValList& list);
// The end of the range: end_index when given, else start + 1.
int64_t DeleteEnd(int64_t start, const std::optional<int64_t>& end_index);
Error DeleteBoundsError(int64_t start, int64_t end, int64_t n);
// Removes [start, end) from s, keeping the order of the rest.
void RemoveRange(tcommon::Slice s, int64_t start, int64_t end);

template <class K>
FactoryPtr<K> NewSortFactory() {
  return NewFactory<K>("Sort", SortParams(), [](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
    if (Error e = CheckArguments(a, SortParams(), "Sort")) return e;
    auto target = a->Get<GetterPtr<K>>(0);
    Result<bool> desc = ParseSortOrder(a->GetOptional<std::string>(1));
    if (!desc.ok()) return desc.error();
    return ExprFunc<K>([target, desc = *desc](const Context& c, K* t) -> Result<Val> {
      Result<Val> v = target->Get(c, t);
      if (!v.ok()) return v.error();
      return SortValue(*v, desc);
    });
  });
}

template <class K>
FactoryPtr<K> NewSliceToMapFactory() {
  return NewFactory<K>("SliceToMap", SliceToMapParams(),
                       [](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
                         if (Error e = CheckArguments(a, SliceToMapParams(), "SliceToMap")) return e;
                         auto target = a->Get<std::shared_ptr<const PSliceGetter<K>>>(0);
                         auto key_path = a->GetOptional<std::vector<std::string>>(1);
                         auto value_path = a->GetOptional<std::vector<std::string>>(2);
                         return ExprFunc<K>([target, key_path, value_path](const Context& c, K* t) -> Result<Val> {
                           Result<PSliceRef> s = target->Get(c, t);
                           if (!s.ok()) return s.error();
                           return SliceToMap(s->Slice(), key_path, value_path);
                         });
                       });
}

template <class K>
FactoryPtr<K> NewAppendFactory() {
  return NewFactory<K>("append", AppendParams(), [](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
    if (Error e = CheckArguments(a, AppendParams(), "Append")) return e;
    auto target = a->Get<GetSetterPtr<K>>(0);
    auto value = a->GetOptional<GetterPtr<K>>(1);
    auto values = a->GetOptional<std::vector<GetterPtr<K>>>(2);
    if (!value && !values) return AppendArgsError();
    return ExprFunc<K>([target, value, values](const Context& c, K* t) -> Result<Val> {
      Result<Val> current = target->Get(c, t);
      if (!current.ok()) return current.error();
      Result<ValList> list = AppendStart(*current);
      if (!list.ok()) return list.error();
      if (value) {
        Result<Val> v = (*value)->Get(c, t);
        if (!v.ok()) return v.error();
        list->push_back(std::move(*v));
      }
      if (values) {
        for (const GetterPtr<K>& g : *values) {
          Result<Val> v = g->Get(c, t);
          if (!v.ok()) return v.error();
          list->push_back(std::move(*v));
        }
      }
      Result<Val> slice = NewSliceOf(*list);
      if (!slice.ok()) return slice.error();
      if (Error e = target->Set(c, t, *slice)) return e;
      return Val();
    });
  });
}

template <class K>
FactoryPtr<K> NewDeleteIndexFactory() {
  return NewFactory<K>("delete_index", DeleteIndexParams(),
                       [](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
                         if (Error e = CheckArguments(a, DeleteIndexParams(), "DeleteIndex")) return e;
                         auto target = a->Get<std::shared_ptr<const PSliceGetSetter<K>>>(0);
                         auto start_index = a->Get<std::shared_ptr<const IntGetter<K>>>(1);
                         auto end_index = a->GetOptional<std::shared_ptr<const IntGetter<K>>>(2);
                         return ExprFunc<K>([target, start_index, end_index](const Context& c, K* t) -> Result<Val> {
                           Result<PSliceRef> s = target->Get(c, t);
                           if (!s.ok()) return s.error();
                           Result<int64_t> start = start_index->Get(c, t);
                           if (!start.ok()) return start.error();
                           tcommon::Slice slice = s->Slice();
                           const int64_t n = slice.Len();
                           std::optional<int64_t> given_end;
                           if (end_index) {
                             Result<int64_t> e = (*end_index)->Get(c, t);
                             if (!e.ok()) return e.error();
                             given_end = *e;
                           }
                           const int64_t end = DeleteEnd(*start, given_end);
                           if (*start == 0 && end == n) {
                             auto empty = tcommon::NewSlice();
                             if (Error e = target->Set(c, t, *empty)) return e;
                             return Val();
                           }
                           if (Error e = DeleteBoundsError(*start, end, n)) return e;
                           RemoveRange(slice, *start, end);
                           if (Error e = target->Set(c, t, slice)) return e;
                           return Val();
                         });
                       });
}

// What each function here does, with an example the statement reference
// (docs/components/statements.md) shows and its test runs.
inline constexpr FunctionDoc kListsDocs[] = {
    {"Sort", R"(A sorted copy of a list, ascending or, with "desc", descending.)", R"(Sort([3, 1, 2], "desc"))",
     "[3,2,1]"},
    {"SliceToMap",
     "A map of a list of maps, keyed by the value at KeyPath, each entry the element or its value at ValuePath.",
     R"(SliceToMap(ParseJSON("[{\"name\": \"a\", \"v\": 1}, {\"name\": \"b\", \"v\": 2}]"), ["name"], ["v"]))",
     R"({"a":1,"b":2})"},
    {"append", "Adds a value, or the values of a list, to the end of a list; a single value becomes a list first.",
     R"(append(attributes["tags"], "d"))", R"(["a","b","c","d"])", R"(attributes["tags"])"},
    {"delete_index", "Removes a list's element at StartIndex, or those from StartIndex up to EndIndex (not included).",
     R"(delete_index(attributes["tags"], 0, 2))", R"(["c"])", R"(attributes["tags"])"},
};

}  // namespace quarnel::tsl::tslfuncs
