// What a driver of the access layer provides: connections made from
// parts, each running one statement at a time into a cursor that reads its
// rows from the connection.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "internal/sqldb/sqldb.h"

namespace quarnel::sqldb::detail {

class Connection {
 public:
  virtual ~Connection() = default;
  // Runs sql and gives a cursor that reads the result from the connection
  // as it advances: the connection runs nothing else until the cursor
  // reached its end or was closed, and the cursor must not outlive it. A
  // cursor closed before its end stops the statement (or leaves the
  // connection unusable). After an error, Usable() tells whether the
  // connection may be used again.
  virtual Result<std::unique_ptr<Rows>> Query(const Context& ctx, const std::string& sql,
                                              const std::vector<Arg>& args) = 0;
  // Prepares one statement under a name at the server, without running it
  // (PostgreSQL's protocol-level preparation: one statement only).
  virtual Error Prepare(const Context&, const std::string&, const std::string&) {
    return Error::New("sql: this driver does not prepare statements by name");
  }
  // False once the connection failed or its server went away (an idle
  // connection whose socket reads as closed).
  virtual bool Usable() = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;
  // Loads the driver's library ("cannot load libpq (libpq.so.5): ...").
  virtual Error Load() const = 0;
  virtual Result<std::unique_ptr<Connection>> Connect(const Context& ctx) const = 0;
};

// The driver for a name and a source, checked but not connected.
Result<std::shared_ptr<Driver>> NewPostgres(const std::string& data_source, const ConnParts* parts);
Result<std::shared_ptr<Driver>> NewMysql(const ConnParts& parts);
Result<std::shared_ptr<Driver>> NewTds(const ConnParts& parts, bool sqlserver);

// A cursor over rows held in one flat list (row after row).
// Scan hands each value over (moves it): the cursor reads forward once.
class BufferedRows final : public Rows {
 public:
  BufferedRows(std::vector<ColumnType> cols, std::vector<Value> values)
      : cols_(std::move(cols)), values_(std::move(values)) {
    rows_ = cols_.empty() ? 0 : values_.size() / cols_.size();
  }
  const std::vector<ColumnType>& ColumnTypes() const override { return cols_; }
  bool Next() override { return ++pos_ < rows_; }
  Error Scan(std::vector<Value>& dest) override;

 private:
  std::vector<ColumnType> cols_;
  std::vector<Value> values_;
  size_t rows_ = 0;
  size_t pos_ = static_cast<size_t>(-1);
};

// Watches a statement's context while the statement blocks in a driver
// call: when the context ends it calls cancel (asking the server to stop
// the statement), and if the statement is still running after the grace it
// calls cut (closing the socket under the driver, which then fails).
// Disarm (or destruction) stops the watch and waits for a call under way.
// The watches share one timer thread of the process ("sql-watch"), which
// wakes at the deadlines; a cancellation reaches it through the context's
// stop token. Only a watch that fires gets a thread of its own, for its
// calls. A context that can neither end nor has a deadline costs nothing.
struct WatchState;
class StatementWatch {
 public:
  static constexpr std::chrono::milliseconds kGrace{2000};

  StatementWatch(const Context& ctx, std::function<void()> cancel, std::function<void()> cut);
  ~StatementWatch() { Disarm(); }
  StatementWatch(const StatementWatch&) = delete;
  StatementWatch& operator=(const StatementWatch&) = delete;
  void Disarm();
  // True once the context ended while the statement ran; Cut(): the socket
  // was closed too.
  bool Fired() const;
  bool Cut() const;

 private:
  std::shared_ptr<WatchState> state_;
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

// Text forms of parameter values for drivers that send parameters as text.
std::string ValueText(const Value& v);
// The seconds left before the context's deadline, rounded up, at least 1;
// fallback without a deadline.
int SecondsLeft(const Context& ctx, int fallback);
// Whether an idle socket reads as closed or has unexpected data.
bool SocketClosed(int fd);

}  // namespace quarnel::sqldb::detail
