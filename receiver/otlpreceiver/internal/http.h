// The HTTP face of the receiver: body encodings, the route handlers, the
// mapping of gRPC statuses to HTTP answers, and the error handler of the
// HTTP server's own chain (body decoding and authentication refusals).
//
//   auto h = nethttp::MakeHandler([svc](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
//     HandleExport<LogsSignal>(w, r, *svc, limiter, budget, failures);
//   });
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/allocator.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/line_limit.h"
#include "internal/base/log.h"
#include "internal/base/misuse.h"
#include "internal/grpc/status.h"
#include "internal/httpserver/handler.h"
#include "receiver/otlpreceiver/internal/budget.h"
#include "receiver/otlpreceiver/internal/export.h"
#include "tdata/internal/arena.h"
#include "tdata/otlp/codec.h"
#include "tdata/otlp/profiles_references.h"

namespace quarnel::otlpreceiver {

inline constexpr std::string_view kProtoContentType = "application/x-protobuf";
inline constexpr std::string_view kJSONContentType = "application/json";
// The answer when a status cannot be encoded (58 bytes, sent as JSON).
inline constexpr std::string_view kFallbackErrorBody = R"({"code": 13, "message": "failed to marshal error message"})";

// The type URL of google.rpc.RetryInfo in a status detail.
inline constexpr std::string_view kRetryInfoTypeURL = "type.googleapis.com/google.rpc.RetryInfo";

// A request body read into one tdata chunk: the decoded batch holds the
// chunk and its texts point into it, so the body is not copied again. The
// room past Size() is uninitialised. Move-only; the chunk goes with the
// last holder (this buffer or the batches that adopted it).
class BodyBuffer {
 public:
  BodyBuffer() = default;
  ~BodyBuffer() { Reset(); }
  BodyBuffer(BodyBuffer&& o) noexcept : chunk_(std::exchange(o.chunk_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  BodyBuffer& operator=(BodyBuffer&& o) noexcept {
    if (this != &o) {
      Reset();
      chunk_ = std::exchange(o.chunk_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }

  size_t Size() const { return size_; }
  size_t Capacity() const { return chunk_ != nullptr ? chunk_->Size() : 0; }
  std::span<const uint8_t> Bytes() const { return {chunk_ != nullptr ? chunk_->Data() : nullptr, size_}; }
  // Room for at least n bytes in all, the bytes held kept.
  void Reserve(size_t n);
  // The room past the bytes held, and the bytes written there.
  std::span<uint8_t> Room() { return {chunk_ != nullptr ? chunk_->Data() + size_ : nullptr, Capacity() - size_}; }
  void Commit(size_t n) { size_ += n; }
  // The chunk, while held; null before the first Reserve.
  tdata::Chunk* Chunk() const { return chunk_; }
  // Drops this buffer's reference (a batch that adopted the chunk keeps it).
  void Reset() {
    if (chunk_ != nullptr) chunk_->Unref();
    chunk_ = nullptr;
    size_ = 0;
  }

 private:
  tdata::Chunk* chunk_ = nullptr;
  size_t size_ = 0;
};

// A body encoding: OTLP protobuf or OTLP JSON. Stateless.
class Encoder {
 public:
  enum class Kind { Proto, JSON };
  constexpr explicit Encoder(Kind kind) : kind_(kind) {}
  Kind GetKind() const { return kind_; }

  std::string_view ContentType() const { return kind_ == Kind::Proto ? kProtoContentType : kJSONContentType; }

  template <class Sig>
  Error UnmarshalRequest(std::span<const uint8_t> body, const typename Sig::Request& req) const {
    if (kind_ == Kind::Proto) return req.UnmarshalProto(body);
    return req.UnmarshalJSON(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  }
  // The same from a body buffer. A protobuf logs, traces or metrics request
  // adopts the buffer's chunk when it holds little more than the body (a
  // batch never keeps much unused room alive); otherwise the decoder copies.
  template <class Sig>
  Error UnmarshalRequest(const BodyBuffer& body, const typename Sig::Request& req) const {
    if constexpr (requires { Sig::Export::Migrate(*req.GetOrig()); }) {
      if (kind_ == Kind::Proto && body.Chunk() != nullptr && body.Capacity() - body.Size() <= body.Size() / 4) {
        if (Error err = tdata::otlp::UnmarshalProto(*body.Chunk(), body.Size(), *req.GetOrig(),
                                                    req.GetState()->GetArena())) {
          return err;
        }
        Sig::Export::Migrate(*req.GetOrig());
        return {};
      }
    }
    return UnmarshalRequest<Sig>(body.Bytes(), req);
  }
  template <class Sig>
  Result<std::vector<uint8_t>> MarshalResponse(const typename Sig::Response& resp) const {
    if (kind_ == Kind::JSON) return resp.MarshalJSON();
    return resp.MarshalProto();
  }
  // google.rpc.Status in protobuf, or in its JSON mapping. Fails on text
  // that is not UTF-8, and in JSON on a detail whose type has no mapping
  // here (only google.rpc.RetryInfo has).
  Result<std::vector<uint8_t>> MarshalStatus(const grpc::Status& st) const;

 private:
  Kind kind_;
};

inline constexpr Encoder kProtoEncoder{Encoder::Kind::Proto};
inline constexpr Encoder kJSONEncoder{Encoder::Kind::JSON};

// The media type of a "Content-Type" value, lower case, without
// parameters; empty when absent or unparsable.
std::string MediaType(std::string_view content_type);

// gRPC code → HTTP status, and HTTP status → gRPC code for statuses made
// here.
int HTTPStatusFromCode(grpc::Code code);
grpc::Code CodeFromHTTPStatus(int http_status);

// google.rpc.RetryInfo with the delay in nanoseconds, packed as a detail.
grpc::Any RetryInfoDetail(int64_t delay_nanos);

void WriteResponse(nethttp::ResponseWriter& w, std::string_view content_type, int status,
                   std::span<const uint8_t> body);
void WriteStatusResponse(nethttp::ResponseWriter& w, const Encoder& enc, int http_status, const grpc::Status& st);
void WriteError(nethttp::ResponseWriter& w, const Encoder& enc, const Error& err, int fallback);
void HandleUnmatchedMethod(nethttp::ResponseWriter& w);
void HandleUnmatchedContentType(nethttp::ResponseWriter& w);

// The encoder of a POST request with one of the two media types; otherwise
// the answer is written and nothing returned.
std::optional<Encoder> ReadContentType(nethttp::ResponseWriter& w, nethttp::ServerRequest& r);
// Reads src to its end, appending to out. Each read asks for all the room
// out has left (sized from `declared`, the request's length or -1), so a body
// comes in as few reads as its sender's buffering allows; nothing is
// zero-filled first.
Error ReadBody(Reader& src, int64_t declared, BodyBuffer& out);
// The whole body, then closed; on failure the answer is written and false
// returned.
bool ReadAndCloseBody(nethttp::ResponseWriter& w, nethttp::ServerRequest& r, const Encoder& enc, BodyBuffer& out);

// The HTTP server's error handler (its own 400 and 401 refusals).
void ErrorHandler(nethttp::ResponseWriter& w, nethttp::ServerRequest& r, std::string_view message, int status);

// Requests inside the receiver's handlers, over both transports. Past the
// limit a request is refused at once, before its body is read, with
// ResourceExhausted and a retry delay of one second (HTTP 429 with
// "Retry-After: 1"), so a flood never holds more than `limit` bodies.
class InflightLimiter {
 public:
  explicit InflightLimiter(int64_t limit) : limit_(limit) {}
  // True when the request may go on; then Release must follow.
  bool TryAcquire() {
    if (in_flight_.fetch_add(1, std::memory_order_acq_rel) >= limit_) {
      in_flight_.fetch_sub(1, std::memory_order_acq_rel);
      return false;
    }
    return true;
  }
  void Release() { in_flight_.fetch_sub(1, std::memory_order_acq_rel); }
  int64_t Limit() const { return limit_; }

 private:
  int64_t limit_;
  std::atomic<int64_t> in_flight_{0};
};

// The refusal of a request past the limit.
grpc::Status TooManyRequestsStatus();

// The requests that ended by an exception (an allocation that failed, a
// fault further down the pipeline), over both transports: each is answered
// with Internal (HTTP 500) and logged, the first at once and then at most
// one a second, with the number left out since the last line.
class FailedRequests {
 public:
  explicit FailedRequests(Logger logger) : logger_(std::move(logger)) {}
  // Logs the exception being handled (call it inside a handler of the
  // exception); never throws.
  void Note(std::string_view transport) noexcept;
  // What the caller is answered.
  static grpc::Status Answer();

 private:
  Logger logger_;
  LineLimit lines_;
};

// Decodes a request under a lease of the decoding budget: false when its
// decoded form did not fit (the request is then left part-filled, to be
// dropped). `decode` returns the decoder's error.
template <class Decode>
bool DecodeWithin(DecodeBudget::Lease& lease, tdata::Arena& arena, Error& err, Decode decode) {
  lease.Watch(arena);
  try {
    err = decode();
  } catch (const DecodeBudgetSpent&) {
    lease.Unwatch();
    return false;
  }
  lease.Unwatch();
  return true;
}

// The steps of one export request over HTTP, once its encoding is known.
template <class Sig>
void ExportOverHTTP(nethttp::ResponseWriter& w, nethttp::ServerRequest& r, const Encoder* enc,
                    const ExportService<Sig>& svc, InflightLimiter& limiter, DecodeBudget& budget) {
  if constexpr (std::is_same_v<Sig, ProfilesSignal>) {
    std::vector<std::string> versions = r.header.Values(tdata::otlp::kProfilesDevelopmentVersionKey);
    if (Error err = tdata::otlp::ValidateProfilesDevelopmentVersion(versions)) return WriteError(w, *enc, err, 400);
  }
  if (!limiter.TryAcquire()) return WriteStatusResponse(w, *enc, 429, TooManyRequestsStatus());
  struct Release {
    InflightLimiter& l;
    ~Release() { l.Release(); }
  } release{limiter};

  // Declared first, so it runs last: a large request's pages go back to the
  // system once the request and its decoded form are gone.
  struct ReturnFreed {
    size_t bytes = 0;
    ~ReturnFreed() { allocator::AfterRelease(bytes); }
  } return_freed;
  BodyBuffer body;
  if (!ReadAndCloseBody(w, r, *enc, body)) return;
  return_freed.bytes = body.Size();
  // The body and the decoded form are charged to the budget until the
  // pipeline has answered; the body only once it is whole, so a client
  // that sends slowly holds none of it.
  typename Sig::Request req = Sig::NewRequest();
  DecodeBudget::Lease lease(budget);
  Error err;
  if (!lease.TryCharge(static_cast<int64_t>(body.Capacity())) ||
      !DecodeWithin(lease, req.GetState()->GetArena(), err, [&] { return enc->UnmarshalRequest<Sig>(body, req); })) {
    return WriteStatusResponse(w, *enc, 503, budget.Refusal());
  }
  if (err) return WriteError(w, *enc, err, 400);
  // The batch holds what it needs of the body (the adopted chunk or its own
  // copy); the pipeline may hold this request a while (a full queue
  // downstream), so this handler's reference goes now.
  body.Reset();
  ExportResult<Sig> res = svc.Export(r.ctx, req);
  if (res.err) return WriteError(w, *enc, res.err, 500);
  Result<std::vector<uint8_t>> out = enc->MarshalResponse<Sig>(res.response);
  if (!out.ok()) return WriteError(w, *enc, out.error(), 500);
  WriteResponse(w, enc->ContentType(), 200, *out);
}

// A route handler: one export request over HTTP. An exception ends the
// request with 500 (when nothing was sent yet), never the server's worker.
template <class Sig>
void HandleExport(nethttp::ResponseWriter& w, nethttp::ServerRequest& r, const ExportService<Sig>& svc,
                  InflightLimiter& limiter, DecodeBudget& budget, FailedRequests& failures) {
  std::optional<Encoder> enc = ReadContentType(w, r);
  if (!enc) return;
  try {
    ExportOverHTTP<Sig>(w, r, &*enc, svc, limiter, budget);
  } catch (const MisuseError&) {
    throw;  // a programming error is left to the server's own handler
  } catch (...) {
    failures.Note("http");
    if (w.Status() == 0) WriteStatusResponse(w, *enc, 500, FailedRequests::Answer());
  }
}

}  // namespace quarnel::otlpreceiver
