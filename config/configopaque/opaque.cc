/*
 * Looks up, changes, checks and decodes a list of named secrets in which a name may occur more
 * than once. Get and Set act on the first match, and repeats are reported by Validate alone. Both
 * decoders fill a separate vector and store it only on success, so a failed decode leaves the old
 * pairs in place.
 */
#include "config/configopaque/opaque.h"

#include <map>
#include <set>

namespace quarnel::configopaque {

std::pair<String, bool> MapList::Get(std::string_view name) const {
  for (const Pair& p : pairs_) {
    if (p.name == name) return {p.value, true};
  }
  return {String(), false};
}

// References to pairs obtained earlier through Elements() dangle after this call, since the old
// storage is replaced.
void MapList::Set(std::string_view name, String value) {
  std::vector<Pair> fresh;
  fresh.reserve(pairs_.size() + 1);
  fresh = pairs_;
  for (Pair& p : fresh) {
    if (p.name == name) {
      p.value = std::move(value);
      pairs_ = std::move(fresh);
      return;
    }
  }
  fresh.push_back(Pair{std::string(name), std::move(value)});
  pairs_ = std::move(fresh);
}

void MapList::Iter(const std::function<bool(const std::string&, const String&)>& fn) const {
  for (const Pair& p : pairs_) {
    if (!fn(p.name, p.value)) return;
  }
}

Error MapList::Validate() const {
  std::set<std::string> seen;
  std::set<std::string> dups;
  for (const Pair& p : pairs_) {
    // A failed insert means the name was seen before. Names b, a, b, a, b give "[a b]": sorted,
    // each once.
    if (!seen.insert(p.name).second) dups.insert(p.name);
  }
  if (dups.empty()) return {};
  std::string list = "[";
  bool first = true;
  for (const std::string& d : dups) {
    if (!first) list += ' ';
    first = false;
    list += d;
  }
  list += "]";
  return Errorf("duplicate keys in map-style list: {}", list);
}

Error MapList::Unmarshal(cfgmap::Conf& conf) {
  if (conf.IsNil()) return {};  // no value: keep what is held
  // The map sorts the names, so the pairs no longer follow the written order.
  std::map<std::string, String> m;
  if (Error err = conf.Unmarshal(&m)) return err;
  std::vector<Pair> pairs;
  pairs.reserve(m.size());
  for (auto& [k, v] : m) pairs.push_back(Pair{k, std::move(v)});
  pairs_ = std::move(pairs);
  return {};
}

Error MapList::UnmarshalScalar(cfgmap::ScalarValue& value) {
  // A null is declined here, so it does not empty the list.
  if (value.GetRaw().IsNull()) return cfgmap::ErrNotApplicable();
  std::vector<Pair> pairs;
  if (Error err = value.Unmarshal(&pairs)) return err;
  pairs_ = std::move(pairs);
  return {};
}

}  // namespace quarnel::configopaque
