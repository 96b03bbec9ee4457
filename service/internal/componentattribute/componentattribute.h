// Component telemetry with identifying attributes: the logger, tracer
// provider and (while telemetry.newPipelineTelemetry is on) meter provider a
// component receives carry its identifying attributes, and each offers
// DropInjectedAttributes to take some of them off again.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "component/component.h"
#include "component/internal/telemetry.h"
#include "service/internal/attribute/attribute.h"

namespace quarnel::service::componentattribute {

using AttrList = std::vector<telemetry::KeyValue>;

// The node attribute set as telemetry attributes, ascending by key.
AttrList ToAttrList(const attribute::AttributeSet& set);

// A core that carries a component's identifying attributes otherwise than
// as record fields where it hands records on (the agent's logger bridges
// them as instrumentation-scope attributes). CoreWithAttributes writes
// through WithScopeAttributes(attrs) of such a source.
class ScopeAttributesCore {
 public:
  virtual ~ScopeAttributesCore() = default;
  // A core like this one whose records carry attrs as scope attributes
  // (replacing any it carried) and not as fields.
  virtual std::shared_ptr<Core> WithScopeAttributes(const AttrList& attrs) const = 0;
};

// A logger core that writes the attributes as top-level fields of every
// record: after the fields the logger carried when the attributes were
// attached (`before`, held here), ahead of the fields added to the logger
// since and those of the call.
class CoreWithAttributes final : public Core, public component::InjectorCore {
 public:
  CoreWithAttributes(std::shared_ptr<Core> source, AttrList attrs, Fields before = {});
  bool Enabled(Level l) const override { return source_->Enabled(l); }
  // Writes when the source would (a sampler under it counts here).
  void Check(const Entry& e, CheckedEntry& ce) override {
    CheckedEntry inner;
    source_->Check(e, inner);
    if (!inner.empty()) ce.AddCore(this);
  }
  void Write(const Entry& e, const Fields& fields) override;
  void Sync() override { target_->Sync(); }
  std::shared_ptr<Core> DropInjectedAttributes(const std::vector<std::string>& keys) const override;
  const AttrList& Attributes() const { return attrs_; }
  const std::shared_ptr<Core>& Source() const { return source_; }

 private:
  std::shared_ptr<Core> source_;
  std::shared_ptr<Core> target_;  // source_, or its form with attrs_ as scope attributes
  AttrList attrs_;
  Fields before_;   // the logger's fields at the time of the wrap
  Fields context_;  // before_, then attrs_ as logger fields, built once
};

class MeterProviderWithAttributes final : public telemetry::MeterProvider, public component::InjectorMeterProvider {
 public:
  MeterProviderWithAttributes(std::shared_ptr<telemetry::MeterProvider> mp, AttrList attrs)
      : mp_(std::move(mp)), attrs_(std::move(attrs)) {}
  // The scope attributes are the injected ones, then the caller's (the
  // caller's value wins for a shared key).
  std::shared_ptr<telemetry::Meter> GetMeter(std::string_view name, telemetry::ScopeOptions opts) override;
  std::shared_ptr<telemetry::MeterProvider> DropInjectedAttributes(const std::vector<std::string>& keys) const override;
  const std::shared_ptr<telemetry::MeterProvider>& Unwrap() const { return mp_; }

 private:
  std::shared_ptr<telemetry::MeterProvider> mp_;
  AttrList attrs_;
};

class TracerProviderWithAttributes final : public telemetry::TracerProvider, public component::InjectorTracerProvider {
 public:
  TracerProviderWithAttributes(std::shared_ptr<telemetry::TracerProvider> tp, AttrList attrs)
      : tp_(std::move(tp)), attrs_(std::move(attrs)) {}
  std::shared_ptr<telemetry::Tracer> GetTracer(std::string_view name, telemetry::ScopeOptions opts) override;
  std::shared_ptr<telemetry::TracerProvider> DropInjectedAttributes(
      const std::vector<std::string>& keys) const override;
  const std::shared_ptr<telemetry::TracerProvider>& Unwrap() const { return tp_; }

 private:
  std::shared_ptr<telemetry::TracerProvider> tp_;
  AttrList attrs_;
};

// A copy of the logger (same name; its fields move into the new core, ahead
// of the attributes) whose core writes the attributes.
Logger LoggerWithAttributes(const Logger& logger, const AttrList& attrs);

component::TelemetrySettings TelemetrySettingsWithAttributes(const component::TelemetrySettings& set,
                                                             const attribute::AttributeSet& attrs);

}  // namespace quarnel::service::componentattribute
