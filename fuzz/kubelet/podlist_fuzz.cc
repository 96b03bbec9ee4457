// Any bytes as a pod list must decode or fail with the pod list's error,
// never crash; a decoded list makes a scrape's metadata (requests and
// limits through the quantity parser) whose lookups of every pod's
// containers and volumes answer or fail with their own texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "receiver/kubeletstatsreceiver/internal/kubelet/podmetadata.h"

namespace ksr = quarnel::kubeletstatsreceiver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  quarnel::Result<ksr::kubelet::PodList> pods = ksr::kubelet::DecodePodList(body);
  if (!pods.ok()) {
    if (!pods.error().Message().starts_with("invalid pod list: ")) std::abort();
    return 0;
  }
  const ksr::kubelet::PodList copy = *pods;
  const ksr::kubelet::Metadata meta({"container.id", "k8s.volume.type"}, std::move(*pods), {}, {});
  const auto mbc = ksr::metadata::NewDefaultMetricsBuilderConfig();
  for (const ksr::kubelet::Pod& p : copy.items) {
    const ksr::kubelet::Resources r = meta.PodResources(p.uid);
    if (r.cpu_request < 0 || r.memory_limit < 0) std::abort();
    for (const ksr::kubelet::ContainerSpec& c : p.containers) {
      quarnel::Result<std::string> id = meta.GetContainerID(p.uid, c.name);
      if (!id.ok() && !id.error().Message().starts_with("pod ")) std::abort();
    }
    for (const ksr::kubelet::PodVolume& v : p.volumes) {
      ksr::metadata::ResourceBuilder rb(mbc.resource_attributes);
      (void)meta.SetExtraResources(rb, {.name = "p", .ns = "n", .uid = p.uid}, "k8s.volume.type", v.name);
    }
  }
  return 0;
}
