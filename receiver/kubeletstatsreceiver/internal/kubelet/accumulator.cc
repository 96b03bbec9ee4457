/*
 * Turns a kubelet summary into metrics, one resource at a time. ScrapeAccumulator drives a scrape:
 * it opens the CPU calculator's scrape, passes node and pods to an Accumulator, and ends in Finish
 * or Abandon. The Accumulator records data points into the shared builders and closes them under a
 * resource before it goes on to the next entity. CPUUsageCalculator keeps samples from one scrape
 * to the next, so that usage can be derived from a growing counter, and can roll a failed scrape
 * back. Constant tables of recorders let the same code serve nodes, pods and containers.
 */
#include "receiver/kubeletstatsreceiver/internal/kubelet/accumulator.h"

#include <chrono>

namespace quarnel::kubeletstatsreceiver::kubelet {

namespace {

using MB = metadata::MetricsBuilder;
using DoubleRecorder = void (MB::*)(tcommon::Timestamp, double);
using IntRecorder = void (MB::*)(tcommon::Timestamp, int64_t);
using NetRecorder = void (MB::*)(tcommon::Timestamp, int64_t, std::string_view, metadata::AttributeDirection);

// Recorders for one kind of entity. time and usage must be set, as CPU calls them unchecked; a
// null utilisation means that the kind has no such metric.
struct CPUMetrics {
  DoubleRecorder time, usage, node_utilization, limit_utilization, request_utilization;
};
// A null entry here is skipped, for the integer recorders by RecordInt and for the utilisations by
// Memory's own tests.
struct MemoryMetrics {
  IntRecorder available, usage;
  DoubleRecorder node_utilization, limit_utilization, request_utilization;
  IntRecorder rss, working_set, page_faults, major_page_faults;
};
// Pods and containers leave the two inode entries null, so their inode counts are dropped even
// when the kubelet sends them.
struct FilesystemMetrics {
  IntRecorder available, capacity, usage, inodes, inodes_free;
};
// Both must be set: Interface calls them without a test.
struct NetworkMetrics {
  NetRecorder io, errors;
};

// The tables are filled by position, so the order of the members above must not change without
// them. Nodes have no utilisation metrics, which is why NodeStats can pass empty resources and a
// capacity of 0.
constexpr CPUMetrics kNodeCPU{&MB::RecordK8sNodeCPUTimeDataPoint, &MB::RecordK8sNodeCPUUsageDataPoint, nullptr, nullptr,
                              nullptr};
constexpr CPUMetrics kSystemContainerCPU{&MB::RecordK8sNodeSystemContainerCPUTimeDataPoint,
                                         &MB::RecordK8sNodeSystemContainerCPUUsageDataPoint, nullptr, nullptr, nullptr};
constexpr CPUMetrics kPodCPU{
    &MB::RecordK8sPodCPUTimeDataPoint, &MB::RecordK8sPodCPUUsageDataPoint, &MB::RecordK8sPodCPUNodeUtilizationDataPoint,
    &MB::RecordK8sPodCPULimitUtilizationDataPoint, &MB::RecordK8sPodCPURequestUtilizationDataPoint};
constexpr CPUMetrics kContainerCPU{&MB::RecordContainerCPUTimeDataPoint, &MB::RecordContainerCPUUsageDataPoint,
                                   &MB::RecordK8sContainerCPUNodeUtilizationDataPoint,
                                   &MB::RecordK8sContainerCPULimitUtilizationDataPoint,
                                   &MB::RecordK8sContainerCPURequestUtilizationDataPoint};

constexpr MemoryMetrics kNodeMemory{&MB::RecordK8sNodeMemoryAvailableDataPoint,
                                    &MB::RecordK8sNodeMemoryUsageDataPoint,
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    &MB::RecordK8sNodeMemoryRssDataPoint,
                                    &MB::RecordK8sNodeMemoryWorkingSetDataPoint,
                                    &MB::RecordK8sNodeMemoryPageFaultsDataPoint,
                                    &MB::RecordK8sNodeMemoryMajorPageFaultsDataPoint};
// System containers report usage and working set alone; the nulls hold the places of the other
// seven.
constexpr MemoryMetrics kSystemContainerMemory{
    nullptr, &MB::RecordK8sNodeSystemContainerMemoryUsageDataPoint,      nullptr, nullptr, nullptr,
    nullptr, &MB::RecordK8sNodeSystemContainerMemoryWorkingSetDataPoint, nullptr, nullptr};
constexpr MemoryMetrics kPodMemory{
    &MB::RecordK8sPodMemoryAvailableDataPoint,          &MB::RecordK8sPodMemoryUsageDataPoint,
    &MB::RecordK8sPodMemoryNodeUtilizationDataPoint,    &MB::RecordK8sPodMemoryLimitUtilizationDataPoint,
    &MB::RecordK8sPodMemoryRequestUtilizationDataPoint, &MB::RecordK8sPodMemoryRssDataPoint,
    &MB::RecordK8sPodMemoryWorkingSetDataPoint,         &MB::RecordK8sPodMemoryPageFaultsDataPoint,
    &MB::RecordK8sPodMemoryMajorPageFaultsDataPoint};
constexpr MemoryMetrics kContainerMemory{&MB::RecordContainerMemoryAvailableDataPoint,
                                         &MB::RecordContainerMemoryUsageDataPoint,
                                         &MB::RecordK8sContainerMemoryNodeUtilizationDataPoint,
                                         &MB::RecordK8sContainerMemoryLimitUtilizationDataPoint,
                                         &MB::RecordK8sContainerMemoryRequestUtilizationDataPoint,
                                         &MB::RecordContainerMemoryRssDataPoint,
                                         &MB::RecordContainerMemoryWorkingSetDataPoint,
                                         &MB::RecordContainerMemoryPageFaultsDataPoint,
                                         &MB::RecordContainerMemoryMajorPageFaultsDataPoint};

constexpr FilesystemMetrics kNodeFs{
    &MB::RecordK8sNodeFilesystemAvailableDataPoint, &MB::RecordK8sNodeFilesystemCapacityDataPoint,
    &MB::RecordK8sNodeFilesystemUsageDataPoint, &MB::RecordK8sNodeFilesystemInodeCountDataPoint,
    &MB::RecordK8sNodeFilesystemInodeFreeDataPoint};
constexpr FilesystemMetrics kPodFs{&MB::RecordK8sPodFilesystemAvailableDataPoint,
                                   &MB::RecordK8sPodFilesystemCapacityDataPoint,
                                   &MB::RecordK8sPodFilesystemUsageDataPoint, nullptr, nullptr};
constexpr FilesystemMetrics kContainerFs{&MB::RecordContainerFilesystemAvailableDataPoint,
                                         &MB::RecordContainerFilesystemCapacityDataPoint,
                                         &MB::RecordContainerFilesystemUsageDataPoint, nullptr, nullptr};

constexpr NetworkMetrics kNodeNetwork{&MB::RecordK8sNodeNetworkIoDataPoint, &MB::RecordK8sNodeNetworkErrorsDataPoint};
constexpr NetworkMetrics kPodNetwork{&MB::RecordK8sPodNetworkIoDataPoint, &MB::RecordK8sPodNetworkErrorsDataPoint};

// Wall-clock time, because Uptime subtracts the kubelet's start times from it; a steady clock has
// no common origin with them.
int64_t NowUnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Records the entities of one scrape. The methods for node, pod, container and volume share a
// pattern: return if the group is off, record into the group's builder, then emit under the
// entity's resource. Points recorded but not yet emitted would fall to the next resource, so a
// method must not leave between the two steps.
class Accumulator {
 public:
  // The clock and the feature gate are read once here, so the points of a scrape share one
  // timestamp and the source of CPU usage cannot change halfway.
  Accumulator(const Logger& logger, const Metadata& meta, const AccumulatorOptions& opts, MetricsBuilders& mbs,
              CPUUsageCalculator& calc, tmetric::Metrics& out)
      : logger_(logger),
        meta_(meta),
        opts_(opts),
        mbs_(mbs),
        calc_(calc),
        out_(out),
        now_(NowUnixNanos()),
        ts_(static_cast<uint64_t>(now_)),
        scrape_based_(metadata::CPUUsageScrapeBasedGate().IsEnabled()),
        node_rb_(mbs.node.NewResourceBuilder()),
        pod_rb_(mbs.pod.NewResourceBuilder()),
        container_rb_(mbs.container.NewResourceBuilder()),
        volume_rb_(mbs.other.NewResourceBuilder()) {}

  // Moves what every builder emitted into out.
  void Finish() { MoveTo(out_); }
  // Takes what the builders hold at this moment and appends it in the order node, pod, container,
  // volume. It can run more than once in a scrape; a later call brings what was recorded since.
  void MoveTo(tmetric::Metrics& to) {
    for (MB* mb : {&mbs_.node, &mbs_.pod, &mbs_.container, &mbs_.other}) {
      mb->Emit().ResourceMetrics().MoveAndAppendTo(to.ResourceMetrics());
    }
  }

  void NodeStats(const kubelet::NodeStats& n) {
    if (!opts_.node) return;
    MB& mb = mbs_.node;
    Uptime(mb, &MB::RecordK8sNodeUptimeDataPoint, n.start_time);
    // Must come before CPU, which looks up the previous sample under this key. The prefixes keep
    // kinds apart, so a node and a system container never share a sample.
    Key("node/", n.node_name);
    CPU(mb, kNodeCPU, n.cpu, Resources{}, 0);
    Memory(mb, kNodeMemory, n.memory, Resources{}, 0);
    Filesystem(mb, kNodeFs, n.fs);
    Network(mb, kNodeNetwork, n.network, opts_.node_all_interfaces);
    if (n.rlimit) {
      if (n.rlimit->max_pid) mb.RecordK8sNodePidLimitDataPoint(ts_, *n.rlimit->max_pid);
      if (n.rlimit->num_of_running_processes)
        mb.RecordK8sNodePidUsageDataPoint(ts_, *n.rlimit->num_of_running_processes);
    }
    metadata::ResourceBuilder& rb = node_rb_;
    rb.SetK8sNodeName(n.node_name);
    Emit(mb, rb, n.start_time);
    // These go through the node's builders too, but only after the node's own resource was emitted
    // above. The name has to be set again, because emitting leaves the resource builder empty.
    for (const kubelet::ContainerStats& c : n.system_containers) {
      Key("node-system-container/", n.node_name, "/", c.name);
      CPU(mb, kSystemContainerCPU, c.cpu, Resources{}, 0);
      Memory(mb, kSystemContainerMemory, c.memory, Resources{}, 0);
      metadata::ResourceBuilder& crb = node_rb_;
      crb.SetK8sNodeName(n.node_name);
      crb.SetK8sNodeSystemContainerName(c.name);
      Emit(mb, crb, c.start_time);
    }
  }

  void PodStats(const kubelet::PodStats& p) {
    if (!opts_.pod) return;
    MB& mb = mbs_.pod;
    // Limits and requests come from the pod's metadata, not from the summary. Where one is not
    // above zero, the utilisation against it is left out.
    const Resources res = meta_.PodResources(p.pod_ref.uid);
    Uptime(mb, &MB::RecordK8sPodUptimeDataPoint, p.start_time);
    Key("pod/", p.pod_ref.uid);
    CPU(mb, kPodCPU, p.cpu, res, meta_.Capacity().cpu);
    Memory(mb, kPodMemory, p.memory, res, meta_.Capacity().memory);
    Filesystem(mb, kPodFs, p.ephemeral_storage);
    Network(mb, kPodNetwork, p.network, opts_.pod_all_interfaces);
    metadata::ResourceBuilder& rb = pod_rb_;
    SetPod(rb, p.pod_ref);
    Emit(mb, rb, p.start_time);
  }

  void ContainerStats(const kubelet::PodStats& p, const kubelet::ContainerStats& c) {
    if (!opts_.container) return;
    MB& mb = mbs_.container;
    metadata::ResourceBuilder& rb = container_rb_;
    SetPod(rb, p.pod_ref);
    rb.SetK8sContainerName(c.name);
    // Done before a single point is recorded, so that a failure can skip the container without
    // leaving points behind for the next one. The container is lost for this scrape; the others go
    // on.
    if (Error err = meta_.SetExtraResources(rb, p.pod_ref, kLabelContainerID, c.name)) {
      (void)rb.Emit();  // the next container starts afresh
      logger_.Warn("failed to fetch container metrics",
                   {{"pod", p.pod_ref.name},
                    {"container", c.name},
                    ErrorField(Errorf("failed to set extra labels from metadata: {}", err))});
      return;
    }
    const Resources res = meta_.ContainerResources(p.pod_ref.uid, c.name);
    Uptime(mb, &MB::RecordContainerUptimeDataPoint, c.start_time);
    Key("container/", p.pod_ref.uid, c.name);
    CPU(mb, kContainerCPU, c.cpu, res, meta_.Capacity().cpu);
    Memory(mb, kContainerMemory, c.memory, res, meta_.Capacity().memory);
    Filesystem(mb, kContainerFs, c.rootfs);
    // The same bytes are reported twice: as the container's filesystem usage above, and here as
    // ephemeral storage of type rootfs, beside the logs.
    if (c.rootfs && c.rootfs->used_bytes) {
      mb.RecordK8sContainerEphemeralStorageUsageDataPoint(ts_, static_cast<int64_t>(*c.rootfs->used_bytes),
                                                          metadata::AttributeFsType::kRootfs);
    }
    if (c.logs && c.logs->used_bytes) {
      mb.RecordK8sContainerEphemeralStorageUsageDataPoint(ts_, static_cast<int64_t>(*c.logs->used_bytes),
                                                          metadata::AttributeFsType::kLogs);
    }
    Emit(mb, rb, c.start_time);
  }

  void VolumeStats(const kubelet::PodStats& p, const kubelet::VolumeStats& v) {
    if (!opts_.volume) return;
    MB& mb = mbs_.other;
    metadata::ResourceBuilder& rb = volume_rb_;
    SetPod(rb, p.pod_ref);
    rb.SetK8sVolumeName(v.name);
    // As with containers, the labels come first, so a skipped volume has nothing recorded.
    if (Error err = meta_.SetExtraResources(rb, p.pod_ref, kLabelVolumeType, v.name)) {
      (void)rb.Emit();  // the next volume starts afresh
      logger_.Warn("Failed to gather additional volume metadata. Skipping metric collection.",
                   {{"pod", p.pod_ref.name},
                    {"volume", v.name},
                    ErrorField(Errorf("failed to set extra labels from metadata: {}", err))});
      return;
    }
    // Recorded directly and not through Filesystem, whose table has no place for the count of used
    // inodes.
    const FsStats& f = v.fs;
    RecordInt(mb, &MB::RecordK8sVolumeAvailableDataPoint, f.available_bytes);
    RecordInt(mb, &MB::RecordK8sVolumeCapacityDataPoint, f.capacity_bytes);
    RecordInt(mb, &MB::RecordK8sPodVolumeUsageDataPoint, f.used_bytes);
    RecordInt(mb, &MB::RecordK8sVolumeInodesDataPoint, f.inodes);
    RecordInt(mb, &MB::RecordK8sVolumeInodesFreeDataPoint, f.inodes_free);
    RecordInt(mb, &MB::RecordK8sVolumeInodesUsedDataPoint, f.inodes_used);
    tdata::Owned<tcommon::Resource> res = rb.Emit();
    // Volumes have no start time in this code, so the builder's own start time stands.
    mb.EmitForResource({metadata::WithResource(*res)});
  }

 private:
  template <class... Parts>
  void Key(const Parts&... parts) {
    // Reuses one string's storage instead of building a new key for each entity. For node n1 and
    // system container kubelet the result is "node-system-container/n1/kubelet".
    key_.clear();
    (key_.append(parts), ...);
  }

  static void SetPod(metadata::ResourceBuilder& rb, const PodReference& ref) {
    rb.SetK8sPodUID(ref.uid);
    rb.SetK8sPodName(ref.name);
    rb.SetK8sNamespaceName(ref.ns);
  }

  void Emit(MB& mb, metadata::ResourceBuilder& rb, int64_t start_time) {
    tdata::Owned<tcommon::Resource> res = rb.Emit();
    // A start time of 0 or less counts as unknown; the points then keep the builder's start time
    // instead of one at the epoch.
    if (start_time > 0) {
      mb.EmitForResource(
          {metadata::WithStartTimeOverride(static_cast<uint64_t>(start_time)), metadata::WithResource(*res)});
    } else {
      mb.EmitForResource({metadata::WithResource(*res)});
    }
  }

  void RecordInt(MB& mb, IntRecorder r, const std::optional<uint64_t>& v) {
    // An absent value gives no point, while a reported 0 gives a point of 0, so the two stay
    // distinct downstream.
    if (r != nullptr && v) (mb.*r)(ts_, static_cast<int64_t>(*v));
  }

  void Uptime(MB& mb, IntRecorder r, int64_t start_time) {
    // Without a start time the uptime would come out as the time since 1970. The division drops
    // fractions: a start 90.5 seconds ago gives 90.
    if (start_time <= 0) return;
    (mb.*r)(ts_, (now_ - start_time) / 1000000000);
  }

  // With the entity's key in key_.
  void CPU(MB& mb, const CPUMetrics& m, const std::optional<CPUStats>& s, const Resources& res, double capacity) {
    if (!s) return;
    std::optional<double> usage;
    // Usage in cores has two sources. With the gate on, it is the growth of the core-time counter
    // since the previous scrape; otherwise it is the kubelet's own rate, where 250000000 nanocores
    // become 0.25. There is no fall-back from one to the other.
    if (scrape_based_) {
      if (s->usage_core_nano_seconds && s->time > 0) {
        usage = calc_.CalculateUsage(key_, s->time, static_cast<double>(*s->usage_core_nano_seconds) / 1e9);
      }
    } else if (s->usage_nano_cores) {
      usage = static_cast<double>(*s->usage_nano_cores) / 1e9;
    }
    // Missing on an entity's first scrape in the counter mode, and then the utilisations are
    // missing as well. The tests above zero keep a missing limit, request or capacity out of the
    // division; 0.25 cores against a limit of 0.5 give 0.5.
    if (usage) {
      (mb.*m.usage)(ts_, *usage);
      if (m.node_utilization != nullptr && capacity > 0) (mb.*m.node_utilization)(ts_, *usage / capacity);
      if (m.limit_utilization != nullptr && res.cpu_limit > 0) (mb.*m.limit_utilization)(ts_, *usage / res.cpu_limit);
      if (m.request_utilization != nullptr && res.cpu_request > 0) {
        (mb.*m.request_utilization)(ts_, *usage / res.cpu_request);
      }
    }
    // Outside the usage block, so the cumulative time is reported from the first scrape on:
    // 12500000000 ns become 12.5 seconds.
    if (s->usage_core_nano_seconds) (mb.*m.time)(ts_, static_cast<double>(*s->usage_core_nano_seconds) / 1e9);
  }

  void Memory(MB& mb, const MemoryMetrics& m, const std::optional<MemoryStats>& s, const Resources& res,
              double capacity) {
    if (!s) return;
    RecordInt(mb, m.available, s->available_bytes);
    RecordInt(mb, m.usage, s->usage_bytes);
    RecordInt(mb, m.rss, s->rss_bytes);
    RecordInt(mb, m.working_set, s->working_set_bytes);
    RecordInt(mb, m.page_faults, s->page_faults);
    RecordInt(mb, m.major_page_faults, s->major_page_faults);
    // The utilisations rest on usage_bytes, not on the working set, so without it none can be
    // given. 128 MiB used of a 512 MiB limit give 0.25.
    if (!s->usage_bytes) return;
    const auto usage = static_cast<double>(*s->usage_bytes);
    if (m.limit_utilization != nullptr && res.memory_limit > 0) {
      (mb.*m.limit_utilization)(ts_, usage / static_cast<double>(res.memory_limit));
    }
    if (m.request_utilization != nullptr && res.memory_request > 0) {
      (mb.*m.request_utilization)(ts_, usage / static_cast<double>(res.memory_request));
    }
    if (m.node_utilization != nullptr && capacity > 0) (mb.*m.node_utilization)(ts_, usage / capacity);
  }

  void Filesystem(MB& mb, const FilesystemMetrics& m, const std::optional<FsStats>& s) {
    if (!s) return;
    RecordInt(mb, m.available, s->available_bytes);
    RecordInt(mb, m.capacity, s->capacity_bytes);
    RecordInt(mb, m.usage, s->used_bytes);
    RecordInt(mb, m.inodes, s->inodes);
    RecordInt(mb, m.inodes_free, s->inodes_free);
  }

  void Interface(MB& mb, const NetworkMetrics& m, const InterfaceStats& i) {
    using D = metadata::AttributeDirection;
    // Receive and transmit are points of one metric, told apart by the direction attribute. The
    // four counters are independent: a missing one leaves out its own point alone.
    if (i.rx_bytes) (mb.*m.io)(ts_, static_cast<int64_t>(*i.rx_bytes), i.name, D::kReceive);
    if (i.tx_bytes) (mb.*m.io)(ts_, static_cast<int64_t>(*i.tx_bytes), i.name, D::kTransmit);
    if (i.rx_errors) (mb.*m.errors)(ts_, static_cast<int64_t>(*i.rx_errors), i.name, D::kReceive);
    if (i.tx_errors) (mb.*m.errors)(ts_, static_cast<int64_t>(*i.tx_errors), i.name, D::kTransmit);
  }

  void Network(MB& mb, const NetworkMetrics& m, const std::optional<NetworkStats>& s, bool all) {
    if (!s) return;
    // Either the default interface or the list, not both, so an interface that appears in both
    // places is not reported twice.
    if (!all) {
      Interface(mb, m, s->default_interface);
      return;
    }
    for (const InterfaceStats& i : s->interfaces) Interface(mb, m, i);
  }

  // The references must outlive this object, and no other scrape may use the same builders or
  // calculator meanwhile.
  const Logger& logger_;
  const Metadata& meta_;
  const AccumulatorOptions opts_;  // a copy: the caller's may be a temporary
  MetricsBuilders& mbs_;
  CPUUsageCalculator& calc_;
  tmetric::Metrics& out_;
  // Declared ahead of ts_, which the constructor computes from it; members are initialised in the
  // order of declaration.
  int64_t now_;
  tcommon::Timestamp ts_;
  bool scrape_based_;
  // One per group, kept for the whole scrape. An emit empties it for the next entity, so an error
  // path has to emit too, or labels of the skipped entity would stay.
  metadata::ResourceBuilder node_rb_, pod_rb_, container_rb_, volume_rb_;
  std::string key_;
};

// Opens a scrape: samples stored from now on carry the new number, by which EndScrape tells the
// entities seen from those gone. Must be followed by EndScrape or AbandonScrape.
void CPUUsageCalculator::StartScrape() {
  ++scrape_;
  at_ = 0;
  next_order_.clear();
  undo_.clear();
}

// Puts the samples back as they were before StartScrape, so the next scrape measures from the last
// finished one. order_ needs no repair: the entries erased here were added during this scrape and
// are not in it.
void CPUUsageCalculator::AbandonScrape() {
  // Latest first: a key asked for twice was added by its first ask.
  for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
    // With a new key asked for twice, the undo list holds "absent" and then the first sample.
    // Backwards, the sample is put back and the entry then erased; forwards, the second step would
    // write to an erased entry.
    if (it->second) {
      it->first->second = *it->second;
    } else {
      // Erases by a copy of the key, since the original is part of the entry being destroyed.
      previous_.erase(std::string(it->first->first));
    }
  }
  undo_.clear();
  next_order_.clear();
  // Gives the number back, so that the next StartScrape hands it out again.
  --scrape_;
}

// Returns cores used since the key's previous sample, or nothing if there is no usable one. The
// new sample is stored in either case, so the next call measures from it. order_ and undo_ keep
// pointers to entries, so previous_ must be a container whose entries stay in place when others
// are added.
std::optional<double> CPUUsageCalculator::CalculateUsage(const std::string& key, int64_t sample_time,
                                                         double cpu_seconds) {
  Entry* e = nullptr;
  // Tries the entry asked for at this position last time, which spares a lookup while the order of
  // entities is unchanged. The key is compared, so a changed order costs time but not correctness.
  if (at_ < order_.size() && order_[at_]->first == key) {
    e = order_[at_];
  } else if (auto it = previous_.find(key); it != previous_.end()) {
    e = &*it;
  }
  // Moves on even after a miss. If b has gone from a, b, c, then c is found by lookup, and the
  // order list is right again in the next scrape.
  ++at_;
  const Sample current{.cpu_seconds = cpu_seconds, .time = sample_time, .scrape = scrape_};
  // A first sample has nothing to be compared with. The empty undo record marks the entry as one
  // to erase, not to restore.
  if (e == nullptr) {
    e = &*previous_.emplace(key, current).first;
    next_order_.push_back(e);
    undo_.emplace_back(e, std::nullopt);
    return std::nullopt;
  }
  next_order_.push_back(e);
  const Sample prev = e->second;
  // Saved before the overwrite below; AbandonScrape has no other copy of the old sample.
  undo_.emplace_back(e, prev);
  e->second = current;
  // From 10.0 CPU seconds to 12.5 over 10 seconds of sample time gives 0.25 cores. The time is
  // that of the kubelet's samples, not of the scrapes.
  const double elapsed = static_cast<double>(sample_time - prev.time) / 1e9;
  // The kubelet may hand out the same sample twice; dividing by an elapsed time of 0 must not
  // happen.
  if (elapsed <= 0) return std::nullopt;
  const double delta = cpu_seconds - prev.cpu_seconds;
  // The counter went back, as after a restart: from 12.5 to 0.3 gives no value now, and the next
  // scrape measures from 0.3.
  if (delta < 0) return std::nullopt;
  return delta / elapsed;
}

void CPUUsageCalculator::EndScrape() {
  // Every entry this scrape asked for stays, so next_order_ holds no
  // erased one.
  std::erase_if(previous_, [&](const auto& e) { return e.second.scrape != scrape_; });
  // The old list may now point to erased entries; it is swapped out and cleared without being
  // read.
  order_.swap(next_order_);
  next_order_.clear();
  undo_.clear();
}

// Opens the calculator's scrape before anything can ask it for usage. The builders and the
// calculator are kept here as well, because Abandon works on them directly.
ScrapeAccumulator::ScrapeAccumulator(const Logger& logger, const Metadata& meta, const AccumulatorOptions& opts,
                                     MetricsBuilders& mbs, CPUUsageCalculator& calc, tmetric::Metrics& out)
    : mbs_(mbs), calc_(calc) {
  calc_.StartScrape();
  acc_ = std::make_unique<Accumulator>(logger, meta, opts, mbs, calc, out);
}

// Covers a scrape left early, by a return or an exception: without the roll-back its points would
// show up in the next scrape.
ScrapeAccumulator::~ScrapeAccumulator() {
  if (!done_) Abandon();
}

void ScrapeAccumulator::Node(const NodeStats& n) { acc_->NodeStats(n); }

// The pod itself comes first, then its containers and volumes. The group switches are tested
// further down, so containers are still recorded when the pod group is off.
void ScrapeAccumulator::Pod(const PodStats& p) {
  acc_->PodStats(p);
  for (const ContainerStats& c : p.containers) acc_->ContainerStats(p, c);
  for (const VolumeStats& v : p.volume) acc_->VolumeStats(p, v);
}

// Hands over what was recorded so far, so that a large summary need not be held as metrics at
// once. The scrape stays open, and out receives only what is recorded after the last part.
tmetric::Metrics ScrapeAccumulator::TakePart() {
  tmetric::Metrics part = tmetric::NewMetrics();
  acc_->MoveTo(part);
  return part;
}

void ScrapeAccumulator::Finish() {
  // Keeps the destructor from rolling back a scrape that has ended.
  done_ = true;
  acc_->Finish();
  calc_.EndScrape();
}

// Parts already taken are not called back; this drops what the builders still hold and restores
// the CPU samples.
void ScrapeAccumulator::Abandon() {
  done_ = true;
  // Emitted and dropped: nothing recorded stays for the next emit.
  for (metadata::MetricsBuilder* mb : {&mbs_.node, &mbs_.pod, &mbs_.container, &mbs_.other}) (void)mb->Emit();
  calc_.AbandonScrape();
}

// The whole summary in one go, without parts. If an exception leaves the loop, the destructor of
// acc abandons the scrape.
void MetricsData(const Logger& logger, const Summary& summary, const Metadata& meta, const AccumulatorOptions& opts,
                 MetricsBuilders& mbs, CPUUsageCalculator& calc, tmetric::Metrics& out) {
  ScrapeAccumulator acc(logger, meta, opts, mbs, calc, out);
  acc.Node(summary.node);
  for (const PodStats& p : summary.pods) acc.Pod(p);
  acc.Finish();
}

}  // namespace quarnel::kubeletstatsreceiver::kubelet
