// The SQL access layer: pooled database handles, dedicated connections and
// cursors over the drivers the agent knows by name.
//
//   auto db = sqldb::Open("postgres", "host=127.0.0.1 port=5432 dbname=app");
//   auto rows = (*db)->Query(ctx, "SELECT id, name FROM t WHERE id > $1", {sqldb::Arg(int64_t{7})});
//   std::vector<sqldb::Value> row;
//   while ((*rows)->Next()) { if (Error err = (*rows)->Scan(row)) ...; }
//
// Drivers: "postgres" (libpq), "mysql" (libmariadb), "sqlserver" and
// "mssql" (SQL Server over FreeTDS db-lib), "tds" and "syb" (Sybase-family
// servers over FreeTDS db-lib). Each library is loaded when a handle of its
// driver is first opened, never linked into the agent. "oracle", "hdb",
// "snowflake" and "clickhouse" are known names without a driver here:
// opening one fails with `driver "oracle" is not available on this
// platform`; any other name fails with `unknown driver "x"`.
//
// Open makes no connection; the first query does. Every statement honours
// its context: when the context ends, the driver cancels it at the server
// (PQcancel, KILL QUERY over a second connection, dbcancel), and if the
// server does not give up within a short grace the connection is cut; the
// call then returns the context's error ("context deadline exceeded" or
// "context canceled") and the connection is not reused.
//
// A cursor reads its rows from the server as it advances (one row at a
// time: a result of any size costs the memory of a row), so it holds its
// connection until it reaches the end of the rows or is closed (or
// destroyed); the connection then goes back to the pool. A cursor closed
// before its end stops the statement. A query on a dedicated connection
// first closes that connection's open cursor. An error the server reports
// after some rows ends the rows: Next gives false and Err() tells. Handles
// are safe for concurrent use; a cursor and a dedicated connection are used
// by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "internal/base/context.h"

namespace quarnel::sqldb {

// Raw bytes of a column (binary data, or a driver's textual form of a
// decimal number).
struct Bytes {
  std::string data{};
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// A point in time: Unix nanoseconds and the offset from UTC it was written
// with (utc: none given, or the server's UTC).
struct Timestamp {
  int64_t unix_nanos = 0;
  int32_t offset_seconds = 0;
  bool utc = true;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// One column value; the empty holder (std::monostate) is SQL NULL.
using Value = std::variant<std::monostate, int64_t, uint64_t, double, bool, std::string, Bytes, Timestamp>;

// A statement parameter: positional when the name is empty, else named
// (drivers without named parameters refuse it).
struct Arg {
  Arg(Value v) : value(std::move(v)) {}                // NOLINT: values pass as positional arguments
  Arg(const char* text) : value(std::string(text)) {}  // NOLINT
  Arg(std::string n, Value v) : name(std::move(n)), value(std::move(v)) {}
  std::string name;
  Value value;
};
inline Arg Named(std::string name, Value v) { return Arg(std::move(name), std::move(v)); }

struct ColumnType {
  std::string name{};           // as the result names it
  std::string database_type{};  // the server's type name in upper case ("INT8", "VARCHAR" ...)
};

// A cursor over a query's rows.
class Rows {
 public:
  virtual ~Rows() = default;
  virtual const std::vector<ColumnType>& ColumnTypes() const = 0;
  // Advances to the next row; false at the end.
  virtual bool Next() = 0;
  // Sets dest to the current row's values, one per column (resized; the
  // holders are reused from row to row). The values are handed over: a
  // second Scan of the same row gives empty holders.
  virtual Error Scan(std::vector<Value>& dest) = 0;
  // The error that ended the rows early; empty at a normal end.
  virtual Error Err() const { return {}; }
  // Ends the rows (before their end: stops the statement); later calls of
  // Next give false.
  virtual Error Close() { return {}; }
};

// The parts of a connection, as the data source readers give them and as
// configurations by parts hand them to a driver: each field reaches the
// driver as that field, whatever characters it holds.
struct ConnParts {
  std::string host{};      // a host name or address; for "mysql" also "unix(/path)" for a socket
  int port = 0;            // 0: the driver's default
  std::string instance{};  // SQL Server named instance
  std::string database{};
  std::string user{};
  std::string password{};
  std::map<std::string, std::string> params{};  // driver options by their names
};

namespace detail {
class Connection;
class Driver;
struct PoolState;
class BoundRows;
}  // namespace detail
class DB;
namespace detail {
std::unique_ptr<DB> MakeDB(std::shared_ptr<Driver> driver);
}  // namespace detail

// One connection taken from a handle's pool until Close (or destruction).
class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  // Closes the cursor of the query before, if still open, then runs sql;
  // the cursor given reads through this connection.
  Result<std::unique_ptr<Rows>> Query(const Context& ctx, const std::string& sql, const std::vector<Arg>& args = {});
  // Closes the open cursor, then prepares sql under name at the server
  // without running it; a text of more than one statement is refused
  // ("postgres" only; other drivers fail).
  Error Prepare(const Context& ctx, const std::string& name, const std::string& sql);
  // Closes the open cursor, if any, and returns the connection to its pool
  // (once).
  Error Close();

 private:
  friend class DB;
  Conn(std::shared_ptr<detail::PoolState> pool, std::unique_ptr<detail::Connection> c);
  std::shared_ptr<detail::PoolState> pool_;
  std::unique_ptr<detail::Connection> conn_;
  detail::BoundRows* open_ = nullptr;  // the cursor reading through conn_
};

// A bound on the connections of several handles together, for a client
// that reaches many databases of one server: a handle that shares it opens
// a connection only while fewer than Max() are open across all the handles
// sharing it. At the bound it first closes the longest idle connection of
// another of them, else it waits (within its context) for one to be
// closed or to fall idle. Max() 0 or less: no bound.
class ConnLimit {
 public:
  explicit ConnLimit(int max);
  ~ConnLimit();
  ConnLimit(const ConnLimit&) = delete;
  ConnLimit& operator=(const ConnLimit&) = delete;
  int Max() const;
  // The connections open now across the handles sharing it.
  int Open() const;

 private:
  friend struct detail::PoolState;
  friend class DB;
  struct State;
  std::unique_ptr<State> state_;
};

struct PoolStats {
  int open = 0;  // connections in use or idle
  int in_use = 0;
  int idle = 0;
};

// A pooled handle of one driver and one data source.
class DB {
 public:
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Runs a statement on a pooled connection. Parameters: "postgres" $1 ...,
  // "mysql" ? (values quoted by the driver), SQL Server and TDS @p1 ... or
  // named (@name, through sp_executesql).
  Result<std::unique_ptr<Rows>> Query(const Context& ctx, const std::string& sql, const std::vector<Arg>& args = {});
  // Takes a connection of its own for the caller (waits for one while the
  // pool is at its limit).
  Result<std::unique_ptr<Conn>> Connection(const Context& ctx);
  // Opens a connection if none is idle and checks that it answers.
  Error Ping(const Context& ctx);

  // Pool limits; 0 or less: no limit (max_idle: keep none idle). Defaults:
  // no open limit, 2 idle, no lifetime or idle-time limit.
  void SetMaxOpenConns(int n);
  void SetMaxIdleConns(int n);
  void SetConnMaxLifetime(std::chrono::nanoseconds d);
  void SetConnMaxIdleTime(std::chrono::nanoseconds d);
  // Counts this handle's connections against limit, shared with other
  // handles (set once, before the first query; the handle keeps it).
  void ShareLimit(std::shared_ptr<ConnLimit> limit);
  PoolStats Stats() const;

  // Closes the idle connections and those in use as they come back; later
  // calls fail with "sql: database is closed".
  Error Close();

 private:
  friend std::unique_ptr<DB> detail::MakeDB(std::shared_ptr<detail::Driver> driver);
  explicit DB(std::shared_ptr<detail::PoolState> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<detail::PoolState> pool_;
};

// Opens a handle from a driver name and a data source string (see
// datasource.h for the forms each driver reads). The string is checked
// here; the driver's library is loaded here too.
Result<std::unique_ptr<DB>> Open(const std::string& driver, const std::string& data_source);
// Called for every new connection of a pool opened with it, on the task
// that needs the connection (several at once are possible): its data source
// string, so that credentials that change are asked for each time. Its error
// fails that connection and reaches the caller as the query's error.
using ConnectHook = std::function<Result<std::string>(const Context& ctx)>;
// Opens a handle whose connections take their data source from the hook;
// nothing is contacted or checked until the first connection.
Result<std::unique_ptr<DB>> OpenWithConnectHook(const std::string& driver, ConnectHook hook);
// Opens a handle from connection parts, with no string in between.
Result<std::unique_ptr<DB>> OpenParts(const std::string& driver, const ConnParts& parts);
// Like OpenWithConnectHook, the hook giving the parts of every new
// connection (credentials of any bytes, with no string to escape them in).
using ConnectPartsHook = std::function<Result<ConnParts>(const Context& ctx)>;
Result<std::unique_ptr<DB>> OpenPartsWithConnectHook(const std::string& driver, ConnectPartsHook hook);

// True for every name the layer knows, with or without a driver here.
bool KnownDriver(const std::string& driver);

}  // namespace quarnel::sqldb
