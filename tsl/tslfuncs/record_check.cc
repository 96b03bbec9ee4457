/*
 * Compares what a create function was handed with what it expects: an argument record by its
 * parameter table, a replacement function by its one parameter's kind. An empty Error means the
 * check passed.
 */
#include "tsl/tslfuncs/record_check.h"

#include <cctype>
#include <string>

namespace quarnel::tsl::tslfuncs {

Error CheckArguments(const Arguments* args, const std::vector<ParamSpec>& params, std::string_view factory,
                     std::string_view record) {
  // The tables are compared by value, row by row in order, so records of two functions with equal
  // tables pass for each other; a null record fails before its table is read.
  bool same = args != nullptr && args->Params().size() == params.size();
  for (size_t i = 0; same && i < params.size(); ++i) {
    const ParamSpec& got = args->Params()[i];
    same = got.name == params[i].name && got.kind == params[i].kind && got.optional == params[i].optional;
  }
  if (same) return {};
  return Errorf("{} args must be of type *{}", factory, record);
}

Error CheckArguments(const Arguments* args, const std::vector<ParamSpec>& params, std::string_view name) {
  std::string upper(name);
  if (!upper.empty()) upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
  return CheckArguments(args, params, upper + "Factory", upper + "Arguments");
}

Error CheckReplacementFunction(std::string_view name, const std::vector<ParamSpec>* params) {
  if (params == nullptr || params->size() != 1 || (*params)[0].kind == "StringGetter") return {};
  return Errorf("the replacement function {} must take a StringGetter, not {}", name, (*params)[0].kind);
}

}  // namespace quarnel::tsl::tslfuncs
