/*
 * Decodes a group's error mode and context from text, and settles the error for a conditions
 * holder of the wrong type, the mode that applies to a group, and the result of a finished batch.
 * Both decoders assign their value only on success, so a failed decode leaves the earlier setting
 * in place.
 */
#include <array>
#include <cctype>
#include <typeinfo>

#include "internal/base/hint.h"
#include "processor/filterprocessor/internal/condition/levels.h"

namespace quarnel::filterprocessor::condition {

Error ErrorModeSetting::UnmarshalText(std::string_view text) {
  tsl::ErrorMode mode;
  if (Error err = mode.UnmarshalText(text)) return err;
  value = mode.value;
  return {};
}

Error ContextID::UnmarshalText(std::string_view text) {
  std::string lower(text);
  // std::tolower takes an int that must fit unsigned char, so a negative char has to be cast
  // first.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::array<std::string_view, 8> kNames = {"resource",  "scope", "log",       "metric",
                                                             "datapoint", "span",  "spanevent", "profile"};
  for (std::string_view n : kNames) {
    if (lower == n) {
      value = std::move(lower);
      return {};
    }
  }
  return WithHint(
      Errorf("unknown context {}", lower), "",
      "value " + Quote(text) + " is no context; " +
          SuggestAndList(lower, std::vector<std::string>(kNames.begin(), kNames.end()), "accepted contexts"));
}

namespace internal {

Error HolderError(const tsl::ConditionsGetter& g) {
  return Errorf("conditions must be of type condition.ContextConditions, got {}", typeid(g).name());
}

std::string EffectiveMode(const ContextConditions& g, const tsl::ErrorMode& collection_mode) {
  // A mode that is present but empty also falls back to the collection's.
  if (g.error_mode && !g.error_mode->value.empty()) return g.error_mode->value;
  return collection_mode.value;
}

Error ConsumeResult(int resource_entries, const std::vector<Error>& errs) {
  // With no entry left the sentinel is returned alone, whatever errs holds.
  if (resource_entries == 0) return processorhelper::ErrSkipRemainder();
  return Join(errs, "; ");
}

}  // namespace internal

}  // namespace quarnel::filterprocessor::condition
