/*
 * Collects pairs in one list and moves that list into a map; Touch after a reallocation turns
 * value views taken before it stale.
 */
#include "tdata/xtdata/map_builder.h"

#include <utility>

namespace quarnel::xtdata {

void MapBuilder::EnsureCapacity(int n) {
  if (n <= 0 || static_cast<size_t>(n) <= pairs_.capacity()) return;
  pairs_.reserve(static_cast<size_t>(n), &state_.GetArena());
  pairs_.Touch();
}

tcommon::Value MapBuilder::AppendEmpty(std::string_view key) {
  const size_t before = pairs_.capacity();
  auto& kv = pairs_.emplace_back(&state_.GetArena());
  kv.Key.Assign(key, &state_.GetArena());
  if (pairs_.capacity() != before) pairs_.Touch();
  return GetValue(pairs_.size() - 1);
}

void MapBuilder::UnsafeIntoMap(const tcommon::Map& m) {
  // Must come first: a throw here leaves both the builder's pairs and the map untouched.
  m.GetState()->AssertMutable();
  tdata::AdoptMemory(m.GetState(), &state_);
  *m.GetOrig() = std::move(pairs_);
  pairs_ = tdata::InlineList<tdata::KeyValue>();
}

tcommon::Value MapBuilder::GetValue(size_t i) {
  return tcommon::Value(&pairs_[i].Value, &state_, tdata::ListGuard(&pairs_));
}

}  // namespace quarnel::xtdata
