/*
 * Takes one HTTP/2 stream through a whole gRPC call: it checks the request, builds the call's
 * context, finds the method, chooses the codec, runs the interceptors and the handler, and sends
 * the status. A Call object on HandleStream's stack holds the state of the answer, and the context
 * carries a pointer to it so that SetHeader and SetTrailer can reach it. Once that object exists,
 * each exit passes through one closure that answers, informs the stats handlers and releases the
 * deadline. The service table is used without a lock here, so services must be registered before
 * streams are handled.
 */
#include "internal/grpc/server.h"

#include <array>

#include <fmt/format.h>

#include "internal/base/misuse.h"

namespace quarnel::grpc {

namespace {

std::string Join(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ',';
    out += n;
  }
  return out;
}

// Returns the first match, as a pointer into headers. HandleStream must finish with such pointers,
// or copy what they point to, before it takes the header list away.
const std::string* FindHeader(const HeaderList& headers, std::string_view name) {
  for (const HeaderField& h : headers) {
    if (h.name == name) return &h.value;
  }
  return nullptr;
}

// The base type must end there or be followed by '+' or ';': "application/grpc+proto" passes,
// "application/grpc-web" doesn't.
bool IsGRPCContentType(std::string_view ct) {
  constexpr std::string_view kBase = "application/grpc";
  if (!ct.starts_with(kBase)) return false;
  return ct.size() == kBase.size() || ct[kBase.size()] == '+' || ct[kBase.size()] == ';';
}

void AppendStatus(const Status& st, HeaderList& out) {
  out.push_back({"grpc-status", std::to_string(static_cast<int32_t>(st.code))});
  if (!st.message.empty()) out.push_back({"grpc-message", EncodeGRPCMessage(st.message)});
  if (!st.details.empty()) out.push_back({"grpc-status-details-bin", Base64Encode(EncodeStatusProto(st))});
}

// Values are appended, not replaced, and keys are lower-cased, so "X-A" and "x-a" end up under one
// key.
void Merge(Metadata& into, const Metadata& md) {
  for (const auto& [k, vs] : md) {
    std::string key = k;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto& dst = into[key];
    dst.insert(dst.end(), vs.begin(), vs.end());
  }
}

// The state of one call, shared by the handler-side stream and the context
// helpers (SetHeader, SetTrailer).
class Call final : public ServerStream {
 public:
  // Keeps references only, so the stream, the options and the encoding list must outlive the Call.
  // No message can be read until Init has set up the reader; Finish works without it.
  Call(Stream& stream, const ServerOptions& opts, const std::string& accept_encoding)
      : stream_(stream), opts_(opts), accept_encoding_(accept_encoding) {}

  // Runs once routing has succeeded and the codec is known, since the reader needs its
  // decompressor from the start. Null codecs mean uncompressed messages.
  void Init(Context ctx, std::shared_ptr<configgrpc::Compressor> request_codec,
            std::shared_ptr<configgrpc::Compressor> response_codec, std::string response_encoding) {
    ctx_ = std::move(ctx);
    response_codec_ = std::move(response_codec);
    response_encoding_ = std::move(response_encoding);
    reader_.emplace(stream_.RequestBody(), MessageReaderOptions{.decompressor = std::move(request_codec),
                                                                .max_size = opts_.max_recv_msg_size});
  }
  void SetContext(Context ctx) { ctx_ = std::move(ctx); }

  Context GetContext() const override { return ctx_; }
  // Only collects: the metadata leaves with the first message, with SendHeader, or in Finish if
  // neither came before. Once the headers are out it could no longer be delivered, hence the
  // error.
  Error SetHeader(const Metadata& md) override {
    if (headers_sent_) return StatusErrorOf(Code::Internal, "headers already sent");
    Merge(header_md_, md);
    return {};
  }
  Error SendHeader(const Metadata& md) override {
    if (Error err = SetHeader(md)) return err;
    return WriteHeaders();
  }
  void SetTrailer(const Metadata& md) override { Merge(trailer_md_, md); }
  // The first message also sends the headers; for later ones WriteHeaders does nothing.
  Error SendMsg(std::span<const uint8_t> msg) override {
    if (ended_) return StatusErrorOf(Code::Internal, "the call has ended");
    if (Error err = WriteHeaders()) return err;
    if (response_codec_ == nullptr) {
      // The prefix and the message go out as they are, in one write.
      if (msg.size() > UINT32_MAX) return Fail(StatusErrorOf(Code::ResourceExhausted, "message too large to send"));
      std::array<uint8_t, kMessagePrefixSize> prefix = MessagePrefix(/*compressed=*/false, msg.size());
      if (Error err = stream_.SendPrefixed(prefix, msg)) return Fail(err);
    } else {
      Result<std::vector<uint8_t>> frame = EncodeMessage(msg, response_codec_.get());
      if (!frame.ok()) return Fail(StatusErrorOf(Code::Internal, frame.error().Message()));
      if (Error err = stream_.SendData(*frame)) return Fail(err);
    }
    // Counted only after the write succeeded, so messages that failed to go out don't appear in
    // the stats.
    ++stats_.sent_messages;
    return {};
  }
  // False means that the client has ended its side. In that case, and on an error, out is left as
  // it was.
  Result<bool> RecvMsg(std::vector<uint8_t>& out) override {
    Result<std::optional<std::vector<uint8_t>>> m = reader_->Next();
    if (!m.ok()) return m.error();
    if (!*m) return false;
    ++stats_.received_messages;
    out = std::move(**m);
    return true;
  }

  // Ends the call with st: trailers after headers, else a trailers-only
  // answer.
  void Finish(const Status& st) {
    if (ended_) return;
    // Set before anything is sent: a second Finish then does nothing, and later SendMsg calls are
    // refused.
    ended_ = true;
    // After a failed send nothing more is written to the stream. The stats handlers still learn of
    // the end, because HandleStream calls them itself.
    if (send_failed_) return;
    HeaderList fields;
    if (!headers_sent_) {
      // No message follows, so no message encoding is announced.
      fields = BaseHeaders(/*with_encoding=*/false);
      // A trailers-only answer has a single header block, so header metadata that was set but not
      // yet sent travels along with the trailers. For a shared key the trailer values come first.
      Merge(trailer_md_, header_md_);
      AppendStatus(st, fields);
      AppendMetadataHeaders(trailer_md_, fields);
      (void)stream_.SendHeaders(fields, true);  // the peer is gone if this fails; nothing is left to tell it
      return;
    }
    AppendStatus(st, fields);
    AppendMetadataHeaders(trailer_md_, fields);
    (void)stream_.SendTrailers(fields);  // as above
  }

  CallStats& Stats() { return stats_; }

 private:
  HeaderList BaseHeaders(bool with_encoding) const {
    HeaderList h{{":status", "200"}, {"content-type", "application/grpc"}};
    if (with_encoding && response_codec_) h.push_back({"grpc-encoding", response_encoding_});
    if (!accept_encoding_.empty()) h.push_back({"grpc-accept-encoding", accept_encoding_});
    return h;
  }
  Error WriteHeaders() {
    if (headers_sent_) return {};
    if (ended_) return StatusErrorOf(Code::Internal, "the call has ended");
    // Set before the write, so a failed attempt isn't repeated by the next message.
    headers_sent_ = true;
    HeaderList h = BaseHeaders(/*with_encoding=*/true);
    AppendMetadataHeaders(header_md_, h);
    if (Error err = stream_.SendHeaders(h, false)) return Fail(err);
    return {};
  }
  Error Fail(Error err) {
    send_failed_ = true;
    return err;
  }

  Stream& stream_;
  const ServerOptions& opts_;
  // The server's joined list of compressor names, sent as grpc-accept-encoding unless it is empty.
  const std::string& accept_encoding_;
  Context ctx_ = Context::Background();
  std::optional<MessageReader> reader_;
  std::shared_ptr<configgrpc::Compressor> response_codec_;
  std::string response_encoding_;
  Metadata header_md_, trailer_md_;
  bool headers_sent_ = false;
  bool ended_ = false;
  bool send_failed_ = false;
  CallStats stats_;
};

// What the call's context holds for SetHeader and SetTrailer. The pointer is to HandleStream's
// local Call, so a context kept beyond the call must not be passed to them.
struct CallHandle {
  Call* call;
};

// For requests refused before a Call exists, so the stats handlers don't hear of them. The answer
// carries an HTTP status for plain HTTP clients and a grpc-status for gRPC ones.
void SendHTTPError(Stream& stream, int http_status, const std::string& message) {
  HeaderList h{{":status", std::to_string(http_status)},
               {"content-type", "text/plain; charset=utf-8"},
               {"grpc-status", std::to_string(static_cast<int32_t>(Code::Internal))},
               {"grpc-message", EncodeGRPCMessage(message)}};
  (void)stream.SendHeaders(h, true);  // the peer is gone if this fails; nothing is left to tell it
}

}  // namespace

Error SetHeader(const Context& ctx, const Metadata& md) {
  const auto* h = ctx.Value<CallHandle>();
  if (h == nullptr) return StatusErrorOf(Code::Internal, "not a gRPC call's context");
  return h->call->SetHeader(md);
}

Error SetTrailer(const Context& ctx, const Metadata& md) {
  const auto* h = ctx.Value<CallHandle>();
  if (h == nullptr) return StatusErrorOf(Code::Internal, "not a gRPC call's context");
  h->call->SetTrailer(md);
  return {};
}

StreamHandler ServerStreamingHandler(
    std::function<Error(const Context&, std::span<const uint8_t> request, ServerStream& out)> fn) {
  return [fn = std::move(fn)](ServerStream& s) -> Error {
    std::vector<uint8_t> req;
    Result<bool> got = s.RecvMsg(req);
    if (!got.ok()) return got.error();
    if (!*got) return StatusErrorOf(Code::Internal, "the request has no message");
    std::vector<uint8_t> extra;
    // The second read must report the end of the requests. It therefore waits until the client has
    // closed its side, and fn doesn't start before that.
    Result<bool> more = s.RecvMsg(extra);
    if (!more.ok()) return more.error();
    if (*more) return StatusErrorOf(Code::Internal, "more than one request message for a server-streaming method");
    return fn(s.GetContext(), req, s);
  };
}

// The parameter has been moved from by the time Join runs, so Join reads the member. This needs
// opts_ to be declared before accept_encoding_ in the class.
Server::Server(ServerOptions opts) : opts_(std::move(opts)), accept_encoding_(Join(opts_.compressors.names)) {}

void Server::RegisterService(ServiceDesc desc) {
  if (services_.contains(desc.service_name)) Misuse(fmt::format("gRPC service {} registered twice", desc.service_name));
  // Copied first, because desc is moved into the same emplace call that needs the name as its key.
  std::string name = desc.service_name;
  services_.emplace(std::move(name), std::move(desc));
}

const ServiceDesc* Server::FindService(std::string_view service_name) const {
  auto it = services_.find(service_name);
  return it == services_.end() ? nullptr : &it->second;
}

void Server::HandleStream(Stream& stream) const {
  const HeaderList& req = stream.RequestHeaders();
  const std::string* method = FindHeader(req, ":method");
  if (method == nullptr || *method != "POST") {
    SendHTTPError(stream, 405, fmt::format("invalid gRPC request method {}", Quote(method ? *method : "")));
    return;
  }
  const std::string* ct = FindHeader(req, "content-type");
  if (ct == nullptr || !IsGRPCContentType(*ct)) {
    SendHTTPError(stream, 415, fmt::format("invalid gRPC request content-type {}", Quote(ct ? *ct : "")));
    return;
  }

  Call call(stream, opts_, accept_encoding_);
  const std::string* path = FindHeader(req, ":path");
  // A copy, since path points into the header list that is taken from the stream further down.
  std::string full_method = path ? *path : "";
  const std::string* timeout = FindHeader(req, "grpc-timeout");
  std::optional<std::chrono::nanoseconds> timeout_value;
  if (timeout != nullptr) timeout_value = ParseTimeout(*timeout);
  const std::string* enc = FindHeader(req, "grpc-encoding");
  // A missing header and "identity" both become the empty string, which means no codec.
  std::string encoding = enc != nullptr && *enc != "identity" ? *enc : std::string();
  call.Stats().full_method = full_method;
  call.Stats().peer = stream.RemotePeer();
  call.Stats().begin = std::chrono::steady_clock::now();

  Context ctx = stream.StreamContext();
  Context::CancelFunc cancel;
  // Answers first, then tells the stats handlers, and cancels last, so that they see the context
  // before this cancel. The cancel function is empty unless the request had a timeout.
  auto finish = [&](const Status& st) {
    call.Finish(st);
    for (const auto& sh : opts_.stats_handlers) sh->EndCall(call.GetContext(), call.Stats(), st);
    if (cancel) cancel();
  };
  // For exits before Init: the Call still has the background context then, so it is given the one
  // built so far. After a malformed timeout or malformed metadata, EndCall runs without a
  // preceding BeginCall.
  auto early = [&](Status st) {
    call.SetContext(ctx);
    finish(st);
  };

  if (timeout != nullptr) {
    const std::optional<std::chrono::nanoseconds>& d = timeout_value;
    if (!d) return early({Code::Internal, fmt::format("malformed grpc-timeout {}", Quote(*timeout)), {}});
    auto now = Context::Clock::now();
    auto left = Context::Clock::time_point::max() - now;
    // ParseTimeout saturates, so "99999999H" arrives as the largest nanosecond count, and adding
    // that to now would overflow. Such a timeout becomes the latest possible time point.
    auto dl = *d >= left ? Context::Clock::time_point::max()
                         : now + std::chrono::duration_cast<Context::Clock::duration>(*d);
    std::tie(ctx, cancel) = ctx.WithDeadline(dl);
  }
  // The header fields are not looked at again: the metadata takes them over
  // and is built only if someone reads it.
  HeaderList headers = stream.TakeRequestHeaders();
  // Has to come before WithIncomingHeaders, whose later conversion ignores errors; a bad binary
  // value would otherwise go unreported.
  if (Error err = CheckMetadataHeaders(headers)) return early({Code::Internal, err.Message(), {}});
  ctx = WithIncomingHeaders(ctx, std::move(headers));
  ctx = WithPeer(ctx, stream.RemotePeer());
  // Added before the stats handlers and interceptors run, so that they too can set headers and
  // trailers through the context.
  ctx = ctx.WithValue(CallHandle{&call});
  // Each handler gets the context that the one before it returned, and the last result is what
  // interceptors and the method see.
  for (const auto& sh : opts_.stats_handlers) ctx = sh->BeginCall(ctx, call.Stats());

  // Route.
  std::string_view rest = full_method;
  size_t slash = std::string_view::npos;
  if (rest.starts_with('/')) {
    rest.remove_prefix(1);
    // The last slash separates the two names: "/a.B/C" gives service "a.B" and method "C". Without
    // a leading slash the position stays npos, and the path is refused as malformed.
    slash = rest.rfind('/');
  }
  if (slash == std::string_view::npos) {
    return early({Code::Unimplemented, fmt::format("malformed method name: {}", Quote(full_method)), {}});
  }
  std::string_view service = rest.substr(0, slash);
  std::string_view name = rest.substr(slash + 1);
  const ServiceDesc* desc = FindService(service);
  if (desc == nullptr) return early({Code::Unimplemented, fmt::format("unknown service {}", service), {}});
  const MethodDesc* unary = nullptr;
  const StreamDesc* streaming = nullptr;
  for (const MethodDesc& m : desc->methods) {
    if (m.method_name == name) unary = &m;
  }
  for (const StreamDesc& s : desc->streams) {
    if (s.stream_name == name) streaming = &s;
  }
  if (unary == nullptr && streaming == nullptr) {
    return early({Code::Unimplemented, fmt::format("unknown method {} for service {}", name, service), {}});
  }

  // Message encoding: the response uses the request's when we have it.
  std::shared_ptr<configgrpc::Compressor> codec;
  // With no encoding given the codec stays null, and messages pass uncompressed both ways. An
  // encoding without a codec ends the call, as its messages couldn't be read.
  if (!encoding.empty()) {
    if (opts_.compressors.get) codec = opts_.compressors.get(encoding);
    if (codec == nullptr) {
      return early({Code::Unimplemented, fmt::format("unsupported message encoding {}", Quote(encoding)), {}});
    }
  }
  call.Init(ctx, codec, codec, encoding);
  // A deadline that has already passed, as with "0n", ends the call before any message is read.
  if (ctx.Done()) return finish(StatusFromError(ctx.Err()));

  if (unary != nullptr) {
    std::vector<uint8_t> request;
    Result<bool> got = call.RecvMsg(request);
    if (!got.ok()) return finish(StatusFromError(got.error()));
    if (!*got) return finish({Code::Internal, "the request has no message", {}});
    std::vector<uint8_t> extra;
    Result<bool> more = call.RecvMsg(extra);
    if (!more.ok()) return finish(StatusFromError(more.error()));
    if (*more) return finish({Code::Internal, "more than one request message for a unary method", {}});

    UnaryServerInfo info{.full_method = full_method};
    const auto& chain = opts_.unary_interceptors;
    // Runs the chain by index. With two interceptors, run(0) calls the first, whose next is
    // run(1), and run(2) reaches the handler. An interceptor that doesn't call next answers in the
    // handler's place. The closures refer to locals of HandleStream, so next may only be used
    // during the call.
    std::function<Result<std::vector<uint8_t>>(size_t, const Context&, std::span<const uint8_t>)> run =
        [&](size_t i, const Context& c, std::span<const uint8_t> r) -> Result<std::vector<uint8_t>> {
      if (i == chain.size()) {
        // Makes the context that the interceptors passed on the one that EndCall later receives.
        call.SetContext(c);
        return unary->handler(c, r);
      }
      return chain[i](c, r, info, [&, i](const Context& next_ctx, std::span<const uint8_t> next_req) {
        return run(i + 1, next_ctx, next_req);
      });
    };
    Result<std::vector<uint8_t>> resp = run(0, ctx, request);
    if (!resp.ok()) return finish(StatusFromError(resp.error()));
    // A response that is ready only after the deadline or a cancellation is dropped, and the
    // client gets the context's error instead.
    if (ctx.Done()) return finish(StatusFromError(ctx.Err()));
    if (Error err = call.SendMsg(*resp)) return finish(StatusFromError(err));
    return finish({});
  }

  StreamServerInfo info{.full_method = full_method,
                        .is_client_stream = streaming->client_streams,
                        .is_server_stream = streaming->server_streams};
  const auto& chain = opts_.stream_interceptors;
  // Works like the unary chain, but what is handed on is the stream. An interceptor changes the
  // context by passing a wrapper with its own GetContext; the Call keeps the one from Init, and
  // EndCall gets that.
  std::function<Error(size_t, ServerStream&)> run = [&](size_t i, ServerStream& s) -> Error {
    if (i == chain.size()) return streaming->handler(s);
    return chain[i](s, info, [&, i](ServerStream& next) { return run(i + 1, next); });
  };
  Error err = run(0, call);
  // An error from the handler takes precedence. The context's error is used only if the handler
  // reported success although the context had ended.
  if (!err && ctx.Done()) err = ctx.Err();
  finish(StatusFromError(err));
}

}  // namespace quarnel::grpc

namespace quarnel::netgrpc {

namespace {

// Adapts a plain function to the option interface. Apply may run more than once and long after
// construction, so whatever the function captures must live as long as the option.
class FuncServerOption final : public ServerOption {
 public:
  explicit FuncServerOption(std::function<void(grpc::ServerOptions&)> apply) : apply_(std::move(apply)) {}
  void Apply(grpc::ServerOptions& opts) const override { apply_(opts); }

 private:
  std::function<void(grpc::ServerOptions&)> apply_;
};

}  // namespace

// An empty function isn't noticed here; it throws std::bad_function_call when the option is
// applied.
std::shared_ptr<ServerOption> NewServerOption(std::function<void(grpc::ServerOptions&)> apply) {
  return std::make_shared<FuncServerOption>(std::move(apply));
}

}  // namespace quarnel::netgrpc
