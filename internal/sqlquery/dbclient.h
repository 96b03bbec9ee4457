// The SQL query layer's database client: runs one SQL text and returns each
// row as a map from column name to the column's text, or hands each row to
// a callback as it is read (the column names once per query, the texts
// moved out of the cursor).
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

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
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
  // The error that ended the rows before their end (one the server reported
  // after some rows); empty at a normal end.
  virtual Error Err() { return {}; }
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

// One row as it is read: the query's column names (sorted, one per name,
// shared by all its rows) and each column's value; a NULL column has none.
// A column's text is formed when first asked for; an integer or
// floating-point column can be read as its number with no text in between.
// Valid only during the callback that receives it.
class Row {
 public:
  // The position of a column the row does not have.
  static constexpr size_t kNoColumn = static_cast<size_t>(-1);

  Row() = default;
  // A row of the map's texts (for callers holding maps).
  explicit Row(const StringMap& texts);
  Row(const Row&) = delete;
  Row& operator=(const Row&) = delete;

  // The column's text; null when the row has no such column or it is NULL.
  const std::string* Find(std::string_view column) const { return Text(Index(column)); }
  // The column's position, the same for every row of a query (Names()
  // tells the query); kNoColumn when there is none.
  size_t Index(std::string_view column) const;
  const std::vector<std::string>* Names() const { return names_; }
  // By position, as Find.
  const std::string* Text(size_t index) const;
  // The column's value when the driver read it as a signed integer (a
  // floating-point number); null otherwise (NULL, text, another type, a row
  // of texts). Its text is the number's, as ValueToText writes it.
  const int64_t* Int(size_t index) const;
  const double* Double(size_t index) const;
  // A map of the row's texts, as QueryRows returns it.
  StringMap ToStringMap() const;

 private:
  friend class RowScanner;
  const sqldb::Value* Holder(size_t index) const;

  const std::vector<std::string>* names_ = nullptr;
  std::vector<std::string> own_names_;            // with the map constructor
  const std::vector<size_t>* holders_ = nullptr;  // names_[i]'s holder in values_
  std::vector<sqldb::Value>* values_ = nullptr;   // the scanned holders; none with the map constructor
  mutable std::vector<std::string> texts_;        // texts and bytes are moved out of their holders
  mutable std::vector<unsigned char> state_;      // per column: NULL, in its holder, or text
};

using RowFunc = std::function<void(const Row&)>;

class DbClient {
 public:
  virtual ~DbClient() = default;
  virtual QueryResult QueryRows(const Context& ctx, const std::vector<sqldb::Arg>& args = {}) = 0;
  // Hands each row to each as it is read from the server (the rows are not
  // held: a result of any size costs a row at a time); the rows of one call
  // share their column names (Row::Names) and positions. Returns what
  // QueryRows returns beside its rows: a query, column or scan error, or an
  // error that ended the rows after some were handed (the caller decides
  // what becomes of those), or the NULL columns' warnings.
  virtual Error QueryEachRow(const Context& ctx, const std::vector<sqldb::Arg>& args, const RowFunc& each) = 0;
};

// The client of this layer, bound to one SQL text. Safe for concurrent
// calls when its Db is.
class DbSQLClient final : public DbClient {
 public:
  DbSQLClient(std::shared_ptr<Db> db, Logger logger, TelemetryConfig telemetry, std::string sql)
      : db_(std::move(db)), logger_(std::move(logger)), telemetry_(telemetry), sql_(std::move(sql)) {}
  QueryResult QueryRows(const Context& ctx, const std::vector<sqldb::Arg>& args = {}) override;
  Error QueryEachRow(const Context& ctx, const std::vector<sqldb::Arg>& args, const RowFunc& each) override;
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

// The per-query conversion of scanned rows: one value holder per column,
// reused for every row; of columns named alike the last one counts.
class RowScanner {
 public:
  explicit RowScanner(const std::vector<std::unique_ptr<ColType>>& cols);
  std::vector<sqldb::Value>& ScanTarget() { return scan_target_; }
  // The scanned row (its texts moved out of the holders as they are asked
  // for) and its errors ("column %q: %w", joined by "; "); the row stays
  // valid until the next Scan.
  std::pair<const Row&, Error> ToRow();
  // The row's map and its errors.
  std::pair<StringMap, Error> ToStringMap();

 private:
  std::vector<std::string> names_;  // sorted, one per name
  std::vector<size_t> holders_;     // names_[i]'s holder
  std::vector<sqldb::Value> scan_target_;
  Row row_;
};

}  // namespace quarnel::sqlquery
