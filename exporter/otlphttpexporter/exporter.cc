/*
 * Turns a batch of telemetry into an OTLP export request, posts it, and maps the answer to
 * success, a retryable or throttled error, or a permanent one. Both ways in, the single-call
 * pushes and the separate encode, finish and send steps, meet in Export, which builds the request,
 * reads a 2xx answer itself and hands the rest to StatusOutcome. New, SetURL and Start must come
 * before sending: sending reads the URL, the HTTP client and the user agent they leave in the
 * object, and Finish reads the compressor. The helpers at the top keep credentials out of logged
 * text and parse headers without throwing.
 */
#include "exporter/otlphttpexporter/exporter.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <ctime>
#include <limits>
#include <utility>

#include "config/confighttp/client_transport.h"
#include "consumer/consumererror/consumererror.h"
#include "exporter/exporterhelper/sender.h"
#include "internal/base/ascii.h"
#include "internal/base/io.h"
#include "internal/coreinternal/parseutils/url.h"
#include "tdata/tlog/tlogotlp/export.h"
#include "tdata/tmetric/tmetricotlp/export.h"
#include "tdata/tprofile/tprofileotlp/export.h"
#include "tdata/ttrace/ttraceotlp/export.h"

namespace quarnel::otlphttpexporter {

namespace {

// Whether a query key names a credential: the whole key, or one of its
// words (split at "_", "-", "." and lower-to-upper case changes), is one of
// the known names, or the key contains one of the unmistakable ones.
bool CredentialKey(std::string_view key) {
  static constexpr std::array<std::string_view, 13> kWords = {
      "token",  "key",  "sig",        "signature",   "password", "passwd", "pwd",
      "secret", "auth", "credential", "credentials", "apikey",   "jwt"};
  // These match anywhere in the key, so "accesstoken" is caught without a separator. Shorter names
  // such as "key" and "auth" are left to the whole-word test, otherwise "monkey" and "author"
  // would be masked too.
  static constexpr std::array<std::string_view, 6> kInside = {"token",  "secret",    "password",
                                                              "passwd", "signature", "apikey"};
  const std::string lower = AsciiLower(key);
  for (std::string_view inside : kInside) {
    if (lower.find(inside) != std::string::npos) return true;
  }
  std::string word;
  auto matches = [&] { return std::find(kWords.begin(), kWords.end(), AsciiLower(word)) != kWords.end(); };
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    const bool separator = c == '_' || c == '-' || c == '.';
    // A capital after a small letter starts a new word: "sigV4" splits into "sig" and "V4", and
    // "sig" matches. The test for i > 0 keeps key[i - 1] inside the key.
    const bool camel = i > 0 && std::isupper(static_cast<unsigned char>(c)) != 0 &&
                       std::islower(static_cast<unsigned char>(key[i - 1])) != 0;
    if (separator || camel) {
      if (matches()) return true;
      word.clear();
    }
    // A separator belongs to neither word, while the capital at a case change is kept as the first
    // letter of the next one.
    if (!separator) word.push_back(c);
  }
  // The last word has nothing after it to trigger the test inside the loop, so it is checked here.
  // A key without separators is tested here as a whole.
  return matches();
}

// Copies the query pair by pair, masking values whose key looks like a credential and keeping
// order and separators. For example, "a=1&access_token=abc;b" becomes "a=1&access_token=xxxxx;b".
std::string RedactQuery(std::string_view query) {
  std::string out;
  size_t start = 0;
  // The comparison includes the end position, so an empty query, or the empty pair after a
  // trailing "&", still gets one pass; the break below then ends the loop.
  while (start <= query.size()) {
    size_t end = query.find_first_of("&;", start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string decoded_key(key);
    std::replace(decoded_key.begin(), decoded_key.end(), '+', ' ');
    // Only a pair with a non-empty value is masked. "token=" and a bare "token" are copied as they
    // are, having no value to hide. The decoded key serves for matching only; the original
    // spelling is what gets written.
    if (eq != std::string_view::npos && eq + 1 < pair.size() && CredentialKey(decoded_key)) {
      out.append(pair.substr(0, eq + 1));
      out.append(kURLMask);
    } else {
      out.append(pair);
    }
    if (end == query.size()) break;
    out.push_back(query[end]);
    start = end + 1;
  }
  return out;
}

// Go-style names of the status codes, as status errors print them.
std::string_view CodeText(grpc::Code code) {
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  // The table is indexed by the numeric code, so its order must follow the gRPC numbering from 0
  // to 16. A negative code becomes a huge index in the cast and ends up as "Unknown", like any
  // other value past the table.
  const auto i = static_cast<size_t>(code);
  return i < kNames.size() ? kNames[i] : std::string_view("Unknown");
}

// A status error as an exporter reports it: "rpc error: code = ... desc = ...".
class ExportStatusError final : public grpc::StatusError {
 public:
  ExportStatusError(grpc::Code code, std::string message)
      : StatusError(static_cast<int32_t>(code), std::move(message)) {}
  // The name is looked up from the stored code when the text is asked for, and the stored message
  // carries no prefix of its own.
  std::string Message() const override {
    return fmt::format("rpc error: code = {} desc = {}", CodeText(GetStatus().code), GetStatus().message);
  }
};

// A sending failure whose text shows the request URL only in redacted form.
class RedactedSendError final : public ErrorBase {
 public:
  // Replacements are applied in the order given, each to the text the earlier ones left, so the
  // order of the list matters to the result.
  RedactedSendError(Error cause, std::vector<std::pair<std::string, std::string>> replacements)
      : cause_(std::move(cause)), replacements_(std::move(replacements)) {}
  std::string Message() const override {
    std::string text = cause_.Message();
    for (const auto& [from, to] : replacements_) {
      // An empty search text would be found at every position and the loop would never finish; an
      // identical pair would change nothing.
      if (from.empty() || from == to) continue;
      // The search resumes after the inserted text. A replacement that itself contains the
      // searched text is therefore not replaced again, which would otherwise loop forever.
      for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
      }
    }
    return text;
  }
  // Keeps the original error reachable through the chain, so only the displayed text changes and
  // not what a caller can find underneath.
  std::vector<Error> Unwrap() const override { return {cause_}; }

 private:
  Error cause_;
  std::vector<std::pair<std::string, std::string>> replacements_;
};

// The text form of the detail list: each detail as its type URL and value.
std::string DetailsText(const std::vector<grpc::Any>& details) {
  std::string out = "[";
  for (size_t i = 0; i < details.size(); ++i) {
    if (i > 0) out += " ";
    out += "type_url:" + Quote(details[i].type_url) + " value:" + Quote(details[i].value);
  }
  out += "]";
  return out;
}

// Reads and discards at most kMaxResponseBody unread bytes, then closes the
// body, so the connection can serve the next request.
class DrainOnExit {
 public:
  // Holds only a reference, so the response must outlive this object. In Export it is declared
  // after the response and is thus destroyed first, on each return path from there on.
  explicit DrainOnExit(nethttp::Response& resp) : resp_(resp) {}
  ~DrainOnExit() {
    if (!resp_.body) return;
    std::array<uint8_t, 16384> buf{};
    // The budget bounds the time spent on a long body. Anything beyond it stays unread, and the
    // body is closed all the same.
    size_t left = kMaxResponseBody;
    while (left > 0) {
      Result<size_t> n = resp_.body->Read(std::span<uint8_t>(buf.data(), std::min(left, buf.size())));
      if (!n.ok() || *n == 0) break;
      left -= *n;
    }
    (void)resp_.body->Close();
  }
  DrainOnExit(const DrainOnExit&) = delete;
  DrainOnExit& operator=(const DrainOnExit&) = delete;

 private:
  nethttp::Response& resp_;
};

// Accepts an optional sign followed by decimal digits and nothing else: "+30" gives 30, while
// "30s", " 30" and "+-3" fail. On failure out is left untouched.
bool ParseInt64(std::string_view text, int64_t& out) {
  if (text.empty()) return false;
  std::string_view digits = text;
  bool negative = false;
  // The sign is taken off by hand because from_chars accepts no "+" and, for an unsigned type, no
  // "-".
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return false;
  const auto max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // A negative number may be one larger in magnitude than a positive one, so -9223372036854775808
  // is accepted and +9223372036854775808 is not.
  if (v > max + (negative ? 1 : 0)) return false;
  // The negation is done on the unsigned value, where it wraps; negating the smallest int64_t as a
  // signed number would overflow.
  out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// "Mon, 02 Jan 2006 15:04:05 GMT": a zone name of letters, taken as UTC.
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view s) {
  static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Layout: "Www, DD Mmm YYYY hh:mm:ss ZZZ".
  if (s.size() < 29 || s[3] != ',' || s[4] != ' ' || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' ||
      s[22] != ':' || s[25] != ' ') {
    return std::nullopt;
  }
  if (std::find(kDays.begin(), kDays.end(), s.substr(0, 3)) == kDays.end()) return std::nullopt;
  auto month = std::find(kMonths.begin(), kMonths.end(), s.substr(8, 3));
  if (month == kMonths.end()) return std::nullopt;
  auto number = [&](size_t at, size_t len, int& out) {
    // All digits are checked before out is written. Reading s[i] needs no bounds test because the
    // text has at least 29 characters by now and the last field ends before position 25.
    for (size_t i = at; i < at + len; ++i) {
      if (std::isdigit(static_cast<unsigned char>(s[i])) == 0) return false;
    }
    out = 0;
    for (size_t i = at; i < at + len; ++i) out = out * 10 + (s[i] - '0');
    return true;
  };
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (!number(5, 2, day) || !number(12, 4, year) || !number(17, 2, hour) || !number(20, 2, minute) ||
      !number(23, 2, second)) {
    return std::nullopt;
  }
  std::string_view zone = s.substr(26);
  for (char c : zone) {
    if (std::isalpha(static_cast<unsigned char>(c)) == 0) return std::nullopt;
  }
  if (day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  // tm counts months from 0 and years from 1900, so "Mar 2024" is stored as month 2 and year 124.
  tm.tm_mon = static_cast<int>(month - kMonths.begin());
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC, whatever the local zone, and normalizes them in place. That is
  // what the next check relies on: 31 Feb 2023 turns into 3 Mar, and 3 differs from 31.
  const time_t t = timegm(&tm);
  if (tm.tm_mday != day) return std::nullopt;  // a day past the month's end
  return std::chrono::system_clock::from_time_t(t);
}

}  // namespace

// Runs in two steps: the client library's redaction first, then the query of its result. A
// fragment is cut off before the query is split and put back after it, so a query of "key=abc"
// followed by "#top" ends as "key=xxxxx#top".
std::string RedactURL(std::string_view url) {
  std::string out = confighttp::RedactURL(url);
  const size_t q = out.find('?');
  if (q == std::string::npos) return out;
  const size_t hash = out.find('#', q);
  std::string query = out.substr(q + 1, hash == std::string::npos ? std::string::npos : hash - q - 1);
  std::string rest = hash == std::string::npos ? std::string() : out.substr(hash);
  return out.substr(0, q + 1) + RedactQuery(query) + rest;
}

// The code only labels the error. Whether a failure is retried is decided in StatusOutcome from
// the HTTP status itself, so a new retryable status has to be added in both places.
grpc::Code HTTPStatusToCode(int status) {
  switch (status) {
    case 400: return grpc::Code::InvalidArgument;
    case 401: return grpc::Code::Unauthenticated;
    case 403: return grpc::Code::PermissionDenied;
    case 404: return grpc::Code::Unimplemented;
    case 429: return grpc::Code::ResourceExhausted;
    case 502:
    case 503:
    case 504: return grpc::Code::Unavailable;
    default: return grpc::Code::Unknown;
  }
}

// Tries a whole number first, then a date. With now at 15:04:05, a date of the same day at
// 15:04:35 GMT gives 30 seconds. A date already past gives no delay, and one equal to now gives a
// delay of zero.
std::optional<std::chrono::nanoseconds> ParseRetryAfter(std::string_view value,
                                                        std::chrono::system_clock::time_point now) {
  int64_t seconds = 0;
  if (ParseInt64(value, seconds)) return exporterhelper::RetryAfterDelay(seconds);
  std::optional<std::chrono::system_clock::time_point> at = ParseHTTPDate(value);
  if (!at) return std::nullopt;
  if (*at < now) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(*at - now);
}

Result<ResponseBody> ReadResponseBody(nethttp::Response& resp) {
  ResponseBody out;
  // -1 stands for an unknown length. A header that does not parse counts as unknown too, so it
  // cannot make the read fail.
  int64_t declared = -1;
  if (resp.header.Has("Content-Length") && !ParseInt64(resp.header.Get("Content-Length"), declared)) declared = -1;
  if (declared == 0 || !resp.body) return out;
  // The buffer is never larger than the cap, whatever length the server declares: 200 gives 200
  // bytes, 1000000 gives 65536, and an unknown length gives 65536.
  const size_t limit = declared < 0 || declared > static_cast<int64_t>(kMaxResponseBody)
                           ? kMaxResponseBody
                           : static_cast<size_t>(declared);
  out.bytes.resize(limit);
  size_t got = 0;
  // One Read may deliver fewer bytes than asked for, so reading goes on until the limit or the end
  // of the body. An error drops what was read so far.
  while (got < limit) {
    Result<size_t> n = resp.body->Read(std::span<uint8_t>(out.bytes.data() + got, limit - got));
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    got += *n;
  }
  out.bytes.resize(got);
  // Only a full buffer can mean a cut body. A declared length above the cap settles it, a length
  // of exactly 65536 means the body is complete, and an unknown length takes one more byte to
  // tell. That byte is not added to the result, and a failed probe counts as not truncated.
  if (got == kMaxResponseBody) {
    if (declared > static_cast<int64_t>(kMaxResponseBody)) {
      out.truncated = true;
    } else if (declared < 0) {
      uint8_t probe = 0;
      Result<size_t> n = resp.body->Read(std::span<uint8_t>(&probe, 1));
      out.truncated = n.ok() && *n > 0;
    }
  }
  return out;
}

// A failure to read or decode is no error here: the caller still reports the HTTP status and only
// leaves out the server's message and details.
std::optional<grpc::Status> ReadResponseStatus(nethttp::Response& resp) {
  if (resp.status_code < 400 || resp.status_code > 599) return std::nullopt;
  Result<ResponseBody> body = ReadResponseBody(resp);
  if (!body.ok()) return std::nullopt;
  grpc::Status st;
  const std::vector<uint8_t>& b = body->bytes;
  if (!grpc::DecodeStatusProto(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), st)) {
    return std::nullopt;
  }
  return st;
}

// An empty endpoint passes, since a signal may have its own URL. The URL used for sending is not
// derived here; it arrives through SetURL.
Result<std::shared_ptr<BaseExporter>> BaseExporter::New(std::shared_ptr<const Config> cfg,
                                                        const component::CreateSettings& set) {
  if (!cfg->client.endpoint.empty() && !parseutils::ParseURL(cfg->client.endpoint).ok()) {
    return Error::New("endpoint must be a valid URL");
  }
  // The constructor is private, which make_shared could not reach, hence the plain new.
  std::shared_ptr<BaseExporter> be(new BaseExporter());
  be->config_ = std::move(cfg);
  be->logger_ = set.telemetry.logger;
  be->settings_ = set.telemetry;
  be->user_agent_ = fmt::format("{}/{} (linux/amd64)", set.build_info.description, set.build_info.version);
  return be;
}

Error BaseExporter::Start(const Context& ctx, const std::shared_ptr<component::Host>& host) {
  const component::Extensions* extensions = nullptr;
  if (host) {
    // Kept in a member rather than a local, so the pointer passed to ToClient stays valid after
    // Start returns.
    extensions_ = host->GetExtensions();
    extensions = &extensions_;
  }
  // The builder stores the default compression level in the settings it is
  // given; the shared record stays as configured.
  confighttp::ClientConfig client_cfg = config_->client;
  Result<std::unique_ptr<confighttp::Client>> client = client_cfg.ToClient(ctx, extensions, settings_);
  if (!client.ok()) return client.error();
  client_ = std::move(*client);
  if (client_cfg.compression.IsCompressed()) {
    // Reads the local copy after ToClient has run, so a default level stored there is picked up. A
    // level that is still 0 is passed on as -1.
    const int level = client_cfg.compression_params.level == 0 ? -1 : client_cfg.compression_params.level;
    Result<std::shared_ptr<confighttp::Compressor>> c = confighttp::NewCompressor(client_cfg.compression.String(),
                                                                                  level);
    if (!c.ok()) return c.error();
    compressor_ = std::move(*c);
  }
  return {};
}

Error BaseExporter::Push(const Context& ctx, Result<std::vector<uint8_t>> body,
                         const PartialSuccessHandler& on_success) const {
  // The same data would fail to encode again, so the error is marked permanent and no request is
  // made.
  if (!body.ok()) return consumererror::NewPermanent(body.error());
  return Export(ctx, url_, SharedBytes(std::move(*body)), on_success);
}

namespace {

template <class Req>
Result<std::vector<uint8_t>> Encode(const EncodingType& encoding, const Req& req) {
  if (encoding.String() == "proto") return req.MarshalProto();
  if (encoding.String() == "json") return req.MarshalJSON();
  // Reachable because an EncodingType can be built without checking its text; a
  // default-constructed one is empty and ends here too.
  return Errorf("invalid encoding: {}", encoding.String());
}

// The protobuf encoding in the encoder's own buffer (no copy of a large
// one); JSON as the vector it is written into.
template <class Req>
Result<SharedBytes> EncodeShared(const EncodingType& encoding, const Req& req, size_t expected_size) {
  if (encoding.String() == "proto") return req.MarshalProtoShared(expected_size);
  // Any encoding other than "proto" goes through Encode, which also supplies the error for an
  // unknown one. The size hint is used for protobuf only.
  Result<std::vector<uint8_t>> out = Encode(encoding, req);
  if (!out.ok()) return out.error();
  return SharedBytes(std::move(*out));
}

}  // namespace

Result<SharedBytes> BaseExporter::EncodeTraces(const ttrace::Traces& td, size_t expected_size) const {
  return EncodeShared(config_->encoding, ttraceotlp::NewExportRequestFromTraces(td), expected_size);
}
Result<SharedBytes> BaseExporter::EncodeMetrics(const tmetric::Metrics& md, size_t expected_size) const {
  return EncodeShared(config_->encoding, tmetricotlp::NewExportRequestFromMetrics(md), expected_size);
}
Result<SharedBytes> BaseExporter::EncodeLogs(const tlog::Logs& ld, size_t expected_size) const {
  return EncodeShared(config_->encoding, tlogotlp::NewExportRequestFromLogs(ld), expected_size);
}

// Call after Start. Before that there is no compressor, and the body would pass through
// uncompressed with an empty content encoding even if compression is configured.
Result<exporterhelper::EncodedBody> BaseExporter::Finish(SharedBytes encoded) const {
  if (!compressor_) return exporterhelper::EncodedBody{.bytes = std::move(encoded), .content_encoding = {}};
  std::vector<uint8_t> compressed;
  confighttp::MemoryBody body(std::move(encoded));
  if (Error err = compressor_->Compress(compressed, &body)) return err;
  // The name comes from the same setting Start built the compressor from, so the header sent later
  // agrees with the bytes.
  return exporterhelper::EncodedBody{.bytes = SharedBytes(std::move(compressed)),
                                     .content_encoding = config_->client.compression.String()};
}

// Sends bytes that are already encoded, so a repeated attempt with the same body does not repeat
// the encoding or compression. The handler captures this, which is fine as Export calls it before
// returning and does not keep it.
Error BaseExporter::SendTraces(const Context& ctx, const exporterhelper::EncodedBody& body) const {
  return Export(
      ctx, url_, body.bytes,
      [this](const ResponseBody& b, std::string_view ct) { return TracesPartialSuccessHandler(b, ct); },
      body.content_encoding);
}
Error BaseExporter::SendMetrics(const Context& ctx, const exporterhelper::EncodedBody& body) const {
  return Export(
      ctx, url_, body.bytes,
      [this](const ResponseBody& b, std::string_view ct) { return MetricsPartialSuccessHandler(b, ct); },
      body.content_encoding);
}
Error BaseExporter::SendLogs(const Context& ctx, const exporterhelper::EncodedBody& body) const {
  return Export(
      ctx, url_, body.bytes,
      [this](const ResponseBody& b, std::string_view ct) { return LogsPartialSuccessHandler(b, ct); },
      body.content_encoding);
}

Error BaseExporter::PushTraces(const Context& ctx, const ttrace::Traces& td) {
  // The encoding result is passed on unopened, so Push handles a failure in one place for all
  // signals. Unlike the Send methods, each call here encodes the batch afresh.
  return Push(ctx, Encode(config_->encoding, ttraceotlp::NewExportRequestFromTraces(td)),
              [this](const ResponseBody& b, std::string_view ct) { return TracesPartialSuccessHandler(b, ct); });
}

Error BaseExporter::PushMetrics(const Context& ctx, const tmetric::Metrics& md) {
  return Push(ctx, Encode(config_->encoding, tmetricotlp::NewExportRequestFromMetrics(md)),
              [this](const ResponseBody& b, std::string_view ct) { return MetricsPartialSuccessHandler(b, ct); });
}

Error BaseExporter::PushLogs(const Context& ctx, const tlog::Logs& ld) {
  return Push(ctx, Encode(config_->encoding, tlogotlp::NewExportRequestFromLogs(ld)),
              [this](const ResponseBody& b, std::string_view ct) { return LogsPartialSuccessHandler(b, ct); });
}

// Profiles have just this single-call path; the separate encode and send steps exist for traces,
// metrics and logs.
Error BaseExporter::PushProfiles(const Context& ctx, const tprofile::Profiles& pd) {
  return Push(ctx, Encode(config_->encoding, tprofileotlp::NewExportRequestFromProfiles(pd)),
              [this](const ResponseBody& b, std::string_view ct) { return ProfilesPartialSuccessHandler(b, ct); });
}

Error BaseExporter::Export(const Context& ctx, const std::string& url, SharedBytes body,
                           const PartialSuccessHandler& on_success, std::string_view content_encoding) const {
  const std::string redacted = RedactURL(url);
  logger_.Debug("Preparing to make HTTP request", {{"url", redacted}});
  // Marked permanent because a retry would meet the same missing client.
  if (!client_) return consumererror::NewPermanent(Error::New("the exporter has not been started"));

  nethttp::Request req{.ctx = ctx, .method = "POST", .url = url};
  // The length must be taken before the next line moves the body away.
  req.content_length = static_cast<int64_t>(body.size());
  req.body = std::make_unique<confighttp::MemoryBody>(std::move(body));
  req.header.Set("Content-Type", config_->encoding.String() == "json" ? "application/json" : "application/x-protobuf");
  req.header.Set("User-Agent", user_agent_);
  if (!content_encoding.empty()) req.header.Set("Content-Encoding", std::string(content_encoding));

  Result<std::unique_ptr<nethttp::Response>> sent = client_->Do(req);
  if (!sent.ok()) {
    // The cause's text may show the URL with only its password masked or in full, so both
    // spellings are replaced by the fully redacted one.
    Error cause = Error::Make<RedactedSendError>(
        sent.error(),
        std::vector<std::pair<std::string, std::string>>{{confighttp::RedactURL(url), redacted}, {url, redacted}});
    // Not marked permanent, which leaves a transport failure open to a retry.
    return Errorf("failed to make an HTTP request: {}", cause);
  }
  nethttp::Response& resp = **sent;
  DrainOnExit drain(resp);

  if (resp.status_code >= 200 && resp.status_code <= 299) {
    Result<ResponseBody> read = ReadResponseBody(resp);
    // The server has already answered 2xx, so from here on errors are permanent: a resend could
    // deliver the same batch twice.
    if (!read.ok()) return consumererror::NewPermanent(read.error());
    if (Error err = on_success(*read, resp.header.Get("Content-Type"))) return consumererror::NewPermanent(err);
    return {};
  }
  // StatusOutcome finishes before the drain object is destroyed, so the body is still open while
  // it is read there.
  return StatusOutcome(resp, redacted);
}

Error BaseExporter::StatusOutcome(nethttp::Response& resp, const std::string& redacted_url) const {
  const int status = resp.status_code;
  std::optional<grpc::Status> st = ReadResponseStatus(resp);
  std::string message =
      st ? fmt::format(
               "error exporting items, request to {} responded with HTTP Status Code {}, Message={}, Details={}",
               redacted_url, status, st->message, DetailsText(st->details))
         : fmt::format("error exporting items, request to {} responded with HTTP Status Code {}", redacted_url, status);
  // The code comes from the HTTP status, not from the status decoded out of the body. A 503 whose
  // body carries InvalidArgument is still reported as Unavailable, with the body's message and
  // details in the text.
  Error err = Error::Make<ExportStatusError>(HTTPStatusToCode(status), std::move(message));

  switch (status) {
    case 429:
    case 503: {
      std::optional<std::chrono::nanoseconds> delay;
      if (resp.header.Has("Retry-After")) delay = ParseRetryAfter(resp.header.Get("Retry-After"), now_());
      // Without a usable delay the error goes back unwrapped, just as for 502 and 504, and the
      // wait is left to the retry stage.
      if (!delay) return err;
      // A server cannot hold the exporter past its retry window.
      const configretry::BackOffConfig& retry = config_->retry_on_failure;
      // With a window of 300 s, a request to wait 3600 s is cut to 300 s. If retry is off or the
      // window is 0, the server's delay is kept as it is.
      if (retry.enabled && retry.max_elapsed_time.count() > 0) *delay = std::min(*delay, retry.max_elapsed_time);
      return exporterhelper::NewThrottleRetry(err, *delay);
    }
    case 502:
    case 504: return err;
    // Covers every status not listed above, including redirects that reach this point and 500.
    default: return consumererror::NewPermanent(err);
  }
}

template <class Resp, class Count>
Error BaseExporter::HandlePartialSuccess(Resp resp, const ResponseBody& body, std::string_view content_type,
                                         const char* count_field, Count rejected) const {
  // An empty answer means full success, so it is not handed to the parser.
  if (body.bytes.empty()) return {};
  Error err;
  // The type is compared exactly. A value with parameters, such as "application/json;
  // charset=utf-8", takes the last branch, where the body is ignored and the export counts as
  // successful.
  if (content_type == "application/json") {
    if (Error e = resp.UnmarshalJSON(
            std::string_view(reinterpret_cast<const char*>(body.bytes.data()), body.bytes.size()))) {
      err = Errorf("error parsing json response: {}", e);
    }
  } else if (content_type == "application/x-protobuf") {
    if (Error e = resp.UnmarshalProto(body.bytes)) err = Errorf("error parsing protobuf response: {}", e);
  } else {
    return {};
  }
  if (err) {
    // The server accepted the export; an answer cut at the read limit says
    // nothing against that.
    if (body.truncated) {
      logger_.Warn("Partial success response too long to read",
                   {{"read_bytes", static_cast<int64_t>(body.bytes.size())}});
      return {};
    }
    // A complete answer that does not parse is returned as an error, which Export turns into a
    // permanent one.
    return err;
  }
  auto partial = resp.PartialSuccess();
  const int64_t count = rejected(partial);
  // A message with a count of 0 is logged as well, as the server may send a warning without
  // rejecting anything. The result stays success either way, so rejected items are not sent again.
  if (!partial.ErrorMessage().empty() || count != 0) {
    logger_.Warn("Partial success response", {{"message", std::string(partial.ErrorMessage())}, {count_field, count}});
  }
  return {};
}

// The signals differ only in the response type, the log field name and the accessor for the
// rejected count; the shared template does the rest.
Error BaseExporter::TracesPartialSuccessHandler(const ResponseBody& body, std::string_view content_type) const {
  return HandlePartialSuccess(ttraceotlp::NewExportResponse(), body, content_type, "dropped_spans",
                              [](const auto& p) { return p.RejectedSpans(); });
}

Error BaseExporter::MetricsPartialSuccessHandler(const ResponseBody& body, std::string_view content_type) const {
  return HandlePartialSuccess(tmetricotlp::NewExportResponse(), body, content_type, "dropped_data_points",
                              [](const auto& p) { return p.RejectedDataPoints(); });
}

Error BaseExporter::LogsPartialSuccessHandler(const ResponseBody& body, std::string_view content_type) const {
  return HandlePartialSuccess(tlogotlp::NewExportResponse(), body, content_type, "dropped_log_records",
                              [](const auto& p) { return p.RejectedLogRecords(); });
}

Error BaseExporter::ProfilesPartialSuccessHandler(const ResponseBody& body, std::string_view content_type) const {
  return HandlePartialSuccess(tprofileotlp::NewExportResponse(), body, content_type, "dropped_samples",
                              [](const auto& p) { return p.RejectedProfiles(); });
}

}  // namespace quarnel::otlphttpexporter
