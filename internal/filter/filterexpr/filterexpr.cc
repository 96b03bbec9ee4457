/*
 * Compiles a boolean expression and evaluates it against a metric, point by point, until one point
 * makes it true. An evaluation borrows a machine from a shared pool, writes the metric's name and
 * type into its environment, then gives it the attributes of each point in turn, which HasLabel
 * and Label read. Before the machine goes back, everything taken from the metric is cleared, after
 * an error as well as after a result.
 */
#include "internal/filter/filterexpr/filterexpr.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/object_pool.h"
#include "tdata/tmetric/metrics.h"

namespace quarnel::filterexpr {

namespace {

// What one evaluation needs: the environment (its functions read the
// current point's attributes) and the run's scratch space.
struct Machine {
  expr::Env env;
  expr::Scratch scratch;
  tcommon::Map attributes;
  // The slots are the positions env.Set returned for the two variables; SetAt overwrites them for
  // each metric.
  size_t name_slot = 0;
  size_t type_slot = 0;
  expr::Function has_label;
  expr::Function label;

  // The functions capture this, and env holds pointers to the two members, so a Machine must not
  // be copied or moved to another address. The pool hands it around by unique_ptr, which leaves
  // the object in place.
  Machine() {
    has_label = [this](std::span<const expr::Value> args, expr::Scratch&) -> Result<expr::Value> {
      std::string_view key;
      if (Error err = KeyArgument("HasLabel", args, &key)) return err;
      return expr::Value::Bool(attributes.Get(key).second);
    };
    label = [this](std::span<const expr::Value> args, expr::Scratch&) -> Result<expr::Value> {
      std::string_view key;
      if (Error err = KeyArgument("Label", args, &key)) return err;
      auto [v, found] = attributes.Get(key);
      // A missing key and a value that is not text both give the empty text; HasLabel tells the
      // two apart.
      if (!found || v.Type() != tcommon::ValueType::Str) return expr::Value::String("");
      return expr::Value::String(v.Str());
    };
    name_slot = env.Set("MetricName", expr::Value::String(""));
    type_slot = env.Set("MetricType", expr::Value::String(""));
    env.Set("HasLabel", expr::Value::Func(&has_label));
    env.Set("Label", expr::Value::Func(&label));
  }

  static Error KeyArgument(std::string_view fn, std::span<const expr::Value> args, std::string_view* key) {
    if (args.size() != 1 || args[0].kind() != expr::Value::Kind::String) {
      return Errorf("{} takes one text argument", fn);
    }
    *key = args[0].AsString();
    return {};
  }
};

ObjectPool<Machine>& Machines() {
  static ObjectPool<Machine> pool([] { return std::make_unique<Machine>(); });
  return pool;
}

std::string_view TypeName(tmetric::MetricType t) {
  switch (t) {
    case tmetric::MetricTypeGauge: return "Gauge";
    case tmetric::MetricTypeSum: return "Sum";
    case tmetric::MetricTypeHistogram: return "Histogram";
    case tmetric::MetricTypeExponentialHistogram: return "ExponentialHistogram";
    case tmetric::MetricTypeSummary: return "Summary";
    default: return "Empty";
  }
}

// map[k1:v1 k2:v2], keys in byte order.
std::string PlainMap(const tcommon::Map& attrs) {
  std::vector<std::pair<std::string, std::string>> kv;
  attrs.Range([&](std::string_view k, const tcommon::Value& v) {
    kv.emplace_back(std::string(k), v.AsString());
    return true;
  });
  // Sorted so that the error text does not depend on the order in which the attributes are stored.
  std::sort(kv.begin(), kv.end());
  std::string out = "map[";
  for (size_t i = 0; i < kv.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(kv[i].first).push_back(':');
    out.append(kv[i].second);
  }
  out.push_back(']');
  return out;
}

// Any true point is enough; an error or a non-boolean result ends the scan at once, so later
// points are not tried. No points means false.
template <class Points>
Result<bool> MatchPoints(const expr::Program& program, Machine& m, const tmetric::Metric& metric,
                         const Points& points) {
  for (int i = 0; i < points.Len(); ++i) {
    m.attributes = points.At(i).Attributes();
    // Clears what the previous point's run left in the scratch space.
    m.scratch.Reset();
    Result<expr::Value> v = program.Run(m.env, m.scratch);
    if (!v.ok()) return v.error();
    if (v->kind() != expr::Value::Kind::Bool) {
      return Errorf("filter returned non-boolean value type={} result={} metric={}, attributes={}", v->TypeName(),
                    expr::Format(*v), metric.Name(), PlainMap(m.attributes));
    }
    if (v->AsBool()) return true;
  }
  return false;
}

}  // namespace

// Syntax errors surface here, once, and not during matching.
Result<Matcher> NewMatcher(std::string_view expression) {
  Result<expr::Program> p = expr::Compile(expression);
  if (!p.ok()) return p.error();
  return Matcher(std::move(p).value());
}

Result<bool> Matcher::MatchMetric(const tmetric::Metric& metric) const {
  const tmetric::MetricType type = metric.Type();
  // Returns before a machine is borrowed, so there is nothing to clear or give back.
  if (type == tmetric::MetricTypeEmpty) return false;
  std::unique_ptr<Machine> m = Machines().Get();
  m->env.SetAt(m->name_slot, expr::Value::String(metric.Name()));
  m->env.SetAt(m->type_slot, expr::Value::String(TypeName(type)));
  // Stays false for a type without a case below.
  Result<bool> r = false;
  switch (type) {
    case tmetric::MetricTypeGauge: r = MatchPoints(program_, *m, metric, metric.Gauge().DataPoints()); break;
    case tmetric::MetricTypeSum: r = MatchPoints(program_, *m, metric, metric.Sum().DataPoints()); break;
    case tmetric::MetricTypeHistogram: r = MatchPoints(program_, *m, metric, metric.Histogram().DataPoints()); break;
    case tmetric::MetricTypeExponentialHistogram:
      r = MatchPoints(program_, *m, metric, metric.ExponentialHistogram().DataPoints());
      break;
    case tmetric::MetricTypeSummary: r = MatchPoints(program_, *m, metric, metric.Summary().DataPoints()); break;
    default: break;
  }
  // Nothing of this metric stays in the machine.
  m->attributes = tcommon::Map();
  m->env.SetAt(m->name_slot, expr::Value::String(""));
  m->env.SetAt(m->type_slot, expr::Value::String(""));
  m->scratch.Reset();
  // Errors from MatchPoints are kept in r and not returned early, so this line is reached for them
  // too and the machine is reused.
  Machines().Put(std::move(m));
  return r;
}

}  // namespace quarnel::filterexpr
