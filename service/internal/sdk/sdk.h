// A small recording implementation of the telemetry API's meters: counters,
// up-down counters, histograms and gauges whose attribute sets are bound
// when the instrument is made. Every (meter scope, instrument name, bound
// attributes) is one stream; a measurement is one atomic operation on it.
// Views, fixed when the provider is made, drop instruments by meter and
// instrument name: a dropped instrument records nothing and answers
// Enabled() false. Observable instruments get their values from registered
// callbacks, which Collect() runs on the collecting task (a callback's
// error is dropped; what it observed before failing is kept). Collect()
// takes a snapshot of every stream, the input of the exporters
// (Prometheus, OTLP) that read this provider.
//
//   auto mp = sdk::NewMeterProvider({.views = metadata::DefaultViews(configtelemetry::kLevelBasic)});
//   auto c = mp->GetMeter("quarnel/service")->Int64Counter("x", {.attributes = {{"k", "v"}}});
//   c->Add(1);
//   for (const sdk::Point& p : mp->Collect()) ...
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "component/telemetry/telemetry.h"

namespace quarnel::service::sdk {

// Selects the instruments of the named meter whose name matches the pattern
// (in which "*" stands for any run of characters; an empty pattern selects
// every instrument of the meter) and either drops them or reports them
// without the excluded attribute keys and, for histograms, with the view's
// bucket boundaries.
struct View {
  std::string meter_name{};
  std::string instrument_pattern{};
  bool drop = true;
  std::vector<std::string> excluded_attribute_keys{};  // when not dropped
  // Histograms: explicit bucket boundaries; they win over the instrument's
  // own. Absent leaves the instrument's or the provider's.
  std::optional<std::vector<double>> histogram_bounds{};
};

bool MatchPattern(std::string_view pattern, std::string_view name);

enum class InstrumentKind { Counter, UpDownCounter, Histogram, Gauge, ObservableCounter, ObservableGauge };

struct HistogramData {
  std::vector<double> bounds;
  std::vector<uint64_t> counts;  // bounds.size() + 1 buckets
  uint64_t count = 0;
  double sum = 0;
};

struct Point {
  std::string scope_name;
  telemetry::AttributeSet scope_attributes;
  std::string name;
  std::string description;
  std::string unit;
  InstrumentKind kind = InstrumentKind::Counter;
  telemetry::AttributeSet attributes;
  std::variant<int64_t, double, HistogramData> value;
};

// Bucket boundaries fit for a histogram: finite and strictly ascending (an
// empty list is fit: one bucket holds everything).
bool ValidBounds(const std::vector<double>& bounds);

struct ProviderOptions {
  std::vector<View> views;
  // Histogram bucket bounds for instruments that bring none of their own and
  // that no view gives any. A histogram's boundaries come from, in this
  // order: the last view that selects it and sets them, the instrument's
  // explicit_bucket_boundaries when not empty, these. Boundaries that are
  // not fit are passed over (and reported to the telemetry error handler).
  std::vector<double> histogram_bounds = {0, 5, 10, 25, 50, 75, 100, 250, 500, 750, 1000, 2500, 5000, 7500, 10000};
};

class MeterProvider : public telemetry::MeterProvider {
 public:
  // Every stream recorded so far, ordered by scope, name and attributes.
  virtual std::vector<Point> Collect() const = 0;
};

std::shared_ptr<MeterProvider> NewMeterProvider(ProviderOptions opts = {});

}  // namespace quarnel::service::sdk
