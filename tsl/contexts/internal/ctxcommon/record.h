// What every transform-context record shares: its own scratch map, the
// caller's cache that may stand for it, the schema-URL items of the batch
// entries, and the handle through which callers hold a pooled record.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "tdata/internal/state.h"
#include "tdata/internal/text.h"
#include "tdata/tcommon/value.h"
#include "tsl/contexts/internal/ctxcommon/pool.h"

namespace quarnel::tsl::ctxcommon {

// A batch entry that holds a schema URL (a resource or scope entry of any
// signal).
class SchemaURLItem {
 public:
  SchemaURLItem() = default;
  template <class Entry>
  static SchemaURLItem Of(Entry e) {
    return SchemaURLItem(&e.GetOrig()->SchemaUrl, e.GetState());
  }
  std::string_view SchemaUrl() const { return text_ == nullptr ? std::string_view() : std::string_view(*text_); }
  void SetSchemaUrl(std::string_view v) const {
    state_->AssertMutable();
    text_->Assign(v, &state_->GetArena());
  }

 private:
  SchemaURLItem(tdata::Text* text, tdata::State* state) : text_(text), state_(state) {}
  tdata::Text* text_ = nullptr;
  tdata::State* state_ = nullptr;
};

// The option of NewTransformContext that hands a caller's cache to the
// record (a null map does nothing).
struct CacheOption {
  tcommon::Map* cache = nullptr;
};
inline CacheOption WithCache(tcommon::Map* cache) { return CacheOption{cache}; }

// The cache part of a record: its own map, created with the record and
// emptied in place at Close, and the caller's map when one was given.
class RecordCache {
 public:
  tcommon::Map Cache() const { return has_external_ ? external_ : *own_; }
  void Apply(const CacheOption& o) {
    if (o.cache == nullptr) return;
    external_ = *o.cache;
    has_external_ = true;
  }
  void Reset() {
    own_->Clear();
    external_ = tcommon::Map();
    has_external_ = false;
  }

 private:
  tdata::Owned<tcommon::Map> own_ = tcommon::NewMap();
  tcommon::Map external_;
  bool has_external_ = false;
};

// Holds a pooled record from NewTransformContext to Close (or the handle's
// end, which closes it).
template <class T>
class Handle {
 public:
  Handle() = default;
  Handle(std::unique_ptr<T> r, Pool<T>* pool) : r_(std::move(r)), pool_(pool) {}
  Handle(Handle&&) noexcept = default;
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      Close();
      r_ = std::move(o.r_);
      pool_ = o.pool_;
    }
    return *this;
  }
  ~Handle() { Close(); }

  T* get() const { return r_.get(); }
  T* operator->() const { return r_.get(); }
  T& operator*() const { return *r_; }

  // Resets the record and returns it to its pool.
  void Close() {
    if (!r_) return;
    r_->Reset();
    pool_->Put(std::move(r_));
  }

 private:
  std::unique_ptr<T> r_;
  Pool<T>* pool_ = nullptr;
};

}  // namespace quarnel::tsl::ctxcommon
