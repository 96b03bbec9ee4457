// Flat log mode: every log record in a resource entry and scope entry of its
// own, and the entries merged again afterwards.
//
//   FlattenLogs(ld.ResourceLogs());
//   ... statements change resource and scope attributes per record ...
//   GroupByResourceLogs(ld.ResourceLogs());
//
// A flat entry carries the whole resource (attributes, dropped-attribute
// count, entity references) and schema URL of its source entry, and the
// whole scope (name, version, attributes, dropped-attribute count) and
// schema URL of its source scope entry. Regrouping merges resource entries
// whose resource attributes hash alike (the canonical map hash; nothing else
// counts) and, within each, scope entries whose HashScopeLogs are equal: each
// merged group stands where its first entry stood and keeps that entry's
// resource, scope and schema URL; records keep their order. Flattening leaves no
// empty entry. The work is linear in the entries (a hash table per list).
#pragma once

#include "tdata/tlog/logs.h"
#include "tdata/xtdata/xhash/hash.h"

namespace quarnel::transformprocessor::logs {

void FlattenLogs(tlog::ResourceLogsSlice rls);
void GroupByResourceLogs(tlog::ResourceLogsSlice rls);
void GroupByScopeLogs(tlog::ScopeLogsSlice sls);

// The canonical hash of the map {"schema_url": schema URL, "name": scope
// name, "version": scope version, "attributes_hash": the 16 bytes of the
// scope attributes' hash}.
xtdata::xhash::Hash128 HashScopeLogs(const tlog::ScopeLogs& sl);

}  // namespace quarnel::transformprocessor::logs
