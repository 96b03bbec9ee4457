// Operator tables, the tree walks and the grammar's checks after parsing.
#include "tsl/grammar.h"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "tsl/grammar_parser.h"
#include "tsl/internal/tslerror/tslerror.h"

namespace quarnel::tsl::grammar {
namespace {

// Turns operator texts into codes and back, walks parse trees for a visitor, and reports trees
// that the grammar accepts but the language forbids. The Accept overloads call one another down
// the tree; where the visitor has a Visit for a record, it is called before the record's children
// are walked. The CheckForCustomError overloads run such a walk with a visitor that gathers
// failures, and Join then packs them into one error, or an empty one when there are none.
struct CompareEntry {
  std::string_view text;
  CompareOp op;
};
constexpr std::array<CompareEntry, 6> kComparisonOperatorCodes = {{
    {"==", CompareOp::Eq},
    {"!=", CompareOp::Ne},
    {"<", CompareOp::Lt},
    {"<=", CompareOp::Lte},
    {">", CompareOp::Gt},
    {">=", CompareOp::Gte},
}};

struct MathEntry {
  std::string_view text;
  MathOp op;
};
constexpr std::array<MathEntry, 4> kArithmeticOperatorCodes = {{
    {"+", MathOp::Add},
    {"-", MathOp::Sub},
    {"*", MathOp::Mult},
    {"/", MathOp::Div},
}};

}  // namespace

// The captures of the operator tokens look their texts up here.
std::optional<CompareOp> LookupCompareOp(std::string_view text) {
  // Whole texts are compared, so "<" standing before "<=" in the table does no harm: "<=" fails
  // against the third entry and matches the fourth.
  for (const CompareEntry& e : kComparisonOperatorCodes) {
    if (e.text == text) return e.op;
  }
  return std::nullopt;
}

std::optional<MathOp> LookupMathOp(std::string_view text) {
  for (const MathEntry& e : kArithmeticOperatorCodes) {
    if (e.text == text) return e.op;
  }
  return std::nullopt;
}

// These words do not go back through LookupCompareOp, which knows the symbols: Lte gives "lte",
// while the table holds "<=".
std::string_view CompareOpString(CompareOp op) {
  switch (op) {
    case CompareOp::Eq: return "eq";
    case CompareOp::Ne: return "ne";
    case CompareOp::Lt: return "lt";
    case CompareOp::Lte: return "lte";
    case CompareOp::Gte: return "gte";
    case CompareOp::Gt: return "gt";
  }
  return "UNKNOWN OP!";
}

std::string_view MathOpString(MathOp op) {
  switch (op) {
    case MathOp::Add: return "+";
    case MathOp::Sub: return "-";
    case MathOp::Mult: return "*";
    case MathOp::Div: return "/";
  }
  return "UNKNOWN OP!";
}

// The walk does not enter an editor's keys, so a visitor that cares about them must read them in
// VisitEditor, as GrammarCustomErrorsVisitor does.
void Accept(const Editor& e, GrammarVisitor& v) {
  v.VisitEditor(e);
  for (const Argument& a : e.arguments) {
    if (a.value) Accept(*a.value, v);
  }
}

void Accept(const Converter& c, GrammarVisitor& v) {
  v.VisitConverter(c);
  for (const Argument& a : c.arguments) {
    if (a.value) Accept(*a.value, v);
  }
  for (const Key& k : c.keys) Accept(k, v);
}

void Accept(const Value& val, GrammarVisitor& v) {
  v.VisitValue(val);
  LocalIdentifierScopeVisitor* scope = nullptr;
  if (val.lambda) {
    // Scope tracking is optional: the cast gives null for a visitor that does not also implement
    // LocalIdentifierScopeVisitor, and then neither push nor pop happens. VisitValue has already
    // run, so it sees the lambda before its parameters are in scope.
    scope = dynamic_cast<LocalIdentifierScopeVisitor*>(&v);
    if (scope) scope->PushLocalIdentifiers(val.lambda->params);
    if (val.lambda->body) Accept(*val.lambda->body, v);
  }
  if (val.literal) Accept(*val.literal, v);
  if (val.math_expression) Accept(*val.math_expression, v);
  if (val.map) {
    for (const MapItem& item : val.map->values) {
      if (item.value) Accept(*item.value, v);
    }
  }
  if (val.list) {
    for (const Value& elem : val.list->values) Accept(elem, v);
  }
  // Pops exactly when the lambda above pushed, even for an empty parameter list. Nested lambdas
  // thus unwind in reverse: with (a) => Filter(y, (b) => b), b leaves before a.
  if (scope) scope->PopLocalIdentifiers();
}

void Accept(const Path& p, GrammarVisitor& v) {
  v.VisitPath(p);
  for (const Field& f : p.fields) {
    for (const Key& k : f.keys) Accept(k, v);
  }
}

// String and integer keys have no children, and no Visit exists for a key. Only an arithmetic key
// leads further, for instance to a converter called inside the brackets.
void Accept(const Key& k, GrammarVisitor& v) {
  if (k.math_expression) Accept(*k.math_expression, v);
}

void Accept(const MathExprLiteral& l, GrammarVisitor& v) {
  // An editor inside an expression is seen twice, here through its literal and then in
  // VisitEditor. If it also has keys, GrammarCustomErrorsVisitor records two failures, the name
  // first.
  v.VisitMathExprLiteral(l);
  if (l.path) Accept(*l.path, v);
  if (l.editor) Accept(*l.editor, v);
  if (l.converter) Accept(*l.converter, v);
}

void Accept(const MathValue& m, GrammarVisitor& v) {
  if (m.literal) Accept(*m.literal, v);
  if (m.sub_expression) Accept(*m.sub_expression, v);
}

void Accept(const AddSubTerm& t, GrammarVisitor& v) {
  if (t.left) Accept(*t.left, v);
  for (const OpMultDivValue& r : t.right) {
    if (r.value) Accept(*r.value, v);
  }
}

void Accept(const MathExpression& m, GrammarVisitor& v) {
  if (m.left) Accept(*m.left, v);
  for (const OpAddSubTerm& r : m.right) {
    if (r.term) Accept(*r.term, v);
  }
}

void Accept(const BooleanExpression& b, GrammarVisitor& v) {
  if (b.left) Accept(*b.left, v);
  for (const OpOrTerm& r : b.right) {
    if (r.term) Accept(*r.term, v);
  }
}

void Accept(const Term& t, GrammarVisitor& v) {
  if (t.left) Accept(*t.left, v);
  for (const OpAndBooleanValue& r : t.right) {
    if (r.value) Accept(*r.value, v);
  }
}

void Accept(const BooleanValue& b, GrammarVisitor& v) {
  if (b.comparison) Accept(*b.comparison, v);
  if (b.const_expr && b.const_expr->converter) Accept(*b.const_expr->converter, v);
  if (b.sub_expr) Accept(*b.sub_expr, v);
}

void Accept(const Comparison& c, GrammarVisitor& v) {
  if (c.left) Accept(*c.left, v);
  if (c.right) Accept(*c.right, v);
}

void Accept(const LambdaBody& b, GrammarVisitor& v) {
  v.VisitLambdaBody(b);
  if (b.expr) Accept(*b.expr, v);
  if (b.value) Accept(*b.value, v);
}

void Accept(const ParsedStatement& s, GrammarVisitor& v) {
  // For a converter call this visits the empty editor, so VisitEditor must cope with an empty
  // name. The converter itself is not walked.
  Accept(s.editor, v);
  if (s.where_clause) Accept(*s.where_clause, v);
}

std::string BuildOriginalKeysText(const std::vector<Key>& keys) {
  std::string out;
  for (const Key& k : keys) {
    out += '[';
    if (k.int_value) {
      out += std::to_string(*k.int_value);
    } else if (k.string_value) {
      out += *k.string_value;
    }
    out += ']';
  }
  return out;
}

namespace {

// Collects the failures of the checks, in walk order.
class GrammarCustomErrorsVisitor final : public GrammarVisitor {
 public:
  void VisitEditor(const Editor& e) override {
    if (e.keys.empty()) return;
    Add(tslerror::Errorf(e.keys.front().pos, "only paths and converters may be indexed, not editors, but got {}{}",
                         e.function, BuildOriginalKeysText(e.keys)));
  }
  void VisitMathExprLiteral(const MathExprLiteral& l) override {
    if (!l.editor) return;
    Add(tslerror::Errorf(l.editor->pos, "converter names must start with an uppercase letter but got '{}'",
                         l.editor->function));
  }
  void VisitLambdaBody(const LambdaBody& b) override {
    // Looks only at the body's direct value. (a) => (b) => b is refused, but a lambda that is an
    // argument of a converter in the body passes.
    if (b.value && b.value->lambda)
      Add(tslerror::Errorf(b.pos, "lambda body cannot result into another lambda expression"));
  }

  void Add(Error e) { errs_.push_back(std::move(e)); }
  // Moves the failures out, so it is called once, after the walk. A single failure is wrapped as
  // well; FormatParseError takes it out again.
  Error Join() {
    if (errs_.empty()) return {};
    return Error::Make<GrammarCustomError>(std::move(errs_));
  }

 private:
  std::vector<Error> errs_;
};

}  // namespace

std::string GrammarCustomError::Message() const {
  std::string out;
  for (size_t i = 0; i < errs_.size(); ++i) {
    if (i > 0) out += "; ";
    out += errs_[i].Message();
  }
  return out;
}

Error CheckForCustomError(const ParsedStatement& s) {
  GrammarCustomErrorsVisitor v;
  // Added before the walks, so it comes first. The converter's arguments stay unchecked but the
  // where clause does not: Keep(foo(1)) where bar(2) == 1 reports Keep and bar, not foo.
  if (s.converter) {
    v.Add(tslerror::Errorf(s.converter->pos, "editor names must start with a lowercase letter but got '{}'",
                           s.converter->function));
  }
  Accept(s.editor, v);
  if (s.where_clause) Accept(*s.where_clause, v);
  return v.Join();
}

Error CheckForCustomError(const BooleanExpression& b) {
  GrammarCustomErrorsVisitor v;
  Accept(b, v);
  return v.Join();
}

Error CheckForCustomError(const Value& val) {
  GrammarCustomErrorsVisitor v;
  Accept(val, v);
  return v.Join();
}

}  // namespace quarnel::tsl::grammar
