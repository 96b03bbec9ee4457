/*
 * Holds the small helpers both observers share: the text form of a resource, a list of texts for
 * log fields, and the real wait.
 */
#include "internal/k8sinventory/observer.h"

namespace quarnel::k8sinventory {

std::string ResourceText(const k8sclient::Resource& r) {
  return r.group + "/" + r.version + ", Resource=" + r.resource;
}

Plain StringList(const std::vector<std::string>& texts) {
  Plain::List out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.emplace_back(t);
  return out;
}

bool RealSleep(const Context& ctx, std::chrono::nanoseconds d) { return ctx.Sleep(d); }

}  // namespace quarnel::k8sinventory
