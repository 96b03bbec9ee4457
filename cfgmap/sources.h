// Sources: which configuration source supplied each key of a merged
// configuration, so that an error about a key can name where its value was
// written.
//
// The resolver records every source as it merges it (later wins, as in the
// merge); the resolved Conf carries a SourceRef to its place in the record
// and hands one on to every sub-map it gives out, and decoding and
// validation name the source of the key an error concerns:
//
//   file:/etc/agent.yaml: 'receivers' error reading configuration for "otlp": ...
//   yaml:exporters::otlp_http::timeout: x: 'exporters' error reading ...
//   file:/etc/agent.yaml, file:/etc/extra.yaml: no receiver configuration specified in config
//
// The source of a key is the last source that holds the key (for a map, the
// last one that holds any key of it). A key below a value that is no map
// (a reference that brought a map in) belongs to that value's source; a key
// that no source holds belongs to the configuration as a whole, named by
// every source in merge order joined with ", ".
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cfgmap/value.h"
#include "internal/base/error.h"
#include "internal/base/hint.h"

namespace quarnel::cfgmap {

class SourceMap {
 public:
  struct Node {
    int source = -1;  // index into the names; -1 only for the root
    bool map = false;
    std::map<std::string, Node, std::less<>> children;
  };

  explicit SourceMap(std::vector<std::string> names);

  // Records that source `index` supplied every key of tree, merged over the
  // sources recorded before it.
  void Add(size_t index, const Value::Map& tree);

  const Node* Root() const { return &root_; }
  // The node of key below from, by the rules above; nullptr when no source
  // holds the key (from nullptr gives nullptr).
  const Node* Child(const Node* from, std::string_view key) const;
  // The node at a path of keys joined by "::", tried at every "::" as
  // Conf's lookups do.
  const Node* Find(const Node* from, std::string_view path) const;
  // The source's name of a node; the whole configuration for the root and
  // for nullptr.
  std::string NameOf(const Node* node) const;
  size_t SourceCount() const { return names_.size(); }

 private:
  std::vector<std::string> names_;
  Node root_;
};

// A place in a shared SourceMap. Empty (no map) when the configuration's
// sources are unknown, for example a Conf built by hand: then errors stay
// as they are.
struct SourceRef {
  std::shared_ptr<const SourceMap> map;
  const SourceMap::Node* node = nullptr;

  explicit operator bool() const { return map != nullptr; }
  SourceRef Child(std::string_view key) const { return {map, map ? map->Child(node, key) : nullptr}; }
  SourceRef Find(std::string_view path) const { return {map, map ? map->Find(node, path) : nullptr}; }
  std::string Name() const { return map ? map->NameOf(node) : std::string(); }
};

// An error about a key, preceded by the name of the key's source:
// "<source>: <error>".
class SourceError final : public ErrorBase {
 public:
  SourceError(std::string source, Error err) : source_(std::move(source)), err_(std::move(err)) {}
  std::string Message() const override;
  std::vector<Error> Unwrap() const override;
  const std::string& Source() const { return source_; }
  const Error& Inner() const { return err_; }

 private:
  std::string source_;
  Error err_;
};

// err preceded by source; unchanged when source is empty or err already
// names a source somewhere inside.
Error WithSource(std::string source, Error err);

// wrap(err), with the source of err kept in front when err starts with one:
// the source stays before the outermost text about the same key.
template <typename F>
Error WrapKeepingSource(const Error& err, F&& wrap) {
  if (const auto* s = dynamic_cast<const SourceError*>(err.get())) {
    return Error::Make<SourceError>(s->Source(), wrap(s->Inner()));
  }
  return wrap(err);
}

// An error whose text is err's, about the key at `key` below the record
// that reports it (validation names that key's source). For checks whose
// text already holds the key path.
class KeyError final : public KeyPrefixed {
 public:
  KeyError(std::vector<std::string> key, Error err) : key_(std::move(key)), err_(std::move(err)) {}
  std::string Message() const override;
  std::vector<Error> Unwrap() const override;
  std::string KeyPrefix() const override;
  const std::vector<std::string>& Key() const { return key_; }

 private:
  std::vector<std::string> key_;
  Error err_;
};

inline Error AtKey(std::vector<std::string> key, Error err) {
  return Error::Make<KeyError>(std::move(key), std::move(err));
}

// err preceded by the name of the source of the key its first KeyError
// names, that key taken from sources' place; unchanged without sources or
// without a KeyError.
Error WithSourceOfKey(const SourceRef& sources, Error err);

}  // namespace quarnel::cfgmap
