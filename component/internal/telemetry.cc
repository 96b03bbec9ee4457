/*
 * Takes named injected attributes off telemetry settings and turns telemetry attributes into
 * logger fields. Dropping probes the logger core and the two providers with dynamic_cast and swaps
 * in a reduced object where the probe succeeds. Conversion visits the variant value of each
 * attribute and sends the vector types through one list helper.
 */
#include "component/internal/telemetry.h"

#include <variant>

namespace quarnel::component {

component::TelemetrySettings DropInjectedAttributes(const component::TelemetrySettings& set,
                                                    const std::vector<std::string>& keys) {
  // Work on a copy, so that the caller's settings keep their own logger and providers.
  component::TelemetrySettings out = set;
  // The cast also gives null for a null pointer, so a missing core or provider is simply kept.
  if (auto* core = dynamic_cast<const InjectorCore*>(set.logger.core().get())) {
    out.logger = set.logger.WithCore(core->DropInjectedAttributes(keys));
  }
  if (auto* tp = dynamic_cast<const InjectorTracerProvider*>(set.tracer_provider.get())) {
    out.tracer_provider = tp->DropInjectedAttributes(keys);
  }
  if (auto* mp = dynamic_cast<const InjectorMeterProvider*>(set.meter_provider.get())) {
    out.meter_provider = mp->DropInjectedAttributes(keys);
  }
  return out;
}

namespace {

template <typename T>
Plain ListOf(const std::vector<T>& v) {
  Plain::List out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if constexpr (std::is_same_v<T, bool>) {
      out.emplace_back(static_cast<bool>(e));
    } else if constexpr (std::is_same_v<T, int64_t>) {
      // Signed pins the kind to Int64, so list elements get the same kind as a scalar in ToPlain.
      out.push_back(Plain::Signed(Plain::Kind::Int64, e));
    } else {
      out.emplace_back(e);
    }
  }
  return out;
}

Plain ToPlain(const telemetry::Value& v) {
  return std::visit(
      [](const auto& x) -> Plain {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, int64_t>) {
          return Plain::Signed(Plain::Kind::Int64, x);
        } else if constexpr (std::is_same_v<T, std::vector<bool>> || std::is_same_v<T, std::vector<int64_t>> ||
                             std::is_same_v<T, std::vector<double>> || std::is_same_v<T, std::vector<std::string>>) {
          return ListOf(x);
        } else {
          return Plain(x);
        }
      },
      v);
}

}  // namespace

Fields ToLoggerFields(const std::vector<telemetry::KeyValue>& attrs) {
  Fields out;
  out.reserve(attrs.size());
  for (const auto& kv : attrs) out.push_back({kv.key, ToPlain(kv.value)});
  return out;
}

}  // namespace quarnel::component
