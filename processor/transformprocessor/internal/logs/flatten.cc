/*
 * Splits a log batch into entries of one record each and merges entries again by hash, all in
 * place in the caller's slice. FlattenLogs appends the new entries behind the originals, then
 * drops the originals. GroupByResourceLogs merges resource entries first and then hands the scope
 * list of each remaining entry to GroupByScopeLogs. Both levels share the Regroup template and
 * differ in the hash and the child list they pass to it.
 */
#include "processor/transformprocessor/internal/logs/flatten.h"

#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quarnel::transformprocessor::logs {

namespace {

// The key is a hash already, so its leading bytes serve as the bucket hash; memcpy reads them
// without alignment concerns. Equality still compares the full key.
struct HashKey {
  size_t operator()(const xtdata::xhash::Hash128& h) const {
    size_t k = 0;
    std::memcpy(&k, h.data(), sizeof k);
    return k;
  }
};

// The hash of a scope entry, written into a scratch map that the caller
// reuses across entries.
xtdata::xhash::Hash128 ScopeHash(const tlog::ScopeLogs& sl, const tcommon::Map& scratch) {
  scratch.Clear();
  xtdata::xhash::Hash128 attrs = xtdata::xhash::MapHash(sl.Scope().Attributes());
  scratch.PutStr("schema_url", sl.SchemaUrl());
  scratch.PutStr("name", sl.Scope().Name());
  scratch.PutStr("version", sl.Scope().Version());
  // The hash goes in as raw bytes with an explicit length, since a zero byte among them must not
  // end the string.
  scratch.PutStr("attributes_hash", std::string_view(reinterpret_cast<const char*>(attrs.data()), attrs.size()));
  return xtdata::xhash::MapHash(scratch);
}

// For every entry the index of the first entry of its hash; the children
// (scope entries, records) of an entry whose target is another move, in
// index order, to the end of the target's, and the entry is removed. Each
// target's list is grown once to its final length, so the moves stay linear.
template <class Slice, class Hash, class Children>
void Regroup(const Slice& list, Hash hash, Children children) {
  const int n = list.Len();
  if (n < 2) return;
  std::unordered_map<xtdata::xhash::Hash128, int, HashKey> first;
  first.reserve(static_cast<size_t>(n));
  std::vector<int> target(static_cast<size_t>(n));
  std::vector<int> total(static_cast<size_t>(n), 0);
  bool any = false;
  for (int i = 0; i < n; ++i) {
    // try_emplace leaves a stored index alone, so it->second is the first index of this hash.
    // Hashes A, B, A with 1, 2 and 3 children give target {0, 1, 0} and total {4, 2, 0}.
    auto [it, inserted] = first.try_emplace(hash(list.At(i)), i);
    target[static_cast<size_t>(i)] = it->second;
    total[static_cast<size_t>(it->second)] += children(list.At(i)).Len();
    any = any || !inserted;
  }
  if (!any) return;
  for (int i = 0; i < n; ++i) {
    if (target[static_cast<size_t>(i)] == i) children(list.At(i)).EnsureCapacity(total[static_cast<size_t>(i)]);
  }
  // A target is its own target and has a lower index than the entries it takes in, so no child
  // moves twice. Removal waits until the end because target holds positions in the unshortened
  // list.
  for (int i = 0; i < n; ++i) {
    int t = target[static_cast<size_t>(i)];
    if (t != i) children(list.At(i)).MoveAndAppendTo(children(list.At(t)));
  }
  size_t index = 0;
  list.RemoveIf([&](const auto&) {
    size_t i = index++;
    return target[i] != static_cast<int>(i);
  });
}

}  // namespace

void FlattenLogs(tlog::ResourceLogsSlice rls) {
  const int n = rls.Len();
  int records = 0;
  for (int i = 0; i < n; ++i) {
    auto sls = rls.At(i).ScopeLogs();
    for (int j = 0; j < sls.Len(); ++j) records += sls.At(j).LogRecords().Len();
  }
  // Originals and flat entries share the list until the end: 3 resource entries holding 6 records
  // reserve 9.
  rls.EnsureCapacity(n + records);
  // The bound is the old length; rls.Len() would grow with the appends and take in the flat
  // entries too.
  for (int i = 0; i < n; ++i) {
    tlog::ResourceLogs rl = rls.At(i);
    auto sls = rl.ScopeLogs();
    for (int j = 0; j < sls.Len(); ++j) {
      tlog::ScopeLogs sl = sls.At(j);
      auto lrs = sl.LogRecords();
      for (int k = 0; k < lrs.Len(); ++k) {
        tlog::ResourceLogs flat = rls.AppendEmpty();
        rl.Resource().CopyTo(flat.Resource());
        flat.SetSchemaUrl(rl.SchemaUrl());
        tlog::ScopeLogs flat_scope = flat.ScopeLogs().AppendEmpty();
        sl.Scope().CopyTo(flat_scope.Scope());
        flat_scope.SetSchemaUrl(sl.SchemaUrl());
        lrs.At(k).MoveTo(flat_scope.LogRecords().AppendEmpty());
      }
    }
  }
  // The first n entries are the originals, now stripped of their records.
  int index = 0;
  rls.RemoveIf([&](const tlog::ResourceLogs&) { return index++ < n; });
}

// Resources must merge first: only then do equal scopes from different entries of one resource lie
// in the same list, where the scope pass can find them.
void GroupByResourceLogs(tlog::ResourceLogsSlice rls) {
  Regroup(
      rls, [](const tlog::ResourceLogs& rl) { return xtdata::xhash::MapHash(rl.Resource().Attributes()); },
      [](const tlog::ResourceLogs& rl) { return rl.ScopeLogs(); });
  for (int i = 0; i < rls.Len(); ++i) GroupByScopeLogs(rls.At(i).ScopeLogs());
}

void GroupByScopeLogs(tlog::ScopeLogsSlice sls) {
  tdata::Owned<tcommon::Map> scratch = tcommon::NewMap();
  Regroup(
      sls, [&](const tlog::ScopeLogs& sl) { return ScopeHash(sl, *scratch); },
      [](const tlog::ScopeLogs& sl) { return sl.LogRecords(); });
}

xtdata::xhash::Hash128 HashScopeLogs(const tlog::ScopeLogs& sl) {
  tdata::Owned<tcommon::Map> scratch = tcommon::NewMap();
  return ScopeHash(sl, *scratch);
}

}  // namespace quarnel::transformprocessor::logs
