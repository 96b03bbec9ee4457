/*
 * Reads and writes single fields of a metric, chosen by a Field value. FieldByName turns a path
 * name into that value while the path is resolved, and the accessor then passes it to GetField or
 * SetField for each record. Temporality, monotonicity and points belong to the data of a metric's
 * kind, so those cases first switch on m.Type() and touch only the matching kind.
 */
#include "tsl/contexts/internal/ctxmetric/fields.h"

#include <array>
#include <utility>

#include "tsl/contexts/internal/ctxmetric/view_value.h"

namespace quarnel::tsl::ctxmetric {

namespace {

using ctxutil::ExpectKind;

// Keep the array size equal to the number of rows. With too few rows the rest would be filled with
// an empty name and the first Field, and an empty path name would then match Field::Name.
constexpr std::array<std::pair<std::string_view, Field>, 7> kNames = {{
    {"name", Field::Name},
    {"description", Field::Description},
    {"unit", Field::Unit},
    {"type", Field::Type},
    {"aggregation_temporality", Field::AggregationTemporality},
    {"is_monotonic", Field::IsMonotonic},
    {"data_points", Field::DataPoints},
}};

}  // namespace

std::optional<Field> FieldByName(std::string_view name) {
  for (const auto& [n, f] : kNames) {
    if (n == name) return f;
  }
  return std::nullopt;
}

Val GetField(Field f, const tmetric::Metric& m) {
  switch (f) {
    case Field::Name: return Val::View(m.Name());
    case Field::Description: return Val::View(m.Description());
    case Field::Unit: return Val::View(m.Unit());
    case Field::Type: return Val::Int(static_cast<int64_t>(m.Type()));
    // A gauge, a summary or a metric of no kind has no temporality and reads as an empty value,
    // not as 0, which is a real temporality number.
    case Field::AggregationTemporality:
      switch (m.Type()) {
        case tmetric::MetricTypeSum: return Val::Int(m.Sum().AggregationTemporality());
        case tmetric::MetricTypeHistogram: return Val::Int(m.Histogram().AggregationTemporality());
        case tmetric::MetricTypeExponentialHistogram:
          return Val::Int(m.ExponentialHistogram().AggregationTemporality());
        default: return {};
      }
    case Field::IsMonotonic:
      if (m.Type() == tmetric::MetricTypeSum) return Val::Bool(m.Sum().IsMonotonic());
      return {};
    case Field::DataPoints:
      switch (m.Type()) {
        case tmetric::MetricTypeGauge: return ViewVal(m.Gauge().DataPoints());
        case tmetric::MetricTypeSum: return ViewVal(m.Sum().DataPoints());
        case tmetric::MetricTypeHistogram: return ViewVal(m.Histogram().DataPoints());
        case tmetric::MetricTypeExponentialHistogram: return ViewVal(m.ExponentialHistogram().DataPoints());
        case tmetric::MetricTypeSummary: return ViewVal(m.Summary().DataPoints());
        default: return {};
      }
  }
  // Every case above returns, so only a value outside the enumerators gets here.
  return {};
}

Error SetField(Field f, const tmetric::Metric& m, const Val& v) {
  switch (f) {
    case Field::Name:
    case Field::Description:
    case Field::Unit: {
      // One check covers all three text fields and comes before the setters, so a wrong type or
      // nil changes nothing.
      if (Error e = ExpectKind(v, ValKind::Str, "string")) return e;
      if (f == Field::Name) m.SetName(v.AsStr());
      if (f == Field::Description) m.SetDescription(v.AsStr());
      if (f == Field::Unit) m.SetUnit(v.AsStr());
      return {};
    }
    case Field::Type: return {};
    case Field::AggregationTemporality: {
      if (Error e = ExpectKind(v, ValKind::Int, "int64")) return e;
      // Keeps the low 32 bits and reads them as signed: 4294967295 becomes -1, and 4294967298
      // becomes 2. The result is not compared with the known temporalities, so 7 is stored as 7.
      auto t = static_cast<tmetric::AggregationTemporality>(static_cast<int32_t>(static_cast<uint32_t>(v.AsInt())));
      switch (m.Type()) {
        case tmetric::MetricTypeSum: m.Sum().SetAggregationTemporality(t); break;
        case tmetric::MetricTypeHistogram: m.Histogram().SetAggregationTemporality(t); break;
        case tmetric::MetricTypeExponentialHistogram: m.ExponentialHistogram().SetAggregationTemporality(t); break;
        default: break;
      }
      return {};
    }
    case Field::IsMonotonic: {
      if (Error e = ExpectKind(v, ValKind::Bool, "bool")) return e;
      if (m.Type() == tmetric::MetricTypeSum) m.Sum().SetIsMonotonic(v.AsBool());
      return {};
    }
    case Field::DataPoints:
      switch (m.Type()) {
        // Gauge and sum hold the same list type, so the points of one can be assigned to the
        // other; the remaining kinds accept only their own list type.
        case tmetric::MetricTypeGauge: return SetListValue(m.Gauge().DataPoints(), v, tmetric::NewNumberDataPointSlice);
        case tmetric::MetricTypeSum: return SetListValue(m.Sum().DataPoints(), v, tmetric::NewNumberDataPointSlice);
        case tmetric::MetricTypeHistogram:
          return SetListValue(m.Histogram().DataPoints(), v, tmetric::NewHistogramDataPointSlice);
        case tmetric::MetricTypeExponentialHistogram:
          return SetListValue(m.ExponentialHistogram().DataPoints(), v, tmetric::NewExponentialHistogramDataPointSlice);
        case tmetric::MetricTypeSummary:
          return SetListValue(m.Summary().DataPoints(), v, tmetric::NewSummaryDataPointSlice);
        default: return {};
      }
  }
  return {};
}

}  // namespace quarnel::tsl::ctxmetric
