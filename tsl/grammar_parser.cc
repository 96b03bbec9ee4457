// A recursive-descent parser over the lexer's tokens.
//
// Each rule answers Match (the context moved past it), NoMatch (nothing
// consumed) or Fail (with an error). A choice tries its alternatives in
// order, each on a branch of the context, and takes the first that matches;
// it is never reopened when a later element of the enclosing sequence
// fails. A failed alternative gives way to the next; when all fail, the
// error of the one that got furthest is returned. An optional or repeated
// group that fails is abandoned where it began. Every failure is also noted
// as the deepest error so far, which a parse that stops early (tokens left
// over) reports when it lies further on than the leftover token.
//
// Bounded work: the rules that several alternatives try again at the same
// token (value, literal, arithmetic, condition, converter) keep their
// results per token position, so a text nested n deep costs O(n) rule runs
// instead of doubling per level; and nesting deeper than kMaxNestingDepth
// ends the parse with a positioned error before the stack can run out.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tsl/grammar_parser.h"

namespace quarnel::tsl::grammar {

// An empty result means the text names no known operator. CaptureOp turns that into a capture
// error, so callers pass the result on without testing it.
std::optional<CompareOp> LookupCompareOp(std::string_view text);
std::optional<MathOp> LookupMathOp(std::string_view text);

namespace {

enum class R : uint8_t { Match, NoMatch, Fail };

// How many tokens a failed alternative may have consumed beyond its choice
// point and still give way to the next one.
constexpr size_t kLookahead = 99999;

// One stored outcome of one rule at one token position. An empty table slot means the rule has not
// finished there yet. A slot with r equal to Match but has_value false means it matched once and
// its tree was not kept, so the next request parses again. Failures and NoMatch are complete after
// the first run.
template <typename T>
struct MemoEntry {
  R r = R::NoMatch;
  // Where the cursor stood when the rule returned. It is restored for failures too, because Choice
  // and Stop judge a failed attempt by how far it got.
  size_t end = 0;
  bool has_value = false;  // a Match whose tree is kept (from its second run on)
  T value{};
  Error err;
  // The deepest error noted while this rule ran, kept apart from anything noted before it started,
  // so that a replay can be merged into any caller's context.
  Error deep_err{};
  size_t deep_depth = 0;
};

template <typename T>
using MemoTable = std::vector<std::unique_ptr<MemoEntry<T>>>;

// State that belongs to the whole parse and is not rolled back when a branch is dropped. Each Ctx
// copy points at the same Shared. The tokens are held by reference, so the vector must outlive
// this object and must not change, since rules also keep pointers to single tokens.
struct Shared {
  explicit Shared(const std::vector<Token>& t) : toks(t) {}
  const std::vector<Token>& toks;
  Error fatal;  // the nesting limit was passed: every rule stops
  int depth = 0;
  MemoTable<Value> value_memo;
  MemoTable<MathExprLiteral> literal_memo;
  MemoTable<MathExpression> math_memo;
  MemoTable<BooleanExpression> boolean_memo;
  MemoTable<Converter> converter_memo;
};

// A position in the token list plus the deepest error seen from it. Copying a Ctx starts a branch,
// dropping the copy undoes it, and Accept commits it. The parsed output is not part of the copy,
// so rule code should write to its out parameter only once a branch is sure to match.
struct Ctx {
  Shared* s;
  size_t cursor = 0;
  Error deep_err{};
  size_t deep_depth = 0;

  // There is no bounds check here. The token list has to end with an Eof token, and no rule may
  // step over it; rules test the type or text before they call Next, and Lit refuses Eof.
  const Token& Peek() const { return s->toks[cursor]; }
  const Token& Next() { return s->toks[cursor++]; }
  bool AtEof() const { return Peek().type == TokenType::Eof; }

  // Takes over the position of a branch that matched, together with its deepest error. On equal
  // depth the branch wins, as it started from a copy of this context and holds the newer note.
  void Accept(const Ctx& b) {
    cursor = b.cursor;
    if (b.deep_depth >= deep_depth) {
      deep_depth = b.deep_depth;
      deep_err = b.deep_err;
    }
  }
  // Files the error under the position of this context, not under the token the error names. On a
  // tie the later error replaces the earlier one.
  void MaybeUpdateError(const Error& e) {
    if (cursor >= deep_depth) {
      deep_err = e;
      deep_depth = cursor;
    }
  }
  // Notes the failed branch's error; true when the parse must stop.
  bool Stop(const Error& e, const Ctx& b) {
    // The strict comparison means that an error already noted at the same depth stays. The failed
    // branch's own note is preferred; the plain error e is used only when the branch moved past
    // everything noted so far.
    if (b.deep_depth > deep_depth) {
      deep_err = b.deep_err;
      deep_depth = b.deep_depth;
    } else if (b.cursor > deep_depth) {
      deep_err = e;
      deep_depth = std::max(b.cursor, b.deep_depth);
    }
    // With the choice point at token 10, a failed branch may stand as far as token 100009 and
    // still let the next alternative run. A fatal error stops the parse at any distance, which is
    // how the nesting limit gets out through all enclosing choices and groups.
    return static_cast<bool>(s->fatal) || b.cursor > cursor + kLookahead;
  }
  // Picks between the leftover token's error and the deepest one. For the tokens of `FOO ( ]`, the
  // converter fails at token 2, the enum alternative then matches `FOO` alone, and the parse stops
  // at token 1. As 1 is less than 2, the message about the missing `)` is returned instead of a
  // complaint about the `(`.
  Error DeepestError(const Error& e) const {
    if (cursor >= deep_depth) return e;
    if (deep_err) return deep_err;
    return e;
  }
};

R Expected(const Ctx& c, Error& err, std::string_view what) {
  err = Error::Make<UnexpectedTokenError>(c.Peek(), what);
  return R::Fail;
}

// The out string is written only on a match, so a caller may chain several Tok calls on the same
// target.
bool Tok(Ctx& c, TokenType t, std::string* out = nullptr) {
  if (c.Peek().type != t) return false;
  if (out) *out = c.Peek().value;
  ++c.cursor;
  return true;
}

// A token whose text is `text`, whatever its rule.
bool Lit(Ctx& c, std::string_view text) {
  // The Eof test comes first so that the cursor cannot move past the end of the list, whatever
  // text the Eof token carries.
  if (c.AtEof() || c.Peek().value != text) return false;
  ++c.cursor;
  return true;
}

bool IsName(const Ctx& c) { return c.Peek().type == TokenType::Uppercase || c.Peek().type == TokenType::Lowercase; }

// The name tokens that follow a first one, concatenated onto it.
void RestOfName(Ctx& c, std::string& name) {
  while (IsName(c)) name += c.Next().value;
}

// A record: a failure inside it is noted as the deepest error; a capture
// that failed fails the record once the record matched.
R Record(Ctx& c, Error& err, R r, const Error& pending) {
  if (r == R::Fail) {
    c.MaybeUpdateError(err);
    return R::Fail;
  }
  // The cursor is already past the record here, so an enclosing Choice or Group sees a failure
  // that got this far. The pending error is not noted as the deepest one at this point; the Stop
  // call of the enclosing branch does that.
  if (r == R::Match && pending) {
    err = pending;
    return R::Fail;
  }
  return r;
}

// Runs ordered alternatives. Callers chain Try calls with `||`, so the first true result skips the
// rest, and then call End once to get the outcome. The order of the calls is part of the grammar:
// a short alternative placed before a longer one with the same start would win and leave tokens
// behind.
class Choice {
 public:
  explicit Choice(Ctx& c) : c_(c) {}

  // Tries one alternative; true when it matched or the parse must stop.
  template <typename F>
  bool Try(F&& alt) {
    // The alternative works on a copy, so a failure leaves c_ at the choice point. A NoMatch drops
    // the copy together with any error noted in it.
    Ctx b = c_;
    Error e;
    R r = alt(b, e);
    if (r == R::Match) {
      c_.Accept(b);
      matched_ = true;
      return true;
    }
    if (r == R::Fail) {
      // Stop does two jobs: it records the branch's error in c_ and tells whether to give up. It
      // must therefore run for each failure, even if first_ is not going to change.
      if (c_.Stop(e, b)) {
        abort_ = e;
        return true;
      }
      // Despite its name, first_ holds the error of the alternative that got furthest. With
      // failures ending at tokens 4, 6 and 6, the third one's error is returned, as a tie goes to
      // the later alternative.
      if (!first_ || b.cursor >= deepest_) {
        first_ = e;
        deepest_ = b.cursor;
      }
    }
    return false;
  }

  // An abort outranks everything else. NoMatch comes out only if each alternative answered
  // NoMatch; a single failure among them turns the result into Fail with an error.
  R End(Error& err) {
    if (abort_) {
      err = abort_;
      return R::Fail;
    }
    if (matched_) return R::Match;
    if (first_) {
      c_.MaybeUpdateError(first_);
      err = first_;
      return R::Fail;
    }
    return R::NoMatch;
  }

 private:
  Ctx& c_;
  bool matched_ = false;
  Error abort_;
  Error first_;
  size_t deepest_ = 0;
};

// `( ... )?` (repeat false) or `( ... )*`: always matches unless the parse
// must stop.
template <typename F>
R Group(Ctx& c, Error& err, bool repeat, F&& body) {
  for (;;) {
    Ctx b = c;
    Error e;
    R r = body(b, e);
    if (r == R::Fail) {
      // The error is noted at the group's start first, and Stop then replaces it if the branch
      // reached further. Without the first call, a body that failed without consuming anything
      // could leave no trace for the final message.
      c.MaybeUpdateError(e);
      if (c.Stop(e, b)) {
        err = e;
        return R::Fail;
      }
      break;
    }
    // A body that matched without moving the cursor would repeat forever, so lack of progress ends
    // the loop. Items accepted in earlier rounds stay accepted.
    if (r == R::NoMatch || b.cursor == c.cursor) break;
    c.Accept(b);
    if (!repeat) break;
  }
  return R::Match;
}

// Counts one level of nesting for as long as it lives.
class Nesting {
 public:
  // Made right after the token that opens the level.
  explicit Nesting(Ctx& c) : s_(c.s) {
    // Depth is raised even when the limit is passed, because the destructor lowers it in any case.
    // Only the first level that goes too far sets the fatal error, so the reported position is the
    // token that opened that level. Exactly kMaxNestingDepth levels are still accepted.
    if (++s_->depth > kMaxNestingDepth && !s_->fatal) {
      s_->fatal = Error::Make<GrammarError>(fmt::format("nesting is deeper than {} levels", kMaxNestingDepth),
                                            s_->toks[c.cursor - 1].pos);
    }
  }
  ~Nesting() { --s_->depth; }
  Nesting(const Nesting&) = delete;
  Nesting& operator=(const Nesting&) = delete;
  // True (with the error) when this level is one too many.
  bool TooDeep(Error& err) const {
    // Callers have to test this right after construction and return Fail. The constructor itself
    // cannot stop the rule, and parsing on would use more stack.
    if (s_->depth <= kMaxNestingDepth) return false;
    err = s_->fatal;
    return true;
  }

 private:
  Shared* s_;
};

// Runs a rule, or replays its stored outcome, at the current token. A match is parsed on the first
// request, parsed and stored on the second, and replayed from the third on; anything else is
// replayed from the second on. So a rule body runs at most twice per position. This holds only
// while a rule's result depends on nothing but the position.
template <typename T, typename F>
R Memoize(Ctx& c, MemoTable<T>& table, T& out, Error& err, F&& parse) {
  // The table gets its full size once, before any slot is used. The reference taken next must
  // survive the recursive calls inside parse, which use the same table, so the table must not grow
  // later.
  if (table.empty()) table.resize(c.s->toks.size());
  std::unique_ptr<MemoEntry<T>>& slot = table[c.cursor];
  auto merge_deepest = [&c](const Error& saved_err, size_t saved_depth, const Error& inner_err, size_t inner_depth) {
    c.deep_err = saved_err;
    c.deep_depth = saved_depth;
    // On equal depth the error from inside the rule wins, as it would have if the rule had been
    // run directly on the caller's context.
    if (inner_err && inner_depth >= saved_depth) {
      c.deep_err = inner_err;
      c.deep_depth = inner_depth;
    }
  };
  if (slot && (slot->r != R::Match || slot->has_value)) {
    c.cursor = slot->end;
    if (slot->r == R::Match) out = slot->value;
    err = slot->err;
    // The copy is needed because merge_deepest takes its errors by reference and assigns to
    // c.deep_err before it is done reading them.
    Error saved = c.deep_err;
    merge_deepest(saved, c.deep_depth, slot->deep_err, slot->deep_depth);
    return slot->r;
  }
  // The caller's deepest error is set aside and the note cleared, so that what is stored in the
  // slot comes from this rule alone. It is merged back after the run; returning between these two
  // points would lose it.
  Error saved_err = std::move(c.deep_err);
  size_t saved_depth = c.deep_depth;
  c.deep_err = Error();
  c.deep_depth = 0;
  R r = parse(c, out, err);
  // Once the nesting limit has been passed the parse is over, and results cut short by it are not
  // stored as if they were the rule's real outcome.
  if (!c.s->fatal) {
    bool second_match = slot != nullptr;
    if (!slot) slot = std::make_unique<MemoEntry<T>>();
    slot->r = r;
    slot->end = c.cursor;
    slot->err = err;
    slot->deep_err = c.deep_err;
    slot->deep_depth = c.deep_depth;
    // A match is kept only when asked for again: most are asked once.
    if (r == R::Match && second_match) {
      slot->value = out;
      slot->has_value = true;
    }
  }
  Error inner_err = std::move(c.deep_err);
  merge_deepest(saved_err, saved_depth, inner_err, c.deep_depth);
  return r;
}

// Captures: a failure is held until its record has matched.

void SetPending(Error& pending, Error e) {
  // The first capture error in a record wins; later ones are dropped.
  if (!pending) pending = std::move(e);
}

// Reads an unsigned literal. A leading zero on a longer text selects base 8: `017` gives 1 * 8 + 7
// = 15, and `08` is invalid syntax because 8 is no octal digit. A lone `0` stays decimal. On
// failure out stays empty and the error waits in pending.
void CaptureInt(const Token& t, std::optional<int64_t>& out, Error& pending) {
  const std::string& s = t.value;
  bool octal = s.size() > 1 && s[0] == '0';
  uint64_t base = octal ? 8 : 10;
  uint64_t v = 0;
  const char* reason = nullptr;
  for (char ch : s) {
    // A character below '0' wraps around to a huge unsigned number and a letter gives 17 or more,
    // so the single comparison with base rejects both.
    auto d = static_cast<uint64_t>(ch - '0');
    if (d >= base) {
      reason = "invalid syntax";
      break;
    }
    // Tests before multiplying, so v cannot overflow. For 9223372036854775807 the last step has v
    // = 922337203685477580 and d = 7, and the limit is the same 922337203685477580, so it passes;
    // with d = 8 the limit drops by one and the value is refused. ParseMathValue reads the sign
    // separately, so the smallest int64 cannot be written as a signed literal.
    if (v > (static_cast<uint64_t>(INT64_MAX) - d) / base) {
      reason = "value out of range";
      break;
    }
    v = v * base + d;
  }
  if (reason) {
    SetPending(pending,
               Error::Make<GrammarError>(fmt::format("failed to conform: parsing {}: {}", Quote(s), reason), t.pos));
    return;
  }
  out = static_cast<int64_t>(v);
}

void CaptureFloat(const Token& t, std::optional<double>& out, Error& pending) {
  errno = 0;
  double v = std::strtod(t.value.c_str(), nullptr);
  // strtod answers infinity when the text is too large for a double, and that is the case reported
  // here. A text too small for a double raises no error and is stored as the zero or tiny value
  // strtod returns.
  if (std::isinf(v)) {
    SetPending(pending, Error::Make<GrammarError>(
                            fmt::format("failed to conform: parsing {}: value out of range", Quote(t.value)), t.pos));
    return;
  }
  out = v;
}

void CaptureBytes(const Token& t, std::optional<std::vector<uint8_t>>& out, Error& pending) {
  // The first two characters are the literal's prefix and are skipped without being checked. The
  // token must have at least two characters, or substr throws.
  std::string_view hex = std::string_view(t.value).substr(2);
  if (hex.size() % 2 != 0) {
    SetPending(pending, Error::Make<GrammarError>(
                            fmt::format("failed to capture: byte literals must have an even number of hexadecimal "
                                        "digits, but got {}: odd length hex string",
                                        t.value),
                            t.pos));
    return;
  }
  // Expects a hexadecimal digit and does not verify it; whatever is neither a decimal digit nor a
  // lowercase one is treated as uppercase.
  auto nibble = [](char ch) -> uint8_t {
    if (ch >= '0' && ch <= '9') return static_cast<uint8_t>(ch - '0');
    if (ch >= 'a' && ch <= 'f') return static_cast<uint8_t>(ch - 'a' + 10);
    return static_cast<uint8_t>(ch - 'A' + 10);
  };
  std::vector<uint8_t> bytes;
  bytes.reserve(hex.size() / 2);
  // Two digits make one byte, high half first: `1f0A` gives 31 and 10. The even length checked
  // above keeps hex[i + 1] in range.
  for (size_t i = 0; i < hex.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  out = std::move(bytes);
}

template <typename Op>
void CaptureOp(const Token& t, std::optional<Op> found, Op& out, Error& pending) {
  // On failure out keeps the value it had, which is harmless because the pending error then fails
  // the whole record.
  if (!found) {
    SetPending(pending, Error::Make<GrammarError>(
                            fmt::format("failed to capture: '{}' is not a valid operator", t.value), t.pos));
    return;
  }
  out = *found;
}

R ParseValue(Ctx& c, Value& out, Error& err);
R ParseMathExpression(Ctx& c, MathExpression& out, Error& err);
R ParseBooleanExpression(Ctx& c, BooleanExpression& out, Error& err);
R ParseConverter(Ctx& c, Converter& out, Error& err);

// Parses one index in brackets. The token of an Int index is only remembered during the choice and
// converted afterwards, so a number out of range fails the key as a whole instead of sending the
// parser on to the next alternative.
R ParseKey(Ctx& c, Key& out, Error& err) {
  out.pos = c.Peek().pos;
  Error pending;
  R r = [&]() -> R {
    if (!Lit(c, "[")) return R::NoMatch;
    Nesting nest(c);
    if (nest.TooDeep(err)) return R::Fail;
    Choice ch(c);
    const Token* int_token = nullptr;
    (void)(ch.Try([&](Ctx& b, Error&) {
      std::string s;
      if (!Tok(b, TokenType::String, &s)) return R::NoMatch;
      out.string_value = std::move(s);
      return R::Match;
    }) || ch.Try([&](Ctx& b, Error&) {
      // An index whose first token is an Int is settled here, ahead of mathExpression. An operator
      // after that number is then met by the `]` check and fails the key.
      if (b.Peek().type != TokenType::Int) return R::NoMatch;
      int_token = &b.Next();
      return R::Match;
    }) || ch.Try([&](Ctx& b, Error& e) {
      MathExpression m;
      R mr = ParseMathExpression(b, m, e);
      if (mr == R::Match) out.math_expression.Emplace(std::move(m));
      return mr;
    }));
    R cr = ch.End(err);
    if (cr == R::NoMatch) return Expected(c, err, "String | Int | mathExpression");
    if (cr == R::Fail) return R::Fail;
    if (int_token) CaptureInt(*int_token, out.int_value, pending);
    // A missing bracket is returned ahead of a pending number error, since Record looks at pending
    // only after a match.
    if (!Lit(c, "]")) return Expected(c, err, "\"]\"");
    return R::Match;
  }();
  return Record(c, err, r, pending);
}

// `( Keys=key )*`
R ParseKeys(Ctx& c, std::vector<Key>& keys, Error& err) {
  // A broken key ends the list at its opening bracket and keeps the keys before it. In `a[0][`,
  // the key 0 is kept and the second `[` is left for whatever follows, with the real cause held as
  // the deepest error.
  return Group(c, err, true, [&](Ctx& b, Error& e) {
    Key k;
    R r = ParseKey(b, k, e);
    if (r == R::Match) keys.push_back(std::move(k));
    return r;
  });
}

// `( Arguments=argument ( ',' Arguments=argument )* )?`
R ParseArgument(Ctx& c, Argument& out, Error& err);
// For an empty list such as `f()`, ParseArgument fails at the `)` rather than answering NoMatch,
// and the group absorbs that failure, so args stays empty. The arguments are collected in a local
// vector so that an abandoned group leaves nothing in args. A comma without an argument after it
// is left unread, and the `)` check in the caller then fails on it.
R ParseArguments(Ctx& c, std::vector<Argument>& args, Error& err) {
  return Group(c, err, false, [&](Ctx& b, Error& e) {
    std::vector<Argument> got;
    Argument first;
    R r = ParseArgument(b, first, e);
    if (r != R::Match) return r;
    got.push_back(std::move(first));
    if (Group(b, e, true, [&](Ctx& b2, Error& e2) {
          if (!Lit(b2, ",")) return R::NoMatch;
          Argument a;
          R ar = ParseArgument(b2, a, e2);
          if (ar == R::NoMatch) return Expected(b2, e2, "argument");
          if (ar == R::Match) got.push_back(std::move(a));
          return ar;
        }) == R::Fail) {
      return R::Fail;
    }
    args = std::move(got);
    return R::Match;
  });
}

// editor: Function=( Lowercase ( Uppercase | Lowercase )* ) '(' arguments ')' ( Keys=key )*
// converter: the same with an Uppercase first token.
R ParseCall(Ctx& c, Call& out, Error& err, TokenType first) {
  // Shared by editors and converters, which differ only in the type of the first token. A name
  // without `(` is a failure, not a NoMatch, so `foo.bar` fails here after one token and the
  // choice moves on to the path alternative.
  out.pos = c.Peek().pos;
  R r = [&]() -> R {
    if (c.Peek().type != first) return R::NoMatch;
    std::string name = c.Next().value;
    RestOfName(c, name);
    out.function = std::move(name);
    if (!Lit(c, "(")) return Expected(c, err, "\"(\"");
    {
      // The level is closed before `)` and the keys are read, so keys after a call count their own
      // depth and not the call's as well.
      Nesting nest(c);
      if (nest.TooDeep(err)) return R::Fail;
      if (ParseArguments(c, out.arguments, err) == R::Fail) return R::Fail;
    }
    if (!Lit(c, ")")) return Expected(c, err, "\")\"");
    if (ParseKeys(c, out.keys, err) == R::Fail) return R::Fail;
    return R::Match;
  }();
  return Record(c, err, r, Error());
}

// Needs no table of its own: inside expressions it is reached through ParseMathExprLiteral, which
// already stores its results. ParseConverter is stored because literals, boolean values and
// statements each try it directly.
R ParseEditor(Ctx& c, Editor& out, Error& err) { return ParseCall(c, out, err, TokenType::Lowercase); }

R ParseConverter(Ctx& c, Converter& out, Error& err) {
  return Memoize(c, c.s->converter_memo, out, err,
                 [](Ctx& cc, Converter& o, Error& e) { return ParseCall(cc, o, e, TokenType::Uppercase); });
}

// argument: ( Name=( Lowercase ( Uppercase | Lowercase )* ) Equal )?
//           ( Value=value | FunctionName=( Uppercase ( Uppercase | Lowercase )* ) )
R ParseArgument(Ctx& c, Argument& out, Error& err) {
  out.pos = c.Peek().pos;
  R r = [&]() -> R {
    // A leading lowercase name is an argument name only if Equal follows. Otherwise the group is
    // abandoned, and the same tokens are read again as the value, so out.name is set only after
    // the Equal test.
    if (Group(c, err, false, [&](Ctx& b, Error& e) {
          if (b.Peek().type != TokenType::Lowercase) return R::NoMatch;
          std::string name = b.Next().value;
          RestOfName(b, name);
          if (!Tok(b, TokenType::Equal)) return Expected(b, e, "Equal");
          out.name = std::move(name);
          return R::Match;
        }) == R::Fail) {
      return R::Fail;
    }
    Choice ch(c);
    Value v;
    std::optional<std::string> function_name;
    (void)(ch.Try([&](Ctx& b, Error& e) { return ParseValue(b, v, e); }) || ch.Try([&](Ctx& b, Error&) {
      if (b.Peek().type != TokenType::Uppercase) return R::NoMatch;
      std::string name = b.Next().value;
      RestOfName(b, name);
      function_name = std::move(name);
      return R::Match;
    }));
    R cr = ch.End(err);
    if (cr == R::NoMatch) return Expected(c, err, "value | Uppercase");
    if (cr == R::Fail) return R::Fail;
    if (function_name) {
      // The value record stays present, with nothing set, as in every argument.
      v = Value();
      // The position is that of the argument's first token, so for a named argument it points at
      // the name and not at the function.
      v.pos = out.pos;
    }
    out.value.Emplace(std::move(v));
    out.function_name = std::move(function_name);
    return R::Match;
  }();
  return Record(c, err, r, Error());
}

// field: Name=Lowercase ( Keys=key )*
R ParseField(Ctx& c, Field& out, Error& err) {
  out.pos = c.Peek().pos;
  R r = [&]() -> R {
    // A field name is a single Lowercase token. Unlike function names, it is not joined with name
    // tokens that follow.
    if (!Tok(c, TokenType::Lowercase, &out.name)) return R::NoMatch;
    if (ParseKeys(c, out.keys, err) == R::Fail) return R::Fail;
    return R::Match;
  }();
  return Record(c, err, r, Error());
}

// path: ( Context=Lowercase '.' )? Fields=field ( '.' Fields=field )*
R ParsePath(Ctx& c, Path& out, Error& err) {
  out.pos = c.Peek().pos;
  R r = [&]() -> R {
    if (Group(c, err, false, [&](Ctx& b, Error& e) {
          std::string context;
          if (!Tok(b, TokenType::Lowercase, &context)) return R::NoMatch;
          if (!Lit(b, ".")) return Expected(b, e, "\".\"");
          out.context = std::move(context);
          return R::Match;
        }) == R::Fail) {
      return R::Fail;
    }
    Field f;
    R fr = ParseField(c, f, err);
    if (fr == R::NoMatch) return Expected(c, err, "field");
    if (fr == R::Fail) return R::Fail;
    out.fields.push_back(std::move(f));
    if (Group(c, err, true, [&](Ctx& b, Error& e) {
          if (!Lit(b, ".")) return R::NoMatch;
          Field next;
          R nr = ParseField(b, next, e);
          if (nr == R::NoMatch) return Expected(b, e, "field");
          if (nr == R::Match) out.fields.push_back(std::move(next));
          return nr;
        }) == R::Fail) {
      return R::Fail;
    }
    return R::Match;
  }();
  return Record(c, err, r, Error());
}

// mathExprLiteral: ( Editor=editor | Converter=converter | Float=Float | Int=Int | Path=path )
R ParseMathExprLiteralUncached(Ctx& c, MathExprLiteral& out, Error& err) {
  Error pending;
  // Editor must come before path, as both start with a Lowercase token. With path first, `a(b)`
  // would match just `a` and leave the parenthesis unread.
  Choice ch(c);
  const Token* number = nullptr;
  (void)(ch.Try([&](Ctx& b, Error& e) {
    Editor ed;
    R r = ParseEditor(b, ed, e);
    if (r == R::Match) out.editor.Emplace(std::move(ed));
    return r;
  }) || ch.Try([&](Ctx& b, Error& e) {
    Converter cv;
    R r = ParseConverter(b, cv, e);
    if (r == R::Match) out.converter.Emplace(std::move(cv));
    return r;
  }) || ch.Try([&](Ctx& b, Error&) {
    if (b.Peek().type != TokenType::Float && b.Peek().type != TokenType::Int) return R::NoMatch;
    number = &b.Next();
    return R::Match;
  }) || ch.Try([&](Ctx& b, Error& e) {
    Path p;
    R r = ParsePath(b, p, e);
    if (r == R::Match) out.path.Emplace(std::move(p));
    return r;
  }));
  R r = ch.End(err);
  // The conversion waits until the choice is settled. A number that does not fit then fails the
  // literal, with the cursor already past the token.
  if (r == R::Match && number) {
    if (number->type == TokenType::Float) {
      CaptureFloat(*number, out.float_value, pending);
    } else {
      CaptureInt(*number, out.int_value, pending);
    }
  }
  return Record(c, err, r, pending);
}

R ParseMathExprLiteral(Ctx& c, MathExprLiteral& out, Error& err) {
  return Memoize(c, c.s->literal_memo, out, err, ParseMathExprLiteralUncached);
}

// mathValue: ( UnaryOp=OpAddSub )? ( Literal=mathExprLiteral | '(' SubExpression=mathExpression ')' )
R ParseMathValue(Ctx& c, MathValue& out, Error& err) {
  out.pos = c.Peek().pos;
  Error pending;
  R r = [&]() -> R {
    const Token* sign = nullptr;
    if (Group(c, err, false, [&](Ctx& b, Error&) {
          if (b.Peek().type != TokenType::OpAddSub) return R::NoMatch;
          sign = &b.Next();
          return R::Match;
        }) == R::Fail) {
      return R::Fail;
    }
    if (sign) {
      // This default is only a placeholder for an operator that was not found; the pending error
      // then fails the record.
      MathOp op = MathOp::Add;
      CaptureOp(*sign, LookupMathOp(sign->value), op, pending);
      out.unary_op = op;
    }
    Choice ch(c);
    (void)(ch.Try([&](Ctx& b, Error& e) {
      MathExprLiteral l;
      R lr = ParseMathExprLiteral(b, l, e);
      if (lr == R::Match) out.literal.Emplace(std::move(l));
      return lr;
    }) || ch.Try([&](Ctx& b, Error& e) {
      if (!Lit(b, "(")) return R::NoMatch;
      Nesting nest(b);
      if (nest.TooDeep(e)) return R::Fail;
      MathExpression m;
      R mr = ParseMathExpression(b, m, e);
      if (mr == R::NoMatch) return Expected(b, e, "mathExpression");
      if (mr == R::Fail) return R::Fail;
      if (!Lit(b, ")")) return Expected(b, e, "\")\"");
      out.sub_expression.Emplace(std::move(m));
      return R::Match;
    }));
    R cr = ch.End(err);
    if (cr == R::NoMatch) return Expected(c, err, "mathExprLiteral | \"(\" mathExpression \")\"");
    return cr;
  }();
  return Record(c, err, r, pending);
}

// addSubTerm: Left=mathValue ( Right=opMultDivValue )*
// opMultDivValue: Operator=OpMultDiv Value=mathValue
R ParseAddSubTerm(Ctx& c, AddSubTerm& out, Error& err) {
  R r = [&]() -> R {
    MathValue left;
    R lr = ParseMathValue(c, left, err);
    if (lr != R::Match) return lr;
    out.left.Emplace(std::move(left));
    return Group(c, err, true, [&](Ctx& b, Error& e) {
      Error pending;
      R orr = [&]() -> R {
        if (b.Peek().type != TokenType::OpMultDiv) return R::NoMatch;
        OpMultDivValue item;
        const Token& op = b.Next();
        CaptureOp(op, LookupMathOp(op.value), item.op, pending);
        MathValue v;
        R vr = ParseMathValue(b, v, e);
        if (vr == R::NoMatch) return Expected(b, e, "mathValue");
        if (vr == R::Fail) return R::Fail;
        item.value.Emplace(std::move(v));
        out.right.push_back(std::move(item));
        return R::Match;
      }();
      return Record(b, e, orr, pending);
    });
  }();
  return Record(c, err, r, Error());
}

// mathExpression: Left=addSubTerm ( Right=opAddSubTerm )*
// opAddSubTerm: Operator=OpAddSub Term=addSubTerm
R ParseMathExpressionUncached(Ctx& c, MathExpression& out, Error& err) {
  R r = [&]() -> R {
    AddSubTerm left;
    R lr = ParseAddSubTerm(c, left, err);
    if (lr != R::Match) return lr;
    out.left.Emplace(std::move(left));
    return Group(c, err, true, [&](Ctx& b, Error& e) {
      Error pending;
      R orr = [&]() -> R {
        if (b.Peek().type != TokenType::OpAddSub) return R::NoMatch;
        OpAddSubTerm item;
        const Token& op = b.Next();
        CaptureOp(op, LookupMathOp(op.value), item.op, pending);
        AddSubTerm t;
        R tr = ParseAddSubTerm(b, t, e);
        if (tr == R::NoMatch) return Expected(b, e, "addSubTerm");
        if (tr == R::Fail) return R::Fail;
        item.term.Emplace(std::move(t));
        out.right.push_back(std::move(item));
        return R::Match;
      }();
      return Record(b, e, orr, pending);
    });
  }();
  return Record(c, err, r, Error());
}

// Recursion enters through this stored form. Keys, parentheses and values can each ask for an
// expression at a token that another alternative has already tried.
R ParseMathExpression(Ctx& c, MathExpression& out, Error& err) {
  return Memoize(c, c.s->math_memo, out, err, ParseMathExpressionUncached);
}

// mapValue: '{' ( Values=mapItem ( ',' )? )* '}'
// mapItem: Key=String ':' Value=value
R ParseMapItem(Ctx& c, MapItem& out, Error& err) {
  R r = [&]() -> R {
    std::string key;
    if (!Tok(c, TokenType::String, &key)) return R::NoMatch;
    out.key = std::move(key);
    if (!Lit(c, ":")) return Expected(c, err, "\":\"");
    Value v;
    R vr = ParseValue(c, v, err);
    if (vr == R::NoMatch) return Expected(c, err, "value");
    if (vr == R::Fail) return R::Fail;
    out.value.Emplace(std::move(v));
    return R::Match;
  }();
  return Record(c, err, r, Error());
}

// Reads items until one does not match, then requires the closing brace. Duplicate keys are not
// checked; both items are kept in source order.
R ParseMapValue(Ctx& c, MapValue& out, Error& err) {
  R r = [&]() -> R {
    if (!Lit(c, "{")) return R::NoMatch;
    Nesting nest(c);
    if (nest.TooDeep(err)) return R::Fail;
    if (Group(c, err, true, [&](Ctx& b, Error& e) {
          MapItem item;
          R ir = ParseMapItem(b, item, e);
          if (ir != R::Match) return ir;
          // The comma is optional after each item, so `{"a": 1 "b": 2,}` is accepted both without
          // a separator and with a trailing one. Lists are stricter.
          out.values.push_back(std::move(item));
          (void)Lit(b, ",");
          return R::Match;
        }) == R::Fail) {
      return R::Fail;
    }
    if (!Lit(c, "}")) return Expected(c, err, "\"}\"");
    return R::Match;
  }();
  return Record(c, err, r, Error());
}

// list: '[' ( Values=value ( ',' Values=value )* )? ']'
R ParseList(Ctx& c, List& out, Error& err) {
  R r = [&]() -> R {
    if (!Lit(c, "[")) return R::NoMatch;
    Nesting nest(c);
    if (nest.TooDeep(err)) return R::Fail;
    if (Group(c, err, false, [&](Ctx& b, Error& e) {
          // Collected locally and moved to out.values only when the group matches, so an abandoned
          // attempt cannot leave a partial list in the result.
          std::vector<Value> got(1);
          R fr = ParseValue(b, got[0], e);
          if (fr != R::Match) return fr;
          if (Group(b, e, true, [&](Ctx& b2, Error& e2) {
                if (!Lit(b2, ",")) return R::NoMatch;
                Value v;
                R vr = ParseValue(b2, v, e2);
                if (vr == R::NoMatch) return Expected(b2, e2, "value");
                if (vr == R::Match) got.push_back(std::move(v));
                return vr;
              }) == R::Fail) {
            return R::Fail;
          }
          out.values = std::move(got);
          return R::Match;
        }) == R::Fail) {
      return R::Fail;
    }
    if (!Lit(c, "]")) return Expected(c, err, "\"]\"");
    return R::Match;
  }();
  return Record(c, err, r, Error());
}

// localIdentifierDecl: ( Identifier=Lowercase | Identifier=Underscore )
R ParseLocalIdentifierDecl(Ctx& c, LocalIdentifierDecl& out, Error& err) {
  out.pos = c.Peek().pos;
  R r = (Tok(c, TokenType::Lowercase, &out.identifier) || Tok(c, TokenType::Underscore, &out.identifier)) ? R::Match
                                                                                                          : R::NoMatch;
  return Record(c, err, r, Error());
}

// lambdaBody: ( Value=value (?! OpOr | OpAnd | OpComparison) | Expr=booleanExpression )
R ParseLambdaBody(Ctx& c, LambdaBody& out, Error& err) {
  out.pos = c.Peek().pos;
  Choice ch(c);
  (void)(ch.Try([&](Ctx& b, Error& e) {
    Value v;
    R vr = ParseValue(b, v, e);
    if (vr != R::Match) return vr;
    TokenType next = b.Peek().type;
    if (next == TokenType::OpOr || next == TokenType::OpAnd || next == TokenType::OpComparison) {
      return Expected(b, e, "(?! OpOr | OpAnd | OpComparison)");
    }
    out.value.Emplace(std::move(v));
    return R::Match;
  }) || ch.Try([&](Ctx& b, Error& e) {
    BooleanExpression be;
    R br = ParseBooleanExpression(b, be, e);
    if (br == R::Match) out.expr.Emplace(std::move(be));
    return br;
  }));
  return Record(c, err, ch.End(err), Error());
}

// lambdaExpr: '(' ( Params=localIdentifierDecl ( ',' Params=localIdentifierDecl )* )? ')' LambdaArrow Body=lambdaBody
R ParseLambdaExpr(Ctx& c, LambdaExpr& out, Error& err) {
  out.pos = c.Peek().pos;
  R r = [&]() -> R {
    if (!Lit(c, "(")) return R::NoMatch;
    if (Group(c, err, false, [&](Ctx& b, Error& e) {
          std::vector<LocalIdentifierDecl> got(1);
          R fr = ParseLocalIdentifierDecl(b, got[0], e);
          if (fr != R::Match) return fr;
          if (Group(b, e, true, [&](Ctx& b2, Error& e2) {
                if (!Lit(b2, ",")) return R::NoMatch;
                LocalIdentifierDecl d;
                R dr = ParseLocalIdentifierDecl(b2, d, e2);
                if (dr == R::NoMatch) return Expected(b2, e2, "localIdentifierDecl");
                if (dr == R::Match) got.push_back(std::move(d));
                return dr;
              }) == R::Fail) {
            return R::Fail;
          }
          out.params = std::move(got);
          return R::Match;
        }) == R::Fail) {
      return R::Fail;
    }
    if (!Lit(c, ")")) return Expected(c, err, "\")\"");
    if (!Tok(c, TokenType::LambdaArrow)) return Expected(c, err, "LambdaArrow");
    // The level opens at the arrow and not at the parenthesis, because parameters cannot nest and
    // bodies can. A lambda whose body is another lambda thus adds one level each time.
    Nesting nest(c);
    if (nest.TooDeep(err)) return R::Fail;
    LambdaBody body;
    R br = ParseLambdaBody(c, body, err);
    if (br == R::NoMatch) return Expected(c, err, "lambdaBody");
    if (br == R::Fail) return R::Fail;
    out.body.Emplace(std::move(body));
    return R::Match;
  }();
  return Record(c, err, r, Error());
}

// value: ( IsNil=Nil | Literal=mathExprLiteral (?! OpAddSub | OpMultDiv) | Lambda=lambdaExpr
//        | MathExpression=mathExpression | Bytes=Bytes | String=String | Bool=Boolean
//        | Enum=Uppercase (?! Lowercase) | Map=mapValue | List=list )
R ParseValueUncached(Ctx& c, Value& out, Error& err) {
  out.pos = c.Peek().pos;
  Error pending;
  Choice ch(c);
  const Token* bytes = nullptr;
  auto token_alt = [&](TokenType t, auto&& set) {
    // t and set are captured by copy because this closure runs after token_alt has returned and
    // its parameters are gone. What set itself refers to are locals of the enclosing rule, which
    // are still alive.
    return [&, t, set](Ctx& b, Error&) {
      if (b.Peek().type != t) return R::NoMatch;
      set(b.Next());
      return R::Match;
    };
  };
  (void)(ch.Try(token_alt(TokenType::Nil, [&](const Token&) { out.is_nil = true; })) || ch.Try([&](Ctx& b, Error& e) {
    MathExprLiteral l;
    R lr = ParseMathExprLiteral(b, l, e);
    if (lr != R::Match) return lr;
    if (b.Peek().type == TokenType::OpAddSub || b.Peek().type == TokenType::OpMultDiv) {
      return Expected(b, e, "(?! OpAddSub | OpMultDiv)");
    }
    out.literal.Emplace(std::move(l));
    return R::Match;
  }) || ch.Try([&](Ctx& b, Error& e) {
    LambdaExpr l;
    R lr = ParseLambdaExpr(b, l, e);
    if (lr == R::Match) out.lambda.Emplace(std::move(l));
    return lr;
  }) || ch.Try([&](Ctx& b, Error& e) {
    MathExpression m;
    R mr = ParseMathExpression(b, m, e);
    if (mr == R::Match) out.math_expression.Emplace(std::move(m));
    return mr;
  }) || ch.Try(token_alt(TokenType::Bytes, [&](const Token& t) { bytes = &t; })) ||
         ch.Try(token_alt(TokenType::String, [&](const Token& t) { out.string_value = t.value; })) ||
         ch.Try(token_alt(TokenType::Boolean, [&](const Token& t) { out.bool_value = t.value == "true"; })) ||
         ch.Try([&](Ctx& b, Error& e) {
           if (b.Peek().type != TokenType::Uppercase) return R::NoMatch;
           const Token& t = b.Next();
           // A Lowercase token right after means that the name is mixed, hence a function name and
           // not an enum symbol. Failing here lets ParseArgument take it.
           if (b.Peek().type == TokenType::Lowercase) return Expected(b, e, "(?! Lowercase)");
           out.enum_symbol = t.value;
           return R::Match;
         }) ||
         ch.Try([&](Ctx& b, Error& e) {
           MapValue m;
           R mr = ParseMapValue(b, m, e);
           if (mr == R::Match) out.map.Emplace(std::move(m));
           return mr;
         }) ||
         ch.Try([&](Ctx& b, Error& e) {
           List l;
           R lr = ParseList(b, l, e);
           if (lr == R::Match) out.list.Emplace(std::move(l));
           return lr;
         }));
  R r = ch.End(err);
  // Decoding is done once the choice has settled on the Bytes token, so an odd number of digits
  // fails the value instead of trying the remaining alternatives.
  if (r == R::Match && bytes) CaptureBytes(*bytes, out.bytes, pending);
  return Record(c, err, r, pending);
}

R ParseValue(Ctx& c, Value& out, Error& err) { return Memoize(c, c.s->value_memo, out, err, ParseValueUncached); }

// comparison: Left=value Op=OpComparison Right=value
R ParseComparison(Ctx& c, Comparison& out, Error& err) {
  Error pending;
  R r = [&]() -> R {
    Value left;
    R lr = ParseValue(c, left, err);
    if (lr != R::Match) return lr;
    out.left.Emplace(std::move(left));
    if (c.Peek().type != TokenType::OpComparison) return Expected(c, err, "OpComparison");
    const Token& op = c.Next();
    CaptureOp(op, LookupCompareOp(op.value), out.op, pending);
    Value right;
    R rr = ParseValue(c, right, err);
    if (rr == R::NoMatch) return Expected(c, err, "value");
    if (rr == R::Fail) return R::Fail;
    out.right.Emplace(std::move(right));
    return R::Match;
  }();
  return Record(c, err, r, pending);
}

// booleanValue: ( Negation=OpNot )? ( Comparison=comparison | ConstExpr=constExpr | '(' SubExpr=booleanExpression ')' )
// constExpr: ( Boolean=Boolean | Converter=converter )
R ParseBooleanValue(Ctx& c, BooleanValue& out, Error& err) {
  out.pos = c.Peek().pos;
  R r = [&]() -> R {
    // One negation at most, and it covers the whole value after it: `not a == 1` negates the
    // comparison and not a.
    if (Group(c, err, false, [&](Ctx& b, Error&) {
          std::string neg;
          if (!Tok(b, TokenType::OpNot, &neg)) return R::NoMatch;
          out.negation = std::move(neg);
          return R::Match;
        }) == R::Fail) {
      return R::Fail;
    }
    Choice ch(c);
    (void)(ch.Try([&](Ctx& b, Error& e) {
      Comparison cmp;
      R cr = ParseComparison(b, cmp, e);
      if (cr == R::Match) out.comparison.Emplace(std::move(cmp));
      return cr;
    }) || ch.Try([&](Ctx& b, Error& e) {
      ConstExpr ce;
      std::string text;
      R cr = R::NoMatch;
      if (Tok(b, TokenType::Boolean, &text)) {
        ce.boolean = text == "true";
        cr = R::Match;
      } else {
        Converter cv;
        cr = ParseConverter(b, cv, e);
        if (cr == R::Match) ce.converter.Emplace(std::move(cv));
      }
      if (cr == R::Match) out.const_expr.Emplace(std::move(ce));
      return Record(b, e, cr, Error());
    }) || ch.Try([&](Ctx& b, Error& e) {
      if (!Lit(b, "(")) return R::NoMatch;
      Nesting nest(b);
      if (nest.TooDeep(e)) return R::Fail;
      BooleanExpression sub;
      R sr = ParseBooleanExpression(b, sub, e);
      if (sr == R::NoMatch) return Expected(b, e, "booleanExpression");
      if (sr == R::Fail) return R::Fail;
      if (!Lit(b, ")")) return Expected(b, e, "\")\"");
      out.sub_expr.Emplace(std::move(sub));
      return R::Match;
    }));
    R cr = ch.End(err);
    if (cr == R::NoMatch) return Expected(c, err, "comparison | constExpr | \"(\" booleanExpression \")\"");
    return cr;
  }();
  return Record(c, err, r, Error());
}

// term: Left=booleanValue ( Right=opAndBooleanValue )*
// opAndBooleanValue: Operator=OpAnd Value=booleanValue
R ParseTerm(Ctx& c, Term& out, Error& err) {
  R r = [&]() -> R {
    BooleanValue left;
    R lr = ParseBooleanValue(c, left, err);
    if (lr != R::Match) return lr;
    out.left.Emplace(std::move(left));
    return Group(c, err, true, [&](Ctx& b, Error& e) {
      R orr = [&]() -> R {
        OpAndBooleanValue item;
        if (!Tok(b, TokenType::OpAnd, &item.op)) return R::NoMatch;
        BooleanValue v;
        R vr = ParseBooleanValue(b, v, e);
        if (vr == R::NoMatch) return Expected(b, e, "booleanValue");
        if (vr == R::Fail) return R::Fail;
        item.value.Emplace(std::move(v));
        out.right.push_back(std::move(item));
        return R::Match;
      }();
      return Record(b, e, orr, Error());
    });
  }();
  return Record(c, err, r, Error());
}

// booleanExpression: Left=term ( Right=opOrTerm )*
// opOrTerm: Operator=OpOr Term=term
R ParseBooleanExpressionUncached(Ctx& c, BooleanExpression& out, Error& err) {
  R r = [&]() -> R {
    Term left;
    R lr = ParseTerm(c, left, err);
    if (lr != R::Match) return lr;
    out.left.Emplace(std::move(left));
    return Group(c, err, true, [&](Ctx& b, Error& e) {
      R orr = [&]() -> R {
        OpOrTerm item;
        if (!Tok(b, TokenType::OpOr, &item.op)) return R::NoMatch;
        Term t;
        R tr = ParseTerm(b, t, e);
        if (tr == R::NoMatch) return Expected(b, e, "term");
        if (tr == R::Fail) return R::Fail;
        item.term.Emplace(std::move(t));
        out.right.push_back(std::move(item));
        return R::Match;
      }();
      return Record(b, e, orr, Error());
    });
  }();
  return Record(c, err, r, Error());
}

R ParseBooleanExpression(Ctx& c, BooleanExpression& out, Error& err) {
  return Memoize(c, c.s->boolean_memo, out, err, ParseBooleanExpressionUncached);
}

// parsedStatement: ( Editor=editor | Converter=converter ) ( 'where' WhereClause=booleanExpression )?
R ParseParsedStatement(Ctx& c, ParsedStatement& out, Error& err) {
  R r = [&]() -> R {
    Choice ch(c);
    (void)(ch.Try([&](Ctx& b, Error& e) {
      Editor ed;
      R er = ParseEditor(b, ed, e);
      if (er == R::Match) out.editor = std::move(ed);
      return er;
    }) || ch.Try([&](Ctx& b, Error& e) {
      Converter cv;
      R cr = ParseConverter(b, cv, e);
      if (cr == R::Match) out.converter.Emplace(std::move(cv));
      return cr;
    }));
    R cr = ch.End(err);
    if (cr != R::Match) return cr;
    // A broken condition does not fail the statement. The group is abandoned at `where`, ParseText
    // then finds tokens left over, and the deepest error points into the condition.
    return Group(c, err, false, [&](Ctx& b, Error& e) {
      if (!Lit(b, "where")) return R::NoMatch;
      BooleanExpression where;
      R wr = ParseBooleanExpression(b, where, e);
      if (wr == R::NoMatch) return Expected(b, e, "booleanExpression");
      if (wr == R::Match) out.where_clause.Emplace(std::move(where));
      return wr;
    });
  }();
  return Record(c, err, r, Error());
}

template <typename T, typename Rule>
Result<T> ParseText(std::string_view kind, std::string_view text, Rule rule) {
  Result<std::vector<Token>> tokens = Lex(text);
  if (!tokens.ok()) return FormatParseError(kind, text, tokens.error());
  // Shared refers to the token vector, so tokens has to stay alive until the rule is done.
  Shared shared(*tokens);
  Ctx c{.s = &shared};
  T out;
  Error err;
  R r = rule(c, out, err);
  // The fatal error is checked first because alternatives on the way out may have replaced it in
  // err with a less useful one.
  if (shared.fatal) return FormatParseError(kind, text, shared.fatal);
  if (r == R::Fail) return FormatParseError(kind, text, err);
  // Success requires the whole text to be consumed. This is the one place that consults the
  // deepest error; a rule that failed outright has already reported its own through err.
  if (r == R::NoMatch || !c.AtEof()) {
    return FormatParseError(kind, text, c.DeepestError(Error::Make<UnexpectedTokenError>(c.Peek(), "")));
  }
  // Runs last, as it needs a complete tree. Its error makes the parse fail even though the grammar
  // matched.
  if (Error check = CheckForCustomError(out)) return FormatParseError(kind, text, check);
  return out;
}

}  // namespace

std::string GrammarError::Message() const { return fmt::format("{}:{}: {}", pos_.line, pos_.column, Text()); }

std::string UnexpectedTokenError::Text() const {
  std::string out = "unexpected token " + (eof_ ? std::string("\"<EOF>\"") : Quote(token_));
  // ParseText passes an empty expectation for leftover tokens, and the parenthesized part is then
  // left out. A missing bracket at the end of input reads: unexpected token "<EOF>" (expected
  // "]").
  if (!expected_.empty()) out.append(" (expected ").append(expected_).append(")");
  return out;
}

// The three entry points differ only in their start rule and in the kind word passed on for error
// messages. Each call lexes its text anew and has its own tables, so no state is carried from one
// parse to the next.
Result<ParsedStatement> ParseStatement(std::string_view text) {
  return ParseText<ParsedStatement>("statement", text, ParseParsedStatement);
}

Result<BooleanExpression> ParseCondition(std::string_view text) {
  return ParseText<BooleanExpression>("condition", text, ParseBooleanExpression);
}

Result<Value> ParseValueExpression(std::string_view text) { return ParseText<Value>("expression", text, ParseValue); }

}  // namespace quarnel::tsl::grammar
