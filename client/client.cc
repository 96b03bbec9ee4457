#include "client/client.h"

#include <algorithm>

namespace quarnel::client {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); });
  return out;
}

}  // namespace

std::vector<std::string> Metadata::Get(std::string_view key) const {
  auto it = data_.find(Lower(key));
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
  for (auto& [k, v] : md) out.data_[Lower(k)] = std::move(v);
  return out;
}

Context NewContext(const Context& ctx, Info info) { return ctx.WithValue(std::move(info)); }

Info FromContext(const Context& ctx) {
  if (const Info* info = ctx.Value<Info>()) return *info;
  return Info{};
}

}  // namespace quarnel::client
