// MapBuilder: fills the pairs of an attribute map in bulk, without looking
// for duplicate keys, and hands its whole storage to a map in one step. For
// callers that have already made their keys unique:
//
//   xtdata::MapBuilder b;
//   b.EnsureCapacity(n);                    // one allocation
//   for (...) b.AppendEmpty(key).SetStr(v);
//   b.UnsafeIntoMap(dest);                  // no copy, no key check
//
// A Value returned by AppendEmpty points into the builder's storage: it is
// valid until the storage next grows and must not be used after
// UnsafeIntoMap.
#pragma once

#include <string_view>

#include "tdata/internal/lists.h"
#include "tdata/internal/records.gen.h"
#include "tdata/internal/state.h"
#include "tdata/tcommon/value.h"

namespace quarnel::xtdata {

class MapBuilder {
 public:
  MapBuilder() = default;  // empty and ready
  MapBuilder(const MapBuilder&) = delete;
  MapBuilder& operator=(const MapBuilder&) = delete;

  // Room for n pairs: storage of exactly n when the capacity is smaller.
  void EnsureCapacity(int n);
  // Appends (key, Empty) even when the key is there already; returns the
  // new pair's value.
  tcommon::Value AppendEmpty(std::string_view key);
  // Replaces m's pairs with the builder's storage as it is and leaves the
  // builder without storage. m's former pairs are released as they are.
  // Throws MisuseError("invalid access to shared data") on a read-only map.
  void UnsafeIntoMap(const tcommon::Map& m);

  int Len() const { return static_cast<int>(pairs_.size()); }
  int Cap() const { return static_cast<int>(pairs_.capacity()); }

 private:
  tcommon::Value GetValue(size_t i);

  // Never marked: values handed out by the builder are always writable.
  tdata::State state_;
  tdata::InlineList<tdata::KeyValue> pairs_;
};

}  // namespace quarnel::xtdata
