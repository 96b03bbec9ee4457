/*
 * Ties the settings records to the decoder and checks what they hold. Fields lists the keys a
 * section may have, and the Unmarshal methods all go through DecodeOwn, which decodes over the
 * defaults already in the record and notes whether `enabled` was written. Validate works on the
 * record afterwards, comparing it with the table entry that def points to; with a null def that
 * comparison is skipped. The Default functions build the records that decoding starts from.
 */
#include "internal/metadatagen/config.h"

#include <type_traits>

#include "component/filter/filter.h"

namespace quarnel::metadatagen {

namespace {

// Decodes the fields of rec from conf with the ordinary decoder (not its
// own Unmarshal again) and says whether `enabled` was written.
template <class R>
Error DecodeOwn(cfgmap::Conf& conf, R* rec, bool* set_by_user) {
  // An absent section leaves both the defaults and the flag as they were.
  if (conf.IsNil()) return {};
  cfgmap::Conf own = conf;
  // The Unmarshal methods of the records call this function, so a decoder that called them again
  // would recurse without end. The switch is set on the copy, not on the caller's conf.
  own.SetSkipTopLevelUnmarshaler(true);
  // Keys missing from the section keep the value rec came with: a metric enabled by default stays
  // enabled when only `attributes` is written. On an error the flag is not touched.
  if (Error err = own.Unmarshal(rec)) return err;
  *set_by_user = conf.IsSet("enabled");
  return {};
}

}  // namespace

cfgmap::FieldList<MetricConfig> MetricConfig::Fields() {
  return {cfgmap::Field("enabled", &MetricConfig::enabled).Doc("Emit the metric.")};
}

Error MetricConfig::Unmarshal(cfgmap::Conf& conf) { return DecodeOwn(conf, this, &enabled_set_by_user); }

cfgmap::FieldList<AttributeMetricConfig> AttributeMetricConfig::Fields() {
  // The four strategy names stand here, in the constants that Validate compares with and in its
  // message, and have to change together.
  return {cfgmap::Field("enabled", &AttributeMetricConfig::enabled).Doc("Emit the metric."),
          cfgmap::Field("aggregation_strategy", &AttributeMetricConfig::aggregation_strategy)
              .Doc("How points that differ only in dropped attributes are merged: sum, avg, min or max.")
              .OneOf({"sum", "avg", "min", "max"}),
          cfgmap::Field("attributes", &AttributeMetricConfig::attributes)
              .Doc("Attributes kept on the points; the others are merged away.")};
}

cfgmap::FieldList<ResourceAttributeEnabledConfig> ResourceAttributeEnabledConfig::Fields() {
  return {cfgmap::Field("enabled", &ResourceAttributeEnabledConfig::enabled).Doc("Set the attribute.")};
}

Error ResourceAttributeEnabledConfig::Unmarshal(cfgmap::Conf& conf) {
  return DecodeOwn(conf, this, &enabled_set_by_user);
}

// def is not among the fields, so decoding leaves it pointing at the metric that Validate needs.
Error AttributeMetricConfig::Unmarshal(cfgmap::Conf& conf) { return DecodeOwn(conf, this, &enabled_set_by_user); }

// Returns the first fault only: attributes in the order written, then the strategy. An unknown
// attribute therefore hides a bad strategy.
Error AttributeMetricConfig::Validate() const {
  if (def != nullptr) {
    for (const std::string& key : attributes) {
      bool known = false;
      // Selectable leaves out a twin metric's trailing legacy attributes, so naming one fails: of
      // three attributes with legacy_attributes 1, the first two are accepted.
      for (const AttributeDef* a : def->Selectable()) known = known || a->key == key;
      if (known) continue;
      std::string valid;
      for (const AttributeDef* a : def->Selectable()) {
        if (!valid.empty()) valid += ", ";
        valid += a->key;
      }
      // A twin metric is reported by its settings key, which is what the user wrote, and any other
      // metric by its name.
      return Error::New("metric " + std::string(def->key.empty() ? def->name : def->key) +
                        " doesn't have an attribute " + key + ", valid attributes: [" + valid + "]");
    }
  }
  // The comparison is exact, so "Sum" fails, and so does the empty strategy of a record that was
  // built without a default.
  if (aggregation_strategy != kAggregationStrategySum && aggregation_strategy != kAggregationStrategyAvg &&
      aggregation_strategy != kAggregationStrategyMin && aggregation_strategy != kAggregationStrategyMax) {
    return Error::New("invalid aggregation strategy " + Quote(aggregation_strategy) +
                      ", valid strategies: [sum, avg, min, max]");
  }
  return {};
}

cfgmap::FieldList<FilterRule> FilterRule::Fields() {
  return {cfgmap::Field("strict", &FilterRule::strict).Doc("Value to match exactly."),
          cfgmap::Field("regexp", &FilterRule::regexp).Doc("Regular expression to match.")};
}

// The rule is the filter component's own, hence its messages say "regex" although the key here is
// `regexp`.
Error FilterRule::Validate() const { return filter::Config{.strict = strict, .regex = regexp}.Validate(); }

cfgmap::FieldList<ResourceAttributeConfig> ResourceAttributeConfig::Fields() {
  return {cfgmap::Field("enabled", &ResourceAttributeConfig::enabled).Doc("Set the attribute."),
          cfgmap::Field("metrics_include", &ResourceAttributeConfig::metrics_include)
              .Doc("Emit only the resources whose attribute matches one of these rules (a given empty list matches "
                   "none)."),
          cfgmap::Field("metrics_exclude", &ResourceAttributeConfig::metrics_exclude)
              .Doc("Drop the resources whose attribute matches one of these rules.")};
}

Error ResourceAttributeConfig::Unmarshal(cfgmap::Conf& conf) { return DecodeOwn(conf, this, &enabled_set_by_user); }

cfgmap::FieldList<EventConfig> EventConfig::Fields() {
  return {cfgmap::Field("enabled", &EventConfig::enabled).Doc("Emit the event.")};
}

Error EventConfig::Unmarshal(cfgmap::Conf& conf) { return DecodeOwn(conf, this, &enabled_set_by_user); }

template <class V>
cfgmap::FieldList<ResourceAttributeWithEventsConfig<V>> ResourceAttributeWithEventsConfig<V>::Fields() {
  using R = ResourceAttributeWithEventsConfig<V>;
  return {cfgmap::Field("enabled", &R::enabled).Doc("Set the attribute."),
          cfgmap::Field("override_value", &R::override_value)
              .Doc("Put this value on every resource, in place of the one found, while the attribute is enabled."),
          cfgmap::Field("metrics_include", &R::metrics_include)
              .Doc("Emit only the resources whose attribute matches one of these rules (a given empty list matches "
                   "none)."),
          cfgmap::Field("metrics_exclude", &R::metrics_exclude)
              .Doc("Drop the resources whose attribute matches one of these rules."),
          cfgmap::Field("events_include", &R::events_include)
              .Doc("Emit the events only of the resources whose attribute matches one of these rules (a given "
                   "empty list matches none)."),
          cfgmap::Field("events_exclude", &R::events_exclude)
              .Doc("Drop the events of the resources whose attribute matches one of these rules.")};
}

template <class V>
Error ResourceAttributeWithEventsConfig<V>::Unmarshal(cfgmap::Conf& conf) {
  return DecodeOwn(conf, this, &enabled_set_by_user);
}

template <class V>
Error ResourceAttributeWithEventsConfig<V>::Validate() const {
  // Fixed values are texts, so the int64_t record has nothing to compare and succeeds; without `if
  // constexpr` the comparison below would not compile for it.
  if constexpr (std::is_same_v<V, std::string>) {
    // A given but empty override still counts as given and is checked.
    if (def == nullptr || def->values.empty() || !override_value) return {};
    std::string valid;
    // The list for the message grows during the search and is thrown away on a match. "Gold"
    // matches neither gold nor silver, which leaves "gold, silver".
    for (std::string_view v : def->values) {
      if (v == *override_value) return {};
      valid += (valid.empty() ? "" : ", ") + std::string(v);
    }
    return Error::New("override_value for " + std::string(def->key) + " must be one of [" + valid + "], got " +
                      Quote(*override_value));
  }
  return {};
}

// The header declares these two as extern templates and the member definitions are only in this
// file, so another V needs a line here too or it fails to link.
template struct ResourceAttributeWithEventsConfig<std::string>;
template struct ResourceAttributeWithEventsConfig<int64_t>;

MetricConfig DefaultMetric(bool enabled) { return MetricConfig{.enabled = enabled}; }

// The record keeps the address of def, so def must outlive it and every copy of it; a temporary
// would leave Validate with a dangling pointer.
AttributeMetricConfig DefaultAttributeMetric(const MetricDef& def, bool enabled, std::string_view strategy,
                                             std::vector<std::string> attributes) {
  return AttributeMetricConfig{.enabled = enabled,
                               .aggregation_strategy = std::string(strategy),
                               .attributes = std::move(attributes),
                               .def = &def};
}

}  // namespace quarnel::metadatagen
