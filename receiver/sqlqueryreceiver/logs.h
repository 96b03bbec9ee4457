// The logs side of the SQL query receiver: one runner per query with
// `logs`, each on a database handle of its own, all run in parallel on the
// receiver's own schedule (first run after initial_delay, or one
// collection_interval after Start when it is zero or less). Every result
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
// closes the handles and the storage client. A collection that does not
// end in time is left to close them itself when it does.
#pragma once

#include <chrono>
#include <memory>

#include "internal/sqlquery/scraper.h"
#include "receiver/sqlqueryreceiver/factory.h"

namespace quarnel::sqlqueryreceiver {

inline constexpr std::chrono::seconds kShutdownWait{10};

// Fills record from row; errors "rowToLog: body_column '%s' not found in
// result set" and "rowToLog: attribute_column '%s' not found in result
// set", joined.
Error RowToLog(const sqlquery::StringMap& row, const sqlquery::LogsCfg& cfg, const tlog::LogRecord& record);
Error RowToLog(const sqlquery::Row& row, const sqlquery::LogsCfg& cfg, const tlog::LogRecord& record);

Result<std::shared_ptr<component::Component>> CreateLogs(const OpenFunc& open, const component::CreateSettings& set,
                                                         const component::ConfigPtr& cfg,
                                                         consumer::ConsumerPtr<tlog::Logs> next);

}  // namespace quarnel::sqlqueryreceiver
