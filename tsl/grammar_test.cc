/*
 * Runs the lexer, the string decoder, the parser and the tree walk on short texts and compares
 * tokens, tree shapes and error messages with expected ones. The lexer comes first because the
 * later trees follow from how it splits names, numbers and signs. Parser tests assert that a
 * Result is ok before they dereference it, so a failed parse ends that test with a message and not
 * with an invalid access. Tests share no state, only the small builders that render tokens or
 * generate nested input. The last test guards the cost of parsing and the depth limit.
 */
#include "tsl/grammar_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarnel::tsl::grammar {
namespace {

// Renders tokens as "Name:value" joined by spaces, and a lexer failure as "error: " plus its
// message, so one table can hold both outcomes. Values of String tokens appear without quotes and
// with escapes decoded.
std::string Types(std::string_view text) {
  auto tokens = Lex(text);
  if (!tokens.ok()) return "error: " + tokens.error().Message();
  std::string out;
  for (const Token& t : *tokens) {
    if (t.type == TokenType::Eof) break;
    if (!out.empty()) out += ' ';
    out += std::string(TokenTypeName(t.type)) + ":" + t.value;
  }
  return out;
}

TEST(Lexer, RulesInOrder) {
  struct Case {
    std::string text;
    std::string tokens;
  };
  // Rule order and the exact patterns decide these. "0x" has no hex digit for Bytes, so Int takes
  // the 0. "1e5" has no dot, so Float fails and it splits into 1 and e5. Matching starts afresh
  // after each token: once X is taken, "or(" counts as a whole word and becomes OpOr. "trueish"
  // stays Lowercase because no word ends after "true". "_x" fits no rule, since names start with a
  // letter.
  const Case cases[] = {
      {"0x1F", "Bytes:0x1F"},
      {"0x", "Int:0 Lowercase:x"},
      {"1.5 1. .5 1.e5 1e5", "Float:1.5 Float:1. Float:.5 Float:1.e5 Int:1 Lowercase:e5"},
      {"<= >= < > == != => =",
       "OpComparison:<= OpComparison:>= OpComparison:< OpComparison:> OpComparison:== "
       "OpComparison:!= LambdaArrow:=> Equal:="},
      {"nil not or and true false", "Nil:nil OpNot:not OpOr:or OpAnd:and Boolean:true Boolean:false"},
      {"nil_x android trueish", "Lowercase:nil_x Lowercase:android Lowercase:trueish"},
      {"IsMatch", "Uppercase:I Lowercase:s Uppercase:M Lowercase:atch"},
      {"Xor(1)", "Uppercase:X OpOr:or LParen:( Int:1 RParen:)"},
      {"1nil", "Int:1 Nil:nil"},
      {"_ (_)", "Underscore:_ LParen:( Underscore:_ RParen:)"},
      {"SPAN_KIND_2 a_b9", "Uppercase:SPAN_KIND_2 Lowercase:a_b9"},
      {"a.b[0]{:}-+*/",
       "Lowercase:a Punct:. Lowercase:b Punct:[ Int:0 Punct:] LBrace:{ Colon:: RBrace:} "
       "OpAddSub:- OpAddSub:+ OpMultDiv:* OpMultDiv:/"},
      {" \t\r\n\f x", "Lowercase:x"},
      {"\"a\\\"b\"", "String:a\"b"},
      {"_x", "error: 1:1: lexer: invalid input text \"_x\""},
      {"a\vb", "error: 1:2: lexer: invalid input text \"\\vb\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Types(c.text), c.tokens);
  }
}

TEST(Lexer, PositionsCountCharactersAndLines) {
  auto tokens = Lex("\xc3\xa9t\xc3\xa9 == 1\n  and\r\nx");
  ASSERT_FALSE(tokens.ok());  // é is no token
  // Inside quotes the same characters are accepted, and they make byte offsets and columns drift
  // apart.
  auto ok = Lex("\"\xc3\xa9t\xc3\xa9\" == 1\n  and\nx");
  ASSERT_TRUE(ok.ok());
  std::vector<std::vector<int64_t>> got;
  for (const Token& t : *ok) got.push_back({t.pos.offset, t.pos.line, t.pos.column});
  // Each triple is offset, line, column. The literal takes 7 bytes but 5 characters, so after one
  // space "==" is at offset 8 but column 7. A newline restarts the column at 1, and the final
  // triple is Eof, just past the x.
  std::vector<std::vector<int64_t>> want = {{0, 1, 1}, {8, 1, 7}, {11, 1, 10}, {15, 2, 3}, {19, 3, 1}, {20, 3, 2}};
  EXPECT_EQ(got, want);
}

TEST(Lexer, Unquote) {
  struct Case {
    std::string literal;
    std::string want;  // "!" for invalid
  };
  const Case cases[] = {
      {R"("tab\there")", "tab\there"},
      {R"("\a\b\f\n\r\t\v\\\"")", "\a\b\f\n\r\t\v\\\""},
      {R"("\101\x41\u0041\U00000041")", "AAAA"},
      {R"("\377\xff")", "\xc3\xbf\xc3\xbf"},
      {R"("\u20ac\U0001F600")", "\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"\"\xff\"", "\xef\xbf\xbd"},
      {"\"a\nb\"", "a\nb"},
      {R"("\400")", "!"},
      {R"("\18")", "!"},
      {R"("\x4")", "!"},
      {R"("\uD800")", "!"},
      {R"("\U00110000")", "!"},
      {R"("\'")", "!"},
      {R"("\q")", "!"},
      {R"("abc)", "!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    auto got = Unquote(c.literal);
    if (c.want == "!") {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), "invalid syntax");
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(Parser, StatementShapes) {
  auto s = ParseStatement(R"(set(attributes["x"], "y") where not true or false)");
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(s->editor.function, "set");
  EXPECT_FALSE(s->converter);
  ASSERT_EQ(s->editor.arguments.size(), 2u);
  const Value& target = *s->editor.arguments[0].value;
  ASSERT_TRUE(target.literal && target.literal->path);
  const Path& p = *target.literal->path;
  EXPECT_EQ(p.context, "");
  ASSERT_EQ(p.fields.size(), 1u);
  EXPECT_EQ(p.fields[0].name, "attributes");
  ASSERT_EQ(p.fields[0].keys.size(), 1u);
  EXPECT_EQ(p.fields[0].keys[0].string_value, "x");
  // The key's position is that of its opening bracket: "set(" fills columns 1 to 4 and
  // "attributes" 5 to 14.
  EXPECT_EQ(p.fields[0].keys[0].pos.column, 15);
  EXPECT_EQ(s->editor.arguments[1].value->string_value, "y");
  // (not true) or false: a flat list of two terms.
  ASSERT_TRUE(s->where_clause);
  const BooleanExpression& w = *s->where_clause;
  ASSERT_EQ(w.right.size(), 1u);
  EXPECT_EQ(w.left->left->negation, "not");
  EXPECT_EQ(w.left->left->const_expr->boolean, true);
  EXPECT_EQ(w.right[0].op, "or");
  EXPECT_EQ(w.right[0].term->left->const_expr->boolean, false);

  // White space is dropped and a mixed-case name is joined from several tokens, so "Is Match"
  // reads as the single name IsMatch. It then fails because an editor name must start in
  // lowercase.
  auto conv = ParseStatement("Is Match(x)");
  ASSERT_FALSE(conv.ok());
  EXPECT_NE(conv.error().Message().find("but got 'IsMatch'"), std::string::npos);
}

TEST(Parser, ArgumentsPathsAndLiterals) {
  auto s = ParseStatement(R"(keepKeys(name = res.attributes["a"][0], Sha256, SPAN_KIND_SERVER, 010, 0xabCD, nil, )"
                          R"({"a": 1 "b": [1, 2.5]}, (x, _) => x))");
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(s->editor.function, "keepKeys");
  const std::vector<Argument>& a = s->editor.arguments;
  ASSERT_EQ(a.size(), 8u);
  EXPECT_EQ(a[0].name, "name");
  const Path& p = *a[0].value->literal->path;
  EXPECT_EQ(p.context, "res");
  ASSERT_EQ(p.fields.size(), 1u);
  EXPECT_EQ(BuildOriginalKeysText(p.fields[0].keys), "[a][0]");
  // A mixed-case name without parentheses is a function name, while the all-uppercase name below
  // becomes an enum symbol.
  EXPECT_EQ(a[1].function_name, "Sha256");
  ASSERT_TRUE(a[1].value);  // present, nothing set
  EXPECT_FALSE(a[1].value->literal || a[1].value->enum_symbol);
  EXPECT_EQ(a[2].value->enum_symbol, "SPAN_KIND_SERVER");
  // A leading zero makes the integer octal, so 010 is 8.
  EXPECT_EQ(a[3].value->literal->int_value, 8);
  EXPECT_EQ(a[4].value->bytes, (std::vector<uint8_t>{0xAB, 0xCD}));
  EXPECT_EQ(a[5].value->is_nil, true);
  const MapValue& m = *a[6].value->map;
  // Both entries are present although the text has no comma between them.
  ASSERT_EQ(m.values.size(), 2u);
  EXPECT_EQ(m.values[1].key, "b");
  ASSERT_EQ(m.values[1].value->list->values.size(), 2u);
  EXPECT_EQ(m.values[1].value->list->values[1].literal->float_value, 2.5);
  const LambdaExpr& l = *a[7].value->lambda;
  ASSERT_EQ(l.params.size(), 2u);
  EXPECT_FALSE(l.params[0].IsBlank());
  EXPECT_TRUE(l.params[1].IsBlank());
  EXPECT_TRUE(l.body->value);
}

TEST(Parser, ValueAlternatives) {
  // A literal followed by an arithmetic operator is an arithmetic
  // expression; a sign makes one too.
  struct Case {
    std::string text;
    bool literal;
  };
  // Int tokens carry no sign, so "-1" is an operator followed by a number and ends up as
  // arithmetic, with or without a space.
  for (const Case& c : {Case{"1", true}, Case{"-1", false}, Case{"- 1", false}, Case{"1 + 2", false},
                        Case{"Len(x) * 2", false}, Case{"a.b", true}}) {
    SCOPED_TRACE(c.text);
    auto v = ParseValueExpression(c.text);
    ASSERT_TRUE(v.ok()) << v.error().Message();
    EXPECT_EQ(static_cast<bool>(v->literal), c.literal);
    EXPECT_EQ(static_cast<bool>(v->math_expression), !c.literal);
  }
  // * binds tighter than +; chains are flat.
  auto m = ParseValueExpression("1 + 2 * 3 - 4");
  ASSERT_TRUE(m.ok());
  const MathExpression& e = *m->math_expression;
  // The 1 is the left operand; the right side holds "+ (2 * 3)" and then "- 4". Code that
  // evaluates this list must go from left to right for subtraction to come out right.
  ASSERT_EQ(e.right.size(), 2u);
  EXPECT_EQ(e.right[0].op, MathOp::Add);
  EXPECT_EQ(e.right[0].term->right.size(), 1u);
  EXPECT_EQ(e.right[0].term->right[0].op, MathOp::Mult);
  EXPECT_EQ(e.right[1].op, MathOp::Sub);
  // Keys: a literal integer key takes the integer alternative; a sign makes
  // an arithmetic key.
  for (std::string_view text : {"attributes[Len(x) - 1]", "attributes[-1]"}) {
    auto k = ParseValueExpression(text);
    ASSERT_TRUE(k.ok()) << text;
    EXPECT_TRUE(k->literal->path->fields[0].keys[0].math_expression);
  }
  // The integer alternative takes the first 1 as the whole key, and the "+" then stands where the
  // closing bracket is needed.
  EXPECT_FALSE(ParseValueExpression("attributes[1 + 1]").ok());
  // Map keys must be quoted strings; a trailing comma, as in the next case, is accepted.
  EXPECT_FALSE(ParseValueExpression("{a: 1}").ok());
  EXPECT_TRUE(ParseValueExpression(R"({"a": 1,})").ok());
  // The lambda body is a condition when the value is followed by a
  // comparison or a logical operator.
  auto lam = ParseValueExpression("(x) => x > 1 and true");
  ASSERT_TRUE(lam.ok()) << lam.error().Message();
  EXPECT_TRUE(lam->lambda->body->expr);
  EXPECT_FALSE(lam->lambda->body->value);
}

TEST(Parser, OperatorCodes) {
  const std::pair<std::string, CompareOp> cases[] = {{"==", CompareOp::Eq}, {"!=", CompareOp::Ne},
                                                     {"<", CompareOp::Lt},  {"<=", CompareOp::Lte},
                                                     {">", CompareOp::Gt},  {">=", CompareOp::Gte}};
  for (const auto& [text, op] : cases) {
    auto c = ParseCondition("a " + text + " 1");
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->left->left->comparison->op, op);
  }
  // Pins the numeric values, with Gte before Gt, so reordering the enumerators fails here.
  EXPECT_EQ(static_cast<int>(CompareOp::Gte), 4);
  EXPECT_EQ(static_cast<int>(CompareOp::Gt), 5);
  EXPECT_EQ(CompareOpString(CompareOp::Gte), "gte");
  EXPECT_EQ(CompareOpString(static_cast<CompareOp>(9)), "UNKNOWN OP!");
  EXPECT_EQ(MathOpString(MathOp::Div), "/");
  EXPECT_EQ(MathOpString(static_cast<MathOp>(-1)), "UNKNOWN OP!");
}

// Records the walk: visits and scope changes in order.
class Recorder final : public GrammarVisitor, public LocalIdentifierScopeVisitor {
 public:
  void VisitConverter(const Converter& c) override { log.push_back("converter " + c.function); }
  void VisitEditor(const Editor& e) override { log.push_back("editor " + e.function); }
  void VisitLambdaBody(const LambdaBody&) override { log.push_back("body"); }
  void VisitMathExprLiteral(const MathExprLiteral&) override { log.push_back("literal"); }
  // Reads the first field without a check, so walked texts need paths with at least one field.
  void VisitPath(const Path& p) override { log.push_back("path " + p.fields[0].name); }
  void VisitValue(const Value&) override { log.push_back("value"); }
  void PopLocalIdentifiers() override { log.push_back("pop"); }
  void PushLocalIdentifiers(const std::vector<LocalIdentifierDecl>& ids) override {
    log.push_back("push " + ids[0].Name());
  }
  std::vector<std::string> log;
};

TEST(Parser, VisitOrder) {
  auto s = ParseStatement("set(a, F((x) => x)[k]) where b == 1");
  ASSERT_TRUE(s.ok()) << s.error().Message();
  Recorder r;
  Accept(*s, r);
  // A parent is visited before its children, and arguments before the where clause. The scope of x
  // opens before the lambda body and closes after it, so the key k, which follows F's arguments,
  // is outside it. That key logs "literal" without "value" because it is held as arithmetic and
  // not as a Value.
  const std::vector<std::string> want = {"editor set",  "value", "literal", "path a", "value", "literal",
                                         "converter F", "value", "push x",  "body",   "value", "literal",
                                         "path x",      "pop",   "literal", "path k", "value", "literal",
                                         "path b",      "value", "literal"};
  EXPECT_EQ(r.log, want);
}

// Nests `F((p) => <inner> == true)` depth times: every lambda body is first
// tried as a value and then, because a comparison follows, as a condition.
std::string NestedLambdas(int depth) {
  std::string s = "1";
  // Wraps from the inside out: depth 1 gives "F(x, (p) => 1 == true)", and depth 2 puts that whole
  // text in place of the 1.
  for (int i = 0; i < depth; ++i) s = "F(x, (p) => " + s + " == true)";
  return s;
}

// Repeats open and close around inner: depth 2 with "F(", "1" and ")" gives "F(F(1))". An empty
// close suits lambdas, which have no closing token.
std::string Nested(int depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(Parser, DeepNestingParsesOnceAndStopsAtTheLimit) {
  // Without kept results each nested lambda doubles the work: 2^48 runs of
  // the inner rules.
  EXPECT_TRUE(ParseValueExpression(NestedLambdas(48)).ok());
  EXPECT_TRUE(ParseCondition(Nested(90, "(", "a == 1", ")")).ok());
  // These parentheses group arithmetic and not a condition, which the comparison after the last
  // one settles.
  EXPECT_TRUE(ParseCondition(Nested(90, "(", "1 + (2)", ")") + " == 1").ok());
  // Exactly the limit is still accepted; one level more is the first to fail.
  EXPECT_TRUE(ParseValueExpression(Nested(kMaxNestingDepth, "[", "1", "]")).ok());
  EXPECT_TRUE(ParseValueExpression(Nested(kMaxNestingDepth, "{\"a\": ", "1", "}")).ok());
  // Far beyond the limit: a positioned error, not a stack overflow.
  for (std::string text :
       {Nested(20000, "(", "a == 1", ")"), Nested(20000, "[", "1", "]"), Nested(20000, "F(", "1", ")"),
        Nested(20000, "a[", "1", "]"), Nested(20000, "(x) => ", "1", "")}) {
    // Some of these texts are values and not conditions, yet the depth error must be the one
    // reported.
    auto r = ParseCondition(text);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find("nesting is deeper than 100 levels"), std::string::npos)
        << r.error().Message().substr(0, 200);
  }
}

}  // namespace
}  // namespace quarnel::tsl::grammar
