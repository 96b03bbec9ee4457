// The statement language's machinery for one transform-context type, made
// once: every file that parses or runs statements for a context would
// otherwise instantiate the parser, the binding code, the statements and
// their sequences again.
//
// In the context's header, after the context type, at global namespace
// scope:
//
//   QUARNEL_TSL_EXTERN_CONTEXT(quarnel::tsl::tsllog::TransformContext)
//
// and in one .cc file of the context (which includes this header after the
// context's header):
//
//   QUARNEL_TSL_INSTANTIATE_CONTEXT(quarnel::tsl::tsllog::TransformContext)
//
// The files that include the context's header then compile the calls only;
// the code is in the context's library. The set below is what a context's
// users reach: parsing, the parse context, statements, conditions, value
// expressions and their sequences, the path records, the get-setters and
// typed getters that binding makes, and the lambda records.
#pragma once

#include "tsl/internal/lambda/lambda.h"
#include "tsl/parser.h"
#include "tsl/statements.h"
#include "tsl/typed_getter.h"

// prefix is `extern` or empty.
#define QUARNEL_TSL_CONTEXT_TEMPLATES(prefix, K)                            \
  prefix template class ::quarnel::tsl::Parser<K>;                          \
  prefix template class ::quarnel::tsl::ParseContext<K>;                    \
  prefix template class ::quarnel::tsl::Statement<K>;                       \
  prefix template class ::quarnel::tsl::Condition<K>;                       \
  prefix template class ::quarnel::tsl::ValueExpression<K>;                 \
  prefix template class ::quarnel::tsl::StatementSequence<K>;               \
  prefix template class ::quarnel::tsl::ConditionSequence<K>;               \
  prefix template class ::quarnel::tsl::BasePath<K>;                        \
  prefix template class ::quarnel::tsl::BaseKey<K>;                         \
  prefix template class ::quarnel::tsl::StandardGetSetter<K>;               \
  prefix template class ::quarnel::tsl::StandardPMapGetSetter<K>;           \
  prefix template class ::quarnel::tsl::StandardPSliceGetSetter<K>;         \
  prefix template class ::quarnel::tsl::StandardFunctionGetter<K>;          \
  prefix template class ::quarnel::tsl::Expr<K>;                            \
  prefix template class ::quarnel::tsl::internal::ExprGetter<K>;            \
  prefix template class ::quarnel::tsl::internal::ListGetter<K>;            \
  prefix template class ::quarnel::tsl::internal::MapGetter<K>;             \
  prefix template class ::quarnel::tsl::internal::LocalIdentifierGetter<K>; \
  prefix template class ::quarnel::tsl::lambda::LambdaExpression<K>;        \
  prefix template class ::quarnel::tsl::lambda::LambdaActivation<K>

#define QUARNEL_TSL_EXTERN_CONTEXT(K) QUARNEL_TSL_CONTEXT_TEMPLATES(extern, K)
#define QUARNEL_TSL_INSTANTIATE_CONTEXT(K) QUARNEL_TSL_CONTEXT_TEMPLATES(, K)
