// Test help: a batch of the receiver as one entry per resource, named
// "node", "system/<container>", "pod/<pod>", "container/<pod>/<container>"
// or "volume/<pod>/<volume>", each with its attributes and its points keyed
// "name" or "name{k=v,...}".
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "tdata/tmetric/testing/flatten.h"

namespace quarnel::kubeletstatsreceiver::kubelet::testing {

using Entry = tmetric::testing::FlatEntry;

inline std::map<std::string, Entry> Flatten(const tmetric::Metrics& md) {
  std::map<std::string, Entry> out;
  for (Entry& e : tmetric::testing::Flatten(md)) {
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
    EXPECT_EQ(out.count(name), 0u) << "two entries named " << name;
    out[name] = std::move(e);
  }
  return out;
}

}  // namespace quarnel::kubeletstatsreceiver::kubelet::testing
