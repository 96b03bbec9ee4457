#include "tdata/xtdata/map_builder.h"

#include <utility>

namespace quarnel::xtdata {

void MapBuilder::EnsureCapacity(int n) {
  if (n <= 0 || static_cast<size_t>(n) <= pairs.capacity()) return;
  pairs.reserve(static_cast<size_t>(n));
  pairs.Touch();
}

tcommon::Value MapBuilder::AppendEmpty(std::string_view key) {
  const size_t before = pairs.capacity();
  auto& kv = pairs.emplace_back();
  kv.Key.assign(key);
  if (pairs.capacity() != before) pairs.Touch();
  return getValue(pairs.size() - 1);
}

void MapBuilder::UnsafeIntoMap(const tcommon::Map& m) {
  m.getState()->AssertMutable();
  *m.getOrig() = std::move(pairs);
  pairs = tdata::InlineList<tdata::KeyValue>();
}

tcommon::Value MapBuilder::getValue(size_t i) {
  return tcommon::Value(&pairs[i].Value, &state, tdata::ListGuard(&pairs));
}

}  // namespace quarnel::xtdata
