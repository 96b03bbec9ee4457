// The agent's process object. Run builds and starts a service from the
// resolved configuration, then waits: SIGHUP (or a change notice of a
// configuration source) reloads, in part when only receivers changed and
// both partial-reload gates are on; SIGINT, SIGTERM, a fatal component error,
// a failed configuration watch, a shutdown request or the end of the context
// shut everything down. DryRun is the same preparation without starting.
//
//   auto c = Collector::New(settings);
//   if (!c.ok()) return c.error();
//   return (*c)->Run(Context::Background());
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "component/component.h"
#include "service/internal/status/status.h"
#include "service/service.h"
#include "tessark/config_provider.h"
#include "tessark/factories.h"
#include "tessark/fingerprint.h"
#include "tessark/named_files.h"
#include "tessark/startup_logger.h"

namespace quarnel::tessark {

using FactoriesFunc = std::function<Result<Factories>()>;

struct CollectorSettings {
  // Called afresh at every set-up, dry run and partial-reload attempt.
  FactoriesFunc factories{};
  component::BuildInfo build_info{};
  // SIGINT and SIGTERM are left alone (SIGHUP still reloads).
  bool disable_graceful_shutdown = false;
  ConfigProviderSettings config_provider_settings{};
  std::map<std::string, std::string> provider_modules{};  // scheme → module
  std::vector<std::string> converter_modules{};
  LoggerOptions logging_options{};
  bool skip_setting_grpc_logger = false;
};

enum class CollectorState : int64_t { Starting = 0, Running = 1, Closing = 2, Closed = 3 };

class Collector {
 public:
  // The configuration provider's error unchanged.
  static Result<std::unique_ptr<Collector>> New(CollectorSettings set);
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Returns once the collector has stopped.
  Error Run(const Context& ctx);
  // The start's preparation (resolves, decodes and validates the
  // configuration), then builds the pipeline graph and orders the
  // extensions without starting anything; what resolving and building
  // logged is written to standard error.
  Error DryRun(const Context& ctx);
  CollectorState GetState() const { return static_cast<CollectorState>(state_.load()); }
  // Asks a running (or not yet running) Run to stop; callable from any
  // thread, any number of times.
  void Shutdown();

 private:
  // What a set-up needs, obtained before anything running is touched.
  struct Prepared {
    Factories factories;
    ResolvedConfig resolved;
    Plain resolved_map;  // resolved.conf.ToStringMap()
    // Taken before the service reads the files, so that a file renewed
    // while it starts is seen as changed by the next reload.
    NamedFiles files;
    std::optional<ConfigFingerprint> fingerprint;
    // What its components would fail to load (ResolvedConfig::CheckLoads),
    // by message.
    std::set<std::string> load_failures;
  };
  struct Event;
  class SetupWatch;

  explicit Collector(CollectorSettings set);
  void SetState(CollectorState s) { state_.store(static_cast<int64_t>(s)); }
  Result<Prepared> Prepare(const Context& ctx);
  // `start` is what resolving and starting run under: a child of ctx that
  // SIGINT or SIGTERM cancels while a set-up runs (SetupWatch); shutting
  // down runs under ctx.
  Error SetupConfigurationComponents(const Context& ctx, const Context& start);
  Error Build(const Context& ctx, const Context& start, Prepared p);
  Error ReloadConfiguration(const Context& ctx, const Context& start);
  // A reload under a SetupWatch. `leave`: a signal asked to stop meanwhile
  // and the service is to be shut down; `finished`: Run returns the result
  // as it is.
  Error WatchedReload(const Context& ctx, bool& leave, bool& finished);
  // Handled, and the error of the attempt, for the configuration prepared;
  // `renewed`: the places whose named file changed since the running
  // service was built.
  std::pair<bool, Error> TryPartialReceiverReload(const Context& start, Prepared& p,
                                                  const std::vector<ConfigPlace>& renewed);
  void LogReload(Level level, std::string_view msg, const std::vector<ConfigPlace>& renewed,
                 const NamedFiles& next) const;
  Error ShutdownAll(const Context& ctx);
  // ShutdownAll for a stop that SIGINT or SIGTERM asked for: a routine stop,
  // so what failed in it is logged as a warning and Run ends without error.
  Error ShutdownOnSignal(const Context& ctx);
  const Logger& Log() const;
  // Log() for another thread than Run's.
  Logger CurrentLogger();
  void Push(Event ev);

  CollectorSettings set_;
  std::unique_ptr<ConfigProvider> config_provider_;
  std::unique_ptr<service::Service> service_;
  std::mutex service_mu_;  // service_ changes under it (Run's thread reads it freely)
  std::atomic<int64_t> state_{static_cast<int64_t>(CollectorState::Starting)};
  std::atomic<bool> shutdown_requested_{false};
  std::shared_ptr<service::status::FatalErrors> async_errors_;
  std::shared_ptr<BufferedCore> bc_;
  std::shared_ptr<CollectorCore> startup_core_;
  Logger startup_logger_;
  std::optional<ConfigFingerprint> current_fingerprint_;
  // The resolved configuration of the running service and the files it
  // names: a reload that resolves to the same, with every named file as it
  // was, restarts nothing.
  std::optional<Plain> running_conf_;
  NamedFiles running_files_;
  // What the running configuration's components failed to load when it was
  // checked (load_failures of Prepared): those it runs without, not
  // reasons to keep it.
  std::set<std::string> running_load_failures_;

  // Everything that may end the wait of Run arrives here.
  std::mutex events_mu_;
  std::deque<Event> events_;
  int wake_fds_[2] = {-1, -1};
};

}  // namespace quarnel::tessark
