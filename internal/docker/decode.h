// Decoding of the Engine API's JSON documents, and the framing of its
// streams of concatenated JSON objects.
//
//   Result<StatsJSON> s = DecodeStats(body);
//   ObjectFramer f(kMaxObjectBytes);
//   f.Feed(chunk, [&](std::string_view object) { ... });  // each complete object
//
// Every decoder refuses a text that is not one JSON object ("invalid
// <what> document: <parser error>"); fields of the wrong type count as
// absent. The framer refuses an object longer than its ceiling ("object
// larger than %d bytes") and bytes between objects that are not blanks
// ("unexpected %q between objects").
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/docker/types.h"

namespace quarnel::docker {

// The largest stats object, inspect body or event accepted.
inline constexpr size_t kMaxObjectBytes = size_t{1} << 20;

Result<StatsJSON> DecodeStats(std::string_view json);
// The room after a text that lets the decoders parse it in place.
inline constexpr size_t kDecodePadding = 64;

// As DecodeStats for text whose buffer has `capacity` bytes from
// json.data() (a std::string's capacity()): with kDecodePadding bytes of
// room after the text it is parsed in place instead of copied first.
Result<StatsJSON> DecodeStats(std::string_view json, size_t capacity);
// As DecodeStats(json, capacity), into a sample that may hold an earlier
// one: the same sample as a fresh decode, its lists' and texts' storage
// reused. On an error `out` is left as it was.
Error DecodeStatsInto(std::string_view json, size_t capacity, StatsJSON& out);
Result<ContainerJSON> DecodeInspect(std::string_view json);
Result<std::vector<ContainerSummary>> DecodeContainerList(std::string_view json);
Result<EventMessage> DecodeEvent(std::string_view json);
Result<SystemInfo> DecodeInfo(std::string_view json);

// The environment entries ("NAME=value") as a map: the value is the text
// between the first and the second "="; entries without "=" or with a blank
// value are left out; a later name wins.
std::map<std::string, std::string, std::less<>> ContainerEnvToMap(const std::vector<std::string>& env);

// Splits a byte stream into its top-level JSON objects, across Feed calls.
class ObjectFramer {
 public:
  explicit ObjectFramer(size_t max_object_bytes = kMaxObjectBytes) : max_(max_object_bytes) {}
  // Calls on_object with every object completed by data, in order. After
  // an error the framer stays failed.
  Error Feed(std::string_view data, const std::function<void(std::string_view)>& on_object);
  // Whether part of an object is waiting for more bytes.
  bool Pending() const { return depth_ > 0; }

 private:
  size_t max_;
  std::string buf_;
  int depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  Error failed_;
};

}  // namespace quarnel::docker
