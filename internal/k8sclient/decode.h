// Decoding of the cluster API's answers into the caller's reduced forms:
// list pages, single objects, watch events and their framing, status
// answers. Each object of a page is parsed on its own (the page never is as
// a whole), so at most one object's tree exists at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/k8sclient/object.h"

namespace quarnel::k8sclient {

struct ListPage {
  std::vector<ObjectPtr> items{};
  std::string resource_version{};
  std::string continue_token{};
};

// A list answer ("{"kind":"PodList","metadata":{...},"items":[...]}").
Result<ListPage> DecodeList(std::string_view body, const Transform& transform, const Limits& limits);
// One object (null when the transform skipped it).
Result<ObjectPtr> DecodeObject(std::string_view body, const Transform& transform, const Limits& limits);

struct WatchEvent {
  enum class Type { kAdded, kModified, kDeleted, kBookmark, kError };
  Type type = Type::kAdded;
  ObjectPtr object;                // kAdded, kModified, kDeleted (null when the transform skipped it)
  std::string resource_version{};  // of the object, or of the bookmark
  int code = 0;                    // kError: the status code (410: the version is gone)
  std::string message{};           // kError
};

// One watch event ({"type":"ADDED","object":{...}}).
Result<WatchEvent> DecodeEvent(std::string_view frame, const Transform& transform, const Limits& limits);

// Splits a watch stream into its JSON values, whatever the whitespace
// between them (newlines, none, chunk boundaries inside a value).
class EventFramer {
 public:
  explicit EventFramer(const Limits& limits) : limits_(limits) {}
  void Feed(std::string_view bytes) { buf_.append(bytes); }
  // The next whole value; nullopt while more bytes are needed. Fails on a
  // value that is not an object, nests too deep or grows past the limit.
  Result<std::optional<std::string>> Next();
  // Bytes held of a value not yet complete (ignoring whitespace).
  bool Pending() const;

 private:
  Limits limits_;
  std::string buf_{};
  size_t start_ = 0;  // first byte of the value being scanned
  size_t pos_ = 0;    // next byte to scan
  size_t depth_ = 0;
  bool in_string_ = false, escape_ = false;
};

// The API's Status answer: code, reason and message ("" when body is not one).
struct StatusBody {
  int code = 0;
  std::string reason{};
  std::string message{};
};
StatusBody DecodeStatus(std::string_view body);

}  // namespace quarnel::k8sclient
