// The `copy` transformer: sets the field `to` to the value of `from`, which keeps it.
#pragma once

#include "lumbra/operator/transformer/fromto.h"

namespace quarnel::transformer::copy {

struct Op {
  static constexpr std::string_view kType = "copy";
  static Error Apply(const entry::Field& from, const entry::Field& to, entry::Entry& e);
};

using Config = FromToConfig<Op>;
using Transformer = FromToTransformer<Op>;

inline void Register() { RegisterFromTo<Op>(); }

}  // namespace quarnel::transformer::copy
