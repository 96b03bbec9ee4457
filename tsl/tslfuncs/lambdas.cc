/*
 * Provides the non-template half of the lambda converters: it turns an input value into an
 * indexable map or slice view, feeds its entries to a lambda, checks what comes back and gathers
 * results. The templates resolve a Source first, then walk positions 0 to Len() - 1, and
 * CheckResult runs after each evaluation. A position is the link between the parts: it names the
 * same entry in the source, in the copy a builder makes of a map, and in the builders'
 * bookkeeping. The source must therefore keep its entry order until the builder's Done has run.
 * Failures come back as Error values that wrap their cause.
 */
#include "tsl/tslfuncs/lambdas.h"

#include "tsl/typed_getter.h"

namespace quarnel::tsl::tslfuncs::lambdafuncs {
namespace {

Source OfMap(Val holder, tcommon::Map m) {
  Source s;
  s.holder = std::move(holder);
  s.is_map = true;
  s.map = m;
  return s;
}

Source OfSlice(Val holder, tcommon::Slice sl) {
  Source s;
  s.holder = std::move(holder);
  s.slice = sl;
  return s;
}

// Indexes the map's entry list directly, with no bounds check: s must be a map and i within 0 to
// Len() - 1. The view points into the map's own storage, so it must not outlive the holder.
std::string_view KeyAt(const Source& s, int i) { return (*s.map.GetOrig())[static_cast<size_t>(i)].Key; }

std::string_view KindName(Want w) {
  switch (w) {
    case Want::kBool: return "bool";
    case Want::kString: return "string";
    case Want::kAny: return "<nil>";
  }
  return "";
}

}  // namespace

// Values that already are a map or slice are viewed in place, with v itself as holder. Other kinds
// go through the coercions, slice before map, so a value that both accept becomes a slice.
Result<Source> ResolveSource(const Val& v) {
  switch (v.Kind()) {
    case ValKind::PMap: return OfMap(v, v.AsPMap());
    case ValKind::PSlice: return OfSlice(v, v.AsPSlice());
    case ValKind::PValue: {
      const tcommon::Value pv = v.AsPValue();
      if (pv.Type() == tcommon::ValueType::Map) return OfMap(v, pv.Map());
      if (pv.Type() == tcommon::ValueType::Slice) return OfSlice(v, pv.Slice());
      break;
    }
    default: break;
  }
  Result<PSliceRef> sl = CoercePSlice(v);
  // The view is taken from the converted value, so that value becomes the holder instead of v.
  if (sl.ok()) return OfSlice(sl->v, sl->Slice());
  // Only a type error means "try the next form"; any other failure ends the search and reaches the
  // caller unchanged.
  if (!IsTypeError(sl.error())) return sl.error();
  Result<PMapRef> m = CoercePMap(v);
  if (m.ok()) return OfMap(m->v, m->Map());
  if (!IsTypeError(m.error())) return m.error();
  return Errorf("unsupported type provided: {}", v.TypeName());
}

Result<Source> ResolveMapSource(const Result<PMapRef>& v) {
  if (!v.ok()) return v.error();
  return OfMap(v->v, v->Map());
}

Val KeyArg(const Source& s, int i) {
  if (s.is_map) return Val::View(KeyAt(s, i));
  return Val::Int(i);
}

tcommon::Value ItemAt(const Source& s, int i) {
  // Reads by position instead of looking up the key, which keeps a full pass over a large map
  // linear.
  if (s.is_map) return tcommon::Value(&(*s.map.GetOrig())[static_cast<size_t>(i)].Value, s.map.GetState());
  return s.slice.At(i);
}

Val ItemArg(tcommon::Value item) { return tslcommon::GetValue(item); }

// The Source dies when the call returns, so an item without an owner of its own takes over the
// holder's. An item that has one, or a source that has none, is returned unchanged.
Val Found(const Source& s, const Val& item) {
  if (item.Owner() != nullptr || s.holder.Owner() == nullptr) return item;
  return Val(item).KeepAlive(s.holder.Owner());
}

// A bool or string passes either as a plain Val or wrapped in a PValue, so callers must unwrap
// both forms after a success.
Error CheckResult(Want want, const Val& r) {
  switch (want) {
    case Want::kBool:
      if (r.Kind() == ValKind::Bool) return {};
      if (r.Kind() == ValKind::PValue && r.AsPValue().Type() == tcommon::ValueType::Bool) return {};
      break;
    case Want::kString:
      if (r.Kind() == ValKind::Str) return {};
      if (r.Kind() == ValKind::PValue && r.AsPValue().Type() == tcommon::ValueType::Str) return {};
      break;
    case Want::kAny:
      // Any kind will do except nil, so a mapper or accumulator that yields nil fails the call.
      if (!r.IsNil()) return {};
      break;
  }
  return Errorf("lambda expression must return a value of type {}, got {}", KindName(want), r.TypeName());
}

Error ItemError(const Source& s, int i, const Val& item, const Error& cause) {
  if (s.is_map) {
    return Errorf("error while evaluating lambda function on map item ({}, {}): {}", KeyAt(s, i), item.String(), cause);
  }
  return Errorf("error while evaluating lambda function on slice item ({}, {}): {}", i, item.String(), cause);
}

Error AccumulatorError(const Source& s, int i, const Val& item, const Error& cause) {
  if (s.is_map) {
    return Errorf("error while evaluating accumulator function on map item ({}, {}): {}", KeyAt(s, i), item.String(),
                  cause);
  }
  return Errorf("error while evaluating accumulator function on slice item ({}, {}): {}", i, item.String(), cause);
}

Error ConvertError(const Source& s, int i, const Val& result, const Error& cause) {
  if (s.is_map) {
    return Errorf("error while converting lambda function result on map item ({}, {}): {}", KeyAt(s, i),
                  result.String(), cause);
  }
  return Errorf("error while converting lambda function result on slice item ({}, {}): {}", i, result.String(), cause);
}

Error MapperError(const Val& key, const Val& item, const Error& cause) {
  return Errorf("error while evaluating mapper lambda function on item ({}, {}): {}", key.String(), item.String(),
                cause);
}

// The list is built once, on first use, and serves both registration and CheckArguments. Its order
// must match the indexes the factories pass to Get.
const std::vector<ParamSpec>& PredicateParams() {
  static const std::vector<ParamSpec> kParams = {{"Source", "Getter"}, {"Predicate", "LambdaExpression"}};
  return kParams;
}
const std::vector<ParamSpec>& FindParams() {
  static const std::vector<ParamSpec> kParams = {
      {"Source", "Getter"}, {"Predicate", "LambdaExpression"}, {"Mapper", "LambdaExpression", true}};
  return kParams;
}
const std::vector<ParamSpec>& MapEachParams() {
  static const std::vector<ParamSpec> kParams = {{"Source", "Getter"}, {"Mapper", "LambdaExpression"}};
  return kParams;
}
const std::vector<ParamSpec>& MapKeysParams() {
  static const std::vector<ParamSpec> kParams = {{"Source", "PMapGetter"}, {"KeyMapper", "LambdaExpression"}};
  return kParams;
}
const std::vector<ParamSpec>& ReduceParams() {
  static const std::vector<ParamSpec> kParams = {
      {"Source", "Getter"}, {"Seed", "Getter"}, {"Accumulator", "LambdaExpression"}};
  return kParams;
}
const std::vector<ParamSpec>& WhenParams() {
  static const std::vector<ParamSpec> kParams = {
      {"Condition", "LambdaExpression"}, {"TrueValue", "Getter"}, {"FalseValue", "Getter"}};
  return kParams;
}

Builder::Builder(const Source& like) : is_map_(like.is_map) {
  if (is_map_) {
    map_.emplace(tcommon::NewMap());
    like.map.CopyTo(**map_);
  } else {
    slice_.emplace(tcommon::NewSlice());
    (**slice_).EnsureCapacity(like.Len());
  }
}

// Nothing is kept at the start: an entry whose position never reaches Keep is dropped in Done.
Builder FilterBuilder(const Source& like) {
  Builder b(like);
  b.filtering_ = true;
  if (b.is_map_) b.kept_.assign(static_cast<size_t>(like.Len()), false);
  return b;
}

// For a slice, i is ignored and every call appends, so call it once per item in ascending order.
// For a map, the returned element still holds the source's value until it is overwritten.
tcommon::Value Builder::For(int i) {
  if (!is_map_) return (**slice_).AppendEmpty();
  const tcommon::Map m = **map_;
  return tcommon::Value(&(*m.GetOrig())[static_cast<size_t>(i)].Value, m.GetState());
}

// For maps this needs a builder from FilterBuilder, as kept_ is empty otherwise.
void Builder::Keep(const Source& s, int i) {
  if (is_map_) {
    kept_[static_cast<size_t>(i)] = true;
  } else {
    ItemAt(s, i).CopyTo((**slice_).AppendEmpty());
  }
}

// Moves the container out, so it can be called only once.
Val Builder::Done() {
  if (!is_map_) return Val::OwnedPSlice(std::move(*slice_));
  if (filtering_) {
    // The counter relies on RemoveIf visiting each entry once, in list order. With kept_ = {true,
    // false, true}, only entry 1 is removed.
    size_t i = 0;
    (**map_).RemoveIf([&](std::string_view, tcommon::Value) { return !kept_[i++]; });
  }
  return Val::OwnedPMap(std::move(*map_));
}

// Keeps a reference to source, which must outlive the builder because Done copies from it.
KeyedBuilder::KeyedBuilder(const Source& source)
    : source_(source), keys_(static_cast<size_t>(source.Len())), winner_(static_cast<size_t>(source.Len()), -1) {}

// Call in ascending i, since the latest call for a key wins. If entries 0, 1, 2 map to "x", "y",
// "x", first_ holds x at 0 and y at 1, and winner_ ends as {2, 1, -1}: entry 0 takes the value of
// entry 2, which is itself dropped.
void KeyedBuilder::Put(int i, std::string_view key) {
  auto [it, fresh] = first_.try_emplace(std::string(key), i);
  if (fresh) {
    keys_[static_cast<size_t>(i)] = key;
    winner_[static_cast<size_t>(i)] = i;
  } else {
    winner_[static_cast<size_t>(it->second)] = i;
  }
}

Val KeyedBuilder::Done() {
  // Each first appearance keeps its place under the new key and takes the
  // value of the last entry mapped to that key; the other entries go.
  tdata::Owned<tcommon::Map> out = tcommon::NewMap();
  source_.map.CopyTo(*out);
  const tcommon::Map m = *out;
  auto& list = *m.GetOrig();
  for (size_t i = 0; i < list.size(); ++i) {
    const int w = winner_[i];
    if (w < 0) continue;
    list[i].Key.Assign(keys_[i], &m.GetState()->GetArena());
    // An entry that is its own winner already has the right value from the copy.
    if (static_cast<size_t>(w) != i) {
      ItemAt(source_, w).CopyTo(tcommon::Value(&list[i].Value, m.GetState()));
    }
  }
  size_t i = 0;
  // Removal comes last because winner_ and keys_ are indexed by source position, and removing
  // entries earlier would shift them.
  m.RemoveIf([&](std::string_view, tcommon::Value) { return winner_[i++] < 0; });
  return Val::OwnedPMap(std::move(out));
}

}  // namespace quarnel::tsl::tslfuncs::lambdafuncs
