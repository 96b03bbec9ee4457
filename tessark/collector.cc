#include "tessark/collector.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include "exporter/exporterhelper/handover.h"
#include "extension/extensioncapabilities/capabilities.h"
#include "internal/base/restart_request.h"
#include "internal/base/thread.h"
#include "tessark/internal/grpclog/grpclog.h"
#include "tessark/print_config.h"

namespace quarnel::tessark {

struct Collector::Event {
  enum class Kind { Shutdown, AsyncError, Watch };
  Kind kind = Kind::Shutdown;
  Error err{};
};

namespace {

// The signal subscription: the handler writes the signal's number into the
// running collector's wake pipe; at most three signals wait at once, a
// further one is dropped.
std::atomic<int> g_signal_fd{-1};
std::atomic<int> g_pending_signals{0};
constexpr int kSignalQueueCapacity = 3;

extern "C" void OnSignal(int sig) {
  const int saved = errno;
  int fd = g_signal_fd.load();
  if (fd >= 0 && g_pending_signals.fetch_add(1) < kSignalQueueCapacity) {
    unsigned char b = static_cast<unsigned char>(sig);
    if (write(fd, &b, 1) != 1) g_pending_signals.fetch_sub(1);
  } else if (fd >= 0) {
    g_pending_signals.fetch_sub(1);
  }
  errno = saved;
}

void Subscribe(int sig) {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
}

void Unsubscribe(int sig) {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

std::string SignalName(int sig) {
  std::string name = strsignal(sig);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// The module information of one kind.
std::map<component::Type, service::host::ModuleInfo> ModuleInfosOf(const ModuleMap& m) {
  std::map<component::Type, service::host::ModuleInfo> out;
  for (const auto& [type, module] : m) out[type] = service::host::ModuleInfo{.builder_ref = module};
  return out;
}

service::Settings ServiceSettings(const component::BuildInfo& bi, const Factories& f, const Config& cfg) {
  return service::Settings{
      .build_info = bi,
      .config_snapshot = {},
      .receiver_configs = cfg.receivers,
      .receiver_factories = f.receivers,
      .processor_configs = cfg.processors,
      .processor_factories = f.processors,
      .exporter_configs = cfg.exporters,
      .exporter_factories = f.exporters,
      .connector_configs = cfg.connectors,
      .connector_factories = f.connectors,
      .extension_configs = cfg.extensions,
      .extension_factories = f.extensions,
      .module_infos = {},
      .async_errors = {},
      .build_logger = {},
      .telemetry_factory = f.telemetry,
  };
}

// The exporters of a configuration that take a hand-over, each with the
// signal of every pipeline it feeds: the successors of the running
// exporters of the same ID and signal at a reload.
std::set<exporterhelper::handover::Key> ExportersOf(const Config& cfg) {
  std::set<exporterhelper::handover::Key> out;
  for (const auto& [pid, pc] : cfg.service.pipelines) {
    for (const component::ID& id : pc.exporters) {
      auto it = cfg.exporters.find(id);
      if (it == cfg.exporters.end() || it->second == nullptr) continue;
      if (!exporterhelper::handover::TakesHandOver(*it->second)) continue;
      out.insert({.id = id, .signal = pid.Signal().String()});
    }
  }
  return out;
}

}  // namespace

// While a set-up (the first one or a reload) runs, Run's loop does not read
// the wake pipe: this watch does, on a thread of its own, so that SIGINT or
// SIGTERM is logged at once and cancels the resolving and starting in
// progress, whose waits on the network end with the context. Every other
// byte (SIGHUP, the wake-up of an event) is written back to the pipe when the
// watch stops, for the loop to handle as before.
class Collector::SetupWatch {
 public:
  SetupWatch(Collector& c, const Context& parent) : c_(c) {
    std::tie(ctx_, cancel_) = parent.WithCancel();
    stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Without a thread for it, a signal during the set-up is handled once
    // the set-up is done.
    if (stop_fd_ < 0) return;
    if (Result<std::jthread> t = StartThread("setup-signals", [this] { Watch(); }); t.ok()) {
      thread_ = std::move(t.value());
    }
  }
  ~SetupWatch() {
    (void)Stop();
    if (stop_fd_ >= 0) close(stop_fd_);
  }
  SetupWatch(const SetupWatch&) = delete;
  SetupWatch& operator=(const SetupWatch&) = delete;

  const Context& Ctx() const { return ctx_; }

  // Ends the watch; true when SIGINT or SIGTERM came while it ran.
  bool Stop() {
    if (thread_.joinable()) {
      const uint64_t one = 1;
      (void)!write(stop_fd_, &one, sizeof one);
      thread_.join();
      for (unsigned char b : deferred_) (void)!write(c_.wake_fds_[1], &b, 1);
      deferred_.clear();
    }
    return interrupted_;
  }

 private:
  void Watch() {
    for (;;) {
      pollfd fds[2] = {{.fd = c_.wake_fds_[0], .events = POLLIN, .revents = 0},
                       {.fd = stop_fd_, .events = POLLIN, .revents = 0}};
      const int n = poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      if ((fds[0].revents & POLLIN) != 0) {
        unsigned char buf[64];
        const ssize_t got = read(c_.wake_fds_[0], buf, sizeof buf);
        for (ssize_t i = 0; i < got; ++i) {
          const int sig = buf[i];
          if (sig != SIGINT && sig != SIGTERM) {
            deferred_.push_back(buf[i]);
            continue;
          }
          g_pending_signals.fetch_sub(1);
          c_.CurrentLogger().Info("Received signal from OS", {{"signal", SignalName(sig)}});
          interrupted_ = true;
          cancel_();
        }
      }
      if ((fds[1].revents & POLLIN) != 0) return;
    }
  }

  Collector& c_;
  Context ctx_ = Context::Background();
  Context::CancelFunc cancel_;
  int stop_fd_ = -1;
  std::jthread thread_;
  std::vector<unsigned char> deferred_;  // read by the thread, written back after it ended
  bool interrupted_ = false;             // written by the thread, read after it ended
};

Collector::Collector(CollectorSettings set) : set_(std::move(set)) {}

Collector::~Collector() {
  for (int& fd : wake_fds_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

Result<std::unique_ptr<Collector>> Collector::New(CollectorSettings set) {
  auto bc = std::make_shared<BufferedCore>(Level::Debug);
  auto core = std::make_shared<CollectorCore>(bc);
  // Caller reporting first: the providers' lines carry their file and line
  // wherever they are written (service log, fallback log).
  Logger startup = ApplyLoggerOptions(Logger(core).WithOptions({.add_caller = true}), set.logging_options);
  set.config_provider_settings.resolver_settings.provider_settings.logger = startup;
  set.config_provider_settings.resolver_settings.converter_settings.logger = startup;
  Result<std::unique_ptr<ConfigProvider>> provider = ConfigProvider::New(set.config_provider_settings);
  if (!provider.ok()) return provider.error();
  std::unique_ptr<Collector> c(new Collector(std::move(set)));
  c->config_provider_ = std::move(*provider);
  c->async_errors_ = std::make_shared<service::status::FatalErrors>();
  c->bc_ = std::move(bc);
  c->startup_core_ = std::move(core);
  c->startup_logger_ = std::move(startup);
  if (pipe2(c->wake_fds_, O_NONBLOCK | O_CLOEXEC) != 0) return Errorf("pipe: {}", std::strerror(errno));
  return c;
}

const Logger& Collector::Log() const { return service_ != nullptr ? service_->Logger() : startup_logger_; }

Logger Collector::CurrentLogger() {
  std::lock_guard lock(service_mu_);
  return Log();
}

void Collector::Push(Event ev) {
  {
    std::lock_guard lock(events_mu_);
    events_.push_back(std::move(ev));
  }
  unsigned char b = 0;
  (void)!write(wake_fds_[1], &b, 1);  // a full pipe already wakes the loop
}

void Collector::Shutdown() {
  if (shutdown_requested_.exchange(true)) return;
  Push(Event{.kind = Event::Kind::Shutdown});
}

Result<Collector::Prepared> Collector::Prepare(const Context& ctx) {
  Prepared p;
  Result<Factories> f = set_.factories ? set_.factories() : Result<Factories>(Factories{});
  if (!f.ok()) return Errorf("failed to initialize factories: {}", f.error());
  p.factories = std::move(*f);
  Result<ResolvedConfig> r = config_provider_->GetWithConf(ctx, p.factories);
  if (!r.ok()) return Errorf("failed to get config: {}", r.error());
  p.resolved = std::move(*r);
  p.resolved.LogWarnings(Log());
  if (Error err = p.resolved.Validate()) return Errorf("invalid configuration: {}", err);
  if (Error err = Join(p.resolved.CheckReferences(p.factories), "\n")) {
    return Errorf("invalid configuration: {}", err);
  }
  p.resolved_map = p.resolved.conf.ToStringMap();
  p.files = FingerprintNamedFiles(p.resolved_map);
  for (const Error& err : p.resolved.CheckLoads()) p.load_failures.insert(err.Message());
  if (service::ReceiverPartialReloadEnabled()) {
    Result<ConfigFingerprint> fp = FingerprintForPartialReload(p.resolved.conf, p.resolved.config);
    if (!fp.ok()) return fp.error();
    p.fingerprint = std::move(*fp);
  }
  return p;
}

Error Collector::SetupConfigurationComponents(const Context& ctx, const Context& start) {
  SetState(CollectorState::Starting);
  Result<Prepared> p = Prepare(start);
  if (!p.ok()) return p.error();
  return Build(ctx, start, std::move(*p));
}

Error Collector::Build(const Context& ctx, const Context& start, Prepared p) {
  SetState(CollectorState::Starting);
  const Config& cfg = p.resolved.config;
  Result<cfgmap::Conf> effective = EffectiveConfig(cfg, false);
  if (!effective.ok()) return Errorf("could not marshal configuration: {}", effective.error());
  std::optional<cfgmap::Conf> unexpanded = RedactByMirroring(config_provider_->UnexpandedConf(), *effective);

  service::Settings ss = ServiceSettings(set_.build_info, p.factories, cfg);
  ss.config_snapshot = extensioncapabilities::NewConfigSnapshot(*effective, unexpanded);
  ss.module_infos = service::host::ModuleInfos{
      .receiver = ModuleInfosOf(p.factories.receiver_modules),
      .processor = ModuleInfosOf(p.factories.processor_modules),
      .exporter = ModuleInfosOf(p.factories.exporter_modules),
      .extension = ModuleInfosOf(p.factories.extension_modules),
      .connector = ModuleInfosOf(p.factories.connector_modules),
  };
  ss.async_errors = async_errors_;
  ss.sources = p.resolved.conf.Sources();
  ss.build_logger = [opts = set_.logging_options](const LoggerConfig& lc) -> Result<Logger> {
    Result<Logger> l = BuildLogger(lc);
    if (!l.ok()) return l;
    return ApplyLoggerOptions(*l, opts);
  };

  Result<std::unique_ptr<service::Service>> s = service::Service::New(start, ss, cfg.service.ToService());
  {
    std::lock_guard lock(service_mu_);
    service_ = s.ok() ? std::move(*s) : nullptr;
  }
  if (!s.ok()) return s.error();

  std::shared_ptr<Core> service_core = service_->Logger().core();
  if (startup_core_) startup_core_->SetCore(service_core);
  if (bc_) ReplayInto(bc_->TakeLogs(), *service_core);
  if (!set_.skip_setting_grpc_logger) grpclog::SetLogger(service_->Logger());

  if (Error err = service_->Start(start)) {
    Error shut = service_->Shutdown(ctx);
    return Join({err, shut}, kErrorListSeparator);
  }
  if (p.fingerprint) current_fingerprint_ = std::move(p.fingerprint);
  running_conf_ = std::move(p.resolved_map);
  running_files_ = std::move(p.files);
  running_load_failures_ = std::move(p.load_failures);
  SetState(CollectorState::Running);
  return {};
}

// Logs a reload's line, naming the files renewed since the running
// service was built ("changed_files") when any was.
void Collector::LogReload(Level level, std::string_view msg, const std::vector<ConfigPlace>& renewed,
                          const NamedFiles& next) const {
  if (renewed.empty()) {
    Log().Log(level, msg);
    return;
  }
  Log().Log(level, msg, {{"changed_files", Plain(ChangedFilesField(running_files_, next, renewed))}});
}

std::pair<bool, Error> Collector::TryPartialReceiverReload(const Context& start, Prepared& p,
                                                           const std::vector<ConfigPlace>& renewed) {
  if (!p.fingerprint) return {false, {}};
  const ConfigFingerprint* fp = &*p.fingerprint;
  const Config& cfg = p.resolved.config;
  auto is_connector = [&cfg](const component::ID& id) { return cfg.connectors.count(id) != 0; };
  if (!ReceiversOnlyChanged(*current_fingerprint_, is_connector, *fp)) return {false, {}};
  std::set<component::ID> changed;
  for (const auto& [id, h] : current_fingerprint_->receiver_hashes) {
    auto it = fp->receiver_hashes.find(id);
    if (it != fp->receiver_hashes.end() && it->second != h) changed.insert(id);
  }
  // A receiver whose file was renewed is rebuilt as if its section had
  // changed; a renewed file anywhere else rebuilds the whole service.
  for (const ConfigPlace& place : renewed) {
    component::ID id;
    if (place.size() < 2 || place[0] != "receivers" || id.UnmarshalText(place[1])) return {false, {}};
    if (current_fingerprint_->receiver_hashes.count(id) != 0 && fp->receiver_hashes.count(id) != 0) changed.insert(id);
  }
  LogReload(Level::Info, "Config updated, performing partial receiver reload", renewed, p.files);
  if (Error err = service_->UpdateReceivers(start, changed, cfg.receivers, p.factories.receivers,
                                            cfg.service.pipelines)) {
    return {true, Errorf("partial receiver reload failed: {}", err)};
  }
  current_fingerprint_ = std::move(p.fingerprint);
  running_conf_ = std::move(p.resolved_map);
  running_files_ = std::move(p.files);
  running_load_failures_ = std::move(p.load_failures);
  return {true, {}};
}

Error Collector::ReloadConfiguration(const Context& ctx, const Context& start) {
  // The new configuration is resolved and checked before the running
  // service is touched: one that does not resolve or validate leaves the
  // running pipelines as they are.
  Result<Prepared> p = Prepare(start);
  if (!p.ok()) {
    Log().Error("Config reload failed, keeping the running configuration", {ErrorField(p.error())});
    return {};
  }
  // So is a file it names that cannot be read now (removed before its
  // successor is written, a directory, a FIFO, a device, too large): the
  // new service would fail to start after the running one was stopped.
  if (Error err = UnreadableNamedFiles(running_files_, p->files)) {
    Log().Error("Config reload failed, keeping the running configuration", {ErrorField(err)});
    return {};
  }
  // And so is TLS material that reads but does not load: a certificate
  // whose key is not written yet, an empty or truncated one, a CA file of
  // garbage, by files or inline. What only the start can find (a port
  // another process holds) still fails the reload after the stop.
  std::vector<Error> unloadable;
  for (const std::string& failure : p->load_failures) {
    if (running_load_failures_.count(failure) == 0) unloadable.push_back(Error::New(failure));
  }
  if (Error err = Join(unloadable, "\n")) {
    Log().Error("Config reload failed, keeping the running configuration", {ErrorField(err)});
    return {};
  }
  // A configuration that resolves to what runs now, naming files that hold
  // what they held when the service was built, restarts nothing: every
  // pipeline goes on, no record in flight is touched. A renewed file (a
  // certificate, a token) is read again by a rebuild. A restart asked for
  // in the process (the OpAMP restart command) rebuilds anyway.
  const bool restart_requested = TakeRestartRequest();
  const std::vector<ConfigPlace> renewed = ChangedNamedFiles(running_files_, p->files);
  if (!restart_requested && service_ != nullptr && running_conf_ && renewed.empty() &&
      p->resolved_map == *running_conf_) {
    Log().Info("Config unchanged, keeping the running service");
    return {};
  }
  if (!restart_requested && service::ReceiverPartialReloadEnabled() && current_fingerprint_ && service_ != nullptr) {
    auto [handled, err] = TryPartialReceiverReload(start, *p, renewed);
    if (handled && !err) return {};
    if (handled) Log().Warn("Partial receiver reload failed, falling back to full reload", {ErrorField(err)});
  }
  LogReload(Level::Warn, "Config updated, restart service", renewed, p->files);
  SetState(CollectorState::Closing);
  // The exporters the new configuration keeps hand what they hold to their
  // successors (exporterhelper/handover.h): the new configuration is
  // checked by now, and what no successor takes is counted below.
  exporterhelper::handover::ExpectHeirs(ExportersOf(p->resolved.config));
  if (service_ != nullptr) {
    // The retiring service is stopped whatever its shutdown reports (a last
    // export of the agent's own telemetry that its endpoint refused, a
    // component that failed to close): ending the agent for it would stop
    // every pipeline for good, so the new service is built.
    if (Error err = service_->Shutdown(ctx)) {
      Log().Error("Shutting the retiring service down failed in part; the reload goes on",
                  {ErrorField(Errorf("failed to shutdown the retiring config: {}", err))});
    }
  }
  exporterhelper::handover::CloseIntake();
  Error err = Build(ctx, start, std::move(*p));
  for (const exporterhelper::handover::Unclaimed& u : exporterhelper::handover::Finish()) {
    Log().Unsampled().Error(
        "Exporting failed at reload: no exporter took what its predecessor handed over. Dropping data.",
        {{"exporter", u.key.id.String()},
         {"signal", u.key.signal},
         {"dropped_items", u.items},
         {"dropped_requests", u.requests}});
  }
  if (err) return Errorf("failed to setup configuration components: {}", err);
  return {};
}

Error Collector::WatchedReload(const Context& ctx, bool& leave, bool& finished) {
  SetupWatch watch(*this, ctx);
  Error err = ReloadConfiguration(ctx, watch.Ctx());
  if (!watch.Stop()) {
    finished = static_cast<bool>(err);
    return err;
  }
  // Asked to stop while reloading: what the reload left running is shut
  // down as after any stop; a reload that failed has shut its service down
  // already, so only the configuration provider is left.
  leave = true;
  if (!err) return {};
  finished = true;
  SetState(CollectorState::Closing);
  Error shut = config_provider_->Shutdown(ctx);
  SetState(CollectorState::Closed);
  if (shut) return Errorf("failed to shutdown config provider: {}", shut);
  return {};
}

Error Collector::ShutdownAll(const Context& ctx) {
  SetState(CollectorState::Closing);
  std::vector<Error> errs;
  if (Error err = config_provider_->Shutdown(ctx))
    errs.push_back(Errorf("failed to shutdown config provider: {}", err));
  if (service_ != nullptr) {
    if (Error err = service_->Shutdown(ctx)) errs.push_back(Errorf("failed to shutdown service after error: {}", err));
  }
  SetState(CollectorState::Closed);
  return Join(errs, kErrorListSeparator);
}

Error Collector::ShutdownOnSignal(const Context& ctx) {
  Error err = ShutdownAll(ctx);
  if (err) Log().Warn("Stopping on a signal failed in part; the stop goes on", {ErrorField(err)});
  return {};
}

Error Collector::Run(const Context& ctx) {
  if (shutdown_requested_.load()) {
    SetState(CollectorState::Closed);
    if (Error err = config_provider_->Shutdown(ctx)) return Errorf("failed to shutdown config provider: {}", err);
    return {};
  }
  // SIGHUP is taken from the start, so one that arrives while the first
  // set-up runs waits for it instead of ending the process.
  g_pending_signals.store(0);
  g_signal_fd.store(wake_fds_[1]);
  Subscribe(SIGHUP);
  // So are SIGINT and SIGTERM: one that arrives while the set-up runs (or
  // just after it announced readiness) ends the agent cleanly once the loop
  // runs, instead of killing it without a shutdown.
  if (!set_.disable_graceful_shutdown) {
    Subscribe(SIGINT);
    Subscribe(SIGTERM);
  }
  struct Unsubscribed {
    ~Unsubscribed() {
      Unsubscribe(SIGHUP);
      Unsubscribe(SIGINT);
      Unsubscribe(SIGTERM);
      g_signal_fd.store(-1);
    }
  } unsubscribe;

  Error err;
  bool interrupted = false;
  {
    SetupWatch watch(*this, ctx);
    err = SetupConfigurationComponents(ctx, watch.Ctx());
    interrupted = watch.Stop();
  }
  if (err) {
    SetState(CollectorState::Closed);
    Result<Logger> fallback = NewFallbackLogger(set_.logging_options);
    if (!fallback.ok()) return Join({err, Errorf("unable to create fallback logger: {}", fallback.error())}, "\n");
    if (bc_) ReplayInto(bc_->TakeLogs(), *fallback->core());
    // Stopped by a signal or by the caller's context while starting: the
    // failed start shut its service down already; that is a clean stop, as
    // the same stop a moment later would be, not a failure.
    if (!interrupted && !ctx.Done()) return err;
    if (Error shut = config_provider_->Shutdown(ctx)) return Errorf("failed to shutdown config provider: {}", shut);
    return {};
  }
  if (interrupted) return ShutdownOnSignal(ctx);
  // Fatal component errors and configuration change notices are forwarded
  // into the loop's events.
  auto [fwd_ctx, cancel_fwd] = Context::Background().WithCancel();
  // Threads of the whole run: one that cannot be made (a pids limit
  // reached by the start) stops the agent with that error.
  Result<std::jthread> fatal_started = StartThread("fatal-errors", [this, fc = fwd_ctx] {
    while (std::optional<Error> e = async_errors_->Take(fc)) Push(Event{.kind = Event::Kind::AsyncError, .err = *e});
  });
  Result<std::jthread> watch_started = StartThread("config-watch", [this](std::stop_token st) {
    while (std::optional<Error> e = config_provider_->Watch().Pop(st)) {
      Push(Event{.kind = Event::Kind::Watch, .err = *e});
    }
  });
  std::jthread fatal_fwd;
  std::jthread watch_fwd;
  if (fatal_started.ok()) fatal_fwd = std::move(fatal_started.value());
  if (watch_started.ok()) watch_fwd = std::move(watch_started.value());
  if (!fatal_started.ok() || !watch_started.ok()) {
    cancel_fwd();
    if (watch_fwd.joinable()) watch_fwd.request_stop();
    Error cause = !fatal_started.ok() ? fatal_started.error() : watch_started.error();
    Log().Error("Cannot run the agent", {ErrorField(cause)});
    return Join({cause, ShutdownAll(Context::Background())}, kErrorListSeparator);
  }
  struct StopForwarders {
    Context::CancelFunc cancel;
    std::jthread& a;
    std::jthread& b;
    ~StopForwarders() {
      cancel();
      b.request_stop();
      if (a.joinable()) a.join();
      if (b.joinable()) b.join();
    }
  } stop_forwarders{cancel_fwd, fatal_fwd, watch_fwd};

  std::optional<std::stop_callback<std::function<void()>>> on_done;
  on_done.emplace(ctx.StopToken(), std::function<void()>([this] {
                    unsigned char b = 0;
                    (void)!write(wake_fds_[1], &b, 1);
                  }));

  bool signalled = false;  // SIGINT or SIGTERM ended the loop
  for (;;) {
    if (ctx.Done()) {
      Error cerr = ctx.Err();
      if (cerr) {
        Log().Info("Context done, terminating process", {ErrorField(cerr)});
      } else {
        Log().Info("Context done, terminating process");
      }
      return ShutdownAll(Context::Background());
    }
    pollfd pfd{.fd = wake_fds_[0], .events = POLLIN, .revents = 0};
    int timeout = -1;
    if (auto dl = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Context::Clock::now()).count();
      timeout = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left + 1, 1 << 30)));
    }
    int n = poll(&pfd, 1, timeout);
    if (n < 0 && errno != EINTR) return Errorf("poll: {}", std::strerror(errno));
    unsigned char buf[64];
    ssize_t got = n > 0 ? read(wake_fds_[0], buf, sizeof buf) : 0;
    bool leave = false;
    for (ssize_t i = 0; i < got && !leave; ++i) {
      if (buf[i] == 0) continue;
      g_pending_signals.fetch_sub(1);
      const int sig = buf[i];
      Log().Info("Received signal from OS", {{"signal", SignalName(sig)}});
      if (sig != SIGHUP) {
        leave = signalled = true;
        break;
      }
      bool finished = false;
      Error rerr = WatchedReload(ctx, leave, finished);
      if (finished) return rerr;
      signalled = leave;
    }
    while (!leave) {
      std::optional<Event> ev;
      {
        std::lock_guard lock(events_mu_);
        if (events_.empty()) break;
        ev = std::move(events_.front());
        events_.pop_front();
      }
      switch (ev->kind) {
        case Event::Kind::Shutdown:
          Log().Info("Received shutdown request");
          leave = true;
          break;
        case Event::Kind::AsyncError:
          Log().Error("Asynchronous error received, terminating process", {ErrorField(ev->err)});
          leave = true;
          break;
        case Event::Kind::Watch:
          if (ev->err) {
            Log().Error("Config watch failed", {ErrorField(ev->err)});
            leave = true;
            break;
          }
          {
            bool finished = false;
            Error rerr = WatchedReload(ctx, leave, finished);
            if (finished) return rerr;
            signalled = leave;  // a signal came while reloading
          }
          break;
      }
    }
    if (leave) break;
  }
  return signalled ? ShutdownOnSignal(ctx) : ShutdownAll(ctx);
}

Error Collector::DryRun(const Context& ctx) {
  Error err = [&]() -> Error {
    // The start's own preparation: what it refuses is refused here, and
    // what it warns of (the decoding's warnings) is told.
    Result<Prepared> p = Prepare(ctx);
    if (!p.ok()) return p.error();
    const ResolvedConfig& r = p->resolved;
    // Then what building the service refuses of the configuration alone;
    // the components built warn here as they would at start.
    service::Settings ss = ServiceSettings(set_.build_info, p->factories, r.config);
    ss.sources = r.conf.Sources();
    service::Config sc{
        .telemetry = {}, .extensions = r.config.service.extensions, .pipelines = r.config.service.pipelines};
    return service::Service::Validate(ctx, ss, sc, startup_logger_);
  }();
  // No service logger is built: what resolving logged (unset variables)
  // goes to standard error through the fallback logger, as after a failed
  // start, whether or not the configuration is valid.
  if (bc_) {
    Result<Logger> fallback = NewFallbackLogger(set_.logging_options);
    if (fallback.ok()) ReplayInto(bc_->TakeLogs(), *fallback->core());
  }
  return err;
}

}  // namespace quarnel::tessark
