/*
 * Holds the parameter tables and the map work of three editors. Flatten reads its map and builds a
 * new one, with nested keys joined by dots, while StringifyAll and TruncateAll rewrite values in
 * place and leave the keys alone. Flatten and TruncateAll do not check their options, so
 * CheckFlattenDepth and CheckTruncate have to run first.
 */
#include "tsl/tslfuncs/reshape_editors.h"

#include <unordered_map>

namespace quarnel::tsl::tslfuncs {

const std::vector<ParamSpec>& FlattenParams() {
  static const std::vector<ParamSpec> kParams = {{"Target", "PMapGetSetter"},
                                                 {"Prefix", "string", true},
                                                 {"Depth", "int64", true},
                                                 {"ResolveConflicts", "bool", true}};
  return kParams;
}

const std::vector<ParamSpec>& StringifyAllParams() {
  static const std::vector<ParamSpec> kParams = {{"Target", "PMapGetSetter"}};
  return kParams;
}

const std::vector<ParamSpec>& TruncateAllParams() {
  static const std::vector<ParamSpec> kParams = {{"Target", "PMapGetSetter"},
                                                 {"Limit", "int64"},
                                                 {"Utf8Safe", "bool", true},
                                                 {"TruncationMarker", "string", true}};
  return kParams;
}

Error CheckFlattenDepth(std::optional<int64_t> depth) {
  if (depth && *depth < 1) return Errorf("invalid depth '{}' for flatten function, must be greater than 0", *depth);
  return {};
}

namespace {

// One evaluation's flattening: the result (indexed, as it takes a key per
// leaf), the conflict counts per key.
class Flattener {
 public:
  Flattener(const FlattenOptions& opts, tcommon::Map result) : opts_(opts), result_(result) {}

  // The dot is added only after a non-empty prefix, so top-level keys stay bare. Returning false
  // from the callback ends the walk at the first error, which is then passed up.
  Error MapStep(tcommon::Map m, std::string prefix, int64_t level) {
    if (level > kMaxValueDepth) return DepthError();
    if (!prefix.empty()) prefix += '.';
    Error failed;
    m.Range([&](std::string_view k, tcommon::Value v) {
      failed = ValueStep(k, v, level, prefix);
      return !failed;
    });
    return failed;
  }

  Error ListStep(tcommon::Slice s, std::string prefix, int64_t level) {
    if (level > kMaxValueDepth) return DepthError();
    if (!prefix.empty()) prefix += '.';
    for (int i = 0; i < s.Len(); ++i) {
      if (Error e = ValueStep(std::to_string(i), s.At(i), level + 1, prefix)) return e;
    }
    return {};
  }

 private:
  // Containers are opened while level is below depth and copied whole from there on. With depth 1,
  // {"a": {"b": {"c": 1}}} opens a at level 0 and stores the map {"c": 1} under "a.b" at level 1;
  // a list of maps under a gives "a.0", "a.1" with the maps whole.
  Error ValueStep(std::string_view k, tcommon::Value v, int64_t level, const std::string& prefix) {
    std::string key = prefix;
    key += k;
    const tcommon::ValueType type = v.Type();
    if (type == tcommon::ValueType::Map && level < opts_.depth) return MapStep(v.Map(), std::move(key), level + 1);
    if (type == tcommon::ValueType::Slice && level < opts_.depth) {
      tcommon::Slice s = v.Slice();
      for (int i = 0; i < s.Len(); ++i) {
        tcommon::Value e = s.At(i);
        std::string indexed = key + "." + std::to_string(i);
        const bool deeper = level + 1 < opts_.depth;
        if (e.Type() == tcommon::ValueType::Map && deeper) {
          if (Error err = MapStep(e.Map(), std::move(indexed), level + 2)) return err;
        } else if (e.Type() == tcommon::ValueType::Slice && deeper) {
          if (Error err = ListStep(e.Slice(), std::move(indexed), level + 2)) return err;
        } else if (opts_.resolve_conflicts) {
          Conflict(key, e);
        } else {
          e.CopyTo(result_.PutEmpty(indexed));
        }
      }
      return {};
    }
    if (opts_.resolve_conflicts) {
      Conflict(key, v);
    } else {
      v.CopyTo(result_.PutEmpty(key));
    }
    return {};
  }

  // The first value takes the plain key and later ones a counter. List elements come here under
  // the list's own key, so a: [x, y, z] gives a = x, a.0 = y, a.1 = z, where without conflict
  // resolving it gives a.0, a.1, a.2.
  void Conflict(const std::string& key, tcommon::Value v) {
    if (!result_.Get(key).second) {
      counts_[key] = 0;
      v.CopyTo(result_.PutEmpty(key));
      return;
    }
    int64_t& n = counts_[key];
    v.CopyTo(result_.PutEmpty(key + "." + std::to_string(n)));
    ++n;
  }

  const FlattenOptions& opts_;
  tcommon::MapIndex result_;
  std::unordered_map<std::string, int64_t> counts_;
};

}  // namespace

Result<tdata::Owned<tcommon::Map>> Flatten(tcommon::Map m, const FlattenOptions& opts) {
  tdata::Owned<tcommon::Map> result = tcommon::NewMap();
  Flattener f(opts, *result);
  if (Error e = f.MapStep(m, opts.prefix, 0)) return e;
  return result;
}

Error StringifyAll(tcommon::Map m) {
  // Checked first: a value too deep for its text fails the call before
  // anything changes.
  for (auto entry : m.All()) {
    const tcommon::ValueType t = entry.second.Type();
    if ((t == tcommon::ValueType::Map || t == tcommon::ValueType::Slice) &&
        NestingDepth(entry.second, kMaxValueDepth) > kMaxValueDepth) {
      return DepthError();
    }
  }
  for (auto entry : m.All()) {
    const tcommon::Value& v = entry.second;
    if (v.Type() != tcommon::ValueType::Str) v.SetStr(v.AsString());
  }
  return {};
}

Error CheckTruncate(const TruncateOptions& opts) {
  if (opts.limit < 0) return Errorf("invalid limit for truncate_all function, {} cannot be negative", opts.limit);
  // The negative limit has to be refused first: cast to unsigned, -1 would be huge and let the
  // marker through. A marker as long as the limit is accepted.
  if (static_cast<uint64_t>(opts.marker.size()) > static_cast<uint64_t>(opts.limit)) {
    return Errorf(
        "invalid truncation marker for truncate_all function, length of marker {} cannot be greater than limit {}",
        opts.marker.size(), opts.limit);
  }
  return {};
}

void TruncateAll(tcommon::Map m, const TruncateOptions& opts, const Logger& logger) {
  const bool debug = logger.Enabled(Level::Debug);
  const auto limit = static_cast<size_t>(opts.limit);
  Plain::List truncated;
  std::string out;
  for (auto entry : m.All()) {
    const tcommon::Value& v = entry.second;
    if (v.Type() != tcommon::ValueType::Str) continue;
    std::string_view s = v.Str();
    if (s.size() <= limit) continue;
    // Relies on CheckTruncate: a marker longer than the limit would wrap this around. Sizes are
    // bytes: limit 10 with a marker of 3 keeps 7.
    size_t cut = limit - opts.marker.size();
    // Steps back while the first byte cut off is a UTF-8 continuation byte, so no character is
    // split. For the bytes 61 C3 A9 with limit 2 and no marker, cut goes from 2 to 1 and "a" is
    // left.
    if (opts.utf8_safe) {
      while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    }
    // s views the value's own string, so the new text is put together in out before SetStr
    // replaces what s points at.
    out.assign(s.substr(0, cut));
    out += opts.marker;
    v.SetStr(out);
    if (debug) truncated.emplace_back(std::string(entry.first));
  }
  if (debug && !truncated.empty()) {
    if (auto ce = logger.Check(Level::Debug, fmt::format("truncated {} values", truncated.size()))) {
      ce->Write({{"keys", Plain(std::move(truncated))}});
    }
  }
}

}  // namespace quarnel::tsl::tslfuncs
