/*
 * Checks where the injected attributes end up: as ordered fields in log records, and as scope
 * attributes of tracers and, depending on the gate, meters. An observer core, ScopeRecorder and
 * the SDK meter provider stand at the receiving end of the three paths. The tests also show that
 * wrapping or dropping keys yields new objects and leaves the given logger or provider unchanged.
 */
#include "service/internal/componentattribute/componentattribute.h"

#include <gtest/gtest.h>

#include "featuregate/testing/gate.h"
#include "service/internal/metadata/metadata.h"
#include "service/internal/sdk/sdk.h"

namespace quarnel::service::componentattribute {
namespace {

// Remembers the scope options of every tracer asked for.
struct ScopeRecorder final : telemetry::TracerProvider {
  // One entry per GetTracer call, in call order, so index 0 belongs to the first tracer requested.
  std::vector<telemetry::AttributeSet> scopes;
  std::shared_ptr<telemetry::Tracer> GetTracer(std::string_view name, telemetry::ScopeOptions opts) override {
    // Copied before opts is moved into the no-op provider on the next line.
    scopes.push_back(opts.attributes);
    return telemetry::NoopTracerProvider()->GetTracer(name, std::move(opts));
  }
};

// Keeps the record's order, and any repeated key, so that comparing the result checks the position
// of fields as well as their presence.
std::vector<std::string> Keys(const Fields& fields) {
  std::vector<std::string> out;
  for (const auto& f : fields) out.push_back(f.key);
  return out;
}

const attribute::AttributeSet& ProcessorAttrs() {
  // Static because the function returns a reference into this object, which must stay valid after
  // the return. It yields four attributes: component ID, component kind, pipeline ID and signal.
  static const attribute::Attributes a = attribute::Processor("logs/main", "batch/2");
  return a.Set();
}

TEST(ComponentTelemetry, LogRecordsCarryTheAttributesAsTopLevelFields) {
  // Fields the logger had before the wrap come first, then the attributes,
  // then fields added afterwards, then the call's.
  auto core = std::make_shared<ObserverCore>();
  Logger base = Logger(core, "svc").With({{"before", 1}});
  Logger logger = LoggerWithAttributes(base, ToAttrList(ProcessorAttrs()));
  // With and Named return new loggers, so neither "after" nor "sub" sticks to logger, which the
  // third record confirms.
  logger.With({{"after", 2}}).Named("sub").Info("hello", {{"call", 3}});
  base.Info("untouched");
  logger.Info("plain");

  auto all = core->All();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].entry.logger_name, "svc.sub");
  // Three groups in one record: "before" from the wrapped logger, the four attributes ascending by
  // key, then the later logger field and the call's field.
  EXPECT_EQ(Keys(all[0].fields), (std::vector<std::string>{"before", "tessark.component.id", "tessark.component.kind",
                                                           "tessark.pipeline.id", "tessark.signal", "after", "call"}));
  EXPECT_EQ(all[0].Find("before")->AsInt(), 1);
  EXPECT_EQ(all[0].Find("tessark.component.id")->AsString(), "batch/2");
  EXPECT_EQ(all[0].Find("tessark.pipeline.id")->AsString(), "logs/main");
  EXPECT_EQ(Keys(all[1].fields), std::vector<std::string>{"before"}) << "the given logger stays as it was";
  EXPECT_EQ(Keys(all[2].fields), (std::vector<std::string>{"before", "tessark.component.id", "tessark.component.kind",
                                                           "tessark.pipeline.id", "tessark.signal"}));
}

TEST(ComponentTelemetry, DropInjectedAttributesFromTheLogger) {
  struct Case {
    std::vector<std::string> drop;
    std::vector<std::string> keys;
  };
  // "w" was on the logger before the wrap, "x" is added after it.
  const std::vector<Case> cases = {
      {{}, {"w", "tessark.component.id", "tessark.component.kind", "tessark.pipeline.id", "tessark.signal", "x"}},
      {{"tessark.absent"},
       {"w", "tessark.component.id", "tessark.component.kind", "tessark.pipeline.id", "tessark.signal", "x"}},
      {{"tessark.signal", "tessark.pipeline.id"}, {"w", "tessark.component.id", "tessark.component.kind", "x"}},
      {{"TESSARK.SIGNAL"},
       {"w", "tessark.component.id", "tessark.component.kind", "tessark.pipeline.id", "tessark.signal", "x"}},
      {{"tessark.component.id", "tessark.component.kind", "tessark.pipeline.id", "tessark.signal", "w"}, {"w", "x"}},
  };
  // The cases show that an empty list and an unknown key change nothing, that matching is
  // case-sensitive, and that only injected attributes can go: the last case names "w" too, yet "w"
  // stays because it came from the logger and not from the attributes.
  for (const Case& c : cases) {
    auto core = std::make_shared<ObserverCore>();
    // "x" is added after the wrap and so belongs to the logger and not to the core; it has to
    // survive when the core is exchanged.
    Logger logger = LoggerWithAttributes(Logger(core).With({{"w", 0}}), ToAttrList(ProcessorAttrs())).With({{"x", 1}});
    component::TelemetrySettings set;
    set.logger = logger;
    // These providers carry no injected attributes, so the drop matters for the logger alone.
    set.meter_provider = telemetry::NoopMeterProvider();
    set.tracer_provider = telemetry::NoopTracerProvider();
    auto dropped = component::DropInjectedAttributes(set, c.drop);
    dropped.logger.Info("m");
    logger.Info("original");
    auto all = core->All();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(Keys(all[0].fields), c.keys) << c.drop.size();
    // Six fields are "w", the four attributes and "x".
    EXPECT_EQ(all[1].fields.size(), 6u) << "the original core keeps its attributes";
  }
}

TEST(ComponentTelemetry, EmptyAttributeSetAddsNothing) {
  auto core = std::make_shared<ObserverCore>();
  // With no attributes and no earlier fields the core has no context, so the record must hold the
  // call's field and nothing else.
  LoggerWithAttributes(Logger(core), {}).Info("m", {{"k", 1}});
  EXPECT_EQ(Keys(core->All().at(0).fields), std::vector<std::string>{"k"});

  auto rec = std::make_shared<ScopeRecorder>();
  TracerProviderWithAttributes tp(rec, {});
  telemetry::ScopeOptions own;
  own.attributes = {{"own", std::string("v")}};
  tp.GetTracer("t", own);
  ASSERT_EQ(rec->scopes.size(), 1u);
  EXPECT_EQ(rec->scopes[0], (telemetry::AttributeSet{{"own", std::string("v")}}));
}

TEST(ComponentTelemetry, MeterProviderWrappedOnlyUnderTheGateTracerAlways) {
  for (bool gate_on : {false, true}) {
    // Has to be set before TelemetrySettingsWithAttributes runs, because the gate is read there
    // and not at each GetMeter call.
    featuregate::testing::ScopedGate gate(metadata::NewPipelineTelemetryGate(), gate_on);
    auto mp = sdk::NewMeterProvider();
    auto tp = std::make_shared<ScopeRecorder>();
    component::TelemetrySettings set;
    set.meter_provider = mp;
    set.tracer_provider = tp;
    set.logger = Logger::Nop();
    auto comp = TelemetrySettingsWithAttributes(set, ProcessorAttrs());

    // The caller's own scope attribute under an injected key wins.
    telemetry::ScopeOptions own;
    // One key collides with an injected one and one is new, so the merged scope has 4 + 2 - 1 = 5
    // attributes.
    own.attributes = {{"tessark.signal", std::string("mine")}, {"extra", int64_t{1}}};
    comp.tracer_provider->GetTracer("t", own);
    // The Add gives the provider one data point, whose scope attributes Collect() then reveals.
    comp.meter_provider->GetMeter("m", own)->Int64Counter("c")->Add(1);
    ASSERT_EQ(tp->scopes.size(), 1u);
    const telemetry::AttributeSet& ts = tp->scopes[0];
    EXPECT_EQ(ts.size(), 5u);
    ASSERT_NE(ts.Find("tessark.signal"), nullptr);
    EXPECT_EQ(std::get<std::string>(*ts.Find("tessark.signal")), "mine");
    EXPECT_EQ(std::get<std::string>(*ts.Find("tessark.component.id")), "batch/2");

    auto points = mp->Collect();
    ASSERT_EQ(points.size(), 1u);
    if (gate_on) {
      EXPECT_EQ(points[0].scope_attributes.size(), 5u);
      EXPECT_EQ(std::get<std::string>(*points[0].scope_attributes.Find("tessark.signal")), "mine");
      EXPECT_EQ(std::get<std::string>(*points[0].scope_attributes.Find("tessark.pipeline.id")), "logs/main");
    } else {
      // With the gate off the component gets the very same provider, so its meter scope has just
      // the two attributes the caller passed.
      EXPECT_EQ(comp.meter_provider.get(), mp.get());
      EXPECT_EQ(points[0].scope_attributes, own.attributes);
    }

    // Dropping keys makes new wrappers; tracers made earlier keep theirs.
    auto dropped = component::DropInjectedAttributes(comp, {"tessark.pipeline.id", "tessark.signal"});
    // Asked for with empty options, so the recorded scope is exactly what the new wrapper injects:
    // the two attributes left of four.
    dropped.tracer_provider->GetTracer("t2", {});
    // The new wrapper sits directly on the same recorder, so its request appears as the second
    // entry, and the first keeps its five attributes.
    ASSERT_EQ(tp->scopes.size(), 2u);
    EXPECT_EQ(tp->scopes[1], (telemetry::AttributeSet{{"tessark.component.id", std::string("batch/2")},
                                                      {"tessark.component.kind", std::string("processor")}}));
    if (!gate_on) {
      EXPECT_EQ(dropped.meter_provider.get(), mp.get()) << "an unwrapped provider is left alone";
    }
  }
}

}  // namespace
}  // namespace quarnel::service::componentattribute
