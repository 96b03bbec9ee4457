// The SQL Server ("sqlserver", "mssql") and Sybase-family ("tds", "syb")
// drivers over FreeTDS db-lib, loaded when first needed.
//
// db-lib reports errors through process-wide handlers, which run on the
// thread of the failing call: they keep the last message per thread. The
// query timeout is set to one second, so that db-lib asks the error
// handler every second while a statement waits; the handler lets it wait
// on while the statement's context lives and cancels the statement at the
// server once the context ends; the login waits the same way. Parameters
// go through sp_executesql. The cursor reads the first result set's rows
// from the connection one at a time (dbnextrow per Next); the result sets
// after it are read and dropped at its end.
#include <sybdb.h>

#include <cstring>

#include "internal/base/dynlib.h"
#include "internal/sqldb/driver.h"
#include "internal/sqldb/sqlbrowser.h"
#include "internal/sqldb/tdsbatch.h"

namespace quarnel::sqldb::detail {
namespace {

constexpr const char* kLibsybdb = "libsybdb.so.5";

#define QUARNEL_TDS_FUNCTIONS(X) \
  X(dbinit)                      \
  X(dberrhandle)                 \
  X(dbmsghandle)                 \
  X(dblogin)                     \
  X(dbloginfree)                 \
  X(dbsetlname)                  \
  X(dbsetlversion)               \
  X(tdsdbopen)                   \
  X(dbclose)                     \
  X(dbcmd)                       \
  X(dbsqlexec)                   \
  X(dbresults)                   \
  X(dbnumcols)                   \
  X(dbcolname)                   \
  X(dbcoltype)                   \
  X(dbnextrow)                   \
  X(dbdata)                      \
  X(dbdatlen)                    \
  X(dbconvert)                   \
  X(dbcancel)                    \
  X(dbdead)                      \
  X(dbsettime)                   \
  X(dbsetlogintime)              \
  X(dbprtype)

struct Table {
#define QUARNEL_TDS_FIELD(name) decltype(&::name) name = nullptr;
  QUARNEL_TDS_FUNCTIONS(QUARNEL_TDS_FIELD)
#undef QUARNEL_TDS_FIELD
};

thread_local std::string last_error;
thread_local const Context* statement_ctx = nullptr;

thread_local bool in_login = false;

int ErrHandler(DBPROCESS*, int, int dberr, int, char* dberrstr, char* oserrstr) {
  if (dberr == SYBETIME) {
    if (statement_ctx != nullptr && !statement_ctx->Done()) return INT_CONTINUE;
    // A login given up on fails; a statement is cancelled at the server.
    if (statement_ctx == nullptr || in_login) return INT_CANCEL;
    return INT_TIMEOUT;
  }
  last_error = dberrstr != nullptr ? dberrstr : "unknown error";
  if (oserrstr != nullptr && *oserrstr != '\0' && std::strcmp(oserrstr, "Success") != 0) {
    last_error += std::string(" (") + oserrstr + ")";
  }
  return INT_CANCEL;
}

int MsgHandler(DBPROCESS*, DBINT msgno, int, int severity, char* msgtext, char*, char*, int) {
  // Severity above 10 is an error; below, informational ("changed database
  // context ...").
  if (severity > 10) last_error = fmt::format("mssql: error {}: {}", msgno, msgtext != nullptr ? msgtext : "");
  return 0;
}

const LoadedFunctions<Table>& Library() {
  static const LoadedFunctions<Table> loaded([](Table& t) -> Error {
    DynamicLibrary lib("FreeTDS db-lib", kLibsybdb);
#define QUARNEL_TDS_RESOLVE(name) lib.Resolve(t.name, #name);
    QUARNEL_TDS_FUNCTIONS(QUARNEL_TDS_RESOLVE)
#undef QUARNEL_TDS_RESOLVE
    if (Error err = lib.Done()) return err;
    if (t.dbinit() == FAIL) return Error::New("cannot set FreeTDS db-lib up");
    t.dberrhandle(ErrHandler);
    t.dbmsghandle(MsgHandler);
    t.dbsettime(1);
    return {};
  });
  return loaded;
}

const Table& Db() { return Library().table; }

Error LastError(const char* what) {
  std::string msg = last_error.empty() ? std::string(what) : last_error;
  last_error.clear();
  return Errorf("tds: {}", msg);
}

Value Column(DBPROCESS* p, int c) {
  BYTE* data = Db().dbdata(p, c);
  const DBINT len = Db().dbdatlen(p, c);
  if (data == nullptr && len == 0) return std::monostate{};
  const int type = Db().dbcoltype(p, c);
  switch (type) {
    case SYBINT1: return static_cast<int64_t>(*data);
    case SYBINT2: {
      int16_t v = 0;
      std::memcpy(&v, data, sizeof v);
      return static_cast<int64_t>(v);
    }
    case SYBINT4: {
      int32_t v = 0;
      std::memcpy(&v, data, sizeof v);
      return static_cast<int64_t>(v);
    }
    case SYBINT8: {
      int64_t v = 0;
      std::memcpy(&v, data, sizeof v);
      return v;
    }
    case SYBFLT8: {
      double v = 0;
      std::memcpy(&v, data, sizeof v);
      return v;
    }
    case SYBREAL: {
      float v = 0;
      std::memcpy(&v, data, sizeof v);
      return static_cast<double>(v);
    }
    case SYBBIT: return *data != 0;
    case SYBBINARY:
    case SYBVARBINARY:
    case SYBIMAGE: return Bytes{std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len))};
    case SYBCHAR:
    case SYBVARCHAR:
    case SYBTEXT: return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
    default: {
      // Decimal, money, dates and the rest, in db-lib's text form.
      std::string buf(256, '\0');
      const DBINT n = Db().dbconvert(p, type, data, len, SYBCHAR, reinterpret_cast<BYTE*>(buf.data()),
                                     static_cast<DBINT>(buf.size()));
      if (n < 0) return Bytes{};
      buf.resize(static_cast<size_t>(n));
      while (!buf.empty() && buf.back() == ' ') buf.pop_back();
      return Bytes{std::move(buf)};
    }
  }
}

class TdsConnection;

// Sets the statement context the error handler reads for the calls of a
// scope on this thread.
class StatementScope {
 public:
  explicit StatementScope(const Context* ctx) : saved_(statement_ctx) { statement_ctx = ctx; }
  ~StatementScope() { statement_ctx = saved_; }
  StatementScope(const StatementScope&) = delete;
  StatementScope& operator=(const StatementScope&) = delete;

 private:
  const Context* saved_;
};

// A cursor over the first result set, one row per Next. An error after
// some rows ends the rows and is Err(); Close before the end cancels the
// rest of the batch at the server (dbcancel).
class TdsRows final : public Rows {
 public:
  TdsRows(TdsConnection* conn, DBPROCESS* p, const Context& ctx, std::vector<ColumnType> cols, bool at_end)
      : conn_(conn), p_(p), ctx_(ctx), cols_(std::move(cols)), done_(at_end) {}
  ~TdsRows() override { (void)Close(); }
  TdsRows(const TdsRows&) = delete;
  TdsRows& operator=(const TdsRows&) = delete;

  const std::vector<ColumnType>& ColumnTypes() const override { return cols_; }
  bool Next() override;
  Error Scan(std::vector<Value>& dest) override {
    if (!on_row_) return Error::New("sql: Scan called without calling Next");
    dest.resize(cols_.size());
    if (scanned_) {  // a second Scan of a row: handed over already
      for (Value& v : dest) v = std::monostate{};
      return {};
    }
    for (size_t c = 0; c < cols_.size(); ++c) dest[c] = Column(p_, static_cast<int>(c) + 1);
    scanned_ = true;
    return {};
  }
  Error Err() const override { return err_; }
  Error Close() override;

 private:
  TdsConnection* conn_;
  DBPROCESS* p_;
  Context ctx_;
  std::vector<ColumnType> cols_;
  bool done_;
  bool on_row_ = false;
  bool scanned_ = false;
  Error err_{};
};

class TdsConnection final : public Connection {
 public:
  explicit TdsConnection(DBPROCESS* p) : p_(p) {}
  ~TdsConnection() override { Db().dbclose(p_); }
  bool Usable() override { return !broken_ && !Db().dbdead(p_); }

  Result<std::unique_ptr<Rows>> Query(const Context& ctx, const std::string& sql,
                                      const std::vector<Arg>& args) override {
    if (ctx.Done()) return ctx.Err();
    auto batch = BuildTdsBatch(sql, args);
    if (!batch.ok()) return batch.error();
    last_error.clear();
    StatementScope scope(&ctx);
    if (Db().dbcmd(p_, batch->c_str()) == FAIL || Db().dbsqlexec(p_) == FAIL) {
      return Finish(ctx, "the statement failed");
    }
    // The first result set with columns is the one read.
    RETCODE rc;
    while ((rc = Db().dbresults(p_)) != NO_MORE_RESULTS) {
      if (rc == FAIL) return Finish(ctx, "reading the results failed");
      const int n = Db().dbnumcols(p_);
      if (n == 0) continue;
      std::vector<ColumnType> cols;
      for (int c = 1; c <= n; ++c) {
        const char* name = Db().dbcolname(p_, c);
        const char* type = Db().dbprtype(Db().dbcoltype(p_, c));
        cols.push_back(ColumnType{.name = name != nullptr ? name : "", .database_type = type != nullptr ? type : ""});
      }
      return std::unique_ptr<Rows>(new TdsRows(this, p_, ctx, std::move(cols), false));
    }
    return std::unique_ptr<Rows>(new TdsRows(this, p_, ctx, {}, true));
  }

  // The error of a failed call: the context's when it ended (the batch is
  // then cancelled and the connection not reused), else db-lib's message.
  Error Finish(const Context& ctx, const char* what) {
    if (ctx.Done()) {
      (void)Db().dbcancel(p_);
      broken_ = true;
      return ctx.Err();
    }
    if (Db().dbdead(p_)) broken_ = true;
    return LastError(what);
  }

  // Reads and drops the result sets after the current one; an error on the
  // way is returned.
  Error DrainResults(const Context& ctx) {
    RETCODE rc;
    while ((rc = Db().dbresults(p_)) != NO_MORE_RESULTS) {
      if (rc == FAIL) return Finish(ctx, "reading the results failed");
      STATUS st;
      while ((st = Db().dbnextrow(p_)) != NO_MORE_ROWS) {
        if (st == FAIL) return Finish(ctx, "reading a row failed");
      }
    }
    return {};
  }
  void Cancel() {
    if (Db().dbcancel(p_) == FAIL) broken_ = true;
  }

 private:
  DBPROCESS* p_;
  bool broken_ = false;
};

bool TdsRows::Next() {
  if (done_) return false;
  StatementScope scope(&ctx_);
  scanned_ = false;
  const STATUS st = Db().dbnextrow(p_);
  if (st != NO_MORE_ROWS && st != FAIL) {
    on_row_ = true;
    return true;
  }
  on_row_ = false;
  done_ = true;
  err_ = st == FAIL ? conn_->Finish(ctx_, "reading a row failed") : conn_->DrainResults(ctx_);
  return false;
}

Error TdsRows::Close() {
  on_row_ = false;
  if (done_) return {};
  done_ = true;
  StatementScope scope(&ctx_);
  conn_->Cancel();
  return {};
}

class TdsDriver final : public Driver {
 public:
  TdsDriver(ConnParts parts, bool sqlserver) : parts_(std::move(parts)), sqlserver_(sqlserver) {}
  Error Load() const override { return Library().err; }

  Result<std::unique_ptr<Connection>> Connect(const Context& ctx) const override {
    if (Error err = Library().err) return err;
    if (ctx.Done()) return ctx.Err();
    LOGINREC* login = Db().dblogin();
    if (login == nullptr) return Error::New("tds: out of memory");
    (void)Db().dbsetlname(login, parts_.user.c_str(), DBSETUSER);
    (void)Db().dbsetlname(login, parts_.password.c_str(), DBSETPWD);
    (void)Db().dbsetlname(login, "quarnel-agent", DBSETAPP);
    (void)Db().dbsetlname(login, "UTF-8", DBSETCHARSET);
    if (!parts_.database.empty()) (void)Db().dbsetlname(login, parts_.database.c_str(), DBSETDBNAME);
    if (sqlserver_) (void)Db().dbsetlversion(login, DBVERSION_74);
    // The login, like a statement, asks the error handler every second
    // while it waits, so that it ends once ctx does; 30 s at most without
    // a deadline.
    auto [login_ctx, cancel] = ctx.WithTimeout(std::chrono::seconds(SecondsLeft(ctx, 30)));
    // A named instance is looked up through the SQL Browser (UDP 1434)
    // only when no port is given: an explicit port is connected directly.
    // The lookup is ours, not db-lib's, whose wait for the browser's
    // answer cannot be cut short.
    int port = parts_.port != 0 ? parts_.port : (sqlserver_ ? 1433 : 5000);
    if (!parts_.instance.empty() && parts_.port == 0) {
      auto found = LookUpInstancePort(login_ctx, parts_.host, parts_.instance,
                                      std::chrono::seconds(SecondsLeft(login_ctx, 30)));
      if (!found.ok()) {
        cancel();
        Db().dbloginfree(login);
        // The end of the scrape's time is not the fault when the browser
        // answered without a port: that answer is named.
        if (ctx.Done() && !Is(found.error(), NoValidPort())) return ctx.Err();
        return Errorf("cannot connect: {}", found.error());
      }
      port = *found;
    }
    const std::string server = parts_.host + ":" + std::to_string(port);
    (void)Db().dbsetlogintime(1);
    last_error.clear();
    DBPROCESS* p = nullptr;
    {
      StatementScope scope(&login_ctx);
      in_login = true;
      p = Db().tdsdbopen(login, server.c_str(), 0);
      in_login = false;
    }
    cancel();
    Db().dbloginfree(login);
    if (p == nullptr) return ctx.Done() ? ctx.Err() : LastError("cannot connect");
    return std::unique_ptr<Connection>(new TdsConnection(p));
  }

 private:
  ConnParts parts_;
  bool sqlserver_;
};

}  // namespace

Result<std::shared_ptr<Driver>> NewTds(const ConnParts& parts, bool sqlserver) {
  if (Error err = Library().err) return err;
  if (parts.host.empty()) return Error::New("tds: the data source names no server");
  return std::shared_ptr<Driver>(std::make_shared<TdsDriver>(parts, sqlserver));
}

}  // namespace quarnel::sqldb::detail
