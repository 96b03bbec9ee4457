// The walk every consumer takes over a list its statements may grow, and
// the per-item step. Included by the consumers' files only.
#pragma once

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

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

// Visits the items of the list a group's statements run on, list[0],
// list[1] ..., reading the length again before each step. An item that
// statement i appends while the walk visits another is visited too, by the
// statements after i only: no statement visits what it appended (a copy
// would copy itself again), and as each generation of appended items starts
// further down the group, the walk ends. A list that shrinks ends the walk
// at its new end. The first error of visit ends the walk.
//
// visit(item, first, after): runs the statements from index `first` on,
// calling after(i) once statement i has run.
template <class List, class Visit>
Error WalkItems(const List& list, size_t statements, Visit&& visit) {
  const int original = list.Len();
  std::vector<size_t> starts;  // per appended item, in list order: the first statement to visit it
  int seen = original;
  auto after = [&](size_t i) {
    int n = list.Len();
    if (n < seen) {
      seen = std::max(n, original);
      starts.resize(static_cast<size_t>(seen - original));
    }
    for (; seen < n; ++seen) starts.push_back(i + 1);
  };
  for (int i = 0; i < list.Len(); ++i) {
    size_t first = 0;
    if (i >= original) {
      size_t j = static_cast<size_t>(i - original);
      first = j < starts.size() ? starts[j] : statements;
      if (first >= statements) continue;
    }
    if (Error err = visit(list.At(i), first, after)) return err;
  }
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

// The same, with the statements from `first` on (see WalkItems).
template <class K, class After>
Error RunItemFrom(const tsl::StatementSequence<K>& statements, const tsl::BoolExpr<K>& condition,
                  const quarnel::Context& ctx, K* tctx, size_t first, After&& after) {
  Result<bool> match = condition.Eval(ctx, tctx);
  if (!match.ok()) return match.error();
  if (!*match) return {};
  return statements.ExecuteFrom(ctx, tctx, first, after);
}

}  // namespace quarnel::transformprocessor::common::internal
