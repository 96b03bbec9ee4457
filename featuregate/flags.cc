#include "featuregate/flags.h"

#include <string>

namespace quarnel::featuregate {

CLI::Option* RegisterFlags(Registry& reg, CLI::App& app, const RegisterFlagsOptions& /*opts*/) {
  const std::string name = "--" + std::string(kFlagName);
  FlagValue value(&reg);
  CLI::Option* opt = app.add_option(
      name,
      [value, name](const CLI::results_t& occurrences) mutable {
        for (const std::string& occurrence : occurrences) {
          if (Error err = value.Set(occurrence)) throw CLI::ValidationError(name, err.Message());
        }
        return true;
      },
      std::string(kFlagUsage));
  // One value per occurrence, kept whole (commas belong to the value), every
  // occurrence kept in order.
  opt->type_name("TEXT")->expected(1)->allow_extra_args(false)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  return opt;
}

}  // namespace quarnel::featuregate
