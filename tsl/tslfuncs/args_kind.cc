/*
 * Compares the table an argument record was made from with the caller's own, entry by entry.
 */
#include "tsl/tslfuncs/args_kind.h"

namespace quarnel::tsl::tslfuncs {

Error CheckArgsKind(const Arguments* args, const std::vector<ParamSpec>& params, std::string_view name) {
  // A null record or another size stops the loop before it indexes.
  bool same = args != nullptr && args->Params().size() == params.size();
  for (size_t i = 0; same && i < params.size(); ++i) {
    const ParamSpec& a = args->Params()[i];
    same = a.name == params[i].name && a.kind == params[i].kind && a.optional == params[i].optional;
  }
  if (same) return {};
  return Errorf("{}Factory args must be of type *{}Arguments[K]", name, name);
}

}  // namespace quarnel::tsl::tslfuncs
