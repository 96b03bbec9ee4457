/*
 * Answers the /api/v1 HTTP routes of a Prometheus server in agent mode: scrape targets and their
 * metadata, the configuration as YAML, flags and runtime figures, while query, rule and storage
 * routes are refused. NewHandler compiles the CORS pattern and builds the handler. ServeHTTP
 * strips the prefix, checks the method and calls a member function that returns JSON or fills in
 * an error. Success and Failure wrap the outcome in the status envelope; remote read writes
 * protobuf or plain text instead. Scrape and configuration data are fetched per request, so the
 * handler keeps no changing state.
 */
#include "internal/promengine/api/api.h"

#include <re2/re2.h>

#include <charconv>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "internal/base/io.h"
#include "internal/base/plain.h"
#include "internal/base/thread.h"
#include "internal/compress/compress.h"
#include "internal/grpc/pbwire.h"
#include "internal/httpserver/handler.h"
#include "internal/promengine/scrape/manager.h"

namespace quarnel::promengine::api {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::system_clock;

constexpr std::string_view kAgentError = "unavailable with Prometheus Agent";

// Each kind has a wire name in ErrorTypeName and an HTTP status in ErrorStatus, so a new kind
// needs a case in both switches or it is reported as internal with status 500.
enum class ErrorType : uint8_t { BadData, Execution, Internal };

std::string_view ErrorTypeName(ErrorType t) {
  switch (t) {
    case ErrorType::BadData: return "bad_data";
    case ErrorType::Execution: return "execution";
    case ErrorType::Internal: break;
  }
  return "internal";
}

int ErrorStatus(ErrorType t) {
  switch (t) {
    case ErrorType::BadData: return 400;
    case ErrorType::Execution: return 422;
    case ErrorType::Internal: break;
  }
  return 500;
}

// A route function reports failure by filling one of these in; ServeHTTP then ignores the JSON the
// function returned.
struct APIError {
  ErrorType type;
  std::string message;
};

// RFC 3339 with nanoseconds, trailing zeros of the fraction dropped, UTC.
std::string FormatTime(Clock::time_point t) {
  // A default-constructed time stands for "not set" and is written as year 1, not as 1970.
  if (t == Clock::time_point{}) return "0001-01-01T00:00:00Z";
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const time_t secs = static_cast<time_t>(ns / 1000000000);
  int64_t frac = ns % 1000000000;
  tm utc{};
  gmtime_r(&secs, &utc);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
  std::string out(buf, n);
  // For 1.5 seconds after the epoch, frac is 500000000, printed as .500000000 and cut to .5, which
  // gives 1970-01-01T00:00:01.5Z. The trimming stops at a digit because frac is not zero here; a
  // whole second gets no fraction.
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string fs(f);
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  return out + "Z";
}

Json LabelsJson(const labels::Labels& ls) {
  // Starting from an object makes an empty label set come out as {} and not as null.
  Json j = Json::object();
  for (const labels::Label& l : ls) j[l.name] = l.value;
  return j;
}

// ---- label selectors of match_target ----

struct Matcher {
  enum class Op : uint8_t { Eq, Neq, Re, Nre } op;
  std::string name;
  std::string value;
  // Set for the two regular expression operators and null for the others. RE2 cannot be copied, so
  // the shared pointer is what keeps Matcher copyable.
  std::shared_ptr<RE2> re;
  bool Matches(const labels::Labels& ls) const {
    std::string_view v = ls.Get(name);
    switch (op) {
      case Op::Eq: return v == value;
      case Op::Neq: return v != value;
      // The pattern has to cover the whole value: web matches web but not web1, which needs web.*
      case Op::Re: return RE2::FullMatch(v, *re);
      case Op::Nre: return !RE2::FullMatch(v, *re);
    }
    return false;
  }
};

// {name="value", name!="v", name=~"re", name!~"re"}.
std::optional<std::vector<Matcher>> ParseSelector(std::string_view s, std::string& err) {
  // The single read position, shared with the lambdas by reference. It does not pass s.size(), so
  // s.substr(i, n) at the end of the input yields an empty view and does not throw.
  size_t i = 0;
  auto skip = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
  };
  // Positions in messages count from 1, so a failure at the very first character is reported as
  // char 1.
  auto fail = [&](std::string_view what) -> std::optional<std::vector<Matcher>> {
    err = "parse error at char " + std::to_string(i + 1) + ": " + std::string(what);
    return std::nullopt;
  };
  std::vector<Matcher> out;
  skip();
  // The selector has to open with a brace; a metric name in front of it is refused.
  if (i >= s.size() || s[i] != '{') return fail("unexpected character, expected \"{\"");
  ++i;
  for (;;) {
    skip();
    // Reached for {} and after a trailing comma, so both are accepted. An empty selector gives no
    // matchers, and TargetMetadata then lets every target through.
    if (i < s.size() && s[i] == '}') {
      ++i;
      break;
    }
    Matcher m{};
    const size_t start = i;
    while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
    // A label name consists of letters, digits and underscores and may not start with a digit.
    if (i == start || std::isdigit(static_cast<unsigned char>(s[start]))) return fail("expected label name");
    m.name.assign(s.substr(start, i - start));
    skip();
    // The two-character operators are tried before the plain equals sign. Otherwise =~ would be
    // taken as = and the parser would then fail on the tilde.
    if (s.substr(i, 2) == "=~") {
      m.op = Matcher::Op::Re, i += 2;
    } else if (s.substr(i, 2) == "!~") {
      m.op = Matcher::Op::Nre, i += 2;
    } else if (s.substr(i, 2) == "!=") {
      m.op = Matcher::Op::Neq, i += 2;
    } else if (s.substr(i, 1) == "=") {
      m.op = Matcher::Op::Eq, i += 1;
    } else {
      return fail("expected label matching operator");
    }
    skip();
    if (i >= s.size() || (s[i] != '"' && s[i] != '\'')) return fail("expected quoted label value");
    const char quote = s[i++];
    for (;;) {
      if (i >= s.size()) return fail("unterminated quoted string");
      char c = s[i++];
      if (c == quote) break;
      // A backslash followed by n or t gives a newline or a tab, and before another character it
      // gives that character. A regular expression therefore needs its backslashes doubled: \\d+
      // in the selector reaches RE2 as \d+.
      if (c == '\\' && i < s.size()) {
        c = s[i++];
        if (c == 'n') c = '\n';
        if (c == 't') c = '\t';
      }
      m.value.push_back(c);
    }
    if (m.op == Matcher::Op::Re || m.op == Matcher::Op::Nre) {
      // Compiled while parsing, so that a bad pattern is reported as a parse error and Matches can
      // use the expression without checking it.
      m.re = std::make_shared<RE2>(m.value, RE2::Quiet);
      if (!m.re->ok()) return fail("invalid regular expression: " + m.re->error());
    }
    out.push_back(std::move(m));
    skip();
    if (i < s.size() && s[i] == ',') {
      ++i;
      continue;
    }
    if (i < s.size() && s[i] == '}') {
      ++i;
      break;
    }
    return fail("expected \",\" or \"}\"");
  }
  skip();
  // Text after the closing brace is an error, apart from white space.
  if (i != s.size()) return fail("unexpected characters after the selector");
  return out;
}

// ---- YAML of the configuration document ----

bool NeedsQuotes(const std::string& s) {
  // The test for empty comes first, because front() and back() are undefined on an empty string.
  if (s.empty() || s.front() == ' ' || s.back() == ' ') return true;
  // These characters have a meaning of their own in YAML when they open a scalar. A text such as
  // -5 is already caught here, before the number test.
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(s.front()) != std::string_view::npos) return true;
  // A colon matters before a space or at the end, and a hash after a space. So host:9090 stays
  // plain, while "a: b" is quoted.
  if (s.find(": ") != std::string::npos || s.find(" #") != std::string::npos || s.back() == ':') return true;
  for (char c : s) {
    if (c == '\n' || c == '\t' || c == '\r' || static_cast<unsigned char>(c) < 0x20) return true;
  }
  // Plain words that YAML readers may take for a boolean, a null or a special number.
  static const std::set<std::string> kWords = {"true", "false", "True", "False", "TRUE", "FALSE", "null",
                                               "Null", "NULL",  "~",    "yes",   "no",   "on",    "off",
                                               "y",    "n",     ".inf", "-.inf", ".nan", "Yes",   "No"};
  if (kWords.contains(s)) return true;
  double d;
  // A string that reads as a number from start to end would lose its type without quotes. So 8080
  // is quoted, while 1.2.3 is not, because parsing stops at the second dot.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  return ec == std::errc() && p == s.data() + s.size();
}

std::string Scalar(const Plain& v) {
  switch (v.kind()) {
    case Plain::Kind::Null: return "null";
    case Plain::Kind::Bool: return v.AsBool() ? "true" : "false";
    case Plain::Kind::String: {
      if (!NeedsQuotes(v.AsString())) return v.AsString();
      std::string out;
      // A JSON string is also a valid double-quoted YAML scalar, so the JSON escaping is reused.
      AppendJsonString(out, v.AsString());
      return out;
    }
    default: break;
  }
  if (v.IsSigned()) return std::to_string(v.AsInt());
  if (v.IsUnsigned()) return std::to_string(v.AsUint());
  if (v.IsFloat()) {
    char buf[32];
    // Without a precision, to_chars writes the shortest text that reads back as the same number,
    // and 32 bytes are enough for a double.
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v.AsFloat());
    return std::string(buf, ec == std::errc() ? p : buf);
  }
  return "null";
}

// Empty collections are written as {} or []. In block style they would leave no text behind, and a
// key without a value reads as null.
bool Empty(const Plain& v) { return (v.IsMap() && v.AsMap().empty()) || (v.IsList() && v.AsList().empty()); }

// WriteYAML and WriteValueAfterKey call each other, one level of nesting per round.
void WriteYAML(const Plain& v, int indent, std::string& out);

// Called right after the colon has been written. It adds either a space and a scalar or a line
// break and a nested block, and ends with a newline in each case.
void WriteValueAfterKey(const Plain& v, int indent, std::string& out) {
  if (v.IsMap() && !v.AsMap().empty()) {
    out += "\n";
    WriteYAML(v, indent + 2, out);
  } else if (v.IsList() && !v.AsList().empty()) {
    out += "\n";
    // A list keeps the indentation of its key, since the dash already sets it apart; a nested map
    // moves in by two.
    WriteYAML(v, indent, out);
  } else if (Empty(v)) {
    out += v.IsMap() ? " {}\n" : " []\n";
  } else {
    out += " " + Scalar(v) + "\n";
  }
}

// Appends v in block style, with indent spaces before its lines. Strings are quoted where
// NeedsQuotes asks for it, keys included.
void WriteYAML(const Plain& v, int indent, std::string& out) {
  const std::string pad(static_cast<size_t>(indent), ' ');
  if (v.IsMap()) {
    for (const auto& [k, item] : v.AsMap()) {
      out += pad + (NeedsQuotes(k) ? Scalar(Plain(k)) : k) + ":";
      WriteValueAfterKey(item, indent, out);
    }
    return;
  }
  if (v.IsList()) {
    for (const Plain& item : v.AsList()) {
      if (item.IsMap() && !item.AsMap().empty()) {
        // The map is rendered two columns deeper, and the first indent + 2 spaces are then
        // replaced by the dash and a space of the same width. At indent 0, "  a: 1" and "  b: 2"
        // become "- a: 1" and "  b: 2", so the keys stay aligned.
        std::string inner;
        WriteYAML(item, indent + 2, inner);
        // The first key goes on the dash's line.
        out += pad + "- " + inner.substr(static_cast<size_t>(indent) + 2);
      } else if (item.IsList() && !item.AsList().empty()) {
        // A list inside a list starts on the line after its dash, two columns deeper.
        out += pad + "-\n";
        WriteYAML(item, indent + 2, out);
      } else {
        out += pad + "- " + (Empty(item) ? (item.IsMap() ? "{}" : "[]") : Scalar(item)) + "\n";
      }
    }
    return;
  }
  out += pad + Scalar(v) + "\n";
}

// ---- runtime figures ----

int64_t ThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The prefix is 8 characters long, and atoll skips the blank space between it and the number.
    // Where the file cannot be read, as on systems without /proc, the answer is 1.
    if (line.rfind("Threads:", 0) == 0) return std::atoll(line.c_str() + 8);
  }
  return 1;
}

// The memory limit of the process's cgroup, or the largest value when none
// is set.
int64_t MemoryLimit() {
  std::ifstream in("/sys/fs/cgroup/memory.max");
  std::string v;
  // The file holds either a byte count or the word max. A text that is not wholly a number is
  // treated like max.
  if (in >> v && v != "max") {
    int64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc() && p == v.data() + v.size()) return n;
  }
  return INT64_MAX;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// The scrape URL with a loopback host replaced by this machine's name, as
// others reach it.
std::string GlobalURL(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t host_start = scheme + 3;
  // The host ends at the port or at the path. For localhost:9090/metrics on a machine named node1,
  // the part from the colon on is kept and the result has node1:9090/metrics after the scheme.
  const size_t host_end = url.find_first_of(":/", host_start);
  const std::string host = url.substr(host_start, host_end - host_start);
  if (host != "localhost" && host.rfind("127.", 0) != 0 && host != "[::1]") return url;
  // The buffer is zeroed and one byte is held back, so the name stays terminated even if it is cut
  // short.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return url;
  return url.substr(0, host_start) + name + (host_end == std::string::npos ? "" : url.substr(host_end));
}

// ---- the handler ----

class APIHandler final : public nethttp::Handler {
 public:
  // A null cors means that cross-origin headers are switched off.
  APIHandler(Options opts, std::unique_ptr<RE2> cors) : opts_(std::move(opts)), cors_(std::move(cors)) {}

  void ServeHTTP(nethttp::ResponseWriter& w, nethttp::ServerRequest& r) override {
    constexpr std::string_view kPrefix = "/api/v1";
    if (r.path.rfind(kPrefix, 0) != 0) return NotFound(w);
    const std::string path = r.path.substr(kPrefix.size());
    // Preflight requests are answered before the route lookup, so they succeed for unknown paths
    // under the prefix too.
    if (r.method == "OPTIONS") {
      SetCORS(w, r);
      return Success(w, nullptr);
    }
    const bool get = r.method == "GET";
    const bool post = r.method == "POST";
    static const std::set<std::string, std::less<>> kAgentGetPost = {
        "/query", "/query_range", "/query_exemplars", "/format_query", "/labels", "/series"};
    static const std::set<std::string, std::less<>> kAgentGet = {"/alertmanagers", "/status/tsdb", "/alerts", "/rules"};
    // These routes exist in a full server. They are refused with status 422 and a message instead
    // of a 404, but a wrong method still gets 405. The values of a label can be asked for with GET
    // only.
    if (kAgentGetPost.contains(path) || (path.rfind("/label/", 0) == 0 && path.ends_with("/values"))) {
      const bool ok = get || post || (path == "/series" && r.method == "DELETE");
      if (!ok || (path.rfind("/label/", 0) == 0 && !get)) return MethodNotAllowed(w);
      SetCORS(w, r);
      return Failure(w, {ErrorType::Execution, std::string(kAgentError)});
    }
    if (kAgentGet.contains(path) || path.rfind("/admin/tsdb/", 0) == 0) {
      const bool admin = path.rfind("/admin/tsdb/", 0) == 0;
      // Admin routes take POST or PUT, the other routes of this group GET.
      if (admin ? !(post || r.method == "PUT") : !get) return MethodNotAllowed(w);
      SetCORS(w, r);
      return Failure(w, {ErrorType::Execution, std::string(kAgentError)});
    }
    if (path == "/read") {
      if (!post) return MethodNotAllowed(w);
      return RemoteRead(w, r);
    }
    using Route = Json (APIHandler::*)(nethttp::ServerRequest&, std::optional<APIError>&);
    // The remaining routes share one signature and accept GET alone. To add one, write a member
    // function of this shape and list it here.
    static const std::map<std::string, Route, std::less<>> kRoutes = {
        {"/targets", &APIHandler::Targets},
        {"/scrape_pools", &APIHandler::ScrapePools},
        {"/targets/metadata", &APIHandler::TargetMetadata},
        {"/metadata", &APIHandler::Metadata},
        {"/status/config", &APIHandler::Config},
        {"/status/flags", &APIHandler::Flags},
        {"/status/runtimeinfo", &APIHandler::RuntimeInfo},
        {"/status/buildinfo", &APIHandler::BuildInfo},
        {"/status/walreplay", &APIHandler::WALReplay},
    };
    auto route = kRoutes.find(path);
    if (route == kRoutes.end()) return NotFound(w);
    if (!get) return MethodNotAllowed(w);
    // Set before the handler runs, so that a browser page can read error answers as well.
    SetCORS(w, r);
    std::optional<APIError> err;
    Json data = (this->*route->second)(r, err);
    if (err) return Failure(w, *err);
    Success(w, std::move(data));
  }

 private:
  // Takes the first value of a repeated parameter. Absent and empty look the same to the caller.
  static std::string Param(const nethttp::ServerRequest& r, std::string_view name) {
    std::vector<std::string> v = r.QueryValues(name);
    return v.empty() ? "" : v.front();
  }

  // A limit parameter: -1 when absent; an error when not a number.
  static std::optional<int64_t> Limit(const nethttp::ServerRequest& r, std::string_view name,
                                      std::optional<APIError>& err) {
    std::string v = Param(r, name);
    // Callers apply a limit when it is zero or more, so -1, like other negative numbers, means no
    // limit, while 0 gives an empty result.
    if (v.empty()) return -1;
    int64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The whole text must be a number: 10x parses as 10 but leaves a character over and is
    // refused.
    if (ec != std::errc() || p != v.data() + v.size()) {
      err = APIError{ErrorType::BadData, "limit must be a number"};
      return std::nullopt;
    }
    return n;
  }

  void SetCORS(nethttp::ResponseWriter& w, const nethttp::ServerRequest& r) const {
    if (!cors_) return;
    std::string_view origin = r.header.Get("Origin");
    if (origin.empty()) return;
    w.Headers().Set("Access-Control-Allow-Headers", "Accept, Authorization, Content-Type, Origin");
    w.Headers().Set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    w.Headers().Set("Access-Control-Expose-Headers", "Date");
    w.Headers().Set("Vary", "Origin");
    // Only a full match of the origin is echoed back. For other origins the header is left out,
    // and the browser then withholds the answer from the page.
    if (RE2::FullMatch(origin, *cors_)) w.Headers().Set("Access-Control-Allow-Origin", origin);
  }

  // Headers have to be set before WriteHeader, which sends the status.
  static void Write(nethttp::ResponseWriter& w, int status, const Json& body) {
    w.Headers().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    (void)w.Write(body.dump());  // a client that went away needs no answer
  }
  // The ordered JSON type keeps insertion order, so status is written before data. A null value
  // still appears as data.
  static void Success(nethttp::ResponseWriter& w, Json data) {
    Json body;
    body["status"] = "success";
    body["data"] = std::move(data);
    Write(w, 200, body);
  }
  static void Failure(nethttp::ResponseWriter& w, const APIError& err) {
    Json body;
    body["status"] = "error";
    body["errorType"] = ErrorTypeName(err.type);
    body["error"] = err.message;
    Write(w, ErrorStatus(err.type), body);
  }
  static void NotFound(nethttp::ResponseWriter& w) { nethttp::PlainError(w, "404 page not found", 404); }
  static void MethodNotAllowed(nethttp::ResponseWriter& w) { nethttp::PlainError(w, "Method Not Allowed", 405); }

  // Agent mode keeps no write-ahead log to replay.
  Json WALReplay(nethttp::ServerRequest&, std::optional<APIError>&) { return {{"min", 0}, {"max", 0}, {"current", 0}}; }

  // Remote read (a snappy block of prometheus.ReadRequest) over storage
  // that keeps no samples: a request without queries gets the empty answer
  // of the response type it accepts first, any query the storage's refusal.
  static void RemoteRead(nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
    // 32 MiB, used for the compressed body and again for its decoded size.
    constexpr size_t kMaxReadRequestBytes = size_t{32} << 20;
    std::vector<uint8_t> compressed;
    if (Error err = ReadAll(*r.body, compressed, kMaxReadRequestBytes)) {
      return nethttp::PlainError(w, err.Message(), 400);
    }
    // A snappy block begins with its decoded length, so the size can be refused before decoding
    // starts. An error in reading the length is carried into raw and answered below.
    Result<uint64_t> length = compress::SnappyDecodedLength(compressed);
    if (length.ok() && *length > kMaxReadRequestBytes) return nethttp::PlainError(w, "read request too large", 400);
    Result<std::vector<uint8_t>> raw = length.ok() ? compress::SnappyDecodeBlock(compressed) : length.error();
    if (!raw.ok()) return nethttp::PlainError(w, raw.error().Message(), 400);
    grpc::pbwire::FieldReader fields(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
    size_t queries = 0;
    std::optional<uint64_t> response_type;
    bool ok = true;
    // The response types the client accepts, in its order; the first one
    // this server speaks (0 samples, 1 streamed chunks) wins.
    auto accept = [&](uint64_t type) {
      // The first supported value is kept. For the list 1, 0 the answer is streamed; for 7, 0 the
      // 7 is passed over and 0 is taken.
      if (!response_type && type <= 1) response_type = type;
    };
    while (auto f = fields.Next()) {
      if (f->number == 1 && f->wire_type == 2) ++queries;
      // Protobuf allows a repeated number as single fields or packed into one, so both forms are
      // read.
      if (f->number == 2 && f->wire_type == 0) accept(f->varint);
      if (f->number == 2 && f->wire_type == 2) {
        // Packed: varints back to back.
        uint64_t v = 0;
        int shift = 0;
        for (char c : f->bytes) {
          // A varint carries 7 bits per byte, lowest first, and the high bit marks that more
          // follow. Ten bytes reach shift 63; an eleventh makes the request malformed. The mask on
          // the shift keeps it within the 64-bit width.
          if (shift > 63) ok = false;
          v |= static_cast<uint64_t>(static_cast<unsigned char>(c) & 0x7f) << (shift & 63);
          shift += 7;
          // The last byte of a number. For 0x96 0x01 the sum is 22 + 128 = 150, which accept
          // passes over.
          if ((static_cast<unsigned char>(c) & 0x80) == 0) {
            accept(v);
            v = 0;
            shift = 0;
          }
        }
        // A shift other than zero means that the field ended in the middle of a number.
        ok = ok && shift == 0;
      }
    }
    if (!fields.ok() || !ok) return nethttp::PlainError(w, "malformed read request", 400);
    // Samples are the default when the client names no type that is known here.
    const bool streamed = response_type.value_or(0) == 1;
    if (!streamed) w.Headers().Set("Content-Encoding", "snappy");
    if (queries > 0) return nethttp::PlainError(w, "unsupported operation with WAL-only storage", 500);
    // A stream without chunks is a valid empty answer, so headers and status suffice.
    if (streamed) {
      w.Headers().Set("Content-Type", "application/x-streamed-protobuf; proto=prometheus.ChunkedReadResponse");
      w.WriteHeader(200);
      return;
    }
    w.Headers().Set("Content-Type", "application/x-protobuf");
    // An empty protobuf message has no bytes, but its snappy block still has to state the length
    // zero, so the body is not empty.
    const std::vector<uint8_t> empty = compress::SnappyEncodeBlock({});
    (void)w.Write(empty);  // a client that went away needs no answer
  }

  Json Targets(nethttp::ServerRequest& r, std::optional<APIError>&) {
    const std::string state = Param(r, "state");
    const std::string pool = Param(r, "scrapePool");
    // A state other than active, dropped or any selects neither group. Both arrays are then
    // returned empty, as also happens without a scrape manager.
    const bool any = state.empty() || state == "any";
    Json active = Json::array(), dropped = Json::array();
    if (opts_.scrape != nullptr && (any || state == "active")) {
      for (const auto& [job, targets] : opts_.scrape->TargetsActive()) {
        if (!pool.empty() && job != pool) continue;
        for (const auto& t : targets) {
          scrape::ScrapeStatus st = t->Status();
          Json j;
          j["discoveredLabels"] = LabelsJson(t->DiscoveredLabels());
          // Reserved labels are left out here but can be seen under discoveredLabels if they were
          // discovered.
          j["labels"] = LabelsJson(t->Labels().WithoutReserved());
          j["scrapePool"] = job;
          j["scrapeUrl"] = t->URL();
          j["globalUrl"] = GlobalURL(t->URL());
          j["lastError"] = st.last_error ? st.last_error.Message() : "";
          j["lastScrape"] = FormatTime(st.last_scrape);
          // In seconds, with a fraction.
          j["lastScrapeDuration"] = std::chrono::duration<double>(st.last_duration).count();
          j["health"] = scrape::HealthName(st.health);
          j["scrapeInterval"] = config::FormatDuration(t->Interval());
          j["scrapeTimeout"] = config::FormatDuration(t->Timeout());
          active.push_back(std::move(j));
        }
      }
    }
    if (opts_.scrape != nullptr && (any || state == "dropped")) {
      for (const auto& [job, targets] : opts_.scrape->TargetsDropped()) {
        if (!pool.empty() && job != pool) continue;
        for (const labels::Labels& t : targets) dropped.push_back(Json{{"discoveredLabels", LabelsJson(t)}});
      }
    }
    Json out;
    out["activeTargets"] = std::move(active);
    out["droppedTargets"] = std::move(dropped);
    return out;
  }

  Json ScrapePools(nethttp::ServerRequest&, std::optional<APIError>&) {
    Json pools = Json::array();
    if (opts_.scrape != nullptr) {
      for (const std::string& p : opts_.scrape->ScrapePools()) pools.push_back(p);
    }
    return Json{{"scrapePools", std::move(pools)}};
  }

  // Lists metadata entries target by target, filtered by the label selector and the metric name.
  // The limit counts entries over all targets, not per target.
  Json TargetMetadata(nethttp::ServerRequest& r, std::optional<APIError>& err) {
    std::optional<int64_t> limit = Limit(r, "limit", err);
    if (!limit) return nullptr;
    std::vector<Matcher> matchers;
    if (std::string sel = Param(r, "match_target"); !sel.empty()) {
      std::string why;
      std::optional<std::vector<Matcher>> m = ParseSelector(sel, why);
      if (!m) {
        err = APIError{ErrorType::BadData, why};
        return nullptr;
      }
      matchers = std::move(*m);
    }
    const std::string metric = Param(r, "metric");
    Json out = Json::array();
    if (opts_.scrape == nullptr) return out;
    for (const auto& [job, targets] : opts_.scrape->TargetsActive()) {
      for (const auto& t : targets) {
        // Ends the whole walk once the limit is reached. The same test further down leaves the
        // inner loop in the middle of a target.
        if (*limit >= 0 && static_cast<int64_t>(out.size()) >= *limit) return out;
        const labels::Labels& ls = t->Labels();
        bool match = true;
        // Matching uses the full label set, so a selector may name reserved labels that the answer
        // leaves out.
        for (const Matcher& m : matchers) match = match && m.Matches(ls);
        if (!match) continue;
        for (const auto& [name, md] : t->Metadata()->List()) {
          if (!metric.empty() && name != metric) continue;
          if (*limit >= 0 && static_cast<int64_t>(out.size()) >= *limit) break;
          Json j;
          j["target"] = LabelsJson(ls.WithoutReserved());
          // The name is left out when the request asked for one metric, since the caller knows it.
          if (metric.empty()) j["metric"] = name;
          j["type"] = textparse::MetricTypeName(md.type);
          j["help"] = md.help;
          j["unit"] = md.unit;
          out.push_back(std::move(j));
        }
      }
    }
    return out;
  }

  // Groups metadata by metric name over the active targets. The first limit bounds the number of
  // metrics, the second the entries under each of them.
  Json Metadata(nethttp::ServerRequest& r, std::optional<APIError>& err) {
    std::optional<int64_t> limit = Limit(r, "limit", err);
    if (!limit) return nullptr;
    std::optional<int64_t> per_metric = Limit(r, "limit_per_metric", err);
    if (!per_metric) return nullptr;
    const std::string metric = Param(r, "metric");
    // A sorted map, so a limit of 2 keeps the two names that come first in byte order, whatever
    // the order of the targets.
    std::map<std::string, std::vector<scrape::Metadata>> by_name;
    if (opts_.scrape != nullptr) {
      for (const auto& [job, targets] : opts_.scrape->TargetsActive()) {
        for (const auto& t : targets) {
          for (auto& [name, md] : t->Metadata()->List()) {
            if (!metric.empty() && name != metric) continue;
            auto& list = by_name[name];
            // Many targets expose the same metric with the same description. Equal entries are
            // kept once, and differing ones stay side by side.
            if (std::find(list.begin(), list.end(), md) == list.end()) list.push_back(std::move(md));
          }
        }
      }
    }
    Json out = Json::object();
    for (auto& [name, list] : by_name) {
      if (*limit >= 0 && static_cast<int64_t>(out.size()) >= *limit) break;
      Json items = Json::array();
      for (const scrape::Metadata& md : list) {
        if (*per_metric >= 0 && static_cast<int64_t>(items.size()) >= *per_metric) break;
        items.push_back(Json{{"type", textparse::MetricTypeName(md.type)}, {"help", md.help}, {"unit", md.unit}});
      }
      out[name] = std::move(items);
    }
    return out;
  }

  Json Config(nethttp::ServerRequest&, std::optional<APIError>&) {
    std::string yaml;
    // The configuration is read through a callback on each request, so the answer follows what the
    // callback returns. Without a callback the text is empty.
    if (opts_.config) WriteYAML(config::ToPlain(opts_.config()), 0, yaml);
    return Json{{"yaml", yaml}};
  }

  Json Flags(nethttp::ServerRequest&, std::optional<APIError>&) {
    Json out = Json::object();
    for (const auto& [k, v] : opts_.flags) out[k] = v;
    return out;
  }

  // The keys are those of Prometheus's own answer. Start time, load time, directory and retention
  // are fixed placeholders here; threads, processors and the memory limit are measured.
  Json RuntimeInfo(nethttp::ServerRequest&, std::optional<APIError>&) {
    Json out;
    out["startTime"] = FormatTime({});
    out["CWD"] = "";
    out["reloadConfigSuccess"] = false;
    out["lastConfigTime"] = FormatTime({});
    out["corruptionCount"] = 0;
    // The thread count takes the place of goroutines, and is held at 1 or more in case the line
    // could not be parsed.
    out["goroutineCount"] = std::max<int64_t>(1, ThreadCount());
    out["GOMAXPROCS"] = static_cast<int64_t>(UsableCPUs());
    out["GOMEMLIMIT"] = MemoryLimit();
    out["GOGC"] = Env("GOGC");
    out["GODEBUG"] = Env("GODEBUG");
    out["storageRetention"] = "";
    return out;
  }

  Json BuildInfo(nethttp::ServerRequest&, std::optional<APIError>&) {
    Json out;
    out["version"] = opts_.build.version;
    out["revision"] = opts_.build.revision;
    out["branch"] = opts_.build.branch;
    out["buildUser"] = opts_.build.build_user;
    out["buildDate"] = opts_.build.build_date;
    out["goVersion"] = opts_.build.go_version;
    return out;
  }

  Options opts_;
  std::unique_ptr<RE2> cors_;
};

}  // namespace

// An empty origin setting leaves cors null. An invalid pattern is an error here, at construction,
// so that SetCORS can use it unchecked.
Result<std::shared_ptr<nethttp::Handler>> NewHandler(Options opts) {
  std::unique_ptr<RE2> cors;
  if (!opts.cors_origin.empty()) {
    cors = std::make_unique<RE2>(opts.cors_origin, RE2::Quiet);
    if (!cors->ok()) return Errorf("failed to compile CORS origin: {}", cors->error());
  }
  return std::shared_ptr<nethttp::Handler>(std::make_shared<APIHandler>(std::move(opts), std::move(cors)));
}

}  // namespace quarnel::promengine::api
