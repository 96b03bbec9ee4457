// Conf: the configuration map.
//
// A tree of nested maps, lists and scalars addressed by flat key paths whose
// segments are joined by "::" (service::pipelines::traces::receivers). Every
// configuration source is parsed into one, the resolver merges and expands
// them, and components decode their typed records from it (Unmarshal) or
// encode records into it (Marshal).
//
//   Conf conf = Conf::NewFromStringMap(Value::Map{{"endpoint", "localhost:4317"}});
//   MyConfig cfg = MyConfig::Default();
//   if (Error err = conf.Unmarshal(&cfg)) return err;
//
// A Conf made from nothing stands for an absent configuration (ToStringMap is
// null) rather than an empty one; merging in a present map clears that.
// Conf does no locking: one task builds and reads a map at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "cfgmap/sources.h"
#include "cfgmap/value.h"
#include "internal/base/error.h"
#include "internal/base/plain.h"

namespace quarnel::featuregate {
class Gate;
}

namespace quarnel::cfgmap {

inline constexpr std::string_view kKeyDelimiter = "::";

struct UnmarshalOptions {
  // Keys of the decoded map that match no field are not an error: those of
  // the map itself are ignored when the caller warns of them (a map no
  // decoding handed on) or the record embedding the caller checks them,
  // and warned of otherwise (cfgmap/notes.h); those of the sections below
  // follow the rule of the embedding record, or are warned of.
  bool ignore_unused = false;
  bool force_unmarshaler = false;  // call the target's own Unmarshal even when skipping
};

// What a decoding does with the keys that no field takes.
enum class UnusedKeys : uint8_t {
  Unset,   // no rule handed on: the decoding's options decide
  Refuse,  // an error ("'path' has invalid keys: a, b")
  Warn,    // a decoding warning ("Ignoring configuration keys ...")
  Ignore,  // nothing: the caller deals with them
};

// The rule a decoding hands on with a map it gives a record that decodes
// itself, so that no depth of a section ignores unknown keys in silence: a
// record that refuses them refuses them below it, one that ignores them
// warns of them below it, and a record embedded with "squash" (the HTTP
// client settings) follows the record that embeds it.
struct UnusedKeysRule {
  UnusedKeys below = UnusedKeys::Unset;  // the keys of the map and of the sections below it
  // The map's own keys are checked by the record that handed the map on
  // (one that embeds the self-decoding record with "squash"): ignoring
  // them there leaves them to that record.
  bool own_keys_checked = false;
};

struct MarshalOptions {
  bool opaque_unredacted = false;  // opaque text is written in the clear
};

// The gate "cfgmap.enableMergeAppendOption" (registered on first call).
const featuregate::Gate& MergeAppendGate();

class Conf {
 public:
  // An empty, present map.
  static Conf New();
  // From nothing: an absent map.
  static Conf NewFromStringMap();
  // A copy of the map; a top-level key that contains "::" is split into
  // nested maps, keys of nested maps are kept whole.
  static Conf NewFromStringMap(const Value::Map& m);
  static Conf NewFromStringMap(const Plain::Map& m);

  // Decodes the map into *target (a configuration record or any supported
  // field type). Defined in cfgmap/codec.h.
  template <typename T>
  Error Unmarshal(T* target, const UnmarshalOptions& opts = {}) const;
  // Encodes value and merges the result into this map. Without options, the
  // options of the encoding that handed this map to a Marshal hook (none for
  // a map the caller made), so a hook encodes its parts as its caller
  // asked. Defined in cfgmap/codec.h.
  template <typename T>
  Error Marshal(const T& value) {
    return Marshal(value, marshal_options_);
  }
  template <typename T>
  Error Marshal(const T& value, const MarshalOptions& opts);
  // The options a hook's parts are encoded with; set by the encoder.
  const MarshalOptions& HookMarshalOptions() const { return marshal_options_; }
  void SetHookMarshalOptions(const MarshalOptions& opts) { marshal_options_ = opts; }

  // The sorted flat paths of all leaves (lists, scalars, nulls and empty maps).
  std::vector<std::string> AllKeys() const;
  // The value at a flat path with expanded values replaced by their values;
  // null for an unknown path.
  Value Get(std::string_view path) const;
  // The value at a flat path with expanded values left in place.
  Value UnsanitizedGet(std::string_view path) const;
  // True for the path of a leaf and for every parent path of one.
  bool IsSet(std::string_view path) const;
  // Deep-merges other into this map (later wins; lists replace lists unless
  // the merge-append gate is on).
  Error Merge(const Conf& other);
  // Removes the path and every parent map it leaves empty; true when the
  // path existed. The empty path clears the whole map.
  bool Delete(std::string_view path);
  // The map at a path, or an absent map when there is none.
  Result<Conf> Sub(std::string_view path) const;
  // The nested view with expanded values replaced by their values; null
  // when the map is absent.
  Plain ToStringMap() const;
  // The nested view with expanded values kept; null when absent.
  Value ToStringMapWithExpand() const;
  // The tree itself (expanded values kept), for the resolver.
  const Value::Map& Tree() const { return root_; }

  bool IsNil() const { return is_nil_; }
  bool SkipTopLevelUnmarshaler() const { return skip_top_level_unmarshaler_; }
  void SetSkipTopLevelUnmarshaler(bool v) { skip_top_level_unmarshaler_ = v; }
  // The rule for keys no field takes that the decoding which handed this
  // map to a self-decoding record applies; unset for any other map. Kept by
  // copies, not by Sub. Not part of the map's content.
  const UnusedKeysRule& UnusedRule() const { return unused_rule_; }
  void SetUnusedRule(UnusedKeysRule rule) { unused_rule_ = rule; }

  // Where this map's keys were written (see cfgmap/sources.h): set by the
  // resolver on the map it resolves, handed on by Sub and to the maps that
  // decoding gives the records that decode themselves. Empty for a map made
  // by hand. Not part of the map's content.
  const SourceRef& Sources() const { return sources_; }
  void SetSources(SourceRef sources) { sources_ = std::move(sources); }
  // The name of the source of the key at a flat path of this map.
  std::string SourceOf(std::string_view path) const { return sources_.Find(path).Name(); }

  // Merge with list combination at the service's extension, receiver and
  // exporter lists, as done while the merge-append gate is on.
  void MergeAppend(const Conf& other);

 private:
  Value::Map root_;
  bool is_nil_ = false;
  bool skip_top_level_unmarshaler_ = false;
  UnusedKeysRule unused_rule_;
  MarshalOptions marshal_options_;
  SourceRef sources_;
};

// Replaces every ExpandedValue inside v by its Value (or its original text).
Value SanitizeExpanded(const Value& v, bool use_original);

// Deep merge of src into dst: maps merge recursively, anything else replaces.
void DeepMerge(Value::Map& dst, const Value::Map& src);

// Rebuilds nested maps from flat keys joined by "::" (keys taken in
// ascending order; a scalar met on the way is replaced by a map).
Value::Map Unflatten(const Value::Map& flat);

// Whole-path glob match where "**" matches any run of characters.
bool MatchKeyPattern(std::string_view pattern, std::string_view path);

}  // namespace quarnel::cfgmap

#include "cfgmap/codec.h"  // IWYU pragma: export
