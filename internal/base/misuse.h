// Contract violations ("panics"): misuse of an API that no input can cause.
// They carry a fixed text and unwind the calling thread; callers never
// handle them, tests assert on their exact text.
#pragma once

#include <stdexcept>
#include <string>

namespace quarnel {

class MisuseError : public std::logic_error {
 public:
  explicit MisuseError(const std::string& text) : std::logic_error(text) {}
};

[[noreturn]] inline void Misuse(const std::string& text) { throw MisuseError(text); }
// The former spelling, kept while tdata/ moves to Misuse; remove with its last use.

}  // namespace quarnel
