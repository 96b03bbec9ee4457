/*
 * Drives the receiver, processor, exporter, connector and extension builders with small stub
 * factories, and checks the returned error text as well as the log lines each create call writes.
 * Log collects what a builder writes through the CreateSettings passed to it, while Receivers()
 * registers one factory under two types, so that a lookup by alias can be compared with a plain
 * one. Together the cases fix the order of work in a create call: null next consumer,
 * configuration, factory, support for the signal, alias warning, stability line, and only then the
 * factory's own function.
 */
#include "service/internal/builders/builders.h"

#include <gtest/gtest.h>

#include "service/internal/testutil/stubs.h"

namespace quarnel::service::builders {
namespace {

using component::StabilityLevel;
using testutil::EmptyConfig;

// Parses the text into an ID. A parse error marks the test as failed but does not stop it, so the
// ID is returned in either case.
component::ID C(std::string_view text) {
  component::ID id;
  EXPECT_FALSE(id.UnmarshalText(text));
  return id;
}

// Holds one observer core, shared by the loggers that Settings() hands out. The core records from
// Debug upwards, because the stability lines of Alpha, Beta and Stable are written at debug level
// and would otherwise be lost. Lines add up over the life of the object, so a test that wants to
// start with none declares a new Log.
struct Log {
  std::shared_ptr<ObserverCore> core = std::make_shared<ObserverCore>(Level::Debug);
  component::CreateSettings Settings(std::string_view id) const {
    component::CreateSettings set;
    set.id = C(id);
    // The logger has exactly one field of its own, which lets a test count the fields of a record
    // to see whether a builder added more.
    set.telemetry.logger = Logger(core).With({{"component", std::string(id)}});
    return set;
  }
  // "<level>: <message>" per line.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& l : core->All()) out.push_back(std::string(LevelName(l.entry.level)) + ": " + l.entry.message);
    return out;
  }
};

// Both calls return an empty Error, which means success. The tests look only at whether creation
// worked, so the component needs no state.
struct Comp final : component::Component {
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return {}; }
  Error Shutdown(const Context&) override { return {}; }
};

// A receiver factory of type file_log with the deprecated alias filelog:
// traces Alpha, logs Development, metrics failing at creation, no profiles.
std::shared_ptr<receiver::Factory> FileLogFactory() {
  // The signal type travels in as a std::type_identity value, since a generic lambda has no
  // convenient way to be given a type argument; decltype(tag) recovers it as B.
  auto make = [](auto tag) {
    using B = typename decltype(tag)::type;
    return [](const Context&, const component::CreateSettings&, component::ConfigPtr,
              consumer::ConsumerPtr<B>) -> Result<std::shared_ptr<component::Component>> {
      // For Metrics both return statements are compiled, because the second is not in an else
      // branch. The trailing return type is therefore needed to turn the Error and the pointer
      // into the same Result.
      if constexpr (std::is_same_v<B, tmetric::Metrics>) return Error::New("metrics refused by factory");
      return std::shared_ptr<component::Component>(std::make_shared<Comp>());
    };
  };
  return xreceiver::NewFactory(component::MustNewType("file_log"), testutil::Cfg(),
                               {.traces = {make(std::type_identity<ttrace::Traces>{}), StabilityLevel::Alpha},
                                .metrics = {make(std::type_identity<tmetric::Metrics>{}), StabilityLevel::Beta},
                                .logs = {make(std::type_identity<tlog::Logs>{}), StabilityLevel::Development},
                                .deprecated_type_alias = component::MustNewType("filelog")});
}

template <class B>
consumer::ConsumerPtr<B> Nop() {
  // NewConsumer returns a result, hence the dereference. The consumer accepts whatever it is given
  // and reports success.
  return *consumer::NewConsumer<B>([](const Context&, B) { return Error(); });
}

// Builders find the factory by the type part of the ID, so "filelog/old" is served only because
// the factory is registered under "filelog" as well. "orphan/x" has a configuration but no
// factory, which makes the second lookup fail on its own.
std::shared_ptr<ReceiverBuilder> Receivers() {
  auto cfg = std::make_shared<EmptyConfig>();
  auto f = FileLogFactory();
  return NewReceiver({{C("file_log"), cfg}, {C("filelog/old"), cfg}, {C("orphan/x"), cfg}},
                     {{component::MustNewType("file_log"), f}, {component::MustNewType("filelog"), f}});
}

TEST(Builders, LookupFailuresQuoteTheWholeIDAndLogNothing) {
  auto rb = Receivers();
  Log log;
  struct Case {
    std::string id;
    bool with_next;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"nope", false, "nil next Consumer"},  // checked before any lookup
      {"nope", true, "receiver \"nope\" is not configured"},
      {"file_log/named", true, "receiver \"file_log/named\" is not configured"},  // IDs match exactly
      {"orphan/x", true, "receiver factory not available for: \"orphan/x\""},
  };
  for (const Case& c : cases) {
    // The builder learns which instance to create from the ID inside the settings; there is no
    // separate argument for it.
    auto r = rb->CreateTraces(Context::Background(), log.Settings(c.id), c.with_next ? Nop<ttrace::Traces>() : nullptr);
    ASSERT_FALSE(r.ok()) << c.id;
    EXPECT_EQ(r.error().Message(), c.err) << c.id;
  }
  // One Log spans the whole loop, so this single check covers every case above.
  EXPECT_TRUE(log.Lines().empty());

  auto cfg = std::make_shared<EmptyConfig>();
  // An exporter ends a pipeline and takes no next consumer. Here the configuration exists and the
  // factory map is empty, so the error concerns the factory.
  auto exporters = NewExporter({{C("x"), cfg}}, {});
  auto e = exporters->CreateLogs(Context::Background(), log.Settings("x"));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Message(), "exporter factory not available for: \"x\"");
  // With both maps empty the missing configuration is reported, not the missing factory, because
  // it is looked up first.
  auto processors = NewProcessor({}, {});
  auto p = processors->CreateLogs(Context::Background(), log.Settings("p/1"), Nop<tlog::Logs>());
  EXPECT_EQ(p.error().Message(), "processor \"p/1\" is not configured");
  auto connectors = NewConnector({}, {});
  auto cn = connectors->CreateLogsToTraces(Context::Background(), log.Settings("c"), Nop<ttrace::Traces>());
  EXPECT_EQ(cn.error().Message(), "connector \"c\" is not configured");
  // The ID is the same unconfigured "c" as in the call before, yet the error differs: connectors
  // too check the next consumer ahead of the configuration.
  auto no_next = connectors->CreateLogsToTraces(Context::Background(), log.Settings("c"), nullptr);
  EXPECT_EQ(no_next.error().Message(), "nil next Consumer");
  auto extensions = NewExtension({}, {});
  auto x = extensions->Create(Context::Background(), log.Settings("ext"));
  EXPECT_EQ(x.error().Message(), "extension \"ext\" is not configured");
  EXPECT_TRUE(log.Lines().empty());
}

// The stability level belongs to the signal and not to the component as a whole: the same factory
// gives an Alpha line at debug for traces and a Development line at info for logs.
TEST(Builders, StabilityLinePerSignalAndAliasWarningFirst) {
  auto rb = Receivers();
  {
    Log log;
    ASSERT_TRUE(rb->CreateTraces(Context::Background(), log.Settings("file_log"), Nop<ttrace::Traces>()).ok());
    ASSERT_TRUE(rb->CreateLogs(Context::Background(), log.Settings("file_log"), Nop<tlog::Logs>()).ok());
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"debug: Alpha component. May change in the future.",
                                                     "info: Development component. May change in the future."}));
    auto all = log.core->All();
    ASSERT_EQ(all[0].fields.size(), 1u) << "no fields beyond the logger's own";
    EXPECT_EQ(all[0].fields[0].key, "component");
  }
  {
    Log log;
    ASSERT_TRUE(rb->CreateTraces(Context::Background(), log.Settings("filelog/old"), Nop<ttrace::Traces>()).ok());
    ASSERT_TRUE(rb->CreateLogs(Context::Background(), log.Settings("filelog/old"), Nop<tlog::Logs>()).ok());
    // The warning quotes types and not whole IDs: "filelog/old" is reported as "filelog", and the
    // suggested name is the type the factory itself carries.
    const std::string warn = "warn: \"filelog\" alias is deprecated; use \"file_log\" instead";
    // The warning is written again for each create call, so two calls leave four lines, each
    // warning directly ahead of its stability line.
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{warn, "debug: Alpha component. May change in the future.", warn,
                                                     "info: Development component. May change in the future."}));
  }
  {
    // Both lines come before the factory runs, so they are written even
    // when the factory fails; the factory's error is returned unchanged.
    Log log;
    auto r = rb->CreateMetrics(Context::Background(), log.Settings("filelog/old"), Nop<tmetric::Metrics>());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "metrics refused by factory");
    EXPECT_EQ(log.Lines().size(), 2u);
    EXPECT_EQ(log.Lines()[1], "debug: Beta component. May change in the future.");
  }
}

TEST(Builders, StabilityMessagesAndLevels) {
  struct Case {
    StabilityLevel level;
    std::string line;
  };
  // Levels from Alpha to Stable are written at debug; the others, Undefined included, at info,
  // where they are visible at a usual log level.
  const std::vector<Case> cases = {
      {StabilityLevel::Undefined, "info: Stability level of component is undefined"},
      {StabilityLevel::Unmaintained,
       "info: Unmaintained component. Actively looking for contributors. Component will become deprecated after 3 "
       "months of remaining unmaintained."},
      {StabilityLevel::Deprecated, "info: Deprecated component. Will be removed in future releases."},
      {StabilityLevel::Development, "info: Development component. May change in the future."},
      {StabilityLevel::Alpha, "debug: Alpha component. May change in the future."},
      {StabilityLevel::Beta, "debug: Beta component. May change in the future."},
      {StabilityLevel::Stable, "debug: Stable component."},
  };
  for (const Case& c : cases) {
    // A new Log per level keeps Lines() down to the one line under test.
    Log log;
    LogStabilityLevel(Logger(log.core), c.level);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{c.line});
  }
}

TEST(Builders, ProfilesNeedTheProfilesCapableFactory) {
  Log log;
  auto cfg = std::make_shared<EmptyConfig>();
  auto j = std::make_shared<testutil::Journal>();
  auto made = std::make_shared<testutil::Made>();
  // The stub factories are plain: no profiles operations at all.
  auto rb = NewReceiver({{C("r"), cfg}}, {{component::MustNewType("r"), testutil::ReceiverFactory("r", j, made)}});
  auto r = rb->CreateProfiles(Context::Background(), log.Settings("r"), Nop<tprofile::Profiles>());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error() == pipeline::ErrUnsupportedSignal()) << "the sentinel itself, unwrapped";
  auto pb = NewProcessor({{C("p"), cfg}},
                         {{component::MustNewType("p"), testutil::ProcessorFactory("p", false, 0, j, made)}});
  EXPECT_TRUE(pb->CreateProfiles(Context::Background(), log.Settings("p"), Nop<tprofile::Profiles>()).error() ==
              pipeline::ErrUnsupportedSignal());
  auto eb = NewExporter({{C("e"), cfg}},
                        {{component::MustNewType("e"), testutil::ExporterFactory("e", false, j, made)}});
  EXPECT_TRUE(eb->CreateProfiles(Context::Background(), log.Settings("e")).error() == pipeline::ErrUnsupportedSignal());
  EXPECT_TRUE(log.Lines().empty()) << "neither alias warning nor stability line";
}

TEST(Builders, FactoryAndIsConfigured) {
  auto rb = Receivers();
  // Factory() is asked by type and needs no configured instance, whereas IsConfigured() is asked
  // by the whole ID.
  ASSERT_NE(rb->Factory(component::MustNewType("filelog")), nullptr);
  EXPECT_EQ(rb->Factory(component::MustNewType("filelog")), rb->Factory(component::MustNewType("file_log")));
  EXPECT_EQ(rb->Factory(component::MustNewType("absent")), nullptr);

  auto cfg = std::make_shared<EmptyConfig>();
  auto j = std::make_shared<testutil::Journal>();
  auto made = std::make_shared<testutil::Made>();
  // The pair names the connector's input and output signals: this stub supports traces to traces.
  auto cb = NewConnector({{C("tt"), cfg}},
                         {{component::MustNewType("tt"),
                           testutil::ConnectorFactory<std::pair<ttrace::Traces, ttrace::Traces>>("tt", j, made)}});
  EXPECT_TRUE(cb->IsConfigured(C("tt")));
  // Sharing the type of a configured ID is not enough; the name must match too.
  EXPECT_FALSE(cb->IsConfigured(C("tt/other")));
  EXPECT_NE(cb->Factory(component::MustNewType("tt")), nullptr);
  EXPECT_EQ(cb->Factory(component::MustNewType("zz")), nullptr);

  Log log;
  auto ok = cb->CreateTracesToTraces(Context::Background(), log.Settings("tt"), Nop<ttrace::Traces>());
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"debug: Alpha component. May change in the future."});
  // A pair the factory does not support is the factory's own answer.
  auto bad = cb->CreateTracesToLogs(Context::Background(), log.Settings("tt"), Nop<tlog::Logs>());
  EXPECT_FALSE(bad.ok());
}

}  // namespace
}  // namespace quarnel::service::builders
