// The record check that opens the own functions' create functions, with
// the record named after the function in upper camel case:
// "ConvertGaugeToSumFactory args must be of type *ConvertGaugeToSumArguments".
#pragma once

#include <string_view>
#include <vector>

#include "tsl/functions.h"

namespace quarnel::transformprocessor {

Error CheckRecord(const tsl::Arguments* args, const std::vector<tsl::ParamSpec>& params, std::string_view function,
                  std::string_view record = {});

}  // namespace quarnel::transformprocessor
