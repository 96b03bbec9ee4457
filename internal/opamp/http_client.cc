// The HTTP polling transport: one thread that POSTs AgentToServer bodies
// through the libcurl client and hands the answers to the client state.
#include <condition_variable>
#include <thread>

#include <fmt/format.h>

#include "config/confighttp/client.h"
#include "internal/base/thread.h"
#include "internal/coreinternal/parseutils/url.h"
#include "internal/opamp/transport.h"
#include "internal/opamp/wire.h"

namespace quarnel::opamp {

namespace {

// 64 << 20 is 67,108,864 bytes. Post rejects a larger outgoing body before sending it and gives
// ReadAll the same bound for the answer; a size up to it fits the int that ParseFromArray takes.
constexpr size_t kMaxHTTPMessage = 64 << 20;

// What one Post hands to Loop. With err set the request counts as failed, and retry_after, which
// only a 429 or 503 can fill, then replaces the backoff delay. With neither err nor message the
// request still counts as a success.
struct Answer {
  Error err{};
  std::optional<std::chrono::nanoseconds> retry_after{};
  std::optional<wire::ServerToAgent> message{};  // none: nothing to process
};

// An object runs once: Stop leaves started_ set, so a later Start fails with "already started". In
// between, the loop thread makes the requests; Stop joins it before it posts from the caller's
// thread, so two Posts do not overlap.
class HTTPClient final : public ClientBase {
 public:
  explicit HTTPClient(ClientOptions options) : opts_(std::move(options)) {}
  ~HTTPClient() override { (void)Stop(Context::Background()); }

  Error Start(const Context&, StartSettings settings) override {
    std::lock_guard lock(mu_);
    if (started_) return Error::New("already started");
    // The URL checks come before the first member is changed, so a rejected URL leaves the client
    // unstarted and Start may be called again.
    Result<parseutils::URL> u = parseutils::ParseURL(settings.opamp_server_url);
    if (!u.ok()) return Errorf("parse server URL: {}", u.error());
    if (u->scheme != "http" && u->scheme != "https") {
      return Error::New(fmt::format("unsupported scheme {} for an HTTP client", Quote(u->scheme)));
    }
    if (u->Hostname().empty()) return Error::New("server URL has no host");
    confighttp::TransportOptions topts;
    topts.tls = settings.tls_config;
    topts.dial = settings.dial;
    topts.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(opts_.request_timeout);
    auto transport = std::make_shared<confighttp::Transport>(std::move(topts));
    http_ = std::make_unique<confighttp::Client>(transport, transport, cfgmap::Duration(opts_.request_timeout));
    settings_ = std::move(settings);
    polling_interval_ = opts_.polling_interval;
    state_.SetCallbacks(settings_.callbacks, settings_.instance_uid);
    state_.SetWake([this] {
      {
        // woken_ changes under wake_mu_ so that the change cannot fall between Pause's test of the
        // predicate and its sleep, where the notification would be missed.
        std::lock_guard wake_lock(wake_mu_);
        woken_ = true;
      }
      wake_cv_.notify_all();
    });
    std::tie(ctx_, cancel_) = Context::Background().WithCancel();
    started_ = true;
    // The thread starts last, with the settings, the context and the wake hook in place, because
    // Loop reads them without taking mu_.
    thread_ = std::jthread([this](std::stop_token stop) {
      NameThisThread("opamp-http");
      Loop(stop);
    });
    return {};
  }

  Error Stop(const Context& ctx) override {
    {
      std::lock_guard lock(mu_);
      if (!started_) return ErrNotStarted();
      if (stopped_) return {};
      stopped_ = true;
    }
    // The stop request comes first: Loop tests it right after Post, so a request that cancel_ ends
    // is not reported as a failed connection. After the join the loop sends nothing more, which
    // keeps the disconnect message last.
    thread_.request_stop();
    cancel_();  // ends a request in flight
    thread_.join();
    state_.SetWake({});
    // The last message tells the server that the agent leaves.
    auto [dctx,
          dcancel] = ctx.WithTimeout(std::min<std::chrono::nanoseconds>(opts_.request_timeout, kDisconnectTimeout));
    // ctx_ is cancelled by now, so this request runs on a context derived from the caller's. It
    // gets the shorter of the two limits: a request timeout of 30 s is cut to 5 s, one of 2 s
    // stays.
    Answer a = Post(dctx, state_.Disconnect());
    dcancel();
    if (a.err) opts_.logger.Debug("Could not send the disconnect message", {ErrorField(a.err)});
    return {};
  }

 private:
  static constexpr std::chrono::seconds kDisconnectTimeout{5};

  Answer Post(const Context& ctx, const wire::AgentToServer& msg) const {
    const std::string body = msg.SerializeAsString();
    if (body.size() > kMaxHTTPMessage) return {.err = Error::New("message over the size limit")};
    auto [rctx, rcancel] = ctx.WithTimeout(opts_.request_timeout);
    nethttp::Request req{.ctx = rctx, .method = "POST", .url = settings_.opamp_server_url};
    req.header = ConnectionHeaders(settings_);
    req.header.Set("Content-Type", "application/x-protobuf");
    req.header.Set("OpAMP-Instance-UID", UUIDString(state_.InstanceUID()));
    req.body = std::make_unique<BytesReader>(std::vector<uint8_t>(body.begin(), body.end()));
    req.content_length = static_cast<int64_t>(body.size());
    Result<std::unique_ptr<nethttp::Response>> resp = http_->Do(req);
    if (!resp.ok()) {
      rcancel();
      return {.err = resp.error()};
    }
    std::vector<uint8_t> bytes;
    Error read_err = ReadAll(*(*resp)->body, bytes, kMaxHTTPMessage);
    (void)(*resp)->body->Close();  // the body is read or abandoned: nothing to report
    rcancel();
    const int status = (*resp)->status_code;
    if (status == 503 || status == 429) {
      return {.err = Error::New(fmt::format("server answered with status {}", status)),
              .retry_after = ParseRetryAfter((*resp)->header.Get("Retry-After"))};
    }
    if (status == 413) {
      // Never retried: the same status would come back.
      opts_.logger.Error("The OpAMP server refused a message as too large; it is dropped", {{"size", body.size()}});
      return {};
    }
    if (status < 200 || status > 299) {
      return {.err = Error::New(fmt::format("server answered with status {}", status))};
    }
    // Tested after the status, so that a 503 whose body broke off still yields its Retry-After
    // delay.
    if (read_err) return {.err = Errorf("read the server's answer: {}", read_err)};
    wire::ServerToAgent answer;
    if (!answer.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
      return {.err = Error::New("cannot decode the server's answer")};
    }
    return {.message = std::move(answer)};
  }

  // Until stop, or the time passed; with wakeable, also until something is pending.
  void Pause(std::stop_token stop, std::chrono::nanoseconds d, bool wakeable) {
    std::unique_lock lock(wake_mu_);
    // Without wakeable the predicate stays false, so a wake cannot cut a retry delay short. The
    // stop token ends the wait by itself, which is why Stop needs no notify.
    wake_cv_.wait_for(lock, stop, d, [&] { return wakeable && woken_; });
  }

  void Loop(std::stop_token stop) {
    Backoff backoff(opts_.initial_backoff, opts_.max_backoff);
    bool connected = false;
    while (!stop.stop_requested()) {
      {
        std::lock_guard wake_lock(wake_mu_);
        // Cleared before the message is built, so a wake that comes later in the round survives
        // and ends the next wakeable Pause at once. If it were cleared between the last HasPending
        // and that Pause, the change could wait a whole polling interval.
        woken_ = false;
      }
      const wire::AgentToServer msg = state_.HasPending() ? state_.Next(ctx_) : state_.Poll();
      Answer a = Post(ctx_, msg);
      if (stop.stop_requested()) break;
      if (a.err) {
        state_.MarkFullState();  // the server may have missed it: the next message is whole
        opts_.logger.Debug("OpAMP request failed", {ErrorField(a.err)});
        connected = false;
        if (settings_.callbacks.on_connect_failed) settings_.callbacks.on_connect_failed(ctx_, a.err);
        // backoff.Next() is evaluated only when the server gave no delay, so a Retry-After does
        // not advance the backoff.
        Pause(stop, a.retry_after ? *a.retry_after : backoff.Next(), false);
        continue;
      }
      // on_connect fires once for a run of successes: two failures followed by three good answers
      // call it one time, at the first of the three.
      if (!connected) {
        connected = true;
        backoff.Reset();
        if (settings_.callbacks.on_connect) settings_.callbacks.on_connect(ctx_);
      }
      if (a.message) {
        ServerReaction r = state_.Process(ctx_, *a.message);
        if (r.command_error) opts_.logger.Error("OpAMP command failed", {ErrorField(r.command_error)});
        // An agent that reports heartbeats polls at the server's heartbeat
        // interval when the server gives one.
        if (r.heartbeat_interval && *r.heartbeat_interval > std::chrono::nanoseconds::zero() &&
            (state_.Capabilities() & kAgentReportsHeartbeat) != 0) {
          polling_interval_ = *r.heartbeat_interval;
        }
        if (r.unavailable) {
          Pause(stop, r.retry_after ? *r.retry_after : backoff.Next(), false);
          continue;
        }
      }
      if (!state_.HasPending()) Pause(stop, polling_interval_, true);
    }
  }

  ClientOptions opts_;
  StartSettings settings_;
  std::unique_ptr<confighttp::Client> http_;
  std::chrono::nanoseconds polling_interval_{};  // the loop thread's

  std::mutex mu_;
  bool started_ = false, stopped_ = false;
  Context ctx_ = Context::Background();
  Context::CancelFunc cancel_;

  std::mutex wake_mu_;
  std::condition_variable_any wake_cv_;
  bool woken_ = false;
  std::jthread thread_;
};

}  // namespace

std::shared_ptr<Client> NewHTTPClient(ClientOptions options) {
  return std::make_shared<HTTPClient>(std::move(options));
}

}  // namespace quarnel::opamp
