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
  if (sl.ok()) return OfSlice(sl->v, sl->Slice());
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
  if (s.is_map) return tcommon::Value(&(*s.map.GetOrig())[static_cast<size_t>(i)].Value, s.map.GetState());
  return s.slice.At(i);
}

Val ItemArg(tcommon::Value item) { return tslcommon::GetValue(item); }

Val Found(const Source& s, const Val& item) {
  if (item.Owner() != nullptr || s.holder.Owner() == nullptr) return item;
  return Val(item).KeepAlive(s.holder.Owner());
}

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

Builder::Builder(const Source& like) : is_map(like.is_map) {
  if (is_map) {
    map.emplace(tcommon::NewMap());
    (**map).EnsureCapacity(like.Len());
  } else {
    slice.emplace(tcommon::NewSlice());
    (**slice).EnsureCapacity(like.Len());
  }
}

tcommon::Value Builder::Add(const Source& s, int i) {
  if (is_map) return (**map).PutEmpty(KeyAt(s, i));
  return (**slice).AppendEmpty();
}

Val Builder::Done() { return is_map ? Val::OwnedPMap(std::move(*map)) : Val::OwnedPSlice(std::move(*slice)); }

KeyedBuilder::KeyedBuilder(int n) : map_(tcommon::NewMap()) { map_->EnsureCapacity(n); }

void KeyedBuilder::Put(std::string_view key, tcommon::Value item) {
  auto [it, fresh] = index_.try_emplace(std::string(key), keys_.size());
  if (fresh) {
    keys_.emplace_back(key);
    items_.push_back(item);
  } else {
    items_[it->second] = item;
  }
}

Val KeyedBuilder::Done() {
  // Written once the last entry of each key is known: each key once, at
  // the place of its first appearance.
  for (size_t i = 0; i < keys_.size(); ++i) items_[i].CopyTo(map_->PutEmpty(keys_[i]));
  return Val::OwnedPMap(std::move(map_));
}

}  // namespace quarnel::tsl::tslfuncs::lambdafuncs
