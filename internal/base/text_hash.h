// A hasher for maps keyed by texts:
//
//   std::unordered_map<std::string_view, Slice, TextHash> by_id;
//
// The same hash as std::hash<std::string_view>, under a type of its own:
// libstdc++ counts the standard hash of a text as slow and so searches a
// map of up to 20 keys linearly, comparing the text with every key (long
// ids with memcmp), where this one finds it by hash at any size.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace quarnel {

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace quarnel
