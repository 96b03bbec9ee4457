// The browser and operating system named by a user-agent text, by
// uap-core's rules (regexes.yaml, generated into the binary).
//
// Rules are tried in file order; the first whose expression matches
// anywhere in the text decides. Without a replacement, group 1 is the
// family and groups 2.. the version parts; a replacement overrides its
// part, with $1..$9 standing for the groups. Parts are trimmed of white
// space; an empty part is absent. No rule: family "Other" and no version.
//
// The rules are compiled once, on first use, into one read-only set shared
// by every caller (safe for concurrent use). Parser adds a bounded cache of
// recent results per call site.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quarnel::tsl::useragent {

struct Agent {
  std::string family = "Other";
  std::string major, minor, patch;
};

struct Os {
  std::string family = "Other";
  std::string major, minor, patch, patch_minor;
};

struct Result {
  Agent agent;
  Os os;
};

// Parses with the shared rules (compiling them on the first call).
Result Parse(std::string_view text);

// Why rules failed to compile, one line each ("browser rule N: reason");
// empty when all compiled. A rule that does not compile never matches.
std::string CompileProblems();

// The major version, then ".minor", ".patch" (and ".patch_minor" for an
// operating system) for each part that is not empty.
std::string VersionText(const Agent& a);
std::string VersionText(const Os& o);

// Parse with a least-recently-used cache of results by text.
class Parser {
 public:
  explicit Parser(size_t capacity = 256);
  Result Parse(std::string_view text);
  size_t CachedForTests();

 private:
  using Order = std::list<std::string>;
  struct Entry {
    Result result;
    Order::iterator pos;
  };
  const size_t capacity_;
  std::mutex mu_;
  Order order_;                                          // most recent first
  std::unordered_map<std::string_view, Entry> entries_;  // keys view order_'s texts
};

}  // namespace quarnel::tsl::useragent
