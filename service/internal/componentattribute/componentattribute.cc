/*
 * Attaches a component's identifying attributes to its logger, tracer provider and meter provider
 * by wrapping each one. Log records get them as fields, placed in a fixed order by
 * CoreWithAttributes, while tracers and meters get them as scope attributes through Merge. Each
 * wrapper keeps what it wraps next to its attribute list, so dropping keys builds a new wrapper
 * around the same inner object and leaves the old one as it was.
 */
#include "service/internal/componentattribute/componentattribute.h"

#include <algorithm>

#include "service/internal/metadata/metadata.h"

namespace quarnel::service::componentattribute {

namespace {
// Keeps the order of the remaining attributes. Keys are compared exactly, including case, and a
// key that is not present has no effect.
AttrList Without(const AttrList& attrs, const std::vector<std::string>& keys) {
  AttrList out;
  for (const auto& kv : attrs) {
    if (std::find(keys.begin(), keys.end(), kv.key) == keys.end()) out.push_back(kv);
  }
  return out;
}

telemetry::ScopeOptions Merge(const AttrList& injected, telemetry::ScopeOptions opts) {
  // The injected attributes go in first so that the caller's win: injected tessark.signal=logs
  // followed by the caller's tessark.signal=mine ends as mine.
  std::vector<telemetry::KeyValue> merged = injected;
  for (const auto& kv : opts.attributes.Items()) merged.push_back(kv);
  opts.attributes = telemetry::AttributeSet(std::move(merged));  // the last value of a key wins
  return opts;
}
}  // namespace

AttrList ToAttrList(const attribute::AttributeSet& set) {
  AttrList out;
  for (const auto& kv : set.Pairs()) out.push_back({kv.key, kv.value});
  // Sorting makes the field order in log records independent of the order in which the set lists
  // its pairs.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  return out;
}

CoreWithAttributes::CoreWithAttributes(std::shared_ptr<Core> source, AttrList attrs, Fields before)
    : source_(std::move(source)),
      target_(source_),
      attrs_(std::move(attrs)),
      before_(std::move(before)),
      context_(before_) {
  // The cast is tried once, here, so Write needs no check per record. source_ stays as given for
  // level checks and for later drops.
  if (const auto* scoped = dynamic_cast<const ScopeAttributesCore*>(source_.get())) {
    target_ = scoped->WithScopeAttributes(attrs_);
  }
  Fields attr_fields = component::ToLoggerFields(attrs_);
  context_.insert(context_.end(), std::make_move_iterator(attr_fields.begin()),
                  std::make_move_iterator(attr_fields.end()));
}

void CoreWithAttributes::Write(const Entry& e, const Fields& fields) {
  // Without context the call's fields go on as they are, and no combined list is built.
  if (context_.empty()) return target_->Write(e, fields);
  Fields all;
  all.reserve(context_.size() + fields.size());
  all.insert(all.end(), context_.begin(), context_.end());
  all.insert(all.end(), fields.begin(), fields.end());
  target_->Write(e, all);
}

std::shared_ptr<Core> CoreWithAttributes::DropInjectedAttributes(const std::vector<std::string>& keys) const {
  // Starts from source_ and not target_, so the scope form is made afresh from the remaining
  // attributes. before_ is passed on unfiltered: a field the logger already had survives even if
  // its key is among those dropped.
  return std::make_shared<CoreWithAttributes>(source_, Without(attrs_, keys), before_);
}

std::shared_ptr<telemetry::Meter> MeterProviderWithAttributes::GetMeter(std::string_view name,
                                                                        telemetry::ScopeOptions opts) {
  return mp_->GetMeter(name, Merge(attrs_, std::move(opts)));
}

std::shared_ptr<telemetry::MeterProvider> MeterProviderWithAttributes::DropInjectedAttributes(
    const std::vector<std::string>& keys) const {
  // Wraps mp_ and not this object, which would inject the dropped keys again.
  return std::make_shared<MeterProviderWithAttributes>(mp_, Without(attrs_, keys));
}

std::shared_ptr<telemetry::Tracer> TracerProviderWithAttributes::GetTracer(std::string_view name,
                                                                           telemetry::ScopeOptions opts) {
  return tp_->GetTracer(name, Merge(attrs_, std::move(opts)));
}

std::shared_ptr<telemetry::TracerProvider> TracerProviderWithAttributes::DropInjectedAttributes(
    const std::vector<std::string>& keys) const {
  return std::make_shared<TracerProviderWithAttributes>(tp_, Without(attrs_, keys));
}

Logger LoggerWithAttributes(const Logger& logger, const AttrList& attrs) {
  // The logger's fields become context of the new core, so that they stay
  // ahead of the attributes; fields added to the result come after both.
  return Logger(std::make_shared<CoreWithAttributes>(logger.core(), attrs, logger.fields()), logger.name())
      .WithOptions(logger.Options());
}

component::TelemetrySettings TelemetrySettingsWithAttributes(const component::TelemetrySettings& set,
                                                             const attribute::AttributeSet& attrs) {
  AttrList list = ToAttrList(attrs);
  component::TelemetrySettings out = set;
  out.logger = LoggerWithAttributes(set.logger, list);
  out.tracer_provider = std::make_shared<TracerProviderWithAttributes>(set.tracer_provider, list);
  // The gate is read once per call. While it is off, out keeps the meter provider copied from set.
  if (metadata::NewPipelineTelemetryGate().IsEnabled()) {
    out.meter_provider = std::make_shared<MeterProviderWithAttributes>(set.meter_provider, list);
  }
  return out;
}

}  // namespace quarnel::service::componentattribute
