/*
 * Checks how factories route a create call: whether the signal is supported, whether the ID's type
 * fits, and which function then runs. The receiver and XFactory tests plug Makers into the slots,
 * build IDs with SettingsFor, and compare returned pointers and call counts with the Maker's own.
 * The exporter and processor tests use lambdas instead, as they look at the config handed in and
 * the error handed back. The last test leaves the factories aside and calls the function wrappers
 * directly, both set and unset.
 */
#include <gtest/gtest.h>

#include "component/exporter/exporter.h"
#include "component/processor/processor.h"
#include "component/receiver/receiver.h"

namespace quarnel::component {
namespace {

using component::StabilityLevel;

using RecvConfig = component::TypedConfig<component::NoSettings>;

class NopComponent final : public component::Component {
 public:
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return {}; }
  Error Shutdown(const Context&) override { return {}; }
};

// The lambda builds a fresh RecvConfig on each call, which the exporter test relies on when it
// expects two defaults to be different pointers.
component::CreateDefaultConfigFunc DefaultConfig() {
  return {[] { return std::make_shared<RecvConfig>(); }};
}

// A receiver create function that counts its calls and returns `tag` as the
// component's identity through `made`.
struct Maker {
  int calls = 0;
  std::shared_ptr<component::Component> made = std::make_shared<NopComponent>();
  template <class Next>
  auto Fn() {
    // The lambda holds this, not a copy of the Maker, so the Maker has to stay alive and in place
    // while a factory can still call it. The tests declare Makers ahead of the factory, so they
    // are destroyed after it.
    return [this](const Context&, const component::CreateSettings&, component::ConfigPtr,
                  Next) -> Result<std::shared_ptr<component::Component>> {
      ++calls;
      return made;
    };
  }
};

// A text that does not parse is recorded as a failure but does not stop the test, since ASSERT
// macros cannot be used in a function that returns a value. The settings then go out with whatever
// ID the parse left.
receiver::Settings SettingsFor(const char* id_text) {
  receiver::Settings set;
  EXPECT_TRUE(set.id.UnmarshalText(id_text).ok()) << id_text;
  return set;
}

TEST(ReceiverFactoryTest, UnsupportedSignalWinsOverTypeMismatch) {
  Maker logs;
  auto f = receiver::NewFactory(component::MustNewType("file_log"), DefaultConfig(),
                                {.logs = {logs.Fn<consumer::ConsumerPtr<tlog::Logs>>(), StabilityLevel::Beta}});
  // Two things are wrong here: the traces slot is unset and the type otlp is not file_log. Getting
  // the unsupported-signal error shows that the slot is looked at first.
  auto traces = f->CreateTraces(Context::Background(), SettingsFor("otlp/x"), f->CreateDefaultConfig(), nullptr);
  ASSERT_FALSE(traces.ok());
  EXPECT_EQ(traces.error(), pipeline::ErrUnsupportedSignal());  // the very value
  EXPECT_EQ(f->TracesStability(), StabilityLevel::Undefined);
  EXPECT_EQ(f->MetricsStability(), StabilityLevel::Undefined);
  EXPECT_EQ(f->LogsStability(), StabilityLevel::Beta);

  auto made = f->CreateLogs(Context::Background(), SettingsFor("file_log/a"), f->CreateDefaultConfig(), nullptr);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(*made, logs.made);
  EXPECT_EQ(logs.calls, 1);
}

TEST(ReceiverFactoryTest, TypeAndAliasChecks) {
  Maker logs;
  auto f = xreceiver::NewFactory(component::MustNewType("file_log"), DefaultConfig(),
                                 {.logs = {logs.Fn<consumer::ConsumerPtr<tlog::Logs>>(), StabilityLevel::Beta},
                                  .deprecated_type_alias = component::MustNewType("filelog")});
  EXPECT_EQ(f->DeprecatedAlias(), component::MustNewType("filelog"));

  // A null err means the create call must succeed. FILE_LOG is a well-formed type, since capitals
  // are allowed, so it parses in SettingsFor and is refused only by the factory, where letter case
  // counts.
  struct Case {
    const char* id;
    const char* err;
  } cases[] = {
      {"file_log", nullptr},
      {"file_log/a", nullptr},
      {"filelog", nullptr},
      {"filelog/a", nullptr},
      {"otlp/a",
       "component type mismatch: component ID \"otlp/a\" does not have type \"file_log\" or deprecated alias type "
       "\"filelog\""},
      {"FILE_LOG",
       "component type mismatch: component ID \"FILE_LOG\" does not have type \"file_log\" or deprecated alias type "
       "\"filelog\""},
  };
  for (const Case& c : cases) {
    auto r = f->CreateLogs(Context::Background(), SettingsFor(c.id), f->CreateDefaultConfig(), nullptr);
    if (c.err) {
      ASSERT_FALSE(r.ok()) << c.id;
      EXPECT_EQ(r.error().Message(), c.err);
    } else {
      EXPECT_TRUE(r.ok()) << c.id << ": " << r.error().Message();
    }
  }
  // Four of the six cases pass the type check: file_log and filelog, each with and without a name.
  // The two refused ones never reach the function.
  EXPECT_EQ(logs.calls, 4);

  // Without alias the message ends after the type.
  auto plain = receiver::NewFactory(component::MustNewType("file_log"), DefaultConfig(),
                                    {.logs = {logs.Fn<consumer::ConsumerPtr<tlog::Logs>>(), StabilityLevel::Beta}});
  EXPECT_EQ(plain->CreateLogs(Context::Background(), SettingsFor("filelog"), nullptr, nullptr).error().Message(),
            "component type mismatch: component ID \"filelog\" does not have type \"file_log\"");
}

// Each signal's slot reaches that signal's create operation and stability,
// through the plain record and through the profiles-capable one.
TEST(ReceiverFactoryTest, EachSlotServesItsSignal) {
  // Each Maker owns a separate component, so a returned pointer tells which slot was used. The
  // four stability levels differ as well, so two swapped slots would show.
  Maker traces, metrics, logs, profiles;
  auto f = xreceiver::NewFactory(
      component::MustNewType("otlp"), DefaultConfig(),
      {.traces = {traces.Fn<consumer::ConsumerPtr<ttrace::Traces>>(), StabilityLevel::Alpha},
       .metrics = {metrics.Fn<consumer::ConsumerPtr<tmetric::Metrics>>(), StabilityLevel::Beta},
       .logs = {logs.Fn<consumer::ConsumerPtr<tlog::Logs>>(), StabilityLevel::Stable},
       .profiles = {profiles.Fn<consumer::ConsumerPtr<tprofile::Profiles>>(), StabilityLevel::Development}});
  auto* impl = dynamic_cast<component::factory::XFactoryImpl<receiver::ReceiverKind>*>(f.get());
  ASSERT_NE(impl, nullptr);
  const receiver::Factory* records[] = {f.get(), impl->Base().get()};
  for (const receiver::Factory* r : records) {
    EXPECT_EQ(r->TracesStability(), StabilityLevel::Alpha);
    EXPECT_EQ(r->MetricsStability(), StabilityLevel::Beta);
    EXPECT_EQ(r->LogsStability(), StabilityLevel::Stable);
  }
  EXPECT_EQ(f->ProfilesStability(), StabilityLevel::Development);

  const Context ctx = Context::Background();
  // The four create calls run while this table is being filled, so the loop only looks at finished
  // results. A count of 1 on each Maker then means that no call went astray to another slot.
  struct Case {
    const char* signal;
    Result<std::shared_ptr<component::Component>> made;
    Maker* maker;
  } cases[] = {
      {"traces", f->CreateTraces(ctx, SettingsFor("otlp"), nullptr, nullptr), &traces},
      {"metrics", f->CreateMetrics(ctx, SettingsFor("otlp"), nullptr, nullptr), &metrics},
      {"logs", f->CreateLogs(ctx, SettingsFor("otlp"), nullptr, nullptr), &logs},
      {"profiles", f->CreateProfiles(ctx, SettingsFor("otlp"), nullptr, nullptr), &profiles},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    ASSERT_TRUE(c.made.ok());
    EXPECT_EQ(*c.made, c.maker->made);
    EXPECT_EQ(c.maker->calls, 1);
  }
}

TEST(XFactoryTest, ProfilesAndBaseRecord) {
  Maker traces, profiles;
  auto f = xreceiver::NewFactory(
      component::MustNewType("otlp"), DefaultConfig(),
      {.traces = {traces.Fn<consumer::ConsumerPtr<ttrace::Traces>>(), StabilityLevel::Beta},
       .profiles = {profiles.Fn<consumer::ConsumerPtr<tprofile::Profiles>>(), StabilityLevel::Development},
       .deprecated_type_alias = component::MustNewType("otlpold")});
  auto* impl = dynamic_cast<component::factory::XFactoryImpl<receiver::ReceiverKind>*>(f.get());
  ASSERT_NE(impl, nullptr);
  // The alias was given only to xreceiver::NewFactory, but the base record must report it as well.
  EXPECT_EQ(impl->Base()->DeprecatedAlias(), component::MustNewType("otlpold"));
  EXPECT_EQ(f->TracesStability(), StabilityLevel::Beta);
  EXPECT_EQ(f->ProfilesStability(), StabilityLevel::Development);
  EXPECT_TRUE(f->CreateTraces(Context::Background(), SettingsFor("otlpold/x"), nullptr, nullptr).ok());
  EXPECT_TRUE(f->CreateProfiles(Context::Background(), SettingsFor("otlpold"), nullptr, nullptr).ok());
  EXPECT_EQ(f->CreateProfiles(Context::Background(), SettingsFor("zipkin"), nullptr, nullptr).error().Message(),
            "component type mismatch: component ID \"zipkin\" does not have type \"otlp\" or deprecated alias type "
            "\"otlpold\"");
  // Of the two profiles calls only the one with the alias ID got through; zipkin was turned away
  // before the function ran.
  EXPECT_EQ(profiles.calls, 1);

  auto no_profiles = xreceiver::NewFactory(component::MustNewType("otlp"), DefaultConfig());
  // With no slot set, zipkin meets the unsupported-signal error rather than a type mismatch, the
  // same order as for traces on the file_log factory.
  EXPECT_EQ(no_profiles->CreateProfiles(Context::Background(), SettingsFor("zipkin"), nullptr, nullptr).error(),
            pipeline::ErrUnsupportedSignal());
  EXPECT_EQ(no_profiles->ProfilesStability(), StabilityLevel::Undefined);
  EXPECT_TRUE(no_profiles->DeprecatedAlias().empty());
}

TEST(ExporterFactoryTest, NoNextConsumerAndDefaultConfig) {
  // The create function captures calls and seen by reference, so both must outlive its use through
  // f.
  int calls = 0;
  component::ConfigPtr seen;
  auto f = exporter::NewFactory(
      component::MustNewType("otlp_http"), DefaultConfig(),
      {.logs = {[&](const Context&, const exporter::Settings&,
                    component::ConfigPtr cfg) -> Result<std::shared_ptr<exporter::Logs>> {
                  ++calls;
                  seen = cfg;
                  return std::shared_ptr<exporter::Logs>();  // the component as the function made it
                },
                StabilityLevel::Stable}});
  auto c1 = f->CreateDefaultConfig(), c2 = f->CreateDefaultConfig();
  EXPECT_NE(c1, c2);  // a new record on every call
  auto r = f->CreateLogs(Context::Background(), SettingsFor("otlp_http"), c1);
  ASSERT_TRUE(r.ok());
  // A result can be ok and still hold a null pointer: the factory hands on what the function
  // returned without judging it.
  EXPECT_EQ(*r, nullptr);
  EXPECT_EQ(seen, c1);  // passed on unchanged
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(f->CreateMetrics(Context::Background(), SettingsFor("otlp_http"), c1).error(),
            pipeline::ErrUnsupportedSignal());
}

TEST(ProcessorFactoryTest, CreateErrorPassesThrough) {
  // Serves both as the function's return value and as the expected result, so the factory must not
  // replace it with an error of its own.
  const Error bad = Error::New("bad config");
  auto f = processor::NewFactory(
      component::MustNewType("batch"), DefaultConfig(),
      {.metrics = {
           [&](const Context&, const processor::Settings&, component::ConfigPtr,
               consumer::ConsumerPtr<tmetric::Metrics>) -> Result<std::shared_ptr<processor::Metrics>> { return bad; },
           StabilityLevel::Beta}});
  EXPECT_EQ(f->CreateMetrics(Context::Background(), SettingsFor("batch"), nullptr, nullptr).error(), bad);
}

TEST(ComponentFuncsTest, UnsetFunctionsDoNothing) {
  EXPECT_TRUE(component::StartFunc{}.Start(Context::Background(), nullptr).ok());
  EXPECT_TRUE(component::ShutdownFunc{}.Shutdown(Context::Background()).ok());
  const Error err = Error::New("not now");
  component::ShutdownFunc stop{[&](const Context&) { return err; }};
  EXPECT_EQ(stop.Shutdown(Context::Background()), err);
  int started = 0;
  component::StartFunc start{[&](const Context&, const std::shared_ptr<component::Host>&) {
    ++started;
    return Error();
  }};
  EXPECT_TRUE(start.Start(Context::Background(), nullptr).ok());
  EXPECT_EQ(started, 1);
  // Without a function this one throws, while an unset StartFunc or ShutdownFunc reports success.
  EXPECT_THROW(component::CreateDefaultConfigFunc{}.CreateDefaultConfig(), MisuseError);
}

}  // namespace
}  // namespace quarnel::component
