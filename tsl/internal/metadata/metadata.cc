/*
 * Registers the statement language's four feature gates once per process and derives from them two
 * ready-made errors and a table that ties experimental functions to gates. The work sits in two
 * function-local statics: PreparedValues calls AllGates first, so the gates exist before their ids
 * go into messages and their addresses into the table. The public accessors return from these
 * statics, so repeated calls give the same objects.
 */
#include "tsl/internal/metadata/metadata.h"

#include <array>
#include <utility>

namespace quarnel::tsl::metadata {
namespace {

using featuregate::Gate;
using featuregate::Stage;

// Holds references to the gates in the registry, not copies, so a state set there later is seen
// through them.
struct Gates {
  const Gate& lambda;
  const Gate& allow_nil;
  const Gate& dynamic_slice;
  const Gate& experimental;
};

// Registered in this order, all on the first use of any of them.
const Gates& AllGates() {
  // A function-local static is initialised once, even when first calls race, and the members of a
  // braced list are evaluated from top to bottom, which is what fixes the registration order.
  static const Gates gates = {
      .lambda = featuregate::GlobalRegistry().MustRegister(
          "tsl.functions.enableLambda", Stage::Alpha,
          {.description = "Allow TSL functions to take lambda arguments. When disabled, lambda arguments are rejected.",
           .reference_url = "https://github.com/quarnel/quarnel-agent/pull/tsl-lambda-arguments",
           .from_version = "v0.155.0"}),
      .allow_nil = featuregate::GlobalRegistry().MustRegister(
          "tsl.set.allowNil", Stage::Stable,
          {.description = "When enabled, the set function passes nil values directly to the target.",
           .reference_url = "https://github.com/quarnel/quarnel-agent/pull/tsl-set-nil",
           .from_version = "v0.158.0",
           .to_version = "v1.0.0"}),
      .dynamic_slice = featuregate::GlobalRegistry().MustRegister(
          "pkg.tsl.functions.enableDynamicSliceArguments", Stage::Beta,
          {.description = "Allow slice arguments of stable TSL functions, such as the values of Concat, to be paths or "
                          "converters that resolve to a slice at runtime. When disabled, these arguments only accept "
                          "list literals.",
           .reference_url = "https://github.com/quarnel/quarnel-agent/issues/tsl-dynamic-slice-arguments",
           .from_version = "v0.163.0"}),
      .experimental = featuregate::GlobalRegistry().MustRegister(
          "pkg.tsl.functions.enableExperimental", Stage::Alpha,
          {.description = "Allow TSL statements and conditions to use experimental functions. When disabled, "
                          "experimental functions are rejected.",
           .reference_url = "https://github.com/quarnel/quarnel-agent/issues/tsl-experimental-functions",
           .from_version = "v0.163.0"}),
  };
  return gates;
}

// A null gate marks a function that needs none, which is not the same as a name missing from the
// table.
struct ExperimentalEntry {
  std::string_view name;
  const Gate* gate;
};

struct Prepared {
  Error lambda_off;
  Error dynamic_slice_off;
  // The size has to match the list below. One entry too many does not compile; a size too large
  // would add entries with an empty name and a null gate, which a lookup of "" would then match.
  std::array<ExperimentalEntry, 9> experimental;
};

const Prepared& PreparedValues() {
  static const Prepared prepared = [] {
    const Gates& g = AllGates();
    // The errors are built once and handed out by reference because callers recognise them by
    // identity with Is, not by text.
    return Prepared{
        .lambda_off = Error::Sentinel(
            fmt::format("lambda expression arguments require the `{}` feature gate to be enabled", g.lambda.ID())),
        .dynamic_slice_off = Error::Sentinel(fmt::format(
            "must be a list; passing a path or converter that resolves to a slice requires the `{}` feature gate to "
            "be enabled",
            g.dynamic_slice.ID())),
        .experimental = {{
            {"All", &g.lambda},
            {"Any", &g.lambda},
            {"Filter", &g.lambda},
            {"Find", &g.lambda},
            {"MapEach", &g.lambda},
            {"MapKeys", &g.lambda},
            {"Reduce", &g.lambda},
            {"When", &g.lambda},
            {"ProfileID", nullptr},
        }},
    };
  }();
  return prepared;
}

}  // namespace

const Gate& EnableLambdaGate() { return AllGates().lambda; }
const Gate& SetAllowNilGate() { return AllGates().allow_nil; }
const Gate& EnableDynamicSliceArgumentsGate() { return AllGates().dynamic_slice; }
const Gate& EnableExperimentalGate() { return AllGates().experimental; }

// Goes through PreparedValues rather than AllGates, so one call registers the gates and also
// builds the errors and the table.
void RegisterGates() { (void)PreparedValues(); }

const Error& LambdaGateOffError() { return PreparedValues().lambda_off; }
const Error& DynamicSliceGateOffError() { return PreparedValues().dynamic_slice_off; }

// The result has two layers, so test has_value before looking at the pointer: "Filter" gives the
// lambda gate, "ProfileID" an engaged optional holding nullptr, and "Concat" nullopt. Names are
// matched exactly, including case.
std::optional<const Gate*> ExperimentalFunctionGate(std::string_view name) {
  for (const ExperimentalEntry& e : PreparedValues().experimental) {
    if (e.name == name) return e.gate;
  }
  return std::nullopt;
}

}  // namespace quarnel::tsl::metadata
