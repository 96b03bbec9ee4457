// The settings records every generated member shares: one metric's
// `enabled` (and `aggregation_strategy`, `attributes` for a metric with
// attributes) and one resource attribute's `enabled` with its filters (or
// `enabled` alone).
//
// Texts of Validate: "metric <name> doesn't have an attribute <key>, valid
// attributes: [<keys>]" and "invalid aggregation strategy \"<value>\",
// valid strategies: [sum, avg, min, max]".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cfgmap/conf.h"
#include "internal/metadatagen/defs.h"

namespace quarnel::metadatagen {

inline constexpr std::string_view kAggregationStrategySum = "sum";
inline constexpr std::string_view kAggregationStrategyAvg = "avg";
inline constexpr std::string_view kAggregationStrategyMin = "min";
inline constexpr std::string_view kAggregationStrategyMax = "max";

// A metric without attributes.
struct MetricConfig {
  bool enabled = false;
  // Whether the user's section named `enabled` at all; not a key.
  bool enabled_set_by_user = false;

  static cfgmap::FieldList<MetricConfig> Fields();
  // Decodes the section (unknown keys fail) and notes whether it holds
  // `enabled`; an absent section changes nothing.
  Error Unmarshal(cfgmap::Conf& conf);
};

// A metric with attributes; def names the metric for Validate.
struct AttributeMetricConfig {
  bool enabled = false;
  bool enabled_set_by_user = false;
  std::string aggregation_strategy;
  std::vector<std::string> attributes;
  const MetricDef* def = nullptr;  // not a key

  static cfgmap::FieldList<AttributeMetricConfig> Fields();
  Error Unmarshal(cfgmap::Conf& conf);
  Error Validate() const;
};

// One filter rule: `strict` or `regexp`, exactly one.
struct FilterRule {
  std::string strict;
  std::string regexp;

  static cfgmap::FieldList<FilterRule> Fields();
  Error Validate() const;
};

// A resource attribute with `enabled` only, the record of a member that has
// no metrics (a resource detector's section): any other key fails.
struct ResourceAttributeEnabledConfig {
  bool enabled = false;
  bool enabled_set_by_user = false;  // not a key

  static cfgmap::FieldList<ResourceAttributeEnabledConfig> Fields();
  Error Unmarshal(cfgmap::Conf& conf);
};

// A resource attribute with filters for the metrics' resources. An absent
// list makes no filter; a given empty one matches no value.
struct ResourceAttributeConfig {
  bool enabled = false;
  std::optional<std::vector<FilterRule>> metrics_include;
  std::optional<std::vector<FilterRule>> metrics_exclude;
  bool enabled_set_by_user = false;

  static cfgmap::FieldList<ResourceAttributeConfig> Fields();
  Error Unmarshal(cfgmap::Conf& conf);
};

// One event of a member with events: `enabled` alone.
struct EventConfig {
  bool enabled = false;
  bool enabled_set_by_user = false;  // not a key

  static cfgmap::FieldList<EventConfig> Fields();
  Error Unmarshal(cfgmap::Conf& conf);
};

// A resource attribute of a member with events (V: std::string or int64_t,
// the attribute's type): an `override_value` that the resource builder puts
// on every resource while the attribute is enabled, and filters for metrics
// and for events. An absent list makes no filter; a given empty one matches
// no value.
//
// For an attribute of fixed values (def set, with values), Validate refuses
// an override that is none of them, whether the attribute is enabled or
// not: "override_value for <key> must be one of [<values>], got \"<value>\"".
template <class V>
struct ResourceAttributeWithEventsConfig {
  bool enabled = false;
  std::optional<V> override_value;
  std::optional<std::vector<FilterRule>> metrics_include;
  std::optional<std::vector<FilterRule>> metrics_exclude;
  std::optional<std::vector<FilterRule>> events_include;
  std::optional<std::vector<FilterRule>> events_exclude;
  bool enabled_set_by_user = false;
  const ResourceAttributeDef* def = nullptr;  // not a key

  static cfgmap::FieldList<ResourceAttributeWithEventsConfig> Fields();
  Error Unmarshal(cfgmap::Conf& conf);
  Error Validate() const;
};
using StrResourceAttributeConfig = ResourceAttributeWithEventsConfig<std::string>;
using IntResourceAttributeConfig = ResourceAttributeWithEventsConfig<int64_t>;
extern template struct ResourceAttributeWithEventsConfig<std::string>;
extern template struct ResourceAttributeWithEventsConfig<int64_t>;

// The defaults of a table's metric.
MetricConfig DefaultMetric(bool enabled);
AttributeMetricConfig DefaultAttributeMetric(const MetricDef& def, bool enabled, std::string_view strategy,
                                             std::vector<std::string> attributes);

}  // namespace quarnel::metadatagen
