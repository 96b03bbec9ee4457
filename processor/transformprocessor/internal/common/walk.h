// The walk every consumer takes over a list its statements may grow, and
// the per-item step. Included by the consumers' files only.
#pragma once

#include <atomic>
#include <string>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "tsl/bool_expr.h"
#include "tsl/statements.h"

namespace quarnel::transformprocessor::common::internal {

// Logs, once per group, that a walk left appended items unvisited.
class GrowthNote {
 public:
  GrowthNote(Logger logger, std::string context) : logger_(std::move(logger)), context_(std::move(context)) {}
  void Cut() const;

 private:
  Logger logger_;
  std::string context_;
  mutable std::atomic<bool> logged_{false};
};

// Visits list[0], list[1] ... reading the length again before each step:
// items that visiting one of the first Len() items appends are visited, items
// that visiting an appended item appends are not. A list that shrinks ends
// the walk at its new end. The first error of visit ends the walk.
template <class List, class Visit>
Error Walk(const List& list, const GrowthNote& note, Visit&& visit) {
  const int original = list.Len();
  int limit = original;
  for (int i = 0; i < limit && i < list.Len(); ++i) {
    if (Error err = visit(list.At(i))) return err;
    if (i < original) limit = list.Len();
  }
  if (list.Len() > limit) note.Cut();
  return {};
}

// The condition, then the statements when it holds; errors unchanged.
template <class K>
Error RunItem(const tsl::StatementSequence<K>& statements, const tsl::BoolExpr<K>& condition,
              const quarnel::Context& ctx, K* tctx) {
  Result<bool> match = condition.Eval(ctx, tctx);
  if (!match.ok()) return match.error();
  if (!*match) return {};
  return statements.Execute(ctx, tctx);
}

}  // namespace quarnel::transformprocessor::common::internal
