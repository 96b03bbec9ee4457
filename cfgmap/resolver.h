// Resolver: produces the effective configuration from an ordered list of
// configuration URIs.
//
// Each URI is retrieved through the provider of its scheme and parsed; the
// results are merged in order (later wins); then every reference inside a
// value ("${env:PORT}", "${file:/etc/extra.yaml}", "${PORT}" with the
// default scheme) is expanded, "$$" becomes "$", and the converters run.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cfgmap/conf.h"
#include "cfgmap/provider.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/queue.h"

namespace quarnel::cfgmap {

// Bounds of reference expansion, so that no configuration can make it
// exhaust memory, the stack or time:
// - kMaxExpandedSize (ResolverSettings::max_expanded_size): the bytes (text
//   bytes plus nodes) that expansion may write in one Resolve, over all
//   values: fetched values and every text rebuilt around a reference count
//   as they are made. Exceeding it fails with "expanding %v: expansion
//   exceeds the limit of %d bytes for the whole configuration".
// - kMaxExpandedDepth: the nesting of lists and maps in an expanded value
//   (the depth limit of the YAML reader, kept over the whole expanded tree):
//   "expanding %v: expanded value exceeds the maximum depth of %d".
// - A reference met inside a value fetched by the same reference (directly or
//   through others) can only repeat for ever: it fails at once with "too
//   many recursive expansions: %q refers to itself".
inline constexpr size_t kMaxExpandedSize = size_t(16) << 20;
inline constexpr size_t kMaxExpandedDepth = 1000;

struct ResolverSettings {
  std::vector<std::string> uris;  // merged in this order
  std::vector<ProviderFactory> provider_factories;
  std::string default_scheme;  // empty: references without a scheme stay text
  ProviderSettings provider_settings;
  std::vector<ConverterFactory> converter_factories;
  ConverterSettings converter_settings;
  size_t max_expanded_size = kMaxExpandedSize;  // see above; smaller only to test or fuzz
};

class Resolver {
 public:
  struct Location {
    std::string scheme;
    std::string opaque_value;
    std::string AsString() const { return scheme + ":" + opaque_value; }
  };

  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Merges, expands and converts all URIs; may be called again (reload).
  // The result knows which URI supplied each key (Conf::Sources).
  Result<Conf> Resolve(const Context& ctx);
  // The queue on which providers report changes (closed by Shutdown).
  BoundedQueue<Error>& Watch() { return watcher_; }
  // The merged configuration before expansion, from the last Resolve.
  std::optional<Conf> UnexpandedConf() const;
  Error Shutdown(const Context& ctx);

  // Reference expansion, one value at a time.
  Result<Value> ExpandValueRecursively(const Context& ctx, const Value& value);
  // The reference text to expand next in text, or "" when there is none.
  std::string FindURI(std::string_view text) const;

 private:
  friend Result<std::unique_ptr<Resolver>> NewResolver(ResolverSettings settings);
  Resolver() : watcher_(1) {}

  struct Pass {
    Value value;
    bool changed = false;
    Error err;
  };
  // What one expansion run shares: the bytes it may still write, and the
  // references whose fetched values enclose the position being expanded.
  struct Expansion {
    size_t limit;
    size_t budget = limit;
    std::vector<std::string> enclosing = {};
  };
  Result<Value> ExpandValueRecursively(const Context& ctx, const Value& value, size_t depth, Expansion& ex);
  std::string ReferenceOf(std::string_view uri) const;
  static Error Charge(Expansion& ex, std::string_view uri, size_t bytes);
  Pass ExpandValue(const Context& ctx, const Value& value, size_t depth, Expansion& ex);
  Pass FindAndExpandURI(const Context& ctx, const std::string& text, size_t depth, Expansion& ex);
  Result<Retrieved> ExpandURI(const Context& ctx, std::string_view uri);
  Result<Retrieved> RetrieveValue(const Context& ctx, const Location& loc);
  Error CloseIfNeeded(const Context& ctx);
  void OnChange(const ChangeEvent& event);

  std::vector<Location> uris_;
  std::unordered_map<std::string, std::unique_ptr<Provider>> providers_;
  std::string default_scheme_;
  size_t max_expanded_size_ = kMaxExpandedSize;
  std::vector<std::unique_ptr<Converter>> converters_;
  std::vector<CloseFunc> closers_;
  BoundedQueue<Error> watcher_;
  std::optional<Plain> unexpanded_conf_map_;
};

Result<std::unique_ptr<Resolver>> NewResolver(ResolverSettings settings);

// Splits "scheme:opaque" (scheme: a letter, then one or more letters,
// digits, "+", "." or "-"); fails with "invalid uri: %q".
Result<Resolver::Location> NewLocation(std::string_view text);

// Replaces every "$$" by "$" in all text of value.
Value EscapeDollarSigns(const Value& value);

}  // namespace quarnel::cfgmap
