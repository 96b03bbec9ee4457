// Connection strings for the SQL drivers, written from a configuration by
// parts, and the handle a configuration opens.
//
// BuildDataSourceString writes, by driver (prefix: "user:password@" with
// both escaped as URL query components, or as they are for "mysql"; empty
// without a user name; parameters: additional_params sorted by key as a URL
// query after "?"):
//   "hdb"        hdb://<prefix><host>:<port>
//   "tds"        tds://<prefix><host>:<port>/<database>
//   "mysql"      <prefix>tcp(<host>:<port>)/<database>
//   "oracle"     oracle://<prefix><host>:<port>/<database>
//   "postgres"   postgresql://<prefix><host>:<port>/<database>
//   "snowflake"  <prefix><host>:<port>/<database>
//   "sqlserver"  sqlserver://<prefix><server>:<port>[/<instance>]?database=<database>...
//                (host "server\instance" or "server/instance")
//   "clickhouse" clickhouse://<prefix><host>:<port>/<database>
// Any other driver: "unsupported driver: %s".
//
// The "mysql" form carries user and password unescaped, so a password with
// "@", "/", "?" or ")" in it reads back as another host or other options:
// OpenDB never opens a configuration by parts through that text, but hands
// the parts to the driver as fields.
#pragma once

#include <memory>
#include <string>

#include "internal/sqldb/sqldb.h"
#include "internal/sqlquery/config.h"

namespace quarnel::sqlquery {

Result<std::string> BuildDataSourceString(const Config& cfg);

// The connection parts of a configuration by parts (additional_params in
// their default text form; for "sqlserver" the instance split off the host).
sqldb::ConnParts PartsOf(const Config& cfg);

// Opens the handle of a configuration: its datasource when set, else its
// parts. Makes no connection.
Result<std::unique_ptr<sqldb::DB>> OpenDB(const Config& cfg);

}  // namespace quarnel::sqlquery
