/*
 * Drives a Service through New, Start, UpdateReceivers and Shutdown with stub components, and
 * judges it mostly by one shared journal. The stubs, the log core, the test extension and the
 * telemetry hooks append their steps to it, so comparing the journal proves the order across them.
 * Fixture holds a working configuration; a test alters it or names steps in fail, and then calls
 * New. Most tests clear the journal between phases to look at one call alone. The last one adds
 * reader threads that fetch a page while the control thread swaps receivers.
 */
#include "service/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "featuregate/testing/gate.h"
#include "service/internal/metadata/metadata.h"
#include "service/internal/testutil/items.h"
#include "service/internal/testutil/stubs.h"

namespace quarnel::service {
namespace {

using namespace testutil;  // NOLINT
using componentstatus::Status;
using featuregate::testing::ScopedGate;

// A malformed literal is reported as a test failure, but the function carries on and returns
// whatever the id then holds.
component::ID C(std::string_view text) {
  component::ID id;
  EXPECT_FALSE(id.UnmarshalText(text));
  return id;
}
pipeline::ID P(std::string_view text) {
  pipeline::ID id;
  EXPECT_FALSE(id.UnmarshalText(text));
  return id;
}

// Writes "log <message>" to the journal and keeps every entry.
class JournalCore final : public Core {
 public:
  // The journal is the one the stubs write to, so log lines and component steps stand in a single
  // sequence.
  explicit JournalCore(std::shared_ptr<Journal> j) : j_(std::move(j)) {}
  bool Enabled(Level) const override { return true; }
  void Write(const Entry& e, const Fields& fields) override {
    // The journal gets the message alone; level and fields stay in entries, where Fixture::Logged
    // looks for them.
    j_->events.push_back("log " + e.message);
    entries.push_back({e, fields});
  }
  struct Logged {
    Entry entry;
    Fields fields;
    // Takes the first field with the key. A value that is not a string is read as an integer, so a
    // number comes back as its digits. A missing key gives a visible marker, which makes a failed
    // comparison easy to read.
    std::string Get(std::string_view key) const {
      for (const auto& f : fields)
        if (f.key == key) return f.value.IsString() ? f.value.AsString() : std::to_string(f.value.AsInt());
      return "<absent>";
    }
  };
  std::vector<Logged> entries;

 private:
  std::shared_ptr<Journal> j_;
};

// An extension that watches pipelines, configuration snapshots and status.
class WatchingExtension final : public extension::Extension,
                                public extensioncapabilities::PipelineWatcher,
                                public extensioncapabilities::ConfigSnapshotWatcher,
                                public componentstatus::Watcher {
 public:
  // Keeps a pointer to the fixture's map, not a copy, so a failure added after the extension was
  // created still takes effect.
  WatchingExtension(std::shared_ptr<Journal> j, const std::map<std::string, std::string>* fail)
      : j_(std::move(j)), fail_(fail) {}
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return Step("ext start"); }
  Error Shutdown(const Context&) override { return Step("ext stop"); }
  Error Ready() override { return Step("ext ready"); }
  Error NotReady() override { return Step("ext notready"); }
  Error NotifyConfigSnapshot(const Context&, std::shared_ptr<const extensioncapabilities::ConfigSnapshot>) override {
    return Step("ext snapshot");
  }
  void ComponentStatusChanged(const componentstatus::InstanceID& src, const componentstatus::Event& ev) override {
    // Other status changes are left out: they would add entries to the journals that the ordering
    // tests compare exactly.
    if (ev.Status() == Status::StatusRecoverableError || ev.Status() == Status::StatusFatalError) {
      j_->events.push_back("ext status " + src.ComponentID().String() + " " + ev.Err().Message());
    }
  }

 private:
  // The step is recorded before its failure is looked up, so a failing step appears in the journal
  // too.
  Error Step(const std::string& step) {
    j_->events.push_back(step);
    auto it = fail_->find(step);
    return it == fail_->end() ? Error() : Error::New(it->second);
  }
  std::shared_ptr<Journal> j_;
  const std::map<std::string, std::string>* fail_;
};

// The factories and hooks capture this, and the extension points at fail. A Fixture must therefore
// stay where it was built, neither copied nor moved, and outlive its service; declaring it before
// the service gives the right order of destruction.
struct Fixture {
  std::shared_ptr<Journal> j = std::make_shared<Journal>();
  std::shared_ptr<Made> made = std::make_shared<Made>();
  std::shared_ptr<JournalCore> core = std::make_shared<JournalCore>(j);
  // Steps that fail, with their error text: "resource", "logger", "meter",
  // "tracer", "shutdown tracer", "shutdown meter", "shutdown logger" and the
  // extension's steps ("ext start", "ext snapshot" ...).
  std::map<std::string, std::string> fail;
  std::shared_ptr<status::FatalErrors> fatal = std::make_shared<status::FatalErrors>();
  // One entry for each telemetry hook that got past its Step, in call order; a failing hook
  // returns before it adds its own.
  std::vector<std::string> schema_urls_seen;
  Settings set;
  Config cfg;

  Fixture() {
    auto ec = std::make_shared<EmptyConfig>();
    set.build_info = {.command = "quarnel", .description = "test agent", .version = "1.2.3"};
    // r2 is configured but stands in no pipeline at first; the reload tests swap it in for r.
    set.receiver_configs = {{C("r"), ec}, {C("r2"), ec}};
    set.receiver_factories = {{component::MustNewType("r"), ReceiverFactory("r", j, made)},
                              {component::MustNewType("r2"), ReceiverFactory("r2", j, made)}};
    set.processor_configs = {{C("p"), ec}};
    set.processor_factories = {{component::MustNewType("p"), ProcessorFactory("p", false, 0, j, made)}};
    set.exporter_configs = {{C("e"), ec}};
    set.exporter_factories = {{component::MustNewType("e"), ExporterFactory("e", false, j, made)}};
    set.extension_configs = {{C("x"), ec}};
    set.extension_factories = {{component::MustNewType("x"),
                                extension::NewFactory(
                                    component::MustNewType("x"), Cfg(),
                                    [this](const Context&, const extension::Settings&,
                                           component::ConfigPtr) -> Result<std::shared_ptr<extension::Extension>> {
                                      // Creation is journaled apart from "ext start", which shows
                                      // how far New came before it failed.
                                      j->events.push_back("ext create");
                                      if (fail.count("ext create")) return Error::New(fail.at("ext create"));
                                      return std::shared_ptr<extension::Extension>(
                                          std::make_shared<WatchingExtension>(j, &fail));
                                    },
                                    component::StabilityLevel::Beta)}};
    set.module_infos.receiver[component::MustNewType("r")] = {.builder_ref = "example.org/receivers/r v1.0.0"};
    set.async_errors = fatal;
    set.telemetry_factory = selftelemetry::NewFactory(
        Cfg(),
        {.create_resource = [this](const Context&, const selftelemetry::Settings& s,
                                   const component::ConfigPtr&) -> Result<selftelemetry::CreatedResource> {
           if (Error err = Step("resource")) return err;
           schema_urls_seen.push_back(s.schema_url);
           // The logger, meter and tracer hooks are expected to receive this URL, while the
           // resource hook itself sees an empty one.
           return selftelemetry::CreatedResource{.resource = component::TelemetrySettings{}.resource,
                                                 .schema_url = "https://example.org/schema/1"};
         },
         .create_logger = [this](const Context&, const selftelemetry::LoggerSettings& s,
                                 const component::ConfigPtr&) -> Result<selftelemetry::CreatedLogger> {
           if (Error err = Step("logger")) return err;
           schema_urls_seen.push_back(s.schema_url);
           // The callback goes through Step, so the shutdown is journaled and can be made to fail
           // with the key "shutdown logger". The meter and tracer providers below follow the same
           // pattern.
           return selftelemetry::CreatedLogger{.logger = Logger(core),
                                               .shutdown = [this](const Context&) { return Step("shutdown logger"); }};
         },
         .create_meter_provider =
             [this](const Context&, const selftelemetry::MeterSettings& s,
                    const component::ConfigPtr&) -> Result<std::shared_ptr<selftelemetry::MeterProvider>> {
           if (Error err = Step("meter")) return err;
           schema_urls_seen.push_back(s.schema_url);
           EXPECT_TRUE(s.default_views);
           return selftelemetry::NewNoopMeterProvider([this](const Context&) { return Step("shutdown meter"); });
         },
         .create_tracer_provider =
             [this](const Context&, const selftelemetry::TracerSettings& s,
                    const component::ConfigPtr&) -> Result<std::shared_ptr<selftelemetry::TracerProvider>> {
           if (Error err = Step("tracer")) return err;
           schema_urls_seen.push_back(s.schema_url);
           return selftelemetry::NewNoopTracerProvider([this](const Context&) { return Step("shutdown tracer"); });
         }});
    cfg.extensions = {C("x")};
    cfg.pipelines = {{P("logs"), Pipe({"r"}, {"p"}, {"e"})}};
  }

  // Works like the extension's own Step and reads the same map, so a single key makes a step fail
  // whichever side runs it.
  Error Step(const std::string& step) {
    j->events.push_back(step);
    auto it = fail.find(step);
    return it == fail.end() ? Error() : Error::New(it->second);
  }

  static pipelines::PipelineConfig Pipe(std::vector<std::string> r, std::vector<std::string> p,
                                        std::vector<std::string> e) {
    pipelines::PipelineConfig pc;
    for (auto& s : r) pc.receivers.push_back(C(s));
    for (auto& s : p) pc.processors.push_back(C(s));
    for (auto& s : e) pc.exporters.push_back(C(s));
    return pc;
  }

  // set and cfg are passed as they stand at the call, so a test edits them first. The entries of
  // fail are looked up when each step runs and may still be added after New.
  Result<std::unique_ptr<Service>> New() { return Service::New(Context::Background(), set, cfg); }
  // Finds the first entry with exactly this message, or null. The pointer goes into core->entries
  // and can dangle once another line is logged, so read it before calling the service again.
  const JournalCore::Logged* Logged(std::string_view msg) const {
    for (const auto& e : core->entries)
      if (e.entry.message == msg) return &e;
    return nullptr;
  }
};

// The journal without log lines, except the named ones.
std::vector<std::string> Keep(const std::vector<std::string>& events, std::set<std::string> logs) {
  // Calling rfind with position 0 is a prefix test. The names in logs carry the prefix as well:
  // "log Shutdown complete." keeps that line, "Shutdown complete." would keep nothing.
  std::vector<std::string> out;
  for (const auto& e : events)
    if (e.rfind("log ", 0) != 0 || logs.count(e)) out.push_back(e);
  return out;
}

// Each case fails a later step of New, so the expected journal grows: the steps taken, then the
// shutdowns of what was made, newest first. The logger goes last because it still has to write the
// failure.
TEST(Service, NewFailuresShutDownWhatExistsInReverseOrder) {
  struct Case {
    std::string failing;
    std::string err;
    std::vector<std::string> journal;
  };
  const std::vector<Case> cases = {
      {"resource", "failed to create resource: no host name", {"resource"}},
      {"logger", "failed to create logger: no host name", {"resource", "logger"}},
      // The logger exists: it says why and is shut down; no tracer is made.
      {"meter",
       "failed to create meter provider: no host name",
       {"resource", "logger", "meter", "log error found during service initialization", "shutdown logger"}},
      {"tracer",
       "failed to create tracer provider: no host name",
       {"resource", "logger", "meter", "tracer", "shutdown meter", "log error found during service initialization",
        "shutdown logger"}},
      // The graph is built before the extensions are made.
      {"ext create",
       "failed to build extensions: failed to create extension \"x\": no host name",
       {"resource", "logger", "meter", "tracer", "ext create", "shutdown tracer", "shutdown meter",
        "log error found during service initialization", "shutdown logger"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    Fixture f;
    f.fail[c.failing] = "no host name";
    auto s = f.New();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), c.err);
    // Other log lines are dropped, so a new message elsewhere in New does not upset the
    // comparison.
    std::vector<std::string> got = Keep(f.j->events, {"log error found during service initialization"});
    EXPECT_EQ(got, c.journal);
    // When "resource" or "logger" fails there is no logger and so no entry to inspect. Whether the
    // line had to be there is settled by the journal comparison above.
    if (const auto* l = f.Logged("error found during service initialization")) {
      EXPECT_EQ(l->entry.level, Level::Error);
      EXPECT_EQ(l->Get("error"), c.err);
    }
  }
}

TEST(Service, NewFailuresJoinShutdownErrorsAndNeedAFactory) {
  Fixture f;
  f.set.telemetry_factory = nullptr;
  auto s = f.New();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "telemetry factory not provided");
  EXPECT_TRUE(f.j->events.empty()) << "no telemetry exists yet";

  Fixture g;
  // The exporter "nope" has no configuration, so the graph fails once all the telemetry exists.
  // The meter and logger shutdowns then fail too, and their texts follow the build error in the
  // order they ran, joined by "; ". The tracer's shutdown succeeds and adds nothing.
  g.cfg.pipelines = {{P("logs"), Fixture::Pipe({"r"}, {}, {"nope"})}};
  g.fail["shutdown meter"] = "flush failed";
  g.fail["shutdown logger"] = "sync failed";
  auto s2 = g.New();
  ASSERT_FALSE(s2.ok());
  EXPECT_EQ(
      s2.error().Message(),
      "failed to build pipelines: failed to create \"nope\" exporter for data type \"logs\": exporter \"nope\" is "
      "not configured; flush failed; sync failed");
  // Resource, logger, meter, tracer: the first call has no URL yet, and the three after it get the
  // one the resource returned.
  EXPECT_EQ(g.schema_urls_seen,
            (std::vector<std::string>{"", "https://example.org/schema/1", "https://example.org/schema/1",
                                      "https://example.org/schema/1"}));
}

TEST(Service, StartsInOrderAndShutsDownEverything) {
  Fixture f;
  // The fixture leaves the snapshot unset. With one in place, "ext snapshot" is due after the
  // extension's start and before the first exporter's.
  f.set.config_snapshot = extensioncapabilities::NewConfigSnapshot(std::nullopt, std::nullopt);
  auto s = f.New();
  ASSERT_TRUE(s.ok()) << s.error().Message();
  // Drops what New wrote, so the expected list can begin with Start. The entries held by the log
  // core are not cleared.
  f.j->events.clear();
  ASSERT_FALSE((*s)->Start(Context::Background()));
  ASSERT_FALSE((*s)->Shutdown(Context::Background()));
  const std::vector<std::string> want = {
      "log Starting quarnel...",
      "log Starting extensions...",
      "ext start",
      "ext snapshot",
      "start e",
      "start p@logs",
      "start r",
      "ext ready",
      "log Everything is ready. Begin running and processing data.",
      "log Starting shutdown...",
      "ext notready",
      "stop r",
      "stop p@logs",
      "stop e",
      "log Stopping extensions...",
      "ext stop",
      "log Shutdown complete.",
      "shutdown tracer",
      "shutdown meter",
      "shutdown logger",
  };
  // The log lines to keep are taken from the expected list itself, so messages not named there are
  // ignored and a new log line does not break the test.
  std::set<std::string> logs;
  for (const auto& w : want)
    if (w.rfind("log ", 0) == 0) logs.insert(w);
  EXPECT_EQ(Keep(f.j->events, logs), want);
  const auto* starting = f.Logged("Starting quarnel...");
  ASSERT_TRUE(starting);
  EXPECT_EQ(starting->entry.level, Level::Info);
  EXPECT_EQ(starting->Get("Version"), "1.2.3");
  // For a missing field Get returns "<absent>", on which std::stoi throws, so this also proves
  // that NumCPU was logged.
  EXPECT_GE(std::stoi(starting->Get("NumCPU")), 1);
}

// The table covers failures around the extension: at its start and at the snapshot no component
// may have started, while at readiness the whole pipeline already runs. The second half then makes
// the shutdown steps themselves fail.
TEST(Service, FailedStartStopsThereAndShutdownStillRunsEveryStep) {
  struct Case {
    std::string failing;
    std::string start_err;
    std::vector<std::string> started;  // components started
  };
  const std::vector<Case> cases = {
      {"ext start", "failed to start extensions: down", {}},
      {"ext snapshot", "down", {}},
      {"ext ready", "failed to notify extension \"x\": down", {"e", "p@logs", "r"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    Fixture f;
    f.set.config_snapshot = extensioncapabilities::NewConfigSnapshot(std::nullopt, std::nullopt);
    f.fail[c.failing] = "down";
    auto s = f.New();
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_EQ((*s)->Start(Context::Background()).Message(), c.start_err);
    std::vector<std::string> started;
    // The prefix has six characters, so "start p@logs" yields "p@logs". "ext start" does not begin
    // with it and is not counted.
    for (const auto& e : f.j->events)
      if (e.rfind("start ", 0) == 0) started.push_back(e.substr(6));
    EXPECT_EQ(started, c.started);
    EXPECT_FALSE(f.Logged("Everything is ready. Begin running and processing data."));
  }

  // Every shutdown step fails: all run, and the errors are joined in order.
  Fixture f;
  f.j->shutdown_errors["r"] = Error::New("r stuck");
  // Each key doubles as the start of its error text, so the step "ext stop" fails with "ext stop
  // failed".
  for (const std::string step : {"ext notready", "ext stop", "shutdown tracer", "shutdown meter", "shutdown logger"})
    f.fail[step] = step + " failed";
  // Starting runs from exporter to receiver: e is up, p fails and r never starts. Shutdown has to
  // deal with this half-started state.
  f.j->start_hooks["p@logs"] = [](const auto&) { return Error::New("bad processor"); };
  auto s = f.New();
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ((*s)->Start(Context::Background()).Message(),
            "cannot start pipelines: failed to start \"p\" processor: bad processor");
  f.j->events.clear();
  // Six steps fail and six texts come back, in the order of the steps and each with its own
  // prefix, so no failure cut the sequence short.
  EXPECT_EQ((*s)->Shutdown(Context::Background()).Message(),
            "failed to notify that pipeline is not ready: ext notready failed; "
            "failed to shutdown pipelines: r stuck; "
            "failed to shutdown extensions: ext stop failed; "
            "failed to shutdown tracer provider: shutdown tracer failed; "
            "failed to shutdown meter provider: shutdown meter failed; "
            "failed to shutdown logger: shutdown logger failed");
  // The closing message has to come before the telemetry shutdowns, since the logger that writes
  // it is itself shut down last.
  auto events = Keep(f.j->events, {"log Shutdown complete."});
  auto complete = std::find(events.begin(), events.end(), "log Shutdown complete.");
  ASSERT_NE(complete, events.end());
  EXPECT_EQ(
      std::vector<std::string>(complete, events.end()),
      (std::vector<std::string>{"log Shutdown complete.", "shutdown tracer", "shutdown meter", "shutdown logger"}));
  // The receiver that never started is still asked to stop; so is the rest.
  for (const std::string comp : {"stop r", "stop p@logs", "stop e", "ext stop"})
    EXPECT_NE(std::find(events.begin(), events.end(), comp), events.end()) << comp;
}

TEST(Service, StatusEventsReachExtensionsAndFatalErrorsTheRunLoop) {
  struct Case {
    componentstatus::Event ev;
    bool fatal;
  };
  const std::vector<Case> cases = {
      {componentstatus::NewRecoverableErrorEvent(Error::New("retrying")), false},
      {componentstatus::NewFatalErrorEvent(Error::New("disk gone")), true},
  };
  for (const Case& c : cases) {
    Fixture f;
    // Reported from inside Start, while the run loop is busy starting: the
    // hand-over must not wait for it.
    f.j->start_hooks["e"] = [&](const std::shared_ptr<component::Host>& h) {
      // The report comes from the exporter's own start. The extension, started earlier, must hear
      // of it although Start has not returned.
      componentstatus::ReportStatus(h.get(), c.ev);
      return Error();
    };
    auto s = f.New();
    ASSERT_TRUE(s.ok()) << s.error().Message();
    ASSERT_FALSE((*s)->Start(Context::Background()));
    const std::string text = c.ev.Err().Message();
    EXPECT_NE(std::find(f.j->events.begin(), f.j->events.end(), "ext status e " + text), f.j->events.end());
    // The test plays the run loop here. A recoverable error ends at the extension and leaves
    // nothing to take; a fatal one is also queued, with its text unchanged.
    auto got = f.fatal->TryTake();
    EXPECT_EQ(got.has_value(), c.fatal) << text;
    if (got) {
      EXPECT_EQ(got->Message(), text);
    }
    EXPECT_FALSE((*s)->Shutdown(Context::Background()));
  }
}

TEST(Service, HostOffersFactoriesExtensionsExportersAndModules) {
  Fixture f;
  auto s = f.New();
  ASSERT_TRUE(s.ok()) << s.error().Message();
  const host::Host& h = *(*s)->Host();
  struct Case {
    const component::Kind& kind;
    std::string type;
    bool found;
  };
  // Lookup goes by kind and type together: "e" exists, but not as a receiver, and "r" not as a
  // connector. "zz" is unknown to the fixture altogether.
  const std::vector<Case> cases = {
      {component::Kind::Receiver(), "r", true},   {component::Kind::Receiver(), "e", false},
      {component::Kind::Processor(), "p", true},  {component::Kind::Exporter(), "e", true},
      {component::Kind::Extension(), "x", true},  {component::Kind::Connector(), "r", false},
      {component::Kind::Receiver(), "zz", false},
  };
  for (const Case& c : cases) {
    auto fac = h.GetFactory(c.kind, component::MustNewType(c.type));
    EXPECT_EQ(fac != nullptr, c.found) << c.kind.String() << " " << c.type;
    if (fac) {
      EXPECT_EQ(fac->Type().String(), c.type);
    }
  }
  auto exts = h.GetExtensions();
  ASSERT_EQ(exts.count(C("x")), 1u);
  exts.clear();
  EXPECT_EQ(h.GetExtensions().count(C("x")), 1u) << "the caller's map is a copy";
  EXPECT_EQ(h.GetModuleInfos().receiver.at(component::MustNewType("r")).builder_ref, "example.org/receivers/r v1.0.0");
  auto by_signal = h.GetExporters();
  // The map has an entry for each of four signals even when a signal has no exporter. That is why
  // at("profiles") below finds an empty map and does not throw.
  ASSERT_EQ(by_signal.size(), 4u);
  // The host must hand out the very instance the factory stub recorded, not a second one.
  EXPECT_EQ(by_signal.at("logs").at(C("e")), f.made->by_key.at("e/logs"));
  EXPECT_TRUE(by_signal.at("profiles").empty());
}

TEST(Service, ValidateBuildsOnlyAndProcessMetricsNeedAKnownSystem) {
  Fixture f;
  // The stub exporter cannot be created for profiles, which makes Validate fail. Just the
  // beginning of the error is compared, as the rest comes from the factory.
  f.cfg.pipelines = {{P("profiles"), Fixture::Pipe({"r"}, {}, {"e"})}};
  Error err = Service::Validate(Context::Background(), f.set, f.cfg);
  EXPECT_EQ(
      err.Message().rfind("failed to build pipelines: failed to create \"e\" exporter for data type \"profiles\": ", 0),
      0u)
      << err.Message();
  EXPECT_TRUE(f.j->events.empty()) << "nothing created is started, no telemetry is made";

  Fixture g;
  auto s = g.New();
  ASSERT_TRUE(s.ok()) << s.error().Message();
  // Registration counts its calls and always fails, so a skipped call and a call whose error was
  // passed on can be told apart.
  int calls = 0;
  auto reg = [&](const component::TelemetrySettings&) {
    ++calls;
    return Error::New("no /proc");
  };
  // An unsupported system is no error: nothing is registered and a warning names the system.
  EXPECT_FALSE(Service::RegisterProcessMetrics(**s, "aix", reg));
  EXPECT_EQ(calls, 0);
  const auto* warned = g.Logged("Process metrics are disabled on this operating system");
  ASSERT_TRUE(warned);
  EXPECT_EQ(warned->Get("os"), "aix");
  EXPECT_EQ(Service::RegisterProcessMetrics(**s, "linux", reg).Message(),
            "failed to register process metrics: no /proc");
}

TEST(Service, PartialReloadNeedsBothGatesAndSwapsReceivers) {
  EXPECT_FALSE(ReceiverPartialReloadEnabled()) << "service.partialReload is off by default";
  {
    // One gate is enough here because the receivers gate is on by default; switching that one off
    // shows that both are needed.
    ScopedGate on(metadata::PartialReloadGate(), true);
    EXPECT_TRUE(ReceiverPartialReloadEnabled());
    ScopedGate off(metadata::PartialReloadReceiversGate(), false);
    EXPECT_FALSE(ReceiverPartialReloadEnabled());
  }

  Fixture f;
  auto s = f.New();
  ASSERT_TRUE(s.ok()) << s.error().Message();
  ASSERT_FALSE((*s)->Start(Context::Background()));
  f.j->events.clear();
  // The changed set is empty, so the difference lies in the pipelines alone, where r2 replaces r.
  // The old receiver stops before the new one starts, and the absence of p and e from the journal
  // shows that they keep running.
  ASSERT_FALSE((*s)->UpdateReceivers(Context::Background(), {}, f.set.receiver_configs, f.set.receiver_factories,
                                     {{P("logs"), Fixture::Pipe({"r2"}, {"p"}, {"e"})}}));
  EXPECT_EQ(Keep(f.j->events, {"log Performing partial receiver reload"}),
            (std::vector<std::string>{"log Performing partial receiver reload", "stop r", "start r2"}));
  // A later reload starts from the pipelines of this one.
  f.j->events.clear();
  ASSERT_FALSE((*s)->UpdateReceivers(Context::Background(), {}, f.set.receiver_configs, f.set.receiver_factories,
                                     {{P("logs"), Fixture::Pipe({"r2"}, {"p"}, {"e"})}}));
  EXPECT_TRUE(f.Logged("Partial receiver reload: no receiver changes detected"));
  EXPECT_FALSE((*s)->Shutdown(Context::Background()));
}

// Records the handlers a component would put on its multiplexer.
class RecordingMux final : public zpages::Mux {
 public:
  // A second registration of a path replaces the first.
  void Handle(std::string path, zpages::PageHandler handler) override { pages[std::move(path)] = std::move(handler); }
  // Each call builds its own response and merely looks up the map, so several threads may call it
  // once registration is over. A path that was never registered makes at() throw.
  std::string Get(const std::string& path) const {
    zpages::PageResponse resp;
    pages.at(path)({}, resp);
    return resp.body.str();
  }
  std::map<std::string, zpages::PageHandler> pages;
};

// The pipelines page is read on request threads while the control task
// swaps receivers: every page shows one whole state, and a page requested
// after the service is gone is written empty.
TEST(Service, PipelinesPageReadDuringReceiverUpdates) {
  ScopedGate on(metadata::PartialReloadGate(), true);
  Fixture f;
  auto s = f.New();
  ASSERT_TRUE(s.ok()) << s.error().Message();
  RecordingMux mux;
  // Registered the way a component does it, through its host wrapper.
  const host::HostWrapper wrapper((*s)->Host(), (*s)->Host()->Reporter(),
                                  std::make_shared<componentstatus::InstanceID>(
                                      componentstatus::NewInstanceID(C("r"), component::Kind::Receiver(), {})));
  // A component sees its host through this interface and reaches page registration by a
  // dynamic_cast; the test takes the same route.
  const component::Host& as_component_host = wrapper;
  const auto* zp = dynamic_cast<const host::hostcapabilities::ZPages*>(&as_component_host);
  ASSERT_NE(zp, nullptr);
  // Registration comes before the readers start, because the map must not change while they look
  // things up in it.
  zp->RegisterZPages(mux, "/debug");
  ASSERT_FALSE((*s)->Start(Context::Background()));

  // The escaped ampersand marks the end of the name. Without it, the search for r would also match
  // the link of r2, and each page showing r2 would seem to hold both.
  const std::string only_r = "zcomponentname=r&amp;", only_r2 = "zcomponentname=r2&amp;";
  std::atomic<bool> done{false};
  std::atomic<int> pages{0}, torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const std::string page = mux.Get("/debug/pipelinez");
        const bool has_r = page.find(only_r) != std::string::npos;
        const bool has_r2 = page.find(only_r2) != std::string::npos;
        // The pipeline has exactly one receiver before and after each swap, so a page with both or
        // with neither mixes two states.
        if (has_r == has_r2) torn.fetch_add(1);
        pages.fetch_add(1);
      }
    });
  }
  // Makes at least 1000 swaps and goes on until 50 pages were read, so slow readers still overlap
  // with updates. The pipeline starts with r, so i = 0 asks for r2 and each round is a real
  // change.
  for (int i = 0; i < 1000 || pages.load() < 50; ++i) {
    const char* next = i % 2 == 0 ? "r2" : "r";
    Error err = (*s)->UpdateReceivers(Context::Background(), {}, f.set.receiver_configs, f.set.receiver_factories,
                                      {{P("logs"), Fixture::Pipe({next}, {"p"}, {"e"})}});
    ASSERT_FALSE(err) << err.Message();
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0) << "of " << pages.load() << " pages";

  EXPECT_FALSE((*s)->Shutdown(Context::Background()));
  // The service goes away while mux keeps its handlers. The pipelines and extensions pages then
  // come out empty, but the service page still prints its heading.
  s->reset();
  EXPECT_EQ(mux.Get("/debug/pipelinez"), "");
  EXPECT_EQ(mux.Get("/debug/extensionz"), "");
  EXPECT_NE(mux.Get("/debug/servicez").find("Service quarnel"), std::string::npos);
}

}  // namespace
}  // namespace quarnel::service
