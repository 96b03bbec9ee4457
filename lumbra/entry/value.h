// Value: the dynamic value of an entry's body, attributes and resource.
//
// One tagged value for every kind a log record may hold: null, text, bool,
// the native integer and the sized integers, the native and sized unsigned
// integers, 32- and 64-bit floats, bytes, a map from text to value (`Map`,
// the only kind field paths walk into), a map from text to text, a map whose
// keys are values, lists of values, of texts and of native integers, and a
// point in time. The native integer (`int64_t`) and the 64-bit integer
// (`Int64`) are distinct kinds; copying keeps the first and not the second.
//
// `Map` keeps its members in insertion order in one vector: a lookup is a
// linear scan over a handful of keys, and building or clearing a map costs
// one allocation at most instead of one node per key. Texts use the small
// string buffer, so short keys and values allocate nothing of their own.
//
//   Value body = Map{{"msg", "GET /"}, {"code", int64_t{200}}};
//   if (const Map* m = body.AsMap()) m->Find("code");
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "internal/base/error.h"

namespace quarnel::cfgmap {
class Conf;
class ScalarValue;
}  // namespace quarnel::cfgmap

namespace quarnel::entry {

class Value;

// A scalar of a given width, told apart from the native kinds by its type.
template <typename T, int Tag>
struct Sized {
  T v{};
  friend bool operator==(const Sized&, const Sized&) = default;
};
using Int8 = Sized<int8_t, 0>;
using Int16 = Sized<int16_t, 1>;
using Int32 = Sized<int32_t, 2>;
using Int64 = Sized<int64_t, 3>;
using Uint = Sized<uint64_t, 4>;  // the native unsigned integer
using Uint8 = Sized<uint8_t, 5>;
using Uint16 = Sized<uint16_t, 6>;
using Uint32 = Sized<uint32_t, 7>;
using Uint64 = Sized<uint64_t, 8>;
using Float32 = Sized<float, 9>;

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// A point in time with the zone offset it was read in (seconds east of UTC).
struct Time {
  TimePoint time{};
  int32_t offset_seconds = 0;
  friend bool operator==(const Time&, const Time&) = default;
};

// A byte string.
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

using StringMap = std::map<std::string, std::string, std::less<>>;
using StringList = std::vector<std::string>;
using IntList = std::vector<int64_t>;
using List = std::vector<Value>;
struct MapMember;
struct AnyKeyMember;

// A map whose keys are values (as some YAML decoding makes), in order.
struct AnyKeyMap {
  // Defined below, where a member is a complete type.
  AnyKeyMap();
  AnyKeyMap(std::initializer_list<AnyKeyMember> init);
  AnyKeyMap(const AnyKeyMap&);
  AnyKeyMap(AnyKeyMap&&) noexcept;
  AnyKeyMap& operator=(const AnyKeyMap&);
  AnyKeyMap& operator=(AnyKeyMap&&) noexcept;
  ~AnyKeyMap();
  friend bool operator==(const AnyKeyMap& a, const AnyKeyMap& b);

  std::vector<AnyKeyMember> members;
};

// A map from text to value in insertion order. Keys are unique: `Put`
// replaces the value of an existing key in place.
class Map {
 public:
  using Member = MapMember;

  Map();
  Map(std::initializer_list<Member> members);
  Map(const Map&);
  Map(Map&&) noexcept;
  Map& operator=(const Map&);
  Map& operator=(Map&&) noexcept;
  ~Map();

  Value* Find(std::string_view key);
  const Value* Find(std::string_view key) const;
  // Stores the value under the key: replaces it in place, or appends the pair.
  Value& Put(std::string_view key, Value v);
  // The value under the key; a null value is appended when the key is absent.
  Value& Slot(std::string_view key);
  // Removes the key (the order of the others is kept) and moves its value
  // into *out when given. False when the key is absent.
  bool Remove(std::string_view key, Value* out = nullptr);
  // Moves every member of `src` in: a key this map has takes src's value in
  // place, the others are appended in src's order. Src's keys are unique,
  // so each is looked up among this map's own members only.
  void Merge(Map src);
  // The slot Merge fills for one key of such a src, without a src map: the
  // value under the key among the first `own` members (the members this map
  // had before the merge began), else a null value appended. A parser
  // writes its fields in with it, each made in its place.
  Value& MergeSlot(std::string_view key, size_t own);
  // Keeps the first n members (n <= size()).
  void Truncate(size_t n);

  // Defined below, where a member is a complete type.
  size_t size() const;
  bool empty() const;
  void Clear();
  void Reserve(size_t n);
  // The members the map has room for.
  size_t Capacity() const;
  std::vector<Member>::iterator begin();
  std::vector<Member>::iterator end();
  std::vector<Member>::const_iterator begin() const;
  std::vector<Member>::const_iterator end() const;

  friend bool operator==(const Map& a, const Map& b);

 private:
  std::vector<Member> members_;
};

class Value {
 public:
  // A configuration key holding a Value takes any value (the configuration reference's type).
  static constexpr std::string_view kDocType = "any";

  enum class Kind : uint8_t {
    Null,
    String,
    Bool,
    Int,  // the native integer
    Int8,
    Int16,
    Int32,
    Int64,
    Uint,
    Uint8,
    Uint16,
    Uint32,
    Uint64,
    Float32,
    Float64,
    Bytes,
    Map,
    StringMap,
    AnyKeyMap,
    List,
    StringList,
    IntList,
    Time,
  };

  Value() = default;
  Value(std::nullptr_t) {}                           // NOLINT: implicit by design
  Value(std::string s) : v_(std::move(s)) {}         // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(const char* s) : v_(std::string(s)) {}       // NOLINT
  Value(bool b) : v_(b) {}                           // NOLINT
  Value(double d) : v_(d) {}                         // NOLINT
  template <typename T>
  requires(std::is_integral_v<T>&& std::is_signed_v<T> && !std::is_same_v<T, bool>) Value(T i)
      : v_(int64_t{i}) {}      // NOLINT: a plain integer is the native integer
  Value(Int8 v) : v_(v) {}     // NOLINT
  Value(Int16 v) : v_(v) {}    // NOLINT
  Value(Int32 v) : v_(v) {}    // NOLINT
  Value(Int64 v) : v_(v) {}    // NOLINT
  Value(Uint v) : v_(v) {}     // NOLINT
  Value(Uint8 v) : v_(v) {}    // NOLINT
  Value(Uint16 v) : v_(v) {}   // NOLINT
  Value(Uint32 v) : v_(v) {}   // NOLINT
  Value(Uint64 v) : v_(v) {}   // NOLINT
  Value(Float32 v) : v_(v) {}  // NOLINT
  // Containers; defined below, where every member type is complete.
  Value(Bytes v);       // NOLINT
  Value(Map v);         // NOLINT
  Value(StringMap v);   // NOLINT
  Value(AnyKeyMap v);   // NOLINT
  Value(List v);        // NOLINT
  Value(StringList v);  // NOLINT
  Value(IntList v);     // NOLINT
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();
  Value(Time v) : v_(v) {}  // NOLINT

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return v_.index() == 0; }

  // The held value of type T, or nullptr for another kind.
  template <typename T>
  T* If() {
    return std::get_if<T>(&v_);
  }
  template <typename T>
  const T* If() const {
    return std::get_if<T>(&v_);
  }
  // Replaces the held value by a T made from the arguments: in place when
  // making it cannot throw, else made first and moved in (the variant would
  // otherwise build a whole temporary variant and move-assign it).
  template <typename T, typename... Args>
  T& Emplace(Args&&... args) {
    if constexpr (std::is_nothrow_constructible_v<T, Args&&...>) {
      return v_.template emplace<T>(std::forward<Args>(args)...);
    } else {
      return v_.template emplace<T>(T(std::forward<Args>(args)...));
    }
  }
  const std::string* AsString() const { return If<std::string>(); }
  // The text of a string or of bytes; nothing for any other kind.
  std::optional<std::string_view> AsText() const {
    if (const std::string* s = AsString()) return *s;
    if (const Bytes* b = If<Bytes>()) return b->data;
    return std::nullopt;
  }
  Map* AsMap() { return If<Map>(); }
  const Map* AsMap() const { return If<Map>(); }

  // The kind's name as messages print it ("string", "int64", "[]uint8",
  // "map[string]interface {}", "<nil>" ...).
  std::string_view TypeName() const;

  friend bool operator==(const Value& a, const Value& b);

  // Configuration decoding and encoding: a value of any kind, as written
  // (YAML integers are native integers, maps keep their key order).
  Error Unmarshal(cfgmap::Conf& conf);
  Error UnmarshalScalar(cfgmap::ScalarValue& v);
  Error MarshalScalar(cfgmap::ScalarValue& v) const;

 private:
  using Storage =
      std::variant<std::monostate, std::string, bool, int64_t, Int8, Int16, Int32, Int64, Uint, Uint8, Uint16, Uint32,
                   Uint64, Float32, double, Bytes, Map, StringMap, AnyKeyMap, List, StringList, IntList, Time>;
  Storage v_;
};

// A member of a Map: its key and value.
struct MapMember {
  // User-provided, so that a member made in place in the map's vector is
  // not zero-filled before its own members are constructed.
  MapMember() {}  // NOLINT(modernize-use-equals-default)
  MapMember(std::string key, Value value) : first(std::move(key)), second(std::move(value)) {}
  // The key with a null value.
  explicit MapMember(std::string_view key) : first(key) {}

  std::string first;
  Value second;
  friend bool operator==(const MapMember&, const MapMember&) = default;
};

// A member of a map whose keys are values.
struct AnyKeyMember {
  Value first;
  Value second;
  friend bool operator==(const AnyKeyMember&, const AnyKeyMember&) = default;
};

inline AnyKeyMap::AnyKeyMap() = default;
inline AnyKeyMap::AnyKeyMap(std::initializer_list<AnyKeyMember> init) : members(init) {}
inline AnyKeyMap::AnyKeyMap(const AnyKeyMap&) = default;
inline AnyKeyMap::AnyKeyMap(AnyKeyMap&&) noexcept = default;
inline AnyKeyMap& AnyKeyMap::operator=(const AnyKeyMap&) = default;
inline AnyKeyMap& AnyKeyMap::operator=(AnyKeyMap&&) noexcept = default;
inline AnyKeyMap::~AnyKeyMap() = default;
inline bool operator==(const AnyKeyMap& a, const AnyKeyMap& b) { return a.members == b.members; }

inline Map::Map() = default;
inline Map::Map(const Map&) = default;
inline Map::Map(Map&&) noexcept = default;
inline Map& Map::operator=(const Map&) = default;
inline Map& Map::operator=(Map&&) noexcept = default;
inline Map::~Map() = default;

inline Value::Value(Bytes v) : v_(std::move(v)) {}
inline Value::Value(Map v) : v_(std::move(v)) {}
inline Value::Value(StringMap v) : v_(std::move(v)) {}
inline Value::Value(AnyKeyMap v) : v_(std::move(v)) {}
inline Value::Value(List v) : v_(std::move(v)) {}
inline Value::Value(StringList v) : v_(std::move(v)) {}
inline Value::Value(IntList v) : v_(std::move(v)) {}
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;
inline bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

inline size_t Map::size() const { return members_.size(); }
inline bool Map::empty() const { return members_.empty(); }
inline void Map::Clear() { members_.clear(); }
inline void Map::Reserve(size_t n) { members_.reserve(n); }
inline size_t Map::Capacity() const { return members_.capacity(); }
inline std::vector<Map::Member>::iterator Map::begin() { return members_.begin(); }
inline std::vector<Map::Member>::iterator Map::end() { return members_.end(); }
inline std::vector<Map::Member>::const_iterator Map::begin() const { return members_.begin(); }
inline std::vector<Map::Member>::const_iterator Map::end() const { return members_.end(); }

inline Map::Map(std::initializer_list<Member> members) {
  members_.reserve(members.size());
  for (const Member& m : members) Put(m.first, m.second);
}

inline Value* Map::Find(std::string_view key) {
  for (Member& m : members_) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

inline const Value* Map::Find(std::string_view key) const {
  for (const Member& m : members_) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

inline Value& Map::Put(std::string_view key, Value v) {
  if (Value* found = Find(key)) {
    *found = std::move(v);
    return *found;
  }
  members_.push_back(Member{std::string(key), std::move(v)});
  return members_.back().second;
}

inline Value& Map::Slot(std::string_view key) {
  if (Value* found = Find(key)) return *found;
  return members_.emplace_back(key).second;  // made in place: no member to move
}

inline Value& Map::MergeSlot(std::string_view key, size_t own) {
  for (size_t i = 0; i < own; ++i) {
    if (members_[i].first == key) return members_[i].second;
  }
  return members_.emplace_back(key).second;
}

inline void Map::Truncate(size_t n) {
  members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(n), members_.end());
}

inline bool operator==(const Map& a, const Map& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : a.members_) {
    const Value* other = b.Find(k);
    if (other == nullptr || !(*other == v)) return false;
  }
  return true;
}

}  // namespace quarnel::entry
