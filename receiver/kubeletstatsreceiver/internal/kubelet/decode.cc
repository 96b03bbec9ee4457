#include <simdjson.h>

#include <array>
#include <charconv>

#include "receiver/kubeletstatsreceiver/internal/kubelet/stats.h"

namespace quarnel::kubeletstatsreceiver::kubelet {

namespace dom = simdjson::dom;

namespace {

constexpr size_t kMaxDepth = 64;

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool Digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

std::string_view Str(const dom::object& o, std::string_view key) {
  std::string_view v;
  if (o[key].get_string().get(v) != simdjson::SUCCESS) return {};
  return v;
}

bool Obj(const dom::object& o, std::string_view key, dom::object& out) {
  return o[key].get_object().get(out) == simdjson::SUCCESS;
}

bool Arr(const dom::object& o, std::string_view key, dom::array& out) {
  return o[key].get_array().get(out) == simdjson::SUCCESS;
}

// A summary repeats few times: every sample of one housekeeping round
// has the same, and a pod's containers share a start time. The last four
// used are kept (the least recently used one is replaced).
int64_t CachedTime(std::string_view t) {
  struct Slot {
    std::string text;
    int64_t value = 0;
    uint64_t used = 0;
  };
  thread_local std::array<Slot, 4> slots;
  thread_local uint64_t clock = 0;
  if (t.empty()) return 0;
  Slot* oldest = &slots[0];
  for (Slot& s : slots) {
    if (s.used != 0 && s.text == t) {
      s.used = ++clock;
      return s.value;
    }
    if (s.used < oldest->used) oldest = &s;
  }
  Result<int64_t> v = ParseTime(t);
  oldest->text.assign(t);
  oldest->value = v.ok() ? *v : 0;
  oldest->used = ++clock;
  return oldest->value;
}

int64_t Time(const dom::object& o, std::string_view key) { return CachedTime(Str(o, key)); }

std::optional<uint64_t> AsU64(dom::element v) {
  uint64_t out = 0;
  if (v.get_uint64().get(out) != simdjson::SUCCESS) return std::nullopt;
  return out;
}

// The fields of one statistics record, in one pass over its members.
template <class F>
void Fields(const dom::object& o, F&& f) {
  for (dom::key_value_pair kv : o) f(kv.key, kv.value);
}

std::optional<CPUStats> CPU(const dom::object& parent) {
  dom::object o;
  if (!Obj(parent, "cpu", o)) return std::nullopt;
  CPUStats c;
  Fields(o, [&](std::string_view k, dom::element v) {
    if (k == "time") {
      std::string_view t;
      if (v.get_string().get(t) == simdjson::SUCCESS) c.time = CachedTime(t);
    } else if (k == "usageNanoCores") {
      c.usage_nano_cores = AsU64(v);
    } else if (k == "usageCoreNanoSeconds") {
      c.usage_core_nano_seconds = AsU64(v);
    }
  });
  return c;
}

std::optional<MemoryStats> Memory(const dom::object& parent) {
  dom::object o;
  if (!Obj(parent, "memory", o)) return std::nullopt;
  MemoryStats m;
  Fields(o, [&](std::string_view k, dom::element v) {
    if (k == "availableBytes") {
      m.available_bytes = AsU64(v);
    } else if (k == "usageBytes") {
      m.usage_bytes = AsU64(v);
    } else if (k == "workingSetBytes") {
      m.working_set_bytes = AsU64(v);
    } else if (k == "rssBytes") {
      m.rss_bytes = AsU64(v);
    } else if (k == "pageFaults") {
      m.page_faults = AsU64(v);
    } else if (k == "majorPageFaults") {
      m.major_page_faults = AsU64(v);
    }
  });
  return m;
}

// A filesystem field into f; false for any other key.
bool FsField(std::string_view k, dom::element v, FsStats& f) {
  if (k == "availableBytes") {
    f.available_bytes = AsU64(v);
  } else if (k == "capacityBytes") {
    f.capacity_bytes = AsU64(v);
  } else if (k == "usedBytes") {
    f.used_bytes = AsU64(v);
  } else if (k == "inodesFree") {
    f.inodes_free = AsU64(v);
  } else if (k == "inodes") {
    f.inodes = AsU64(v);
  } else if (k == "inodesUsed") {
    f.inodes_used = AsU64(v);
  } else {
    return false;
  }
  return true;
}

FsStats FsOf(const dom::object& o) {
  FsStats f;
  Fields(o, [&](std::string_view k, dom::element v) { (void)FsField(k, v, f); });
  return f;
}

std::optional<FsStats> Fs(const dom::object& parent, std::string_view key) {
  dom::object o;
  if (!Obj(parent, key, o)) return std::nullopt;
  return FsOf(o);
}

// An interface field into i; false for any other key.
bool InterfaceField(std::string_view k, dom::element v, InterfaceStats& i) {
  if (k == "name") {
    std::string_view n;
    if (v.get_string().get(n) == simdjson::SUCCESS) i.name.assign(n);
  } else if (k == "rxBytes") {
    i.rx_bytes = AsU64(v);
  } else if (k == "rxErrors") {
    i.rx_errors = AsU64(v);
  } else if (k == "txBytes") {
    i.tx_bytes = AsU64(v);
  } else if (k == "txErrors") {
    i.tx_errors = AsU64(v);
  } else {
    return false;
  }
  return true;
}

// Into out, keeping its storage.
void Network(const dom::object& parent, std::optional<NetworkStats>& out) {
  dom::object o;
  if (!Obj(parent, "network", o)) {
    out.reset();
    return;
  }
  if (!out) out.emplace();
  NetworkStats& n = *out;
  n.default_interface = {};
  size_t count = 0;
  Fields(o, [&](std::string_view k, dom::element v) {
    if (InterfaceField(k, v, n.default_interface) || k != "interfaces") return;
    dom::array a;
    if (v.get_array().get(a) != simdjson::SUCCESS) return;
    for (dom::element e : a) {
      dom::object i;
      if (e.get_object().get(i) != simdjson::SUCCESS) continue;
      if (count == n.interfaces.size()) n.interfaces.emplace_back();
      InterfaceStats& is = n.interfaces[count++];
      is.name.clear();
      is.rx_bytes = is.rx_errors = is.tx_bytes = is.tx_errors = std::nullopt;
      Fields(i, [&](std::string_view ik, dom::element iv) { (void)InterfaceField(ik, iv, is); });
    }
  });
  n.interfaces.resize(count);
}

void Container(const dom::object& o, ContainerStats& c) {
  c.name = Str(o, "name");
  c.start_time = Time(o, "startTime");
  c.cpu = CPU(o);
  c.memory = Memory(o);
  c.rootfs = Fs(o, "rootfs");
  c.logs = Fs(o, "logs");
}

// Into out, keeping the storage of its elements.
void Containers(const dom::object& parent, std::string_view key, std::vector<ContainerStats>& out) {
  dom::array a;
  size_t count = 0;
  if (Arr(parent, key, a)) {
    for (dom::element e : a) {
      dom::object o;
      if (e.get_object().get(o) != simdjson::SUCCESS) continue;
      if (count == out.size()) out.emplace_back();
      Container(o, out[count++]);
    }
  }
  out.resize(count);
}

Error JsonError(std::string_view what, simdjson::error_code code) {
  return Errorf("invalid {}: {}", what, simdjson::error_message(code));
}

// A parser limited in depth, kept by its owner.
simdjson::error_code Parse(dom::parser& parser, std::string_view body, dom::element& doc) {
  if (body.empty()) return simdjson::EMPTY;
  if (parser.capacity() < body.size() || parser.max_depth() != kMaxDepth) {
    if (simdjson::error_code code = parser.allocate(body.size(), kMaxDepth)) return code;
  }
  return parser.parse(body.data(), body.size()).get(doc);
}

std::string QuantityAt(const dom::object& o, std::string_view section, std::string_view key) {
  dom::object s;
  if (!Obj(o, section, s)) return {};
  return std::string(Str(s, key));
}

VolumeSource Source(const dom::object& v) {
  VolumeSource s;
  dom::object o;
  using K = VolumeSource::Kind;
  if (Obj(v, "configMap", o)) {
    s.kind = K::kConfigMap;
  } else if (Obj(v, "downwardAPI", o)) {
    s.kind = K::kDownwardAPI;
  } else if (Obj(v, "emptyDir", o)) {
    s.kind = K::kEmptyDir;
  } else if (Obj(v, "secret", o)) {
    s.kind = K::kSecret;
  } else if (Obj(v, "persistentVolumeClaim", o)) {
    s.kind = K::kPersistentVolumeClaim;
    s.claim_name = Str(o, "claimName");
  } else if (Obj(v, "hostPath", o)) {
    s.kind = K::kHostPath;
  } else if (Obj(v, "awsElasticBlockStore", o)) {
    s.kind = K::kAWSElasticBlockStore;
    int64_t p = 0;
    if (o["partition"].get_int64().get(p) != simdjson::SUCCESS) p = 0;
    s.aws = {.volume_id = std::string(Str(o, "volumeID")),
             .fs_type = std::string(Str(o, "fsType")),
             .partition = static_cast<int32_t>(p)};
  } else if (Obj(v, "gcePersistentDisk", o)) {
    s.kind = K::kGCEPersistentDisk;
    int64_t p = 0;
    if (o["partition"].get_int64().get(p) != simdjson::SUCCESS) p = 0;
    s.gce = {.pd_name = std::string(Str(o, "pdName")),
             .fs_type = std::string(Str(o, "fsType")),
             .partition = static_cast<int32_t>(p)};
  } else if (Obj(v, "glusterfs", o)) {
    s.kind = K::kGlusterfs;
    s.glusterfs = {.endpoints = std::string(Str(o, "endpoints")), .path = std::string(Str(o, "path"))};
  }
  return s;
}

void Statuses(const dom::object& status, std::string_view key, std::vector<ContainerStatus>& out) {
  dom::array a;
  if (!Arr(status, key, a)) return;
  for (dom::element e : a) {
    dom::object o;
    if (e.get_object().get(o) != simdjson::SUCCESS) continue;
    out.push_back({.name = std::string(Str(o, "name")), .container_id = std::string(Str(o, "containerID"))});
  }
}

}  // namespace

Result<int64_t> ParseTime(std::string_view s) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  auto bad = [&] { return Errorf("invalid time {}", Quote(s)); };
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se)) {
    return bad();
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return bad();
  size_t at = 19;
  int64_t nanos = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    int64_t scale = 100000000;
    const size_t from = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      nanos += (s[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == from) return bad();
  }
  int64_t offset = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh = 0, om = 0;
    if (!Digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !Digits(s, at + 4, 2, om)) {
      return bad();
    }
    offset = (s[at] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    at += 6;
  } else {
    return bad();
  }
  if (at != s.size()) return bad();
  const int64_t secs = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
                       mi * 60 + se - offset;
  // A time outside what Unix nanoseconds in 64 bits hold (years before 1678
  // or after 2262) is refused, not wrapped.
  int64_t out = 0;
  if (__builtin_mul_overflow(secs, int64_t{1000000000}, &out) || __builtin_add_overflow(out, nanos, &out)) return bad();
  return out;
}

struct SummaryDecoder::Impl {
  dom::parser parser;
};

SummaryDecoder::SummaryDecoder() : impl_(std::make_unique<Impl>()) {}
SummaryDecoder::~SummaryDecoder() = default;

Result<Summary> SummaryDecoder::Decode(std::string_view body) {
  Summary s;
  if (Error err = DecodeInto(body, s)) return err;
  return s;
}

Error SummaryDecoder::DecodeInto(std::string_view body, Summary& out) {
  dom::element doc;
  if (simdjson::error_code code = Parse(impl_->parser, body, doc)) return JsonError("summary", code);
  dom::object root;
  if (simdjson::error_code code = doc.get_object().get(root)) return JsonError("summary", code);
  NodeStats& n = out.node;
  dom::object node;
  if (Obj(root, "node", node)) {
    n.node_name = Str(node, "nodeName");
    Containers(node, "systemContainers", n.system_containers);
    n.start_time = Time(node, "startTime");
    n.cpu = CPU(node);
    n.memory = Memory(node);
    Network(node, n.network);
    n.fs = Fs(node, "fs");
    dom::object rl;
    if (Obj(node, "rlimit", rl)) {
      n.rlimit = RlimitStats{};
      int64_t v = 0;
      if (rl["maxpid"].get_int64().get(v) == simdjson::SUCCESS) n.rlimit->max_pid = v;
      if (rl["curproc"].get_int64().get(v) == simdjson::SUCCESS) n.rlimit->num_of_running_processes = v;
    } else {
      n.rlimit.reset();
    }
  } else {
    n = NodeStats{};
  }
  dom::array pods;
  size_t count = 0;
  if (Arr(root, "pods", pods)) {
    for (dom::element e : pods) {
      dom::object o;
      if (e.get_object().get(o) != simdjson::SUCCESS) continue;
      if (count == out.pods.size()) out.pods.emplace_back();
      PodStats& p = out.pods[count++];
      dom::object ref;
      if (Obj(o, "podRef", ref)) {
        p.pod_ref = {.name = std::string(Str(ref, "name")),
                     .ns = std::string(Str(ref, "namespace")),
                     .uid = std::string(Str(ref, "uid"))};
      } else {
        p.pod_ref = {};
      }
      p.start_time = Time(o, "startTime");
      Containers(o, "containers", p.containers);
      p.cpu = CPU(o);
      p.memory = Memory(o);
      Network(o, p.network);
      dom::array vols;
      size_t nvol = 0;
      if (Arr(o, "volume", vols)) {
        for (dom::element ve : vols) {
          dom::object v;
          if (ve.get_object().get(v) != simdjson::SUCCESS) continue;
          if (nvol == p.volume.size()) p.volume.emplace_back();
          VolumeStats& vs = p.volume[nvol++];
          vs.name = Str(v, "name");
          vs.fs = FsOf(v);
        }
      }
      p.volume.resize(nvol);
      p.ephemeral_storage = Fs(o, "ephemeral-storage");
    }
  }
  out.pods.resize(count);
  return {};
}

Result<PodList> DecodePodList(std::string_view body) {
  dom::parser parser;
  dom::element doc;
  if (simdjson::error_code code = Parse(parser, body, doc)) return JsonError("pod list", code);
  dom::object root;
  if (simdjson::error_code code = doc.get_object().get(root)) return JsonError("pod list", code);
  PodList list;
  dom::array items;
  if (!Arr(root, "items", items)) return list;
  for (dom::element e : items) {
    dom::object o;
    if (e.get_object().get(o) != simdjson::SUCCESS) continue;
    Pod& pod = list.items.emplace_back();
    dom::object meta, spec, status;
    if (Obj(o, "metadata", meta)) pod.uid = Str(meta, "uid");
    if (Obj(o, "spec", spec)) {
      dom::array cs;
      if (Arr(spec, "containers", cs)) {
        for (dom::element ce : cs) {
          dom::object c;
          if (ce.get_object().get(c) != simdjson::SUCCESS) continue;
          ContainerSpec& cs_out = pod.containers.emplace_back();
          cs_out.name = Str(c, "name");
          dom::object res;
          if (Obj(c, "resources", res)) {
            cs_out.has_resources = true;
            cs_out.cpu_request = QuantityAt(res, "requests", "cpu");
            cs_out.cpu_limit = QuantityAt(res, "limits", "cpu");
            cs_out.memory_request = QuantityAt(res, "requests", "memory");
            cs_out.memory_limit = QuantityAt(res, "limits", "memory");
          }
        }
      }
      dom::array vs;
      if (Arr(spec, "volumes", vs)) {
        for (dom::element ve : vs) {
          dom::object v;
          if (ve.get_object().get(v) != simdjson::SUCCESS) continue;
          pod.volumes.push_back({.name = std::string(Str(v, "name")), .source = Source(v)});
        }
      }
    }
    if (Obj(o, "status", status)) {
      Statuses(status, "containerStatuses", pod.container_statuses);
      Statuses(status, "initContainerStatuses", pod.init_container_statuses);
    }
  }
  return list;
}

}  // namespace quarnel::kubeletstatsreceiver::kubelet
