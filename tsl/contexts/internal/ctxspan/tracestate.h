// W3C Trace Context trace-state lists: parse, look up, insert at the front
// and render.
//
//   Result<TraceState> ts = TraceState::Parse("a=1,b=2");
//   ts->Insert("b", "3");        // b=3,a=1
//   ts->String();
//
// A list holds at most 32 members with distinct keys. Keys are a simple key
// (a lower-case letter, then up to 255 of a-z 0-9 _ - * /) or a tenant key
// (tenant@system: a letter or digit and up to 240 more, then a letter and
// up to 13 more). Values are 1 to 256 printable ASCII characters other than
// ',' and '=', the last not a space. Members are separated by commas with
// optional spaces or tabs around them; empty members are skipped.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace quarnel::tsl::ctxspan {

class TraceState {
 public:
  static constexpr size_t kMaxMembers = 32;

  static Result<TraceState> Parse(std::string_view text);
  static bool ValidKey(std::string_view key);
  static bool ValidValue(std::string_view value);

  // The member's value; empty when absent.
  std::string_view Get(std::string_view key) const;
  // Puts the member first, removing one with the same key; a new key in a
  // full list drops the last member. Fails, changing nothing, for a key or
  // value the rules refuse.
  Error Insert(std::string_view key, std::string_view value);
  std::string String() const;
  const std::vector<std::pair<std::string, std::string>>& Members() const { return members_; }

 private:
  std::vector<std::pair<std::string, std::string>> members_;
};

}  // namespace quarnel::tsl::ctxspan
