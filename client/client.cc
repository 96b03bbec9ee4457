/*
 * Keeps metadata under lower-cased keys and lower-cases each lookup the same way, and carries an
 * Info inside a Context.
 */
#include "client/client.h"

#include <algorithm>

#include "internal/base/ascii.h"

namespace quarnel::client {

std::vector<std::string> Metadata::Get(std::string_view key) const {
  auto it = data_.find(AsciiLower(key));
  if (it == data_.end()) return {};
  return it->second;
}

std::vector<std::string> Metadata::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(data_.size());
  for (const auto& [k, v] : data_) keys.push_back(k);
  return keys;
}

Metadata NewMetadata(std::map<std::string, std::vector<std::string>> md) {
  Metadata out;
  // The input is walked in sorted order, so given "A" and "a" the list of "a" is assigned last and
  // survives.
  for (auto& [k, v] : md) out.data_[AsciiLower(k)] = std::move(v);
  return out;
}

Context NewContext(const Context& ctx, Info info) { return ctx.WithValue(std::move(info)); }

Info FromContext(const Context& ctx) {
  if (const Info* info = ctx.Value<Info>()) return *info;
  return Info{};
}

}  // namespace quarnel::client
