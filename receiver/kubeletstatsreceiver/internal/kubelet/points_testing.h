// Test help: a batch of the receiver as one entry per resource, named
// "node", "system/<container>", "pod/<pod>", "container/<pod>/<container>"
// or "volume/<pod>/<volume>", each with its attributes and its points keyed
// "name" or "name{k=v,...}".
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "tdata/tmetric/metrics.h"

namespace quarnel::kubeletstatsreceiver::kubelet::testing {

struct Entry {
  std::map<std::string, std::string> resource;
  std::map<std::string, double> points;
  std::set<uint64_t> start_times;
  std::vector<std::string> metric_order;
};

inline std::map<std::string, Entry> Flatten(const tmetric::Metrics& md) {
  std::map<std::string, Entry> out;
  for (int i = 0; i < md.ResourceMetrics().Len(); ++i) {
    tmetric::ResourceMetrics rm = md.ResourceMetrics().At(i);
    Entry e;
    rm.Resource().Attributes().Range([&](std::string_view k, const tcommon::Value& v) {
      e.resource[std::string(k)] = v.AsString();
      return true;
    });
    auto attr = [&](const std::string& k) { return e.resource.count(k) ? e.resource[k] : std::string(); };
    std::string name = "node";
    if (!attr("k8s.volume.name").empty()) {
      name = "volume/" + attr("k8s.pod.name") + "/" + attr("k8s.volume.name");
    } else if (!attr("k8s.container.name").empty()) {
      name = "container/" + attr("k8s.pod.name") + "/" + attr("k8s.container.name");
    } else if (!attr("k8s.pod.name").empty()) {
      name = "pod/" + attr("k8s.pod.name");
    } else if (!attr("k8s.node.system_container.name").empty()) {
      name = "system/" + attr("k8s.node.system_container.name");
    }
    tmetric::MetricSlice ms = rm.ScopeMetrics().At(0).Metrics();
    for (int j = 0; j < ms.Len(); ++j) {
      tmetric::Metric m = ms.At(j);
      e.metric_order.emplace_back(m.Name());
      tmetric::NumberDataPointSlice dps = m.Type() == tmetric::MetricTypeSum ? m.Sum().DataPoints()
                                                                             : m.Gauge().DataPoints();
      for (int k = 0; k < dps.Len(); ++k) {
        tmetric::NumberDataPoint dp = dps.At(k);
        std::map<std::string, std::string> attrs;
        dp.Attributes().Range([&](std::string_view ak, const tcommon::Value& v) {
          attrs[std::string(ak)] = v.AsString();
          return true;
        });
        std::string key(m.Name());
        if (!attrs.empty()) {
          key += "{";
          for (const auto& [ak, av] : attrs) key += (key.back() == '{' ? "" : ",") + ak + "=" + av;
          key += "}";
        }
        const double v = dp.ValueType() == tmetric::NumberDataPointValueTypeDouble ? dp.DoubleValue()
                                                                                   : static_cast<double>(dp.IntValue());
        EXPECT_EQ(e.points.count(key), 0u) << "two points under " << key << " of " << name;
        e.points[key] = v;
        e.start_times.insert(static_cast<uint64_t>(dp.StartTimestamp()));
      }
    }
    EXPECT_EQ(out.count(name), 0u) << "two entries named " << name;
    out[name] = std::move(e);
  }
  return out;
}

}  // namespace quarnel::kubeletstatsreceiver::kubelet::testing
