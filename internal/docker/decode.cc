/*
 * Turns the engine's JSON answers into the client's structs and cuts a byte stream into single
 * JSON objects. Each decoder borrows the thread's parser, has the text parsed into a tree that
 * lives in that parser, and copies out what it needs before giving the parser back. Only text that
 * does not parse or has the wrong outermost type is an error; a missing or mistyped field reads as
 * zero or empty. Stats documents, which arrive repeatedly, are walked once and written into a
 * sample whose storage is reused, while the other documents are read by key lookup.
 */
#include "internal/docker/decode.h"

#include <simdjson.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/kept.h"

namespace quarnel::docker {

namespace dom = simdjson::dom;

// Root skips the parser's copy when kDecodePadding bytes follow the text. If that were less than
// simdjson reads past the end, parsing in place would run out of the buffer.
static_assert(kDecodePadding >= simdjson::SIMDJSON_PADDING);

namespace {

// The thread's parser, held by each decoding while it reads the document.
using ParserUse = Kept<dom::parser>::Use;
// The parsed tree belongs to the parser and is overwritten by its next parse. A decoder therefore
// takes the parser before anything else and holds it until the last element has been read.
ParserUse Parser() {
  thread_local Kept<dom::parser> kept;
  return kept.Take();
}

// A field that may be missing or of another type: lookups through it
// fail softly, and every reader below counts a failed lookup as absent.
using Node = simdjson::simdjson_result<dom::element>;

// capacity: the readable bytes from json.data(); the parser copies the
// text first unless they cover its padding.
Result<Node> Root(const ParserUse& parser, std::string_view json, std::string_view what, size_t capacity = 0) {
  dom::element root;
  // The first test keeps the unsigned subtraction from wrapping. With the default capacity of 0
  // the text is always copied; a text of 100 bytes is read in place once capacity is at least 100
  // + kDecodePadding.
  const bool copy = capacity < json.size() || capacity - json.size() < kDecodePadding;
  if (simdjson::error_code ec = parser->parse(json.data(), json.size(), copy).get(root)) {
    return Errorf("invalid {} document: {}", what, simdjson::error_message(ec));
  }
  if (!root.is_object()) return Errorf("invalid {} document: not an object", what);
  return Node(std::move(root));
}

// A lookup in a failed Node fails again instead of throwing, so lookups can be chained without a
// check at each level.
Node Obj(Node o, std::string_view key) { return o[key]; }

bool Has(Node o, std::string_view key) {
  dom::element e;
  // A null value counts as missing, so \"Health\": null leaves the health unset.
  return o[key].get(e) == simdjson::SUCCESS && !e.is_null();
}

// A fraction or a number beyond int64_t reads as 0, like a missing one.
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

// Copies the text, because the view points into the parser's memory.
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
    // Items that are not strings are left out, so positions may differ from the document's.
    if (e.get(s) == simdjson::SUCCESS) out.emplace_back(s);
  });
  return out;
}

// The decoders of a stats document walk each object once, in document
// order, and dispatch on the key: no lookup scans an object's keys again.
// A value of another type than expected reads as absent (zero, empty).

uint64_t AsU64(dom::element e) {
  // Negative numbers and numbers written with a fraction also give 0.
  uint64_t v = 0;
  return e.get(v) == simdjson::SUCCESS ? v : 0;
}

// key equals the literal: the length first, then a comparison of known
// size (inlined, no call per field).
template <size_t N>
bool KeyIs(std::string_view key, const char (&literal)[N]) {
  // N counts the literal's closing zero byte: \"id\" has N = 3 and matches keys of 2 characters.
  return key.size() == N - 1 && std::memcmp(key.data(), literal, N - 1) == 0;
}

template <typename F>
void Walk(dom::element e, F&& f) {
  dom::object obj;
  if (e.get(obj) != simdjson::SUCCESS) return;
  for (dom::key_value_pair kv : obj) f(kv.key, kv.value);
}

// The decoders below fill a sample that may hold an earlier one: every
// field a document leaves out must read as absent, and the lists keep their
// storage for the next sample. A key given twice counts the last time.

void ResetCPU(CPUStats& c) {
  // Moved out first, because the assignment below would otherwise drop the list together with its
  // storage.
  std::vector<uint64_t> percpu = std::move(c.cpu_usage.percpu_usage);
  c = {};
  percpu.clear();
  c.cpu_usage.percpu_usage = std::move(percpu);
}

void ResetMemory(MemoryStats& m) {
  std::vector<std::pair<std::string_view, uint64_t>> stats = std::move(m.stats);
  // Moved rather than copied, so that the use count stays as it was; DecodeMemory reads it to
  // decide whether the block may be rewritten. The entries in stats are views into this block, and
  // they are cleared before it can change.
  std::shared_ptr<std::string> names = std::move(m.names);
  m = {};
  stats.clear();
  m.stats = std::move(stats);
  m.names = std::move(names);  // reused when no copy shares it
}

void ResetBlkio(BlkioStats& b) {
  // A list added to BlkioStats has to be added here as well, or a document that leaves it out
  // would show the previous sample's entries.
  for (std::vector<BlkioEntry>* list :
       {&b.io_service_bytes_recursive, &b.io_serviced_recursive, &b.io_queue_recursive, &b.io_service_time_recursive,
        &b.io_wait_time_recursive, &b.io_merged_recursive, &b.io_time_recursive, &b.sectors_recursive}) {
    list->clear();
  }
}

void ResetSample(StatsJSON& s) {
  s.id.clear();
  s.name.clear();
  s.read.clear();
  ResetCPU(s.cpu_stats);
  ResetCPU(s.precpu_stats);
  ResetMemory(s.memory_stats);
  ResetBlkio(s.blkio_stats);
  s.networks.clear();
  s.pids_stats = {};
}

// The text, or empty for another type; the string's storage is kept.
void AssignText(dom::element v, std::string& out) {
  std::string_view t;
  if (v.get(t) == simdjson::SUCCESS) {
    out.assign(t);
  } else {
    out.clear();
  }
}

void DecodeCPUUsage(dom::element e, CPUUsage& u) {
  Walk(e, [&](std::string_view key, dom::element v) {
    if (KeyIs(key, "total_usage")) {
      u.total_usage = AsU64(v);
    } else if (KeyIs(key, "usage_in_kernelmode")) {
      u.usage_in_kernelmode = AsU64(v);
    } else if (KeyIs(key, "usage_in_usermode")) {
      u.usage_in_usermode = AsU64(v);
    } else if (KeyIs(key, "percpu_usage")) {
      // Cleared before the type is checked, so a value that is no array leaves an empty list, not
      // an old one.
      u.percpu_usage.clear();
      dom::array a;
      if (v.get(a) != simdjson::SUCCESS) return;
      u.percpu_usage.reserve(a.size());
      for (dom::element x : a) u.percpu_usage.push_back(AsU64(x));
    }
  });
}

void DecodeCPU(dom::element e, CPUStats& c) {
  Walk(e, [&](std::string_view key, dom::element v) {
    if (KeyIs(key, "cpu_usage")) {
      // A repeated cpu_usage replaces the earlier one entirely instead of being merged with it,
      // and the list's storage still survives.
      std::vector<uint64_t> percpu = std::move(c.cpu_usage.percpu_usage);
      percpu.clear();
      c.cpu_usage = {};
      c.cpu_usage.percpu_usage = std::move(percpu);
      DecodeCPUUsage(v, c.cpu_usage);
    } else if (KeyIs(key, "system_cpu_usage")) {
      c.system_cpu_usage = AsU64(v);
    } else if (KeyIs(key, "online_cpus")) {
      const uint64_t online = AsU64(v);
      // A count that does not fit becomes 0, the value for absent; a plain cast would turn
      // 4294967297 into 1.
      c.online_cpus = online > UINT32_MAX ? 0 : static_cast<uint32_t>(online);
    } else if (KeyIs(key, "throttling_data")) {
      c.throttling_data = {};
      Walk(v, [&](std::string_view k, dom::element x) {
        if (KeyIs(k, "periods")) {
          c.throttling_data.periods = AsU64(x);
        } else if (KeyIs(k, "throttled_periods")) {
          c.throttling_data.throttled_periods = AsU64(x);
        } else if (KeyIs(k, "throttled_time")) {
          c.throttling_data.throttled_time = AsU64(x);
        }
      });
    }
  });
}

// The names in stats pass through three stages: views into the parser's text while the fields are
// read, views into the sample's own block once copied, and finally sorted and unique, which Stat
// relies on.
void DecodeMemory(dom::element e, MemoryStats& m) {
  Walk(e, [&](std::string_view key, dom::element v) {
    if (KeyIs(key, "usage")) {
      m.usage = AsU64(v);
    } else if (KeyIs(key, "max_usage")) {
      m.max_usage = AsU64(v);
    } else if (KeyIs(key, "failcnt")) {
      m.failcnt = AsU64(v);
    } else if (KeyIs(key, "limit")) {
      m.limit = AsU64(v);
    } else if (KeyIs(key, "stats")) {
      m.stats.clear();
      dom::object obj;
      if (v.get(obj) != simdjson::SUCCESS) return;
      m.stats.reserve(obj.size());
      // The engine writes the names sorted; anything else is sorted here,
      // the last of equal names kept. One comparison per name tells.
      bool sorted = true;
      // Compares neighbours only. That finds each duplicate when the names are sorted, and when
      // they are not, the clean-up at the end runs anyway.
      bool unique = true;
      size_t bytes = 0;
      for (dom::key_value_pair kv : obj) {
        uint64_t n = 0;
        // An entry that is no unsigned number is left out, so that Stat returns null for it and
        // not a 0.
        if (kv.value.get(n) != simdjson::SUCCESS) continue;
        if (!m.stats.empty()) {
          const int order = m.stats.back().first.compare(kv.key);
          sorted = sorted && order <= 0;
          unique = unique && order != 0;
        }
        m.stats.emplace_back(kv.key, n);  // the parser's text until copied below
        bytes += kv.key.size();
      }
      // Every name copied into one block instead of a string each: the
      // sample's own block again when no copy of the sample shares it.
      if (m.names == nullptr || m.names.use_count() != 1) {
        m.names = std::make_shared<std::string>(bytes, '\0');
      } else {
        m.names->resize(bytes);
      }
      // Fetched after the resize, which may have moved the block. The names \"cache\" and \"rss\"
      // need 8 bytes, are stored as \"cacherss\" and get views at offsets 0 and 5.
      char* out = m.names->data();
      for (auto& [name, n] : m.stats) {
        std::memcpy(out, name.data(), name.size());
        name = std::string_view(out, name.size());
        out += name.size();
      }
      if (sorted && unique) return;
      auto less = [](const auto& a, const auto& b) { return a.first < b.first; };
      // The sort is stable, so equal names stay in document order and the last one given can be
      // told apart below.
      if (!sorted) std::stable_sort(m.stats.begin(), m.stats.end(), less);
      // Run backwards, unique keeps the last of equal names and packs the survivors at the end;
      // last.base() is the first of them. From a=1, a=2, b=3 it keeps b=3 and a=2, and erasing the
      // first element leaves a=2, b=3.
      auto last = std::unique(m.stats.rbegin(), m.stats.rend(),
                              [](const auto& a, const auto& b) { return a.first == b.first; });
      m.stats.erase(m.stats.begin(), last.base());
    }
  });
}

void DecodeBlkio(dom::element e, std::vector<BlkioEntry>& out) {
  out.clear();
  dom::array a;
  if (e.get(a) != simdjson::SUCCESS) return;
  out.reserve(a.size());
  for (dom::element item : a) {
    if (!item.is_object()) continue;
    // The reference holds until the next emplace_back, and the walk over this item adds none.
    BlkioEntry& b = out.emplace_back();
    Walk(item, [&](std::string_view k, dom::element x) {
      if (KeyIs(k, "major")) {
        b.major = AsU64(x);
      } else if (KeyIs(k, "minor")) {
        b.minor = AsU64(x);
      } else if (KeyIs(k, "op")) {
        AssignText(x, b.op);
      } else if (KeyIs(k, "value")) {
        b.value = AsU64(x);
      }
    });
  }
}

void DecodeBlkioStats(dom::element e, BlkioStats& b) {
  Walk(e, [&](std::string_view key, dom::element v) {
    if (KeyIs(key, "io_service_bytes_recursive")) {
      DecodeBlkio(v, b.io_service_bytes_recursive);
    } else if (KeyIs(key, "io_serviced_recursive")) {
      DecodeBlkio(v, b.io_serviced_recursive);
    } else if (KeyIs(key, "io_queue_recursive")) {
      DecodeBlkio(v, b.io_queue_recursive);
    } else if (KeyIs(key, "io_service_time_recursive")) {
      DecodeBlkio(v, b.io_service_time_recursive);
    } else if (KeyIs(key, "io_wait_time_recursive")) {
      DecodeBlkio(v, b.io_wait_time_recursive);
    } else if (KeyIs(key, "io_merged_recursive")) {
      DecodeBlkio(v, b.io_merged_recursive);
    } else if (KeyIs(key, "io_time_recursive")) {
      DecodeBlkio(v, b.io_time_recursive);
    } else if (KeyIs(key, "sectors_recursive")) {
      DecodeBlkio(v, b.sectors_recursive);
    }
  });
}

NetworkStats DecodeNetwork(dom::element e) {
  NetworkStats n;
  Walk(e, [&](std::string_view k, dom::element x) {
    // The shortest known name, \"rx_bytes\", has 8 characters. The length test comes first because
    // the indexing and substr(3) rely on it.
    if (k.size() < 8 || (k[0] != 'r' && k[0] != 't') || k[1] != 'x' || k[2] != '_') return;
    const bool rx = k[0] == 'r';
    const std::string_view what = k.substr(3);
    // For \"tx_errors\" rx is false and what is \"errors\", which selects tx_errors. Other names
    // give null and are ignored.
    uint64_t* field = KeyIs(what, "bytes")     ? (rx ? &n.rx_bytes : &n.tx_bytes)
                      : KeyIs(what, "packets") ? (rx ? &n.rx_packets : &n.tx_packets)
                      : KeyIs(what, "errors")  ? (rx ? &n.rx_errors : &n.tx_errors)
                      : KeyIs(what, "dropped") ? (rx ? &n.rx_dropped : &n.tx_dropped)
                                               : nullptr;
    if (field != nullptr) *field = AsU64(x);
  });
  return n;
}

}  // namespace

// A binary search, so stats must be sorted by name, as DecodeMemory leaves it. The pointer refers
// to the list's own element and ends with the next change to the list.
const uint64_t* Stat(const MemoryStats& m, std::string_view name) {
  auto it = std::lower_bound(m.stats.begin(), m.stats.end(), name,
                             [](const auto& e, std::string_view n) { return e.first < n; });
  return it != m.stats.end() && it->first == name ? &it->second : nullptr;
}

Result<StatsJSON> DecodeStats(std::string_view json) { return DecodeStats(json, 0); }

Result<StatsJSON> DecodeStats(std::string_view json, size_t capacity) {
  Result<StatsJSON> out{StatsJSON{}};  // filled in place, not moved out at the end
  if (Error err = DecodeStatsInto(json, capacity, *out)) return err;
  return out;
}

// Parses before it resets, so a text that cannot be parsed leaves s exactly as it was. After
// success nothing in s comes from the sample it held before.
Error DecodeStatsInto(std::string_view json, size_t capacity, StatsJSON& s) {
  const ParserUse parser = Parser();
  Result<Node> root = Root(parser, json, "stats", capacity);
  if (!root.ok()) return root.error();
  ResetSample(s);
  Walk(root->value_unsafe(), [&](std::string_view key, dom::element v) {
    if (KeyIs(key, "id")) {
      AssignText(v, s.id);
    } else if (KeyIs(key, "name")) {
      AssignText(v, s.name);
    } else if (KeyIs(key, "read")) {
      AssignText(v, s.read);
    } else if (KeyIs(key, "cpu_stats")) {
      // Already reset above, but the key may come twice: with {\"online_cpus\":4} followed by {}
      // the count must end as 0, not 4.
      ResetCPU(s.cpu_stats);
      DecodeCPU(v, s.cpu_stats);
    } else if (KeyIs(key, "precpu_stats")) {
      ResetCPU(s.precpu_stats);
      DecodeCPU(v, s.precpu_stats);
    } else if (KeyIs(key, "memory_stats")) {
      ResetMemory(s.memory_stats);
      DecodeMemory(v, s.memory_stats);
    } else if (KeyIs(key, "blkio_stats")) {
      ResetBlkio(s.blkio_stats);
      DecodeBlkioStats(v, s.blkio_stats);
    } else if (KeyIs(key, "networks")) {
      s.networks.clear();
      dom::object o;
      if (v.get(o) != simdjson::SUCCESS) return;
      s.networks.reserve(o.size());
      for (dom::key_value_pair kv : o) {
        // An interface whose value is no object is left out instead of being listed with zeros.
        if (kv.value.is_object()) s.networks.emplace_back(std::string(kv.key), DecodeNetwork(kv.value));
      }
    } else if (KeyIs(key, "pids_stats")) {
      s.pids_stats = {};
      Walk(v, [&](std::string_view k, dom::element x) {
        if (KeyIs(k, "current")) {
          s.pids_stats.current = AsU64(x);
        } else if (KeyIs(k, "limit")) {
          s.pids_stats.limit = AsU64(x);
        }
      });
    }
  });
  return {};
}

// State, health and host config are set only when the document has them, so a caller can tell a
// missing block from one full of zeros.
Result<ContainerJSON> DecodeInspect(std::string_view json) {
  const ParserUse parser = Parser();
  Result<Node> root = Root(parser, json, "inspect");
  if (!root.ok()) return root.error();
  ContainerJSON c;
  c.id = Str(*root, "Id");
  c.name = Str(*root, "Name");
  c.image = Str(*root, "Image");
  c.restart_count = I64(*root, "RestartCount");
  if (Has(*root, "State")) {
    Node st = Obj(*root, "State");
    // Filled by position: a change to the order of ContainerState's members would silently swap
    // values here. The same holds for HostConfig below.
    ContainerState state{Str(st, "Status"), Bool(st, "Running"), Bool(st, "Paused"), Str(st, "StartedAt"), {}};
    if (Has(st, "Health")) state.health = Health{Str(Obj(st, "Health"), "Status")};
    c.state = std::move(state);
  }
  // Without a Config this is a failed Node, and the reads through it give empty values, so no
  // check is needed.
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
  const ParserUse parser = Parser();
  Result<Node> root = Root(parser, json, "info");
  if (!root.ok()) return root.error();
  return SystemInfo{Str(*root, "Name"), Str(*root, "OSType")};
}

Result<std::vector<ContainerSummary>> DecodeContainerList(std::string_view json) {
  const ParserUse parser = Parser();
  dom::element root;
  // Parses directly because Root accepts only an object, and this document is an array.
  if (simdjson::error_code ec = parser->parse(json.data(), json.size()).get(root)) {
    return Errorf("invalid container list document: {}", simdjson::error_message(ec));
  }
  dom::array a;
  if (root.get(a) != simdjson::SUCCESS) return Error::New("invalid container list document: not an array");
  std::vector<ContainerSummary> out;
  for (dom::element e : a) {
    if (!e.is_object()) continue;
    // Wraps the element as a successful lookup, which is the form that Str takes.
    Node o{dom::element(e)};
    out.push_back({Str(o, "Id"), Str(o, "Image")});
  }
  return out;
}

Result<EventMessage> DecodeEvent(std::string_view json) {
  const ParserUse parser = Parser();
  Result<Node> root = Root(parser, json, "event");
  if (!root.ok()) return root.error();
  EventMessage m;
  m.type = Str(*root, "Type");
  m.action = Str(*root, "Action");
  // An event without an Actor gets an empty id instead of failing.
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
    // The value stops at the next '='. In \"A=b=c\" the signs are at 1 and 3, so one character,
    // \"b\", is taken; without a second sign the value runs to the end.
    std::string_view value = std::string_view(entry).substr(eq + 1, next == std::string::npos ? next : next - eq - 1);
    // A blank value is skipped, not stored, so after \"C=x\" an entry \"C=\" leaves x in place.
    if (value.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos) continue;
    out.insert_or_assign(entry.substr(0, eq), std::string(value));
  }
  return out;
}

// Keeps its place between calls, so an object may be split at any byte. After {\"a\":\"} the
// closing brace counts as string text; when \"} follows, the string ends, the depth drops to 0 and
// on_object gets {\"a\":\"}\"}.
Error ObjectFramer::Feed(std::string_view data, const std::function<void(std::string_view)>& on_object) {
  // The position in the stream is lost after a failure, so while failed_ is set new data is not
  // looked at.
  if (failed_) return failed_;
  for (char c : data) {
    if (depth_ == 0) {
      if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
      if (c != '{') {
        failed_ = Errorf("unexpected {} between objects", Quote(std::string_view(&c, 1)));
        return failed_;
      }
    }
    // Checked before the byte is stored: an object of exactly max_ bytes passes, and the next byte
    // of a longer one fails. The buffer therefore never grows past max_, whatever the stream
    // sends.
    if (buf_.size() >= max_) {
      failed_ = Errorf("object larger than {} bytes", max_);
      return failed_;
    }
    buf_.push_back(c);
    // Brackets inside strings must not count. escaped_ covers one character, so \\\" does not end
    // the string, while in \\\\\" the quote does.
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
      // Both kinds of bracket share one counter; mismatched ones are left for the decoder to
      // refuse. on_object gets a view of the buffer, which is cleared right after, so it has to
      // copy whatever it wants to keep.
      if (--depth_ == 0) {
        on_object(buf_);
        buf_.clear();
      }
    }
  }
  // Data that ends inside an object is no error here; the rest may come with the next call.
  return {};
}

}  // namespace quarnel::docker
