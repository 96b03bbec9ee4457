// The part of an item context's record that every item context shares: the
// batch's resource and scope entries, the cache, and their debug rendering.
//
//   class TransformContext : public ctxcommon::EntryRecord<tlog::ResourceLogs, tlog::ScopeLogs> { ... };
#pragma once

#include <initializer_list>
#include <vector>

#include "tsl/contexts/internal/ctxcommon/record.h"
#include "tsl/contexts/internal/logging/logging.h"

namespace quarnel::tsl::ctxcommon {

template <class ResourceEntry, class ScopeEntry>
class EntryRecord {
 public:
  tcommon::InstrumentationScope GetInstrumentationScope() const { return scope_entry_.Scope(); }
  tcommon::Resource GetResource() const { return resource_entry_.Resource(); }
  SchemaURLItem GetScopeSchemaURLItem() const { return SchemaURLItem::Of(scope_entry_); }
  SchemaURLItem GetResourceSchemaURLItem() const { return SchemaURLItem::Of(resource_entry_); }
  ResourceEntry GetResourceEntry() const { return resource_entry_; }
  ScopeEntry GetScopeEntry() const { return scope_entry_; }
  // The caller's cache when one was given, else the record's own.
  tcommon::Map GetCache() const { return cache_.Cache(); }

 protected:
  void SetEntries(ResourceEntry r, ScopeEntry s, std::initializer_list<CacheOption> opts) {
    resource_entry_ = r;
    scope_entry_ = s;
    for (const auto& o : opts) cache_.Apply(o);
  }
  void ResetEntries() {
    resource_entry_ = ResourceEntry();
    scope_entry_ = ScopeEntry();
    cache_.Reset();
  }
  // "resource", "scope", what `items` adds, then "cache"; the errors joined.
  template <class Items>
  Error MarshalEntries(logging::ObjectEncoder& enc, Items&& items) const {
    std::vector<Error> errs;
    errs.push_back(enc.AddObject("resource", logging::Resource(GetResource())));
    errs.push_back(enc.AddObject("scope", logging::InstrumentationScope(GetInstrumentationScope())));
    items(errs);
    errs.push_back(enc.AddObject("cache", logging::Map(GetCache())));
    return logging::JoinErrors(errs);
  }

 private:
  ResourceEntry resource_entry_;
  ScopeEntry scope_entry_;
  RecordCache cache_;
};

}  // namespace quarnel::tsl::ctxcommon
