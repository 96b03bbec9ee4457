// Parse trees of the statement language: what the grammar makes of a
// statement, a condition or a value expression, and the visitor protocol by
// which later steps walk them.
//
// Every record is plain data held by its parent: an optional record field
// is a Box (an immutable, shared record that may be empty), a list field a
// vector. A `pos` field holds the position of the record's first token.
// Binding turns these trees into getters; nothing here evaluates anything.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tsl/internal/tslerror/position.h"
#include "tsl/operators.h"

namespace quarnel::tsl::grammar {

using tslerror::LexerPosition;

// An optional record, immutable once set. Trees never change after
// parsing, so copies share their subtrees: a copy costs O(1) whatever the
// depth of the tree (the parser hands out kept subtrees that way).
template <typename T>
class Box {
 public:
  template <typename... Args>
  const T& Emplace(Args&&... args) {
    p_ = std::make_shared<const T>(std::forward<Args>(args)...);
    return *p_;
  }
  void Reset() { p_.reset(); }

  explicit operator bool() const { return p_ != nullptr; }
  const T* get() const { return p_.get(); }
  const T& operator*() const { return *p_; }
  const T* operator->() const { return p_.get(); }

 private:
  std::shared_ptr<const T> p_;
};

// The operators of the language (tsl/operators.h), under the names the
// trees use.
using CompareOp = tsl::CompareOp;
// "eq", "ne", "lt", "lte", "gte", "gt"; "UNKNOWN OP!" for any other code.
std::string_view CompareOpString(CompareOp op);

using MathOp = tsl::MathOp;
// "+", "-", "*", "/"; "UNKNOWN OP!" for any other code.
std::string_view MathOpString(MathOp op);

struct Argument;
struct BooleanExpression;
struct Converter;
struct Editor;
struct Key;
struct MathExpression;
struct Value;

// An editor (lower-case name) or converter (upper-case name) call.
struct Call {
  LexerPosition pos;
  std::string function;
  std::vector<Argument> arguments;
  std::vector<Key> keys;
};
struct Editor : Call {};
struct Converter : Call {};

struct Field {
  LexerPosition pos;
  std::string name;
  std::vector<Key> keys;
};

// `context` is the first segment when a "." follows it (the grammar does
// not decide whether it names a context), else empty.
struct Path {
  LexerPosition pos;
  std::string context;
  std::vector<Field> fields;
};

struct MathExprLiteral {
  Box<Editor> editor;
  Box<Converter> converter;
  std::optional<double> float_value;
  std::optional<int64_t> int_value;
  Box<Path> path;
};

struct MathValue {
  LexerPosition pos;
  std::optional<MathOp> unary_op;
  Box<MathExprLiteral> literal;
  Box<MathExpression> sub_expression;
};

struct OpMultDivValue {
  MathOp op = MathOp::Mult;
  Box<MathValue> value;
};

struct AddSubTerm {
  Box<MathValue> left;
  std::vector<OpMultDivValue> right;
};

struct OpAddSubTerm {
  MathOp op = MathOp::Add;
  Box<AddSubTerm> term;
};

struct MathExpression {
  Box<AddSubTerm> left;
  std::vector<OpAddSubTerm> right;
};

// A key in brackets: a string, an integer or an arithmetic expression.
struct Key {
  LexerPosition pos;
  std::optional<std::string> string_value;
  std::optional<int64_t> int_value;
  Box<MathExpression> math_expression;
};

struct MapItem {
  std::optional<std::string> key;
  Box<Value> value;
};

struct MapValue {
  std::vector<MapItem> values;
};

struct List {
  std::vector<Value> values;
};

struct LocalIdentifierDecl {
  LexerPosition pos;
  std::string identifier;
  const std::string& Name() const { return identifier; }
  bool IsBlank() const { return identifier == "_"; }
};

struct LambdaBody {
  LexerPosition pos;
  Box<Value> value;
  Box<BooleanExpression> expr;
};

struct LambdaExpr {
  LexerPosition pos;
  std::vector<LocalIdentifierDecl> params;
  Box<LambdaBody> body;
};

// Exactly one alternative is set (none for the empty value that stands in
// an argument given as a bare function name).
struct Value {
  LexerPosition pos;
  std::optional<bool> is_nil;
  Box<MathExprLiteral> literal;
  Box<LambdaExpr> lambda;
  Box<MathExpression> math_expression;
  std::optional<std::vector<uint8_t>> bytes;
  std::optional<std::string> string_value;
  std::optional<bool> bool_value;
  std::optional<std::string> enum_symbol;
  Box<MapValue> map;
  Box<List> list;
};

// `name` is empty for a positional argument; `function_name` is set (and
// `value` empty) for a bare function name such as Sha256.
struct Argument {
  LexerPosition pos;
  std::string name;
  Box<Value> value;
  std::optional<std::string> function_name;
};

struct Comparison {
  Box<Value> left;
  CompareOp op = CompareOp::Eq;
  Box<Value> right;
};

struct ConstExpr {
  std::optional<bool> boolean;
  Box<Converter> converter;
};

struct BooleanValue {
  LexerPosition pos;
  std::optional<std::string> negation;  // "not" when present
  Box<Comparison> comparison;
  Box<ConstExpr> const_expr;
  Box<BooleanExpression> sub_expr;
};

struct OpAndBooleanValue {
  std::string op;  // "and"
  Box<BooleanValue> value;
};

struct Term {
  Box<BooleanValue> left;
  std::vector<OpAndBooleanValue> right;
};

struct OpOrTerm {
  std::string op;  // "or"
  Box<Term> term;
};

struct BooleanExpression {
  Box<Term> left;
  std::vector<OpOrTerm> right;
};

// A statement: an editor call (or, rejected by the checks after parsing, a
// converter call) and an optional where clause. `editor` is empty (an
// editor with no name) when the statement is a converter call.
struct ParsedStatement {
  Editor editor;
  Box<Converter> converter;
  Box<BooleanExpression> where_clause;
};

// Walks parse trees. Each Visit is called as the walk reaches a record of
// that type; the default does nothing.
class GrammarVisitor {
 public:
  virtual ~GrammarVisitor() = default;
  virtual void VisitConverter(const Converter&) {}
  virtual void VisitEditor(const Editor&) {}
  virtual void VisitLambdaBody(const LambdaBody&) {}
  virtual void VisitMathExprLiteral(const MathExprLiteral&) {}
  virtual void VisitPath(const Path&) {}
  virtual void VisitValue(const Value&) {}
};

// A visitor that also tracks which lambda parameters are in scope: the walk
// pushes a lambda's parameters before its body and pops them after.
class LocalIdentifierScopeVisitor {
 public:
  virtual ~LocalIdentifierScopeVisitor() = default;
  virtual void PopLocalIdentifiers() = 0;
  virtual void PushLocalIdentifiers(const std::vector<LocalIdentifierDecl>& ids) = 0;
};

// The walks: depth first, left to right. An editor's keys are not walked; a
// converter's are, after its arguments.
void Accept(const Editor& e, GrammarVisitor& v);
void Accept(const Converter& c, GrammarVisitor& v);
void Accept(const Value& val, GrammarVisitor& v);
void Accept(const Path& p, GrammarVisitor& v);
void Accept(const Key& k, GrammarVisitor& v);
void Accept(const MathExprLiteral& l, GrammarVisitor& v);
void Accept(const MathValue& m, GrammarVisitor& v);
void Accept(const AddSubTerm& t, GrammarVisitor& v);
void Accept(const MathExpression& m, GrammarVisitor& v);
void Accept(const BooleanExpression& b, GrammarVisitor& v);
void Accept(const Term& t, GrammarVisitor& v);
void Accept(const BooleanValue& b, GrammarVisitor& v);
void Accept(const Comparison& c, GrammarVisitor& v);
void Accept(const LambdaBody& b, GrammarVisitor& v);
// A statement: its editor, then its where clause.
void Accept(const ParsedStatement& s, GrammarVisitor& v);

// Keys as text: each key in brackets, an integer in decimal, a string
// without its quotes, an arithmetic key empty: `["a"][0]` gives [a][0].
std::string BuildOriginalKeysText(const std::vector<Key>& keys);

}  // namespace quarnel::tsl::grammar
