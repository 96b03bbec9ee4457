/*
 * Answers health requests over HTTP from one ready-or-unavailable state. Start binds the listener,
 * picks either the JSON handler or one with fixed bodies, routes it at the legacy path and begins
 * serving; Ready and NotReady then change the state that each request reads. A mutex guards that
 * state, since requests and pipeline callbacks can overlap. The handlers keep a raw pointer to
 * their owner, so the server has to stop before the extension goes away.
 */
#include "extension/healthcheckextension/healthcheck.h"

#include <fmt/format.h>
#include <time.h>

#include <utility>

namespace quarnel::healthcheckextension {

namespace {

// "d" followed by up to `digits` fractional digits of `frac`, trailing zeros
// dropped.
std::string WithFraction(uint64_t whole, uint64_t frac, int digits) {
  std::string out = std::to_string(whole);
  if (frac == 0) return out;
  // Padding keeps the leading zeros of the fraction: whole 1, frac 50 and 3 digits give "050",
  // trimmed to "05", so the result is "1.05".
  std::string f = fmt::format("{:0{}}", frac, digits);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return out + "." + f;
}

}  // namespace

// Writes local time with its UTC offset and up to nine fractional digits. Without a time it gives
// the fixed text for the start of year 1.
std::string FormatTime(std::optional<TimePoint> t) {
  if (!t) return "0001-01-01T00:00:00Z";
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. For -1.5 s,
  // secs is -1 and frac -500000000; this turns them into -2 and 500000000, the same instant with a
  // positive fraction.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  // Fills the caller's own buffer, so requests formatting times at once do not share one.
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    std::string f = fmt::format("{:09}", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken first so that the divisions work on a positive number: -12600 gives
  // "-03:30".
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
}

// Picks the largest unit that fits below one second (1500 ns is "1.5µs"), and hours, minutes and
// seconds from there on.
std::string FormatElapsed(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign = n < 0 ? "-" : "";
  // Negating the smallest int64 directly would overflow, so one is added before the negation and
  // again after it: -5 becomes 4, then 5.
  uint64_t u = n < 0 ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + WithFraction(u / 1000, u % 1000, 3) + "\u00b5s";
  if (u < 1000000000) return sign + WithFraction(u / 1000000, u % 1000000, 6) + "ms";
  uint64_t secs = u / 1000000000;
  std::string out = sign;
  if (secs >= 3600) out += std::to_string(secs / 3600) + "h";
  // Tests the total seconds, so minutes are written whenever hours are: 3600 s gives "1h0m0s" and
  // 3661.5 s gives "1h1m1.5s".
  if (secs >= 60) out += std::to_string((secs / 60) % 60) + "m";
  return out + WithFraction(secs % 60, u % 1000000000, 9) + "s";
}

// Routes have to be added before serving starts, because ServeHTTP reads the table without a lock.
// Refusing an empty pattern here is also what lets ServeHTTP call back() on each one.
Error Router::Handle(std::string pattern, nethttp::HandlerPtr handler) {
  if (pattern.empty() || pattern.front() != '/') return Errorf("cannot route path {:?}: it must start with /", pattern);
  if (routes_.count(pattern) != 0) return Errorf("cannot route path {:?}: it is already routed", pattern);
  routes_.emplace(std::move(pattern), std::move(handler));
  return {};
}

void Router::ServeHTTP(nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
  const nethttp::HandlerPtr* best = nullptr;
  size_t best_len = 0;
  for (const auto& [pattern, handler] : routes_) {
    // A pattern ending in '/' matches as a prefix, any other only exactly: "/health/" takes
    // "/health/live" but not "/health". The longest match wins, so "/" serves what no other
    // pattern takes.
    bool match = pattern.back() == '/' ? r.path.compare(0, pattern.size(), pattern) == 0 : r.path == pattern;
    if (match && (best == nullptr || pattern.size() > best_len)) {
      best = &handler;
      best_len = pattern.size();
    }
  }
  if (best == nullptr) return nethttp::PlainError(w, "404 page not found", 404);
  (*best)->ServeHTTP(w, r);
}

std::string_view StatusText(Status s) { return s == Status::Ready ? "ready" : "unavailable"; }

HealthCheck::HealthCheck() = default;

void HealthCheck::SetLogger(Logger logger) {
  std::lock_guard l(mu_);
  logger_ = std::move(logger);
}

Status HealthCheck::Get() const { return GetState().status; }

// Copies the whole state under one lock, so the status and its start time belong together.
HealthCheck::State HealthCheck::GetState() const {
  std::lock_guard l(mu_);
  return state_;
}

void HealthCheck::Set(Status status) {
  Logger logger;
  {
    std::lock_guard l(mu_);
    State next{.status = status, .up_since = std::nullopt};
    if (status == Status::Ready) {
      // A repeated Ready keeps the first start time; leaving Ready clears it. Ready at 10:00 and
      // again at 10:05 still reports 10:00.
      next.up_since = state_.status == Status::Ready ? state_.up_since : std::chrono::system_clock::now();
    }
    state_ = next;
    logger = logger_;
  }
  // Logs through a copy after the lock is released, so a slow log sink does not hold up requests
  // reading the state.
  logger.Info("Health Check state change", {{"status", std::string(StatusText(status))}});
}

// While unavailable, upSince is the year 1 text and uptime is empty.
std::string HealthCheck::CreateRespBody(const State& state, TimePoint now) {
  bool ready = state.status == Status::Ready;
  std::string_view msg = ready ? "Server available" : "Server not available";
  std::optional<TimePoint> up_since = ready ? state.up_since : std::nullopt;
  std::string uptime = ready && up_since ? FormatElapsed(now - *up_since) : std::string();
  return fmt::format(R"({{"status":"{}","upSince":"{}","uptime":"{}"}})", msg, FormatTime(up_since), uptime);
}

nethttp::HandlerPtr HealthCheck::Handler() const {
  return nethttp::MakeHandler([this](nethttp::ResponseWriter& w, nethttp::ServerRequest&) {
    // One read serves both the status code and the body, so they agree even if the state changes
    // meanwhile.
    State s = GetState();
    w.Headers().Set("Content-Type", "application/json");
    w.WriteHeader(s.status == Status::Ready ? 200 : 503);
    (void)w.Write(CreateRespBody(s, std::chrono::system_clock::now()));  // the client may have gone
  });
}

PipelineHealthCheckExtension::PipelineHealthCheckExtension(Config config, component::TelemetrySettings settings)
    : config_(std::move(config)), logger_(settings.logger), settings_(std::move(settings)) {
  state_.SetLogger(logger_);
}

PipelineHealthCheckExtension::~PipelineHealthCheckExtension() {
  // Covers destruction without a Shutdown call: the handlers use state_, which must still exist
  // while requests run.
  if (server_) server_->Shutdown();
}

Error PipelineHealthCheckExtension::Start(const Context& ctx, const std::shared_ptr<component::Host>& host) {
  const LegacyConfig& legacy = config_.shared.legacy;
  logger_.Info("Starting health_check extension",
               {{"config", fmt::format("endpoint={} path={}", legacy.server_config.net_addr.endpoint, legacy.path)}});
  // Binding comes first, so an address that is taken fails Start before anything else is built.
  Result<httpserver::Listener> l = legacy.server_config.ToListener(ctx, logger_);
  if (!l.ok()) return Errorf("failed to bind to address {}: {}", legacy.server_config.net_addr.endpoint, l.error());

  nethttp::HandlerPtr base;
  if (const ResponseBodyConfig* body = legacy.response_body.Get()) {
    base = nethttp::MakeHandler([this, healthy = body->healthy, unhealthy = body->unhealthy](nethttp::ResponseWriter& w,
                                                                                             nethttp::ServerRequest&) {
      bool ready = state_.Get() == Status::Ready;
      w.WriteHeader(ready ? 200 : 503);
      (void)w.Write(ready ? healthy : unhealthy);  // the client may have gone
    });
  } else {
    base = state_.Handler();
  }
  auto router = std::make_shared<Router>();
  if (Error err = router->Handle(legacy.path, base)) return err;

  component::Extensions extensions = host ? host->GetExtensions() : component::Extensions{};
  confighttp::ServerConfig server_config = legacy.server_config;
  Result<std::unique_ptr<httpserver::Server>> srv = server_config.ToServer(ctx, &extensions, settings_, router);
  if (!srv.ok()) return srv.error();
  if (Error err = (*srv)->Serve(std::move(*l))) {
    // A failure to serve is reported as a fatal status event while Start itself succeeds; server_
    // stays null, leaving Shutdown nothing to stop.
    componentstatus::ReportStatus(host.get(), componentstatus::NewFatalErrorEvent(err));
    return {};
  }
  // Set only once serving has begun, so a non-null server_ means there is a server to stop.
  server_ = std::move(*srv);
  return {};
}

Error PipelineHealthCheckExtension::Shutdown(const Context&) {
  if (!server_) return {};
  server_->Shutdown();
  // Makes a second Shutdown, and the destructor, do nothing.
  server_.reset();
  return {};
}

Error PipelineHealthCheckExtension::Ready() {
  state_.Set(Status::Ready);
  return {};
}

// Only the state changes; the server keeps listening and answers 503.
Error PipelineHealthCheckExtension::NotReady() {
  state_.Set(Status::Unavailable);
  return {};
}

}  // namespace quarnel::healthcheckextension
