#include "extension/extensioncapabilities/capabilities.h"

namespace quarnel::extensioncapabilities {

std::shared_ptr<const ConfigSnapshot> NewConfigSnapshot(std::optional<ConfigMap> effective,
                                                        std::optional<ConfigMap> unexpanded) {
  std::shared_ptr<ConfigSnapshot> s(new ConfigSnapshot());
  s->effective_ = std::move(effective);
  s->unexpanded_ = std::move(unexpanded);
  return s;
}

}  // namespace quarnel::extensioncapabilities
