/*
 * Derives the upper camel case factory and record names from a snake_case function name and passes
 * them to the argument check.
 */
#include "processor/transformprocessor/internal/metrics/record.h"

#include <string>

#include "tsl/tslfuncs/record_check.h"

namespace quarnel::transformprocessor {

Error CheckRecord(const tsl::Arguments* args, const std::vector<tsl::ParamSpec>& params, std::string_view function,
                  std::string_view record) {
  std::string camel;
  bool up = true;
  for (char c : function) {
    if (c == '_') {
      up = true;
      continue;
    }
    // Only a letter that starts a word is raised: "set_name" gives "SetName", and "a_1b" gives
    // "A1b".
    camel += up && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    up = false;
  }
  const std::string rec = record.empty() ? camel + "Arguments" : std::string(record);
  return tsl::tslfuncs::CheckArguments(args, params, camel + "Factory", rec);
}

}  // namespace quarnel::transformprocessor
