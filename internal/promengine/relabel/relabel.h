// Relabelling rules: each rule reads some labels, matches a regular
// expression and changes the set or drops it.
//
// Expressions are RE2, anchored at both ends (the text "a.*" compiles as
// "^(?:a.*)$"). Replacements and target labels expand "$1", "${1}",
// "$name" and "${name}" to the groups of the match ("$$" is one "$"); a
// name runs as long as letters, digits and '_' follow, so "$1x" names the
// group "1x", and a group that does not exist expands to "".
//
// Validation texts:
//   "relabel action cannot be empty"
//   "unknown relabel action %q"
//   "relabel configuration for hashmod requires non-zero modulus"
//   "relabel configuration for %s action requires 'target_label' value"
//   "%q is invalid 'target_label' for %s action"
//   "'replacement' can not be set for %s action"
//   "%q is invalid 'replacement' for %s action"
//   "%s action requires only 'source_labels' and `target_label`, and no other fields"
//   "%s action requires only 'regex', and no other fields"
//   "error parsing regexp: <reason>"
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/promengine/labels/labels.h"

namespace re2 {
class RE2;
}

namespace quarnel::promengine::relabel {

enum class Action : uint8_t {
  Replace,
  Keep,
  Drop,
  KeepEqual,
  DropEqual,
  HashMod,
  LabelMap,
  LabelDrop,
  LabelKeep,
  Lowercase,
  Uppercase,
};

// "replace", "keep" ... as written in configurations.
std::string_view ActionName(Action a);
// Case-insensitive; "" and unknown names fail with the texts above.
Result<Action> ParseAction(std::string_view name);

// A compiled, anchored expression; copies share the compiled form.
class Regexp {
 public:
  // "(.*)", the default of a rule.
  Regexp();
  static Result<Regexp> Compile(std::string_view expr);

  // The text as configured, without the anchors.
  const std::string& Source() const { return source_; }
  bool Match(std::string_view text) const;
  // Expands tmpl with the groups of a match of text; nullopt when text does
  // not match.
  std::optional<std::string> Expand(std::string_view tmpl, std::string_view text) const;

  friend bool operator==(const Regexp& a, const Regexp& b) { return a.source_ == b.source_; }

 private:
  std::string source_;
  std::shared_ptr<const re2::RE2> re_;
};

inline constexpr std::string_view kDefaultSeparator = ";";
inline constexpr std::string_view kDefaultReplacement = "$1";

struct Config {
  std::vector<std::string> source_labels{};
  std::string separator{kDefaultSeparator};
  Regexp regex{};
  uint64_t modulus = 0;
  std::string target_label{};
  std::string replacement{kDefaultReplacement};
  Action action = Action::Replace;

  // Checks the rule as decoded; the fields left at their defaults matter
  // for some actions (see the texts above).
  Error Validate() const;
};

// Applies the rules in order to lb; false as soon as one drops the set.
// hashmod needs libcrypto: a caller checks tlslib::LoadCrypto() before it
// accepts rules with that action (ValidateLoadable).
bool ProcessBuilder(labels::Builder& lb, const std::vector<Config>& rules);
// The relabelled set, or nullopt when dropped.
std::optional<labels::Labels> Process(const labels::Labels& lset, const std::vector<Config>& rules);

// Empty unless a hashmod rule is present and libcrypto cannot be loaded.
Error ValidateLoadable(const std::vector<Config>& rules);

}  // namespace quarnel::promengine::relabel
