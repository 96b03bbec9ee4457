// The batch text that runs a statement with parameters on SQL Server and
// Sybase-family servers: without parameters the statement itself; with
// them, sp_executesql with the statement, the parameters' declarations and
// their values as literals:
//
//   EXEC sp_executesql N'SELECT @p1, @limit', N'@p1 bigint, @limit nvarchar(max)', @p1 = 7, @limit = N'x'
//
// Positional arguments are @p1, @p2 ... by position; named ones keep their
// name (a leading "@" is optional). Names are letters, digits and "_".
#pragma once

#include <string>
#include <vector>

#include "internal/sqldb/sqldb.h"

namespace quarnel::sqldb {

Result<std::string> BuildTdsBatch(const std::string& sql, const std::vector<Arg>& args);

}  // namespace quarnel::sqldb
