// A value filter made of match rules, each an exact text or a regular
// expression (RE2 syntax, unanchored unless written with ^ and $).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/plain.h"

namespace quarnel::filter {

// One rule; exactly one of the two fields is to be set.
struct Config {
  std::string strict;  // key "strict"
  std::string regex;   // key "regexp"

  // "must specify either strict or regex", "strict and regex cannot be used
  // together", or the expression's compile error.
  Error Validate() const;
};

class Filter {
 public:
  virtual ~Filter() = default;
  // True for a text equal to a strict rule or matched by an expression.
  // Values of other kinds never match.
  virtual bool Matches(const Plain& value) const = 0;
};

// Rules are expected to be valid: an expression that does not compile here
// throws MisuseError. An empty list matches nothing.
std::shared_ptr<const Filter> CreateFilter(const std::vector<Config>& rules);

}  // namespace quarnel::filter
