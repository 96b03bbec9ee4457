#include "lumbra/adapter/converter.h"

#include <xxhash.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "lumbra/entry/format.h"
#include "lumbra/entry/json.h"
#include "lumbra/internal/metadata/metadata.h"
#include "tdata/tcommon/held_text.h"

namespace quarnel::adapter {

namespace {

constexpr uint64_t kEmptyResourceHash = 0xef46db3751d8e999ULL;
constexpr char kSeparator = static_cast<char>(0xFE);

constexpr std::array<std::string_view, 25> kSeverityTexts = {
    "",       "TRACE",  "TRACE2", "TRACE3", "TRACE4", "DEBUG",  "DEBUG2", "DEBUG3", "DEBUG4",
    "INFO",   "INFO2",  "INFO3",  "INFO4",  "WARN",   "WARN2",  "WARN3",  "WARN4",  "ERROR",
    "ERROR2", "ERROR3", "ERROR4", "FATAL",  "FATAL2", "FATAL3", "FATAL4"};

// A reusable hashing state, one per thread: the digest and the key list
// keep their memory between hashes.
struct HashWriter {
  XXH64_state_t* h = XXH64_createState();
  std::vector<const entry::MapMember*> keys;
  std::string scratch;
  HashWriter() = default;
  HashWriter(const HashWriter&) = delete;
  HashWriter& operator=(const HashWriter&) = delete;
  ~HashWriter() { XXH64_freeState(h); }
};

HashWriter& LocalHashWriter() {
  thread_local HashWriter writer;
  return writer;
}

template <typename T>
void FeedBigEndian(XXH64_state_t* h, T v) {
  using U = std::make_unsigned_t<T>;
  U u = static_cast<U>(v);
  std::array<unsigned char, sizeof(U)> buf{};
  for (size_t i = 0; i < sizeof(U); ++i) buf[i] = static_cast<unsigned char>(u >> (8 * (sizeof(U) - 1 - i)));
  XXH64_update(h, buf.data(), buf.size());
}

// The JSON text of a value with every map's keys in order.
void SortedJSON(std::string& out, const entry::Value& v) {
  if (const entry::Map* m = v.AsMap()) {
    std::vector<const entry::MapMember*> members;
    members.reserve(m->size());
    for (const auto& member : *m) members.push_back(&member);
    std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
    out += '{';
    bool first = true;
    for (const auto* member : members) {
      if (!first) out += ',';
      first = false;
      (void)entry::AppendJSON(out, entry::Value(member->first), {.escape_html = false});  // text always writes
      out += ':';
      SortedJSON(out, member->second);
    }
    out += '}';
    return;
  }
  if (const entry::List* l = v.If<entry::List>()) {
    out += '[';
    for (size_t i = 0; i < l->size(); ++i) {
      if (i > 0) out += ',';
      SortedJSON(out, (*l)[i]);
    }
    out += ']';
    return;
  }
  size_t mark = out.size();
  if (!entry::AppendJSON(out, v, {.escape_html = false}).ok()) out.resize(mark);
}

void FeedValue(HashWriter& w, const entry::Value& v) {
  using K = entry::Value::Kind;
  XXH64_state_t* h = w.h;
  switch (v.kind()) {
    case K::String: XXH64_update(h, v.AsString()->data(), v.AsString()->size()); return;
    case K::Bytes: XXH64_update(h, v.If<entry::Bytes>()->data.data(), v.If<entry::Bytes>()->data.size()); return;
    case K::Bool: {
      unsigned char b = *v.If<bool>() ? 1 : 0;
      XXH64_update(h, &b, 1);
      return;
    }
    case K::Int8: FeedBigEndian(h, v.If<entry::Int8>()->v); return;
    case K::Int16: FeedBigEndian(h, v.If<entry::Int16>()->v); return;
    case K::Int32: FeedBigEndian(h, v.If<entry::Int32>()->v); return;
    case K::Int64: FeedBigEndian(h, v.If<entry::Int64>()->v); return;
    case K::Int: FeedBigEndian(h, *v.If<int64_t>()); return;
    case K::Uint8: FeedBigEndian(h, v.If<entry::Uint8>()->v); return;
    case K::Uint16: FeedBigEndian(h, v.If<entry::Uint16>()->v); return;
    case K::Uint32: FeedBigEndian(h, v.If<entry::Uint32>()->v); return;
    case K::Uint64: FeedBigEndian(h, v.If<entry::Uint64>()->v); return;
    case K::Uint: FeedBigEndian(h, v.If<entry::Uint>()->v); return;
    case K::Float32: FeedBigEndian(h, std::bit_cast<uint32_t>(v.If<entry::Float32>()->v)); return;
    case K::Float64: FeedBigEndian(h, std::bit_cast<uint64_t>(*v.If<double>())); return;
    default:
      w.scratch.clear();
      SortedJSON(w.scratch, v);
      XXH64_update(h, w.scratch.data(), w.scratch.size());
      return;
  }
}

void UpsertToSlice(const entry::List& l, tcommon::Slice dest) {
  dest.EnsureCapacity(static_cast<int>(l.size()));
  for (const entry::Value& e : l) UpsertToAttributeVal(e, dest.AppendEmpty());
}

void UpsertStringsToSlice(const entry::StringList& l, tcommon::Slice dest) {
  dest.EnsureCapacity(static_cast<int>(l.size()));
  for (const std::string& s : l) dest.AppendEmpty().SetStr(s);
}

template <size_t N>
std::array<uint8_t, N> IDBytes(const std::string& raw) {
  std::array<uint8_t, N> out{};
  std::memcpy(out.data(), raw.data(), std::min(N, raw.size()));
  return out;
}

uint64_t UnixNanos(entry::TimePoint t) { return static_cast<uint64_t>(t.time_since_epoch().count()); }

// The attributes of the previous record of a batch, by position: a key (and
// a text value) equal to the previous record's is written as a view of one
// copy on the batch's memory (tcommon::HoldText), so texts that every line
// repeats (the file name, the keys) are stored once per batch rather than
// once per record. A record being filled (no attributes yet) takes the
// entry's keys, which are unique, as appended pairs without a lookup; a key
// is held the first time it is seen there, else the second time.
struct SharedAttribute {
  std::string_view key_src;    // the previous entry's key
  std::string_view value_src;  // its text value; null data when not a text
  std::string_view key;        // the held copies; null data until made
  std::string_view value;
};

class SharedAttributes {
 public:
  explicit SharedAttributes(tdata::State* state) : state_(state) {}

  void Put(const entry::Map& m, tcommon::Map dest) {
    const bool fresh = dest.Len() == 0;
    dest.EnsureCapacity(dest.Len() + static_cast<int>(m.size()));
    if (list_.size() < m.size()) list_.resize(m.size());
    size_t i = 0;
    for (const auto& [k, v] : m) {
      SharedAttribute& s = list_[i++];
      const std::string* text = v.AsString();
      if (s.key_src.data() == nullptr || s.key_src != k) {
        s = {.key_src = k, .value_src = text ? std::string_view(*text) : std::string_view(), .key = {}, .value = {}};
        if (!fresh) {
          UpsertToAttributeVal(v, dest.PutEmpty(k));
          continue;
        }
        s.key = tcommon::HoldText(state_, k);
        UpsertToAttributeVal(v, tcommon::AppendEmptyHeldKey(dest, s.key));
        continue;
      }
      s.key_src = k;
      if (s.key.data() == nullptr) s.key = tcommon::HoldText(state_, k);
      if (text != nullptr && s.value_src.data() != nullptr && s.value_src == *text) {
        if (s.value.data() == nullptr) s.value = tcommon::HoldText(state_, *text);
        s.value_src = *text;
        if (fresh) {
          tcommon::AppendHeldStr(dest, s.key, s.value);
        } else {
          tcommon::PutHeldStr(dest, s.key, s.value);
        }
        continue;
      }
      s.value_src = text ? std::string_view(*text) : std::string_view();
      s.value = {};
      UpsertToAttributeVal(v, fresh ? tcommon::AppendEmptyHeldKey(dest, s.key) : tcommon::PutEmptyHeldKey(dest, s.key));
    }
  }

 private:
  tdata::State* state_;
  std::vector<SharedAttribute> list_;
};

void ConvertRecord(const entry::Entry& e, tlog::LogRecord dest, SharedAttributes* shared);

void NameScope(tlog::ScopeLogs sl, std::string_view name, std::string_view default_scope_name,
               std::string_view default_scope_version) {
  if (name.empty() && lumbra::metadata::AddDefaultScopeNameGate().IsEnabled()) {
    sl.Scope().SetName(default_scope_name);
    sl.Scope().SetVersion(default_scope_version);
  } else {
    sl.Scope().SetName(name);
  }
}

}  // namespace

uint64_t HashResource(const entry::Map* resource) {
  if (resource == nullptr || resource->empty()) return kEmptyResourceHash;
  HashWriter& w = LocalHashWriter();
  XXH64_reset(w.h, 0);
  w.keys.clear();
  for (const auto& member : *resource) w.keys.push_back(&member);
  if (w.keys.size() > 1) {
    std::sort(w.keys.begin(), w.keys.end(), [](auto* a, auto* b) { return a->first < b->first; });
  }
  for (const entry::MapMember* member : w.keys) {
    XXH64_update(w.h, member->first.data(), member->first.size());
    XXH64_update(w.h, &kSeparator, 1);
    FeedValue(w, member->second);
    XXH64_update(w.h, &kSeparator, 1);
  }
  w.keys.clear();
  return XXH64_digest(w.h);
}

void UpsertToMap(const entry::Map& m, tcommon::Map dest) {
  dest.EnsureCapacity(dest.Len() + static_cast<int>(m.size()));
  for (const auto& [k, v] : m) UpsertToAttributeVal(v, dest.PutEmpty(k));
}

void UpsertToAttributeVal(const entry::Value& v, tcommon::Value dest) {
  using K = entry::Value::Kind;
  switch (v.kind()) {
    case K::Null: return;
    case K::String: dest.SetStr(*v.AsString()); return;
    case K::Bool: dest.SetBool(*v.If<bool>()); return;
    case K::Int: dest.SetInt(*v.If<int64_t>()); return;
    case K::Int8: dest.SetInt(v.If<entry::Int8>()->v); return;
    case K::Int16: dest.SetInt(v.If<entry::Int16>()->v); return;
    case K::Int32: dest.SetInt(v.If<entry::Int32>()->v); return;
    case K::Int64: dest.SetInt(v.If<entry::Int64>()->v); return;
    case K::Uint8: dest.SetInt(v.If<entry::Uint8>()->v); return;
    case K::Uint16: dest.SetInt(v.If<entry::Uint16>()->v); return;
    case K::Uint32: dest.SetInt(v.If<entry::Uint32>()->v); return;
    case K::Uint64: dest.SetInt(static_cast<int64_t>(v.If<entry::Uint64>()->v)); return;
    case K::Uint: dest.SetInt(static_cast<int64_t>(v.If<entry::Uint>()->v)); return;
    case K::Float32: dest.SetDouble(v.If<entry::Float32>()->v); return;
    case K::Float64: dest.SetDouble(*v.If<double>()); return;
    case K::Bytes: {
      const std::string& d = v.If<entry::Bytes>()->data;
      dest.SetEmptyBytes().FromRaw(std::span(reinterpret_cast<const uint8_t*>(d.data()), d.size()));
      return;
    }
    case K::Map: UpsertToMap(*v.AsMap(), dest.SetEmptyMap()); return;
    case K::List: UpsertToSlice(*v.If<entry::List>(), dest.SetEmptySlice()); return;
    case K::StringList: UpsertStringsToSlice(*v.If<entry::StringList>(), dest.SetEmptySlice()); return;
    default: dest.SetStr(entry::FormatValue(v)); return;
  }
}

void ConvertInto(const entry::Entry& e, tlog::LogRecord dest) { ConvertRecord(e, dest, nullptr); }

namespace {

void ConvertRecord(const entry::Entry& e, tlog::LogRecord dest, SharedAttributes* shared) {
  if (e.timestamp != entry::TimePoint{}) dest.SetTimestamp(tcommon::Timestamp(UnixNanos(e.timestamp)));
  dest.SetObservedTimestamp(tcommon::Timestamp(UnixNanos(e.observed_timestamp)));
  auto severity = static_cast<int64_t>(e.severity);
  bool known = severity >= 0 && severity <= 24;
  dest.SetSeverityNumber(static_cast<tlog::SeverityNumber>(known ? severity : 0));
  if (!e.severity_text.empty()) {
    dest.SetSeverityText(e.severity_text);
  } else if (known && (severity != 0 || !dest.SeverityText().empty())) {  // the default's text is empty
    dest.SetSeverityText(kSeverityTexts[severity]);
  }
  if (const entry::Map* attrs = e.Attributes()) {
    if (shared != nullptr) {
      shared->Put(*attrs, dest.Attributes());
    } else {
      UpsertToMap(*attrs, dest.Attributes());
    }
  }
  if (!e.body.IsNull()) UpsertToAttributeVal(e.body, dest.Body());
  if (!e.trace_id.empty()) dest.SetTraceID(tcommon::TraceID(IDBytes<16>(e.trace_id)));
  if (!e.span_id.empty()) dest.SetSpanID(tcommon::SpanID(IDBytes<8>(e.span_id)));
  if (!e.trace_flags.empty()) {
    dest.SetFlags(tlog::LogRecordFlags(static_cast<uint32_t>(static_cast<unsigned char>(e.trace_flags[0]))));
  }
}

}  // namespace

tlog::Logs ConvertEntries(const std::vector<entry::EntryPtr>& entries, std::string_view default_scope_name,
                          std::string_view default_scope_version) {
  tlog::Logs ld = tlog::NewLogs();
  tlog::ResourceLogsSlice rls = ld.ResourceLogs();
  // Resource hash -> position of its resource entry; per resource entry, its
  // scope names (the entries' own) in the order of their scope entries.
  std::unordered_map<uint64_t, int> resource_index;
  std::vector<std::vector<std::string_view>> scope_names;
  // The scope entry of the previous entry: the next one usually goes there too.
  uint64_t last_hash = 0;
  int last_index = -1;
  std::string_view last_scope;
  tlog::LogRecordSlice records;
  SharedAttributes shared(rls.GetState());
  for (size_t i = 0; i < entries.size(); ++i) {
    const entry::Entry& e = *entries[i];
    const entry::Map* res = e.Resource();
    const uint64_t hash = HashResource(res);
    if (last_index < 0 || hash != last_hash || std::string_view(e.scope_name) != last_scope) {
      auto [it, inserted] = resource_index.try_emplace(hash, rls.Len());
      if (inserted) {
        tlog::ResourceLogs rl = rls.AppendEmpty();
        if (res != nullptr) UpsertToMap(*res, rl.Resource().Attributes());
        scope_names.emplace_back();
      }
      tlog::ScopeLogsSlice sls = rls.At(it->second).ScopeLogs();
      std::vector<std::string_view>& names = scope_names[it->second];
      auto found = std::find(names.begin(), names.end(), std::string_view(e.scope_name));
      tlog::ScopeLogs sl;
      if (found != names.end()) {
        sl = sls.At(static_cast<int>(found - names.begin()));
      } else {
        names.push_back(e.scope_name);
        sl = sls.AppendEmpty();
        NameScope(sl, e.scope_name, default_scope_name, default_scope_version);
        // Most batches have one scope entry: room for every record at once.
        if (i == 0) sl.LogRecords().EnsureCapacity(static_cast<int>(entries.size()));
      }
      records = sl.LogRecords();
      last_hash = hash;
      last_index = it->second;
      last_scope = e.scope_name;
    }
    ConvertRecord(e, records.AppendEmpty(), &shared);
  }
  return ld;
}

tlog::Logs ConvertPlain(const helper::PlainBatch& batch, std::string_view default_scope_name,
                        std::string_view default_scope_version) {
  tlog::Logs ld = tlog::NewLogs();
  const size_t n = batch.Records();
  if (n == 0) return ld;
  tlog::ResourceLogsSlice rls = ld.ResourceLogs();
  tdata::State* state = rls.GetState();
  tlog::ScopeLogs sl = rls.AppendEmpty().ScopeLogs().AppendEmpty();  // no resource, no scope name
  NameScope(sl, "", default_scope_name, default_scope_version);
  tlog::LogRecordSlice records = sl.LogRecords();
  records.EnsureCapacity(static_cast<int>(n));
  // Every record carries the same attributes: their keys and texts are held
  // once for the batch (the keys of an entry map and of the columns are
  // distinct, so pairs are appended without a lookup).
  struct Held {
    std::string_view key;
    std::string_view text;
    const entry::Value* value;  // not a text: converted for every record
  };
  std::vector<Held> held;
  if (batch.attributes != nullptr) {
    held.reserve(batch.attributes->size());
    for (const auto& [k, v] : *batch.attributes) {
      const std::string* text = v.AsString();
      held.push_back({tcommon::HoldText(state, k), text ? tcommon::HoldText(state, *text) : std::string_view(),
                      text ? nullptr : &v});
    }
  }
  std::vector<std::string_view> column_keys;
  column_keys.reserve(batch.columns.size());
  for (const auto& c : batch.columns) column_keys.push_back(tcommon::HoldText(state, c.key));
  const int pairs = static_cast<int>(held.size() + column_keys.size());
  const tcommon::Timestamp observed(UnixNanos(batch.observed));
  // Text bodies are written one after the other into one block the batch
  // holds, each record's text a view of its part.
  char* room = nullptr;
  if (!batch.bytes_body) {
    size_t total = 0;
    for (std::string_view body : batch.bodies) total += body.size();
    room = tcommon::HoldRoom(state, total);
  }
  for (size_t i = 0; i < batch.bodies.size(); ++i) {
    const std::string_view body = batch.bodies[i];
    if (body.empty()) continue;
    tlog::LogRecord rec = records.AppendEmpty();
    rec.SetObservedTimestamp(observed);
    tcommon::Map dest = rec.Attributes();
    dest.EnsureCapacity(pairs);
    for (const Held& h : held) {
      if (h.value == nullptr) {
        tcommon::AppendHeldStr(dest, h.key, h.text);
      } else {
        UpsertToAttributeVal(*h.value, tcommon::AppendEmptyHeldKey(dest, h.key));
      }
    }
    for (size_t c = 0; c < column_keys.size(); ++c) {
      tcommon::AppendEmptyHeldKey(dest, column_keys[c]).SetInt(batch.columns[c].values[i]);
    }
    if (batch.bytes_body) {
      rec.Body().SetEmptyBytes().FromRaw(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    } else {
      std::memcpy(room, body.data(), body.size());
      tcommon::SetHeldStr(rec.Body(), std::string_view(room, body.size()));
      room += body.size();
    }
  }
  return ld;
}

}  // namespace quarnel::adapter
