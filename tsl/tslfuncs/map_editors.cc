/*
 * Supplies the parts of the value and map editors that don't depend on the context type K:
 * parameter lists, zero values, key pruning, limiting and merging. The factory templates in the
 * header check and bind arguments against these lists, then call the helpers on the map their
 * target yields and write it back through Set. The map helpers edit the map they are given in
 * place.
 */
#include "tsl/tslfuncs/map_editors.h"

#include <optional>

namespace quarnel::tsl::tslfuncs {

// Positions matter in this and the following lists: the factories fetch arguments by index, Target
// being 0. Each list is a function-local static, built once on first use, so the returned
// reference stays valid.
const std::vector<ParamSpec>& SetParams() {
  static const std::vector<ParamSpec> kParams = {{"Target", "Setter"}, {"Value", "Getter"}};
  return kParams;
}

const std::vector<ParamSpec>& ClearParams() {
  static const std::vector<ParamSpec> kParams = {{"Target", "GetSetter"}};
  return kParams;
}

const std::vector<ParamSpec>& DeleteKeyParams() {
  static const std::vector<ParamSpec> kParams = {{"Target", "PMapGetSetter"}, {"Key", "StringGetter"}};
  return kParams;
}

const std::vector<ParamSpec>& KeepKeysParams() {
  static const std::vector<ParamSpec> kParams = {{"Target", "PMapGetSetter"}, {"Keys", "SliceGetter[StringGetter]"}};
  return kParams;
}

// Limit and PriorityKeys are plain values, not getters, so they are known at binding and
// CheckLimit can refuse a bad call before any record is edited.
const std::vector<ParamSpec>& LimitParams() {
  static const std::vector<ParamSpec> kParams = {
      {"Target", "PMapGetSetter"}, {"Limit", "int64"}, {"PriorityKeys", "[]string"}};
  return kParams;
}

const std::vector<ParamSpec>& MergeMapsParams() {
  static const std::vector<ParamSpec> kParams = {
      {"Target", "PMapGetSetter"}, {"Source", "PMapGetter"}, {"Strategy", "string"}};
  return kParams;
}

Val ZeroValueOf(const Val& v, std::shared_ptr<const void>& hold) {
  switch (v.Kind()) {
    case ValKind::Nil: return Val();
    case ValKind::PMap: return Val::OwnedPMap(tcommon::NewMap());
    case ValKind::PSlice: return Val::OwnedPSlice(tcommon::NewSlice());
    case ValKind::PValue: {
      // The returned value refers to this new attribute value, so the caller must keep hold until
      // its Set has returned. Moving the pointer into hold leaves the value itself where it is.
      auto empty = std::make_shared<tdata::Owned<tcommon::Value>>(tcommon::NewValueEmpty());
      Val out = Val::OfValue(**empty);
      hold = std::move(empty);
      return out;
    }
    case ValKind::Str: return Val::Str("");
    case ValKind::Int: return Val::Int(0);
    case ValKind::Float: return Val::Float(0);
    case ValKind::Bool: return Val::Bool(false);
    case ValKind::Bytes: return Val::Bytes({});
    // The zero instant is the first moment of year 1, UTC.
    case ValKind::Time: return Val::OfTime(Time{.sec = -62135596800, .nsec = 0, .offset = 0});
    case ValKind::Duration: return Val::OfDuration(Duration{});
    case ValKind::Map: return Val::OfMap({});
    case ValKind::List: return Val::OfList({});
    case ValKind::TypedList: {
      TypedList empty;
      // The element type is carried over, so a cleared []string remains a []string.
      empty.elem = v.AsTypedList().elem;
      return Val::OfTypedList(std::move(empty));
    }
    case ValKind::Narrow: return Val::Narrow(v.NumKind(), 0);
    case ValKind::TraceID: return Val::OfTraceID(tcommon::TraceID{});
    case ValKind::SpanID: return Val::OfSpanID(tcommon::SpanID{});
    case ValKind::Record:
    case ValKind::Other: return Val();
  }
  return Val();
}

Error ClearGetError(const Error& err) {
  return Errorf("error getting target value to infer zero value in clear: {}", err);
}

Error NilKeysError() { return Error::New("keys cannot be nil"); }

void KeepOnlyKeys(tcommon::Map m, const KeySet& keys) {
  m.RemoveIf([&](std::string_view key, tcommon::Value) { return keys.find(key) == keys.end(); });
}

// The negative test has to come first: cast to unsigned, -1 would become a huge number and pass
// the second comparison.
Error CheckLimit(int64_t limit, size_t priority_keys) {
  if (limit < 0) return Errorf("invalid limit for limit function, {} cannot be negative", limit);
  if (static_cast<uint64_t>(limit) < priority_keys) {
    return Errorf("invalid limit for limit function, {} cannot be less than number of priority attributes {}", limit,
                  priority_keys);
  }
  return {};
}

// Priority keys that are present get their places reserved before anything is removed. With limit
// 2, priority "c" and entries a, b, c, count starts at 1, a raises it to 2, b is dropped and c
// stays.
bool ApplyLimit(tcommon::Map m, int64_t limit, const std::vector<std::string>& priority, const KeySet& priority_set,
                const Logger& logger) {
  if (m.Len() <= limit) return false;
  int64_t count = 0;
  for (const std::string& k : priority) {
    if (m.Get(k).second) ++count;
  }
  const bool debug = logger.Enabled(Level::Debug);
  Plain::List removed;
  m.RemoveIf([&](std::string_view key, tcommon::Value) {
    // These keys were counted above, so they pass without raising count again.
    if (priority_set.find(key) != priority_set.end()) return false;
    if (count < limit) {
      ++count;
      return false;
    }
    if (debug) removed.emplace_back(std::string(key));
    return true;
  });
  if (debug && !removed.empty()) {
    if (auto ce = logger.Check(Level::Debug, fmt::format("discarded {} values", removed.size()))) {
      ce->Write({{"keys", Plain(std::move(removed))}});
    }
  }
  return true;
}

Result<MergeStrategy> ParseMergeStrategy(std::string_view s) {
  if (s == "insert") return MergeStrategy::Insert;
  if (s == "update") return MergeStrategy::Update;
  if (s == "upsert") return MergeStrategy::Upsert;
  return Errorf("invalid value for strategy, {}, must be 'insert', 'update' or 'upsert'", s);
}

// With target {a:1, b:2} and source {b:3, c:4}, insert gives {a:1, b:2, c:4}, update {a:1, b:3}
// and upsert {a:1, b:3, c:4}.
void MergeMaps(tcommon::Map target, tcommon::Map source, MergeStrategy strategy) {
  // A source that shares the target's storage (the target itself, or a map
  // inside it) is copied first: the target's writes would move or release
  // what is being read.
  std::optional<tdata::Owned<tcommon::Map>> snapshot;
  if (source.GetState() == target.GetState()) {
    snapshot.emplace(tcommon::NewMap());
    source.CopyTo(**snapshot);
    source = **snapshot;
  }
  // One hash search per source key, not a scan of the target.
  tcommon::MapIndex index(target);
  source.Range([&](std::string_view key, tcommon::Value v) {
    // Update looks keys up with Get because GetOrPutEmpty would add the missing ones.
    if (strategy == MergeStrategy::Update) {
      if (auto [dest, found] = index.Get(key); found) v.CopyTo(dest);
      return true;
    }
    auto [dest, found] = index.GetOrPutEmpty(key);
    // A key that was just added holds an empty value and needs the copy under either remaining
    // strategy; an existing one is overwritten only by upsert.
    if (!found || strategy == MergeStrategy::Upsert) v.CopyTo(dest);
    return true;
  });
}

}  // namespace quarnel::tsl::tslfuncs
