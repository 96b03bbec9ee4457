// The "mysql" driver over libmariadb, loaded when first needed.
//
// Safe defaults the configuration cannot loosen by accident: LOAD DATA
// LOCAL is off (a hostile server could otherwise read the agent's files),
// multiple statements per query are never enabled, and with tls=true the
// server's certificate is verified (tls=skip-verify switches that off). Connecting runs through the non-blocking calls,
// polled under the context; a statement runs blocking while a StatementWatch sends KILL QUERY over a second connection
// when the context ends. Results are read unbuffered (mysql_use_result): the
// cursor takes one row from the connection per Next, and the watch stays
// armed until the result is read to its end. Parameters ("?") are quoted
// into the text by the library's own escaping.
#include <mysql.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <charconv>
#include <chrono>
#include <optional>

#include "internal/base/dynlib.h"
#include "internal/base/resolve.h"
#include "internal/sqldb/driver.h"
#include "internal/sqldb/timetext.h"

namespace quarnel::sqldb::detail {
namespace {

constexpr const char* kLibmariadb = "libmariadb.so.3";

#define QUARNEL_MY_FUNCTIONS(X) \
  X(mysql_init)                 \
  X(mysql_options)              \
  X(mysql_real_connect_start)   \
  X(mysql_real_connect_cont)    \
  X(mysql_get_timeout_value_ms) \
  X(mysql_error)                \
  X(mysql_errno)                \
  X(mysql_close)                \
  X(mysql_real_query)           \
  X(mysql_use_result)           \
  X(mysql_num_fields)           \
  X(mysql_fetch_fields)         \
  X(mysql_fetch_row)            \
  X(mysql_fetch_lengths)        \
  X(mysql_free_result)          \
  X(mysql_thread_id)            \
  X(mysql_get_socket)           \
  X(mysql_field_count)          \
  X(mysql_real_escape_string)

struct Table {
#define QUARNEL_MY_FIELD(name) decltype(&::name) name = nullptr;
  QUARNEL_MY_FUNCTIONS(QUARNEL_MY_FIELD)
#undef QUARNEL_MY_FIELD
};

const LoadedFunctions<Table>& Library() {
  static const LoadedFunctions<Table> loaded([](Table& t) {
    DynamicLibrary lib("libmariadb", kLibmariadb);
#define QUARNEL_MY_RESOLVE(name) lib.Resolve(t.name, #name);
    QUARNEL_MY_FUNCTIONS(QUARNEL_MY_RESOLVE)
#undef QUARNEL_MY_RESOLVE
    return lib.Done();
  });
  return loaded;
}

const Table& My() { return Library().table; }

// Seconds of a duration text ("5s", "500ms", "2m", "1h"; a bare number is
// seconds), rounded up; -1 when not a duration.
int DurationSeconds(const std::string& text) {
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || v < 0) return -1;
  std::string_view unit(p, static_cast<size_t>(text.data() + text.size() - p));
  double secs = 0;
  if (unit.empty() || unit == "s") {
    secs = v;
  } else if (unit == "ms") {
    secs = v / 1000;
  } else if (unit == "m") {
    secs = v * 60;
  } else if (unit == "h") {
    secs = v * 3600;
  } else {
    return -1;
  }
  return static_cast<int>(std::min(86400.0, std::ceil(secs)));
}

std::string Param(const ConnParts& p, const std::string& key) {
  auto it = p.params.find(key);
  return it == p.params.end() ? std::string() : it->second;
}

// Opens a connection, polling the non-blocking handshake under ctx.
Result<MYSQL*> Connect(const ConnParts& parts, const Context& ctx, int connect_seconds) {
  MYSQL* m = My().mysql_init(nullptr);
  if (m == nullptr) return Error::New("mysql: out of memory");
  unsigned int off = 0;
  (void)My().mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &off);
  // The library turns TLS on when verification is asked for, so the
  // setting is explicit either way: on whenever TLS is required, unless
  // skip-verify switches it off; "preferred" takes what the server offers
  // and cannot verify.
  const std::string tls = Param(parts, "tls");
  my_bool verify = tls == "true" ? 1 : 0;
  (void)My().mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
  if (tls == "true" || tls == "skip-verify") {
    my_bool enforce = 1;
    (void)My().mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &enforce);
  }
  for (const auto& [key, opt] : {std::pair{"tlsCA", MYSQL_OPT_SSL_CA}, std::pair{"tlsCert", MYSQL_OPT_SSL_CERT},
                                 std::pair{"tlsKey", MYSQL_OPT_SSL_KEY}}) {
    const std::string file = Param(parts, key);
    if (!file.empty()) (void)My().mysql_options(m, opt, file.c_str());
  }
  // The clear-text password method only where the caller asks for it (a
  // credential provider over verified TLS).
  my_bool cleartext = Param(parts, "allowCleartextPasswords") == "true" ? 1 : 0;
  (void)My().mysql_options(m, MYSQL_ENABLE_CLEARTEXT_PLUGIN, &cleartext);
  std::string charset = Param(parts, "charset");
  if (charset.empty()) charset = "utf8mb4";
  (void)My().mysql_options(m, MYSQL_SET_CHARSET_NAME, charset.c_str());
  auto timeout = static_cast<unsigned int>(connect_seconds);
  (void)My().mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  for (const auto& [key, opt] :
       {std::pair{"readTimeout", MYSQL_OPT_READ_TIMEOUT}, std::pair{"writeTimeout", MYSQL_OPT_WRITE_TIMEOUT}}) {
    const int s = DurationSeconds(Param(parts, key));
    if (s > 0) {
      auto u = static_cast<unsigned int>(s);
      (void)My().mysql_options(m, opt, &u);
    }
  }
  (void)My().mysql_options(m, MYSQL_OPT_NONBLOCK, nullptr);

  std::string host = parts.host;
  std::string socket;
  if (host.rfind("unix(", 0) == 0 && host.back() == ')') {
    socket = host.substr(5, host.size() - 6);
    host = "localhost";
  }
  // The library looks the host name up on the calling thread, waiting for
  // the resolver whatever the context: the name is looked up here first,
  // where the wait ends with the context or the connect timeout, so that a
  // resolver that does not answer fails the connect instead of holding it.
  // The library is still given the name (its certificate check and its
  // choice among the addresses stay its own).
  if (socket.empty() && host != "localhost" && !host.empty()) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    std::optional<Context::Clock::time_point> deadline;
    if (connect_seconds > 0) deadline = Context::Clock::now() + std::chrono::seconds(connect_seconds);
    Result<AddrInfoPtr> looked_up = Resolve(ctx, host, std::to_string(parts.port), hints, deadline);
    if (!looked_up.ok()) {
      My().mysql_close(m);
      if (ctx.Done()) return ctx.Err();
      return Errorf("mysql: {}", looked_up.error());
    }
  }
  MYSQL* ret = nullptr;
  int status = My().mysql_real_connect_start(&ret, m, host.c_str(), parts.user.c_str(), parts.password.c_str(),
                                             parts.database.empty() ? nullptr : parts.database.c_str(),
                                             static_cast<unsigned int>(parts.port),
                                             socket.empty() ? nullptr : socket.c_str(), 0);
  while (status != 0) {
    pollfd p{My().mysql_get_socket(m), 0, 0};
    if (status & MYSQL_WAIT_READ) p.events |= POLLIN;
    if (status & MYSQL_WAIT_WRITE) p.events |= POLLOUT;
    if (status & MYSQL_WAIT_EXCEPT) p.events |= POLLPRI;
    int64_t wait_ms = (status & MYSQL_WAIT_TIMEOUT) ? My().mysql_get_timeout_value_ms(m) : -1;
    int ready = 0;
    for (;;) {
      if (ctx.Done()) {
        My().mysql_close(m);
        return ctx.Err();
      }
      const int slice = wait_ms < 0 ? 50 : static_cast<int>(std::min<int64_t>(wait_ms, 50));
      const int n = ::poll(&p, 1, slice);
      if (n > 0) {
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) ready |= MYSQL_WAIT_READ;
        if (p.revents & POLLOUT) ready |= MYSQL_WAIT_WRITE;
        if (p.revents & POLLPRI) ready |= MYSQL_WAIT_EXCEPT;
        break;
      }
      if (wait_ms >= 0) {
        wait_ms -= slice;
        if (wait_ms <= 0) {
          ready = MYSQL_WAIT_TIMEOUT;
          break;
        }
      }
    }
    status = My().mysql_real_connect_cont(&ret, m, ready);
  }
  if (ret == nullptr) {
    Error err = Errorf("mysql: {}", My().mysql_error(m));
    My().mysql_close(m);
    return err;
  }
  return m;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string TypeName(const MYSQL_FIELD& f) {
  const bool u = (f.flags & UNSIGNED_FLAG) != 0;
  switch (f.type) {
    case MYSQL_TYPE_TINY: return u ? "UNSIGNED TINYINT" : "TINYINT";
    case MYSQL_TYPE_SHORT: return u ? "UNSIGNED SMALLINT" : "SMALLINT";
    case MYSQL_TYPE_INT24: return u ? "UNSIGNED MEDIUMINT" : "MEDIUMINT";
    case MYSQL_TYPE_LONG: return u ? "UNSIGNED INT" : "INT";
    case MYSQL_TYPE_LONGLONG: return u ? "UNSIGNED BIGINT" : "BIGINT";
    case MYSQL_TYPE_FLOAT: return "FLOAT";
    case MYSQL_TYPE_DOUBLE: return "DOUBLE";
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: return "DECIMAL";
    case MYSQL_TYPE_YEAR: return "YEAR";
    case MYSQL_TYPE_DATE: return "DATE";
    case MYSQL_TYPE_DATETIME: return "DATETIME";
    case MYSQL_TYPE_TIMESTAMP: return "TIMESTAMP";
    case MYSQL_TYPE_TIME: return "TIME";
    case MYSQL_TYPE_BIT: return "BIT";
    case MYSQL_TYPE_JSON: return "JSON";
    case MYSQL_TYPE_ENUM: return "ENUM";
    case MYSQL_TYPE_SET: return "SET";
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB: return f.charsetnr == 63 ? "BLOB" : "TEXT";
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR: return f.charsetnr == 63 ? "VARBINARY" : "VARCHAR";
    case MYSQL_TYPE_STRING: return f.charsetnr == 63 ? "BINARY" : "CHAR";
    case MYSQL_TYPE_NULL: return "NULL";
    default: return "UNKNOWN";
  }
}

Value Convert(const MYSQL_FIELD& f, const char* data, unsigned long len, bool parse_time) {
  std::string_view s(data, len);
  const bool u = (f.flags & UNSIGNED_FLAG) != 0;
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR: {
      if (u) {
        uint64_t v = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (ec == std::errc() && p == s.data() + s.size()) {
          if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(v);
          return v;
        }
      } else {
        int64_t v = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (ec == std::errc() && p == s.data() + s.size()) return v;
      }
      return Bytes{std::string(s)};
    }
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE: {
      double v = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (ec == std::errc() && p == s.data() + s.size()) return v;
      return Bytes{std::string(s)};
    }
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      if (parse_time) {
        if (auto t = ParseSqlTimestamp(s)) return *t;
      }
      return Bytes{std::string(s)};
    default: return Bytes{std::string(s)};
  }
}

class MyConnection final : public Connection {
 public:
  MyConnection(MYSQL* m, ConnParts parts) : m_(m), parts_(std::move(parts)) {
    parse_time_ = Param(parts_, "parseTime") == "true";
  }
  ~MyConnection() override { My().mysql_close(m_); }

  bool Usable() override { return !broken_ && !SocketClosed(My().mysql_get_socket(m_)); }

  Result<std::unique_ptr<Rows>> Query(const Context& ctx, const std::string& sql,
                                      const std::vector<Arg>& args) override;
  MYSQL* Raw() const { return m_; }
  bool ParseTime() const { return parse_time_; }
  void MarkBroken() { broken_ = true; }

 private:
  // Asks the server, over a connection of its own, to stop the statement
  // of connection id.
  // False when it could not be asked.
  static bool KillQuery(const ConnParts& parts, unsigned long id) {
    auto [ctx, cancel] = Context::Background().WithTimeout(StatementWatch::kGrace);
    auto m = Connect(parts, ctx, 2);
    cancel();
    if (!m.ok()) return false;
    const std::string kill = "KILL QUERY " + std::to_string(id);
    const bool asked = My().mysql_real_query(*m, kill.data(), kill.size()) == 0;
    My().mysql_close(*m);
    return asked;
  }

 public:
  // Stops the running statement at the server; false when it could not.
  bool Kill() { return KillQuery(parts_, My().mysql_thread_id(m_)); }

 private:
  std::string Literal(const Value& v) {
    struct V {
      MyConnection* self;
      std::string operator()(std::monostate) const { return "NULL"; }
      std::string operator()(int64_t i) const { return std::to_string(i); }
      std::string operator()(uint64_t u) const { return std::to_string(u); }
      std::string operator()(double d) const { return ValueText(d); }
      std::string operator()(bool b) const { return b ? "1" : "0"; }
      std::string operator()(const std::string& s) const { return self->Quoted(s); }
      std::string operator()(const Bytes& b) const { return self->Quoted(b.data); }
      std::string operator()(const Timestamp& t) const {
        std::string text = FormatRfc3339(Timestamp{.unix_nanos = t.unix_nanos});
        text.pop_back();  // the "Z": the server's DATETIME form
        text[10] = ' ';
        return self->Quoted(text);
      }
    };
    return std::visit(V{this}, v);
  }

  std::string Quoted(const std::string& s) {
    std::string out(s.size() * 2 + 3, '\0');
    out[0] = '\'';
    const unsigned long n = My().mysql_real_escape_string(m_, out.data() + 1, s.data(), s.size());
    out.resize(n + 1);
    out += '\'';
    return out;
  }

  // Replaces each "?" outside quotes and comments by the next argument.
  Result<std::string> Interpolate(const std::string& sql, const std::vector<Arg>& args) {
    for (const Arg& a : args) {
      if (!a.name.empty()) return Error::New("mysql: named parameters are not supported; use ?");
    }
    std::string out;
    size_t next = 0;
    for (size_t i = 0; i < sql.size(); ++i) {
      const char c = sql[i];
      if (c == '\'' || c == '"' || c == '`') {
        const size_t start = i;
        for (++i; i < sql.size() && sql[i] != c; ++i) {
          if (sql[i] == '\\' && c != '`') ++i;
        }
        out.append(sql, start, std::min(i, sql.size() - 1) - start + 1);
        continue;
      }
      if ((c == '-' && i + 2 < sql.size() && sql[i + 1] == '-' && IsSpace(sql[i + 2])) || c == '#') {
        const size_t end = sql.find('\n', i);
        out.append(sql, i, end == std::string::npos ? std::string::npos : end - i);
        i = end == std::string::npos ? sql.size() : end - 1;
        continue;
      }
      if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
        const size_t end = sql.find("*/", i + 2);
        const size_t stop = end == std::string::npos ? sql.size() : end + 2;
        out.append(sql, i, stop - i);
        i = stop - 1;
        continue;
      }
      if (c == '?') {
        if (next < args.size()) out += Literal(args[next].value);
        ++next;
        continue;
      }
      out += c;
    }
    if (next != args.size()) {
      return Errorf("mysql: the statement has {} placeholders for {} arguments", next, args.size());
    }
    return out;
  }

  MYSQL* m_;
  ConnParts parts_;
  bool parse_time_ = false;
  bool broken_ = false;
};

// A cursor reading its rows from the connection one at a time
// (unbuffered). A server error after some rows ends the rows and is
// Err(). Closed before its end, the cursor has the server stop the
// statement (KILL QUERY) and reads what was sent until then; when the
// server cannot be asked, it cuts the connection instead (which is then not
// reused), as the whole rest of the result would have to be read.
class MyRows final : public Rows {
 public:
  MyRows(MyConnection* conn, const Context& ctx, std::unique_ptr<StatementWatch> watch, MYSQL_RES* res,
         std::vector<ColumnType> cols)
      : conn_(conn), ctx_(ctx), watch_(std::move(watch)), res_(res), cols_(std::move(cols)) {
    fields_ = My().mysql_fetch_fields(res_);
  }
  ~MyRows() override { (void)Close(); }
  MyRows(const MyRows&) = delete;
  MyRows& operator=(const MyRows&) = delete;

  const std::vector<ColumnType>& ColumnTypes() const override { return cols_; }
  bool Next() override {
    if (res_ == nullptr) return false;
    row_ = My().mysql_fetch_row(res_);
    scanned_ = false;
    if (row_ != nullptr) return true;
    if (const unsigned int no = My().mysql_errno(conn_->Raw()); no != 0) {
      if (no >= 2000) conn_->MarkBroken();  // client-side: the connection is gone
      err_ = Errorf("mysql: Error {}: {}", no, My().mysql_error(conn_->Raw()));
    }
    Finish(false);
    return false;
  }
  Error Scan(std::vector<Value>& dest) override {
    if (row_ == nullptr) return Error::New("sql: Scan called without calling Next");
    dest.resize(cols_.size());
    if (scanned_) {  // a second Scan of a row: handed over already
      for (Value& v : dest) v = std::monostate{};
      return {};
    }
    unsigned long* lens = My().mysql_fetch_lengths(res_);
    for (size_t c = 0; c < cols_.size(); ++c) {
      dest[c] = row_[c] == nullptr ? Value{} : Convert(fields_[c], row_[c], lens[c], conn_->ParseTime());
    }
    scanned_ = true;
    return {};
  }
  Error Err() const override { return err_; }
  Error Close() override {
    Finish(true);
    return {};
  }

 private:
  void Finish(bool early) {
    row_ = nullptr;
    if (res_ == nullptr) return;
    if (early && !conn_->Kill()) {
      // Freeing an unfinished result reads the rest of it: cut the
      // connection first, so that the read ends at once.
      ::shutdown(My().mysql_get_socket(conn_->Raw()), SHUT_RDWR);
      conn_->MarkBroken();
    }
    My().mysql_free_result(res_);
    res_ = nullptr;
    watch_->Disarm();
    if (watch_->Cut()) conn_->MarkBroken();
    if (watch_->Fired() && !early) err_ = ctx_.Err();
  }

  MyConnection* conn_;
  Context ctx_;
  std::unique_ptr<StatementWatch> watch_;
  MYSQL_RES* res_;
  MYSQL_FIELD* fields_ = nullptr;
  std::vector<ColumnType> cols_;
  MYSQL_ROW row_ = nullptr;
  bool scanned_ = false;
  Error err_{};
};

Result<std::unique_ptr<Rows>> MyConnection::Query(const Context& ctx, const std::string& sql,
                                                  const std::vector<Arg>& args) {
  if (ctx.Done()) return ctx.Err();
  auto text = Interpolate(sql, args);
  if (!text.ok()) return text.error();
  const unsigned long id = My().mysql_thread_id(m_);
  const int fd = My().mysql_get_socket(m_);
  const ConnParts parts = parts_;
  auto watch = std::make_unique<StatementWatch>(
      ctx, [parts, id] { KillQuery(parts, id); }, [fd] { ::shutdown(fd, SHUT_RDWR); });
  const int rc = My().mysql_real_query(m_, text->data(), text->size());
  MYSQL_RES* res = rc == 0 ? My().mysql_use_result(m_) : nullptr;
  if (res == nullptr) {
    watch->Disarm();
    if (watch->Cut()) broken_ = true;
    if (watch->Fired()) return ctx.Err();
    if (rc != 0 || My().mysql_field_count(m_) != 0) {
      const unsigned int no = My().mysql_errno(m_);
      // Client-side errors (2000 and up): the connection is gone.
      if (no >= 2000) broken_ = true;
      return Errorf("mysql: Error {}: {}", no, My().mysql_error(m_));
    }
    return std::unique_ptr<Rows>(new BufferedRows({}, {}));
  }
  if (watch->Fired()) {  // the context ended while the statement ran: its result does not count
    ::shutdown(fd, SHUT_RDWR);
    broken_ = true;
    My().mysql_free_result(res);
    watch->Disarm();
    return ctx.Err();
  }
  const unsigned int nf = My().mysql_num_fields(res);
  MYSQL_FIELD* fields = My().mysql_fetch_fields(res);
  std::vector<ColumnType> cols(nf);
  for (unsigned int c = 0; c < nf; ++c) {
    cols[c] = ColumnType{.name = std::string(fields[c].name, fields[c].name_length),
                         .database_type = TypeName(fields[c])};
  }
  return std::unique_ptr<Rows>(new MyRows(this, ctx, std::move(watch), res, std::move(cols)));
}

class MyDriver final : public Driver {
 public:
  explicit MyDriver(ConnParts parts) : parts_(std::move(parts)) {
    const int t = DurationSeconds(Param(parts_, "timeout"));
    connect_seconds_ = t > 0 ? t : 30;
  }
  Error Load() const override { return Library().err; }
  Result<std::unique_ptr<Connection>> Connect(const Context& ctx) const override {
    if (Error err = Library().err) return err;
    auto m = detail::Connect(parts_, ctx, std::min(connect_seconds_, SecondsLeft(ctx, connect_seconds_)));
    if (!m.ok()) return m.error();
    return std::unique_ptr<Connection>(new MyConnection(*m, parts_));
  }

 private:
  ConnParts parts_;
  int connect_seconds_ = 30;
};

}  // namespace

Result<std::shared_ptr<Driver>> NewMysql(const ConnParts& parts) {
  if (Error err = Library().err) return err;
  for (const char* key : {"timeout", "readTimeout", "writeTimeout"}) {
    const std::string v = Param(parts, key);
    if (!v.empty() && DurationSeconds(v) < 0) return Errorf("mysql: invalid {} value {}", key, Quote(v));
  }
  return std::shared_ptr<Driver>(std::make_shared<MyDriver>(parts));
}

}  // namespace quarnel::sqldb::detail
