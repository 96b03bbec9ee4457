/*
 * Supplies the steps that the header's route handler is built from: checking method and media
 * type, reading the body into one chunk, and writing the answer. Failures pass through WriteError,
 * which picks a gRPC status and an HTTP code, then WriteStatusResponse, which adds Retry-After and
 * has the encoder marshal the status, then WriteResponse, which sends it. A wrong method or media
 * type is answered in plain text instead, since no encoding has been chosen by then. Retry delays
 * travel as protobuf bytes inside status details and are read from the wire format here.
 */
#include "receiver/otlpreceiver/internal/http.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <string>

#include "internal/grpc/pbwire.h"

namespace quarnel::otlpreceiver {

namespace {

// Decodes each sequence to its code point, since the lead and continuation bits alone do not prove
// the text valid. The bytes C3 A9 give n = 1 and cp = 3, then (3 << 6) | 0x29 = 0xE9.
bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // i + n is the index of the sequence's last byte, so this test also keeps the loop below
    // inside the text.
    if (i + n >= s.size()) return false;  // truncated sequence
    for (size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past 0x10FFFF. C0 AF, for example, decodes to
    // 0x2F, which fits in one byte and is below 0x80.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// Bytes from 0x80 up are copied as they are, so the text must already be valid UTF-8;
// MarshalStatus checks the message first.
void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// The delay of a google.rpc.RetryInfo message, in nanoseconds; nullopt for
// bytes that are not one. A message without a delay has 0.
std::optional<int64_t> RetryDelayNanos(std::string_view value) {
  int64_t seconds = 0;
  int64_t nanos = 0;
  grpc::pbwire::FieldReader r(value);
  while (auto f = r.Next()) {
    // Other fields are skipped rather than refused, so a message with additional fields still
    // yields its delay.
    if (f->number != 1 || f->wire_type != 2) continue;
    grpc::pbwire::FieldReader d(f->bytes);
    while (auto g = d.Next()) {
      if (g->wire_type != 0) continue;
      if (g->number == 1) seconds = static_cast<int64_t>(g->varint);
      // Protobuf sends a negative int32 sign-extended to 64 bits; keeping the low 32 bits and
      // reading them as signed restores it, so a varint of all ones gives -1.
      if (g->number == 2) nanos = static_cast<int32_t>(static_cast<uint32_t>(g->varint));
    }
    // Next ends the loop both at the end of the bytes and on malformed ones; ok() tells the two
    // apart.
    if (!d.ok()) return std::nullopt;
  }
  if (!r.ok()) return std::nullopt;
  // Seconds beyond 9223372036 either way would overflow the multiplication, so the result is
  // clamped to the end of the range on that side.
  if (seconds > INT64_MAX / 1000000000 || seconds < INT64_MIN / 1000000000) {
    return seconds < 0 ? INT64_MIN : INT64_MAX;
  }
  return seconds * 1000000000 + nanos;
}

// The JSON text of a duration: seconds with 0, 3, 6 or 9 fraction digits.
std::string DurationJSON(std::string_view retry_info) {
  // Reads the fields again instead of taking the nanosecond count, so a delay outside that count's
  // range still prints its real seconds. MarshalStatus has already had RetryDelayNanos accept the
  // bytes, hence no ok() checks.
  int64_t seconds = 0;
  int64_t nanos = 0;
  grpc::pbwire::FieldReader r(retry_info);
  while (auto f = r.Next()) {
    if (f->number != 1 || f->wire_type != 2) continue;
    grpc::pbwire::FieldReader d(f->bytes);
    while (auto g = d.Next()) {
      if (g->wire_type != 0) continue;
      if (g->number == 1) seconds = static_cast<int64_t>(g->varint);
      if (g->number == 2) nanos = static_cast<int32_t>(static_cast<uint32_t>(g->varint));
    }
  }
  std::string out;
  // Either part may carry the sign: 0 seconds and -500000000 nanos print as -0.500s.
  if (seconds < 0 || nanos < 0) out.push_back('-');
  // Negated as unsigned, because the smallest int64_t has no positive counterpart.
  uint64_t s = seconds < 0 ? 0 - static_cast<uint64_t>(seconds) : static_cast<uint64_t>(seconds);
  int64_t n = nanos < 0 ? -nanos : nanos;
  out += std::to_string(s);
  if (n != 0) {
    // Padded to nine digits, then shortened by whole groups of three zeros: 1500000 becomes
    // 001500000 and then 001500, so with 3 seconds the text is 3.001500s.
    std::string frac = fmt::format("{:09d}", n);
    while (frac.size() > 3 && frac.compare(frac.size() - 3, 3, "000") == 0) frac.resize(frac.size() - 3);
    out += "." + frac;
  }
  out.push_back('s');
  return out;
}

bool IsTokenChar(char c) {
  if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// The message is checked for both encodings. In JSON a zero code, an empty message and an empty
// detail list are left out, so an OK status with neither gives {}.
Result<std::vector<uint8_t>> Encoder::MarshalStatus(const grpc::Status& st) const {
  if (!ValidUTF8(st.message)) return Error::New("string field contains invalid UTF-8");
  if (kind_ == Kind::Proto) {
    std::string bytes = grpc::EncodeStatusProto(st);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  }
  std::string out = "{";
  bool first = true;
  auto sep = [&] {
    if (!first) out.push_back(',');
    first = false;
  };
  if (st.code != grpc::Code::OK) {
    sep();
    out += "\"code\":" + std::to_string(static_cast<int32_t>(st.code));
  }
  if (!st.message.empty()) {
    sep();
    out += "\"message\":";
    AppendJSONString(out, st.message);
  }
  if (!st.details.empty()) {
    sep();
    out += "\"details\":[";
    for (size_t i = 0; i < st.details.size(); ++i) {
      const grpc::Any& d = st.details[i];
      // One detail that cannot be mapped fails the whole status, and WriteStatusResponse then
      // sends its fixed body. The delay is parsed here just to prove the bytes well formed for
      // DurationJSON.
      if (d.type_url != kRetryInfoTypeURL || !RetryDelayNanos(d.value)) {
        return Error::New(fmt::format("unable to resolve {:?}: not found", d.type_url));
      }
      if (i > 0) out.push_back(',');
      out += "{\"@type\":";
      AppendJSONString(out, d.type_url);
      out += ",\"retryDelay\":";
      AppendJSONString(out, DurationJSON(d.value));
      out.push_back('}');
    }
    out.push_back(']');
  }
  out.push_back('}');
  return std::vector<uint8_t>(out.begin(), out.end());
}

std::string MediaType(std::string_view content_type) {
  std::string_view v = content_type.substr(0, content_type.find(';'));
  v = Trim(v);
  size_t slash = v.find('/');
  // Both sides of the slash need text. A second slash fails the loop below, as IsTokenChar refuses
  // it, and "Application/JSON; charset=utf-8" comes out as "application/json".
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == v.size()) return {};
  for (size_t i = 0; i < v.size(); ++i) {
    if (i != slash && !IsTokenChar(v[i])) return {};
  }
  std::string out(v);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int HTTPStatusFromCode(grpc::Code code) {
  switch (code) {
    case grpc::Code::Canceled:
    case grpc::Code::DeadlineExceeded:
    case grpc::Code::Aborted:
    case grpc::Code::OutOfRange:
    case grpc::Code::Unavailable:
    case grpc::Code::DataLoss: return 503;
    case grpc::Code::InvalidArgument: return 400;
    case grpc::Code::PermissionDenied: return 403;
    case grpc::Code::ResourceExhausted: return 429;
    case grpc::Code::Unimplemented: return 404;
    case grpc::Code::Unauthenticated: return 401;
    default: return 500;
  }
}

// Not the inverse of HTTPStatusFromCode: DataLoss goes out as 503, while 503 comes back as
// Unavailable.
grpc::Code CodeFromHTTPStatus(int http_status) {
  switch (http_status) {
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

// Writes what RetryDelayNanos reads. 1500000000 splits into 1 second and 500000000 nanos; division
// truncates toward zero, so for a negative delay both parts are negative or zero, as a protobuf
// duration requires.
grpc::Any RetryInfoDetail(int64_t delay_nanos) {
  std::string duration;
  int64_t seconds = delay_nanos / 1000000000;
  int64_t nanos = delay_nanos % 1000000000;
  if (seconds != 0) grpc::pbwire::AppendVarintField(duration, 1, static_cast<uint64_t>(seconds));
  if (nanos != 0) grpc::pbwire::AppendVarintField(duration, 2, static_cast<uint64_t>(static_cast<int64_t>(nanos)));
  std::string info;
  grpc::pbwire::AppendBytesField(info, 1, duration);
  return {.type_url = std::string(kRetryInfoTypeURL), .value = std::move(info)};
}

grpc::Status DecodeBudget::Refusal() const {
  // The code alone would map to 429; ExportOverHTTP passes 503 itself, and the detail's one second
  // becomes "Retry-After: 1".
  return {.code = grpc::Code::ResourceExhausted,
          .message = fmt::format("requests being decoded hold the receiver's memory budget ({} bytes)", limit_),
          .details = {RetryInfoDetail(1000000000)}};
}

grpc::Status TooManyRequestsStatus() {
  return {.code = grpc::Code::ResourceExhausted,
          .message = "too many requests in flight",
          .details = {RetryInfoDetail(1000000000)}};
}

// The text is fixed, so the exception's own words reach the log and not the client.
grpc::Status FailedRequests::Answer() {
  return {.code = grpc::Code::Internal, .message = "internal error while handling the request", .details = {}};
}

// Building the log line can itself throw, for instance when memory is short, and an exception
// leaving a noexcept function would end the process; hence the catch-all.
void FailedRequests::Note(std::string_view transport) noexcept {
  try {
    if (int64_t left_out = 0; lines_.Allow(left_out)) {
      logger_.Error("A request failed with an exception; answered with an internal error",
                    {{"error", CurrentExceptionText()}, {"transport", std::string(transport)}, {"left_out", left_out}});
    }
  } catch (...) {
    // Nothing is left to log with; the request is answered all the same.
  }
}

void WriteResponse(nethttp::ResponseWriter& w, std::string_view content_type, int status,
                   std::span<const uint8_t> body) {
  w.Headers().Set("Content-Type", content_type);
  w.WriteHeader(status);
  (void)w.Write(body);  // a peer that has gone cannot be answered
}

void WriteStatusResponse(nethttp::ResponseWriter& w, const Encoder& enc, int http_status, const grpc::Status& st) {
  if (http_status == 429 || http_status == 503) {
    for (const grpc::Any& d : st.details) {
      if (d.type_url != kRetryInfoTypeURL) continue;
      std::optional<int64_t> nanos = RetryDelayNanos(d.value);
      if (!nanos) continue;
      // The header takes whole seconds, so 1500000000 ns gives 1. The first detail that parses
      // decides; a malformed one is passed over.
      w.Headers().Set("Retry-After", std::to_string(*nanos / 1000000000));
      break;
    }
  }
  Result<std::vector<uint8_t>> body = enc.MarshalStatus(st);
  // The code asked for is dropped for 500 and the body is JSON even for a protobuf client, because
  // its own encoding has just failed.
  if (!body.ok()) {
    return WriteResponse(w, kJSONContentType, 500,
                         std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kFallbackErrorBody.data()),
                                                  kFallbackErrorBody.size()));
  }
  WriteResponse(w, enc.ContentType(), http_status, *body);
}

void WriteError(nethttp::ResponseWriter& w, const Encoder& enc, const Error& err, int fallback) {
  // An error with a status chooses its own HTTP code and fallback is ignored: Unavailable gives
  // 503 even when the caller passed 500. For other errors fallback also sets the gRPC code, 400
  // giving InvalidArgument.
  if (As<grpc::StatusError>(err) != nullptr) {
    grpc::Status st = grpc::StatusFromError(err);
    return WriteStatusResponse(w, enc, HTTPStatusFromCode(st.code), st);
  }
  grpc::Status st{.code = CodeFromHTTPStatus(fallback), .message = err.Message(), .details = {}};
  WriteStatusResponse(w, enc, fallback, st);
}

void HandleUnmatchedMethod(nethttp::ResponseWriter& w) {
  std::string body = fmt::format("{} method not allowed, supported: [POST]", 405);
  WriteResponse(w, "text/plain", 405, std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
}

void HandleUnmatchedContentType(nethttp::ResponseWriter& w) {
  std::string body = fmt::format("{} unsupported media type, supported: [{}, {}]", 415, kJSONContentType,
                                 kProtoContentType);
  WriteResponse(w, "text/plain", 415, std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
}

std::optional<Encoder> ReadContentType(nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
  // The method is tested first, so a GET without a media type gets 405, not 415.
  if (r.method != "POST") {
    HandleUnmatchedMethod(w);
    return std::nullopt;
  }
  std::string media = MediaType(r.header.Get("Content-Type"));
  if (media == kJSONContentType) return kJSONEncoder;
  if (media == kProtoContentType) return kProtoEncoder;
  HandleUnmatchedContentType(w);
  return std::nullopt;
}

void BodyBuffer::Reserve(size_t n) {
  if (n <= Capacity()) return;
  // The new chunk is made and filled before the old one is released, so a failed allocation leaves
  // the buffer as it was. Spans taken from Room() or Bytes() earlier must not be used after
  // growth.
  tdata::Chunk* grown = tdata::Chunk::Make(n);
  if (size_ != 0) std::memcpy(grown->Data(), chunk_->Data(), size_);
  if (chunk_ != nullptr) chunk_->Unref();
  chunk_ = grown;
}

Error ReadBody(Reader& src, int64_t declared, BodyBuffer& out) {
  // Room for the declared length (a length a client only claims reserves no
  // more than kMaxBodyReserve), else for one server window.
  constexpr size_t kMaxBodyReserve = 4 << 20;
  constexpr size_t kUndeclaredReserve = 64 << 10;
  // A declared 10 MiB body starts with 4 MiB and, when full, grows to 8 and then 10 MiB, so a
  // client must send bytes before more memory is taken for it.
  const size_t reserve = declared >= 0 ? std::min(static_cast<size_t>(declared), kMaxBodyReserve) : kUndeclaredReserve;
  out.Reserve(out.Size() + std::max<size_t>(reserve, 1));
  for (;;) {
    if (out.Room().empty()) {
      // Full: a small read tells the end from more bytes before the
      // buffer grows.
      uint8_t probe[4096];
      Result<size_t> n = src.Read(probe);
      if (!n.ok() || *n == 0) return n.ok() ? Error() : n.error();
      // Doubling, but not past the declared length while the bytes keep to
      // it: a body that came as declared then fills its chunk exactly, and
      // the decoded batch adopts the chunk rather than copy the body.
      size_t grow = out.Capacity() * 2;
      if (declared >= 0 && static_cast<size_t>(declared) > out.Size())
        grow = std::min(grow, static_cast<size_t>(declared));
      // The bytes in probe are already consumed from src, so they must fit even if the body runs
      // past its declared length: 5 bytes still declared and 100 probed make room for 100.
      out.Reserve(std::max(grow, out.Size() + *n));
      std::memcpy(out.Room().data(), probe, *n);
      out.Commit(*n);
      continue;
    }
    Result<size_t> n = src.Read(out.Room());
    if (!n.ok() || *n == 0) return n.ok() ? Error() : n.error();
    out.Commit(*n);
  }
}

bool ReadAndCloseBody(nethttp::ResponseWriter& w, nethttp::ServerRequest& r, const Encoder& enc, BodyBuffer& out) {
  Error read = ReadBody(*r.body, r.content_length, out);
  // Closed even after a failed read. When both fail, the read error is the one answered.
  Error closed = r.body->Close();
  if (read) {
    WriteError(w, enc, read, 400);
    return false;
  }
  if (closed) {
    WriteError(w, enc, closed, 400);
    return false;
  }
  return true;
}

void ErrorHandler(nethttp::ResponseWriter& w, nethttp::ServerRequest& r, std::string_view message, int status) {
  grpc::Status st{.code = CodeFromHTTPStatus(status), .message = std::string(message), .details = {}};
  // A missing or unknown media type gets JSON here, whereas ReadContentType refuses it: this
  // handler must answer in some encoding.
  const Encoder& enc = MediaType(r.header.Get("Content-Type")) == kProtoContentType ? kProtoEncoder : kJSONEncoder;
  WriteStatusResponse(w, enc, status, st);
}

}  // namespace quarnel::otlpreceiver
