/*
 * Checks the dropping of injected attributes, the conversion to logger fields, the ordering of
 * attribute sets and the no-op telemetry objects. Two small injectors, a logger core and a meter
 * provider, stand for wrapped telemetry: each holds an attribute set and answers a drop with a new
 * object built from the reduced set. The core writes into an observer sink, which the test reads
 * back to see what a derived logger really emits.
 */
#include "component/internal/telemetry.h"

#include <gtest/gtest.h>

namespace quarnel::component {
namespace {

using telemetry::AttributeSet;
using telemetry::KeyValue;

// A core that writes its attributes with every entry and can drop them.
class AttrCore final : public Core, public InjectorCore {
 public:
  AttrCore(std::shared_ptr<ObserverCore> sink, AttributeSet attrs) : sink_(std::move(sink)), attrs_(std::move(attrs)) {}
  bool Enabled(Level l) const override { return sink_->Enabled(l); }
  void Write(const Entry& e, const Fields& fields) override {
    // The core's own attributes go before the fields of the call, and pass through ToLoggerFields,
    // so this path exercises the conversion too.
    Fields all = ToLoggerFields(attrs_.Items());
    all.insert(all.end(), fields.begin(), fields.end());
    sink_->Write(e, all);
  }
  std::shared_ptr<Core> DropInjectedAttributes(const std::vector<std::string>& keys) const override {
    // The new core shares the sink, so entries logged through a derived logger still land where
    // the test looks for them.
    return std::make_shared<AttrCore>(sink_, attrs_.Without(keys));
  }
  const AttributeSet& Attrs() const { return attrs_; }

 private:
  std::shared_ptr<ObserverCore> sink_;
  AttributeSet attrs_;
};

class AttrMeterProvider final : public telemetry::MeterProvider, public InjectorMeterProvider {
 public:
  explicit AttrMeterProvider(AttributeSet attrs) : attrs(std::move(attrs)) {}
  std::shared_ptr<telemetry::Meter> GetMeter(std::string_view n, telemetry::ScopeOptions o) override {
    // The meters do nothing; the tests look only at which attributes the provider holds.
    return telemetry::NoopMeterProvider()->GetMeter(n, o);
  }
  std::shared_ptr<telemetry::MeterProvider> DropInjectedAttributes(
      const std::vector<std::string>& keys) const override {
    return std::make_shared<AttrMeterProvider>(attrs.Without(keys));
  }
  // Public, so that a test can count what is left after a drop.
  AttributeSet attrs;
};

// Three attributes, so dropping the signal must leave two.
const AttributeSet kInjected = {{"tessark.component.kind", std::string("receiver")},
                                {"tessark.component.id", std::string("otlp")},
                                {"tessark.signal", std::string("logs")}};

TEST(DropInjectedAttributesTest, DropsFromWrappedTelemetryOnly) {
  auto sink = std::make_shared<ObserverCore>();
  component::TelemetrySettings set;
  set.logger = Logger(std::make_shared<AttrCore>(sink, kInjected), "recv");
  set.meter_provider = std::make_shared<AttrMeterProvider>(kInjected);
  set.resource_schema_url = "https://schema";
  set.resource->Attributes().PutStr("service.name", "quarnel-agent");
  // Kept from before the call, to show later that the input settings still point to the same core
  // and that the tracer provider was passed on.
  auto original_core = set.logger.core();
  auto original_tp = set.tracer_provider;

  // A repeated key and an unknown one must do no harm: of the three attributes only tessark.signal
  // goes, once.
  component::TelemetrySettings out = DropInjectedAttributes(set, {"tessark.signal", "tessark.signal", "nope"});
  // Logging through the derived logger tests the effect on real output, not just the stored set.
  out.logger.Info("hello");
  auto logged = sink->All();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].Find("tessark.signal"), nullptr);
  ASSERT_NE(logged[0].Find("tessark.component.id"), nullptr);
  // Swapping the core must not lose the logger's name.
  EXPECT_EQ(logged[0].entry.logger_name, "recv");
  auto* mp = dynamic_cast<AttrMeterProvider*>(out.meter_provider.get());
  ASSERT_NE(mp, nullptr);
  EXPECT_EQ(mp->attrs.size(), 2u);
  EXPECT_EQ(out.tracer_provider, original_tp);  // not an injector: unchanged
  EXPECT_EQ(out.resource_schema_url, "https://schema");
  // The derived settings carry the agent's own resource, not a copy of it.
  auto [name, found] = out.resource->Attributes().Get("service.name");
  ASSERT_TRUE(found);
  EXPECT_EQ(name.Str(), "quarnel-agent");
  EXPECT_EQ(out.resource->GetOrig(), set.resource->GetOrig());

  // The given settings stay as they were.
  EXPECT_EQ(set.logger.core(), original_core);
  // The original core still has all three attributes, so the drop did not edit it in place.
  EXPECT_EQ(dynamic_cast<AttrCore*>(set.logger.core().get())->Attrs().size(), 3u);

  // No keys: new but equal objects.
  component::TelemetrySettings same = DropInjectedAttributes(set, {});
  // An empty key list is no shortcut: the injector is still asked and returns a fresh core, equal
  // in content but not in identity.
  EXPECT_NE(same.logger.core(), original_core);
  EXPECT_EQ(dynamic_cast<AttrCore*>(same.logger.core().get())->Attrs(), kInjected);

  // Plain settings come back unchanged.
  component::TelemetrySettings plain;
  // Default settings hold no injectors, so the casts fail and the very same pointers come back.
  component::TelemetrySettings plain_out = DropInjectedAttributes(plain, {"tessark.signal"});
  EXPECT_EQ(plain_out.logger.core(), plain.logger.core());
  EXPECT_EQ(plain_out.meter_provider, plain.meter_provider);
  EXPECT_EQ(plain_out.resource->Attributes().Len(), 0);  // a real, empty resource by default
}

TEST(ToLoggerFieldsTest, KeepsTypesAndOrder) {
  // One attribute for each branch of the conversion: scalars, the list types, an empty list and a
  // value that is already a Plain. The indexes below follow this order.
  std::vector<KeyValue> attrs = {
      {"b", true},
      {"i", int64_t{42}},
      {"f", 1.5},
      {"s", std::string("x")},
      {"bl", std::vector<bool>{true, false}},
      {"il", std::vector<int64_t>{1, 2}},
      {"fl", std::vector<double>{}},
      {"sl", std::vector<std::string>{"a"}},
      {"other", Plain(Plain::Map{{"k", 1}})},
  };
  Fields f = ToLoggerFields(attrs);
  ASSERT_EQ(f.size(), attrs.size());
  for (size_t i = 0; i < f.size(); ++i) EXPECT_EQ(f[i].key, attrs[i].key);
  EXPECT_EQ(f[0].value.kind(), Plain::Kind::Bool);
  EXPECT_EQ(f[1].value.kind(), Plain::Kind::Int64);
  EXPECT_EQ(f[1].value.AsInt(), 42);
  EXPECT_EQ(f[2].value.kind(), Plain::Kind::Float64);
  EXPECT_EQ(f[3].value.AsString(), "x");
  ASSERT_TRUE(f[4].value.IsList());
  // Element 1 of {true, false} must read as false, which shows that bool lists are converted
  // element by element.
  EXPECT_EQ(f[4].value.AsList()[1].AsBool(), false);
  // Integers inside a list keep the Int64 kind, as the scalar at index 1 does.
  EXPECT_EQ(f[5].value.AsList()[1].kind(), Plain::Kind::Int64);
  // An empty list must stay a list and not turn into a null or missing value.
  ASSERT_TRUE(f[6].value.IsList());
  EXPECT_TRUE(f[6].value.AsList().empty());
  EXPECT_EQ(f[8].value.AsMap().at("k").AsInt(), 1);
  EXPECT_TRUE(ToLoggerFields({}).empty());
}

TEST(AttributeSetTest, SortedUniqueLastWins) {
  // The key b is given as 1 and then as 3, so the set holds two items, a = 2 and b = 3, sorted by
  // key.
  AttributeSet s = {{"b", int64_t{1}}, {"a", int64_t{2}}, {"b", int64_t{3}}};
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s.Items()[0].key, "a");
  EXPECT_EQ(std::get<int64_t>(*s.Find("b")), 3);
  EXPECT_EQ(s.Find("c"), nullptr);
}

TEST(NoopTelemetryTest, DoesNothing) {
  auto meter = telemetry::NoopMeterProvider()->GetMeter("m");
  // Options with attributes are accepted and adding is harmless, though the counter reports itself
  // as disabled.
  auto c = meter->Int64Counter("tessark_x", {.description = "", .unit = "{items}", .attributes = kInjected});
  c->Add(5);
  EXPECT_FALSE(c->Enabled());
  auto span = telemetry::NoopTracerProvider()->GetTracer("t")->Start(Context::Background(), "op");
  EXPECT_FALSE(span.IsRecording());
  // Ending a span that does not record must be harmless as well.
  span.End();
}

}  // namespace
}  // namespace quarnel::component
