// What the API comparisons with the prometheus server read of an answer:
// its shape (keys and value types) and its active targets.
#pragma once

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

namespace quarnel::promengine::testing {

// Keys and types; label maps (whose keys are data) as one type.
inline std::string JsonShape(const nlohmann::json& j, std::string_view key = "") {
  static const std::set<std::string_view> kLabelMaps = {"discoveredLabels", "labels", "target"};
  if (j.is_object() && kLabelMaps.contains(key)) return "labels";
  if (j.is_object()) {
    std::string out = "{";
    for (const auto& [k, v] : j.items()) out += k + ":" + JsonShape(v, k) + ",";
    return out + "}";
  }
  if (j.is_array()) return j.empty() ? "[]" : "[" + JsonShape(j[0], key) + "]";
  if (j.is_string()) return "string";
  if (j.is_number()) return "number";
  if (j.is_boolean()) return "bool";
  return "null";
}

// Each active target of a /api/v1/targets answer: its labels, discovered
// labels, scrape URL and health.
inline std::set<std::string> ActiveTargetLines(const nlohmann::json& targets) {
  std::set<std::string> out;
  for (const nlohmann::json& t : targets["data"]["activeTargets"]) {
    out.insert(t["labels"].dump() + " " + t["discoveredLabels"].dump() + " " + t["scrapeUrl"].get<std::string>() + " " +
               t["health"].get<std::string>());
  }
  return out;
}

}  // namespace quarnel::promengine::testing
