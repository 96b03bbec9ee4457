// The steps every condition builder of conditions.h takes. Included by the
// builders' files only, each for its own context.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/filter/expr/conditions.h"
#include "tsl/contexts/internal/ctxcommon/ctxcommon.h"

namespace quarnel::filter::expr::internal {

// A condition sequence as a BoolExpr.
template <class K>
class ConditionSequenceExpr final : public BoolExpr<K> {
 public:
  explicit ConditionSequenceExpr(tsl::ConditionSequence<K> seq) : seq_(std::move(seq)) {}
  Result<bool> Eval(const Context& ctx, K* tctx) const override { return seq_.Eval(ctx, tctx); }

 private:
  tsl::ConditionSequence<K> seq_;
};

template <class K>
using NewParserFunc = Result<tsl::Parser<K>> (*)(tsl::FactoryMap<K>, const component::TelemetrySettings&,
                                                 const tsl::ParserOptions&);

// The context's parser (its errors unchanged), the conditions parsed (their
// joined errors unchanged), the sequence with the error mode and logic "or".
template <class K>
Result<BoolExprPtr<K>> BuildConditions(NewParserFunc<K> new_parser, const std::vector<std::string>& conditions,
                                       const tsl::FactoryMap<K>& functions, const tsl::ErrorMode& error_mode,
                                       const component::TelemetrySettings& settings,
                                       const tsl::ParserOptions& parser_options) {
  Result<tsl::Parser<K>> parser = new_parser(functions, settings, parser_options);
  if (!parser.ok()) return parser.error();
  auto parsed = parser->ParseConditions(conditions);
  if (!parsed.ok()) return parsed.error();
  return BoolExprPtr<K>(std::make_shared<const ConditionSequenceExpr<K>>(
      tsl::ctxcommon::NewConditionSequence<K>(std::move(parsed).value(), settings, {.error_mode = error_mode})));
}

}  // namespace quarnel::filter::expr::internal
