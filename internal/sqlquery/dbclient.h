// The SQL query layer's database client: runs one SQL text and returns each
// row as a map from column name to the column's text.
//
// A NULL column is left out of its row's map and adds the error
// "column %q: NULL value" (wrapping NullColumnWarning()) beside the rows;
// a row's errors are joined by "; ", the rows' by new lines. Query, column
// and scan errors end the call with no rows.
//
// Column texts: integers in decimal, booleans true/false, text and bytes
// as they are (a decimal the driver hands over as bytes reads as its
// digits), floating-point numbers in their shortest form (1e+06, 0.5),
// points in time as RFC 3339 with up to nine fraction digits.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/sqldb/sqldb.h"
#include "internal/sqlquery/config.h"

namespace quarnel::sqlquery {

using StringMap = std::map<std::string, std::string>;

// "NULL value": the warning each NULL column wraps.
const Error& NullColumnWarning();

// A column description.
class ColType {
 public:
  virtual ~ColType() = default;
  virtual std::string Name() const = 0;
};

// A result cursor.
class Rows {
 public:
  virtual ~Rows() = default;
  virtual Error Close() = 0;
  virtual Result<std::vector<std::unique_ptr<ColType>>> ColumnTypes() = 0;
  virtual bool Next() = 0;
  virtual Error Scan(std::vector<sqldb::Value>& dest) = 0;
};

// Something that runs a query.
class Db {
 public:
  virtual ~Db() = default;
  virtual Result<std::unique_ptr<Rows>> QueryContext(const Context& ctx, const std::string& sql,
                                                     const std::vector<sqldb::Arg>& args) = 0;
};

// A Db over a pooled handle (not owned).
class DbWrapper final : public Db {
 public:
  explicit DbWrapper(sqldb::DB* db) : db_(db) {}
  Result<std::unique_ptr<Rows>> QueryContext(const Context& ctx, const std::string& sql,
                                             const std::vector<sqldb::Arg>& args) override;

 private:
  sqldb::DB* db_;
};

// A Db over one dedicated connection (not owned).
class ConnWrapper final : public Db {
 public:
  explicit ConnWrapper(sqldb::Conn* conn) : conn_(conn) {}
  Result<std::unique_ptr<Rows>> QueryContext(const Context& ctx, const std::string& sql,
                                             const std::vector<sqldb::Arg>& args) override;

 private:
  sqldb::Conn* conn_;
};

// The rows of a query and the errors (NULL columns) that travel beside them.
struct QueryResult {
  std::vector<StringMap> rows{};
  Error err{};
};

class DbClient {
 public:
  virtual ~DbClient() = default;
  virtual QueryResult QueryRows(const Context& ctx, const std::vector<sqldb::Arg>& args = {}) = 0;
};

// The client of this layer, bound to one SQL text. Safe for concurrent
// calls when its Db is.
class DbSQLClient final : public DbClient {
 public:
  DbSQLClient(std::shared_ptr<Db> db, Logger logger, TelemetryConfig telemetry, std::string sql)
      : db_(std::move(db)), logger_(std::move(logger)), telemetry_(telemetry), sql_(std::move(sql)) {}
  QueryResult QueryRows(const Context& ctx, const std::vector<sqldb::Arg>& args = {}) override;
  // The log fields of "Running query": none unless telemetry.logs.query is
  // on, then query and parameters.
  Fields PrepareQueryFields(const std::string& sql, const std::vector<sqldb::Arg>& args) const;

 private:
  std::shared_ptr<Db> db_;
  Logger logger_;
  TelemetryConfig telemetry_;
  std::string sql_;
};

std::shared_ptr<DbClient> NewDbClient(std::shared_ptr<Db> db, const std::string& sql, Logger logger,
                                      TelemetryConfig telemetry);

// The text of one column value; an empty holder fails with the NULL warning.
Result<std::string> ValueToText(const sqldb::Value& v);

// The per-query conversion of scanned rows into maps: one value holder per
// column, reused for every row; of columns named alike the last one counts.
class RowScanner {
 public:
  explicit RowScanner(const std::vector<std::unique_ptr<ColType>>& cols);
  std::vector<sqldb::Value>& ScanTarget() { return scan_target_; }
  // The row's map and its errors ("column %q: %w", joined by "; ").
  std::pair<StringMap, Error> ToStringMap() const;

 private:
  std::map<std::string, size_t> cols_;  // column name to its holder
  std::vector<sqldb::Value> scan_target_;
};

}  // namespace quarnel::sqlquery
