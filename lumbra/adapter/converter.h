// Entry-to-log-batch conversion: a list of entries becomes one logs batch
// in which entries with equal resources share one resource entry, entries
// with equal scope names within it share one scope entry, and every entry
// becomes one log record, in list order.
//
//   tlog::Logs ld = ConvertEntries(entries, "my.scope", "1.0.0");
//
// The batch shares nothing with the entries, so they may go back to the
// entry pool right after the call.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "lumbra/entry/entry.h"
#include "lumbra/operator/helper/plain.h"
#include "tdata/tlog/logs.h"

namespace quarnel::adapter {

// The batch of the entries. An entry without a scope name gets the default
// scope name and version when the gate pkg.lumbra.addDefaultScopeName is on.
tlog::Logs ConvertEntries(const std::vector<entry::EntryPtr>& entries, std::string_view default_scope_name,
                          std::string_view default_scope_version);

// The batch that ConvertEntries gives for the entries of the plain batch.
tlog::Logs ConvertPlain(const helper::PlainBatch& batch, std::string_view default_scope_name,
                        std::string_view default_scope_version);

// The grouping key of a resource: XXH64 (seed 0) over the members in key
// order; 0xef46db3751d8e999 for an absent or empty map.
uint64_t HashResource(const entry::Map* resource);

// Fills the record from the entry.
void ConvertInto(const entry::Entry& e, tlog::LogRecord dest);
// Writes the converted value into dest.
void UpsertToAttributeVal(const entry::Value& v, tcommon::Value dest);
// Puts every member, converted, into dest.
void UpsertToMap(const entry::Map& m, tcommon::Map dest);

}  // namespace quarnel::adapter
