// The SQL query receiver (type "sql_query", deprecated alias "sqlquery"):
// metrics from the rows of the statements its configuration gives, one
// scraper per query with `metrics`, all on one controller and one shared
// pooled handle whose open connections `max_open_conn` bounds (0 or less:
// no bound). The keys of the SQL query layer's configuration stand
// directly in the section; collection_interval defaults to 10 s,
// initial_delay to 1 s, timeout to 0.
//
// A configuration by parts (no `datasource`) opens its handle from the
// parts themselves, so a password reaches the driver as the password
// whatever characters it holds.
//
// Each scrape reports its status: a recoverable error carrying the
// scrape's error (partial ones included), else OK.
#pragma once

#include <functional>
#include <memory>

#include "component/receiver/receiver.h"
#include "internal/sqldb/sqldb.h"
#include "receiver/sqlqueryreceiver/config.h"

namespace quarnel::sqlqueryreceiver {

inline constexpr const char* kType = "sql_query";
inline constexpr const char* kDeprecatedType = "sqlquery";
inline constexpr const char* kScopeName = "quarnel/sqlqueryreceiver";

// Opens a handle for a configuration (sqlquery::OpenDB by default).
using OpenFunc = std::function<Result<std::unique_ptr<sqldb::DB>>(const sqlquery::Config&)>;

std::shared_ptr<xreceiver::Factory> NewFactory(OpenFunc open = {});

}  // namespace quarnel::sqlqueryreceiver
