#include "internal/docker/decode.h"

#include <simdjson.h>

#include <fmt/format.h>

namespace quarnel::docker {

namespace dom = simdjson::dom;

namespace {

dom::parser& Parser() {
  thread_local dom::parser parser;
  return parser;
}

// A field that may be missing or of another type: lookups through it
// fail softly, and every reader below counts a failed lookup as absent.
using Node = simdjson::simdjson_result<dom::element>;

Result<Node> Root(std::string_view json, std::string_view what) {
  dom::element root;
  if (simdjson::error_code ec = Parser().parse(json.data(), json.size()).get(root)) {
    return Errorf("invalid {} document: {}", what, simdjson::error_message(ec));
  }
  if (!root.is_object()) return Errorf("invalid {} document: not an object", what);
  return Node(std::move(root));
}

Node Obj(Node o, std::string_view key) { return o[key]; }

bool Has(Node o, std::string_view key) {
  dom::element e;
  return o[key].get(e) == simdjson::SUCCESS && !e.is_null();
}

uint64_t U64(Node o, std::string_view key) {
  uint64_t v = 0;
  if (o[key].get(v) == simdjson::SUCCESS) return v;
  return 0;
}

int64_t I64(Node o, std::string_view key) {
  int64_t v = 0;
  if (o[key].get(v) == simdjson::SUCCESS) return v;
  return 0;
}

bool Bool(Node o, std::string_view key) {
  bool v = false;
  if (o[key].get(v) == simdjson::SUCCESS) return v;
  return false;
}

std::string Str(Node o, std::string_view key) {
  std::string_view v;
  if (o[key].get(v) == simdjson::SUCCESS) return std::string(v);
  return {};
}

template <typename F>
void ForEachField(Node o, std::string_view key, F&& f) {
  dom::object obj;
  if (o[key].get(obj) != simdjson::SUCCESS) return;
  for (auto [k, v] : obj) f(k, v);
}

template <typename F>
void ForEachItem(Node o, std::string_view key, F&& f) {
  dom::array a;
  if (o[key].get(a) != simdjson::SUCCESS) return;
  for (dom::element e : a) f(e);
}

std::vector<std::string> StrList(Node o, std::string_view key) {
  std::vector<std::string> out;
  ForEachItem(o, key, [&](dom::element e) {
    std::string_view s;
    if (e.get(s) == simdjson::SUCCESS) out.emplace_back(s);
  });
  return out;
}

CPUStats DecodeCPU(Node o) {
  CPUStats c;
  Node usage = Obj(o, "cpu_usage");
  c.cpu_usage.total_usage = U64(usage, "total_usage");
  c.cpu_usage.usage_in_kernelmode = U64(usage, "usage_in_kernelmode");
  c.cpu_usage.usage_in_usermode = U64(usage, "usage_in_usermode");
  ForEachItem(usage, "percpu_usage", [&](dom::element e) {
    uint64_t v = 0;
    c.cpu_usage.percpu_usage.push_back(e.get(v) == simdjson::SUCCESS ? v : 0);
  });
  c.system_cpu_usage = U64(o, "system_cpu_usage");
  const uint64_t online = U64(o, "online_cpus");
  c.online_cpus = online > UINT32_MAX ? 0 : static_cast<uint32_t>(online);
  Node t = Obj(o, "throttling_data");
  c.throttling_data = {U64(t, "periods"), U64(t, "throttled_periods"), U64(t, "throttled_time")};
  return c;
}

std::vector<BlkioEntry> DecodeBlkio(Node o, std::string_view key) {
  std::vector<BlkioEntry> out;
  ForEachItem(o, key, [&](dom::element e) {
    if (!e.is_object()) return;
    Node entry{dom::element(e)};
    out.push_back({U64(entry, "major"), U64(entry, "minor"), Str(entry, "op"), U64(entry, "value")});
  });
  return out;
}

}  // namespace

Result<StatsJSON> DecodeStats(std::string_view json) {
  Result<Node> root = Root(json, "stats");
  if (!root.ok()) return root.error();
  StatsJSON s;
  s.id = Str(*root, "id");
  s.name = Str(*root, "name");
  s.read = Str(*root, "read");
  s.cpu_stats = DecodeCPU(Obj(*root, "cpu_stats"));
  s.precpu_stats = DecodeCPU(Obj(*root, "precpu_stats"));
  Node mem = Obj(*root, "memory_stats");
  s.memory_stats.usage = U64(mem, "usage");
  s.memory_stats.max_usage = U64(mem, "max_usage");
  s.memory_stats.failcnt = U64(mem, "failcnt");
  s.memory_stats.limit = U64(mem, "limit");
  ForEachField(mem, "stats", [&](std::string_view key, dom::element value) {
    uint64_t v = 0;
    if (value.get(v) == simdjson::SUCCESS) s.memory_stats.stats.insert_or_assign(std::string(key), v);
  });
  Node blk = Obj(*root, "blkio_stats");
  s.blkio_stats = {DecodeBlkio(blk, "io_service_bytes_recursive"), DecodeBlkio(blk, "io_serviced_recursive"),
                   DecodeBlkio(blk, "io_queue_recursive"),         DecodeBlkio(blk, "io_service_time_recursive"),
                   DecodeBlkio(blk, "io_wait_time_recursive"),     DecodeBlkio(blk, "io_merged_recursive"),
                   DecodeBlkio(blk, "io_time_recursive"),          DecodeBlkio(blk, "sectors_recursive")};
  ForEachField(*root, "networks", [&](std::string_view key, dom::element value) {
    if (!value.is_object()) return;
    Node n{dom::element(value)};
    s.networks.emplace_back(
        std::string(key),
        NetworkStats{U64(n, "rx_bytes"), U64(n, "rx_packets"), U64(n, "rx_errors"), U64(n, "rx_dropped"),
                     U64(n, "tx_bytes"), U64(n, "tx_packets"), U64(n, "tx_errors"), U64(n, "tx_dropped")});
  });
  Node pids = Obj(*root, "pids_stats");
  s.pids_stats = {U64(pids, "current"), U64(pids, "limit")};
  return s;
}

Result<ContainerJSON> DecodeInspect(std::string_view json) {
  Result<Node> root = Root(json, "inspect");
  if (!root.ok()) return root.error();
  ContainerJSON c;
  c.id = Str(*root, "Id");
  c.name = Str(*root, "Name");
  c.image = Str(*root, "Image");
  c.restart_count = I64(*root, "RestartCount");
  if (Has(*root, "State")) {
    Node st = Obj(*root, "State");
    ContainerState state{Str(st, "Status"), Bool(st, "Running"), Bool(st, "Paused"), Str(st, "StartedAt"), {}};
    if (Has(st, "Health")) state.health = Health{Str(Obj(st, "Health"), "Status")};
    c.state = std::move(state);
  }
  Node cfg = Obj(*root, "Config");
  c.config.hostname = Str(cfg, "Hostname");
  c.config.image = Str(cfg, "Image");
  c.config.cmd = StrList(cfg, "Cmd");
  c.config.env = StrList(cfg, "Env");
  ForEachField(cfg, "Labels", [&](std::string_view key, dom::element value) {
    std::string_view v;
    if (value.get(v) == simdjson::SUCCESS) c.config.labels.insert_or_assign(std::string(key), std::string(v));
  });
  if (Has(*root, "HostConfig")) {
    Node h = Obj(*root, "HostConfig");
    c.host_config = HostConfig{I64(h, "CpuShares"), I64(h, "NanoCpus"), Str(h, "CpusetCpus"), I64(h, "CpuQuota"),
                               I64(h, "CpuPeriod")};
  }
  return c;
}

Result<SystemInfo> DecodeInfo(std::string_view json) {
  Result<Node> root = Root(json, "info");
  if (!root.ok()) return root.error();
  return SystemInfo{Str(*root, "Name"), Str(*root, "OSType")};
}

Result<std::vector<ContainerSummary>> DecodeContainerList(std::string_view json) {
  dom::element root;
  if (simdjson::error_code ec = Parser().parse(json.data(), json.size()).get(root)) {
    return Errorf("invalid container list document: {}", simdjson::error_message(ec));
  }
  dom::array a;
  if (root.get(a) != simdjson::SUCCESS) return Error::New("invalid container list document: not an array");
  std::vector<ContainerSummary> out;
  for (dom::element e : a) {
    if (!e.is_object()) continue;
    Node o{dom::element(e)};
    out.push_back({Str(o, "Id"), Str(o, "Image")});
  }
  return out;
}

Result<EventMessage> DecodeEvent(std::string_view json) {
  Result<Node> root = Root(json, "event");
  if (!root.ok()) return root.error();
  EventMessage m;
  m.type = Str(*root, "Type");
  m.action = Str(*root, "Action");
  m.actor_id = Str(Obj(*root, "Actor"), "ID");
  m.time_nano = I64(*root, "timeNano");
  return m;
}

std::map<std::string, std::string, std::less<>> ContainerEnvToMap(const std::vector<std::string>& env) {
  std::map<std::string, std::string, std::less<>> out;
  for (const std::string& entry : env) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const size_t next = entry.find('=', eq + 1);
    std::string_view value = std::string_view(entry).substr(eq + 1, next == std::string::npos ? next : next - eq - 1);
    if (value.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos) continue;
    out.insert_or_assign(entry.substr(0, eq), std::string(value));
  }
  return out;
}

Error ObjectFramer::Feed(std::string_view data, const std::function<void(std::string_view)>& on_object) {
  if (failed_) return failed_;
  for (char c : data) {
    if (depth_ == 0) {
      if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
      if (c != '{') {
        failed_ = Errorf("unexpected {} between objects", Quote(std::string_view(&c, 1)));
        return failed_;
      }
    }
    if (buf_.size() >= max_) {
      failed_ = Errorf("object larger than {} bytes", max_);
      return failed_;
    }
    buf_.push_back(c);
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      continue;
    }
    if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (c == '}' || c == ']') {
      if (--depth_ == 0) {
        on_object(buf_);
        buf_.clear();
      }
    }
  }
  return {};
}

}  // namespace quarnel::docker
