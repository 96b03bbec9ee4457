// What parsing produces and what runs it: a Statement (an editor call and
// its where condition), a Condition, a ValueExpression, and the sequences
// that run statements or conditions with an error mode.
//
//   StatementSequence<K> seq(statements, logger, ErrorMode::kIgnore);
//   Error err = seq.Execute(ctx, &tctx);
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "tsl/bool_expr.h"
#include "tsl/debug_marshal.h"
#include "tsl/functions.h"
#include "tsl/getter.h"

namespace quarnel::tsl {

// "ignore": log a failure and go on; "silent": go on; "propagate": stop and
// return it. Any other text set directly behaves as "silent".
struct ErrorMode {
  static constexpr std::string_view kIgnore = "ignore";
  static constexpr std::string_view kSilent = "silent";
  static constexpr std::string_view kPropagate = "propagate";
  // A sequence built without a mode therefore stops at its first error.
  std::string value{kPropagate};
  // Lower-cases text; fails with "unknown error mode %v" and keeps the value.
  Error UnmarshalText(std::string_view text);
};

// "or" or "and".
struct LogicOperation {
  static constexpr std::string_view kOr = "or";
  static constexpr std::string_view kAnd = "and";
  std::string value{kOr};
  Error UnmarshalText(std::string_view text);
};

// A failed condition leaves matched false with error set; a failed function leaves matched true
// with error set. The value is filled only when the function succeeded, so a nil value alone does
// not tell whether it ran.
template <class K>
struct StatementResult {
  Val value;
  bool matched = false;
  Error error;
};

template <class K>
class Statement {
 public:
  Statement(Expr<K> fn, BoolExprPtr<K> cond, std::string text, Logger logger)
      : function_(std::move(fn)),
        condition_(std::move(cond)),
        orig_text_(std::move(text)),
        logger_(std::move(logger)) {}

  // Runs the function when the condition holds.
  StatementResult<K> Execute(const Context& ctx, K* tctx) const {
    StatementResult<K> out;
    // The condition is evaluated first; when it is false or fails, the function is not run and the
    // context sees none of its effects.
    Result<bool> m = condition_->Eval(ctx, tctx);
    if (!m.ok()) {
      out.error = m.error();
    } else if (*m) {
      // Set before the function runs, so that its failure is still reported as a match.
      out.matched = true;
      Result<Val> v = function_.Eval(ctx, tctx);
      if (v.ok()) {
        out.value = std::move(*v);
      } else {
        out.error = v.error();
      }
    }
    // Logs after the function, so the entry shows the context as the function left it. Failed
    // statements are logged too, and a failed condition counts as not matched.
    if (logger_.Enabled(Level::Debug)) LogAfter(tctx, m.ok() && *m);
    return out;
  }
  const std::string& Text() const { return orig_text_; }

 private:
  void LogAfter(K* tctx, bool matched) const {
    // Check can still decline the entry after Enabled said yes; the fields are built only once
    // there is an entry to write.
    if (auto ce = logger_.Check(Level::Debug, "TransformContext after statement execution")) {
      Fields fields{{"statement", orig_text_}, {"condition matched", matched}};
      AddInlineFields(fields, TransformContextMarshaler<K>(tctx));
      ce->Write(fields);
    }
  }

  Expr<K> function_;
  BoolExprPtr<K> condition_;
  std::string orig_text_;
  Logger logger_;
};

// Eval passes the result on unlogged; ConditionSequence does the logging and handles errors by its
// mode.
template <class K>
class Condition {
 public:
  Condition(BoolExprPtr<K> cond, std::string text, Logger logger)
      : condition_(std::move(cond)), orig_text_(std::move(text)), logger_(std::move(logger)) {}
  Result<bool> Eval(const Context& ctx, K* tctx) const { return condition_->Eval(ctx, tctx); }
  const std::string& Text() const { return orig_text_; }

 private:
  BoolExprPtr<K> condition_;
  std::string orig_text_;
  Logger logger_;
};

// Pairs a getter with the text it came from; errors reach the caller unchanged.
template <class K>
class ValueExpression {
 public:
  ValueExpression(GetterPtr<K> g, std::string text) : getter_(std::move(g)), orig_text_(std::move(text)) {}
  Result<Val> Eval(const Context& ctx, K* tctx) const { return getter_->Get(ctx, tctx); }
  const std::string& Text() const { return orig_text_; }

 private:
  GetterPtr<K> getter_;
  std::string orig_text_;
};

// Runs shared, immutable statements in order on one context, so each sees what the earlier ones
// changed. A statement whose condition is false does not stop the sequence.
template <class K>
class StatementSequence {
 public:
  StatementSequence(std::vector<std::shared_ptr<const Statement<K>>> statements, Logger logger,
                    ErrorMode mode = ErrorMode())
      : statements_(std::move(statements)), logger_(std::move(logger)), mode_(std::move(mode)) {}

  Error Execute(const Context& ctx, K* tctx) const {
    return ExecuteFrom(ctx, tctx, 0, [](size_t) {});
  }

  // The statements from index `first` on; `after(i)` follows statement i
  // unless its error ended the sequence.
  template <class After>
  Error ExecuteFrom(const Context& ctx, K* tctx, size_t first, After&& after) const {
    if (logger_.Enabled(Level::Debug)) {
      if (auto ce = logger_.Check(Level::Debug, "initial TransformContext before executing StatementSequence")) {
        ce->Write({ObjectField("TransformContext", ContextObject<K>(tctx))});
      }
    }
    // A first at or past the end runs nothing and returns no error.
    for (size_t i = first; i < statements_.size(); ++i) {
      const auto& s = statements_[i];
      StatementResult<K> r = s->Execute(ctx, tctx);
      if (r.error) {
        // Returns before after(i), so the hook is not called for the statement that ended the run.
        if (mode_.value == ErrorMode::kPropagate) {
          return Errorf("failed to execute statement: {}, {}", s->Text(), r.error);
        }
        if (mode_.value == ErrorMode::kIgnore) {
          logger_.Warn("failed to execute statement", {ErrorField(r.error), {"statement", s->Text()}});
        }
      }
      // Reached also for unmatched statements and, outside propagate mode, for failed ones.
      after(i);
    }
    return {};
  }

  size_t Size() const { return statements_.size(); }

 private:
  std::vector<std::shared_ptr<const Statement<K>>> statements_;
  Logger logger_;
  ErrorMode mode_;
};

// Combines conditions with short-circuiting: "or" stops at the first true, "and" at the first
// false. An empty sequence gives false under both.
template <class K>
class ConditionSequence {
 public:
  ConditionSequence(std::vector<std::shared_ptr<const Condition<K>>> conditions, Logger logger,
                    ErrorMode mode = ErrorMode(), LogicOperation op = LogicOperation())
      : conditions_(std::move(conditions)), logger_(std::move(logger)), mode_(std::move(mode)), op_(std::move(op)) {}

  Result<bool> Eval(const Context& ctx, K* tctx) const {
    bool any = false;
    bool is_and = op_.value == LogicOperation::kAnd;
    bool is_or = op_.value == LogicOperation::kOr;
    for (const auto& c : conditions_) {
      Result<bool> r = c->Eval(ctx, tctx);
      // Logged before the error handling, so failing conditions appear as well, with match false.
      if (logger_.Enabled(Level::Debug)) {
        if (auto ce = logger_.Check(Level::Debug, "condition evaluation result")) {
          Fields fields{{"condition", c->Text()}, {"match", r.ok() && *r}};
          AddInlineFields(fields, TransformContextMarshaler<K>(tctx));
          ce->Write(fields);
        }
      }
      if (!r.ok()) {
        if (mode_.value == ErrorMode::kPropagate) {
          return Errorf("failed to eval condition: {}, {}", c->Text(), r.error());
        }
        if (mode_.value == ErrorMode::kIgnore) {
          logger_.Warn("failed to eval condition", {ErrorField(r.error()), {"condition", c->Text()}});
        }
        // A skipped failure counts neither as true nor as false. Under "and", a failure followed
        // by a true gives true, while failures alone give false because any was never set.
        continue;
      }
      if (*r) {
        if (is_or) return true;
        any = true;
      } else if (is_and) {
        return false;
      }
    }
    // An "or" that gets here found no true condition, so it gives false; an "and" needs at least
    // one.
    return is_and && any;
  }

 private:
  std::vector<std::shared_ptr<const Condition<K>>> conditions_;
  Logger logger_;
  ErrorMode mode_;
  LogicOperation op_;
};

}  // namespace quarnel::tsl
