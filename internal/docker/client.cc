/*
 * Keeps a map of running, unpaused containers by listing them and then re-inspecting each one an
 * event names, and reads their stats on request or from standing streams. List, inspect and
 * one-shot stats calls block their caller in Engine::Get, which shares a fixed number of slots;
 * streams go straight to the transport and take none. Stream callbacks put samples into the shared
 * State, or events into a queue that ContainerEventLoop drains on its caller's thread. A stats
 * stream stays counted in State::streams through reopenings and timer retries until its context
 * ends, the daemon answers 404 or the transport refuses it. Close cancels the root context,
 * flushes the timer and waits for that count to reach zero, which is what lets callbacks hold a
 * bare pointer to the client.
 */
#include "internal/docker/client.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "config/confighttp/client_transport.h"
#include "internal/base/io.h"
#include "internal/base/query_escape.h"
#include "internal/base/thread.h"
#include "internal/docker/decode.h"
#include "internal/docker/matcher.h"

namespace quarnel::docker {

namespace {

// Used both for a stats stream that could not be opened and for a lost event subscription.
constexpr auto kRetryDelay = std::chrono::seconds(3);
// The container list holds one entry per container: larger than one object.
constexpr size_t kMaxListBytes = size_t{64} << 20;
// Apart from "destroy", each of these actions leads to a fresh inspection, so the action itself
// need not tell whether the container still runs.
constexpr std::string_view kEventFilters =
    R"({"event":["destroy","die","pause","rename","stop","start","unpause","update"],"type":["container"]})";

// A type of its own, so that IsNotFound can tell a 404 by type and not by its text.
class NotFoundError final : public ErrorBase {
 public:
  explicit NotFoundError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

// One shared sentinel for an answer with nothing in it and for an event stream that ended without
// an error.
const Error& ErrEOF() {
  static const Error err = Error::Sentinel("EOF");
  return err;
}

// "2006-01-02T15:04:05.999999999Z" (trailing zeros of the fraction left out).
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000, frac = ns % 1000000000;
  // Division truncates toward zero, so a time before 1970 gives a negative fraction. One
  // nanosecond before the epoch gives secs 0 and frac -1, which becomes secs -1 and frac
  // 999999999, printed as 1969-12-31T23:59:59.999999999Z.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  const std::chrono::sys_seconds s{std::chrono::seconds(secs)};
  const auto days = std::chrono::floor<std::chrono::days>(s);
  const std::chrono::year_month_day ymd{days};
  const std::chrono::hh_mm_ss hms{s - days};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (frac != 0) {
    // Padded to nine digits before the zeros are cut: 50000000 ns becomes "050000000" and then
    // ".05". The loop must stop because frac is not zero here.
    std::string f = fmt::format("{:09}", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "Z";
}

// The daemon's message of an error answer ({"message": "..."}), else the body.
Error DaemonError(int status, std::string_view body) {
  std::string message(body);
  if (size_t at = body.find("\"message\""); at != std::string_view::npos) {
    // Takes the text between the first two quotes after the colon: {"message":"No such container:
    // x"} gives No such container: x. When no such pair of quotes is found, the whole body stays
    // as the message.
    size_t open = body.find('"', body.find(':', at) + 1);
    size_t close = open == std::string_view::npos ? open : body.find('"', open + 1);
    if (close != std::string_view::npos) message = std::string(body.substr(open + 1, close - open - 1));
  }
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  std::string text = "Error response from daemon: " + message;
  if (status == 404) return Error::Make<NotFoundError>(text);
  return Error::New(text);
}

}  // namespace

// One timer thread for the retries of every stream.
struct Client::Retry {
 public:
  using Job = std::function<void()>;
  // The thread starts as soon as the object is built and runs until the destructor asks it to
  // stop. Jobs still waiting at that point are dropped without being run.
  Retry()
      : thread_([this](const std::stop_token& st) {
          NameThisThread("docker-retry");
          Run(st);
        }) {}
  ~Retry() {
    thread_.request_stop();
    cv_.notify_all();
  }
  void After(std::chrono::steady_clock::duration d, Job job) {
    std::lock_guard lock(mu_);
    // A multimap, so two jobs due at the same instant are both kept.
    jobs_.emplace(std::chrono::steady_clock::now() + d, std::move(job));
    cv_.notify_all();
  }
  // Runs every waiting job now (their contexts have ended).
  void Flush() {
    std::lock_guard lock(mu_);
    flush_ = true;
    cv_.notify_all();
  }

 private:
  void Run(const std::stop_token& st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (jobs_.empty()) {
        // Flush also ends this wait with no job queued; the loop then finds nothing due and clears
        // the flag.
        cv_.wait(lock, st, [&] { return !jobs_.empty() || flush_; });
      } else if (!flush_) {
        // Only a flush cuts this wait short, not a newly added job. That holds because all callers
        // of After pass the same delay, so a new job is not due before the first one; a shorter
        // delay would need a wider predicate. The key may be read while the lock is given up, as
        // only this thread erases entries.
        cv_.wait_until(lock, st, jobs_.begin()->first, [&] { return flush_; });
      }
      const auto now = std::chrono::steady_clock::now();
      std::vector<Job> due;
      // A flush takes out all jobs whatever their time; otherwise the map's order lets the loop
      // stop at the first one not yet due.
      while (!jobs_.empty() && (flush_ || jobs_.begin()->first <= now)) {
        due.push_back(std::move(jobs_.begin()->second));
        jobs_.erase(jobs_.begin());
      }
      flush_ = false;
      // Jobs run without mu_, because a job may reopen a stream whose end calls After, which takes
      // this lock.
      lock.unlock();
      for (Job& j : due) j();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<std::chrono::steady_clock::time_point, Job> jobs_;
  bool flush_ = false;
  // Declared last, so it is joined before the queue, the condition variable and the mutex it uses
  // are destroyed.
  std::jthread thread_;
};

bool IsNotFound(const Error& err) { return As<NotFoundError>(err) != nullptr; }

// The Engine API over the transport.
struct Client::Engine {
  std::shared_ptr<confighttp::Transport> transport;
  std::string base;  // scheme, host and version prefix
  std::map<std::string, std::string> headers;
  std::mutex slots_mu;
  std::condition_variable_any slots_cv;
  // Guarded by slots_mu; stays between 0 and kMaxRequestsInFlight.
  int in_flight = 0;

  static Result<std::unique_ptr<Engine>> Make(const EngineSettings& s, std::shared_ptr<configtls::TLSContext> tls) {
    auto e = std::make_unique<Engine>();
    confighttp::TransportOptions topts;
    topts.tls = std::move(tls);
    topts.environment = {};  // the engine is never reached through a proxy
    std::string lowered = s.host;
    const size_t sep = lowered.find("://");
    for (size_t i = 0; i < lowered.size() && i < sep; ++i) {
      lowered[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(lowered[i])));
    }
    std::string_view host = lowered;
    std::string scheme = s.use_tls ? "https" : "http";
    if (host.starts_with("unix://")) {
      std::string path(host.substr(7));
      if (path.empty()) return Errorf("unable to parse docker host {}", Quote(s.host));
      topts.unix_socket = path;
      // The socket path decides where the connection goes; "docker" only fills the host part of
      // the URL.
      e->base = scheme + "://docker";
    } else if (host.starts_with("tcp://") || host.starts_with("http://") || host.starts_with("https://")) {
      if (host.starts_with("https://")) scheme = "https";
      std::string_view rest = host.substr(host.find("://") + 3);
      while (rest.ends_with('/')) rest.remove_suffix(1);
      if (rest.empty()) return Errorf("unable to parse docker host {}", Quote(s.host));
      e->base = scheme + "://" + std::string(rest);
    } else {
      return Errorf("unable to parse docker host {}", Quote(s.host));
    }
    e->base += "/v" + (s.api_version.empty() ? std::string(kDefaultAPIVersion) : s.api_version);
    e->headers = s.headers;
    e->transport = std::make_shared<confighttp::Transport>(std::move(topts));
    return e;
  }

  // Shared by Get and the streams, so both send the same headers and version prefix.
  nethttp::Request Request(const Context& ctx, const std::string& path) const {
    nethttp::Request req{.ctx = ctx, .method = "GET", .url = base + path};
    for (const auto& [k, v] : headers) req.header.Set(k, v);
    return req;
  }

  // One request under the bound on requests in flight; its body, at most limit bytes.
  Result<std::string> Get(const Context& ctx, const std::string& path, size_t limit) {
    {
      std::unique_lock lock(slots_mu);
      // Waiting for a slot counts against the caller's context: a request given a timeout can run
      // out of it before being sent. No slot is held on this return, so none is given back.
      if (!ctx.Wait(slots_cv, lock, [&] { return in_flight < kMaxRequestsInFlight; })) return ctx.Err();
      ++in_flight;
    }
    // The slot is held until the body has been read, not just until the headers arrive. Errors
    // come back as values, so the release below also follows a failed request.
    Result<std::string> out = GetUnbounded(ctx, path, limit);
    {
      std::lock_guard lock(slots_mu);
      --in_flight;
    }
    slots_cv.notify_one();
    return out;
  }

  // Unbounded only in that it takes no slot; the limit on the body's size still applies.
  Result<std::string> GetUnbounded(const Context& ctx, const std::string& path, size_t limit) {
    nethttp::Request req = Request(ctx, path);
    Result<std::unique_ptr<nethttp::Response>> resp = transport->RoundTrip(req);
    if (!resp.ok()) return resp.error();
    std::string body;
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      Result<size_t> n = (*resp)->body->Read(buf);
      if (!n.ok()) {
        (void)(*resp)->body->Close();
        return n.error();
      }
      if (*n == 0) break;
      // Checked before appending, so a body of exactly limit bytes passes and one byte more fails.
      if (body.size() + *n > limit) {
        (void)(*resp)->body->Close();
        return Errorf("object larger than {} bytes", limit);
      }
      // Room for the decoder's padding after the text: decoded in place, not copied first.
      if (body.capacity() < body.size() + *n + kDecodePadding) body.reserve(body.size() + *n + kDecodePadding);
      body.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    (void)(*resp)->body->Close();
    // The status is looked at only after the body is read, because the body of an error answer
    // holds the daemon's message.
    if ((*resp)->status_code < 200 || (*resp)->status_code >= 300) return DaemonError((*resp)->status_code, body);
    return body;
  }
};

// What the client's streams and stores share; outlives the streams.
struct Client::State {
  Config config;
  Logger logger;
  StringMatcher matcher;
  // Parent of each stats stream's context, so one root_cancel ends them all.
  Context root_ctx = Context::Background();
  Context::CancelFunc root_cancel;

  mutable std::mutex containers_mu;
  std::map<std::string, Container, std::less<>> containers;

  std::mutex cancels_mu;
  // One entry per container whose stats stream was started, kept while that stream waits for a
  // retry. Its presence is what stops a second stream for the same id.
  std::map<std::string, Context::CancelFunc, std::less<>> cancels;

  struct Cached {
    std::shared_ptr<const StatsJSON> stats;
    std::chrono::system_clock::time_point recorded;
  };
  mutable std::mutex latest_mu;
  std::map<std::string, Cached, std::less<>> latest;

  // The stream tasks: running ones are counted until they return.
  std::mutex streams_mu;
  std::condition_variable_any streams_cv;
  // Counts streams, not connections: a reopening or a pending retry keeps the same count until
  // finish takes it back.
  int streams = 0;

  std::mutex clock_mu;
  Clock clock = [] { return std::chrono::system_clock::now(); };
  // Runs the clock under clock_mu, so a clock must not call SetClockForTesting.
  // LatestContainerStats calls this with latest_mu held, which fixes the lock order: latest_mu
  // before clock_mu.
  std::chrono::system_clock::time_point Now() {
    std::lock_guard lock(clock_mu);
    return clock();
  }

  Retry* timer = nullptr;  // the client's
};

Result<std::shared_ptr<Client>> Client::New(const Config& cfg, const Logger& logger, const EngineOptions& opts) {
  EngineSettings s;
  s.host = cfg.endpoint;
  s.headers["User-Agent"] = std::string(kUserAgent);
  if (!cfg.docker_api_version.empty()) {
    Result<std::string> v = NewAPIVersion(cfg.docker_api_version);
    if (!v.ok()) return v.error();
    s.api_version = *v;
    logger.Debug("Using explicitly configured Docker API version", {{"version", *v}});
  }
  std::shared_ptr<configtls::TLSContext> tls;
  const configtls::ClientConfig* tls_cfg = cfg.tls.Get();
  // A tls section marked insecure counts as no TLS here, and a TCP endpoint then gets the warning
  // below.
  if (tls_cfg != nullptr && !tls_cfg->insecure) {
    Result<std::shared_ptr<configtls::TLSContext>> loaded = tls_cfg->LoadTLSConfig();
    if (!loaded.ok()) return Errorf("could not load docker client TLS config: {}", loaded.error());
    tls = *loaded;
    s.use_tls = true;
  } else if (IsTCPEndpoint(cfg.endpoint)) {
    logger.Warn(
        "Unauthenticated TCP connection to Docker daemon is deprecated since Docker v26.0. Configure the 'tls' "
        "option to use a secure connection.",
        {{"endpoint", cfg.endpoint}});
  }
  if (const char* host = std::getenv("DOCKER_HOST"); opts.host_from_env && host != nullptr && *host != '\0') {
    s.host = host;
  }
  // Applied last, so it wins over both the environment and the configuration.
  if (!opts.host.empty()) s.host = opts.host;
  Result<std::unique_ptr<Engine>> engine = Engine::Make(s, std::move(tls));
  if (!engine.ok()) return Errorf("could not create docker client: {}", engine.error());
  Result<StringMatcher> matcher = StringMatcher::New(cfg.excluded_images);
  if (!matcher.ok()) return Errorf("could not determine docker client excluded images: {}", matcher.error());

  // Made with new because the constructor is private, out of reach of make_shared.
  std::shared_ptr<Client> c(new Client());
  c->state_ = std::make_shared<State>();
  c->state_->config = cfg;
  c->state_->logger = logger;
  c->state_->matcher = std::move(*matcher);
  auto [root, cancel] = Context::Background().WithCancel();
  c->state_->root_ctx = root;
  c->state_->root_cancel = cancel;
  c->engine_ = std::move(*engine);
  c->retry_ = std::make_unique<Retry>();
  c->state_->timer = c->retry_.get();
  return c;
}

Client::~Client() {
  (void)Close();
  engine_.reset();  // the transport's thread ends before the state it calls into
  // Goes after the engine because a stream's end may still queue a retry through State::timer.
  // Left to the members' own order, which is the reverse of their declaration, the timer would go
  // first.
  retry_.reset();
}

void Client::SetClockForTesting(Clock clock) {
  std::lock_guard lock(state_->clock_mu);
  state_->clock = std::move(clock);
}

Error Client::LoadContainerList(const Context& ctx) {
  Result<std::string> body = [&] {
    // This timeout covers the list request alone; each inspection below starts from ctx with a
    // timeout of its own.
    auto [list_ctx, cancel] = ctx.WithTimeout(state_->config.timeout);
    Result<std::string> b = engine_->Get(
        list_ctx, "/containers/json?filters=" + PercentEscape(R"({"status":["running"]})"), kMaxListBytes);
    cancel();
    return b;
  }();
  if (!body.ok()) return body.error();
  Result<std::vector<ContainerSummary>> list = DecodeContainerList(*body);
  if (!list.ok()) return list.error();
  // A bounded set of workers inspects the listed containers.
  std::atomic<size_t> next{0};
  auto work = [&] {
    // The shared counter hands each index to exactly one worker, so a slow inspection holds up
    // only the worker doing it.
    for (size_t i = next++; i < list->size(); i = next++) {
      const ContainerSummary& c = (*list)[i];
      // Saves an inspection request for an excluded image. The check is repeated on the inspected
      // image, since containers reported by events do not pass through here.
      if (state_->matcher.Matches(c.image)) {
        state_->logger.Debug("Not monitoring container per ExcludedImages", {{"image", c.image}, {"id", c.id}});
        continue;
      }
      (void)InspectAndPersistContainer(ctx, c.id);
    }
  };
  const size_t workers = std::min<size_t>(list->size(), kMaxRequestsInFlight);
  std::vector<std::jthread> threads;
  // The calling thread is one of the workers: five containers mean four threads plus the caller.
  // The threads are joined when the vector goes out of scope, before the list and the counter they
  // refer to.
  for (size_t i = 1; i < workers; ++i) threads.emplace_back(work);
  if (workers > 0) work();
  return {};
}

// Null means either a failed inspection, which is logged, or an excluded image. In both cases the
// stores keep what they had.
std::shared_ptr<const ContainerJSON> Client::InspectedContainerIsOfInterest(const Context& ctx, std::string_view id) {
  auto [ictx, cancel] = ctx.WithTimeout(state_->config.timeout);
  Result<std::string> body = engine_->Get(ictx, "/containers/" + PercentEscape(id) + "/json", kMaxObjectBytes);
  cancel();
  Result<ContainerJSON> c = body.ok() ? DecodeInspect(*body) : Result<ContainerJSON>(body.error());
  if (!c.ok()) {
    state_->logger.Error("Could not inspect updated container", {{"id", std::string(id)}, ErrorField(c.error())});
    return nullptr;
  }
  if (state_->matcher.Matches(c->config.image)) return nullptr;
  return std::make_shared<const ContainerJSON>(std::move(*c));
}

void Client::PersistContainer(std::shared_ptr<const ContainerJSON> c) {
  // This is how "pause", "stop" and "die" events take effect: the new inspection shows the
  // container paused or not running, and it is forgotten. A later "start" or "unpause" stores it
  // again.
  if (!c->state || !c->state->running || c->state->paused) {
    state_->logger.Debug("Docker container not running.  Will not persist.", {{"id", c->id}});
    RemoveContainer(c->id);
    return;
  }
  state_->logger.Debug("Monitoring Docker container", {{"id", c->id}});
  const std::string id = c->id;
  {
    std::lock_guard lock(state_->containers_mu);
    Container entry{c, std::make_shared<const EnvMap>(ContainerEnvToMap(c->config.env))};
    // Replaces an earlier entry, so a rename or update brings in the new description and
    // environment.
    state_->containers.insert_or_assign(id, std::move(entry));
  }
  if (state_->config.stream_stats) StartContainerStream(id);
}

// Goes through Get like the other requests, so ctx also bounds the wait for a free slot.
Result<SystemInfo> Client::Info(const Context& ctx) {
  Result<std::string> body = engine_->Get(ctx, "/info", kMaxObjectBytes);
  if (!body.ok()) return body.error();
  return DecodeInfo(*body);
}

Result<ContainerJSON> Client::ContainerInspect(const Context& ctx, std::string_view name_or_id) {
  Result<std::string> body = engine_->Get(ctx, "/containers/" + PercentEscape(name_or_id) + "/json", kMaxObjectBytes);
  if (!body.ok()) return body.error();
  return DecodeInspect(*body);
}

std::shared_ptr<const ContainerJSON> Client::InspectAndPersistContainer(const Context& ctx, std::string_view id) {
  std::shared_ptr<const ContainerJSON> c = InspectedContainerIsOfInterest(ctx, id);
  if (c == nullptr) return nullptr;
  PersistContainer(c);
  return c;
}

// Does nothing to a store that has no entry for the id, so repeated calls are harmless. The locks
// are taken one after another, not nested.
void Client::RemoveContainer(std::string_view id) {
  if (state_->config.stream_stats) {
    {
      std::lock_guard lock(state_->cancels_mu);
      if (auto it = state_->cancels.find(id); it != state_->cancels.end()) {
        // Cancelling makes the stream's end see a finished context and leave instead of
        // reconnecting. Erasing the entry lets a later start open a new stream.
        it->second();
        state_->cancels.erase(it);
      }
    }
    std::lock_guard lock(state_->latest_mu);
    if (auto it = state_->latest.find(id); it != state_->latest.end()) state_->latest.erase(it);
  }
  {
    std::lock_guard lock(state_->containers_mu);
    if (auto it = state_->containers.find(id); it != state_->containers.end()) state_->containers.erase(it);
  }
  state_->logger.Debug("Removed container from stores.", {{"id", std::string(id)}});
}

// The snapshot shares the stored objects, so its entries stay valid after RemoveContainer drops
// them from the map.
std::vector<Container> Client::Containers() const {
  std::lock_guard lock(state_->containers_mu);
  std::vector<Container> out;
  out.reserve(state_->containers.size());
  for (const auto& [id, c] : state_->containers) out.push_back(c);
  return out;
}

Result<StatsJSON> Client::FetchContainerStatsAsJSON(const Context& ctx, const Container& c) {
  Result<StatsJSON> out{StatsJSON{}};
  if (Error err = FetchContainerStatsInto(ctx, c, *out)) return err;
  return out;
}

Error Client::FetchContainerStatsInto(const Context& ctx, const Container& c, StatsJSON& out) {
  // A copy, so the id stays good for the calls and log lines below whatever happens to the stored
  // entry.
  const std::string id = c.inspect ? c.inspect->id : std::string();
  auto [sctx, cancel] = ctx.WithTimeout(state_->config.timeout);
  state_->logger.Debug("Fetching container stats.", {{"id", id}});
  Result<std::string> body = engine_->Get(
      sctx, "/containers/" + PercentEscape(id) + "/stats?stream=false&one-shot=true", kMaxObjectBytes);
  cancel();
  if (!body.ok()) {
    if (IsNotFound(body.error())) {
      state_->logger.Debug("Daemon reported container doesn't exist. Will no longer monitor.", {{"id", id}});
      RemoveContainer(id);
    } else {
      state_->logger.Warn("Could not fetch docker containerStats for container",
                          {{"id", id}, ErrorField(body.error())});
    }
    return body.error();
  }
  // A 2xx answer with nothing but white space is reported as EOF before the decoder runs, so out
  // is not touched.
  if (body->find_first_not_of(" \t\r\n") == std::string::npos) return ErrEOF();
  // The capacity is passed along because GetUnbounded reserved room for the decoder's padding
  // after the text.
  Error err = DecodeStatsInto(*body, body->capacity(), out);
  if (err)
    state_->logger.Error("Could not parse docker containerStats for container id", {{"id", id}, ErrorField(err)});
  return err;
}

std::shared_ptr<const StatsJSON> Client::LatestContainerStats(std::string_view id,
                                                              std::chrono::nanoseconds max_age) const {
  std::lock_guard lock(state_->latest_mu);
  auto it = state_->latest.find(id);
  if (it == state_->latest.end()) return nullptr;
  if (max_age <= std::chrono::nanoseconds::zero()) return it->second.stats;
  // The limit is inclusive: with max_age 10 s, a sample received exactly 10 s ago is returned and
  // an older one is not.
  if (state_->Now() - it->second.recorded > max_age) return nullptr;
  return it->second.stats;
}

void Client::StartContainerStream(const std::string& id) {
  Context ctx = Context::Background();
  {
    std::lock_guard lock(state_->cancels_mu);
    // Storing a container again after an event ends here, and its running stream carries on.
    if (state_->cancels.count(id) != 0) return;
    auto [sctx, cancel] = state_->root_ctx.WithCancel();
    state_->cancels.emplace(id, cancel);
    ctx = sctx;
  }
  {
    std::lock_guard lock(state_->streams_mu);
    // Counted before opening, because OpenStatsStream may call finish at once. Each count must be
    // matched by exactly one finish, or Close would wait forever or return too early.
    ++state_->streams;
  }
  OpenStatsStream(id, ctx);
}

// Makes one connection attempt for a stream already counted by StartContainerStream. The attempt
// ends in finish, in a delayed retry or in another call of this method, and only finish lowers the
// count.
void Client::OpenStatsStream(const std::string& id, const Context& ctx) {
  std::shared_ptr<State> st = state_;
  // Weak: a retry job must not be what keeps the state (and its timer) alive.
  auto finish = [weak = std::weak_ptr<State>(st)] {
    std::shared_ptr<State> s = weak.lock();
    if (s == nullptr) return;
    std::lock_guard lock(s->streams_mu);
    --s->streams;
    s->streams_cv.notify_all();
  };
  if (ctx.Done()) return finish();
  struct Run {
    ObjectFramer framer;
    int status = 0;
    std::string error_body;
    Error read_err;
  };
  // Fresh for each attempt, so a partial object or an error from the last connection does not
  // carry over.
  auto run = std::make_shared<Run>();
  // Close waits for every stream to finish, so the client outlives this
  // stream's callbacks; they never hold it (its end must not run here).
  Client* self = this;
  confighttp::StreamSink sink;
  sink.on_headers = [run](int status, const nethttp::Header&) { run->status = status; };
  sink.on_data = [run, st, id](std::string_view data) {
    if (run->status < 200 || run->status >= 300) {
      // Only the start of an error body is kept, for the log: at most 4095 bytes already held plus
      // 4096 more.
      if (run->error_body.size() < 4096) run->error_body.append(data.substr(0, 4096));
      return true;
    }
    Error err = run->framer.Feed(data, [&](std::string_view object) {
      // The first error wins, and the remaining objects of this piece are skipped. Samples decoded
      // before it stay stored.
      if (run->read_err) return;
      Result<StatsJSON> s = DecodeStats(object);
      if (!s.ok()) {
        run->read_err = s.error();
        return;
      }
      auto sample = std::make_shared<const StatsJSON>(std::move(*s));
      const auto now = st->Now();
      std::lock_guard lock(st->latest_mu);
      st->latest.insert_or_assign(id, State::Cached{std::move(sample), now});
    });
    if (err && !run->read_err) run->read_err = err;
    return !run->read_err;
  };
  sink.on_end = [run, st, id, ctx, self, finish](Error err) {
    // Checked first, so a stream that was cancelled on purpose logs no warning and is not
    // reopened.
    if (ctx.Done()) return finish();
    Client* c = self;
    const bool opened = run->status >= 200 && run->status < 300;
    if (!opened) {
      Error open_err = run->status != 0 ? DaemonError(run->status, run->error_body) : err;
      if (IsNotFound(open_err)) {
        st->logger.Debug("Daemon reported container doesn't exist. Stopping stats stream.", {{"id", id}});
        c->RemoveContainer(id);
        return finish();
      }
      st->logger.Warn("Could not open stats stream for container, retrying", {{"id", id}, ErrorField(open_err)});
      // The stream is still counted while it waits here, so the job must either finish or reopen.
      // The context is checked again because the container may have been removed, or the client
      // closed, during the delay.
      st->timer->After(kRetryDelay, [self, id, ctx, finish] {
        if (ctx.Done()) return finish();
        self->OpenStatsStream(id, ctx);
      });
      return;
    }
    Error why = run->read_err ? run->read_err : err;
    // A clean end between two objects leaves no error, and the stream is then reopened without a
    // warning.
    if (!why && run->framer.Pending()) why = Error::New("unexpected EOF");  // cut inside an object
    if (why) st->logger.Warn("Error reading stats stream, reconnecting", {{"id", id}, ErrorField(why)});
    // A stream that had opened is reopened at once; the delay applies only to failed openings.
    c->OpenStatsStream(id, ctx);
  };
  nethttp::Request req = engine_->Request(ctx, "/containers/" + PercentEscape(id) + "/stats?stream=true");
  if (Error err = engine_->transport->Stream(req, std::move(sink))) {
    // The transport is closed: the client is going away.
    finish();
  }
}

void Client::ContainerEventLoop(const Context& ctx) {
  // Shared by the transport's callbacks and the loop. The mutex guards events, ended and end;
  // framer, status and error_body are touched only by the callbacks.
  struct Queue {
    std::mutex mu;
    std::condition_variable_any cv;
    std::deque<EventMessage> events;
    bool ended = false;
    Error end;
    ObjectFramer framer;
    int status = 0;
    std::string error_body;
  };
  // Taken before the first subscription and sent as "since", so events from the time of
  // subscribing are asked for as well.
  std::chrono::system_clock::time_point mark = state_->Now();
  for (;;) {
    // A new queue per subscription. The callbacks hold only this shared pointer, so they may still
    // run after the loop has returned or moved on.
    auto q = std::make_shared<Queue>();
    confighttp::StreamSink sink;
    sink.on_headers = [q](int status, const nethttp::Header&) { q->status = status; };
    sink.on_data = [q](std::string_view data) {
      if (q->status < 200 || q->status >= 300) {
        if (q->error_body.size() < 4096) q->error_body.append(data.substr(0, 4096));
        return true;
      }
      Error decode_err;
      Error err = q->framer.Feed(data, [&](std::string_view object) {
        if (decode_err) return;
        Result<EventMessage> m = DecodeEvent(object);
        if (!m.ok()) {
          decode_err = m.error();
          return;
        }
        std::lock_guard lock(q->mu);
        // Events are only queued here. Handling them means blocking inspection requests, which
        // would hold up the transport's thread and the streams it serves.
        q->events.push_back(std::move(*m));
        q->cv.notify_all();
      });
      if (!err) err = decode_err;
      if (err) {
        std::lock_guard lock(q->mu);
        q->end = err;
      }
      return !err;
    };
    sink.on_end = [q](Error err) {
      std::lock_guard lock(q->mu);
      // An error recorded by on_data is kept, since it says more than the end of the transfer that
      // follows it.
      if (!q->end) {
        if (q->status != 0 && (q->status < 200 || q->status >= 300)) {
          q->end = DaemonError(q->status, q->error_body);
        } else {
          q->end = err ? err : ErrEOF();
        }
      }
      q->ended = true;
      q->cv.notify_all();
    };
    const std::string path = "/events?filters=" + PercentEscape(kEventFilters) +
                             "&since=" + PercentEscape(FormatRFC3339Nano(mark));
    nethttp::Request req = engine_->Request(ctx, path);
    if (Error err = engine_->transport->Stream(req, std::move(sink))) {
      std::lock_guard lock(q->mu);
      // Marks the queue as ended by hand, so the loop below logs the error and waits before
      // retrying. No notify is needed, as this thread is the only one that waits on the queue.
      q->end = err;
      q->ended = true;
    }
    for (;;) {
      std::unique_lock lock(q->mu);
      if (!ctx.Wait(q->cv, lock, [&] { return !q->events.empty() || q->ended; })) return;
      // Queued events come before the end, so those received ahead of a failure are still handled.
      if (!q->events.empty()) {
        EventMessage m = std::move(q->events.front());
        q->events.pop_front();
        // Released before the requests below, so callbacks can go on queueing meanwhile.
        lock.unlock();
        // A destroyed container can no longer be inspected, so it is removed directly.
        if (m.action == "destroy") {
          state_->logger.Debug("Docker container was destroyed:", {{"id", m.actor_id}});
          RemoveContainer(m.actor_id);
        } else {
          state_->logger.Debug("Docker container update:", {{"id", m.actor_id}, {"action", m.action}});
          (void)InspectAndPersistContainer(ctx, m.actor_id);
        }
        const std::chrono::system_clock::time_point t{
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(m.time_nano))};
        // Moves only forward, so an event with an older time does not widen the next subscription.
        // An event delivered twice around the mark just repeats an inspection or a removal.
        if (t > mark) mark = t;
        continue;
      }
      Error end = q->end;
      lock.unlock();
      if (ctx.Done()) return;
      if (end.Message().empty()) {
        state_->logger.Error("Error watching docker container events");
      } else {
        state_->logger.Error("Error watching docker container events", {ErrorField(end)});
      }
      // Returns early when ctx ends during the delay; otherwise the break leads to a new
      // subscription from mark.
      if (!ctx.Sleep(kRetryDelay)) return;
      break;
    }
  }
}

// May be called more than once, as the destructor calls it again. It does not stop
// ContainerEventLoop, which follows its caller's context and uses the engine, so that loop must
// have returned before the client is destroyed.
Error Client::Close() {
  if (state_ == nullptr) return {};
  state_->root_cancel();
  // Must come after the cancel: flushed jobs then see a finished context and give up their count,
  // where before it they would reopen their streams. Without the flush, Close could wait out the
  // rest of a retry delay.
  retry_->Flush();
  std::unique_lock lock(state_->streams_mu);
  state_->streams_cv.wait(lock, [&] { return state_->streams == 0; });
  return {};
}

}  // namespace quarnel::docker
