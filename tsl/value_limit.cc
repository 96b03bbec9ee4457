/*
 * Measures values against a byte limit carried in the context. CheckValueSize looks the limit up,
 * has ValueSize walk the value with that limit as its stopping point, and builds the error if the
 * total went past it. Add walks Val containers and hands data-model values to AddValue, AddMap and
 * AddSlice, which call one another; all of them share one running total and a depth budget that
 * shrinks by one per container level.
 */
#include "tsl/value_limit.h"

#include <fmt/format.h>

#include "tsl/val.h"

namespace quarnel::tsl {

namespace {

constexpr int64_t kScalarSize = 8;
constexpr int64_t kEntrySize = 8;  // what holding an entry of a map or list costs besides its content

// Each walk adds to `total` and stops once it is past `stop` or `depth` runs
// out (the value walks' own nesting limit: deeper values fail elsewhere).
void AddValue(tcommon::Value v, int depth, int64_t stop, int64_t& total);

void AddMap(tcommon::Map m, int depth, int64_t stop, int64_t& total) {
  if (depth < 0) return;
  for (auto [k, e] : m.All()) {
    total += kEntrySize + static_cast<int64_t>(k.size());
    AddValue(e, depth, stop, total);
    // Tested after the entry is added, so the total may end past `stop` by part of an entry;
    // callers rely on it being greater than `stop`, not on its exact value.
    if (total > stop) return;
  }
}

void AddSlice(tcommon::Slice s, int depth, int64_t stop, int64_t& total) {
  if (depth < 0) return;
  for (auto [i, e] : s.All()) {
    total += kEntrySize;
    AddValue(e, depth, stop, total);
    if (total > stop) return;
  }
}

void AddValue(tcommon::Value v, int depth, int64_t stop, int64_t& total) {
  switch (v.Type()) {
    case tcommon::ValueType::Empty: return;
    case tcommon::ValueType::Str: total += static_cast<int64_t>(v.Str().size()); return;
    case tcommon::ValueType::Bytes: total += static_cast<int64_t>(v.Bytes().View().size()); return;
    case tcommon::ValueType::Map: return AddMap(v.Map(), depth - 1, stop, total);
    case tcommon::ValueType::Slice: return AddSlice(v.Slice(), depth - 1, stop, total);
    default: total += kScalarSize; return;
  }
}

void Add(const Val& v, int depth, int64_t stop, int64_t& total) {
  switch (v.Kind()) {
    case ValKind::Nil: return;
    case ValKind::Str: total += static_cast<int64_t>(v.AsStr().size()); return;
    case ValKind::Bytes: total += static_cast<int64_t>(v.AsBytes().size()); return;
    // Depth is passed on unchanged because AddValue itself takes off the level when it finds a map
    // or slice.
    case ValKind::PValue: return AddValue(v.AsPValue(), depth, stop, total);
    case ValKind::PMap: return AddMap(v.AsPMap(), depth - 1, stop, total);
    case ValKind::PSlice: return AddSlice(v.AsPSlice(), depth - 1, stop, total);
    case ValKind::Map:
      // The level is taken off per element here, not on entry, so `depth < 1` cuts at the same
      // level as `depth < 0` does in AddMap after its caller's `depth - 1`.
      if (v.AsMap() == nullptr || depth < 1) return;
      for (const auto& [k, e] : *v.AsMap()) {
        total += kEntrySize + static_cast<int64_t>(k.size());
        Add(e, depth - 1, stop, total);
        if (total > stop) return;
      }
      return;
    case ValKind::List:
      if (v.AsList() == nullptr || depth < 1) return;
      for (const Val& e : *v.AsList()) {
        total += kEntrySize;
        Add(e, depth - 1, stop, total);
        if (total > stop) return;
      }
      return;
    case ValKind::TypedList: {
      // Sums every array of the list without testing `stop`. A number costs 8 + 8, so three ints
      // add 48.
      const TypedList& l = v.AsTypedList();
      for (const std::string& s : l.strings) total += kEntrySize + static_cast<int64_t>(s.size());
      total += (kEntrySize + kScalarSize) * static_cast<int64_t>(l.ints.size() + l.floats.size());
      return;
    }
    default: total += kScalarSize; return;
  }
}

}  // namespace

Context WithValueLimit(const Context& ctx, ValueLimit limit) { return ctx.WithValue(limit); }

ValueLimit ValueLimitOf(const Context& ctx) {
  const ValueLimit* l = ctx.Value<ValueLimit>();
  return l != nullptr ? *l : ValueLimit{};
}

int64_t ValueSize(const Val& v, int64_t stop) {
  int64_t total = 0;
  // The extra level lets the walk count one container level beyond kMaxValueDepth before it gives
  // up.
  Add(v, kMaxValueDepth + 1, stop, total);
  return total;
}

Error CheckValueSize(const Context& ctx, int64_t n) {
  ValueLimit l = ValueLimitOf(ctx);
  if (n <= l.bytes) return {};
  if (l.setting.empty()) return Error::New(fmt::format("value of {} bytes exceeds the limit of {} bytes", n, l.bytes));
  return Error::New(fmt::format("value of {} bytes exceeds the limit of {} bytes set by {}", n, l.bytes, l.setting));
}

Error CheckValueSize(const Context& ctx, const Val& v) {
  // Nil counts as 0 bytes and the others as 8, so a limit of 8 bytes or more admits them anyway.
  switch (v.Kind()) {  // the common kinds without a lookup
    case ValKind::Nil:
    case ValKind::Int:
    case ValKind::Float:
    case ValKind::Bool: return {};
    default: break;
  }
  ValueLimit l = ValueLimitOf(ctx);
  int64_t n = ValueSize(v, l.bytes);
  if (n <= l.bytes) return {};
  // For a container, n is the total at which counting stopped, so the message can name less than
  // the full size.
  return CheckValueSize(ctx, n);
}

}  // namespace quarnel::tsl
