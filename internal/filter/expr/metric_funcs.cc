/*
 * Adds to a function table two boolean conditions that look for an attribute on a metric's data
 * points. Building a function checks its arguments once and leaves a closure with the key and the
 * optional expected text. On evaluation the closure takes the metric from the context, picks the
 * point list by metric type and lets the first point that holds the key decide. Both conditions
 * share this path and differ only in whether an expected text is present.
 */
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/filter/expr/conditions.h"
#include "tsl/contexts/tslmetric/tslmetric.h"

namespace quarnel::filter::expr {

namespace {

using K = tsl::tslmetric::TransformContext;

// The first point (in order) whose attributes hold key decides.
template <class Points>
std::optional<bool> FirstPointWithKey(const Points& points, const std::string& key,
                                      const std::optional<std::string>& expected) {
  for (int i = 0; i < points.Len(); ++i) {
    auto [v, found] = points.At(i).Attributes().Get(key);
    if (!found) continue;
    // Without an expected text the key's presence is enough, whatever the type of its value.
    if (!expected) return true;
    // The string content of a value of another type is the empty text.
    std::string_view content = v.Type() == tcommon::ValueType::Str ? v.Str() : std::string_view();
    // Returns on a mismatch too: with points env=dev then env=prod and prod expected, the answer
    // is false and the second point is not read.
    return content == *expected;
  }
  return std::nullopt;
}

Result<bool> HasAttr(const tmetric::Metric& m, const std::string& key, const std::optional<std::string>& expected) {
  std::optional<bool> r;
  switch (m.Type()) {
    case tmetric::MetricTypeGauge: r = FirstPointWithKey(m.Gauge().DataPoints(), key, expected); break;
    case tmetric::MetricTypeSum: r = FirstPointWithKey(m.Sum().DataPoints(), key, expected); break;
    case tmetric::MetricTypeHistogram: r = FirstPointWithKey(m.Histogram().DataPoints(), key, expected); break;
    case tmetric::MetricTypeExponentialHistogram:
      r = FirstPointWithKey(m.ExponentialHistogram().DataPoints(), key, expected);
      break;
    case tmetric::MetricTypeSummary: r = FirstPointWithKey(m.Summary().DataPoints(), key, expected); break;
    // A type without a case above fails the evaluation instead of counting as no match.
    default: return Error::New("unknown metric type");
  }
  // No points, or none with the key, gives false.
  return r.value_or(false);
}

tsl::FactoryPtr<K> HasAttrFactory(std::string name, std::vector<tsl::ParamSpec> params) {
  // Must be read before params is moved from below. It is the required argument count and, when 2,
  // the sign that an expected text follows the key.
  const size_t want = params.size();
  return tsl::NewFactory<K>(
      name, std::move(params),
      [name, want](const tsl::FunctionContext&, tsl::Arguments* args) -> Result<tsl::ExprFunc<K>> {
        if (args == nullptr || args->Size() != want)
          return Errorf("{} was given an argument record of another kind", name);
        std::string key = args->Get<std::string>(0);
        std::optional<std::string> expected;
        if (want == 2) expected = args->Get<std::string>(1);
        return tsl::ExprFunc<K>(
            [key = std::move(key), expected = std::move(expected)](const Context&, K* tctx) -> Result<tsl::Val> {
              Result<bool> r = HasAttr(tctx->GetMetric(), key, expected);
              if (!r.ok()) return r.error();
              return tsl::Val::Bool(*r);
            });
      });
}

}  // namespace

// An entry already in base under either name is replaced.
tsl::FactoryMap<K> MetricFuncs(tsl::FactoryMap<K> base) {
  base["HasAttrOnDatapoint"] = HasAttrFactory("HasAttrOnDatapoint", {{"Key", "string"}, {"ExpectedVal", "string"}});
  base["HasAttrKeyOnDatapoint"] = HasAttrFactory("HasAttrKeyOnDatapoint", {{"Key", "string"}});
  return base;
}

}  // namespace quarnel::filter::expr
