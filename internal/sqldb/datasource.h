// Readers of the data source strings the drivers take, into connection
// parts. Errors name the driver and the problem; none echoes a password.
//
// "mysql":  [user[:password]@][tcp(host[:port])|unix(/path)|tcp]/[database][?key=value&...]
//           keys: allowCleartextPasswords, charset, parseTime, readTimeout,
//           timeout, tls, tlsCA, tlsCert, tlsKey (files), writeTimeout;
//           any other key fails with `mysql: unknown parameter "k"`.
// "sqlserver", "mssql":
//           sqlserver://[user[:password]@]host[:port][/instance][?key=value&...]
//           (the database in the parameter "database"), or the key=value;
//           form: server=host[\instance][,port]; user id=...; password=...;
//           database=...; port=...; other keys are kept as parameters.
// "tds", "syb": tds://[user[:password]@]host[:port][/database][?key=value&...]
// "postgres": libpq's own key=value and URI forms, read by libpq.
// URL forms take percent escapes in user, password and parameters.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/sqldb/sqldb.h"

namespace quarnel::sqldb {

Result<ConnParts> ParseMysqlDataSource(std::string_view text);
Result<ConnParts> ParseSqlServerDataSource(std::string_view text);
Result<ConnParts> ParseTdsDataSource(std::string_view text);

// The check the "mysql" reader applies to its parameters (names and values).
Error CheckMysqlParams(const std::map<std::string, std::string>& params);

// Decodes %XX escapes (and "+" as a space when plus_is_space); fails on a
// broken escape.
Result<std::string> PercentDecode(std::string_view text, bool plus_is_space);

}  // namespace quarnel::sqldb
