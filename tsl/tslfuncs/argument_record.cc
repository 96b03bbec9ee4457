/*
 * Accepts an argument record only if its table matches the given one in size, order, names, kinds
 * and optional flags.
 */
#include "tsl/tslfuncs/argument_record.h"

#include <cctype>
#include <string>

namespace quarnel::tsl::tslfuncs {

Error CheckArgumentRecord(std::string_view function, const std::vector<ParamSpec>& params, const Arguments* args) {
  bool same = args != nullptr && args->Params().size() == params.size();
  for (size_t i = 0; same && i < params.size(); ++i) {
    const ParamSpec& got = args->Params()[i];
    same = got.name == params[i].name && got.kind == params[i].kind && got.optional == params[i].optional;
  }
  if (same) return {};
  std::string kind(function);
  // toupper needs a non-negative value, hence the unsigned cast; an empty name has no first
  // letter.
  if (!kind.empty()) kind[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(kind[0])));
  return Errorf("{}Factory args must be of type *{}Arguments", kind, kind);
}

}  // namespace quarnel::tsl::tslfuncs
