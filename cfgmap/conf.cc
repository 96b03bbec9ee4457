/*
 * Builds, queries and merges a tree of nested maps addressed by flat paths. Lookup, deletion and
 * Sub rest on FindPath, which allows for keys that themselves hold the delimiter, while building
 * from flat keys goes through SplitPath and Unflatten, which cut at each delimiter. Merge reads
 * the gate on each call and then either deep-merges the trees or hands over to MergeAppend, which
 * flattens both sides, joins selected lists and rebuilds a tree to deep-merge. The flag is_nil_
 * keeps an absent map apart from an empty one, and both merge routes update it.
 */
#include "cfgmap/conf.h"

#include <algorithm>

#include "featuregate/registry.h"

namespace quarnel::cfgmap {

const featuregate::Gate& MergeAppendGate() {
  // The static reference makes registration run once, however often the function is called.
  static const featuregate::Gate& gate = featuregate::GlobalRegistry().MustRegister(
      "cfgmap.enableMergeAppendOption", featuregate::Stage::Alpha,
      {.description = "Combines lists when resolving configs from different sources. This feature gate will "
                      "not be stabilized 'as is'; the current behavior will remain the default.",
       .from_version = "v0.120.0"});
  return gate;
}

namespace {

// Cuts from left to right without overlap and returns at least one segment, so Unflatten can use
// back() unchecked: "a::b" gives "a" and "b", "a::" gives "a" and an empty segment. The views
// point into path, which must outlive them.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t pos = path.find(kKeyDelimiter, start);
    if (pos == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, pos - start));
    start = pos + kKeyDelimiter.size();
  }
}

// Finds the value at a flat path. Keys may themselves contain ":" or "::",
// so every occurrence of the delimiter (overlapping ones too) is tried as
// the end of the first key.
const Value* FindPath(const Value::Map& m, std::string_view path) {
  // The whole path is tried as one key first, so a key "y::z" wins over a map "y" that holds "z".
  if (auto it = m.find(path); it != m.end()) return &it->second;
  // Stepping by one character is what reaches overlapping delimiters: in "a :::port" the cut at 2
  // yields the key "a ", the cut at 3 yields "a :" with "port" left over.
  for (size_t pos = path.find(kKeyDelimiter); pos != std::string_view::npos; pos = path.find(kKeyDelimiter, pos + 1)) {
    auto it = m.find(path.substr(0, pos));
    if (it == m.end() || !it->second.IsMap()) continue;
    if (const Value* r = FindPath(it->second.map(), path.substr(pos + kKeyDelimiter.size()))) return r;
  }
  return nullptr;
}

bool DeletePath(Value::Map& m, std::string_view path) {
  if (auto it = m.find(path); it != m.end()) {
    m.erase(it);
    return true;
  }
  for (size_t pos = path.find(kKeyDelimiter); pos != std::string_view::npos; pos = path.find(kKeyDelimiter, pos + 1)) {
    auto it = m.find(path.substr(0, pos));
    if (it == m.end() || !it->second.IsMap()) continue;
    std::string_view rest = path.substr(pos + kKeyDelimiter.size());
    // Probing first lets the loop go on to a later cut when this branch lacks the rest. Once it
    // succeeds, the recursive call has something to remove, so its result is not checked.
    if (FindPath(it->second.map(), rest) == nullptr) continue;
    DeletePath(it->second.map(), rest);
    // Each recursion level makes this test on the way back, so one deletion can remove a whole
    // chain of emptied parents.
    if (it->second.map().empty()) m.erase(it);
    return true;
  }
  return false;
}

// prefix is nullptr at the top level (a top-level key may itself be empty).
void Flatten(const Value::Map& m, const std::string* prefix, Value::Map& out) {
  for (const auto& [k, v] : m) {
    std::string path = prefix == nullptr ? k : *prefix + std::string(kKeyDelimiter) + k;
    // An empty map counts as a leaf; descending into it would write nothing and its key would be
    // lost.
    if (v.IsMap() && !v.map().empty()) {
      Flatten(v.map(), &path, out);
    } else {
      out.insert_or_assign(std::move(path), v);
    }
  }
}

void FlattenKeys(const Value::Map& m, const std::string* prefix, std::vector<std::string>& out) {
  for (const auto& [k, v] : m) {
    std::string path = prefix == nullptr ? k : *prefix + std::string(kKeyDelimiter) + k;
    if (v.IsMap() && !v.map().empty()) {
      FlattenKeys(v.map(), &path, out);
    } else {
      out.push_back(std::move(path));
    }
  }
}

bool IsPresent(const Value::List& l, const Value& v) { return std::find(l.begin(), l.end(), v) != l.end(); }

// Needs src to be a list. Earlier elements come first, duplicates included; later ones are added
// only when not yet in out, so [r1] followed by [r2, r1] gives [r1, r2].
Value MergeSlice(const Value& src, const Value& dst) {
  if (!dst.IsList()) return src;  // nothing earlier to combine with
  Value::List out;
  out.reserve(src.list().size() + dst.list().size());
  for (const Value& e : dst.list()) out.push_back(e);
  for (const Value& e : src.list()) {
    if (!IsPresent(out, e)) out.push_back(e);
  }
  return Value(std::move(out));
}

}  // namespace

bool MatchKeyPattern(std::string_view pattern, std::string_view path) {
  size_t star = pattern.find("**");
  if (star == std::string_view::npos) return pattern == path;
  std::string_view head = pattern.substr(0, star);
  std::string_view rest = pattern.substr(star + 2);
  // A path shorter than head fails here too, so the loop below starts within the path.
  if (path.substr(0, head.size()) != head) return false;
  // The upper bound is inclusive so that "**" can take all that is left and leave an empty string
  // for rest. It may also match nothing, at the first step.
  for (size_t i = head.size(); i <= path.size(); ++i) {
    if (MatchKeyPattern(rest, path.substr(i))) return true;
  }
  return false;
}

Value SanitizeExpanded(const Value& v, bool use_original) {
  switch (v.kind()) {
    case Value::Kind::Map: {
      Value::Map m;
      for (const auto& [k, e] : v.map()) m.emplace(k, SanitizeExpanded(e, use_original));
      return Value(std::move(m));
    }
    case Value::Kind::List: {
      Value::List l;
      l.reserve(v.list().size());
      for (const Value& e : v.list()) l.push_back(SanitizeExpanded(e, use_original));
      return Value(std::move(l));
    }
    case Value::Kind::Expanded: return use_original ? Value(v.expanded().original) : v.expanded().value;
    default: return v;
  }
}

void DeepMerge(Value::Map& dst, const Value::Map& src) {
  for (const auto& [k, v] : src) {
    auto it = dst.find(k);
    if (it != dst.end() && it->second.IsMap() && v.IsMap()) {
      // Both sides are maps, so keys found only in dst survive; an empty map in src therefore
      // changes nothing here.
      DeepMerge(it->second.map(), v.map());
    } else if (it != dst.end()) {
      // A null in src also lands here and overwrites the earlier value.
      it->second = v;
    } else {
      dst.emplace(k, v);
    }
  }
}

Value::Map Unflatten(const Value::Map& flat) {
  Value::Map out;
  for (const auto& [k, v] : flat) {
    std::vector<std::string_view> segs = SplitPath(k);
    Value::Map* cur = &out;
    for (size_t i = 0; i + 1 < segs.size(); ++i) {
      Value& next = (*cur)[std::string(segs[i])];
      // With "a" = 5 and "a::b" = 1, "a" is placed first and its 5 gives way to a map here. A map
      // already in place is kept and extended.
      if (!next.IsMap()) next = Value(Value::Map{});
      cur = &next.map();
    }
    (*cur).insert_or_assign(std::string(segs.back()), v);
  }
  return out;
}

Conf Conf::New() { return Conf(); }

Conf Conf::NewFromStringMap() {
  Conf c;
  c.is_nil_ = true;
  return c;
}

Conf Conf::NewFromStringMap(const Value::Map& m) {
  Conf c;
  bool any_flat = false;
  for (const auto& [k, v] : m) {
    if (k.find(kKeyDelimiter) != std::string::npos) {
      any_flat = true;
      break;
    }
  }
  if (any_flat) {
    c.root_ = Unflatten(m);
  } else {
    c.root_ = m;
  }
  return c;
}

Conf Conf::NewFromStringMap(const Plain::Map& m) {
  Value v{Plain(m)};
  return NewFromStringMap(v.map());
}

std::vector<std::string> Conf::AllKeys() const {
  std::vector<std::string> out;
  FlattenKeys(root_, nullptr, out);
  // The walk follows nested keys, whose order differs from that of flat paths: "a::z" is met
  // before "a-b", yet sorts after it because '-' is less than ':'.
  std::sort(out.begin(), out.end());
  return out;
}

Value Conf::UnsanitizedGet(std::string_view path) const {
  const Value* v = FindPath(root_, path);
  return v ? *v : Value();
}

Value Conf::Get(std::string_view path) const { return SanitizeExpanded(UnsanitizedGet(path), false); }

bool Conf::IsSet(std::string_view path) const { return FindPath(root_, path) != nullptr; }

Error Conf::Merge(const Conf& other) {
  if (MergeAppendGate().IsEnabled()) {
    MergeAppend(other);
    return {};
  }
  // The result is absent only when both sides are.
  is_nil_ = is_nil_ && other.is_nil_;
  DeepMerge(root_, other.root_);
  return {};
}

void Conf::MergeAppend(const Conf& other) {
  static const char* const kPatterns[] = {"service::extensions", "service::**::receivers", "service::**::exporters"};
  // Expanded values are replaced first so that a list produced by an expansion is seen as a list
  // by the check below.
  Value src_tree = SanitizeExpanded(Value(other.root_), false);
  Value::Map src_flat;
  Flatten(src_tree.map(), nullptr, src_flat);
  Value::Map dst_flat;
  Flatten(root_, nullptr, dst_flat);
  for (auto& [path, v] : src_flat) {
    bool matched = false;
    for (const char* p : kPatterns) matched = matched || MatchKeyPattern(p, path);
    if (!matched || !v.IsList()) continue;
    auto it = dst_flat.find(path);
    // With no earlier value at the path there is nothing to combine, and the later list goes in as
    // it stands.
    if (it == dst_flat.end()) continue;
    v = MergeSlice(v, it->second);
  }
  // The joined lists already hold the earlier elements, so the plain replacement of lists done by
  // DeepMerge gives the combined result.
  DeepMerge(root_, Unflatten(src_flat));
  is_nil_ = is_nil_ && other.is_nil_;
}

bool Conf::Delete(std::string_view path) {
  // Handled before the search, where an empty path would mean a key that is the empty string.
  if (path.empty()) {
    bool had = !root_.empty();
    root_.clear();
    return had;
  }
  return DeletePath(root_, path);
}

Result<Conf> Conf::Sub(std::string_view path) const {
  Value v = UnsanitizedGet(path);
  // Each successful return passes through here, so the sub-map's source lookups start at path
  // instead of at this map's root.
  auto placed = [&](Conf c) {
    if (sources_) c.sources_ = sources_.Find(path);
    return c;
  };
  // A missing path also reads as null, so both give an absent map and no error.
  if (v.IsNull()) return placed(NewFromStringMap());
  // The section's keys become top-level ones, so a key in it that contains "::" is split into
  // nested maps.
  if (v.IsMap()) return placed(NewFromStringMap(v.map()));
  if (v.IsExpanded()) {
    const Value& inner = v.expanded().value;
    if (inner.IsMap()) return placed(NewFromStringMap(inner.map()));
    if (inner.IsNull()) return placed(NewFromStringMap());
    v = inner;
  }
  return Errorf("unexpected sub-config value kind for key:{} value:{} kind:{}", path, DefaultString(v), v.KindName());
}

Plain Conf::ToStringMap() const {
  if (is_nil_) return Plain();
  return Value(root_).ToPlain(false);
}

Value Conf::ToStringMapWithExpand() const {
  if (is_nil_) return Value();
  return Value(root_);
}

}  // namespace quarnel::cfgmap
