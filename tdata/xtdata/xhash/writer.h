// The working state of one hash computation and the process-wide pool of
// them. Exposed for the hash's own tests and for benchmarks; callers use the
// functions of hash.h.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "tdata/tcommon/value.h"

namespace quarnel::xtdata::xhash {

// One pair of a map being encoded: views into the map's storage.
struct MapEntry {
  std::string_view key;
  tcommon::Value val;
};

// A new writer has room for 512 bytes of encoding and 16 map entries; a
// writer keeps whatever capacity it grew to while it is reused.
struct HashWriter {
  HashWriter();

  // The canonical encoding written so far.
  std::vector<uint8_t> byte_buf;
  // A stack of map entries: each map encoding pushes its own range above the
  // ranges of the maps it is nested in and removes it before it returns.
  std::vector<MapEntry> entries_buf;
};

inline constexpr size_t kInitialByteCapacity = 512;
inline constexpr size_t kInitialEntryCapacity = 16;

HashWriter* NewHashWriter();

// The process-wide pool; safe from any thread. TakeHashWriter returns a
// writer with an empty byte_buf and entries_buf.
HashWriter* TakeHashWriter();
void PutHashWriter(HashWriter* w);

// Takes a writer for one computation and gives it back on every way out,
// with no entries left that could keep views.
class WriterLease {
 public:
  WriterLease() : w_(TakeHashWriter()) {}
  ~WriterLease() { PutHashWriter(w_); }
  WriterLease(const WriterLease&) = delete;
  WriterLease& operator=(const WriterLease&) = delete;
  HashWriter& operator*() const { return *w_; }

 private:
  HashWriter* w_;
};

// Canonical encoding, appended to w->byte_buf.
void WriteLenPrefixed(HashWriter& w, std::string_view bytes);
void WriteValueHash(HashWriter& w, const tdata::AnyValue& v, tdata::State* state);
void WriteMapHash(HashWriter& w, const tdata::InlineList<tdata::KeyValue>& pairs, tdata::State* state);

}  // namespace quarnel::xtdata::xhash
