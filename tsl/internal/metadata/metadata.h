// The statement language's feature gates and the values prepared from them
// at start.
//
// The four gates are registered together, in this order, on the first call
// of any accessor here; the agent calls RegisterGates at start-up before the
// command line applies --feature-gates. Every gate is read while texts are
// bound, never per item: a change of a gate's state only affects texts
// parsed afterwards.
//
//   tsl.functions.enableLambda                      Alpha  lambda arguments, and the
//                                                          lambda-taking experimental converters
//   tsl.set.allowNil                                Stable read by nothing: set always passes nil on
//   pkg.tsl.functions.enableDynamicSliceArguments   Beta   slice arguments of stable functions may
//                                                          be paths or converters
//   pkg.tsl.functions.enableExperimental            Alpha  the other experimental functions
#pragma once

#include <optional>
#include <string_view>

#include "featuregate/registry.h"

namespace quarnel::tsl::metadata {

const featuregate::Gate& EnableLambdaGate();                 // tsl.functions.enableLambda
const featuregate::Gate& SetAllowNilGate();                  // tsl.set.allowNil
const featuregate::Gate& EnableDynamicSliceArgumentsGate();  // pkg.tsl.functions.enableDynamicSliceArguments
const featuregate::Gate& EnableExperimentalGate();           // pkg.tsl.functions.enableExperimental

// Registers the four gates (throwing MisuseError with the registry's error
// when one cannot be registered) and prepares the values below.
void RegisterGates();

// "lambda expression arguments require the `tsl.functions.enableLambda`
// feature gate to be enabled"; one value, recognisable by identity (Is).
const Error& LambdaGateOffError();

// "must be a list; passing a path or converter that resolves to a slice
// requires the `pkg.tsl.functions.enableDynamicSliceArguments` feature gate
// to be enabled"; one value, recognisable by identity.
const Error& DynamicSliceGateOffError();

// The experimental functions with an admitting gate of their own: the
// lambda-taking converters All, Any, Filter, Find, MapEach, MapKeys, Reduce
// and When answer the lambda gate, ProfileID a null gate (always admitted).
// nullopt for a function not in the table (an experimental one is then
// admitted by EnableExperimentalGate).
std::optional<const featuregate::Gate*> ExperimentalFunctionGate(std::string_view name);

}  // namespace quarnel::tsl::metadata
