// The `copy` transformer: sets the field `to` to the value of `from`, which keeps it.
#pragma once

#include "lumbra/operator/transformer/fromto.h"

namespace quarnel::transformer::copy {

struct Op {
  static constexpr std::string_view kType = "copy";
  // The entry of an `operators` list the configuration reference shows.
  static constexpr std::string_view kExample = R"(type: copy
from: body.user
to: attributes.user
)";
  static Error Apply(const entry::Field& from, const entry::Field& to, entry::Entry& e);
};

using Config = FromToConfig<Op>;
using Transformer = FromToTransformer<Op>;

inline void Register() { RegisterFromTo<Op>(); }

}  // namespace quarnel::transformer::copy
