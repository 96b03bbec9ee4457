// IsRootSpan(): whether the span of the transform context has no parent
// (its parent span id is all zero bytes). In neither registry: the function
// maps of span contexts add it. K is a context with GetSpan(), such as
// tslspan::TransformContext.
//
//   NewIsRootSpanFactory<K>()
#pragma once

#include "tsl/functions.h"

namespace quarnel::tsl::tslfuncs {

template <class K>
FactoryPtr<K> NewIsRootSpanFactory() {
  return NewFactory<K>("IsRootSpan", std::nullopt, [](const FunctionContext&, Arguments*) -> Result<ExprFunc<K>> {
    return ExprFunc<K>(
        [](const Context&, K* t) -> Result<Val> { return Val::Bool(t->GetSpan().ParentSpanID().IsEmpty()); });
  });
}

}  // namespace quarnel::tsl::tslfuncs
