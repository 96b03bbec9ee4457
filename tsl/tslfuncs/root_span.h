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

// What each function here does, with an example the statement reference
// (docs/components/statements.md) shows and its test runs.
inline constexpr FunctionDoc kRootSpanDocs[] = {
    {"IsRootSpan", "Whether the span has no parent.", "IsRootSpan()", "true"},
};

}  // namespace quarnel::tsl::tslfuncs
