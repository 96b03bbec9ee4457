#include <gtest/gtest.h>

#include "internal/kubelet/kubelettest/fake_kubelet.h"
#include "receiver/kubeletstatsreceiver/internal/kubelet/stats.h"

namespace quarnel::kubeletstatsreceiver::kubelet {
namespace {

namespace kt = quarnel::kubelet::kubelettest;

TEST(KubeletDecodeTest, Times) {
  struct Case {
    std::string text;
    int64_t want;  // -1: an error
  };
  const std::vector<Case> cases = {
      {"2026-01-01T00:00:00Z", 1767225600LL * 1000000000},
      {"2026-01-01T00:00:10.5Z", 1767225610LL * 1000000000 + 500000000},
      {"2026-01-01T01:00:00+01:00", 1767225600LL * 1000000000},
      {"1969-12-31T23:59:59Z", -1000000000LL},
      {"2024-02-29T12:00:00.123456789Z", 1709208000LL * 1000000000 + 123456789},
      {"2026-01-01 00:00:00Z", -1},
      {"2026-13-01T00:00:00Z", -1},
      {"2026-01-01T00:00:00", -1},
      {"2026-01-01T00:00:00.Z", -1},
      {"2026-01-01T00:00:00Zjunk", -1},
      {"", -1},
      // Beyond what 64-bit Unix nanoseconds hold: refused, not wrapped.
      {"4052-01-01T00:00:00Z", -1},
      {"1600-01-01T00:00:00Z", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<int64_t> t = ParseTime(c.text);
    if (c.want == -1) {
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error().Message(), "invalid time " + Quote(c.text));
    } else {
      ASSERT_TRUE(t.ok());
      EXPECT_EQ(*t, c.want);
    }
  }
}

TEST(KubeletDecodeTest, SummaryFieldsAndAbsentNumbers) {
  kt::NodeShape shape{.pods = 3, .containers_per_pod = 2};
  SummaryDecoder d;
  Result<Summary> s = d.Decode(kt::SummaryJSON(shape, {.tick = 1}));
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(s->node.node_name, "node-1");
  ASSERT_EQ(s->node.system_containers.size(), 3u);
  EXPECT_EQ(s->node.system_containers[1].name, "runtime");
  ASSERT_TRUE(s->node.rlimit && s->node.rlimit->max_pid);
  EXPECT_EQ(*s->node.rlimit->max_pid, 4194304);
  ASSERT_TRUE(s->node.network);
  EXPECT_EQ(s->node.network->default_interface.name, "eth0");
  ASSERT_EQ(s->node.network->interfaces.size(), 2u);
  EXPECT_EQ(s->node.network->interfaces[1].name, "eth1");
  ASSERT_EQ(s->pods.size(), 3u);
  const PodStats& p = s->pods[0];
  EXPECT_EQ(p.pod_ref.uid, kt::PodUID(0));
  EXPECT_EQ(p.pod_ref.ns, "shop");
  ASSERT_TRUE(p.cpu && p.cpu->usage_core_nano_seconds);
  EXPECT_EQ(*p.cpu->usage_core_nano_seconds, static_cast<uint64_t>((20 + 10 * 2.5) * 1e9));
  EXPECT_EQ(p.cpu->time, (1767225600LL + 3600 + 10) * 1000000000);
  ASSERT_EQ(p.containers.size(), 2u);
  ASSERT_TRUE(p.containers[1].logs && p.containers[1].logs->used_bytes);
  EXPECT_EQ(*p.containers[1].logs->used_bytes, 301u);
  ASSERT_EQ(p.volume.size(), 2u);
  EXPECT_EQ(p.volume[1].name, "vol-configMap");
  EXPECT_EQ(p.volume[1].fs.inodes_used, 10u);
  ASSERT_TRUE(p.ephemeral_storage);

  // Absent records and numbers stay empty; a number of another type is absent.
  Result<Summary> sparse = d.Decode(
      R"({"node":{"nodeName":"n","cpu":{"usageNanoCores":5}},"pods":[{"podRef":{"uid":"u"},"memory":{"usageBytes":"7"}}]})");
  ASSERT_TRUE(sparse.ok()) << sparse.error().Message();
  ASSERT_TRUE(sparse->node.cpu);
  EXPECT_EQ(sparse->node.cpu->time, 0);
  EXPECT_FALSE(sparse->node.cpu->usage_core_nano_seconds);
  EXPECT_EQ(sparse->node.cpu->usage_nano_cores, 5u);
  EXPECT_FALSE(sparse->node.memory);
  EXPECT_FALSE(sparse->node.rlimit);
  ASSERT_EQ(sparse->pods.size(), 1u);
  ASSERT_TRUE(sparse->pods[0].memory);
  EXPECT_FALSE(sparse->pods[0].memory->usage_bytes);
  EXPECT_TRUE(sparse->pods[0].containers.empty());
}

TEST(KubeletDecodeTest, BadBodies) {
  const std::string good = kt::SummaryJSON({.pods = 2}, {});
  struct Case {
    std::string name, body, want;
  };
  const std::vector<Case> cases = {
      {"empty", "", "invalid summary: Empty: no JSON found"},
      {"truncated", good.substr(0, good.size() / 2), "invalid summary: "},
      {"garbage", "<html>oops</html>", "invalid summary: "},
      {"not an object", "[1,2]", "invalid summary: "},
      {"too deep", std::string(100, '[') + std::string(100, ']'), "invalid summary: "},
  };
  SummaryDecoder d;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Summary> s = d.Decode(c.body);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message().rfind(c.want, 0), 0u) << s.error().Message();
  }
  // The decoder keeps working after failures.
  EXPECT_TRUE(d.Decode(good).ok());
  Result<PodList> pl = DecodePodList("{\"items\":[");
  ASSERT_FALSE(pl.ok());
  EXPECT_EQ(pl.error().Message().rfind("invalid pod list: ", 0), 0u);
}

TEST(KubeletDecodeTest, PodList) {
  Result<PodList> pl = DecodePodList(kt::PodListJSON({.pods = 6, .containers_per_pod = 2}));
  ASSERT_TRUE(pl.ok()) << pl.error().Message();
  ASSERT_EQ(pl->items.size(), 6u);
  const Pod& claim = pl->items[4];
  EXPECT_EQ(claim.uid, kt::PodUID(4));
  ASSERT_EQ(claim.volumes.size(), 2u);
  EXPECT_EQ(claim.volumes[0].source.kind, VolumeSource::Kind::kOther);  // projected
  EXPECT_EQ(claim.volumes[1].source.kind, VolumeSource::Kind::kPersistentVolumeClaim);
  EXPECT_EQ(claim.volumes[1].source.claim_name, "data-4");
  ASSERT_EQ(claim.containers.size(), 2u);
  EXPECT_EQ(claim.containers[0].cpu_limit, "500m");
  EXPECT_EQ(claim.containers[0].memory_request, "64Mi");
  ASSERT_EQ(claim.container_statuses.size(), 2u);
  EXPECT_EQ(claim.container_statuses[1].container_id, kt::ContainerID(4, 1));
  // Pod 2's last container sets no limit.
  EXPECT_EQ(pl->items[2].containers[1].cpu_limit, "");
  EXPECT_EQ(pl->items[2].containers[1].cpu_request, "250m");

  Result<PodList> kinds = DecodePodList(R"({"items":[{"metadata":{"uid":"u"},"spec":{"volumes":[
    {"name":"a","awsElasticBlockStore":{"volumeID":"vol-1","fsType":"ext4","partition":2}},
    {"name":"g","gcePersistentDisk":{"pdName":"disk","fsType":"xfs"}},
    {"name":"f","glusterfs":{"endpoints":"ep","path":"/p"}},
    {"name":"s","secret":{},"emptyDir":{}}]},
    "status":{"initContainerStatuses":[{"name":"init","containerID":"docker://abc"}]}}]})");
  ASSERT_TRUE(kinds.ok()) << kinds.error().Message();
  const Pod& p = kinds->items[0];
  ASSERT_EQ(p.volumes.size(), 4u);
  EXPECT_EQ(p.volumes[0].source.aws.volume_id, "vol-1");
  EXPECT_EQ(p.volumes[0].source.aws.partition, 2);
  EXPECT_EQ(p.volumes[1].source.gce.pd_name, "disk");
  EXPECT_EQ(p.volumes[2].source.glusterfs.path, "/p");
  // The first kind in the fixed order decides: emptyDir before secret.
  EXPECT_EQ(p.volumes[3].source.kind, VolumeSource::Kind::kEmptyDir);
  ASSERT_EQ(p.init_container_statuses.size(), 1u);
}

}  // namespace
}  // namespace quarnel::kubeletstatsreceiver::kubelet
