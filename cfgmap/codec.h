// Typed configuration records: decoding, encoding and validation.
//
// A record declares its fields once, in a static Fields() function; that one
// list drives decoding (Conf::Unmarshal), encoding (Conf::Marshal), the
// validation walk (Validate) and redaction:
//
//   struct ServerConfig {
//     std::string endpoint;
//     cfgmap::Duration read_timeout{};
//     std::vector<std::string> include;
//     confignet::AddrConfig addr;
//     static cfgmap::FieldList<ServerConfig> Fields() {
//       return {cfgmap::Field("endpoint", &ServerConfig::endpoint),
//               cfgmap::Field("read_timeout,omitempty", &ServerConfig::read_timeout),
//               cfgmap::Field("include", &ServerConfig::include),
//               cfgmap::Field(",squash", &ServerConfig::addr, "AddrConfig")};
//     }
//   };
//
// The tag is the configuration key, optionally followed by the options
// "squash" (the embedded record's keys sit at this level), "remain" (a map
// field receiving the keys no other field took) and "omitempty" (left out
// when encoding a zero value); the key "-" is never decoded or encoded. The
// optional third argument is the field's own name, used where the key is
// empty (validation paths of embedded records).
//
// Field kinds: bool, every integer width, float/double, std::string,
// Duration (text with a unit), std::vector<T> (a given list replaces the
// default; a text decodes into std::vector<std::string> by splitting at
// ","), std::map<K, T> (given entries are added to the defaults; K is text or
// a type with UnmarshalText), std::optional<T> (null leaves it unchanged;
// std::optional<std::vector<T>> tells an absent list from an empty one),
// nested records, Value/Plain (anything, unchecked), and types with their
// own operations, found by signature:
//   Error Unmarshal(cfgmap::Conf&)               decodes itself from a map
//   Error UnmarshalScalar(cfgmap::ScalarValue&)  decodes itself from a single value
//   Error UnmarshalText(std::string_view)        decodes itself from text
//   Error Marshal(cfgmap::Conf&) const           encodes itself into a map
//   Error MarshalScalar(cfgmap::ScalarValue&) const
//   std::string MarshalText() const              encodes itself as text
//   Error Validate() const                       checked by the validation walk
//   Error CheckLoad() const                      checked by the load walk (CheckLoads):
//                                                loads what a start would load
//                                                (files, keys, certificates)
//   Error CheckReferences(const ReferenceContext&) const
//                                                checked by the reference walk
//                                                (CheckReferences): what the
//                                                record names elsewhere in the
//                                                configuration (an extension)
//   const P* CheckedPart() const                 checked by every check walk
//                                                as the part it holds, when
//                                                not null
//   bool IsZero() const                          zero test for "omitempty"
//   bool OmitFromEncoding() const                left out of its record's
//                                                encoding when true, whatever
//                                                the field's options
//   static constexpr bool kTextKind = true;      text-like type: takes the
//                                                original text of a reference
//
// A record whose type is known only at run time (a component's configuration
// seen through component::Config) derives from ErasedRecord; the codec
// decodes, encodes and validates it through its virtual operations, and a
// std::shared_ptr to one encodes and validates as the record it points to.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "cfgmap/conf.h"
#include "cfgmap/duration.h"
#include "cfgmap/notes.h"
#include "internal/base/hint.h"

namespace quarnel::cfgmap {

// Returned by UnmarshalScalar/MarshalScalar to say "decode or encode me as
// an ordinary value"; never reported to the user.
const Error& ErrNotApplicable();

// A single configuration value handed to UnmarshalScalar/MarshalScalar.
class ScalarValue {
 public:
  ScalarValue() = default;
  explicit ScalarValue(Value v) : val_(std::move(v)) {}
  // An empty value handed to a MarshalScalar hook by an encoding with opts.
  explicit ScalarValue(const MarshalOptions& opts) : opts_(opts) {}
  const Value& GetRaw() const { return val_; }
  // Encodes value and keeps the result. Without options, the options of
  // the encoding that handed this value to the hook.
  template <typename T>
  Error Marshal(const T& value) {
    return Marshal(value, opts_);
  }
  template <typename T>
  Error Marshal(const T& value, const MarshalOptions& opts);
  // Keeps no value (an absent one).
  Error Marshal(std::nullptr_t) {
    val_ = Value();
    return {};
  }
  // Decodes the held value into *target.
  template <typename T>
  Error Unmarshal(T* target, const UnmarshalOptions& opts = {}) const;

 private:
  Value val_;
  MarshalOptions opts_;
};

template <typename T>
concept Unmarshaler = requires(T& t, Conf& c) {
  { t.Unmarshal(c) } -> std::same_as<Error>;
};
template <typename T>
concept ScalarUnmarshaler = requires(T& t, ScalarValue& v) {
  { t.UnmarshalScalar(v) } -> std::same_as<Error>;
};
template <typename T>
concept TextUnmarshaler = requires(T& t, std::string_view s) {
  { t.UnmarshalText(s) } -> std::same_as<Error>;
};
template <typename T>
concept Marshaler = requires(const T& t, Conf& c) {
  { t.Marshal(c) } -> std::same_as<Error>;
};
template <typename T>
concept ScalarMarshaler = requires(const T& t, ScalarValue& v) {
  { t.MarshalScalar(v) } -> std::same_as<Error>;
};
template <typename T>
concept TextMarshaler = requires(const T& t) {
  { t.MarshalText() } -> std::convertible_to<std::string>;
};
template <typename T>
concept Validator = requires(const T& t) {
  { t.Validate() } -> std::same_as<Error>;
};
template <typename T>
concept LoadChecker = requires(const T& t) {
  { t.CheckLoad() } -> std::same_as<Error>;
};
// What the reference walk checks a configuration's references against; the
// layer that knows what is referred to derives from it (an extension
// catalog, say) and a record's CheckReferences casts it back.
class ReferenceContext {
 public:
  virtual ~ReferenceContext() = default;
};
template <typename T>
concept ReferenceChecker = requires(const T& t, const ReferenceContext& c) {
  { t.CheckReferences(c) } -> std::same_as<Error>;
};
// A type that holds one part, which every check walk checks in its place
// while it is in effect (a section that may be switched off): null when
// nothing is in effect.
template <typename T>
concept HoldsCheckedPart = requires(const T& t) {
  {*t.CheckedPart()};
  { t.CheckedPart() == nullptr } -> std::convertible_to<bool>;
};
template <typename T>
concept HasIsZero = requires(const T& t) {
  { t.IsZero() } -> std::same_as<bool>;
};
template <typename T>
concept TextKind = std::same_as<T, std::string> || requires {
  requires T::kTextKind;
};
template <typename T>
concept Record = requires {
  T::Fields();
};
// Text whose encoding hides it unless written in the clear (configopaque::String).
template <typename T>
inline constexpr bool kIsOpaqueText = TextKind<T>&& TextMarshaler<T>&& std::is_constructible_v<std::string, const T&>;

namespace detail {

template <typename T>
struct IsOptionalT : std::false_type {};
template <typename T>
struct IsOptionalT<std::optional<T>> : std::true_type {
  using Inner = T;
};
template <typename T>
struct IsVectorT : std::false_type {};
template <typename T, typename A>
struct IsVectorT<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsMapT : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct IsMapT<std::map<K, V, C, A>> : std::true_type {};

template <typename T>
inline constexpr bool kIsOptional = IsOptionalT<T>::value;
template <typename T>
inline constexpr bool kIsVector = IsVectorT<T>::value;
template <typename T>
inline constexpr bool kIsMap = IsMapT<T>::value;

// T with every optional level removed.
template <typename T>
struct BaseOfT {
  using type = T;
};
template <typename T>
struct BaseOfT<std::optional<T>> {
  using type = typename BaseOfT<T>::type;
};
template <typename T>
using BaseOf = typename BaseOfT<T>::type;

std::string Demangle(const char* name);

template <typename T>
std::string TypeNameOf() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T>) {
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, Duration>) {
    return "time.Duration";
  } else if constexpr (kIsOptional<T>) {
    return "*" + TypeNameOf<typename IsOptionalT<T>::Inner>();
  } else if constexpr (kIsVector<T>) {
    return "[]" + TypeNameOf<typename T::value_type>();
  } else if constexpr (kIsMap<T>) {
    return "map[" + TypeNameOf<typename T::key_type>() + "]" + TypeNameOf<typename T::mapped_type>();
  } else {
    return Demangle(typeid(T).name());
  }
}

// A decoding path joins its keys with kPathSeparator, a byte that a key of
// a configuration does not hold, so that a key with dots in it (a metric
// named "system.cpu.time") stays one key.
inline constexpr char kPathSeparator = '\x1f';

// A decoding path as a key path ("protocols::http"), the form of hints
// and warnings.
inline std::string KeyPathOf(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == kPathSeparator) {
      out += "::";
    } else {
      out += c;
    }
  }
  return out;
}

// A decoding path as the decoder's messages write it ("protocols.http").
inline std::string DottedPathOf(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), kPathSeparator, '.');
  return out;
}

struct DecodeState {
  UnmarshalOptions opts;
  bool skip_top = false;
  std::vector<Error> errors;
  // Where the value being decoded was written (empty: not known). Kept at
  // the node of the value at hand while decoding descends.
  SourceRef sources;
  // The rule the decoded map came with (Conf::UnusedRule), and what is done
  // with the keys no field takes: in the map decoded (top) and in the
  // sections below it.
  UnusedKeysRule handed;
  UnusedKeys top_rule = UnusedKeys::Refuse;
  UnusedKeys below_rule = UnusedKeys::Refuse;
  // Sets the rules from the options and the rule the map came with.
  void SetUnusedRules(const UnusedKeysRule& from);
  // The rule for the keys of the record at path.
  UnusedKeys RuleAt(const std::string& path) const { return path.empty() ? top_rule : below_rule; }
  // An error about the value at path, named by the value's source.
  void Fail(const std::string& path, const Error& err);
  Error Named(Error err) const;
  // A Conf of the map at hand for a record that decodes itself, carrying
  // the rule for keys no field takes: the decoded map's own when the record
  // stands for it (top), else the one below the record at path.
  Conf SubConf(Conf c, bool top = false) const {
    c.SetSources(sources);
    c.SetUnusedRule(top ? handed : UnusedKeysRule{.below = below_rule});
    return c;
  }
};

// Moves a DecodeState's source place to a key's for one scope.
class SourceScope {
 public:
  SourceScope(DecodeState& st, std::string_view key) : st_(st), saved_(st.sources.node) {
    if (st_.sources) st_.sources.node = st_.sources.map->Child(saved_, key);
  }
  ~SourceScope() { st_.sources.node = saved_; }
  SourceScope(const SourceScope&) = delete;
  SourceScope& operator=(const SourceScope&) = delete;

 private:
  DecodeState& st_;
  const SourceMap::Node* saved_;
};

struct EncodeState {
  bool unredacted = false;
  const void* top = nullptr;  // the value being encoded at the top, by address and type
  const std::type_info* top_type = nullptr;
};

struct PathErr {
  Error err;
  std::vector<std::string> path;  // outermost first
};

// What a check walk asks of each part: Validate (its settings), CheckLoad
// (what a start loads from them) or CheckReferences (what they name, against
// refs).
struct Check {
  enum Mode { Settings, Loads, References };
  Check(Mode m, const ReferenceContext* r = nullptr) : mode(m), refs(r) {}  // NOLINT(google-explicit-constructor)
  Mode mode;
  const ReferenceContext* refs;
};

// Adds what a part's own check at path returned (nothing for success, or
// for what a check on the way there told already); an error of AtField is
// placed at its key.
void AddCheckError(std::vector<PathErr>& out, const std::vector<std::string>& path, Error err);

// Whether err, found at path, is already told by a failure found on the way
// there: a record's own Validate that checks its nested records passes their
// errors on, and the walk then meets them again on their own.
bool ToldByEnclosing(const std::vector<PathErr>& found, const std::vector<std::string>& path, const Error& err);

inline std::string ChildPath(const std::string& path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string out;
  out.reserve(path.size() + 1 + key.size());
  out += path;
  out += kPathSeparator;
  out += key;
  return out;
}

Error JoinDecodeErrors(std::vector<Error> errors);
// The type of a given value as the configuration reference names types
// ("string", "int", "float", "bool", "list", "section", "null").
std::string GivenTypeName(const Value& v);
// Warns that the duration at path was given as a bare number of nanoseconds.
void WarnBareDuration(const std::string& path, int64_t nanoseconds);
std::string JoinSourceNames(const std::vector<std::string>& names);
std::vector<std::string> SplitComma(const std::string& text);

using KeySet = std::set<std::string, std::less<>>;

}  // namespace detail

// The codec's view of a record whose concrete type is known only at run
// time. Implement it by forwarding to the typed walks for the real record
// (component::TypedConfig does); nothing else needs to.
class ErasedRecord {
 public:
  virtual ~ErasedRecord() = default;
  virtual void DecodeErased(const Value& in, detail::DecodeState& st, const std::string& path, bool top) = 0;
  virtual Result<Value> EncodeErased(detail::EncodeState& st) const = 0;
  virtual bool IsZeroErased() const = 0;
  virtual void ValidateErased(std::vector<std::string>& stack, std::vector<detail::PathErr>& out,
                              detail::Check check) const = 0;
};

namespace detail {
template <typename T>
inline constexpr bool kIsErased = std::is_base_of_v<ErasedRecord, T>;
template <typename T>
struct IsErasedPtrT : std::false_type {};
template <typename T>
struct IsErasedPtrT<std::shared_ptr<T>> : std::bool_constant<kIsErased<T>> {};
// A shared pointer to an erased record (encoded and validated, not decoded).
template <typename T>
inline constexpr bool kIsErasedPtr = IsErasedPtrT<T>::value;
}  // namespace detail

// What the configuration reference says of one key (Describe).
struct KeyDoc {
  // The keys from the record's top joined by "::"; a list element adds
  // "[]", an entry of a map with free keys "<name>".
  std::string path;
  std::string type;                   // "string", "duration", "list of string", "section" ...
  std::string description;            // the field's Doc text
  bool section = false;               // has keys of its own below it
  bool required = false;              // the record's checks refuse it left out (FieldDesc::Required)
  std::vector<std::string> values{};  // the only values it takes (FieldDesc::OneOf)
  bool secret = false;                // opaque text: printed as a mark unless in the clear or empty
};

struct FieldInfo;

namespace detail {
// What a field does with its member: the same for every record holding a
// member of type M (kMemberOps<M>), so each operation is compiled once per
// member type. The part of a field that depends on its record is only where
// the member lies (FieldInfo::at).
struct MemberOps {
  void (*decode)(const Value& v, void* member, DecodeState& st, const std::string& path);
  // Of an embedded record: decodes its fields from the enclosing map.
  void (*decode_squashed)(const Value::Map& m, void* member, DecodeState& st, const std::string& path, KeySet& used);
  // Of a type that decodes itself from a map.
  Error (*unmarshal)(Conf& c, void* member);
  // Of an embedded record: adds the keys its fields take at this level;
  // false when one of them takes any key ("remain").
  bool (*known_keys)(KeySet& keys);
  Result<Value> (*encode)(const void* member, EncodeState& st);
  bool (*is_zero)(const void* member);
  // Of a type that may ask to be left out of its record's encoding.
  bool (*omit_from_encoding)(const void* member);
  void (*validate)(const void* member, std::vector<std::string>& stack, std::vector<PathErr>& out, Check check);
  // Adds the key at path (and the keys below it) to a reference listing.
  void (*describe)(const std::string& path, std::string_view description, int depth, std::vector<KeyDoc>& out,
                   bool squash);
};
}  // namespace detail

// One declared field of a record, whatever the record's type.
struct FieldInfo {
  std::string name;                   // the configuration key
  std::string field_name;             // the field's own name (validation path of an embedded record)
  std::string description;            // one line for the configuration reference
  bool required = false;              // for the reference: the record's checks refuse it left out
  std::vector<std::string> one_of{};  // for the reference: the only values it takes
  bool squash = false;
  bool remain = false;
  bool omit_empty = false;
  bool skip = false;  // key "-"
  const detail::MemberOps* ops = nullptr;
  // The member in a record given by address; reads what `where` holds (the
  // member pointer, or the field of a base record it stands for).
  void* (*at)(void* record, const FieldInfo& self) = nullptr;
  alignas(void*) unsigned char where[16] = {};

  void* MemberOf(void* record) const { return at(record, *this); }
  const void* MemberOf(const void* record) const { return at(const_cast<void*>(record), *this); }
  // Whether the field is an embedded record that decodes itself.
  bool SquashUnmarshals() const { return squash && ops->unmarshal != nullptr; }

  // The element this field adds to validation paths.
  std::string PathName() const;
};

// One declared field of record T.
template <typename T>
struct FieldDesc : FieldInfo {
  // Sets the field's one-line meaning: Field("endpoint", &C::endpoint).Doc("Address to listen on.").
  FieldDesc Doc(std::string_view text) && {
    description = std::string(text);
    return std::move(*this);
  }
  // Marks the key as one the record's checks refuse to leave out; only the
  // reference reads it (the checks themselves are the record's Validate).
  FieldDesc Required() && {
    required = true;
    return std::move(*this);
  }
  // Lists the only values the key takes, for the reference; the decoding
  // or the checks refuse the others.
  FieldDesc OneOf(std::vector<std::string> values) && {
    one_of = std::move(values);
    return std::move(*this);
  }
};
template <typename T>
using FieldList = std::vector<FieldDesc<T>>;

// The declared fields of record T (built once).
template <Record T>
const std::vector<FieldInfo>& FieldsOf() {
  static const std::vector<FieldInfo> fields = [] {
    FieldList<T> typed = T::Fields();
    return std::vector<FieldInfo>(std::make_move_iterator(typed.begin()), std::make_move_iterator(typed.end()));
  }();
  return fields;
}

namespace detail {

// The walks over a record's fields, the same code for every record: the
// record is given by address, its fields by FieldsOf.
using TypeNameFn = std::string (*)();
void DecodeFieldsOf(const std::vector<FieldInfo>& fields, const Value::Map& m, void* out, DecodeState& st,
                    const std::string& path, KeySet& used, bool skip_squash_unmarshalers);
bool KnownKeysOf(const std::vector<FieldInfo>& fields, KeySet& keys);
Error InvalidKeysOf(const std::vector<FieldInfo>& fields, TypeNameFn type_name,
                    const std::vector<std::string_view>& unused, DecodeState& st, const std::string& path);
void DecodeRecordOf(const std::vector<FieldInfo>& fields, TypeNameFn type_name, const Value& from, void* out,
                    DecodeState& st, const std::string& path);
Result<Value> EncodeRecordOf(const std::vector<FieldInfo>& fields, const void* v, EncodeState& st);
bool IsZeroRecordOf(const std::vector<FieldInfo>& fields, const void* v);
void ValidateRecordOf(const std::vector<FieldInfo>& fields, const void* v, std::vector<std::string>& stack,
                      std::vector<PathErr>& out, Check check);
void DescribeRecordOf(const std::vector<FieldInfo>& fields, const std::string& prefix, int depth,
                      std::vector<KeyDoc>& out);
// Sets the options of a field from its tag ("key,squash,omitempty").
void SetFieldTag(FieldInfo& f, std::string_view tag, std::string_view field_name);
// Refuses a squashed field whose type is no record.
void CheckSquash(const FieldInfo& f);

template <typename T>
void DecodeInto(const Value& in, T& out, DecodeState& st, const std::string& path, bool top);
template <typename T>
void DecodeFields(const Value::Map& m, T& out, DecodeState& st, const std::string& path, KeySet& used,
                  bool skip_squash_unmarshalers);
template <typename T>
Error InvalidKeys(const std::vector<std::string_view>& unused, DecodeState& st, const std::string& path);
// Adds the keys the fields of record T take at its level (through embedded
// records); false when a field takes any key.
template <typename T>
bool KnownKeys(KeySet& keys) {
  return KnownKeysOf(FieldsOf<T>(), keys);
}
template <typename T>
Result<Value> EncodeValue(const T& v, EncodeState& st);
template <typename T>
Result<Value> EncodeOther(const T& v, EncodeState& st);
template <typename T>
bool IsZeroValue(const T& v);
template <typename K>
std::string StringifyMapKey(const K& k);
template <typename T>
void ValidateWalk(const T& v, std::vector<std::string>& stack, std::vector<PathErr>& out, Check check);

template <typename T>
std::string DocTypeName();

// The line after a wrong kind of value: the value (a scalar quoted) and the
// type the key takes, both as the configuration reference names them.
Error WrongTypeHint(Error err, const Value& from, const std::string& expected);

template <typename T>
void Unconvertible(const Value& from, DecodeState& st, const std::string& path) {
  st.Fail(path, WrongTypeHint(
                    Errorf("expected type '{}', got unconvertible type '{}'", DocTypeName<T>(), GivenTypeName(from)),
                    from, DocTypeName<T>()));
}

template <typename T>
void DecodeInteger(const Value& from, T& out, DecodeState& st, const std::string& path) {
  if (from.IsNull()) {
    out = T{};
    return;
  }
  if (!from.IsScalar()) return Unconvertible<T>(from, st, path);
  const Plain& p = from.scalar();
  if (p.IsSigned()) {
    int64_t v = p.AsInt();
    if (!std::in_range<T>(v)) {
      st.Fail(path, Errorf("cannot parse value as '{}': value {} out of range", TypeNameOf<T>(), v));
      return;
    }
    out = static_cast<T>(v);
  } else if (p.IsUnsigned()) {
    uint64_t v = p.AsUint();
    if (!std::in_range<T>(v)) {
      st.Fail(path, Errorf("cannot parse value as '{}': value {} out of range", TypeNameOf<T>(), v));
      return;
    }
    out = static_cast<T>(v);
  } else if (p.IsFloat()) {
    double f = p.AsFloat();
    // Only whole numbers in range; a fraction is never dropped silently.
    if (!(f >= -9.2e18 && f < 1.8e19) || std::trunc(f) != f) {
      st.Fail(path, Errorf("cannot parse value as '{}': {} is not a whole number in range", TypeNameOf<T>(),
                           DefaultString(p)));
      return;
    }
    if (f < 0) {
      int64_t v = static_cast<int64_t>(f);
      if (!std::in_range<T>(v)) {
        st.Fail(path, Errorf("cannot parse value as '{}': value {} out of range", TypeNameOf<T>(), v));
        return;
      }
      out = static_cast<T>(v);
    } else {
      uint64_t v = static_cast<uint64_t>(f);
      if (!std::in_range<T>(v)) {
        st.Fail(path, Errorf("cannot parse value as '{}': value {} out of range", TypeNameOf<T>(), v));
        return;
      }
      out = static_cast<T>(v);
    }
  } else {
    Unconvertible<T>(from, st, path);
  }
}

template <typename T>
void DecodeValue(const Value& from, T& out, DecodeState& st, const std::string& path, bool top) {
  if constexpr (kIsOptional<T>) {
    if (from.IsNull()) return;  // a null leaves a pointer-like field unchanged
    if (!out) out.emplace();
    DecodeInto(from, *out, st, path, top);
    return;
  } else if constexpr (kIsErased<T>) {
    out.DecodeErased(from, st, path, top);
    return;
  } else if constexpr (kIsErasedPtr<T>) {
    // Only the owner knows which record to make (a factory's default), so
    // decoding goes into an existing one.
    if (from.IsNull()) return;
    if (!out) {
      st.Fail(path, Error::New("no configuration record to decode into"));
      return;
    }
    DecodeInto(from, *out, st, path, top);
    return;
  } else {
    // Text to a list of text: split at ",".
    if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      if (from.IsString()) {
        out = SplitComma(from.str());
        return;
      }
    }
    // Text to a duration.
    if constexpr (std::is_same_v<T, Duration>) {
      if (from.IsString()) {
        Result<Duration> d = ParseDuration(from.str());
        if (!d.ok()) {
          st.Fail(path, d.error());
        } else {
          out = *d;
        }
        return;
      }
    }
    // Text to a type that decodes itself from text.
    if constexpr (TextUnmarshaler<T>) {
      if (from.IsString()) {
        T v{};
        if (Error err = v.UnmarshalText(from.str())) {
          st.Fail(path, err);
        } else {
          out = std::move(v);
        }
        return;
      }
    }
    // A single value to a type that decodes itself from one.
    if constexpr (ScalarUnmarshaler<T>) {
      if (!from.IsMap()) {
        ScalarValue sv(from);
        WarningPrefix below(KeyPathOf(path));
        Error err = out.UnmarshalScalar(sv);
        if (!err) return;
        if (!Is(err, ErrNotApplicable())) {
          st.Fail(path, err);
          return;
        }
      }
    }
    // A map (a null arrives as an absent map) to a type that decodes itself.
    if constexpr (Unmarshaler<T>) {
      if ((from.IsMap() || from.IsNull()) && !(top && st.skip_top)) {
        Conf c = st.SubConf(from.IsMap() ? Conf::NewFromStringMap(from.map()) : Conf::NewFromStringMap(), top);
        c.SetSkipTopLevelUnmarshaler(true);
        WarningPrefix below(KeyPathOf(path));
        if (Error err = out.Unmarshal(c)) st.Fail(path, err);
        return;
      }
    }

    if constexpr (std::is_same_v<T, bool>) {
      if (from.IsNull()) {
        out = false;
      } else if (from.IsScalar() && from.scalar().kind() == Plain::Kind::Bool) {
        out = from.scalar().AsBool();
      } else {
        Unconvertible<T>(from, st, path);
      }
    } else if constexpr (std::is_integral_v<T>) {
      DecodeInteger(from, out, st, path);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (from.IsNull()) {
        out = T{};
      } else if (from.IsScalar() && from.scalar().IsFloat()) {
        out = static_cast<T>(from.scalar().AsFloat());
      } else if (from.IsScalar() && from.scalar().IsSigned()) {
        out = static_cast<T>(from.scalar().AsInt());
      } else if (from.IsScalar() && from.scalar().IsUnsigned()) {
        out = static_cast<T>(from.scalar().AsUint());
      } else {
        Unconvertible<T>(from, st, path);
      }
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (from.IsNull()) {
        out.clear();
      } else if (from.IsString()) {
        out = from.str();
      } else {
        Unconvertible<T>(from, st, path);
      }
    } else if constexpr (std::is_same_v<T, Duration>) {
      if (from.IsNull()) {
        out = Duration(0);
      } else if (from.IsScalar() && from.scalar().IsSigned()) {
        out = Duration(from.scalar().AsInt());  // a bare number counts nanoseconds
        if (out.count() != 0) WarnBareDuration(path, from.scalar().AsInt());
      } else {
        Unconvertible<T>(from, st, path);
      }
    } else if constexpr (kIsVector<T>) {
      if (from.IsNull()) return;  // keeps the default list
      if (!from.IsList()) {
        st.Fail(path, WrongTypeHint(Errorf("source data must be an array or slice, got {}", from.KindName()), from,
                                    DocTypeName<T>()));
        return;
      }
      // A given list replaces the default one.
      const Value::List& l = from.list();
      T fresh(l.size());
      for (size_t i = 0; i < l.size(); ++i) {
        DecodeInto(l[i], fresh[i], st, path + "[" + std::to_string(i) + "]", false);
      }
      out = std::move(fresh);
    } else if constexpr (kIsMap<T>) {
      using K = typename T::key_type;
      using V = typename T::mapped_type;
      if (from.IsNull()) return;  // keeps the default entries
      if (!from.IsMap()) {
        st.Fail(path, Errorf("expected a map, got '{}'", from.KindName()));
        return;
      }
      if constexpr (std::is_same_v<K, std::string>) {
        for (const auto& [k, v] : from.map()) {
          V val{};
          // A key given with no value yields a present, zero-valued record.
          if constexpr (kIsOptional<V>) {
            if (Record<BaseOf<V>> && v.IsNull()) val.emplace();
          }
          SourceScope at(st, k);
          DecodeInto(v, val, st, ChildPath(path, k), false);
          out.insert_or_assign(k, std::move(val));
        }
      } else {
        static_assert(TextUnmarshaler<K>, "map keys are text or decode themselves from text");
        std::vector<std::pair<K, const Value*>> decoded;
        std::map<K, std::string> seen;
        for (const auto& [k, v] : from.map()) {
          K key{};
          if (Error err = key.UnmarshalText(k)) {
            st.Fail(path, err);
            return;
          }
          if (seen.count(key) != 0) {
            std::string shown;
            if constexpr (TextMarshaler<K>) {
              shown = std::string(key.MarshalText());
            } else {
              shown = k;
            }
            st.Fail(path, Errorf("duplicate name {} after unmarshaling {}", Quote(k), shown));
            return;
          }
          seen.emplace(key, k);
          decoded.emplace_back(std::move(key), &v);
        }
        for (auto& [key, v] : decoded) {
          V val{};
          SourceScope at(st, seen.at(key));
          DecodeInto(*v, val, st, ChildPath(path, seen.at(key)), false);
          out.insert_or_assign(std::move(key), std::move(val));
        }
      }
    } else if constexpr (Record<T>) {
      DecodeRecordOf(FieldsOf<T>(), &TypeNameOf<T>, from, &out, st, path);
    } else if constexpr (TextKind<T>) {
      if (from.IsNull()) {
        out = T{};
      } else {
        Unconvertible<T>(from, st, path);
      }
    } else if constexpr (TextUnmarshaler<T> || ScalarUnmarshaler<T> || Unmarshaler<T>) {
      if (from.IsNull()) return;
      if (from.IsMap() || from.IsList()) {
        Unconvertible<T>(from, st, path);
      } else {
        st.Fail(path, WrongTypeHint(Errorf("expected a map or struct, got {}", Quote(from.KindName())), from,
                                    DocTypeName<T>()));
      }
    } else if constexpr (std::is_same_v<T, Value>) {
      out = SanitizeExpanded(from, false);
    } else if constexpr (std::is_same_v<T, Plain>) {
      out = from.ToPlain(false);
    } else {
      static_assert(sizeof(T) == 0, "unsupported configuration field type");
    }
  }
}

// "'<path>' has invalid keys: a, b", named by the keys' sources.
template <typename T>
Error InvalidKeys(const std::vector<std::string_view>& unused, DecodeState& st, const std::string& path) {
  return InvalidKeysOf(FieldsOf<T>(), &TypeNameOf<T>, unused, st, path);
}

template <typename T>
void DecodeInto(const Value& in, T& out, DecodeState& st, const std::string& path, bool top) {
  if (in.IsExpanded()) {
    // A reference's text goes to text fields, its typed value elsewhere; a
    // null reaches pointer-like fields as null.
    const ExpandedValue& ev = in.expanded();
    if constexpr (TextKind<BaseOf<T>>) {
      if (!kIsOptional<T> || !ev.value.IsNull()) {
        DecodeValue(Value(ev.original), out, st, path, top);
        return;
      }
    }
    DecodeValue(ev.value, out, st, path, top);
    return;
  }
  DecodeValue(in, out, st, path, top);
}

template <typename T>
void DecodeFields(const Value::Map& m, T& out, DecodeState& st, const std::string& path, KeySet& used,
                  bool skip_squash_unmarshalers) {
  DecodeFieldsOf(FieldsOf<T>(), m, &out, st, path, used, skip_squash_unmarshalers);
}

template <typename T>
Result<Value> EncodeValue(const T& v, EncodeState& st) {
  if constexpr (kIsOptional<T> || kIsErasedPtr<T>) {
    if (!v) return Value();
    return EncodeValue(*v, st);
  } else if constexpr (kIsErased<T>) {
    return v.EncodeErased(st);
  } else if constexpr (kIsVector<T>) {
    Value::List l;
    l.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      Result<Value> r = EncodeValue(v[i], st);
      if (!r.ok()) return Errorf("error encoding element in slice at index {}: {}", i, r.error());
      l.push_back(std::move(*r));
    }
    return Value(std::move(l));
  } else if constexpr (kIsMap<T>) {
    using K = typename T::key_type;
    Value::Map m;
    for (const auto& [k, e] : v) {
      std::string key;
      if constexpr (std::is_same_v<K, std::string>) {
        key = k;
      } else if constexpr (TextMarshaler<K>) {
        key = std::string(k.MarshalText());
      } else {
        return Errorf("{}, key: {}, kind: {}, type: {}", Error::New("non string-encoded key"),
                      Quote(StringifyMapKey(k)), TypeNameOf<K>(), TypeNameOf<K>());
      }
      if (m.count(key) != 0) return Errorf("duplicate key {} while encoding", Quote(key));
      Result<Value> r = EncodeValue(e, st);
      if (!r.ok()) return Errorf("error encoding map value for key {}: {}", Quote(key), r.error());
      m.emplace(std::move(key), std::move(*r));
    }
    return Value(std::move(m));
  } else {
    // Opaque text in the clear, only when asked for.
    if constexpr (kIsOpaqueText<T>) {
      if (st.unredacted) return Value(static_cast<std::string>(v));
    }
    if constexpr (TextMarshaler<T>) {
      return Value(std::string(v.MarshalText()));
    } else {
      return EncodeOther(v, st);
    }
  }
}

template <typename T>
Result<Value> EncodeOther(const T& v, EncodeState& st) {
  {
    // Hooks encode their parts with this encoding's options.
    const MarshalOptions hook_opts{.opaque_unredacted = st.unredacted};
    if constexpr (ScalarMarshaler<T>) {
      ScalarValue sv(hook_opts);
      Error err = v.MarshalScalar(sv);
      if (!err) return sv.GetRaw();
      if (!Is(err, ErrNotApplicable())) return Errorf("error running encode hook: {}", err);
    }
    if constexpr (Marshaler<T>) {
      if (static_cast<const void*>(&v) != st.top || typeid(T) != *st.top_type) {
        Conf c = Conf::NewFromStringMap();
        c.SetHookMarshalOptions(hook_opts);
        if (Error err = v.Marshal(c)) return Errorf("error running encode hook: {}", err);
        if (c.IsNil()) return Value();
        return Value(c.ToStringMap());
      }
    }
    if constexpr (Record<T>) {
      return EncodeRecordOf(FieldsOf<T>(), &v, st);
    } else if constexpr (requires { v.Elements(); }) {
      return EncodeValue(v.Elements(), st);  // a list type with operations of its own
    } else if constexpr (std::is_same_v<T, bool>) {
      return Value(v);
    } else if constexpr (std::is_integral_v<T>) {
      if constexpr (std::is_signed_v<T>) {
        constexpr Plain::Kind kKind = sizeof(T) == 1   ? Plain::Kind::Int8
                                      : sizeof(T) == 2 ? Plain::Kind::Int16
                                      : sizeof(T) == 4 ? Plain::Kind::Int32
                                                       : Plain::Kind::Int64;
        return Value(Plain::Signed(kKind, static_cast<int64_t>(v)));
      } else {
        constexpr Plain::Kind kKind = sizeof(T) == 1   ? Plain::Kind::Uint8
                                      : sizeof(T) == 2 ? Plain::Kind::Uint16
                                      : sizeof(T) == 4 ? Plain::Kind::Uint32
                                                       : Plain::Kind::Uint64;
        return Value(Plain::Unsigned(kKind, static_cast<uint64_t>(v)));
      }
    } else if constexpr (std::is_floating_point_v<T>) {
      if constexpr (std::is_same_v<T, float>) {
        return Value(Plain(v));
      } else {
        return Value(Plain(static_cast<double>(v)));
      }
    } else if constexpr (std::is_same_v<T, std::string>) {
      return Value(v);
    } else if constexpr (std::is_same_v<T, Duration>) {
      return Value(FormatDuration(v));
    } else if constexpr (std::is_same_v<T, Value>) {
      return SanitizeExpanded(v, false);
    } else if constexpr (std::is_same_v<T, Plain>) {
      return Value(v);
    } else if constexpr (Marshaler<T>) {
      return Value(Value::Map{});  // a self-encoding type at the top, with nothing else to write
    } else if constexpr (ScalarMarshaler<T>) {
      return Value();
    } else {
      static_assert(sizeof(T) == 0, "unsupported configuration field type");
    }
  }
}

template <typename T>
bool IsZeroValue(const T& v) {
  if constexpr (HasIsZero<T>) {
    return v.IsZero();
  } else if constexpr (kIsOptional<T>) {
    return !v.has_value();
  } else if constexpr (kIsErasedPtr<T>) {
    return !v || v->IsZeroErased();
  } else if constexpr (kIsErased<T>) {
    return v.IsZeroErased();
  } else if constexpr (kIsVector<T> || kIsMap<T> || std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, Duration>) {
    return v.count() == 0;
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.IsNull();
  } else if constexpr (std::is_same_v<T, Plain>) {
    return v.IsNull();
  } else if constexpr (Record<T>) {
    return IsZeroRecordOf(FieldsOf<T>(), &v);
  } else {
    return false;
  }
}

template <typename K>
std::string StringifyMapKey(const K& k) {
  if constexpr (std::is_same_v<K, std::string>) {
    return k;
  } else if constexpr (TextMarshaler<K>) {
    return std::string(k.MarshalText());
  } else if constexpr (std::is_arithmetic_v<K>) {
    return fmt::format("{}", k);
  } else {
    return "[" + TypeNameOf<K>() + " key]";
  }
}

template <typename T>
void ValidateWalk(const T& v, std::vector<std::string>& stack, std::vector<PathErr>& out, Check check) {
  if constexpr (kIsOptional<T> || kIsErasedPtr<T>) {
    if (v) ValidateWalk(*v, stack, out, check);
    return;
  } else if constexpr (kIsErased<T>) {
    v.ValidateErased(stack, out, check);
  } else if constexpr (HoldsCheckedPart<T>) {
    if (const auto* part = v.CheckedPart()) ValidateWalk(*part, stack, out, check);
  } else {
    if constexpr (Validator<T>) {
      if (check.mode == Check::Settings) AddCheckError(out, stack, v.Validate());
    }
    if constexpr (LoadChecker<T>) {
      if (check.mode == Check::Loads) AddCheckError(out, stack, v.CheckLoad());
    }
    if constexpr (ReferenceChecker<T>) {
      if (check.mode == Check::References) AddCheckError(out, stack, v.CheckReferences(*check.refs));
    }
    if constexpr (Record<T>) {
      ValidateRecordOf(FieldsOf<T>(), &v, stack, out, check);
    } else if constexpr (requires { v.Elements(); }) {
      ValidateWalk(v.Elements(), stack, out, check);
    } else if constexpr (kIsVector<T>) {
      for (size_t i = 0; i < v.size(); ++i) {
        stack.push_back(std::to_string(i));
        ValidateWalk(v[i], stack, out, check);
        stack.pop_back();
      }
    } else if constexpr (kIsMap<T>) {
      for (const auto& [k, e] : v) {
        stack.push_back(StringifyMapKey(k));
        ValidateWalk(k, stack, out, check);
        ValidateWalk(e, stack, out, check);
        stack.pop_back();
      }
    }
  }
}

template <typename T>
concept HasDocType = requires {
  { T::kDocType } -> std::convertible_to<std::string_view>;
};
// A type that decodes itself as the record it holds (configoptional::Optional).
template <typename T>
concept HasDocumentedAs = requires {
  typename T::DocumentedAs;
};

// The type of a key as the configuration reference names it.
template <typename T>
std::string DocTypeName() {
  if constexpr (HasDocType<T>) {
    return std::string(T::kDocType);
  } else if constexpr (HasDocumentedAs<T>) {
    return DocTypeName<typename T::DocumentedAs>();
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T>) {
    return std::is_signed_v<T> ? "int" : "uint";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float";
  } else if constexpr (std::is_same_v<T, Duration>) {
    return "duration";
  } else if constexpr (TextKind<T> || std::is_enum_v<T>) {
    return "string";
  } else if constexpr (kIsOptional<T>) {
    return DocTypeName<typename IsOptionalT<T>::Inner>();
  } else if constexpr (kIsVector<T>) {
    return "list of " + DocTypeName<typename T::value_type>();
  } else if constexpr (kIsMap<T>) {
    return "map of " + DocTypeName<typename T::mapped_type>();
  } else if constexpr (Record<T> || Unmarshaler<T>) {
    return "section";
  } else if constexpr (TextUnmarshaler<T>) {
    return "string";
  } else {
    return "any";
  }
}

// Adds the keys below a value of type T found at path (a record's fields,
// the element of a list, the entry of a map); depth stops a record that
// holds itself.
template <typename T>
void DescribeBelow(const std::string& path, int depth, std::vector<KeyDoc>& out);

template <typename T>
void DescribeFields(const std::string& prefix, int depth, std::vector<KeyDoc>& out) {
  DescribeRecordOf(FieldsOf<T>(), prefix, depth, out);
}

template <typename T>
void DescribeBelow(const std::string& path, int depth, std::vector<KeyDoc>& out) {
  if (depth > 12) return;
  if constexpr (HasDocumentedAs<T>) {
    DescribeBelow<typename T::DocumentedAs>(path, depth, out);
  } else if constexpr (Record<T>) {
    DescribeFields<T>(path, depth + 1, out);
  } else if constexpr (kIsOptional<T>) {
    DescribeBelow<typename IsOptionalT<T>::Inner>(path, depth, out);
  } else if constexpr (kIsVector<T>) {
    DescribeBelow<typename T::value_type>(path + "[]", depth, out);
  } else if constexpr (kIsMap<T>) {
    DescribeBelow<typename T::mapped_type>(path + "::<name>", depth, out);
  }
}

// A field's own row, then the keys below it.
template <typename M>
void DescribeField(const std::string& path, std::string_view description, int depth, std::vector<KeyDoc>& out,
                   bool squash) {
  if (!squash) {
    out.push_back({.path = path,
                   .type = DocTypeName<M>(),
                   .description = std::string(description),
                   .secret = kIsOpaqueText<BaseOf<M>>});
  }
  size_t before = out.size();
  DescribeBelow<M>(path, depth, out);
  if (!squash && out.size() > before) out[before - 1].section = true;
}

// A validation failure with the key path of the part that failed.
class PathError final : public KeyPrefixed {
 public:
  PathError(Error err, std::vector<std::string> path) : err_(std::move(err)), path_(std::move(path)) {}
  std::string Message() const override;
  std::vector<Error> Unwrap() const override { return {err_}; }
  std::string KeyPrefix() const override;
  const std::vector<std::string>& Path() const { return path_; }

 private:
  Error err_;
  std::vector<std::string> path_;
};

}  // namespace detail

namespace detail {

template <typename M>
void DecodeMember(const Value& v, void* member, DecodeState& st, const std::string& path) {
  DecodeInto(v, *static_cast<M*>(member), st, path, false);
}
template <typename M>
void DecodeSquashedMember(const Value::Map& m, void* member, DecodeState& st, const std::string& path, KeySet& used) {
  DecodeFields(m, *static_cast<M*>(member), st, path, used, false);
}
template <typename M>
Error UnmarshalMember(Conf& c, void* member) {
  return static_cast<M*>(member)->Unmarshal(c);
}
template <typename M>
Result<Value> EncodeMember(const void* member, EncodeState& st) {
  return EncodeValue(*static_cast<const M*>(member), st);
}
template <typename M>
bool IsZeroMember(const void* member) {
  return IsZeroValue(*static_cast<const M*>(member));
}
template <typename M>
bool OmitMemberFromEncoding(const void* member) {
  return static_cast<const M*>(member)->OmitFromEncoding();
}
template <typename M>
void ValidateMember(const void* member, std::vector<std::string>& stack, std::vector<PathErr>& out, Check check) {
  ValidateWalk(*static_cast<const M*>(member), stack, out, check);
}

template <typename M>
constexpr MemberOps MakeMemberOps() {
  MemberOps ops{.decode = &DecodeMember<M>,
                .decode_squashed = nullptr,
                .unmarshal = nullptr,
                .known_keys = nullptr,
                .encode = &EncodeMember<M>,
                .is_zero = &IsZeroMember<M>,
                .omit_from_encoding = nullptr,
                .validate = &ValidateMember<M>,
                .describe = &DescribeField<M>};
  if constexpr (Record<M>) {
    ops.decode_squashed = &DecodeSquashedMember<M>;
    ops.known_keys = &KnownKeys<M>;
  }
  if constexpr (Unmarshaler<M>) ops.unmarshal = &UnmarshalMember<M>;
  if constexpr (requires(const M& m) {
                  { m.OmitFromEncoding() } -> std::same_as<bool>;
                })
    ops.omit_from_encoding = &OmitMemberFromEncoding<M>;
  return ops;
}
template <typename M>
inline constexpr MemberOps kMemberOps = MakeMemberOps<M>();

// The member of a T that the field's member pointer names.
template <typename T, typename M>
void* MemberAt(void* record, const FieldInfo& f) {
  M T::*member = nullptr;
  std::memcpy(&member, f.where, sizeof(member));
  return std::addressof(static_cast<T*>(record)->*member);
}

}  // namespace detail

// Declares a field of record T held in member m. See the top of this file.
template <typename T, typename M>
FieldDesc<T> Field(std::string_view tag, M T::*member, std::string_view field_name = {}) {
  FieldDesc<T> f;
  detail::SetFieldTag(f, tag, field_name);
  f.ops = &detail::kMemberOps<M>;
  static_assert(sizeof(member) <= sizeof(f.where));
  std::memcpy(f.where, &member, sizeof(member));
  f.at = &detail::MemberAt<T, M>;
  if (f.squash) detail::CheckSquash(f);
  return f;
}

// The fields of base record B as fields of D, which derives from it.
template <typename D, typename B>
FieldDesc<D> InheritedField(const FieldInfo& base_field) {
  static_assert(std::is_base_of_v<B, D>);
  FieldDesc<D> d;
  static_cast<FieldInfo&>(d) = base_field;
  const FieldInfo* base = &base_field;  // in FieldsOf<B>(), built once and never changed
  std::memcpy(d.where, &base, sizeof(base));
  d.at = [](void* record, const FieldInfo& self) -> void* {
    const FieldInfo* b = nullptr;
    std::memcpy(&b, self.where, sizeof(b));
    return const_cast<void*>(b->MemberOf(static_cast<B*>(static_cast<D*>(record))));
  };
  return d;
}

// For a record T that decodes its section with unknown keys ignored: warns
// of the keys of conf that no field of T takes (cfgmap/notes.h), each with
// the key that was likely meant.
template <Record T>
void WarnIgnoredKeysOf(const Conf& conf) {
  if (!CollectingDecodeWarnings()) return;
  detail::KeySet known;
  if (!detail::KnownKeys<T>(known)) return;
  std::vector<std::string> given;
  for (const auto& [key, unused] : conf.Tree()) given.push_back(key);
  WarnIgnoredKeys("", given, std::vector<std::string>(known.begin(), known.end()));
}

// Every key record T takes, its nested records, lists and maps included,
// in declaration order, each with its type and Doc text (the configuration
// reference's listing). A remain field's keys are "<name>".
template <Record T>
std::vector<KeyDoc> Describe() {
  std::vector<KeyDoc> out;
  detail::DescribeFields<T>("", 0, out);
  return out;
}

// An error a record's own check returns about one of its keys: the
// validation walk names it by that key's path, as the user wrote it
// ("receivers::file_log::encoding: unsupported encoding 'utf-9'").
class FieldError final : public ErrorBase {
 public:
  FieldError(std::string key, Error err) : key_(std::move(key)), err_(std::move(err)) {}
  std::string Message() const override { return err_.Message(); }
  std::vector<Error> Unwrap() const override { return {err_}; }
  const std::string& Key() const { return key_; }
  const Error& Inner() const { return err_; }

 private:
  std::string key_;
  Error err_;
};
inline Error AtField(std::string key, Error err) {
  if (!err) return err;
  return Error::Make<FieldError>(std::move(key), std::move(err));
}

// Decodes input into *target; errors name their place by dotted key paths.
// The keys no field takes are refused, or with opts.ignore_unused ignored
// or warned of, as the rule handed on with the map (Conf::UnusedRule) and
// UnmarshalOptions::ignore_unused say.
template <typename T>
Error Decode(const Value& input, T* target, const UnmarshalOptions& opts, bool skip_top_level_unmarshaler,
             const SourceRef& sources = {}, const UnusedKeysRule& rule = {}) {
  detail::DecodeState st;
  st.opts = opts;
  st.sources = sources;
  st.SetUnusedRules(rule);
  st.skip_top = skip_top_level_unmarshaler && !opts.force_unmarshaler;
  detail::DecodeInto(input, *target, st, "", true);
  return detail::JoinDecodeErrors(std::move(st.errors));
}

// Encodes value into the tree form (maps, lists, scalars, null).
template <typename T>
Result<Value> Encode(const T& value, bool unredacted) {
  detail::EncodeState st;
  st.unredacted = unredacted;
  st.top = &value;
  st.top_type = &typeid(T);
  return detail::EncodeValue(value, st);
}

namespace detail {
// The failures of a check walk over value, each with its key path and
// source (Validate, CheckLoads).
template <typename T>
std::vector<Error> CheckWalk(const T& value, const SourceRef& sources, Check check) {
  std::vector<std::string> stack;
  std::vector<detail::PathErr> found;
  detail::ValidateWalk(value, stack, found, check);
  std::vector<Error> errs;
  errs.reserve(found.size());
  for (auto& pe : found) {
    SourceRef at = sources;
    if (sources) {
      for (const std::string& k : pe.path) at = at.Child(k);
      if (const KeyError* ke = As<KeyError>(pe.err)) {
        for (const std::string& k : ke->Key()) at = at.Child(k);
      }
    }
    Error err = Error::Make<detail::PathError>(std::move(pe.err), std::move(pe.path));
    errs.push_back(sources ? WithSource(at.Name(), std::move(err)) : std::move(err));
  }
  return errs;
}
}  // namespace detail

// Calls Validate of every part of value that has one; every failure is
// reported, prefixed with its key path ("exporters::otlp::sending_queue: ..."),
// one per line. A failure that an enclosing part's own Validate reported
// already (its text within that part's) is not reported again.
//
// Given the sources of the configuration value was decoded from (the
// resolved Conf's Sources()), each failure is preceded by the name of the
// source of its key: the key path, extended by the key of a KeyError.
template <typename T>
Error Validate(const T& value, const SourceRef& sources = {}) {
  return Join(detail::CheckWalk(value, sources, detail::Check::Settings), "\n");
}

// Calls CheckLoad of every part of value that has one, as Validate calls
// Validate: the load a start would make of what the settings name (a TLS
// certificate and its key parsed and matched, a CA pool built), without
// starting anything. Each failure, prefixed with its key path and, given
// the sources, the name of its source, is one element.
template <typename T>
std::vector<Error> CheckLoads(const T& value, const SourceRef& sources = {}) {
  return detail::CheckWalk(value, sources, detail::Check::Loads);
}

// Calls CheckReferences of every part of value that has one, with refs, as
// CheckLoads calls CheckLoad: whether what the settings name elsewhere in
// the configuration (a storage extension, an authenticator) is there and
// of the kind needed. Each failure, prefixed with its key path and, given
// the sources, the name of its source, is one element.
template <typename T>
std::vector<Error> CheckReferences(const T& value, const ReferenceContext& refs, const SourceRef& sources = {}) {
  return detail::CheckWalk(value, sources, detail::Check(detail::Check::References, &refs));
}

template <typename T>
Error Conf::Unmarshal(T* target, const UnmarshalOptions& opts) const {
  return Decode(ToStringMapWithExpand(), target, opts, skip_top_level_unmarshaler_, sources_, unused_rule_);
}

template <typename T>
Error Conf::Marshal(const T& value, const MarshalOptions& opts) {
  Result<Value> r = Encode(value, opts.opaque_unredacted);
  if (!r.ok()) return r.error();
  if (!r->IsMap()) return Error::New("invalid config encoding");
  return Merge(Conf::NewFromStringMap(r->map()));
}

template <typename T>
Error ScalarValue::Marshal(const T& value, const MarshalOptions& opts) {
  Result<Value> r = Encode(value, opts.opaque_unredacted);
  if (!r.ok()) return r.error();
  val_ = std::move(*r);
  return {};
}

template <typename T>
Error ScalarValue::Unmarshal(T* target, const UnmarshalOptions& opts) const {
  return Decode(val_, target, opts, false);
}

}  // namespace quarnel::cfgmap
