// The `move` transformer: takes the value away from `from` and sets it at `to`.
#pragma once

#include "lumbra/operator/transformer/fromto.h"

namespace quarnel::transformer::move {

struct Op {
  static constexpr std::string_view kType = "move";
  // The entry of an `operators` list the configuration reference shows.
  static constexpr std::string_view kExample = R"(type: move
from: attributes.user
to: resource.user
)";
  static Error Apply(const entry::Field& from, const entry::Field& to, entry::Entry& e);
};

using Config = FromToConfig<Op>;
using Transformer = FromToTransformer<Op>;

inline void Register() { RegisterFromTo<Op>(); }

}  // namespace quarnel::transformer::move
