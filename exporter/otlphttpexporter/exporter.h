// The otlp_http exporter's sending object: encodes a batch as an OTLP export
// request, posts it to the signal's URL and turns the answer into one of the
// outcomes the framework's retry stage understands.
//
//   auto be = BaseExporter::New(cfg, set);          // "endpoint must be a valid URL"
//   (*be)->SetURL("http://localhost:4318/v1/logs");
//   (*be)->Start(ctx, host);                         // builds the HTTP client
//   Error err = (*be)->PushLogs(ctx, logs);
//
// Outcomes by HTTP status: 2xx success (a partial success is logged as
// "Partial success response"); 429 and 503 throttled when "Retry-After"
// holds a usable delay, else retryable, like 502 and 504; every other status
// permanent. The error carries a gRPC status whose text reads
// "rpc error: code = <Code> desc = error exporting items, request to <url>
// responded with HTTP Status Code <n>[, Message=<m>, Details=[...]]".
// Transport failures: "failed to make an HTTP request: <cause>" (retryable).
//
// URLs written to logs and error texts are redacted (RedactURL). Response
// bodies are read to at most 64 KiB, and at most 64 KiB more are drained
// before the body is closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "component/component.h"
#include "component/settings.h"
#include "config/confighttp/client.h"
#include "exporter/exporterhelper/request.h"
#include "exporter/otlphttpexporter/config.h"
#include "internal/base/error.h"
#include "internal/base/shared_bytes.h"
#include "internal/grpc/status.h"
#include "internal/nethttp/roundtripper.h"
#include "tdata/tlog/logs.h"
#include "tdata/tmetric/metrics.h"
#include "tdata/tprofile/profiles.h"
#include "tdata/ttrace/traces.h"

namespace quarnel::otlphttpexporter {

// Stands for a secret in a redacted URL.
inline constexpr std::string_view kURLMask = "xxxxx";
// Response bytes read, and drained after reading.
inline constexpr size_t kMaxResponseBody = 65536;

// url with the password of its user information and the values of
// credential-like query keys (token, key, sig, signature, password, secret,
// auth, credential ... in any case, also as a part of a key such as
// "access_token" or "X-Amz-Signature") replaced by kURLMask.
std::string RedactURL(std::string_view url);

// The gRPC status code an HTTP status maps to: 400 InvalidArgument, 401
// Unauthenticated, 403 PermissionDenied, 404 Unimplemented, 429
// ResourceExhausted, 502/503/504 Unavailable, anything else Unknown.
grpc::Code HTTPStatusToCode(int status);

// The delay a "Retry-After" value asks for: whole seconds (an optional sign
// allowed) or an HTTP date (RFC 1123 with a zone name) measured from now.
// Absent for anything else, and for a negative delay or one too large to
// hold.
std::optional<std::chrono::nanoseconds> ParseRetryAfter(std::string_view value,
                                                        std::chrono::system_clock::time_point now);

struct ResponseBody {
  std::vector<uint8_t> bytes{};
  bool truncated = false;  // the body went on past the read limit
};

// The body up to the declared length or kMaxResponseBody, whichever is less.
Result<ResponseBody> ReadResponseBody(nethttp::Response& resp);
// For statuses 400 to 599: the body decoded as a google.rpc.Status (an empty
// body is an empty status); absent when the body cannot be read or decoded.
std::optional<grpc::Status> ReadResponseStatus(nethttp::Response& resp);

// Handles a 2xx answer's body, given its "Content-Type".
using PartialSuccessHandler = std::function<Error(const ResponseBody& body, std::string_view content_type)>;

class BaseExporter {
 public:
  // cfg is shared with the other signals' exporters and never changed here.
  // Fails "endpoint must be a valid URL" when `endpoint` is set and does not
  // parse.
  static Result<std::shared_ptr<BaseExporter>> New(std::shared_ptr<const Config> cfg,
                                                   const component::CreateSettings& set);

  // Builds the HTTP client from the client settings.
  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host);

  Error PushTraces(const Context& ctx, const ttrace::Traces& td);
  Error PushMetrics(const Context& ctx, const tmetric::Metrics& md);
  Error PushLogs(const Context& ctx, const tlog::Logs& ld);
  Error PushProfiles(const Context& ctx, const tprofile::Profiles& pd);

  // The same pushes in the exporter helper's three steps (EncodeOnce): the
  // export request in the configured encoding (expected_size: its protobuf
  // length when known, else 0); that compressed as the client's
  // `compression` says (after Start); a body sent. The body is shared with
  // each HTTP request that sends it, not copied.
  Result<SharedBytes> EncodeTraces(const ttrace::Traces& td, size_t expected_size = 0) const;
  Result<SharedBytes> EncodeMetrics(const tmetric::Metrics& md, size_t expected_size = 0) const;
  Result<SharedBytes> EncodeLogs(const tlog::Logs& ld, size_t expected_size = 0) const;
  Result<exporterhelper::EncodedBody> Finish(SharedBytes encoded) const;
  Error SendTraces(const Context& ctx, const exporterhelper::EncodedBody& body) const;
  Error SendMetrics(const Context& ctx, const exporterhelper::EncodedBody& body) const;
  Error SendLogs(const Context& ctx, const exporterhelper::EncodedBody& body) const;

  // Posts body to url and classifies the answer (see the top of this file).
  // A body already compressed names its compression (content_encoding); the
  // client then sends it as it is.
  Error Export(const Context& ctx, const std::string& url, SharedBytes body, const PartialSuccessHandler& on_success,
               std::string_view content_encoding = {}) const;

  Error TracesPartialSuccessHandler(const ResponseBody& body, std::string_view content_type) const;
  Error MetricsPartialSuccessHandler(const ResponseBody& body, std::string_view content_type) const;
  Error LogsPartialSuccessHandler(const ResponseBody& body, std::string_view content_type) const;
  Error ProfilesPartialSuccessHandler(const ResponseBody& body, std::string_view content_type) const;

  // The signal URL in text form; set once by the creation function.
  void SetURL(std::string url) { url_ = std::move(url); }
  const std::string& URL() const { return url_; }
  // "<description>/<version> (linux/amd64)".
  const std::string& UserAgent() const { return user_agent_; }
  const Config& GetConfig() const { return *config_; }

  // The clock "Retry-After" dates are measured against (tests).
  void SetClock(std::function<std::chrono::system_clock::time_point()> now) { now_ = std::move(now); }

 private:
  BaseExporter() = default;
  template <class Resp, class Count>
  Error HandlePartialSuccess(Resp resp, const ResponseBody& body, std::string_view content_type,
                             const char* count_field, Count rejected) const;
  Error Push(const Context& ctx, Result<std::vector<uint8_t>> body, const PartialSuccessHandler& on_success) const;
  Error StatusOutcome(nethttp::Response& resp, const std::string& redacted_url) const;

  std::shared_ptr<const Config> config_;
  std::unique_ptr<confighttp::Client> client_;
  std::shared_ptr<confighttp::Compressor> compressor_;  // null: no compression
  component::Extensions extensions_;
  std::string url_;
  Logger logger_;
  component::TelemetrySettings settings_;
  std::string user_agent_;
  std::function<std::chrono::system_clock::time_point()> now_ = [] { return std::chrono::system_clock::now(); };
};

}  // namespace quarnel::otlphttpexporter
