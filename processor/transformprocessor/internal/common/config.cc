/*
 * Decodes the text settings of a statement group and casts a group back to its concrete type. Both
 * decoders assign value only on success, so a refused text leaves the earlier setting untouched.
 */
#include "processor/transformprocessor/internal/common/config.h"

#include <array>
#include <cctype>
#include <typeinfo>

#include "internal/base/hint.h"
#include "tsl/statements.h"

namespace quarnel::transformprocessor::common {

// Lowering comes before the compare, so "SpanEvent" is kept as "spanevent"; an empty text matches
// no name and fails.
Error ContextID::UnmarshalText(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::array<std::string_view, 9> kNames = {kResource, kScope, kMetric,    kDataPoint, kExemplar,
                                                             kLog,      kSpan,  kSpanEvent, kProfile};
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

Error ErrorModeSetting::UnmarshalText(std::string_view text) {
  tsl::ErrorMode mode;
  if (Error err = mode.UnmarshalText(text)) return err;
  value = mode.value;
  return {};
}

Result<const ContextStatements*> ToContextStatements(const tsl::StatementsGetter& g) {
  // The pointer form of the cast gives null on another type instead of throwing; the result
  // borrows g and owns nothing.
  if (const auto* cs = dynamic_cast<const ContextStatements*>(&g)) return cs;
  return Errorf("invalid context statements type, expected: common.ContextStatements, got: {}", typeid(g).name());
}

}  // namespace quarnel::transformprocessor::common
