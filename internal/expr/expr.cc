/*
 * Compiles expression text into a flat array of nodes and evaluates it against an environment.
 * Compile runs a recursive descent parser that reads one token ahead, appends operands before the
 * node that uses them, and rejects operand types it already knows to be wrong. Program::Run then
 * walks the nodes from the root with an Evaluation, which stops at the first failure. Constants,
 * names, lists and precompiled regexes live in Program::Impl, which copies of a Program share;
 * strings made during a run live in the caller's Scratch. String values are views, so these owners
 * must outlive them.
 */
#include "internal/expr/expr.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace quarnel::expr {

namespace {

// The deepest syntax tree accepted; it bounds the recursion of both the
// parser and a run.
constexpr int kMaxDepth = 256;

// Decides how a node's a, b and c are read. Const holds a constant index in a and Var a name
// index; operators without a note take node indices, the left or only operand in a and the right
// one in b.
enum class Op : uint8_t {
  Const,
  Var,
  Member,  // a: object; b: name index
  Index,   // a: object; b: index expression
  Neg,
  Not,
  Add,
  Sub,
  Mul,
  Div,
  Mod,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  And,
  Or,
  Cond,      // a ? b : c
  Coalesce,  // a ?? b
  In,
  NotIn,
  Matches,  // c: 1 + regex index when the pattern is a constant
  Contains,
  StartsWith,
  EndsWith,
  Call,     // a: name index; b: first argument slot; c: argument count
  Builtin,  // a: builtin; b, c as for Call
};

enum class Builtin : uint8_t { Len, Lower, Upper, Trim, String, Int, Float, Type };

// The arity is checked by the parser, so a run reads a builtin's argument without checking the
// count again.
struct BuiltinName {
  std::string_view name;
  Builtin id;
  uint32_t arity;
};
constexpr BuiltinName kBuiltins[] = {
    {"len", Builtin::Len, 1},     {"lower", Builtin::Lower, 1},   {"upper", Builtin::Upper, 1},
    {"trim", Builtin::Trim, 1},   {"string", Builtin::String, 1}, {"int", Builtin::Int, 1},
    {"float", Builtin::Float, 1}, {"type", Builtin::Type, 1},
};

// What is known at compile time of a node's result.
enum class Static : uint8_t { Unknown, Bool, Number, String, Nil, List };

// Operands are indices rather than pointers because the node array grows, and may move, while the
// parser works. pos is a byte offset into the source, used for error positions.
struct Node {
  Op op;
  Static type = Static::Unknown;
  uint32_t pos = 0;
  uint32_t a = 0, b = 0, c = 0;
};

// The operator's spelling for error messages. Eq and Ne need none, since comparing for equality
// never fails.
std::string_view OpText(Op op) {
  switch (op) {
    case Op::Add: return "+";
    case Op::Sub: return "-";
    case Op::Mul: return "*";
    case Op::Div: return "/";
    case Op::Mod: return "%";
    case Op::Lt: return "<";
    case Op::Le: return "<=";
    case Op::Gt: return ">";
    case Op::Ge: return ">=";
    case Op::And: return "and";
    case Op::Or: return "or";
    case Op::In: return "in";
    case Op::NotIn: return "not in";
    case Op::Matches: return "matches";
    case Op::Contains: return "contains";
    case Op::StartsWith: return "startsWith";
    case Op::EndsWith: return "endsWith";
    case Op::Neg: return "-";
    case Op::Not: return "not";
    default: return "?";
  }
}

// Access to list literals, whose object is a vector of Values owned by Program::Impl. The member
// hook may stay null because Value::Member calls it for maps only.
const HostType kConstList{
    .shape = HostType::Shape::List,
    .member = nullptr,
    .len = [](const void* obj) { return static_cast<const std::vector<Value>*>(obj)->size(); },
    .index = [](const void* obj, size_t i) { return (*static_cast<const std::vector<Value>*>(obj))[i]; },
};

}  // namespace

struct Program::Impl {
  std::string source;
  bool expect_bool = false;
  std::vector<Node> nodes;
  std::vector<Value> consts;
  // A deque because names and string constants are views into its elements: appending to a deque
  // leaves existing elements in place, while a growing vector would move them and leave the views
  // dangling.
  std::deque<std::string> texts;  // storage of constant texts and names
  std::vector<std::string_view> names;
  // Also a deque, since list constants hold the address of their vector.
  std::deque<std::vector<Value>> lists;
  std::vector<std::unique_ptr<RE2>> regexes;
  // Each call owns one contiguous run here, given by its node's b (first slot) and c (count).
  std::vector<uint32_t> args;  // argument node indices of calls
  uint32_t root = 0;
};

// ---------------------------------------------------------------- values

Value Value::Member(std::string_view key, bool* found) const {
  // Gives the host hook a valid flag to write even when the caller passed none. The flag is
  // cleared first, so a value that is not a map reports nothing found and yields nil.
  bool dummy = false;
  bool* f = found != nullptr ? found : &dummy;
  *f = false;
  if (kind_ != Kind::Map) return Value();
  return u_.h.type->member(u_.h.obj, key, f);
}

std::string_view Value::TypeName() const {
  switch (kind_) {
    case Kind::Nil: return "nil";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Float: return "float";
    case Kind::String: return "string";
    case Kind::Time: return "time";
    case Kind::Map: return "map";
    case Kind::List: return "list";
    case Kind::Func: return "func";
  }
  return "";
}

namespace {

void AppendFloat(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, res.ptr);
}

// Appends the text of v: strings without quotes, list items separated by spaces as in [1 2 3], and
// maps as a fixed placeholder without their contents.
void AppendFormat(std::string& out, const Value& v, int depth) {
  switch (v.kind()) {
    case Value::Kind::Nil: out += "<nil>"; return;
    case Value::Kind::Bool: out += v.AsBool() ? "true" : "false"; return;
    case Value::Kind::Int: out += std::to_string(v.AsInt()); return;
    case Value::Kind::Float: AppendFloat(out, v.AsFloat()); return;
    case Value::Kind::String: out += v.AsString(); return;
    case Value::Kind::Time: out += std::to_string(v.AsTime()); return;
    case Value::Kind::Func: out += "func"; return;
    case Value::Kind::List: {
      // Bounds the recursion for host lists, whose nesting the parser has no say in; anything
      // deeper adds no text.
      if (depth > kMaxDepth) return;
      out += '[';
      for (size_t i = 0; i < v.Len(); ++i) {
        if (i > 0) out += ' ';
        AppendFormat(out, v.At(i), depth + 1);
      }
      out += ']';
      return;
    }
    case Value::Kind::Map: out += "map[...]"; return;
  }
}

}  // namespace

std::string Format(const Value& v) {
  std::string out;
  AppendFormat(out, v, 0);
  return out;
}

// ---------------------------------------------------------------- env

size_t Env::Set(std::string_view name, Value v) {
  // Replacing keeps the variable's position, so an index returned earlier still names the same
  // variable. Names are unique because a new entry is added only after the whole list was
  // searched.
  for (size_t i = 0; i < vars_.size(); ++i) {
    if (vars_[i].first == name) {
      vars_[i].second = v;
      return i;
    }
  }
  vars_.emplace_back(std::string(name), v);
  return vars_.size() - 1;
}

// A linear search that each evaluation of a variable or call repeats. The result points into the
// environment and is null for an unknown name.
const Value* Env::Lookup(std::string_view name) const {
  for (const auto& [n, val] : vars_) {
    if (n == name) return &val;
  }
  return nullptr;
}

// ---------------------------------------------------------------- lexer

namespace {

enum class Tok : uint8_t { End, Int, Float, String, Ident, Punct };

// One lexical unit. text views the source, except at the end of input, where it is a fixed phrase
// for messages; str, i and f carry meaning only for the String, Int and Float kinds.
struct Token {
  Tok kind = Tok::End;
  std::string_view text;  // the token as written
  uint32_t pos = 0;
  std::string str;  // decoded string literal
  int64_t i = 0;
  double f = 0;
};

bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || IsDigit(c); }

// Encodes one code point as UTF-8, six bits per continuation byte. For 0x20ac the third form
// applies: 0xe0 | 2 gives e2, 0x80 | 2 gives 82 and 0x80 | 0x2c gives ac.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Each grammar method expects tok_ to be the first token of its construct and leaves it on the
// first token after it. On success it stores the index of the node it built in *out; on an error
// that value must not be used.
class Parser {
 public:
  Parser(std::string_view src, Program::Impl& p, const CompileOptions& opts) : src_(src), p_(p), opts_(opts) {}

  Error Parse() {
    // Loads the first token, which every grammar method relies on.
    if (Error e = Next()) return e;
    uint32_t root = 0;
    if (Error e = Expression(&root, 0)) return e;
    // A complete expression followed by more text is an error: in "a b" the parse ends after a and
    // this reports b.
    if (tok_.kind != Tok::End) return Fail(tok_.pos, fmt::format("unexpected token {}", Quote(tok_.text)));
    p_.root = root;
    return {};
  }

 private:
  // ---- errors with positions

  Error Fail(uint32_t pos, std::string msg) const {
    // Finds line and column by scanning up to pos, then shows the source line with a caret under
    // the place. For "1 + )" and pos 4 the column is 5, so the marker is four dots followed by the
    // caret.
    uint32_t line = 1, col = 1;
    size_t line_start = 0;
    for (size_t i = 0; i < pos && i < src_.size(); ++i) {
      // UTF-8 continuation bytes (10xxxxxx) do not advance the column, so it counts characters and
      // not bytes.
      if (src_[i] == '\n') {
        ++line;
        col = 1;
        line_start = i + 1;
      } else if ((static_cast<unsigned char>(src_[i]) & 0xc0) != 0x80) {
        ++col;
      }
    }
    size_t line_end = src_.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = src_.size();
    std::string marker(col - 1, '.');
    return Error::New(fmt::format("{} ({}:{})\n | {}\n | {}^", msg, line, col,
                                  src_.substr(line_start, line_end - line_start), marker));
  }

  // ---- lexer

  Error Next() {
    // Skips blanks, then replaces tok_ with the next token and moves pos_ just past it. Views
    // taken from the old token's text stay usable, but its decoded str is gone.
    size_t i = pos_;
    while (i < src_.size() && (src_[i] == ' ' || src_[i] == '\t' || src_[i] == '\n' || src_[i] == '\r')) ++i;
    tok_ = Token();
    tok_.pos = static_cast<uint32_t>(i);
    if (i >= src_.size()) {
      pos_ = i;
      // The kind stays End; this text only fills messages such as "expected ..., found ...".
      tok_.text = "end of input";
      return {};
    }
    char c = src_[i];
    size_t start = i;
    // A dot starts a number only when a digit follows, so .5 is a number while the dot in a.b
    // stays an operator.
    if (IsDigit(c) || (c == '.' && i + 1 < src_.size() && IsDigit(src_[i + 1]))) return Number(start);
    if (c == '"' || c == '\'') return StringLiteral(start);
    if (IsIdentStart(c)) {
      while (i < src_.size() && IsIdentChar(src_[i])) ++i;
      tok_.kind = Tok::Ident;
      tok_.text = src_.substr(start, i - start);
      pos_ = i;
      return {};
    }
    // Tried before the single characters; otherwise "<=" would be read as "<" and leave a stray
    // "=", which is no token by itself.
    static constexpr std::string_view kTwo[] = {"==", "!=", "<=", ">=", "&&", "||", "??", "?."};
    for (std::string_view t : kTwo) {
      if (src_.substr(i, 2) == t) {
        tok_.kind = Tok::Punct;
        tok_.text = src_.substr(i, 2);
        pos_ = i + 2;
        return {};
      }
    }
    if (std::string_view("()[],.?:+-*/%<>!").find(c) != std::string_view::npos) {
      tok_.kind = Tok::Punct;
      tok_.text = src_.substr(i, 1);
      pos_ = i + 1;
      return {};
    }
    // Takes in the continuation bytes, so that the message quotes a whole UTF-8 character and not
    // a fragment.
    size_t len = 1;
    while (start + len < src_.size() && (static_cast<unsigned char>(src_[start + len]) & 0xc0) == 0x80) ++len;
    return Fail(tok_.pos, fmt::format("unexpected character {}", Quote(src_.substr(start, len))));
  }

  // Reads a hexadecimal integer, a decimal integer or a float. The loops only find where the
  // number ends; from_chars then does the conversion and must accept all of that text.
  Error Number(size_t start) {
    size_t i = start;
    bool is_float = false;
    if (src_.substr(i, 2) == "0x" || src_.substr(i, 2) == "0X") {
      i += 2;
      size_t digits = i;
      while (i < src_.size() && std::isxdigit(static_cast<unsigned char>(src_[i]))) ++i;
      uint64_t u = 0;
      // "0x" without digits fails in from_chars. Values above 0x7fffffffffffffff are refused
      // instead of turning negative in the conversion to int64_t.
      auto res = std::from_chars(src_.data() + digits, src_.data() + i, u, 16);
      if (res.ec != std::errc() || u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Fail(static_cast<uint32_t>(start), "invalid number " + Quote(src_.substr(start, i - start)));
      }
      tok_.i = static_cast<int64_t>(u);
    } else {
      while (i < src_.size() && IsDigit(src_[i])) ++i;
      // A dot followed by another dot is left alone, so the number in "1..2" ends after 1.
      if (i < src_.size() && src_[i] == '.' && !(i + 1 < src_.size() && src_[i + 1] == '.')) {
        is_float = true;
        ++i;
        while (i < src_.size() && IsDigit(src_[i])) ++i;
      }
      if (i < src_.size() && (src_[i] == 'e' || src_[i] == 'E')) {
        is_float = true;
        ++i;
        if (i < src_.size() && (src_[i] == '+' || src_[i] == '-')) ++i;
        while (i < src_.size() && IsDigit(src_[i])) ++i;
      }
      const char* b = src_.data() + start;
      const char* e = src_.data() + i;
      std::from_chars_result res;
      if (is_float) {
        res = std::from_chars(b, e, tok_.f);
      } else {
        res = std::from_chars(b, e, tok_.i);
      }
      // The end check catches text from_chars reads only in part: "1e" converts just the 1.
      // Integers beyond int64_t fail as out of range, 9223372036854775808 too, and since a minus
      // sign is a separate operator the smallest int64_t has no decimal literal.
      if (res.ec != std::errc() || res.ptr != e) {
        return Fail(static_cast<uint32_t>(start), "invalid number " + Quote(src_.substr(start, i - start)));
      }
    }
    // Keeps "12ab" from being split into a number and a name; the message quotes the number and
    // the first offending character.
    if (i < src_.size() && IsIdentChar(src_[i])) {
      return Fail(static_cast<uint32_t>(i), "invalid number " + Quote(src_.substr(start, i + 1 - start)));
    }
    tok_.kind = is_float ? Tok::Float : Tok::Int;
    tok_.text = src_.substr(start, i - start);
    pos_ = i;
    return {};
  }

  // Decodes a literal in either quote style. The other quote character may appear inside
  // unescaped, a raw line break may not, and unterminated literals are reported at their opening
  // quote.
  Error StringLiteral(size_t start) {
    char quote = src_[start];
    size_t i = start + 1;
    std::string out;
    while (true) {
      if (i >= src_.size()) return Fail(static_cast<uint32_t>(start), "unterminated string");
      char c = src_[i];
      if (c == quote) break;
      if (c == '\n') return Fail(static_cast<uint32_t>(start), "unterminated string");
      if (c != '\\') {
        out += c;
        ++i;
        continue;
      }
      if (i + 1 >= src_.size()) return Fail(static_cast<uint32_t>(start), "unterminated string");
      char e = src_[i + 1];
      // From here i is past the escape, so the error positions below subtract 2 to point at the
      // backslash.
      i += 2;
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '0': out += '\0'; break;
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case '\'': out += '\''; break;
        case 'u': {
          // Exactly four hex digits are required, which the check on res.ptr enforces. Surrogates
          // (d800 to dfff) are refused because they are not characters by themselves and have no
          // UTF-8 form.
          uint32_t cp = 0;
          auto res = std::from_chars(src_.data() + i, src_.data() + std::min(i + 4, src_.size()), cp, 16);
          if (res.ec != std::errc() || res.ptr != src_.data() + i + 4 || (cp >= 0xd800 && cp <= 0xdfff)) {
            return Fail(static_cast<uint32_t>(i - 2), "invalid escape \\u in string");
          }
          AppendUtf8(out, cp);
          i += 4;
          break;
        }
        default:
          return Fail(static_cast<uint32_t>(i - 2),
                      fmt::format("invalid escape {} in string", Quote(src_.substr(i - 2, 2))));
      }
    }
    tok_.kind = Tok::String;
    // text keeps the quotes and escapes as written; only str holds the decoded value.
    tok_.text = src_.substr(start, i + 1 - start);
    tok_.str = std::move(out);
    pos_ = i + 1;
    return {};
  }

  // Operators spelled as words, such as "and" or "in", arrive as Ident tokens and need IsWord;
  // symbols need IsPunct.
  bool IsPunct(std::string_view t) const { return tok_.kind == Tok::Punct && tok_.text == t; }
  bool IsWord(std::string_view w) const { return tok_.kind == Tok::Ident && tok_.text == w; }

  Error Expect(std::string_view t) {
    if (!IsPunct(t)) return Fail(tok_.pos, fmt::format("expected {}, found {}", Quote(t), Quote(tok_.text)));
    return Next();
  }

  // ---- tree building

  uint32_t Add(Node n) {
    // May reallocate the array, so no reference to a node may be held across this call; the
    // grammar methods pass indices for that reason.
    p_.nodes.push_back(n);
    return static_cast<uint32_t>(p_.nodes.size() - 1);
  }

  uint32_t AddConst(Value v, Static type, uint32_t pos) {
    // The pool stores the Value itself. What a string or list value refers to must already be in
    // texts or lists before it gets here.
    p_.consts.push_back(v);
    return Add({.op = Op::Const, .type = type, .pos = pos, .a = static_cast<uint32_t>(p_.consts.size() - 1)});
  }

  uint32_t AddText(std::string s) {
    // The text is stored first and the view taken from its final place. Repeated names are not
    // merged; every use gets its own entry.
    p_.texts.push_back(std::move(s));
    p_.names.push_back(p_.texts.back());
    return static_cast<uint32_t>(p_.names.size() - 1);
  }

  bool IsConst(uint32_t n) const { return p_.nodes[n].op == Op::Const; }

  // ---- grammar, lowest precedence first

  Error Expression(uint32_t* out, int depth) {
    // Limits the parser's own recursion through brackets, arguments and branches, before a deep
    // tree exists. Long chains such as a + a + a are built by loops without recursing and are
    // bounded by CheckDepth instead.
    if (depth > kMaxDepth) return Fail(tok_.pos, "expression nested too deeply");
    return Conditional(out, depth + 1);
  }

  Error Conditional(uint32_t* out, int depth) {
    uint32_t cond = 0;
    // Without a "?" the operand is passed up unchanged and no node is added.
    if (Error e = Coalesce(&cond, depth)) return e;
    if (!IsPunct("?")) {
      *out = cond;
      return {};
    }
    uint32_t pos = tok_.pos;
    if (Error e = Next()) return e;
    uint32_t yes = 0, no = 0;
    // Both branches are full expressions, which makes the operator group to the right: a ? b : c ?
    // d : e means a ? b : (c ? d : e).
    if (Error e = Expression(&yes, depth)) return e;
    if (Error e = Expect(":")) return e;
    if (Error e = Expression(&no, depth)) return e;
    // The result type is known only if both branches agree; otherwise the checks on it are left to
    // the run.
    Static t = p_.nodes[yes].type == p_.nodes[no].type ? p_.nodes[yes].type : Static::Unknown;
    *out = Add({.op = Op::Cond, .type = t, .pos = pos, .a = cond, .b = yes, .c = no});
    return CheckDepth(*out);
  }

  Error Coalesce(uint32_t* out, int depth) {
    if (Error e = OrExpr(out, depth)) return e;
    while (IsPunct("??")) {
      uint32_t pos = tok_.pos;
      if (Error e = Next()) return e;
      uint32_t rhs = 0;
      if (Error e = OrExpr(&rhs, depth)) return e;
      *out = Binary(Op::Coalesce, *out, rhs, pos, Static::Unknown);
      if (Error e = CheckDepth(*out)) return e;
    }
    return {};
  }

  Error OrExpr(uint32_t* out, int depth) {
    if (Error e = AndExpr(out, depth)) return e;
    // The operand check comes before the node is built, so a known non-bool such as 1 or x is
    // rejected at compile time.
    while (IsWord("or") || IsPunct("||")) {
      uint32_t pos = tok_.pos;
      if (Error e = Next()) return e;
      uint32_t rhs = 0;
      if (Error e = AndExpr(&rhs, depth)) return e;
      if (Error e = NeedBool(*out, rhs, Op::Or, pos)) return e;
      *out = Binary(Op::Or, *out, rhs, pos, Static::Bool);
      if (Error e = CheckDepth(*out)) return e;
    }
    return {};
  }

  Error AndExpr(uint32_t* out, int depth) {
    if (Error e = Comparison(out, depth)) return e;
    while (IsWord("and") || IsPunct("&&")) {
      uint32_t pos = tok_.pos;
      if (Error e = Next()) return e;
      uint32_t rhs = 0;
      if (Error e = Comparison(&rhs, depth)) return e;
      if (Error e = NeedBool(*out, rhs, Op::And, pos)) return e;
      *out = Binary(Op::And, *out, rhs, pos, Static::Bool);
      if (Error e = CheckDepth(*out)) return e;
    }
    return {};
  }

  // The comparison operator at the current token, if any (consumed).
  Result<Op> ComparisonOp(bool* found) {
    *found = true;
    // Punctuation tokens are compared whole, so "<" cannot match a "<=" token and the order of the
    // table does not matter.
    static constexpr std::pair<std::string_view, Op> kPuncts[] = {{"==", Op::Eq}, {"!=", Op::Ne}, {"<", Op::Lt},
                                                                  {"<=", Op::Le}, {">", Op::Gt},  {">=", Op::Ge}};
    static constexpr std::pair<std::string_view, Op> kWords[] = {{"in", Op::In},
                                                                 {"matches", Op::Matches},
                                                                 {"contains", Op::Contains},
                                                                 {"startsWith", Op::StartsWith},
                                                                 {"endsWith", Op::EndsWith}};
    for (auto [t, op] : kPuncts) {
      if (IsPunct(t)) {
        if (Error e = Next()) return e;
        return op;
      }
    }
    for (auto [t, op] : kWords) {
      if (IsWord(t)) {
        if (Error e = Next()) return e;
        return op;
      }
    }
    // In operator position "not" can only begin "not in"; the prefix form is handled by Unary.
    if (IsWord("not")) {
      if (Error e = Next()) return e;
      if (!IsWord("in"))
        return Fail(tok_.pos, fmt::format("expected \"in\" after \"not\", found {}", Quote(tok_.text)));
      if (Error e = Next()) return e;
      return Op::NotIn;
    }
    *found = false;
    // Only a filler value: the caller looks at *found first.
    return Op::Eq;
  }

  Error Comparison(uint32_t* out, int depth) {
    if (Error e = Additive(out, depth)) return e;
    // Chains group to the left, so 1 < 2 < 3 compares the bool of 1 < 2 with 3, which the run
    // reports as mismatched types.
    while (true) {
      uint32_t pos = tok_.pos;
      bool found = false;
      auto op = ComparisonOp(&found);
      if (!op.ok()) return op.error();
      if (!found) return {};
      uint32_t rhs = 0;
      if (Error e = Additive(&rhs, depth)) return e;
      Node n{.op = op.value(), .type = Static::Bool, .pos = pos, .a = *out, .b = rhs};
      if (n.op == Op::Matches || n.op == Op::Contains || n.op == Op::StartsWith || n.op == Op::EndsWith) {
        if (Error e = NeedStrings(n)) return e;
      }
      // A constant pattern is compiled once here, so a bad one fails at compile time and runs
      // reuse the regex. Other patterns are known only during a run.
      if (n.op == Op::Matches && IsConst(rhs)) {
        const Value& pattern = p_.consts[p_.nodes[rhs].a];
        auto re = std::make_unique<RE2>(re2::StringPiece(pattern.AsString().data(), pattern.AsString().size()),
                                        RE2::Quiet);
        if (!re->ok()) return Fail(p_.nodes[rhs].pos, "error parsing regexp: " + re->error());
        p_.regexes.push_back(std::move(re));
        // The size after the push is the index plus one: the first regex gives 1, which leaves 0
        // to mean that no regex was precompiled.
        n.c = static_cast<uint32_t>(p_.regexes.size());
      }
      *out = Add(n);
      if (Error e = CheckDepth(*out)) return e;
    }
  }

  Error Additive(uint32_t* out, int depth) {
    if (Error e = Multiplicative(out, depth)) return e;
    while (IsPunct("+") || IsPunct("-")) {
      Op op = IsPunct("+") ? Op::Add : Op::Sub;
      uint32_t pos = tok_.pos;
      if (Error e = Next()) return e;
      uint32_t rhs = 0;
      if (Error e = Multiplicative(&rhs, depth)) return e;
      Static lt = p_.nodes[*out].type, rt = p_.nodes[rhs].type;
      // Known only when both sides agree: number with number, or string + string. If either side
      // is unknown the result is too, since + may turn out to add or to concatenate.
      Static t = lt == rt && (lt == Static::Number || (lt == Static::String && op == Op::Add)) ? lt : Static::Unknown;
      if (Error e = NeedArith(op, *out, rhs, pos)) return e;
      *out = Binary(op, *out, rhs, pos, t);
      if (Error e = CheckDepth(*out)) return e;
    }
    return {};
  }

  Error Multiplicative(uint32_t* out, int depth) {
    if (Error e = Unary(out, depth)) return e;
    // The result is typed Number even for operands of unknown type, because these operators either
    // produce a number or fail the run.
    while (IsPunct("*") || IsPunct("/") || IsPunct("%")) {
      Op op = IsPunct("*") ? Op::Mul : IsPunct("/") ? Op::Div : Op::Mod;
      uint32_t pos = tok_.pos;
      if (Error e = Next()) return e;
      uint32_t rhs = 0;
      if (Error e = Unary(&rhs, depth)) return e;
      if (Error e = NeedArith(op, *out, rhs, pos)) return e;
      *out = Binary(op, *out, rhs, pos, Static::Number);
      if (Error e = CheckDepth(*out)) return e;
    }
    return {};
  }

  Error Unary(uint32_t* out, int depth) {
    // A chain of prefix operators recurses here without passing through Expression, so it needs a
    // limit of its own.
    if (depth > kMaxDepth) return Fail(tok_.pos, "expression nested too deeply");
    uint32_t pos = tok_.pos;
    // Prefix operators bind tighter than comparisons and looser than member access: not a == b
    // means (not a) == b, and -a.b means -(a.b).
    if (IsWord("not") || IsPunct("!") || IsPunct("-") || IsPunct("+")) {
      bool negate = IsPunct("-");
      bool plus = IsPunct("+");
      if (Error e = Next()) return e;
      uint32_t operand = 0;
      if (Error e = Unary(&operand, depth + 1)) return e;
      // Unary plus adds no node; the result is the operand itself.
      if (plus) {
        *out = operand;
        return {};
      }
      Op op = negate ? Op::Neg : Op::Not;
      Static t = p_.nodes[operand].type;
      // An operand of unknown type passes here and is checked again when it is evaluated.
      if (t != Static::Unknown && t != (negate ? Static::Number : Static::Bool)) {
        return Fail(pos, fmt::format("invalid operation: {} (mismatched type {})", OpText(op), StaticName(t)));
      }
      *out = Add({.op = op, .type = negate ? Static::Number : Static::Bool, .pos = pos, .a = operand});
      return CheckDepth(*out);
    }
    return Postfix(out, depth);
  }

  Error Postfix(uint32_t* out, int depth) {
    if (Error e = Primary(out, depth)) return e;
    while (true) {
      uint32_t pos = tok_.pos;
      // Both spellings build the same node, because reading a member of nil already yields nil in
      // a run.
      if (IsPunct(".") || IsPunct("?.")) {
        if (Error e = Next()) return e;
        if (tok_.kind != Tok::Ident)
          return Fail(tok_.pos, fmt::format("expected name after \".\", found {}", Quote(tok_.text)));
        // The name must be stored before Next replaces the token. Any Ident is accepted, so words
        // reserved elsewhere can be member names, as in a.in.
        uint32_t name = AddText(std::string(tok_.text));
        if (Error e = Next()) return e;
        *out = Add({.op = Op::Member, .pos = pos, .a = *out, .b = name});
      } else if (IsPunct("[")) {
        if (Error e = Next()) return e;
        uint32_t index = 0;
        if (Error e = Expression(&index, depth + 1)) return e;
        if (Error e = Expect("]")) return e;
        *out = Add({.op = Op::Index, .pos = pos, .a = *out, .b = index});
      } else {
        return {};
      }
      // The loop lengthens chains like a.b.c without recursing, so the depth is checked on the
      // tree after each step.
      if (Error e = CheckDepth(*out)) return e;
    }
  }

  Error Primary(uint32_t* out, int depth) {
    uint32_t pos = tok_.pos;
    switch (tok_.kind) {
      case Tok::End: return Fail(pos, "unexpected end of input");
      case Tok::Int: *out = AddConst(Value::Int(tok_.i), Static::Number, pos); return Next();
      case Tok::Float: *out = AddConst(Value::Float(tok_.f), Static::Number, pos); return Next();
      case Tok::String: {
        // The decoded text moves into the program's storage first, because the constant made from
        // it is only a view and the token is about to be replaced.
        uint32_t idx = AddText(std::move(tok_.str));
        *out = AddConst(Value::String(p_.names[idx]), Static::String, pos);
        return Next();
      }
      case Tok::Ident: return Identifier(out, depth);
      case Tok::Punct:
        if (IsPunct("(")) {
          // Parentheses leave no node behind; they only restart the grammar at its lowest
          // precedence.
          if (Error e = Next()) return e;
          if (Error e = Expression(out, depth + 1)) return e;
          return Expect(")");
        }
        if (IsPunct("[")) return ListLiteral(out, depth);
        return Fail(pos, fmt::format("unexpected token {}", Quote(tok_.text)));
    }
    return Fail(pos, "unexpected token");
  }

  Error ListLiteral(uint32_t* out, int depth) {
    uint32_t pos = tok_.pos;
    if (Error e = Next()) return e;
    std::vector<Value> items;
    // Allows an empty list and a trailing comma, as in [1, 2,].
    while (!IsPunct("]")) {
      uint32_t item = 0;
      uint32_t item_pos = tok_.pos;
      if (Error e = Expression(&item, depth + 1)) return e;
      // The list is built once at compile time, so each element must be a Const node. An operator
      // makes a different node even over constants, so -1 is not accepted as an element.
      if (!IsConst(item)) return Fail(item_pos, "list elements must be constants");
      items.push_back(p_.consts[p_.nodes[item].a]);
      if (IsPunct(",")) {
        if (Error e = Next()) return e;
      } else if (!IsPunct("]")) {
        return Fail(tok_.pos, fmt::format("expected \",\" or \"]\", found {}", Quote(tok_.text)));
      }
    }
    if (Error e = Next()) return e;
    // The vector must be in its final place before its address is taken for the constant.
    p_.lists.push_back(std::move(items));
    *out = AddConst(Value::Host(&p_.lists.back(), &kConstList), Static::List, pos);
    return {};
  }

  Error Identifier(uint32_t* out, int depth) {
    uint32_t pos = tok_.pos;
    std::string name(tok_.text);
    if (name == "true" || name == "false") {
      *out = AddConst(Value::Bool(name == "true"), Static::Bool, pos);
      return Next();
    }
    if (name == "nil") {
      *out = AddConst(Value::Nil(), Static::Nil, pos);
      return Next();
    }
    // These words are refused only where an operand is expected; Postfix takes member names
    // without coming through here.
    static constexpr std::string_view kReserved[] = {"and",     "or",       "not",        "in",
                                                     "matches", "contains", "startsWith", "endsWith"};
    if (std::find(std::begin(kReserved), std::end(kReserved), name) != std::end(kReserved)) {
      return Fail(pos, fmt::format("unexpected token {}", Quote(name)));
    }
    if (Error e = Next()) return e;
    // The name is not looked up now: a variable the environment does not define evaluates to nil.
    if (!IsPunct("(")) {
      *out = Add({.op = Op::Var, .pos = pos, .a = AddText(name)});
      return {};
    }
    // A call.
    if (Error e = Next()) return e;
    // Collected locally because nested calls append their own arguments to p_.args meanwhile. In
    // f(g(x), y) the argument of g takes slot 0 first, then f's two take slots 1 and 2, so each
    // run stays contiguous.
    std::vector<uint32_t> args;
    while (!IsPunct(")")) {
      uint32_t arg = 0;
      if (Error e = Expression(&arg, depth + 1)) return e;
      args.push_back(arg);
      if (IsPunct(",")) {
        if (Error e = Next()) return e;
      } else if (!IsPunct(")")) {
        return Fail(tok_.pos, fmt::format("expected \",\" or \")\", found {}", Quote(tok_.text)));
      }
    }
    if (Error e = Next()) return e;
    auto first = static_cast<uint32_t>(p_.args.size());
    p_.args.insert(p_.args.end(), args.begin(), args.end());
    auto count = static_cast<uint32_t>(args.size());
    // Checked before the builtins, so a rename can redirect even a builtin's name to a function of
    // the environment. The new name always makes a Call node and is not renamed again.
    for (const auto& [from, to] : opts_.rename_calls) {
      if (name == from) {
        *out = Add({.op = Op::Call, .pos = pos, .a = AddText(to), .b = first, .c = count});
        return CheckDepth(*out);
      }
    }
    // A builtin takes precedence over an environment function of the same name.
    for (const BuiltinName& b : kBuiltins) {
      if (b.name != name) continue;
      if (count != b.arity) {
        return Fail(pos, fmt::format("wrong number of arguments for {}: want {}, got {}", name, b.arity, count));
      }
      // These three yield numbers; the others, type included, yield strings.
      Static t = b.id == Builtin::Int || b.id == Builtin::Float || b.id == Builtin::Len ? Static::Number
                                                                                        : Static::String;
      *out = Add({.op = Op::Builtin, .type = t, .pos = pos, .a = static_cast<uint32_t>(b.id), .b = first, .c = count});
      return CheckDepth(*out);
    }
    *out = Add({.op = Op::Call, .pos = pos, .a = AddText(name), .b = first, .c = count});
    return CheckDepth(*out);
  }

  // ---- static checks

  static std::string_view StaticName(Static t) {
    switch (t) {
      case Static::Bool: return "bool";
      case Static::Number: return "number";
      case Static::String: return "string";
      case Static::Nil: return "nil";
      case Static::List: return "list";
      case Static::Unknown: return "unknown";
    }
    return "";
  }

  uint32_t Binary(Op op, uint32_t a, uint32_t b, uint32_t pos, Static type) {
    return Add({.op = op, .type = type, .pos = pos, .a = a, .b = b});
  }

  // Rejects an operand whose known type is not bool, nil included. Unknown ones pass and are
  // checked by Truth in the run.
  Error NeedBool(uint32_t a, uint32_t b, Op op, uint32_t pos) const {
    for (uint32_t n : {a, b}) {
      Static t = p_.nodes[n].type;
      if (t != Static::Unknown && t != Static::Bool) {
        return Fail(pos, fmt::format("invalid operation: {} (non-bool operand {})", OpText(op), StaticName(t)));
      }
    }
    return {};
  }

  // Nil is allowed, since the text operators answer false for it in a run.
  Error NeedStrings(const Node& n) const {
    for (uint32_t c : {n.a, n.b}) {
      Static t = p_.nodes[c].type;
      if (t != Static::Unknown && t != Static::String && t != Static::Nil) {
        return Fail(n.pos, fmt::format("invalid operation: {} (non-string operand {})", OpText(n.op), StaticName(t)));
      }
    }
    return {};
  }

  // Strings are accepted for + only, and two known types must be the same: 1 + "a" fails here,
  // while x + "a" waits for the run.
  Error NeedArith(Op op, uint32_t a, uint32_t b, uint32_t pos) const {
    Static lt = p_.nodes[a].type, rt = p_.nodes[b].type;
    auto bad = [&](Static t) {
      return t == Static::Bool || t == Static::Nil || t == Static::List || (t == Static::String && op != Op::Add);
    };
    if (bad(lt) || bad(rt) || (lt != Static::Unknown && rt != Static::Unknown && lt != rt)) {
      return Fail(pos, fmt::format("invalid operation: {} (mismatched types {} and {})", OpText(op), StaticName(lt),
                                   StaticName(rt)));
    }
    return {};
  }

  // Bounds the depth of the tree (a run recurses along it).
  Error CheckDepth(uint32_t n) {
    // New entries start at 1, the right depth for constants and variables, which are never passed
    // in. Every other node must be checked as soon as it is added, or its parents would count it
    // as a leaf. In 1 + 2 * 3 the product gets 2 and the sum 3.
    if (depth_.size() < p_.nodes.size()) depth_.resize(p_.nodes.size(), 1);
    const Node& node = p_.nodes[n];
    int d = 0;
    auto child = [&](uint32_t c) { d = std::max(d, depth_[c]); };
    switch (node.op) {
      case Op::Const:
      case Op::Var: break;
      case Op::Member:
      case Op::Neg:
      case Op::Not: child(node.a); break;
      case Op::Cond:
        child(node.a);
        child(node.b);
        child(node.c);
        break;
      case Op::Call:
      case Op::Builtin:
        for (uint32_t i = 0; i < node.c; ++i) child(p_.args[node.b + i]);
        break;
      // Binary operators and Index, whose a and b are both nodes. Member is kept apart because its
      // b is a name index.
      default: child(node.a); child(node.b);
    }
    depth_[n] = d + 1;
    if (d + 1 > kMaxDepth) return Fail(node.pos, "expression nested too deeply");
    return {};
  }

  // Views Impl::source, so the Impl must outlive the parser.
  std::string_view src_;
  // Byte offset just after tok_, where Next continues.
  size_t pos_ = 0;
  Token tok_;
  Program::Impl& p_;
  const CompileOptions& opts_;
  // Tree depth by node index, kept parallel to p_.nodes.
  std::vector<int> depth_;
};

// ---------------------------------------------------------------- runs

struct Evaluation {
  // One run of a program. The program and the environment are only read; strings the run creates
  // go to scratch.
  const Program::Impl& p;
  const Env& env;
  Scratch& scratch;
  // Set when an evaluating method returns false; such a method's *out must then be ignored.
  Error err;

  // Returns false so that callers can record an error and leave in one statement.
  bool Fail(std::string msg) {
    err = Error::New(std::move(msg));
    return false;
  }

  static bool IsNumber(const Value& v) { return v.kind() == Value::Kind::Int || v.kind() == Value::Kind::Float; }
  // For numbers only. Integers beyond 2^53 may be rounded, which is why two ints are compared and
  // calculated without it.
  static double AsDouble(const Value& v) {
    return v.kind() == Value::Kind::Int ? static_cast<double>(v.AsInt()) : v.AsFloat();
  }

  // Equality never fails: values of different kinds are simply unequal, so 1 == "1" is false. Int
  // and float compare by value, so 1 == 1.0 is true.
  static bool Equal(const Value& a, const Value& b) {
    if (IsNumber(a) && IsNumber(b)) {
      if (a.kind() == Value::Kind::Int && b.kind() == Value::Kind::Int) return a.AsInt() == b.AsInt();
      return AsDouble(a) == AsDouble(b);
    }
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
      case Value::Kind::Nil: return true;
      case Value::Kind::Bool: return a.AsBool() == b.AsBool();
      case Value::Kind::String: return a.AsString() == b.AsString();
      case Value::Kind::Time: return a.AsTime() == b.AsTime();
      case Value::Kind::Func: return a.AsFunc() == b.AsFunc();
      // Maps and lists are compared by address, not by content: two separate literals [1] and [1]
      // are unequal.
      default: return a.HostObject() == b.HostObject();
    }
  }

  bool Mismatch(Op op, const Value& a, const Value& b) {
    return Fail(
        fmt::format("invalid operation: {} (mismatched types {} and {})", OpText(op), a.TypeName(), b.TypeName()));
  }

  bool Order(Op op, const Value& a, const Value& b, Value* out) {
    int cmp = 0;
    if (IsNumber(a) && IsNumber(b)) {
      if (a.kind() == Value::Kind::Int && b.kind() == Value::Kind::Int) {
        cmp = a.AsInt() < b.AsInt() ? -1 : a.AsInt() > b.AsInt() ? 1 : 0;
      } else {
        double x = AsDouble(a), y = AsDouble(b);
        // NaN is unordered, so every ordering with it is false. Without this branch cmp would stay
        // 0 and make <= and >= true.
        if (std::isnan(x) || std::isnan(y)) {
          *out = Value::Bool(false);
          return true;
        }
        cmp = x < y ? -1 : x > y ? 1 : 0;
      }
    } else if (a.kind() == Value::Kind::String && b.kind() == Value::Kind::String) {
      // Strings are ordered byte by byte, so "Z" comes before "a".
      int c = a.AsString().compare(b.AsString());
      cmp = c < 0 ? -1 : c > 0 ? 1 : 0;
    } else if (a.kind() == Value::Kind::Time && b.kind() == Value::Kind::Time) {
      cmp = a.AsTime() < b.AsTime() ? -1 : a.AsTime() > b.AsTime() ? 1 : 0;
    } else {
      return Mismatch(op, a, b);
    }
    // The last alternative stands for >=, the only operator left.
    bool r = op == Op::Lt ? cmp < 0 : op == Op::Le ? cmp <= 0 : op == Op::Gt ? cmp > 0 : cmp >= 0;
    *out = Value::Bool(r);
    return true;
  }

  bool Arith(Op op, const Value& a, const Value& b, Value* out) {
    if (op == Op::Add && a.kind() == Value::Kind::String && b.kind() == Value::Kind::String) {
      // The result must outlive this call, so its bytes live in scratch and the value only views
      // them.
      std::string& s = scratch.NewString();
      s.reserve(a.AsString().size() + b.AsString().size());
      s += a.AsString();
      s += b.AsString();
      *out = Value::String(s);
      return true;
    }
    if (!IsNumber(a) || !IsNumber(b)) return Mismatch(op, a, b);
    // Two ints stay exact and give an int, except for division, which always works on doubles: 7 /
    // 2 is 3.5, and a zero divisor gives an infinity or NaN instead of an error.
    if (a.kind() == Value::Kind::Int && b.kind() == Value::Kind::Int && op != Op::Div) {
      int64_t x = a.AsInt(), y = b.AsInt(), r = 0;
      bool overflow = false;
      switch (op) {
        case Op::Add: overflow = __builtin_add_overflow(x, y, &r); break;
        case Op::Sub: overflow = __builtin_sub_overflow(x, y, &r); break;
        case Op::Mul: overflow = __builtin_mul_overflow(x, y, &r); break;
        default:  // Mod
          if (y == 0) return Fail("integer divide by zero");
          // Any x % -1 is 0, but computing it for the smallest int64_t is undefined in C++, hence
          // the special case. Otherwise the sign follows the dividend: -7 % 3 is -1.
          r = y == -1 ? 0 : x % y;
      }
      // Overflow ends the run with an error instead of wrapping around.
      if (overflow) return Fail(fmt::format("integer overflow: {} {} {}", x, OpText(op), y));
      *out = Value::Int(r);
      return true;
    }
    // The remainder exists for two ints only; 5.0 % 2 is a type mismatch.
    if (op == Op::Mod) return Mismatch(op, a, b);
    double x = AsDouble(a), y = AsDouble(b);
    double r = op == Op::Add ? x + y : op == Op::Sub ? x - y : op == Op::Mul ? x * y : x / y;
    *out = Value::Float(r);
    return true;
  }

  // Evaluates a node that must be a bool; nil, numbers and strings are not converted. op serves
  // only the message.
  bool Truth(uint32_t n, Op op, bool* out) {
    Value v;
    if (!Eval(n, &v)) return false;
    if (v.kind() != Value::Kind::Bool) {
      return Fail(fmt::format("invalid operation: {} (non-bool operand {})", OpText(op), v.TypeName()));
    }
    *out = v.AsBool();
    return true;
  }

  bool TextOp(const Node& n, const Value& a, const Value& b, Value* out) {
    // A nil on either side answers false, so a test on an absent field does not fail the run.
    if (a.IsNil() || b.IsNil()) {
      *out = Value::Bool(false);
      return true;
    }
    if (a.kind() != Value::Kind::String || b.kind() != Value::Kind::String) return Mismatch(n.op, a, b);
    std::string_view s = a.AsString(), t = b.AsString();
    bool r = false;
    switch (n.op) {
      case Op::Contains: r = s.find(t) != std::string_view::npos; break;
      case Op::StartsWith: r = s.substr(0, t.size()) == t; break;
      // The size check must come first: with a shorter s the subtraction would wrap around.
      // StartsWith needs none because substr stops at the end of s.
      case Op::EndsWith: r = s.size() >= t.size() && s.substr(s.size() - t.size()) == t; break;
      default: {  // Matches
        re2::StringPiece text(s.data(), s.size());
        // A non-zero c picks the regex compiled with the program. Otherwise the pattern is
        // compiled anew at every evaluation, and a bad one fails the run. PartialMatch finds the
        // pattern anywhere in the text, so a full match needs ^ and $.
        if (n.c != 0) {
          r = RE2::PartialMatch(text, *p.regexes[n.c - 1]);
        } else {
          RE2 re(re2::StringPiece(t.data(), t.size()), RE2::Quiet);
          if (!re.ok()) return Fail("error parsing regexp: " + re.error());
          r = RE2::PartialMatch(text, re);
        }
      }
    }
    *out = Value::Bool(r);
    return true;
  }

  bool Member(const Value& obj, std::string_view key, Value* out) {
    // Nil passes through, so a.b.c gives nil when a.b is absent. Other kinds that are not maps are
    // an error.
    if (obj.IsNil()) {
      *out = Value();
      return true;
    }
    if (obj.kind() != Value::Kind::Map) return Fail(fmt::format("cannot fetch {} from {}", key, obj.TypeName()));
    *out = obj.Member(key);
    return true;
  }

  bool Index(const Value& obj, const Value& idx, Value* out) {
    if (obj.IsNil()) {
      *out = Value();
      return true;
    }
    if (obj.kind() == Value::Kind::Map) {
      if (idx.kind() != Value::Kind::String) return Fail(fmt::format("cannot use {} as map key", idx.TypeName()));
      *out = obj.Member(idx.AsString());
      return true;
    }
    if (obj.kind() == Value::Kind::List || obj.kind() == Value::Kind::String) {
      if (idx.kind() != Value::Kind::Int) return Fail(fmt::format("cannot use {} as index", idx.TypeName()));
      // Strings are indexed by byte, and the result is a one-byte view into the original.
      int64_t len = obj.kind() == Value::Kind::List ? static_cast<int64_t>(obj.Len())
                                                    : static_cast<int64_t>(obj.AsString().size());
      // Negative indices count from the end: with length 3, -1 becomes 2, while -4 becomes -1 and
      // is out of range. The message shows the index as it was given.
      int64_t i = idx.AsInt() < 0 ? idx.AsInt() + len : idx.AsInt();
      if (i < 0 || i >= len) return Fail(fmt::format("index out of range: {} (length {})", idx.AsInt(), len));
      *out = obj.kind() == Value::Kind::List ? obj.At(static_cast<size_t>(i))
                                             : Value::String(obj.AsString().substr(static_cast<size_t>(i), 1));
      return true;
    }
    return Fail(fmt::format("cannot index {}", obj.TypeName()));
  }

  // For a map, needle must be a key, and its presence counts even if the value is nil. A list is
  // searched with Equal, so 1.0 is found in [1]. Nil contains nothing; any other kind, strings
  // included, is a mismatch.
  bool In(const Value& needle, const Value& hay, Value* out) {
    bool r = false;
    if (hay.kind() == Value::Kind::Map) {
      if (needle.kind() != Value::Kind::String) return Fail(fmt::format("cannot use {} as map key", needle.TypeName()));
      bool found = false;
      (void)hay.Member(needle.AsString(), &found);  // only presence counts
      r = found;
    } else if (hay.kind() == Value::Kind::List) {
      for (size_t i = 0, n = hay.Len(); i < n && !r; ++i) r = Equal(needle, hay.At(i));
    } else if (!hay.IsNil()) {
      return Mismatch(Op::In, needle, hay);
    }
    *out = Value::Bool(r);
    return true;
  }

  bool CallBuiltin(Builtin b, const Value& arg, Value* out) {
    switch (b) {
      case Builtin::Len:
        if (arg.kind() == Value::Kind::String) {
          int64_t n = 0;
          // Counts the bytes that begin a character and skips UTF-8 continuation bytes, so a
          // two-byte letter counts as 1.
          for (char c : arg.AsString()) n += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
          *out = Value::Int(n);
        } else if (arg.kind() == Value::Kind::Map || arg.kind() == Value::Kind::List) {
          *out = Value::Int(static_cast<int64_t>(arg.Len()));
        } else if (arg.IsNil()) {
          *out = Value::Int(0);
        } else {
          return Fail(fmt::format("invalid argument for len (type {})", arg.TypeName()));
        }
        return true;
      case Builtin::Lower:
      case Builtin::Upper:
      case Builtin::Trim: {
        if (arg.kind() != Value::Kind::String) {
          std::string_view name = b == Builtin::Lower ? "lower" : b == Builtin::Upper ? "upper" : "trim";
          return Fail(fmt::format("invalid argument for {} (type {})", name, arg.TypeName()));
        }
        std::string_view s = arg.AsString();
        if (b == Builtin::Trim) {
          // Strips ASCII whitespace only. The result is a view into the argument and needs no
          // scratch string.
          size_t start = s.find_first_not_of(" \t\n\r\v\f");
          if (start == std::string_view::npos) {
            *out = Value::String(s.substr(0, 0));
          } else {
            size_t end = s.find_last_not_of(" \t\n\r\v\f");
            *out = Value::String(s.substr(start, end + 1 - start));
          }
          return true;
        }
        std::string& r = scratch.NewString();
        r.assign(s);
        // Changes ASCII letters only, whose cases differ by 32 ('A' is 65, 'a' is 97). Bytes of
        // longer UTF-8 characters stay as they are.
        for (char& c : r) {
          if (b == Builtin::Lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
          if (b == Builtin::Upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        }
        *out = Value::String(r);
        return true;
      }
      case Builtin::String: {
        // A string is returned unchanged; other kinds are written into scratch in the same form
        // Format gives.
        if (arg.kind() == Value::Kind::String) {
          *out = arg;
          return true;
        }
        std::string& r = scratch.NewString();
        AppendFormat(r, arg, 0);
        *out = Value::String(r);
        return true;
      }
      case Builtin::Int: return ToInt(arg, out);
      case Builtin::Float: return ToFloat(arg, out);
      case Builtin::Type: *out = Value::String(arg.TypeName()); return true;
    }
    return Fail("unknown builtin");
  }

  bool ToInt(const Value& arg, Value* out) {
    switch (arg.kind()) {
      case Value::Kind::Int: *out = arg; return true;
      case Value::Kind::Float: {
        // Drops the fraction toward zero, so -2.7 becomes -2.
        double d = std::trunc(arg.AsFloat());
        // The upper bound is exclusive because 2^63 itself does not fit an int64_t, and converting
        // an out-of-range double is undefined. Written as a negated test, it also rejects NaN, for
        // which both comparisons are false.
        if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
          return Fail(fmt::format("cannot convert {} to int", Format(arg)));
        }
        *out = Value::Int(static_cast<int64_t>(d));
        return true;
      }
      case Value::Kind::String: {
        std::string_view s = arg.AsString();
        int64_t i = 0;
        auto res = std::from_chars(s.data(), s.data() + s.size(), i);
        // The whole string must be a decimal number: "-5" converts, while an empty string, "12 "
        // and "+5" do not.
        if (res.ec != std::errc() || res.ptr != s.data() + s.size()) {
          return Fail(fmt::format("cannot convert {} to int", Quote(s)));
        }
        *out = Value::Int(i);
        return true;
      }
      default: return Fail(fmt::format("cannot convert {} to int", arg.TypeName()));
    }
  }

  bool ToFloat(const Value& arg, Value* out) {
    switch (arg.kind()) {
      case Value::Kind::Int: *out = Value::Float(static_cast<double>(arg.AsInt())); return true;
      case Value::Kind::Float: *out = arg; return true;
      case Value::Kind::String: {
        std::string_view s = arg.AsString();
        double d = 0;
        // As for ints the whole string must be consumed; "1.5" and "1e3" convert, and leading
        // blanks or a plus sign are refused.
        auto res = std::from_chars(s.data(), s.data() + s.size(), d);
        if (res.ec != std::errc() || res.ptr != s.data() + s.size()) {
          return Fail(fmt::format("cannot convert {} to float", Quote(s)));
        }
        *out = Value::Float(d);
        return true;
      }
      default: return Fail(fmt::format("cannot convert {} to float", arg.TypeName()));
    }
  }

  bool Call(const Node& n, Value* out) {
    std::string_view name = p.names[n.a];
    // Functions are variables of the environment, looked up at every call and before any argument
    // is evaluated.
    const Value* fn = env.Lookup(name);
    if (fn == nullptr || fn->kind() != Value::Kind::Func) return Fail(fmt::format("{} is not a function", name));
    Value args[8];
    // The arguments sit in a fixed array on the stack, so the count must be checked before the
    // loop fills it.
    if (n.c > 8) return Fail(fmt::format("too many arguments for {}", name));
    // Left to right, stopping at the first argument that fails.
    for (uint32_t i = 0; i < n.c; ++i) {
      if (!Eval(p.args[n.b + i], &args[i])) return false;
    }
    // The span refers to this frame's array, so the function must not keep it after returning. It
    // receives scratch for strings its result refers to.
    Result<Value> r = (*fn->AsFunc())(std::span<const Value>(args, n.c), scratch);
    if (!r.ok()) {
      err = r.error();
      return false;
    }
    *out = r.value();
    return true;
  }

  // Evaluates one node into *out, recursing into its operands; the parser's depth limit bounds
  // this recursion. Operators that may skip an operand are handled in the first switch and return
  // there.
  bool Eval(uint32_t idx, Value* out) {
    const Node& n = p.nodes[idx];
    Value a, b;
    switch (n.op) {
      case Op::Const: *out = p.consts[n.a]; return true;
      case Op::Var: {
        const Value* v = env.Lookup(p.names[n.a]);
        *out = v != nullptr ? *v : Value();
        return true;
      }
      case Op::Member: return Eval(n.a, &a) && Member(a, p.names[n.b], out);
      case Op::Index: return Eval(n.a, &a) && Eval(n.b, &b) && Index(a, b, out);
      case Op::Neg:
        if (!Eval(n.a, &a)) return false;
        if (a.kind() == Value::Kind::Int) {
          // The smallest int64_t has no positive counterpart, so its negation is reported as an
          // overflow.
          if (a.AsInt() == std::numeric_limits<int64_t>::min()) return Fail("integer overflow: -" + Format(a));
          *out = Value::Int(-a.AsInt());
        } else if (a.kind() == Value::Kind::Float) {
          *out = Value::Float(-a.AsFloat());
        } else {
          return Fail(fmt::format("invalid operation: - (mismatched type {})", a.TypeName()));
        }
        return true;
      case Op::Not: {
        bool t = false;
        if (!Truth(n.a, Op::Not, &t)) return false;
        *out = Value::Bool(!t);
        return true;
      }
      case Op::And:
      case Op::Or: {
        bool t = false;
        if (!Truth(n.a, n.op, &t)) return false;
        // Stops early when the left side decides the result: true for "or", false for "and". The
        // right side is then not evaluated, so an error in it does not surface.
        if (t == (n.op == Op::Or)) {
          *out = Value::Bool(t);
          return true;
        }
        if (!Truth(n.b, n.op, &t)) return false;
        *out = Value::Bool(t);
        return true;
      }
      case Op::Cond: {
        if (!Eval(n.a, &a)) return false;
        if (a.kind() != Value::Kind::Bool) return Fail(fmt::format("non-bool {} used as condition", a.TypeName()));
        // Only the chosen branch is evaluated.
        return Eval(a.AsBool() ? n.b : n.c, out);
      }
      case Op::Coalesce:
        if (!Eval(n.a, &a)) return false;
        // Only nil falls through to the right side; false, 0 and an empty string are kept.
        if (!a.IsNil()) {
          *out = a;
          return true;
        }
        return Eval(n.b, out);
      // Every builtin takes exactly one argument, as the parser has checked, so the first slot
      // exists.
      case Op::Builtin: return Eval(p.args[n.b], &a) && CallBuiltin(static_cast<Builtin>(n.a), a, out);
      case Op::Call: return Call(n, out);
      default: break;
    }
    // The remaining operators need both operands, the left one evaluated first.
    if (!Eval(n.a, &a) || !Eval(n.b, &b)) return false;
    switch (n.op) {
      case Op::Eq: *out = Value::Bool(Equal(a, b)); return true;
      case Op::Ne: *out = Value::Bool(!Equal(a, b)); return true;
      case Op::Lt:
      case Op::Le:
      case Op::Gt:
      case Op::Ge: return Order(n.op, a, b, out);
      case Op::Add:
      case Op::Sub:
      case Op::Mul:
      case Op::Div:
      case Op::Mod: return Arith(n.op, a, b, out);
      case Op::In: return In(a, b, out);
      case Op::NotIn:
        if (!In(a, b, out)) return false;
        *out = Value::Bool(!out->AsBool());
        return true;
      // Matches, Contains, StartsWith and EndsWith.
      default: return TextOp(n, a, b, out);
    }
  }
};

}  // namespace

Result<Program> Compile(std::string_view source, const CompileOptions& opts) {
  auto impl = std::make_shared<Program::Impl>();
  // Copied before parsing, so that the parser views the program's own text and the caller's source
  // may go away afterwards.
  impl->source = std::string(source);
  impl->expect_bool = opts.expect_bool;
  Parser parser(impl->source, *impl, opts);
  if (Error e = parser.Parse()) return e;
  Static t = impl->nodes[impl->root].type;
  // Rejects a result known not to be bool. An unknown type is accepted here, and Run checks the
  // actual value.
  if (opts.expect_bool && t != Static::Unknown && t != Static::Bool) {
    // Indexed by Static, so the order must follow that enum: Static::String is 3 and gives
    // "string".
    static constexpr std::string_view kNames[] = {"unknown", "bool", "number", "string", "nil", "list"};
    return Error::New(fmt::format("expected bool, but got {}", kNames[static_cast<int>(t)]));
  }
  Program p;
  p.impl_ = std::move(impl);
  return p;
}

Result<Value> Program::Run(const Env& env, Scratch& scratch) const {
  // A default-constructed Program holds no Impl; this turns running it into an error instead of a
  // null dereference.
  if (!impl_) return Error::New("empty program");
  Evaluation run{*impl_, env, scratch, {}};
  Value out;
  if (!run.Eval(impl_->root, &out)) return run.err;
  if (impl_->expect_bool && out.kind() != Value::Kind::Bool) {
    return Error::New(fmt::format("expected bool, but got {}", out.TypeName()));
  }
  // A string result may view the program's constants, the environment or scratch, so it must be
  // used or copied while they are alive and unchanged.
  return out;
}

const std::string& Program::Source() const {
  // Static, so that the returned reference stays valid for a Program without an Impl too.
  static const std::string kEmpty;
  return impl_ ? impl_->source : kEmpty;
}

}  // namespace quarnel::expr
