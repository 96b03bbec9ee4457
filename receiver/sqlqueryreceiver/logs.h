// The logs side of the SQL query receiver: one runner per query with
// `logs`, run on the receiver's own schedule (first run after
// initial_delay, or one collection_interval after Start when it is zero or
// less). The runners share one database handle of at most
// kMaxLogConnections connections, which it keeps idle between collections,
// and a collection runs their statements that many at a time, on the
// collecting task and on long-lived workers ("sql-query-logs", started at
// the first collection of several queries): however many queries, the
// server sees at most that many sessions, reused collection after
// collection, and a collection starts no thread. `max_open_conn` is the
// metrics side's and does not bound these. Every result
// row gives one record per logs mapping (body from body_column, string
// attributes from attribute_columns, observed time of the run); the
// runners' records go out as one batch.
//
// A query with a tracking_column runs with one positional parameter: the
// column's text in the last row of the last accepted run (at first the
// stored value, else tracking_start_value). The value is stored under
// "<query id>.trackingValue" (query id "query-%d: %s") in the storage
// client of `storage`, and only once the next consumer accepted the batch
// holding those rows: a refused batch or a crash before the hand-over
// makes the next run select the same rows again, so none is lost.
//
// Shutdown cancels the running statements, waits for the collection to
// end (at most the shutdown context's deadline, else kShutdownWait), then
// closes the handle and the storage client. A collection that does not
// end in time is left to close them itself when it does.
#pragma once

#include <chrono>
#include <memory>

#include "internal/sqlquery/scraper.h"
#include "receiver/sqlqueryreceiver/factory.h"

namespace quarnel::sqlqueryreceiver {

inline constexpr std::chrono::seconds kShutdownWait{10};
// The connections the logs side holds at most, and the statements it runs
// at once.
inline constexpr int kMaxLogConnections = 4;

// Appends to records the row's record, observed at `observed`; errors
// "rowToLog: body_column '%s' not found in result set" and "rowToLog:
// attribute_column '%s' not found in result set", joined. A row whose body
// column is absent or NULL still gives its record, without a body and
// with its other columns, and its errors.
Error RowToLog(const sqlquery::StringMap& row, const sqlquery::LogsCfg& cfg, const tlog::LogRecordSlice& records,
               tcommon::Timestamp observed);
Error RowToLog(const sqlquery::Row& row, const sqlquery::LogsCfg& cfg, const tlog::LogRecordSlice& records,
               tcommon::Timestamp observed);

Result<std::shared_ptr<component::Component>> CreateLogs(const OpenFunc& open, const component::CreateSettings& set,
                                                         const component::ConfigPtr& cfg,
                                                         consumer::ConsumerPtr<tlog::Logs> next);

}  // namespace quarnel::sqlqueryreceiver
