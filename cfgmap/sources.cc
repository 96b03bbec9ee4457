/*
 * Keeps a tree shaped like the merged configuration, whose nodes hold the index of the last source
 * that supplied them, and uses it to put a source name in front of errors. Sources must go in
 * through Add in merge order; lookups then walk the tree, and a missing node makes the name fall
 * back to the joined list of all sources. WithSourceOfKey joins the two halves by following a
 * KeyError's key to its node.
 */
#include "cfgmap/sources.h"

#include "cfgmap/conf.h"

namespace quarnel::cfgmap {

namespace {

// Sources {a: {x: 1, y: 2}} and then {a: {y: 3}} leave a and y at index 1 and x at 0, because the
// children of a map met again are kept.
void Mark(SourceMap::Node& node, int index, const Value::Map& tree) {
  for (const auto& [k, v] : tree) {
    SourceMap::Node& child = node.children[k];
    child.source = index;
    // The merge combines two maps and replaces anything else.
    if (!(v.IsMap() && child.map)) {
      // A scalar over a map, or a map over a scalar, drops the old keys, so no lookup finds a key
      // the merge has replaced.
      child.children.clear();
      child.map = v.IsMap();
    }
    if (v.IsMap()) Mark(child, index, v.map());
  }
}

}  // namespace

SourceMap::SourceMap(std::vector<std::string> names) : names_(std::move(names)) { root_.map = true; }

void SourceMap::Add(size_t index, const Value::Map& tree) { Mark(root_, static_cast<int>(index), tree); }

const SourceMap::Node* SourceMap::Child(const Node* from, std::string_view key) const {
  if (from == nullptr) return nullptr;
  if (!from->map) return from;  // brought in whole by this value
  auto it = from->children.find(key);
  return it == from->children.end() ? nullptr : &it->second;
}

const SourceMap::Node* SourceMap::Find(const Node* from, std::string_view path) const {
  if (from == nullptr || path.empty()) return from;
  if (!from->map) return from;
  if (auto it = from->children.find(path); it != from->children.end()) return &it->second;
  for (size_t pos = path.find(kKeyDelimiter); pos != std::string_view::npos; pos = path.find(kKeyDelimiter, pos + 1)) {
    // A failed split does not end the search: for a::b::c the key a is tried, then a::b if nothing
    // was found below a.
    auto it = from->children.find(path.substr(0, pos));
    if (it == from->children.end()) continue;
    if (const Node* n = Find(&it->second, path.substr(pos + kKeyDelimiter.size()))) return n;
  }
  return nullptr;
}

std::string SourceMap::NameOf(const Node* node) const {
  if (node != nullptr && node->source >= 0 && static_cast<size_t>(node->source) < names_.size()) {
    return names_[static_cast<size_t>(node->source)];
  }
  std::string all;
  for (const std::string& n : names_) {
    if (!all.empty()) all += ", ";
    all += n;
  }
  return all;
}

Error WithSource(std::string source, Error err) {
  if (!err || source.empty() || As<SourceError>(err) != nullptr) return err;
  return Error::Make<SourceError>(std::move(source), std::move(err));
}

Error WithSourceOfKey(const SourceRef& sources, Error err) {
  const KeyError* ke = sources ? As<KeyError>(err) : nullptr;
  if (ke == nullptr) return err;
  SourceRef at = sources;
  // ke points into err, so its key is walked before err is moved. Once a key is missing, at stays
  // on a null node and Name gives all sources.
  for (const std::string& k : ke->Key()) at = at.Child(k);
  return WithSource(at.Name(), std::move(err));
}

std::string SourceError::Message() const { return source_ + ": " + err_.Message(); }
std::vector<Error> SourceError::Unwrap() const { return {err_}; }

std::string KeyError::Message() const { return err_.Message(); }
std::vector<Error> KeyError::Unwrap() const { return {err_}; }
std::string KeyError::KeyPrefix() const {
  std::string p;
  for (const std::string& k : key_) p += (p.empty() ? "" : "::") + k;
  return p;
}

}  // namespace quarnel::cfgmap
