// The "postgres" driver over libpq, loaded when first needed.
//
// Connections are made with PQconnectStartParams and polled under the
// context; statements are sent with PQsendQueryParams (parameters as text,
// $1 ...) and read in libpq's single-row mode: the cursor takes one row
// from the connection per Next, so a result of any size costs one row at a
// time. A StatementWatch, armed until the cursor ends, sends a cancel
// request when the context ends (from a thread of its own: see SendCancel)
// and closes the socket after its grace. Each row's values are typed by column OID as the row is
// scanned.
#include <libpq-fe.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/base/dynlib.h"
#include "internal/base/resolve.h"
#include "internal/base/thread.h"
#include "internal/sqldb/driver.h"
#include "internal/sqldb/timetext.h"

namespace quarnel::sqldb::detail {
namespace {

constexpr const char* kLibpq = "libpq.so.5";

#define QUARNEL_PQ_FUNCTIONS(X) \
  X(PQconnectStartParams)       \
  X(PQconnectPoll)              \
  X(PQstatus)                   \
  X(PQerrorMessage)             \
  X(PQsocket)                   \
  X(PQfinish)                   \
  X(PQconninfoParse)            \
  X(PQconninfoFree)             \
  X(PQsendQueryParams)          \
  X(PQsendPrepare)              \
  X(PQsetSingleRowMode)         \
  X(PQgetResult)                \
  X(PQgetCancel)                \
  X(PQcancel)                   \
  X(PQfreeCancel)               \
  X(PQresultStatus)             \
  X(PQresultErrorMessage)       \
  X(PQnfields)                  \
  X(PQfname)                    \
  X(PQftype)                    \
  X(PQgetisnull)                \
  X(PQgetvalue)                 \
  X(PQgetlength)                \
  X(PQclear)                    \
  X(PQunescapeBytea)            \
  X(PQfreemem)                  \
  X(PQtransactionStatus)

// The members are named after the symbols they hold.
// NOLINTBEGIN(readability-identifier-naming)
struct Table {
#define QUARNEL_PQ_FIELD(name) decltype(&::name) name = nullptr;
  QUARNEL_PQ_FUNCTIONS(QUARNEL_PQ_FIELD)
#undef QUARNEL_PQ_FIELD
};
// NOLINTEND(readability-identifier-naming)

const LoadedFunctions<Table>& Library() {
  static const LoadedFunctions<Table> loaded([](Table& t) {
    DynamicLibrary lib("libpq", kLibpq);
#define QUARNEL_PQ_RESOLVE(name) lib.Resolve(t.name, #name);
    QUARNEL_PQ_FUNCTIONS(QUARNEL_PQ_RESOLVE)
#undef QUARNEL_PQ_RESOLVE
    return lib.Done();
  });
  return loaded;
}

const Table& Pq() { return Library().table; }

// A statement's cancel request (PQgetCancel), freed by its last holder.
using CancelHandle = std::shared_ptr<PGcancel>;

CancelHandle CancelOf(PGconn* conn) {
  PGcancel* c = Pq().PQgetCancel(conn);
  if (c == nullptr) return {};
  return CancelHandle(c, [](PGcancel* p) { Pq().PQfreeCancel(p); });
}

// PQcancel opens a connection to the server and waits until the server has
// taken the request, with no time limit: a server that stopped answering
// never does. So the request goes from a thread of its own, and the caller
// waits for it up to `wait`. False: the server did not take it in time (or
// kWaitingCancels requests of the process are still waiting, and this one
// was not sent). The request may then still arrive later and would cancel
// whatever the connection runs by then: the caller must not run another
// statement on it.
constexpr int kWaitingCancels = 8;
std::atomic<int> waiting_cancels{0};

bool SendCancel(const CancelHandle& cancel, std::chrono::milliseconds wait) {
  if (!cancel) return true;
  if (waiting_cancels.fetch_add(1) >= kWaitingCancels) {
    waiting_cancels.fetch_sub(1);
    return false;
  }
  struct Sent {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto sent = std::make_shared<Sent>();
  std::thread([cancel, sent] {
    NameThisThread("sql-cancel");
    std::array<char, 256> err{};
    (void)Pq().PQcancel(cancel.get(), err.data(), static_cast<int>(err.size()));
    {
      std::lock_guard lock(sent->mu);
      sent->done = true;
    }
    sent->cv.notify_all();
    waiting_cancels.fetch_sub(1);
  }).detach();
  std::unique_lock lock(sent->mu);
  return sent->cv.wait_for(lock, wait, [&] { return sent->done; });
}

// Set by a statement's watch when its cancel request was not taken in time.
using Undelivered = std::shared_ptr<std::atomic<bool>>;

std::string TrimMessage(const char* m) {
  std::string s = m != nullptr ? m : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Column OIDs of the built-in types the cursor types.
enum Oid : unsigned {
  kBool = 16,
  kBytea = 17,
  kInt8 = 20,
  kInt2 = 21,
  kInt4 = 23,
  kText = 25,
  kOid = 26,
  kFloat4 = 700,
  kFloat8 = 701,
  kBpchar = 1042,
  kVarchar = 1043,
  kDate = 1082,
  kTimestamp = 1114,
  kTimestamptz = 1184,
  kNumeric = 1700,
};

std::string TypeName(unsigned oid) {
  switch (oid) {
    case kBool: return "BOOL";
    case kBytea: return "BYTEA";
    case kInt8: return "INT8";
    case kInt2: return "INT2";
    case kInt4: return "INT4";
    case kText: return "TEXT";
    case kOid: return "OID";
    case kFloat4: return "FLOAT4";
    case kFloat8: return "FLOAT8";
    case kBpchar: return "BPCHAR";
    case kVarchar: return "VARCHAR";
    case kDate: return "DATE";
    case kTimestamp: return "TIMESTAMP";
    case kTimestamptz: return "TIMESTAMPTZ";
    case kNumeric: return "NUMERIC";
    case 19: return "NAME";
    case 114: return "JSON";
    case 3802: return "JSONB";
    case 2950: return "UUID";
    default: return std::to_string(oid);
  }
}

// Sets out to a text (reusing the holder's storage when it holds one).
void SetPgText(Value& out, std::string_view s) {
  if (auto* held = std::get_if<std::string>(&out)) {
    held->assign(s);
  } else {
    out.emplace<std::string>(s);
  }
}

// Converts a column's text by its type into out, a holder of the row
// before.
void Convert(unsigned oid, const char* text, int len, Value& out) {
  std::string_view s(text, static_cast<size_t>(len));
  switch (oid) {
    case kInt8:
    case kInt2:
    case kInt4:
    case kOid: {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (ec == std::errc() && p == s.data() + s.size()) {
        out = v;
      } else {
        SetPgText(out, s);
      }
      return;
    }
    case kFloat4:
    case kFloat8: {
      if (s == "NaN") {
        out = std::numeric_limits<double>::quiet_NaN();
      } else if (s == "Infinity") {
        out = std::numeric_limits<double>::infinity();
      } else if (s == "-Infinity") {
        out = -std::numeric_limits<double>::infinity();
      } else {
        double v = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (ec == std::errc() && p == s.data() + s.size()) {
          out = v;
        } else {
          SetPgText(out, s);
        }
      }
      return;
    }
    case kBool: out = s == "t"; return;
    case kNumeric:
      if (auto* held = std::get_if<Bytes>(&out)) {
        held->data.assign(s);
      } else {
        out = Bytes{std::string(s)};
      }
      return;
    case kBytea: {
      size_t n = 0;
      unsigned char* raw = Pq().PQunescapeBytea(reinterpret_cast<const unsigned char*>(text), &n);
      if (raw == nullptr) {
        out = Bytes{std::string(s)};
        return;
      }
      out = Bytes{std::string(reinterpret_cast<const char*>(raw), n)};
      Pq().PQfreemem(raw);
      return;
    }
    case kDate:
    case kTimestamp:
    case kTimestamptz: {
      auto t = ParseSqlTimestamp(s);
      if (t) {
        out = *t;
      } else {
        SetPgText(out, s);
      }
      return;
    }
    default: SetPgText(out, s); return;
  }
}

class PgConnection;

// A cursor reading its rows from the connection one at a time (single-row
// mode). Each Next frees the row before and takes the next one; a server
// error after some rows ends the rows and is Err(). The statement's watch
// stays armed until the result is read to its end, or Close (before the
// end: the statement is cancelled and its rest read and dropped).
class PgRows final : public Rows {
 public:
  PgRows(PgConnection* conn, const Context& ctx, std::unique_ptr<StatementWatch> watch, CancelHandle cancel,
         Undelivered undelivered, PGresult* first, std::vector<ColumnType> cols, std::vector<unsigned> oids)
      : conn_(conn),
        ctx_(ctx),
        watch_(std::move(watch)),
        cancel_(std::move(cancel)),
        undelivered_(std::move(undelivered)),
        row_(first),
        complete_(first == nullptr),
        cols_(std::move(cols)),
        oids_(std::move(oids)) {}
  ~PgRows() override { (void)Close(); }
  PgRows(const PgRows&) = delete;
  PgRows& operator=(const PgRows&) = delete;

  const std::vector<ColumnType>& ColumnTypes() const override { return cols_; }
  bool Next() override;
  Error Scan(std::vector<Value>& dest) override {
    if (!on_row_ || row_ == nullptr) return Error::New("sql: Scan called without calling Next");
    dest.resize(cols_.size());
    if (scanned_) {  // a second Scan of a row: handed over already
      for (Value& v : dest) v = std::monostate{};
      return {};
    }
    const Table& pq = Pq();
    const int nf = static_cast<int>(cols_.size());
    for (int c = 0; c < nf; ++c) {
      Value& out = dest[static_cast<size_t>(c)];
      if (pq.PQgetisnull(row_, 0, c)) {
        out = std::monostate{};
        continue;
      }
      Convert(oids_[static_cast<size_t>(c)], pq.PQgetvalue(row_, 0, c), pq.PQgetlength(row_, 0, c), out);
    }
    scanned_ = true;
    return {};
  }
  Error Err() const override { return err_; }
  Error Close() override;

 private:
  // Reads what is left of the result (dropping it) and disarms the watch.
  void Finish(bool cancel);

  PgConnection* conn_;
  Context ctx_;
  std::unique_ptr<StatementWatch> watch_;
  CancelHandle cancel_;
  Undelivered undelivered_;
  PGresult* row_;  // the current row (the first before the first Next)
  bool complete_;  // the end of the result was read
  std::vector<ColumnType> cols_;
  std::vector<unsigned> oids_;
  bool on_row_ = false;
  bool scanned_ = false;
  bool done_ = false;
  Error err_{};
};

class PgConnection final : public Connection {
 public:
  explicit PgConnection(PGconn* c) : conn_(c) {}
  ~PgConnection() override { Pq().PQfinish(conn_); }

  bool Usable() override {
    return !broken_ && Pq().PQstatus(conn_) == CONNECTION_OK && Pq().PQtransactionStatus(conn_) == PQTRANS_IDLE &&
           !SocketClosed(Pq().PQsocket(conn_));
  }

  Result<std::unique_ptr<Rows>> Query(const Context& ctx, const std::string& sql,
                                      const std::vector<Arg>& args) override {
    if (ctx.Done()) return ctx.Err();
    std::vector<std::string> texts;
    std::vector<const char*> values;
    texts.reserve(args.size());
    for (const Arg& a : args) {
      if (!a.name.empty()) return Error::New("postgres: named parameters are not supported; use $1, $2 ...");
      texts.push_back(ValueText(a.value));
    }
    for (size_t i = 0; i < args.size(); ++i) {
      values.push_back(std::holds_alternative<std::monostate>(args[i].value) ? nullptr : texts[i].c_str());
    }
    if (Pq().PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                               nullptr, 0) == 0) {
      broken_ = true;
      return Errorf("postgres: {}", TrimMessage(Pq().PQerrorMessage(conn_)));
    }
    (void)Pq().PQsetSingleRowMode(conn_);  // fails only when nothing was sent
    CancelHandle cancel = CancelOf(conn_);
    auto undelivered = std::make_shared<std::atomic<bool>>(false);
    const int fd = Pq().PQsocket(conn_);
    auto watch = std::make_unique<StatementWatch>(
        ctx,
        [cancel, undelivered] {
          if (!SendCancel(cancel, StatementWatch::kGrace)) undelivered->store(true);
        },
        [fd] { ::shutdown(fd, SHUT_RDWR); });
    PGresult* res = Pq().PQgetResult(conn_);
    const ExecStatusType st = res != nullptr ? Pq().PQresultStatus(res) : PGRES_FATAL_ERROR;
    if (st != PGRES_SINGLE_TUPLE && st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
      std::string msg = res != nullptr ? TrimMessage(Pq().PQresultErrorMessage(res)) : std::string();
      if (res != nullptr) Pq().PQclear(res);
      Drain();
      watch->Disarm();
      if (watch->Cut() || undelivered->load()) broken_ = true;
      if (watch->Fired()) return ctx.Err();
      if (msg.empty()) msg = TrimMessage(Pq().PQerrorMessage(conn_));
      if (Pq().PQstatus(conn_) != CONNECTION_OK) broken_ = true;
      return Errorf("postgres: {}", msg);
    }
    const int nf = Pq().PQnfields(res);
    std::vector<ColumnType> cols(static_cast<size_t>(nf));
    std::vector<unsigned> oids(static_cast<size_t>(nf));
    for (int c = 0; c < nf; ++c) {
      oids[c] = Pq().PQftype(res, c);
      cols[c] = ColumnType{.name = Pq().PQfname(res, c), .database_type = TypeName(oids[c])};
    }
    if (st != PGRES_SINGLE_TUPLE) {  // no rows: the result is complete
      Pq().PQclear(res);
      res = nullptr;
    }
    const bool fired = watch->Fired();
    auto rows = std::make_unique<PgRows>(this, ctx, std::move(watch), std::move(cancel), std::move(undelivered), res,
                                         std::move(cols), std::move(oids));
    if (res == nullptr || fired) (void)rows->Close();
    if (fired) return ctx.Err();  // the context ended while the statement ran: its result does not count
    return std::unique_ptr<Rows>(std::move(rows));
  }

  Error Prepare(const Context& ctx, const std::string& name, const std::string& sql) override {
    if (ctx.Done()) return ctx.Err();
    if (Pq().PQsendPrepare(conn_, name.c_str(), sql.c_str(), 0, nullptr) == 0) {
      broken_ = true;
      return Errorf("postgres: {}", TrimMessage(Pq().PQerrorMessage(conn_)));
    }
    CancelHandle cancel = CancelOf(conn_);
    auto undelivered = std::make_shared<std::atomic<bool>>(false);
    const int fd = Pq().PQsocket(conn_);
    StatementWatch watch(
        ctx,
        [cancel, undelivered] {
          if (!SendCancel(cancel, StatementWatch::kGrace)) undelivered->store(true);
        },
        [fd] { ::shutdown(fd, SHUT_RDWR); });
    PGresult* res = Pq().PQgetResult(conn_);
    const bool ok = res != nullptr && Pq().PQresultStatus(res) == PGRES_COMMAND_OK;
    std::string msg = res != nullptr && !ok ? TrimMessage(Pq().PQresultErrorMessage(res)) : std::string();
    if (res != nullptr) Pq().PQclear(res);
    Drain();
    watch.Disarm();
    if (watch.Cut() || undelivered->load()) broken_ = true;
    if (watch.Fired()) return ctx.Err();
    if (ok) return {};
    if (msg.empty()) msg = TrimMessage(Pq().PQerrorMessage(conn_));
    if (Pq().PQstatus(conn_) != CONNECTION_OK) broken_ = true;
    return Errorf("postgres: {}", msg);
  }

  // Reads the results still to come, dropping them.
  void Drain() {
    while (PGresult* r = Pq().PQgetResult(conn_)) Pq().PQclear(r);
  }
  PGconn* Raw() const { return conn_; }
  void MarkBroken() { broken_ = true; }

 private:
  PGconn* conn_;
  bool broken_ = false;
};

bool PgRows::Next() {
  if (done_) return false;
  if (!on_row_ && row_ != nullptr) {  // the first row, read by Query
    on_row_ = true;
    return true;
  }
  if (row_ != nullptr) Pq().PQclear(row_);
  row_ = nullptr;
  scanned_ = false;
  PGresult* res = Pq().PQgetResult(conn_->Raw());
  const ExecStatusType st = res != nullptr ? Pq().PQresultStatus(res) : PGRES_TUPLES_OK;
  if (st == PGRES_SINGLE_TUPLE) {
    row_ = res;
    on_row_ = true;
    return true;
  }
  on_row_ = false;
  complete_ = true;
  if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
    std::string msg = TrimMessage(Pq().PQresultErrorMessage(res));
    if (msg.empty()) msg = TrimMessage(Pq().PQerrorMessage(conn_->Raw()));
    err_ = Errorf("postgres: {}", msg);
  }
  if (res != nullptr) Pq().PQclear(res);
  Finish(false);
  return false;
}

Error PgRows::Close() {
  if (row_ != nullptr) Pq().PQclear(row_);
  row_ = nullptr;
  on_row_ = false;
  Finish(!complete_);
  return {};
}

void PgRows::Finish(bool cancel) {
  if (done_) return;
  done_ = true;
  bool undelivered = false;
  if (cancel && !SendCancel(cancel_, StatementWatch::kGrace)) {  // closed before its end: stop the statement
    // The server did not take the request: the rest is not read from it.
    undelivered = true;
    ::shutdown(Pq().PQsocket(conn_->Raw()), SHUT_RDWR);
  }
  conn_->Drain();
  watch_->Disarm();
  cancel_.reset();
  if (undelivered || undelivered_->load() || watch_->Cut() || Pq().PQstatus(conn_->Raw()) != CONNECTION_OK) {
    conn_->MarkBroken();
  }
  if (watch_->Fired()) err_ = ctx_.Err();
}

class PgDriver final : public Driver {
 public:
  PgDriver(std::vector<std::string> keys, std::vector<std::string> values)
      : keys_(std::move(keys)), values_(std::move(values)) {}

  Error Load() const override { return Library().err; }

  Result<std::unique_ptr<Connection>> Connect(const Context& ctx) const override {
    if (Error err = Library().err) return err;
    std::vector<const char*> k;
    std::vector<const char*> v;
    for (size_t i = 0; i < keys_.size(); ++i) {
      k.push_back(keys_[i].c_str());
      v.push_back(values_[i].c_str());
    }
    // libpq looks a host name up on the calling thread and waits for the
    // resolver whatever the context; looked up here, the wait ends with the
    // context, and libpq is handed the addresses (the name still serves
    // the server's certificate check and the password file).
    Result<std::array<std::string, 2>> addrs = Addresses(ctx);
    if (!addrs.ok()) return Errorf("postgres: {}", addrs.error());
    if (!(*addrs)[0].empty()) {
      for (size_t i = 0; i < k.size(); ++i) {
        if (std::string_view(k[i]) == "host") v[i] = (*addrs)[0].c_str();
      }
      k.push_back("hostaddr");
      v.push_back((*addrs)[1].c_str());
    }
    k.push_back(nullptr);
    v.push_back(nullptr);
    PGconn* c = Pq().PQconnectStartParams(k.data(), v.data(), 0);
    if (c == nullptr) return Error::New("postgres: out of memory");
    auto conn = std::make_unique<PgConnection>(c);
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    while (st != PGRES_POLLING_OK) {
      if (Pq().PQstatus(c) == CONNECTION_BAD || st == PGRES_POLLING_FAILED) {
        return Errorf("postgres: {}", TrimMessage(Pq().PQerrorMessage(c)));
      }
      pollfd p{Pq().PQsocket(c), static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
      for (;;) {
        if (ctx.Done()) return ctx.Err();
        const int n = ::poll(&p, 1, 50);
        if (n != 0) break;
      }
      st = Pq().PQconnectPoll(c);
    }
    return std::unique_ptr<Connection>(std::move(conn));
  }

 private:
  // For a single host name without an address of its own: the name once
  // per address and the addresses, as libpq's "host" and "hostaddr" lists
  // (libpq tries them in turn, as it would the name's addresses). Empty
  // when there is nothing to look up (a socket directory, an address, a
  // list of hosts, a given hostaddr).
  Result<std::array<std::string, 2>> Addresses(const Context& ctx) const {
    std::string host;
    std::string port = "5432";
    for (size_t i = 0; i < keys_.size(); ++i) {
      if (keys_[i] == "hostaddr") return std::array<std::string, 2>{};
      if (keys_[i] == "host") host = values_[i];
      if (keys_[i] == "port") port = values_[i];
    }
    if (host.empty() || host.front() == '/' || host.front() == '@' || host.find(',') != std::string::npos ||
        port.find(',') != std::string::npos) {
      return std::array<std::string, 2>{};
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    Result<AddrInfoPtr> res = Resolve(ctx, host, port, hints);
    if (!res.ok()) {
      if (ctx.Done()) return res.error();
      return Errorf("could not translate host name {} to address: {}", Quote(host), res.error());
    }
    std::array<std::string, 2> out;
    for (const std::string& text : NumericAddresses(res->get())) {
      if (!out[1].empty()) {
        out[0] += ',';
        out[1] += ',';
      }
      out[0] += host;
      out[1] += text;
    }
    if (out[1].empty()) return std::array<std::string, 2>{};
    // A numeric host is its own address: nothing to hand over.
    if (out[1] == host) return std::array<std::string, 2>{};
    return out;
  }

  std::vector<std::string> keys_;
  std::vector<std::string> values_;
};

}  // namespace

Result<std::shared_ptr<Driver>> NewPostgres(const std::string& data_source, const ConnParts* parts) {
  if (Error err = Library().err) return err;
  std::vector<std::string> keys;
  std::vector<std::string> values;
  auto add = [&](const char* key, const std::string& value) {
    if (value.empty()) return;
    keys.emplace_back(key);
    values.push_back(value);
  };
  if (parts != nullptr) {
    add("host", parts->host);
    if (parts->port != 0) add("port", std::to_string(parts->port));
    add("dbname", parts->database);
    add("user", parts->user);
    add("password", parts->password);
    for (const auto& [key, value] : parts->params) {
      keys.push_back(key);
      values.push_back(value);
    }
    // Checked by libpq's own reader: an unknown option fails here, not at
    // the first query.
  } else {
    char* err = nullptr;
    PQconninfoOption* opts = Pq().PQconninfoParse(data_source.c_str(), &err);
    if (opts == nullptr) {
      std::string msg = TrimMessage(err != nullptr ? err : "invalid connection string");
      if (err != nullptr) Pq().PQfreemem(err);
      return Errorf("postgres: {}", msg);
    }
    for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
      if (o->val != nullptr) {
        keys.emplace_back(o->keyword);
        values.emplace_back(o->val);
      }
    }
    Pq().PQconninfoFree(opts);
    return std::shared_ptr<Driver>(std::make_shared<PgDriver>(std::move(keys), std::move(values)));
  }
  // Options by parts are checked through the same reader, as a list of
  // keywords: an unknown keyword fails at open.
  std::string text;
  for (size_t i = 0; i < keys.size(); ++i) {
    text += keys[i] + "='";
    for (char ch : values[i]) {
      if (ch == '\\' || ch == '\'') text += '\\';
      text += ch;
    }
    text += "' ";
  }
  char* err = nullptr;
  PQconninfoOption* opts = Pq().PQconninfoParse(text.c_str(), &err);
  if (opts == nullptr) {
    std::string msg = TrimMessage(err != nullptr ? err : "invalid connection parameters");
    if (err != nullptr) Pq().PQfreemem(err);
    return Errorf("postgres: {}", msg);
  }
  Pq().PQconninfoFree(opts);
  return std::shared_ptr<Driver>(std::make_shared<PgDriver>(std::move(keys), std::move(values)));
}

}  // namespace quarnel::sqldb::detail
