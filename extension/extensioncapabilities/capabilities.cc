/*
 * Both the factory function and the snapshot's accessors go through the one Copy routine, so a
 * missing configuration stays nullopt from storing to reading.
 */
#include "extension/extensioncapabilities/capabilities.h"

namespace quarnel::extensioncapabilities {

std::optional<cfgmap::Conf> ConfigSnapshot::Copy(const std::optional<cfgmap::Conf>& conf) {
  if (!conf) return std::nullopt;
  Plain raw = conf->ToStringMap();
  if (!raw.IsMap()) return cfgmap::Conf::NewFromStringMap();  // an absent map stays absent
  return cfgmap::Conf::NewFromStringMap(raw.AsMap());
}

std::shared_ptr<const ConfigSnapshot> NewConfigSnapshot(const std::optional<cfgmap::Conf>& effective,
                                                        const std::optional<cfgmap::Conf>& unexpanded) {
  // The constructor is private, so this friend function calls new itself; std::make_shared could
  // not reach it.
  std::shared_ptr<ConfigSnapshot> s(new ConfigSnapshot());
  s->effective_ = ConfigSnapshot::Copy(effective);
  s->unexpanded_ = ConfigSnapshot::Copy(unexpanded);
  return s;
}

}  // namespace quarnel::extensioncapabilities
