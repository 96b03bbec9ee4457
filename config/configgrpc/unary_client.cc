#include "config/configgrpc/unary_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <stop_token>

#include "config/configgrpc/compressor.h"
#include "internal/base/ascii.h"
#include "internal/base/named_file.h"
#include "internal/grpc/framing.h"
#include "internal/grpc/status.h"
#include "internal/nethttp/curl_global.h"

namespace quarnel::configgrpc {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// What one call collects from libcurl: the answer's header fields and
// trailers (a trailer replaces a header of the same name) and its body.
struct Exchange {
  std::map<std::string, std::string> fields;
  std::vector<uint8_t> body;

  static size_t OnHeader(char* p, size_t size, size_t n, void* self) {
    auto* x = static_cast<Exchange*>(self);
    const std::string_view line(p, size * n);
    if (const size_t colon = line.find(':'); colon != std::string_view::npos && !line.starts_with("HTTP/")) {
      x->fields[AsciiLower(Trim(line.substr(0, colon)))] = std::string(Trim(line.substr(colon + 1)));
    }
    return size * n;
  }
  static size_t OnWrite(char* p, size_t size, size_t n, void* self) {
    auto* x = static_cast<Exchange*>(self);
    // More than a message can hold is cut here; the framing check fails it.
    if (x->body.size() <= static_cast<size_t>(grpc::kDefaultMaxRecvMsgSize) + grpc::kMessagePrefixSize) {
      x->body.insert(x->body.end(), p, p + size * n);
    }
    return size * n;
  }
};

// The longest wait for the transfer when nothing else bounds it.
constexpr int kTransferWaitMs = 1000;

// Runs the transfer of `e` until it ends (libcurl's result) or the context
// does (none): a cancellation wakes the wait at once, not at libcurl's next
// progress call; a deadline ends the transfer through its time limit.
std::optional<CURLcode> Transfer(CURL* e, const Context& ctx) {
  CURLM* m = curl_multi_init();
  if (m == nullptr) return CURLE_OUT_OF_MEMORY;
  struct Multi {
    CURLM* m;
    CURL* e;
    ~Multi() {
      curl_multi_remove_handle(m, e);
      curl_multi_cleanup(m);
    }
  } multi{m, e};
  if (curl_multi_add_handle(m, e) != CURLM_OK) return CURLE_FAILED_INIT;
  std::stop_callback wake(ctx.StopToken(), [m] { curl_multi_wakeup(m); });  // gone before the multi handle
  for (;;) {
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) return CURLE_FAILED_INIT;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) return msg->data.result;
    }
    if (ctx.Done()) return std::nullopt;
    int wait_ms = kTransferWaitMs;
    if (std::optional<Context::Clock::time_point> dl = ctx.Deadline()) {
      const auto until = std::chrono::ceil<std::chrono::milliseconds>(*dl - Context::Clock::now()).count();
      wait_ms = static_cast<int>(std::clamp<int64_t>(until, 1, wait_ms));
    }
    curl_multi_poll(m, nullptr, 0, wait_ms, nullptr);
  }
}

// The status an answer without "grpc-status" stands for, by its HTTP status.
grpc::Code CodeOfHTTPStatus(long status) {
  switch (status) {
    case 400: return grpc::Code::Internal;
    case 401: return grpc::Code::Unauthenticated;
    case 403: return grpc::Code::PermissionDenied;
    case 404: return grpc::Code::Unimplemented;
    case 429:
    case 502:
    case 503:
    case 504: return grpc::Code::Unavailable;
    default: return grpc::Code::Unknown;
  }
}

struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  void Add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

}  // namespace

Result<std::unique_ptr<UnaryClient>> UnaryClient::New(UnaryClientOptions opts) {
  if (!opts.compression.empty() && opts.compression != "gzip") {
    return Errorf("unsupported compression {}", Quote(opts.compression));
  }
  std::string_view rest = opts.endpoint;
  bool tls = !opts.insecure;
  if (rest.starts_with("http://")) {
    tls = false;
    rest.remove_prefix(7);
  } else if (rest.starts_with("https://")) {
    tls = true;
    rest.remove_prefix(8);
  }
  rest = rest.substr(0, rest.find('/'));
  const size_t colon = rest.rfind(':');
  if (rest.empty() || colon == std::string_view::npos || colon == 0 || colon + 1 == rest.size() ||
      !std::all_of(rest.begin() + static_cast<std::ptrdiff_t>(colon) + 1, rest.end(),
                   [](char c) { return c >= '0' && c <= '9'; })) {
    return Errorf("invalid gRPC endpoint {}", Quote(opts.endpoint));
  }
  std::string base_url = std::string(tls ? "https://" : "http://") + std::string(rest);  // rest views opts
  std::unique_ptr<UnaryClient> c(new UnaryClient(std::move(opts)));
  c->base_url_ = std::move(base_url);
  if (Error err = nethttp::CurlGlobalInit()) return err;  // before any other libcurl call
  CURLSH* share = curl_share_init();
  if (share == nullptr) return Error::New("cannot make a libcurl share");
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  c->share_ = share;
  return c;
}

UnaryClient::~UnaryClient() {
  if (share_ != nullptr) curl_share_cleanup(static_cast<CURLSH*>(share_));
}

Result<std::vector<uint8_t>> UnaryClient::Call(const Context& ctx, std::string_view full_method,
                                               std::span<const uint8_t> request) const {
  if (ctx.Done()) return grpc::StatusErrorOf(grpc::StatusFromError(ctx.Err()));
  std::shared_ptr<Compressor> compressor;
  if (!opts_.compression.empty()) compressor = Compressors().Get(opts_.compression);
  Result<std::vector<uint8_t>> frame = grpc::EncodeMessage(request, compressor.get());
  if (!frame.ok()) return grpc::StatusErrorOf(grpc::Code::Internal, frame.error().Message());

  // The call's time limit: the client's, within the context's deadline.
  std::optional<std::chrono::milliseconds> limit;
  if (opts_.timeout > std::chrono::milliseconds::zero()) limit = opts_.timeout;
  if (std::optional<Context::Clock::time_point> dl = ctx.Deadline()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*dl - Context::Clock::now());
    left = std::max(left, std::chrono::milliseconds(1));
    if (!limit || left < *limit) limit = left;
  }

  SList headers;
  headers.Add("content-type: application/grpc");
  headers.Add("te: trailers");
  headers.Add("user-agent: quarnel-agent");
  headers.Add("grpc-accept-encoding: gzip");
  headers.Add("Expect:");
  if (compressor) headers.Add("grpc-encoding: " + compressor->Name());
  if (limit) headers.Add("grpc-timeout: " + grpc::EncodeTimeout(*limit));
  grpc::HeaderList md;
  grpc::AppendMetadataHeaders(opts_.metadata, md);
  for (const grpc::HeaderField& f : md) headers.Add(f.name + ": " + f.value);

  // The certificate files, read for each call (a renewed file is taken at
  // the next one) by the reader of configured files, and handed to libcurl
  // as bytes: its own open would wait on a FIFO and read a device whole.
  struct Pem {
    const std::string& path;
    std::string_view key;
    CURLoption option;
    std::string text{};
  };
  Pem pems[] = {{opts_.ca_file, "ca_file", CURLOPT_CAINFO_BLOB},
                {opts_.cert_file, "cert_file", CURLOPT_SSLCERT_BLOB},
                {opts_.key_file, "key_file", CURLOPT_SSLKEY_BLOB}};
  for (Pem& pem : pems) {
    if (pem.path.empty()) continue;
    Result<std::string> text = ReadNamedFile(pem.key, pem.path);
    if (!text.ok()) return grpc::StatusErrorOf(grpc::Code::Unavailable, text.error().Message());
    pem.text = std::move(*text);
  }

  const std::string url = base_url_ + std::string(full_method);
  Exchange x;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::lock_guard lock(mu_);
  // A handle per call (freed before what it points to); the connection is
  // kept in the client's share.
  CURL* e = curl_easy_init();
  if (e == nullptr) return grpc::StatusErrorOf(grpc::Code::Internal, "cannot make a libcurl handle");
  struct Cleanup {
    CURL* e;
    ~Cleanup() { curl_easy_cleanup(e); }
  } cleanup{e};
  curl_easy_setopt(e, CURLOPT_SHARE, static_cast<CURLSH*>(share_));
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // A name still being looked up when the transfer ends is left to finish
  // on the resolver's thread instead of being waited for.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  if (base_url_.starts_with("https://")) {
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  } else {
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
    // libcurl (7.88) fails the next request on a kept HTTP/2 connection it
    // opened with prior knowledge ("Error in the HTTP2 framing layer"):
    // each plain-text call has a connection of its own.
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }
  for (Pem& pem : pems) {
    if (pem.path.empty()) continue;
    curl_blob blob{.data = pem.text.data(), .len = pem.text.size(), .flags = CURL_BLOB_COPY};
    curl_easy_setopt(e, pem.option, &blob);
  }
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, frame->data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(frame->size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, limit ? static_cast<long>(limit->count()) : 0L);
  const std::optional<CURLcode> ended = Transfer(e, ctx);
  // A call the context ended (cancelled, or past its deadline before
  // libcurl's time limit struck) is the context's error.
  if (!ended) return grpc::StatusErrorOf(grpc::StatusFromError(ctx.Err()));
  const CURLcode rc = *ended;
  if (rc != CURLE_OK) {
    const std::string why = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (rc == CURLE_OPERATION_TIMEDOUT) return grpc::StatusErrorOf(grpc::Code::DeadlineExceeded, why);
    // A server that fails a call before it has read the whole request sends
    // its status, then resets the rest of the request's stream, which ends
    // the transfer with an error: the status it sent stands.
    auto sent = x.fields.find("grpc-status");
    if (sent == x.fields.end() || sent->second == "0") return grpc::StatusErrorOf(grpc::Code::Unavailable, why);
  }
  long http_status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &http_status);

  auto status = x.fields.find("grpc-status");
  if (status == x.fields.end()) {
    if (http_status != 200) {
      return grpc::StatusErrorOf(CodeOfHTTPStatus(http_status), fmt::format("unexpected HTTP status {}", http_status));
    }
    return grpc::StatusErrorOf(grpc::Code::Internal, "the server sent no grpc-status");
  }
  if (status->second.empty() || status->second.size() > 2 ||
      !std::all_of(status->second.begin(), status->second.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return grpc::StatusErrorOf(grpc::Code::Internal, fmt::format("malformed grpc-status {}", Quote(status->second)));
  }
  const int code = std::stoi(status->second);
  if (code != 0) {
    auto msg = x.fields.find("grpc-message");
    return grpc::StatusErrorOf(static_cast<grpc::Code>(code),
                               msg == x.fields.end() ? std::string() : grpc::DecodeGRPCMessage(msg->second));
  }

  grpc::MessageReaderOptions ro;
  if (auto enc = x.fields.find("grpc-encoding"); enc != x.fields.end() && enc->second != "identity") {
    ro.decompressor = Compressors().Get(enc->second);
    if (!ro.decompressor) {
      return grpc::StatusErrorOf(grpc::Code::Internal,
                                 fmt::format("the server's message encoding {} is not supported", Quote(enc->second)));
    }
  }
  SpanReader body(x.body);
  grpc::MessageReader reader(body, ro);
  Result<std::optional<std::vector<uint8_t>>> msg = reader.Next();
  if (!msg.ok()) return msg.error();
  if (!*msg) return grpc::StatusErrorOf(grpc::Code::Internal, "the server sent no response message");
  return std::move(**msg);
}

}  // namespace quarnel::configgrpc
