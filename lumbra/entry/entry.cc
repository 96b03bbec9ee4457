/*
 * Recycles log entries through a process-wide pool and implements their copying, typed reading and
 * severity names. New pops an idle entry and resets it, or makes one; Put and PutAll trim an
 * entry, weigh it and push it back if the pool's limits allow. Old content stays in an idle entry
 * until New calls Reset, which sets aside the storage of the body text and attribute map for
 * SetBodyText and EnsureAttributes. The pool's list and room total are shared and change under its
 * mutex, while trimming, weighing and clearing run outside it.
 */
#include "lumbra/entry/entry.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <mutex>
#include <vector>

#include "internal/base/kept.h"
#include "lumbra/entry/field.h"
#include "lumbra/entry/timefmt.h"

namespace quarnel::entry {

namespace {

// Indexed by the severity number, so the order must match the Severity enum: index 9 is "INFO", 17
// is "ERROR", 24 is "FATAL4".
constexpr std::array<std::string_view, 25> kSeverityNames = {
    "DEFAULT", "TRACE",  "TRACE2", "TRACE3", "TRACE4", "DEBUG",  "DEBUG2", "DEBUG3", "DEBUG4",
    "INFO",    "INFO2",  "INFO3",  "INFO4",  "WARN",   "WARN2",  "WARN3",  "WARN4",  "ERROR",
    "ERROR2",  "ERROR3", "ERROR4", "FATAL",  "FATAL2", "FATAL3", "FATAL4"};

// The pool keeps at most this many idle entries; more are freed.
constexpr size_t kPoolLimit = 4096;
// What a pooled entry keeps for its next use: a text body's storage up to
// this size, an attribute map's when it had at most this many keys.
constexpr size_t kMaxSpareText = 4096;
constexpr size_t kMaxSpareAttributes = 16;

// The room all idle entries keep together, at most: an entry given back
// past it is freed (4096 entries of up to kKeptCapacity each would
// otherwise keep 512 MiB after a burst of long lines).
constexpr size_t kPoolRoom = size_t{16} << 20;

// The weight is stored with the entry so that taking it out subtracts exactly what adding it put
// on the total.
struct Idle {
  EntryPtr entry;
  size_t room;  // its KeptRoom() when given back
};

// The list is used as a stack: the entry given back last is the next one taken. `room` must change
// together with `idle`, both under mu.
struct Pool {
  std::mutex mu;
  std::vector<Idle> idle;
  size_t room = 0;  // the sum of the idle entries' room

  // Under mu: keeps e when the pool has room for it; false when it has not.
  bool Keep(EntryPtr& e, size_t e_room) {
    // Landing exactly on the limit still fits. With entries of 102400 bytes, 163 fit (16691200 of
    // 16777216) and the 164th is refused. A refusal leaves e untouched, so the caller still owns
    // it and can free it after unlocking.
    if (idle.size() >= kPoolLimit || room + e_room > kPoolRoom) return false;
    room += e_room;
    idle.push_back({std::move(e), e_room});
    return true;
  }
};

// The room an entry given back keeps, after the rule of a kept value
// (outside the pool's lock: a long line's storage is freed here).
size_t RoomGivenBack(Entry& e) {
  // Trimming comes first, so the weight returned is that of what the entry still holds, not of
  // what it came with.
  GiveBackRoom(e);
  return KeptRoom(e);
}

// A function-local static is initialised once even when several threads make the first call
// together, so they share one pool.
Pool& ThePool() {
  static Pool* pool = new Pool();  // never destroyed: entries may be put back during exit
  return *pool;
}

// A JSON number read back as a 64-bit float; non-finite values have no
// JSON form and become null.
Value JsonNumber(double d) {
  if (!std::isfinite(d)) return Value();
  return Value(d);
}

// The value after a JSON round trip, for the kinds that copy by value
// rules do not keep.
Value CopyUnknown(const Value& v) {
  // Each case has already checked the kind, so the If of the matching type is not null and can be
  // dereferenced.
  switch (v.kind()) {
    case Value::Kind::Int8: return JsonNumber(v.If<Int8>()->v);
    case Value::Kind::Int16: return JsonNumber(v.If<Int16>()->v);
    case Value::Kind::Int32: return JsonNumber(v.If<Int32>()->v);
    // 64-bit integers beyond 2^53 lose their low digits here: 9007199254740993 becomes
    // 9007199254740992.
    case Value::Kind::Int64: return JsonNumber(static_cast<double>(v.If<Int64>()->v));
    case Value::Kind::Uint: return JsonNumber(static_cast<double>(v.If<Uint>()->v));
    case Value::Kind::Uint16: return JsonNumber(v.If<Uint16>()->v);
    case Value::Kind::Uint32: return JsonNumber(v.If<Uint32>()->v);
    case Value::Kind::Uint64: return JsonNumber(static_cast<double>(v.If<Uint64>()->v));
    case Value::Kind::Float64: return JsonNumber(*v.If<double>());
    case Value::Kind::Float32: {
      // A 32-bit float is written in its own shortest form and read back
      // as a 64-bit one: 0.1f becomes 0.1, not 0.100000001490116.
      float f = v.If<Float32>()->v;
      // Checked before the text is made, because to_chars writes "inf" or "nan" and from_chars
      // would read those back as non-finite.
      if (!std::isfinite(f)) return Value();
      char buf[64];
      // to_chars writes no terminator, so the text ends at res.ptr, which is where from_chars must
      // stop.
      auto res = std::to_chars(buf, buf + sizeof buf, f);
      double d = 0;
      std::from_chars(buf, res.ptr, d);
      return Value(d);
    }
    // A time becomes text, not a number: 1700000000.12 s at offset 3600 gives
    // "2023-11-14T23:13:20.12+01:00".
    case Value::Kind::Time: return Value(FormatRFC3339Nano(*v.If<Time>()));
    default: return Value();  // maps with value keys have no JSON form
  }
}

// The heap storage of a text: its capacity once past the small-string buffer.
size_t TextRoom(const std::string& s) {
  // An empty string's capacity is the size of its inline buffer, whatever the standard library in
  // use. Texts that fit there count as 0, since the sizeof of their holder already covers them.
  static const size_t kInline = std::string().capacity();
  return s.capacity() > kInline ? s.capacity() : 0;
}

// Adds what the value holds to `room`, until past kKeptCapacity.
void AddRoom(const Value& v, size_t& room) {
  // Past the bound the exact figure no longer matters, so the walk stops early and a huge nested
  // value costs little to weigh. A result above kKeptCapacity is therefore a lower bound.
  if (room > kKeptCapacity) return;
  switch (v.kind()) {
    case Value::Kind::String: room += TextRoom(*v.AsString()); return;
    case Value::Kind::Bytes: room += TextRoom(v.If<Bytes>()->data); return;
    case Value::Kind::Map: {
      const Map& m = *v.AsMap();
      // Capacity, not size: slots reserved but unused are storage too. It covers the members'
      // inline parts, so the loop adds just what they hold on the heap.
      room += m.Capacity() * sizeof(MapMember);
      for (const MapMember& member : m) {
        room += TextRoom(member.first);
        AddRoom(member.second, room);
        if (room > kKeptCapacity) return;
      }
      return;
    }
    case Value::Kind::StringMap:
      for (const auto& [k, text] : *v.If<StringMap>()) {
        // Counts the pair itself and its long texts, not the container's own bookkeeping.
        room += sizeof(std::pair<const std::string, std::string>) + TextRoom(k) + TextRoom(text);
        if (room > kKeptCapacity) return;
      }
      return;
    // Keys are full values here and can hold long texts or nested containers, so both halves of a
    // member are walked.
    case Value::Kind::AnyKeyMap: {
      const std::vector<AnyKeyMember>& members = v.If<AnyKeyMap>()->members;
      room += members.capacity() * sizeof(AnyKeyMember);
      for (const AnyKeyMember& member : members) {
        AddRoom(member.first, room);
        AddRoom(member.second, room);
        if (room > kKeptCapacity) return;
      }
      return;
    }
    case Value::Kind::List: {
      const List& list = *v.If<List>();
      room += list.capacity() * sizeof(Value);
      for (const Value& member : list) {
        AddRoom(member, room);
        if (room > kKeptCapacity) return;
      }
      return;
    }
    case Value::Kind::StringList: {
      const StringList& list = *v.If<StringList>();
      room += list.capacity() * sizeof(std::string);
      for (const std::string& text : list) {
        room += TextRoom(text);
        if (room > kKeptCapacity) return;
      }
      return;
    }
    case Value::Kind::IntList: room += v.If<IntList>()->capacity() * sizeof(int64_t); return;
    default: return;  // held inline
  }
}

Error MissingError(const Field& field, std::string_view as) {
  return Errorf("field '{}' is missing and can not be read as a {}", field.String(), as);
}

// Reads, for example, "field 'body.num' of type 'int' can not be cast to a string".
Error CastError(const Field& field, const Value& v, std::string_view to) {
  return Errorf("field '{}' of type '{}' can not be cast to a {}", field.String(), v.TypeName(), to);
}

}  // namespace

std::string String(Severity s) {
  auto n = static_cast<int64_t>(s);
  // The lower bound matters as much as the upper one, as the enum may hold negative numbers: -1
  // prints "-1" and 25 prints "25".
  if (n >= 0 && n < static_cast<int64_t>(kSeverityNames.size())) return std::string(kSeverityNames[n]);
  return std::to_string(n);
}

// The views point at constants, not into the value, so they stay valid after the value is gone.
// The names end up in the error texts of Entry::Read.
std::string_view Value::TypeName() const {
  switch (kind()) {
    case Kind::Null: return "<nil>";
    case Kind::String: return "string";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Int8: return "int8";
    case Kind::Int16: return "int16";
    case Kind::Int32: return "int32";
    case Kind::Int64: return "int64";
    case Kind::Uint: return "uint";
    case Kind::Uint8: return "uint8";
    case Kind::Uint16: return "uint16";
    case Kind::Uint32: return "uint32";
    case Kind::Uint64: return "uint64";
    case Kind::Float32: return "float32";
    case Kind::Float64: return "float64";
    case Kind::Bytes: return "[]uint8";
    case Kind::Map: return kMapTypeName;
    case Kind::StringMap: return kStringMapTypeName;
    case Kind::AnyKeyMap: return "map[interface {}]interface {}";
    case Kind::List: return "[]interface {}";
    case Kind::StringList: return "[]string";
    case Kind::IntList: return "[]int";
    case Kind::Time: return "time.Time";
  }
  return "";
}

// Linear search by key. When the key is absent, `out` is left as it was.
bool Map::Remove(std::string_view key, Value* out) {
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    if (it->first != key) continue;
    // The value must be moved out before erase destroys the member.
    if (out != nullptr) *out = std::move(it->second);
    members_.erase(it);
    return true;
  }
  return false;
}

// On a key both maps have, the value from src wins but the member keeps its place; new keys go to
// the end. {a:1, b:2} merged with {b:3, c:4} gives {a:1, b:3, c:4}.
void Map::Merge(Map src) {
  if (members_.empty()) {
    members_ = std::move(src.members_);
    return;
  }
  // The search covers just the members present at the start. Those appended from src are not
  // compared with each other, which relies on keys being unique within src.
  const auto own = static_cast<std::ptrdiff_t>(members_.size());
  members_.reserve(members_.size() + src.members_.size());
  for (Member& m : src.members_) {
    const auto end = members_.begin() + own;
    const auto it = std::find_if(members_.begin(), end, [&](const Member& x) { return x.first == m.first; });
    if (it != end) {
      it->second = std::move(m.second);
    } else {
      members_.push_back(std::move(m));
    }
  }
}

// Int and Uint8 keep their kind while the other integer widths become floats through CopyUnknown.
// Maps and lists are rebuilt member by member, so the rules reach every depth: List{Int64{1}, "a"}
// becomes List{1.0, "a"}.
Value CopyValue(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
    case Value::Kind::String:
    case Value::Kind::Bool:
    case Value::Kind::Int:
    case Value::Kind::Uint8:
    case Value::Kind::StringMap:
    case Value::Kind::StringList:
    case Value::Kind::IntList:
    case Value::Kind::Bytes: return v;
    case Value::Kind::Map: {
      const Map& src = *v.AsMap();
      Map out;
      out.Reserve(src.size());
      for (const auto& [k, member] : src) out.Put(k, CopyValue(member));
      return out;
    }
    case Value::Kind::List: {
      const List& src = *v.If<List>();
      List out;
      out.reserve(src.size());
      for (const Value& member : src) out.push_back(CopyValue(member));
      return out;
    }
    default: return CopyUnknown(v);
  }
}

void Entry::Reset() {
  observed_timestamp = {};
  timestamp = {};
  // Runs before the body is emptied, which would free the text's storage. A buffer is saved if it
  // is at most kMaxSpareText and larger than the present spare; the swap leaves the smaller one in
  // the body, to be dropped below. The old characters may remain in the spare until SetBodyText
  // overwrites them.
  if (std::string* text = body.If<std::string>();
      text != nullptr && text->capacity() <= kMaxSpareText && text->capacity() > spare_text_.capacity()) {
    spare_text_.swap(*text);
  }
  body.Emplace<std::monostate>();
  // Cleared before the move, so the spare map is empty when EnsureAttributes hands it out. The
  // limit is on keys: a map of 40 attributes is dropped with its storage.
  if (Map* m = attributes.AsMap(); m != nullptr && m->size() <= kMaxSpareAttributes) {
    m->Clear();
    spare_attributes_ = std::move(*m);
  }
  // Back to null rather than an empty map, so that Attributes() gives nullptr for an entry without
  // attributes.
  attributes.Emplace<std::monostate>();
  resource.Emplace<std::monostate>();
  severity_text.clear();
  span_id.clear();
  trace_id.clear();
  trace_flags.clear();
  severity = Severity::Default;
  scope_name.clear();
  read_call = 0;
  read_index = 0;
}

// One running total passes through the flat texts, the spares and then the three values, so the
// early stop in AddRoom applies to the entry as a whole.
size_t Entry::KeptRoom() const {
  size_t room = TextRoom(severity_text) + TextRoom(span_id) + TextRoom(trace_id) + TextRoom(trace_flags) +
                TextRoom(scope_name) + TextRoom(spare_text_) + spare_attributes_.Capacity() * sizeof(MapMember);
  AddRoom(body, room);
  AddRoom(attributes, room);
  AddRoom(resource, room);
  return room;
}

// The text is copied before the old body is replaced, so it may be a view into that body.
void Entry::SetBodyText(std::string_view text) {
  spare_text_.assign(text.data(), text.size());
  body.Emplace<std::string>(std::move(spare_text_));
  // A moved-from string has an unspecified value; clearing makes it definitely empty.
  spare_text_.clear();
}

// A repeated key replaces the earlier value: "v" then "w" under "k" leaves one member, "w".
void Entry::AddAttribute(std::string_view key, std::string_view value) { EnsureAttributes().Put(key, Value(value)); }

void Entry::AddResourceKey(std::string_view key, std::string_view value) { EnsureResource().Put(key, Value(value)); }

Value* Entry::Get(const Field& field) { return field.Get(*this); }
Error Entry::Set(const Field& field, Value value) { return field.Set(*this, std::move(value)); }
std::optional<Value> Entry::Delete(const Field& field) { return field.Delete(*this); }

Error Entry::Read(const Field& field, std::string* dest) {
  Value* got = field.Get(*this);
  if (!got) return MissingError(field, "string");
  const Value& v = *got;
  // Both texts and byte strings are accepted. On an error dest keeps its old content.
  if (const auto* s = v.AsString()) {
    *dest = *s;
  } else if (const auto* b = v.If<Bytes>()) {
    *dest = b->data;
  } else {
    return CastError(field, v, "string");
  }
  return {};
}

// Any kind will do, so a missing field is the sole failure.
Error Entry::Read(const Field& field, Value* dest) {
  Value* got = field.Get(*this);
  if (!got) return MissingError(field, "any");
  *dest = *got;
  return {};
}

Error Entry::Read(const Field& field, Map* dest) {
  Value* got = field.Get(*this);
  if (!got) return MissingError(field, kMapTypeName);
  const Map* m = got->AsMap();
  if (m == nullptr) return CastError(field, *got, kMapTypeName);
  *dest = *m;
  return {};
}

Error Entry::Read(const Field& field, StringMap* dest) {
  Value* got = field.Get(*this);
  // The "{}" is part of the expected message, which ends in "map[string]string{}" here but not in
  // the cast error below.
  if (!got) return MissingError(field, std::string(kStringMapTypeName) + "{}");
  const Value& v = *got;
  // Members are gathered in a local map and moved to dest at the end, so a member that fails
  // halfway leaves dest unchanged.
  StringMap out;
  if (const Map* m = v.AsMap()) {
    for (const auto& [k, member] : *m) {
      const std::string* s = member.AsString();
      if (s == nullptr) return Errorf("can not cast map members '{}' of type '{}' to string", k, member.TypeName());
      out.emplace(k, *s);
    }
  } else if (const AnyKeyMap* am = v.If<AnyKeyMap>()) {
    for (const auto& [k, member] : am->members) {
      const std::string* ks = k.AsString();
      if (ks == nullptr) return Errorf("can not cast map key of type '{}' to string", k.TypeName());
      const std::string* s = member.AsString();
      if (s == nullptr) return Errorf("can not cast map value of type '{}' to string", member.TypeName());
      // The members are a plain list in which a key can occur twice; the later one wins.
      out.insert_or_assign(*ks, *s);
    }
  } else if (const StringMap* sm = v.If<StringMap>()) {
    out = *sm;
  } else {
    return CastError(field, v, kStringMapTypeName);
  }
  *dest = std::move(out);
  return {};
}

EntryPtr Entry::Copy() const {
  // New stamps the current time, which the next line replaces with the source's observed time.
  EntryPtr c = New();
  c->observed_timestamp = observed_timestamp;
  c->timestamp = timestamp;
  c->severity = severity;
  c->severity_text = severity_text;
  c->scope_name = scope_name;
  // An absent map yields an empty one, so the copy has both maps present even when the source had
  // neither.
  auto copy_map = [](const Map* src) {
    Map out;
    if (src != nullptr) {
      out.Reserve(src->size());
      for (const auto& [k, v] : *src) out.Put(k, CopyValue(v));
    }
    return out;
  };
  c->attributes = copy_map(Attributes());
  c->resource = copy_map(Resource());
  c->body = CopyValue(body);
  c->trace_id = trace_id;
  c->span_id = span_id;
  c->trace_flags = trace_flags;
  return c;
}

// The cast is needed because the tick of system_clock differs between platforms, while TimePoint
// counts nanoseconds.
EntryPtr New() { return New(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())); }

EntryPtr New(TimePoint observed) {
  EntryPtr e;
  {
    Pool& pool = ThePool();
    std::lock_guard lock(pool.mu);
    if (!pool.idle.empty()) {
      e = std::move(pool.idle.back().entry);
      // The weight has to be read before pop_back destroys the slot that holds it.
      pool.room -= pool.idle.back().room;
      pool.idle.pop_back();
    }
  }
  if (e) {
    // Done after unlocking, since clearing can free nested maps and long texts and would hold up
    // other threads.
    e->Reset();
  } else {
    e = std::make_unique<Entry>();
  }
  e->observed_timestamp = observed;
  return e;
}

void Put(EntryPtr e) {
  if (!e) return;
  // Must come before the lock and before Keep, which needs the weight and may move the entry away.
  const size_t room = RoomGivenBack(*e);
  {
    Pool& pool = ThePool();
    std::lock_guard lock(pool.mu);
    if (pool.Keep(e, room)) return;
  }
  // freed here, outside the lock
}

void PutAll(std::vector<EntryPtr>& entries) {
  // One weight per slot, index for index with the list; null slots stay 0 and are skipped below.
  std::vector<size_t> rooms(entries.size(), 0);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i]) rooms[i] = RoomGivenBack(*entries[i]);  // outside the lock
  }
  {
    Pool& pool = ThePool();
    std::lock_guard lock(pool.mu);
    for (size_t i = 0; i < entries.size(); ++i) {
      // Keep leaves a null behind for an entry it took. The first refusal ends the loop, so the
      // entries after it are freed as well, even a smaller one that might have fitted.
      if (entries[i] && !pool.Keep(entries[i], rooms[i])) break;
    }
  }
  entries.clear();  // the ones the pool had no room for are freed here, outside the lock
}

// Both figures are read under one lock, so they describe the same moment.
PoolFigures IdlePool() {
  Pool& pool = ThePool();
  std::lock_guard lock(pool.mu);
  return {.entries = pool.idle.size(), .room = pool.room};
}

}  // namespace quarnel::entry
