// The agent as a process: signals, reloads and failed starts, run on the
// test agent (tessark/testdata/test_agent.cc) over the test components,
// which record their starts and shutdowns in a file.
#include "tessark/collector.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "cfgmap/provider/envprovider.h"
#include "cfgmap/provider/fileprovider.h"
#include "cfgmap/provider/yamlprovider.h"
#include "extension/extension.h"
#include "extension/extensioncapabilities/capabilities.h"
#include "featuregate/testing/gate.h"
#include "internal/base/testing/tempdir.h"
#include "service/internal/metadata/metadata.h"
#include "tessark/testdata/test_components.h"

namespace quarnel::tessark {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

std::string Config(const std::string& endpoint, const std::string& extra_receiver = "", int64_t exporter_delay_ms = 0) {
  return "receivers:\n  testrcv:\n    endpoint: " + endpoint + "\n" + extra_receiver +
         "exporters:\n  testexp:\n    shutdown_delay_ms: " + std::to_string(exporter_delay_ms) +
         "\nservice:\n  pipelines:\n    logs:\n      receivers: [testrcv]\n      exporters: [testexp]\n";
}

// One run of the test agent with its own configuration, record and
// standard-error files.
class Agent {
 public:
  explicit Agent(const std::string& name) : tmp_("agent_" + name), dir_(tmp_.Path() + "/") {}
  ~Agent() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string ConfigPath() const { return dir_ + "config.yaml"; }
  void WriteConfig(const std::string& text) const {
    std::string tmp = ConfigPath() + ".tmp";
    std::ofstream(tmp) << text;
    std::filesystem::rename(tmp, ConfigPath());
  }
  std::string Record() const { return ReadFile(dir_ + "record"); }
  std::string Stderr() const { return ReadFile(dir_ + "stderr"); }

  void Start(std::vector<std::string> extra_args = {}) {
    std::vector<std::string> args = {TEST_AGENT_BIN, "--config=file:" + ConfigPath()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    const std::string record = dir_ + "record";
    const std::string err = dir_ + "stderr";
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 2);
      dup2(fd, 1);
      setenv("TESSARK_TEST_RECORD", record.c_str(), 1);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  // Waits (bounded) until the file holds `want` at least `times` times.
  bool WaitFor(bool in_stderr, const std::string& want, size_t times = 1) const {
    for (int i = 0; i < 1500; ++i) {
      if (Count(in_stderr ? Stderr() : Record(), want) >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void Signal(int sig) const { kill(pid_, sig); }
  // The exit status, or -1 when it ended by a signal or did not end.
  int Wait() {
    for (int i = 0; i < 1500; ++i) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

 private:
  fstest::TempDir tmp_;
  std::string dir_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

TEST(CollectorProcessTest, InterruptAndTerminateEndCleanly) {
  struct Case {
    int sig;
    std::string name;
  };
  for (const Case& c : {Case{SIGTERM, "terminated"}, Case{SIGINT, "interrupt"}}) {
    SCOPED_TRACE(c.name);
    Agent a("sig_" + c.name);
    a.WriteConfig(Config("one"));
    a.Start();
    ASSERT_TRUE(a.WaitFor(false, "start receiver testrcv endpoint=one")) << a.Stderr();
    ASSERT_TRUE(a.WaitFor(true, "Everything is ready."));
    a.Signal(c.sig);
    EXPECT_EQ(a.Wait(), 0) << a.Stderr();
    EXPECT_NE(a.Stderr().find("Received signal from OS\t{\"signal\": \"" + c.name + "\"}"), std::string::npos)
        << a.Stderr();
    EXPECT_EQ(a.Record(),
              "start exporter testexp\nstart receiver testrcv endpoint=one\nshutdown receiver testrcv\n"
              "shutdown exporter testexp\n");
  }
}

TEST(CollectorProcessTest, HangupReloadsEverythingWithThePartialGateOff) {
  Agent a("full_reload");
  a.WriteConfig(Config("one"));
  a.Start();
  ASSERT_TRUE(a.WaitFor(true, "Everything is ready.")) << a.Stderr();
  a.WriteConfig(Config("two"));
  a.Signal(SIGHUP);
  ASSERT_TRUE(a.WaitFor(false, "start receiver testrcv endpoint=two")) << a.Stderr();
  ASSERT_TRUE(a.WaitFor(true, "Everything is ready.", 2));
  EXPECT_NE(a.Stderr().find("Config updated, restart service"), std::string::npos);
  EXPECT_EQ(a.Stderr().find("partial receiver reload"), std::string::npos);
  EXPECT_EQ(Count(a.Record(), "start exporter testexp"), 2u);
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 0) << a.Stderr();
}

TEST(CollectorProcessTest, HangupRebuildsOnlyReceiversWhenBothGatesAreOn) {
  Agent a("partial_reload");
  a.WriteConfig(Config("one"));
  a.Start({"--feature-gates=service.partialReload"});
  ASSERT_TRUE(a.WaitFor(true, "Everything is ready.")) << a.Stderr();
  a.WriteConfig(Config("two"));
  a.Signal(SIGHUP);
  ASSERT_TRUE(a.WaitFor(false, "start receiver testrcv endpoint=two")) << a.Stderr();
  EXPECT_NE(a.Stderr().find("Config updated, performing partial receiver reload"), std::string::npos);
  EXPECT_EQ(a.Stderr().find("Config updated, restart service"), std::string::npos);

  // A processor's change is more than receivers: the whole service restarts.
  a.WriteConfig(Config("two") + "processors:\n  testproc:\n");
  a.Signal(SIGHUP);
  ASSERT_TRUE(a.WaitFor(true, "Config updated, restart service")) << a.Stderr();
  ASSERT_TRUE(a.WaitFor(false, "start exporter testexp", 2));
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 0) << a.Stderr();
  EXPECT_EQ(a.Record(),
            "start exporter testexp\nstart receiver testrcv endpoint=one\nshutdown receiver testrcv\n"
            "start receiver testrcv endpoint=two\nshutdown receiver testrcv\nshutdown exporter testexp\n"
            "start exporter testexp\nstart receiver testrcv endpoint=two\nshutdown receiver testrcv\n"
            "shutdown exporter testexp\n");
}

// A configuration that no longer resolves or validates is refused before the
// running service is touched; the agent keeps running on the old one.
TEST(CollectorProcessTest, HangupWithAnInvalidConfigurationKeepsThePipelines) {
  Agent a("invalid_reload");
  a.WriteConfig(Config("one"));
  a.Start();
  ASSERT_TRUE(a.WaitFor(true, "Everything is ready.")) << a.Stderr();
  a.WriteConfig(Config("one") + "  extensions: [missing]\n");
  a.Signal(SIGHUP);
  ASSERT_TRUE(a.WaitFor(true, "Config reload failed, keeping the running configuration")) << a.Stderr();
  EXPECT_NE(a.Stderr().find("references extension \\\"missing\\\" which is not configured"), std::string::npos)
      << a.Stderr();
  a.WriteConfig("receivers: [");
  a.Signal(SIGHUP);
  ASSERT_TRUE(a.WaitFor(true, "Config reload failed, keeping the running configuration", 2)) << a.Stderr();
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 0) << a.Stderr();
  EXPECT_EQ(Count(a.Record(), "start"), 2u) << a.Record();
}

// A reload that fails after the old service was stopped ends the process
// with status 1.
TEST(CollectorProcessTest, ReloadFailingAfterTheOldServiceStoppedExitsOne) {
  Agent a("failed_reload");
  a.WriteConfig(Config("one"));
  a.Start();
  ASSERT_TRUE(a.WaitFor(true, "Everything is ready.")) << a.Stderr();
  std::string cfg = Config("two", "  testrcv/bad:\n    fail_start: true\n");
  cfg.replace(cfg.find("[testrcv]"), 9, "[testrcv, testrcv/bad]");
  a.WriteConfig(cfg);
  a.Signal(SIGHUP);
  EXPECT_EQ(a.Wait(), 1) << a.Stderr();
  EXPECT_NE(a.Stderr().find("Error: failed to setup configuration components: cannot start pipelines: failed to start "
                            "\"testrcv/bad\" receiver: receiver testrcv/bad refused to start"),
            std::string::npos)
      << a.Stderr();
}

// Signals that arrive while the agent shuts down wait in the subscription
// (three at most, further ones dropped) and do not cut the shutdown short.
TEST(CollectorProcessTest, SignalsDuringShutdownDoNotInterruptIt) {
  Agent a("shutdown_signals");
  a.WriteConfig(Config("one", "", 1500));
  a.Start();
  ASSERT_TRUE(a.WaitFor(true, "Everything is ready.")) << a.Stderr();
  a.Signal(SIGTERM);
  ASSERT_TRUE(a.WaitFor(true, "Starting shutdown...")) << a.Stderr();
  a.Signal(SIGTERM);
  a.Signal(SIGINT);
  a.Signal(SIGTERM);
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 0) << a.Stderr();
  EXPECT_NE(a.Record().find("shutdown exporter testexp"), std::string::npos);
  EXPECT_EQ(Count(a.Stderr(), "Received signal from OS"), 1u);
}

// A failed first start shows what was logged before it on standard error,
// in console form, followed by the error.
TEST(CollectorProcessTest, FailedStartWritesTheBufferedLogToStandardError) {
  Agent a("failed_start");
  a.WriteConfig(Config("${env:TESSARK_SURELY_UNSET_VARIABLE}") + "  extensions: [nope]\n");
  a.Start();
  EXPECT_EQ(a.Wait(), 1);
  const std::string err = a.Stderr();
  // The provider's warning keeps its caller through the buffer.
  EXPECT_NE(err.find("\twarn\tprovider/envprovider.cc:"), std::string::npos) << err;
  EXPECT_NE(err.find("\tConfiguration references unset environment variable\t{\"name\": "
                     "\"TESSARK_SURELY_UNSET_VARIABLE\"}"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Error: invalid configuration: file:" + a.ConfigPath() +
                     ": service::extensions: references extension \"nope\" which is not configured"),
            std::string::npos)
      << err;
  EXPECT_EQ(a.Record(), "");
}

// Lines logged before the service existed are replayed into its log with
// the caller they were logged with, like every line of that log.
TEST(CollectorProcessTest, BufferedLinesReachTheServiceLogWithTheirCaller) {
  Agent a("replayed_caller");
  a.WriteConfig(Config("x${env:TESSARK_SURELY_UNSET_VARIABLE}"));
  a.Start();
  ASSERT_TRUE(a.WaitFor(true, "Everything is ready.")) << a.Stderr();
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 0) << a.Stderr();
  std::istringstream lines(a.Stderr());
  std::string warned;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Configuration references unset environment variable") != std::string::npos) warned = line;
  }
  // time, level, caller, message, fields
  std::vector<std::string> cols;
  std::istringstream tabs(warned);
  for (std::string col; std::getline(tabs, col, '\t');) cols.push_back(col);
  ASSERT_EQ(cols.size(), 5u) << a.Stderr();
  EXPECT_EQ(cols[1], "warn");
  EXPECT_EQ(cols[2].rfind("provider/envprovider.cc:", 0), 0u) << warned;
  EXPECT_EQ(cols[4], "{\"name\": \"TESSARK_SURELY_UNSET_VARIABLE\"}");
}

// SIGHUP is taken from the start: one that arrives while the first set-up
// runs is handled once the service is up, instead of ending the process.
TEST(CollectorProcessTest, HangupDuringTheFirstSetupIsQueued) {
  Agent a("early_hangup");
  std::string cfg = Config("one");
  cfg.replace(cfg.find("    endpoint: one\n"), 18, "    endpoint: one\n    start_delay_ms: 300\n");
  a.WriteConfig(cfg);
  a.Start();
  ASSERT_TRUE(a.WaitFor(false, "starting receiver testrcv")) << a.Stderr();
  a.Signal(SIGHUP);
  ASSERT_TRUE(a.WaitFor(true, "Config unchanged, keeping the running service")) << a.Stderr();
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 0) << a.Stderr();
  EXPECT_EQ(Count(a.Record(), "start receiver testrcv endpoint=one"), 1u) << a.Record();
}

// A reload that resolves to the configuration that runs stops and starts
// nothing, with the partial-reload gates on or off; the next change is
// applied as ever.
TEST(CollectorProcessTest, HangupWithAnUnchangedConfigurationRestartsNothing) {
  for (bool partial : {false, true}) {
    SCOPED_TRACE(partial ? "partial reload" : "full reload");
    Agent a(partial ? "unchanged_partial" : "unchanged_full");
    a.WriteConfig(Config("one"));
    a.Start(partial ? std::vector<std::string>{"--feature-gates=service.partialReload"} : std::vector<std::string>{});
    ASSERT_TRUE(a.WaitFor(true, "Everything is ready.")) << a.Stderr();
    a.Signal(SIGHUP);
    ASSERT_TRUE(a.WaitFor(true, "Config unchanged, keeping the running service")) << a.Stderr();
    a.WriteConfig(Config("two"));
    a.Signal(SIGHUP);
    ASSERT_TRUE(a.WaitFor(false, "start receiver testrcv endpoint=two")) << a.Stderr();
    a.Signal(SIGHUP);
    ASSERT_TRUE(a.WaitFor(true, "Config unchanged, keeping the running service", 2)) << a.Stderr();
    a.Signal(SIGTERM);
    EXPECT_EQ(a.Wait(), 0) << a.Stderr();
    EXPECT_EQ(Count(a.Stderr(), "Config updated, restart service"), partial ? 0u : 1u) << a.Stderr();
    EXPECT_EQ(Count(a.Record(), "start receiver testrcv"), 2u) << a.Record();
    EXPECT_EQ(Count(a.Record(), "start exporter testexp"), partial ? 1u : 2u) << a.Record();
  }
}

// A component's fatal error ends the agent through an orderly shutdown.
TEST(CollectorProcessTest, FatalComponentErrorShutsDown) {
  Agent a("fatal");
  std::string cfg = Config("one");
  cfg.replace(cfg.find("    endpoint: one\n"), 18, "    endpoint: one\n    fatal_after_start: true\n");
  a.WriteConfig(cfg);
  a.Start();
  EXPECT_EQ(a.Wait(), 0) << a.Stderr();
  EXPECT_NE(a.Stderr().find("Asynchronous error received, terminating process\t{\"error\": \"receiver testrcv lost its "
                            "port\"}"),
            std::string::npos)
      << a.Stderr();
  EXPECT_NE(a.Record().find("shutdown exporter testexp"), std::string::npos);
}

// In process: a shutdown request made before Run builds nothing.
TEST(CollectorTest, ShutdownBeforeRunBuildsNothing) {
  CollectorSettings set;
  set.factories = testing::TestFactories;
  set.config_provider_settings.resolver_settings.provider_factories = {cfgmap::yamlprovider::NewFactory()};
  set.config_provider_settings.resolver_settings.uris = {"yaml:receivers: {testrcv: }"};
  Result<std::unique_ptr<Collector>> c = Collector::New(set);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ((*c)->GetState(), CollectorState::Starting);
  (*c)->Shutdown();
  EXPECT_FALSE((*c)->Run(Context::Background()));
  EXPECT_EQ((*c)->GetState(), CollectorState::Closed);
}

TEST(CollectorTest, DryRunValidatesWithoutStarting) {
  CollectorSettings set;
  set.factories = testing::TestFactories;
  set.config_provider_settings.resolver_settings.provider_factories = {cfgmap::yamlprovider::NewFactory()};
  set.config_provider_settings.resolver_settings.uris = {
      "yaml:receivers: {testrcv: }", "yaml:exporters: {testexp: }",
      "yaml:service: {pipelines: {logs: {receivers: [testrcv], exporters: [testexp]}}}"};
  Result<std::unique_ptr<Collector>> c = Collector::New(set);
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE((*c)->DryRun(Context::Background()));
  EXPECT_EQ((*c)->GetState(), CollectorState::Starting);

  set.factories = [] { return Result<Factories>(Error::New("no table")); };
  Result<std::unique_ptr<Collector>> broken = Collector::New(set);
  ASSERT_TRUE(broken.ok());
  EXPECT_EQ((*broken)->DryRun(Context::Background()).Message(), "failed to initialize factories: no table");
}

// A pipeline fault found only by building the graph names the source of
// the key it concerns, in the dry run and in a run: the pipeline list of a
// connector or of an exporter without the pipeline's signal, written by a
// file a, a later file b or a --set source.
TEST(CollectorTest, PipelineFaultsNameTheSourceOfTheirKey) {
  const featuregate::testing::ScopedGate profiles(service::metadata::ProfilesSupportGate(), true);
  fstest::TempDir tmp("pipeline_fault_sources");
  const std::string a = "file:" + tmp.Path() + "/a.yaml";
  const std::string b = "file:" + tmp.Path() + "/b.yaml";
  const std::string components = "receivers: {testrcv: }\nexporters: {testexp: }\nconnectors: {testconn: }\n";
  struct Case {
    std::string name;
    std::string a, b;  // file contents; b empty: not used
    std::string set;   // a --set source; empty: none
    std::string want;  // after "failed to build pipelines: "
  };
  const std::vector<Case> cases = {
      {"a connector only exported to, by the later file",
       components + "service: {pipelines: {logs: {receivers: [testrcv], exporters: [testexp]}}}\n",
       "service: {pipelines: {logs: {exporters: [testconn]}}}\n", "",
       b + ": connector \"testconn\" used as exporter in [logs] pipeline but not used in any supported receiver "
           "pipeline"},
      {"a connector only received from, by the first file",
       components + "service: {pipelines: {traces: {receivers: [testconn], exporters: [testexp]}}}\n",
       "exporters: {testexp: {endpoint: b}}\n", "",
       a + ": connector \"testconn\" used as receiver in [traces] pipeline but not used in any supported exporter "
           "pipeline"},
      {"an exporter without the signal, in a --set pipeline",
       components + "service: {pipelines: {logs: {receivers: [testrcv], exporters: [testexp]}}}\n", "",
       "yaml:service::pipelines::profiles: {receivers: [testrcv], exporters: [testexp]}",
       "yaml:service::pipelines::profiles: {receivers: [testrcv], exporters: [testexp]}: failed to create "
       "\"testexp\" exporter for data type \"profiles\": telemetry type is not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(tmp.Path() + "/a.yaml") << c.a;
    CollectorSettings set;
    set.factories = testing::TestFactories;
    set.skip_setting_grpc_logger = true;
    set.config_provider_settings.resolver_settings.provider_factories = {cfgmap::fileprovider::NewFactory(),
                                                                         cfgmap::yamlprovider::NewFactory()};
    set.config_provider_settings.resolver_settings.uris = {a};
    if (!c.b.empty()) {
      std::ofstream(tmp.Path() + "/b.yaml") << c.b;
      set.config_provider_settings.resolver_settings.uris.push_back(b);
    }
    if (!c.set.empty()) set.config_provider_settings.resolver_settings.uris.push_back(c.set);
    Result<std::unique_ptr<Collector>> dry = Collector::New(set);
    ASSERT_TRUE(dry.ok());
    EXPECT_EQ((*dry)->DryRun(Context::Background()).Message(), "failed to build pipelines: " + c.want);
    Result<std::unique_ptr<Collector>> run = Collector::New(set);
    ASSERT_TRUE(run.ok());
    const std::string ran = (*run)->Run(Context::Background()).Message();
    EXPECT_NE(ran.find("failed to build pipelines: " + c.want), std::string::npos) << ran;
  }
}

// A collector over `uris` (yaml: sources of the test components) run with
// an observed logger until `message` is logged, when its context is
// cancelled: what Run returned, the state after, and what was logged.
struct CancelledRun {
  Error err;
  CollectorState state = CollectorState::Starting;
  std::shared_ptr<ObserverCore> obs = std::make_shared<ObserverCore>(Level::Debug);
};
CancelledRun RunCancelledAt(std::vector<std::string> uris, const std::string& message) {
  CancelledRun run;
  CollectorSettings set;
  set.factories = testing::TestFactories;
  set.config_provider_settings.resolver_settings.provider_factories = {cfgmap::yamlprovider::NewFactory()};
  set.config_provider_settings.resolver_settings.uris = std::move(uris);
  set.logging_options = {[obs = run.obs](const Logger& l) {
    return l.WithCore(std::make_shared<TeeCore>(std::vector<std::shared_ptr<Core>>{l.core(), obs}));
  }};
  set.skip_setting_grpc_logger = true;
  Result<std::unique_ptr<Collector>> c = Collector::New(set);
  if (!c.ok()) {
    run.err = c.error();
    return run;
  }
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread stopper([&, cancel = cancel] {
    for (int i = 0; i < 1500 && run.obs->WithMessage(message).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancel();
  });
  run.err = (*c)->Run(ctx);
  stopper.join();
  run.state = (*c)->GetState();
  return run;
}

// Logger options reach the service logger; the start-up entries are
// replayed into it; a cancelled context ends Run through shutdown.
TEST(CollectorTest, ContextEndStopsAndLoggerOptionsApply) {
  const CancelledRun run = RunCancelledAt({"yaml:receivers: {testrcv: }", "yaml:exporters: {testexp: }",
                                           "yaml:service: {pipelines: {logs: {receivers: [testrcv], exporters: "
                                           "[testexp]}}}"},
                                          "Everything is ready. Begin running and processing data.");
  EXPECT_FALSE(run.err) << run.err.Message();
  EXPECT_EQ(run.state, CollectorState::Closed);
  std::vector<ObserverCore::Logged> done = run.obs->WithMessage("Context done, terminating process");
  ASSERT_EQ(done.size(), 1u);
  ASSERT_NE(done[0].Find("error"), nullptr);
  EXPECT_EQ(*done[0].Find("error"), Plain("context canceled"));
}

// The same end while the receivers are starting is the same clean stop: the
// start is cut short, nothing is left running and Run reports no failure.
TEST(CollectorTest, ContextEndDuringTheStartIsACleanStop) {
  const CancelledRun run = RunCancelledAt(
      {"yaml:receivers: {testrcv/a: {start_delay_ms: 300}, testrcv/b: {start_delay_ms: 300}}",
       "yaml:exporters: {testexp: }",
       "yaml:service: {pipelines: {logs: {receivers: [testrcv/a, testrcv/b], exporters: [testexp]}}}"},
      "Starting ...");
  EXPECT_FALSE(run.err) << run.err.Message();
  EXPECT_EQ(run.state, CollectorState::Closed);
  EXPECT_TRUE(run.obs->WithMessage("Everything is ready. Begin running and processing data.").empty());
}

// An extension that keeps the configuration snapshot it is handed.
class SnapshotExtension final : public extension::Extension, public extensioncapabilities::ConfigSnapshotWatcher {
 public:
  struct Seen {
    std::mutex mu;
    std::shared_ptr<const extensioncapabilities::ConfigSnapshot> snapshot;
    std::shared_ptr<const extensioncapabilities::ConfigSnapshot> Get() {
      std::lock_guard lock(mu);
      return snapshot;
    }
  };
  explicit SnapshotExtension(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return {}; }
  Error Shutdown(const Context&) override { return {}; }
  Error NotifyConfigSnapshot(const Context&,
                             std::shared_ptr<const extensioncapabilities::ConfigSnapshot> snapshot) override {
    std::lock_guard lock(seen_->mu);
    seen_->snapshot = std::move(snapshot);
    return {};
  }

 private:
  std::shared_ptr<Seen> seen_;
};

// The value at a path of nested maps; null when absent.
const Plain* At(const Plain& root, std::initializer_list<std::string_view> path) {
  const Plain* p = &root;
  for (std::string_view key : path) {
    if (p == nullptr || !p->IsMap()) return nullptr;
    p = p->Find(key);
  }
  return p;
}

std::string TextAt(const Plain& root, std::initializer_list<std::string_view> path) {
  const Plain* p = At(root, path);
  return p != nullptr && p->IsString() ? p->AsString() : "<absent or not text>";
}

// Every text anywhere in the value, keys included.
void Texts(const Plain& p, std::vector<std::string>& out) {
  if (p.IsString()) out.push_back(p.AsString());
  if (p.IsList()) {
    for (const Plain& e : p.AsList()) Texts(e, out);
  }
  if (p.IsMap()) {
    for (const auto& [k, v] : p.AsMap()) {
      out.push_back(k);
      Texts(v, out);
    }
  }
}

// A configuration file with a password in a URL, an opaque key, a literal
// header and one taken from the environment: the extension sees both forms
// of it with the secrets masked and everything else as written.
TEST(CollectorTest, ExtensionsReceiveTheConfigurationWithSecretsMasked) {
  ASSERT_EQ(::setenv("SNAPSHOT_TEST_TOKEN", "token-from-env", 1), 0);
  const fstest::TempDir dir("snapshot");
  const std::string file = dir / "config.yaml";
  std::ofstream(file) << R"(receivers:
  testrcv:
    endpoint: receiver.example:1234
    ratio: 0.25
exporters:
  testexp:
    endpoint: https://user:pw-in-url@collector.example:4318/v1/logs
    api_key: opaque-api-key
    headers:
      X-Tenant: header-secret
      X-Token: ${env:SNAPSHOT_TEST_TOKEN}
extensions:
  snapshot:
service:
  extensions: [snapshot]
  pipelines:
    logs:
      receivers: [testrcv]
      exporters: [testexp]
)";

  auto seen = std::make_shared<SnapshotExtension::Seen>();
  CollectorSettings set;
  set.factories = [seen]() -> Result<Factories> {
    Result<Factories> f = testing::TestFactories();
    if (!f.ok()) return f;
    component::Type type = component::MustNewType("snapshot");
    f->extensions[type] = extension::NewFactory(
        type, {[] { return component::NewConfig(component::NoSettings{}); }},
        [seen](const Context&, const extension::Settings&,
               std::shared_ptr<component::Config>) -> Result<std::shared_ptr<extension::Extension>> {
          return std::shared_ptr<extension::Extension>(std::make_shared<SnapshotExtension>(seen));
        },
        component::StabilityLevel::Beta);
    return f;
  };
  set.config_provider_settings.resolver_settings.provider_factories = {cfgmap::fileprovider::NewFactory(),
                                                                       cfgmap::envprovider::NewFactory()};
  set.config_provider_settings.resolver_settings.uris = {"file:" + file};
  set.skip_setting_grpc_logger = true;
  Result<std::unique_ptr<Collector>> c = Collector::New(set);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread stopper([&, cancel = cancel] {
    for (int i = 0; i < 1500 && seen->Get() == nullptr; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel();
  });
  Error err = (*c)->Run(ctx);
  stopper.join();
  EXPECT_FALSE(err) << err.Message();
  auto snapshot = seen->Get();
  ASSERT_NE(snapshot, nullptr);
  std::optional<cfgmap::Conf> unexpanded = snapshot->Unexpanded();
  std::optional<cfgmap::Conf> effective = snapshot->Effective();
  ASSERT_TRUE(unexpanded.has_value());
  ASSERT_TRUE(effective.has_value());

  // As written: the secrets masked, a whole reference left as it is (it
  // names where the value comes from, not the value).
  const Plain as_written = unexpanded->ToStringMap();
  EXPECT_EQ(TextAt(as_written, {"exporters", "testexp", "endpoint"}),
            "https://user:xxxxx@collector.example:4318/v1/logs");
  EXPECT_EQ(TextAt(as_written, {"exporters", "testexp", "api_key"}), "[REDACTED]");
  EXPECT_EQ(TextAt(as_written, {"exporters", "testexp", "headers", "X-Tenant"}), "[REDACTED]");
  EXPECT_EQ(TextAt(as_written, {"exporters", "testexp", "headers", "X-Token"}), "${env:SNAPSHOT_TEST_TOKEN}");
  EXPECT_EQ(TextAt(as_written, {"receivers", "testrcv", "endpoint"}), "receiver.example:1234");
  const Plain* ratio = At(as_written, {"receivers", "testrcv", "ratio"});
  ASSERT_NE(ratio, nullptr);
  EXPECT_EQ(*ratio, Plain(0.25));
  ASSERT_NE(At(as_written, {"extensions", "snapshot"}), nullptr);
  EXPECT_EQ(*At(as_written, {"service", "extensions"}), Plain(Plain::List{"snapshot"}));
  EXPECT_EQ(*At(as_written, {"service", "pipelines", "logs", "receivers"}), Plain(Plain::List{"testrcv"}));
  EXPECT_EQ(*At(as_written, {"service", "pipelines", "logs", "exporters"}), Plain(Plain::List{"testexp"}));

  // Decoded: the same masking, the expanded header value hidden as well.
  const Plain decoded = effective->ToStringMap();
  EXPECT_EQ(TextAt(decoded, {"exporters", "testexp", "endpoint"}), "https://user:xxxxx@collector.example:4318/v1/logs");
  EXPECT_EQ(TextAt(decoded, {"exporters", "testexp", "api_key"}), "[REDACTED]");
  EXPECT_EQ(TextAt(decoded, {"receivers", "testrcv", "endpoint"}), "receiver.example:1234");
  EXPECT_EQ(*At(decoded, {"service", "pipelines", "logs", "exporters"}), Plain(Plain::List{"testexp"}));

  for (const Plain* form : {&as_written, &decoded}) {
    std::vector<std::string> texts;
    Texts(*form, texts);
    EXPECT_NE(std::find(texts.begin(), texts.end(), "X-Tenant"), texts.end());
    for (const std::string& t : texts) {
      for (const char* secret : {"pw-in-url", "opaque-api-key", "header-secret", "token-from-env"}) {
        EXPECT_EQ(t.find(secret), std::string::npos)
            << t << " in " << (form == &as_written ? "unexpanded" : "effective");
      }
    }
  }
}

}  // namespace
}  // namespace quarnel::tessark
