// The parser of one transform-context type K: the functions texts may call,
// how its paths and enum symbols resolve, and the binding of parse trees
// into getters, boolean expressions and function calls.
//
//   Result<Parser<K>> p = NewParser<K>(functions, path_parser, settings,
//                                      {.path_context_names = {"log", "resource"}});
//   Result<std::shared_ptr<const Statement<K>>> s =
//       p->ParseStatement(R"(set(log.attributes["k"], "v") where log.event_name == "x")");
//
// Binding runs once per text, on the thread that parses; everything it
// builds is immutable and may be evaluated by several tasks at once. Every
// failure is one positioned error for the text (tslerror).
#pragma once

#include <algorithm>
#include <any>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "tsl/bool_expr.h"
#include "tsl/compare.h"
#include "tsl/functions.h"
#include "tsl/getter.h"
#include "tsl/grammar.h"
#include "tsl/indexing.h"
#include "tsl/internal/lambda/lambda.h"
#include "tsl/internal/tslerror/tslerror.h"
#include "tsl/local_scopes.h"
#include "tsl/math.h"
#include "tsl/parser_options.h"
#include "tsl/slice_getter.h"
#include "tsl/statements.h"
#include "tsl/typed_getter.h"

namespace quarnel::tsl {

// ---- Contracts through which a context resolves paths ----

template <class K>
class Key {
 public:
  virtual ~Key() = default;
  // A key is a literal string, a literal integer or a getter computed per item. In each method the
  // Result reports failure, while an empty optional or a null getter only says that the key is not
  // of that kind, so a context asks one after the other. With BaseKey at most one of the three
  // holds anything.
  virtual Result<GetterPtr<K>> ExpressionGetter(const Context& ctx, K* tctx) const = 0;
  virtual Result<std::optional<int64_t>> Int(const Context& ctx, K* tctx) const = 0;
  virtual Result<std::optional<std::string>> String(const Context& ctx, K* tctx) const = 0;
};
template <class K>
using KeyPtr = std::shared_ptr<const Key<K>>;

// One segment of a path. Keys and Next record that the context used the
// segment; binding checks afterwards that every segment and key was used.
template <class K>
class Path {
 public:
  virtual ~Path() = default;
  virtual const std::string& Context() const = 0;
  // Not const, because asking for the keys is what records their use. A context that ignores the
  // keys should leave this method alone, so that binding can report them as unused.
  virtual const std::vector<KeyPtr<K>>& Keys() = 0;
  virtual const std::string& Name() const = 0;
  // Null after the last segment. Calling it marks the segment it returns, not the one it is called
  // on, so a context should step forward only when it handles what follows.
  virtual Path* Next() = 0;
  // The text of the whole path, the same from every segment: for a.b.c the segment b also answers
  // a.b.c.
  virtual const std::string& String() const = 0;
};

// Turns a bound path into something that can be read and set. It gets the first segment and
// reaches the others through Next. ValidateLocalIdentifier also calls it on a trial copy when
// debug logging is on, so it may run for a path whose result is thrown away.
template <class K>
using PathExpressionParser = std::function<Result<GetSetterPtr<K>>(Path<K>&)>;

// ---- Non-template helpers (parser.cc) ----
namespace internal {
// Argument names to parameter names: replacement_format -> ReplacementFormat.
std::string ToUpperCamel(std::string_view name);
// attributes[k].x, resource.attributes[service.name]
std::string BuildOriginalText(const grammar::Path& p);
// The parser and the functions it creates share this one immutable copy, so the caller's settings
// object need not outlive NewParser.
std::shared_ptr<const component::TelemetrySettings> CopySettings(const component::TelemetrySettings& s);
const Logger& SettingsLogger(const component::TelemetrySettings& s);
Error EnumNotSupported(std::string_view context_type);
// cause at its own position when it carries one, else at pos, with its text.
Error WrapAt(const grammar::LexerPosition& pos, const Error& cause);
// Lambda arguments: the gate's state and its prepared error.
bool LambdasAllowed();
const Error& LambdaGateOff();
// Dynamic slice arguments for stable functions: the gate's state.
bool DynamicSlicesAllowed();
const Error& DynamicSliceGateOff();
// Empty when the experimental function `name` is admitted.
Error CheckExperimentalGate(std::string_view name);
// A map literal's member values into `dest` (a map owned by the caller).
Error PutMapMember(tcommon::MapIndex& dest, std::string_view key, const Val& v);
void MarkShared(const Val& v);
}  // namespace internal

// NewKeys fills one of these for each written key, and it is only read after that. The context
// arguments are ignored because the answers are fixed at binding: for a computed key the getter
// itself is handed out, and the caller evaluates it for the item at hand.
template <class K>
class BaseKey final : public Key<K> {
 public:
  std::optional<std::string> s;
  std::optional<int64_t> i;
  GetterPtr<K> g;
  Result<GetterPtr<K>> ExpressionGetter(const Context&, K*) const override { return g; }
  Result<std::optional<int64_t>> Int(const Context&, K*) const override { return i; }
  Result<std::optional<std::string>> String(const Context&, K*) const override { return s; }
};

// A singly linked list of segments, built by NewPath from the last to the first. The two `fetched`
// flags change only while the path parser walks the list, and BuildGetSetterFromPath reads them
// right afterwards to find parts that the context ignored.
template <class K>
class BasePath final : public Path<K> {
 public:
  std::string context;
  std::string name;
  std::vector<KeyPtr<K>> keys;
  std::shared_ptr<BasePath> next_path;
  // Set by Next() of the segment before. The first segment has none before it, so NewPath sets its
  // flag.
  bool fetched = false;
  // Stays false for a segment without keys, which is why the check in BuildGetSetterFromPath also
  // looks at `keys`.
  bool fetched_keys = false;
  // Shared by all segments of one path. String() dereferences it without a test, so it has to be
  // set before a segment is handed out, as NewPath does.
  std::shared_ptr<const std::string> original_text;
  // The path names a lambda parameter (the same in every segment).
  bool local_identifier = false;
  // Left at its default when the segment was made from the context word, since the grammar gives
  // that word no field position.
  grammar::LexerPosition pos;

  const std::string& Context() const override { return context; }
  const std::vector<KeyPtr<K>>& Keys() override {
    if (!keys.empty()) fetched_keys = true;
    return keys;
  }
  const std::string& Name() const override { return name; }
  Path<K>* Next() override {
    if (!next_path) return nullptr;
    next_path->fetched = true;
    return next_path.get();
  }
  const std::string& String() const override { return *original_text; }
};

// ---- The parser ----

template <class K>
class Parser {
 public:
  // Gives an empty parser that cannot bind paths yet: `path_parser_` is an empty std::function,
  // and calling one throws. NewParser fills in the members.
  Parser() = default;

  const FactoryMap<K>& Functions() const { return functions_; }
  const PathExpressionParser<K>& PathParser() const { return path_parser_; }
  const EnumParser& GetEnumParser() const { return enum_parser_; }
  const Logger& GetLogger() const { return logger_; }
  const std::shared_ptr<const component::TelemetrySettings>& Settings() const { return settings_; }
  const std::set<std::string>& PathContextNames() const { return path_context_names_; }

  // The configured context names as `"a.suffix", "b.suffix"`; empty when none.
  std::string BuildPathContextNamesText(std::string_view suffix) const {
    // With the names log and resource, the suffix body gives "log.body", "resource.body". The
    // names come from a set, so the order is sorted and does not depend on how they were
    // configured.
    std::string out;
    std::string name_suffix = suffix.empty() ? std::string() : "." + std::string(suffix);
    for (auto it = path_context_names_.begin(); it != path_context_names_.end(); ++it) {
      if (it != path_context_names_.begin()) out += ", ";
      out += "\"" + *it + name_suffix + "\"";
    }
    return out;
  }

  // Parsing (each text is bound with a parse context of its own).
  Result<std::shared_ptr<const Statement<K>>> ParseStatement(std::string_view text) const;
  Result<std::shared_ptr<const Condition<K>>> ParseCondition(std::string_view text) const;
  Result<std::shared_ptr<const ValueExpression<K>>> ParseValueExpression(std::string_view text) const;
  // Every text is tried; all results, or one error joining every failure.
  Result<std::vector<std::shared_ptr<const Statement<K>>>> ParseStatements(const std::vector<std::string>& texts) const;
  Result<std::vector<std::shared_ptr<const Condition<K>>>> ParseConditions(const std::vector<std::string>& texts) const;
  Result<std::vector<std::shared_ptr<const ValueExpression<K>>>> ParseValueExpressions(
      const std::vector<std::string>& texts) const;

  // The text with `context.` put in front of every path that does not begin
  // with a configured context name.
  Result<std::string> PrependContextToStatementPaths(std::string_view context, std::string_view text) const;
  Result<std::string> PrependContextToConditionPaths(std::string_view context, std::string_view text) const;

 private:
  template <class T>
  friend Result<Parser<T>> NewParser(FactoryMap<T>, PathExpressionParser<T>, const component::TelemetrySettings&,
                                     const ParserOptions&);
  template <class T>
  friend class ParseContext;

  // The Build methods do the binding and add the experimental functions they met to `exp`, but log
  // nothing. The public methods decide when to warn, which lets a batch of texts give one warning
  // instead of one per text.
  Result<std::shared_ptr<const Statement<K>>> BuildStatement(std::string_view text, std::set<std::string>& exp) const;
  Result<std::shared_ptr<const Condition<K>>> BuildCondition(std::string_view text, std::set<std::string>& exp) const;
  Result<std::shared_ptr<const ValueExpression<K>>> BuildValueExpression(std::string_view text,
                                                                         std::set<std::string>& exp) const;
  template <class T, class Build>
  Result<std::vector<T>> ParseAll(const std::vector<std::string>& texts, std::string_view kind, Build build) const;

  FactoryMap<K> functions_;
  PathExpressionParser<K> path_parser_;
  EnumParser enum_parser_;
  std::shared_ptr<const component::TelemetrySettings> settings_;
  Logger logger_;
  // Decides how the first word of a path is read. When the set is empty, that word is an ordinary
  // segment; otherwise each path outside a lambda parameter must begin with one of these names,
  // which is then split off as its context. NewPath applies the rule.
  std::set<std::string> path_context_names_;
};

template <class K>
Result<Parser<K>> NewParser(FactoryMap<K> functions, PathExpressionParser<K> path_parser,
                            const component::TelemetrySettings& settings, const ParserOptions& opts = {}) {
  const Logger& logger = internal::SettingsLogger(settings);
  // Bound statements and conditions carry this logger, so a logger without a core is refused here,
  // before any text is parsed.
  if (!logger.core()) return Error::New("logger cannot be nil");
  Parser<K> p;
  p.functions_ = std::move(functions);
  p.path_parser_ = std::move(path_parser);
  p.settings_ = internal::CopySettings(settings);
  p.logger_ = logger;
  p.path_context_names_ = std::set<std::string>(opts.path_context_names.begin(), opts.path_context_names.end());
  p.enum_parser_ = opts.enum_parser;
  if (!p.enum_parser_) {
    // Stands in when no enum parser is configured. It fails for every symbol, so the code that
    // binds enums can call `enum_parser_` without testing it first and the user gets an error that
    // names the context type.
    p.enum_parser_ = [](const std::string*) -> Result<int64_t> {
      return internal::EnumNotSupported(internal::ContextTypeName<K>());
    };
  }
  return p;
}

// ---- Getters made by binding ----
namespace internal {

// A converter call and the keys written after it.
template <class K>
class ExprGetter final : public Getter<K> {
 public:
  ExprGetter(Expr<K> e, std::vector<KeyPtr<K>> keys) : expr_(std::move(e)), keys_(std::move(keys)) {}
  // The call runs first and the keys are then applied to its result, so a failed call is returned
  // before any key is looked at. Without keys the value passes through as it is.
  Result<Val> Get(const Context& ctx, K* tctx) const override {
    Result<Val> v = expr_.Eval(ctx, tctx);
    if (!v.ok() || keys_.empty()) return v;
    return GetIndexedValue<K>(ctx, tctx, std::move(*v), keys_);
  }

 private:
  Expr<K> expr_;
  std::vector<KeyPtr<K>> keys_;
};

template <class K>
class ListGetter final : public Getter<K> {
 public:
  explicit ListGetter(std::vector<GetterPtr<K>> elems) : elems_(std::move(elems)) {}
  // Reads the elements in order and builds a new list on each call; the first error ends it and
  // drops what was gathered. NewGetter also calls this once while binding with a null `tctx`,
  // which works only because all elements are literals then.
  Result<Val> Get(const Context& ctx, K* tctx) const override {
    ValList out;
    out.reserve(elems_.size());
    for (const auto& g : elems_) {
      Result<Val> v = g->Get(ctx, tctx);
      if (!v.ok()) return v.error();
      out.push_back(std::move(*v));
    }
    return Val::OfList(std::move(out));
  }

 private:
  std::vector<GetterPtr<K>> elems_;
};

template <class K>
class MapGetter final : public Getter<K> {
 public:
  explicit MapGetter(std::vector<std::pair<std::string, GetterPtr<K>>> members) : members_(std::move(members)) {}
  // Builds a new map on each call, so a caller that changes its result does not affect the next
  // item. Members are written through `index` into the map that `owned` keeps, and a failing
  // member drops that map half filled. NewGetter has already merged duplicate keys.
  Result<Val> Get(const Context& ctx, K* tctx) const override {
    auto owned = tcommon::NewMap();
    tcommon::Map m = *owned;
    m.EnsureCapacity(static_cast<int>(members_.size()));
    tcommon::MapIndex index(m);
    for (const auto& [k, g] : members_) {
      Result<Val> v = g->Get(ctx, tctx);
      if (!v.ok()) return v.error();
      if (Error e = PutMapMember(index, k, *v)) return e;
    }
    return Val::OwnedPMap(std::move(owned));
  }

 private:
  std::vector<std::pair<std::string, GetterPtr<K>>> members_;
};

// `first op1 v1 op2 v2 ...` of one precedence level, left to right:
// ((first op1 v1) op2 v2) ..., each operand read just before its step, the
// first error returned. Held as a list, not as a tree of operations, so that
// neither evaluating nor dropping a chain of any length recurses.
template <class K>
class MathChainGetter final : public Getter<K> {
 public:
  using Step = std::pair<MathOp, GetterPtr<K>>;
  MathChainGetter(GetterPtr<K> first, std::vector<Step> steps) : first_(std::move(first)), steps_(std::move(steps)) {}
  // For 10 - 4 - 3 the accumulator goes 10, 6, 3; grouping from the right would give 9. Its state
  // is tested at the start of each step, so a failed operation stops the chain before the next
  // operand is read, and a failure in the last step leaves through the final return.
  Result<Val> Get(const Context& ctx, K* tctx) const override {
    Result<Val> acc = first_->Get(ctx, tctx);
    for (const auto& [op, g] : steps_) {
      if (!acc.ok()) return acc;
      Result<Val> v = g->Get(ctx, tctx);
      if (!v.ok()) return v.error();
      acc = Arithmetic(*acc, *v, op);
    }
    return acc;
  }

 private:
  GetterPtr<K> first_;
  std::vector<Step> steps_;
};

template <class K>
class NegationGetter final : public Getter<K> {
 public:
  explicit NegationGetter(GetterPtr<K> inner) : inner_(std::move(inner)) {}
  Result<Val> Get(const Context& ctx, K* tctx) const override { return EvaluateNegation(ctx, tctx, *inner_); }

 private:
  GetterPtr<K> inner_;
};

// A lambda parameter read inside the lambda's body, with the keys written
// after it; it cannot be set.
template <class K>
class LocalIdentifierGetter final : public GetSetter<K> {
 public:
  explicit LocalIdentifierGetter(std::shared_ptr<const BasePath<K>> identifier) : identifier_(std::move(identifier)) {}
  // The value comes from `ctx`, by name, and not from the item, so the body of a lambda must be
  // evaluated with the context that carries its bindings. Keys are then applied as for a
  // converter's result, with the parameter's name added to any indexing error.
  Result<Val> Get(const Context& ctx, K* tctx) const override {
    Result<Val> v = lambda::ResolveBinding(ctx, identifier_->name);
    if (!v.ok() || identifier_->keys.empty()) return v;
    Result<Val> indexed = GetIndexedValue<K>(ctx, tctx, std::move(*v), identifier_->keys);
    if (!indexed.ok()) return Errorf("cannot index local identifier {}: {}", Quote(identifier_->name), indexed.error());
    return indexed;
  }
  // The class is a GetSetter only because paths are bound to that type. A parameter written where
  // a setter is wanted therefore passes binding, and this error is what an attempt to set it
  // meets.
  Error Set(const Context&, K*, const Val&) const override {
    return Errorf("local identifier {} cannot be set", Quote(*identifier_->original_text));
  }

 private:
  std::shared_ptr<const BasePath<K>> identifier_;
};

// A get-setter seen as a getter (shares ownership).
template <class K>
GetterPtr<K> AsGetter(const GetSetterPtr<K>& gs) {
  // The aliasing constructor points at the Getter base of the same object. The object is not
  // wrapped, so BuildArg can find the GetSetter again with a dynamic cast.
  return GetterPtr<K>(gs, static_cast<const Getter<K>*>(gs.get()));
}

}  // namespace internal

// ---- The state of binding one text ----

template <class K>
class ParseContext {
 public:
  // Keeps a reference, so the parser must outlive this object. Use one ParseContext per text: the
  // scopes and the experimental names below belong to the text being bound.
  explicit ParseContext(const Parser<K>& p) : parser_(p) {}

  const Parser<K>& GetParser() const { return parser_; }
  // Complete only after the whole text is bound, since names are added as calls are met; a
  // statement's where clause can still add some after its editor.
  const std::set<std::string>& ExperimentalFuncs() const { return experimental_funcs_; }

  // The parser's entries, unchanged: what the Parser itself gives.
  Result<std::shared_ptr<const Statement<K>>> ParseStatement(std::string_view text) const {
    // The text is bound with a fresh ParseContext. Lambda parameters in scope here are not visible
    // to it, and its experimental functions are warned about separately instead of being added to
    // this context's set.
    return parser_.ParseStatement(text);
  }
  Result<std::shared_ptr<const Condition<K>>> ParseCondition(std::string_view text) const {
    return parser_.ParseCondition(text);
  }
  Result<std::shared_ptr<const ValueExpression<K>>> ParseValueExpression(std::string_view text) const {
    return parser_.ParseValueExpression(text);
  }
  Result<std::vector<std::shared_ptr<const Statement<K>>>> ParseStatements(
      const std::vector<std::string>& texts) const {
    return parser_.ParseStatements(texts);
  }
  Result<std::vector<std::shared_ptr<const Condition<K>>>> ParseConditions(
      const std::vector<std::string>& texts) const {
    return parser_.ParseConditions(texts);
  }
  Result<std::vector<std::shared_ptr<const ValueExpression<K>>>> ParseValueExpressions(
      const std::vector<std::string>& texts) const {
    return parser_.ParseValueExpressions(texts);
  }

  // Paths.
  Result<std::shared_ptr<BasePath<K>>> NewPath(const grammar::Path& path);
  Result<std::vector<KeyPtr<K>>> NewKeys(const std::vector<grammar::Key>& keys);
  Result<GetSetterPtr<K>> BuildGetSetterFromPath(const grammar::Path& path);

  // Values.
  Result<GetterPtr<K>> NewGetter(const grammar::Value& v);
  Result<GetterPtr<K>> NewGetterFromConverter(const grammar::Converter& c);
  Result<GetterPtr<K>> NewMathExpression(const grammar::MathExpression& m);

  // Calls.
  Result<Expr<K>> NewFunctionCall(const grammar::Call& call);

  // Conditions: an absent expression is the constant true.
  Result<BoolExprPtr<K>> NewBoolExpr(const grammar::BooleanExpression* e);

  // Lambdas: the parameters in scope, a parameter read as a value, a lambda
  // argument.
  const LocalScopeStack& LocalScopes() const { return local_scopes_; }
  // Runs build with the frame of ids on the stack (popped whatever happens).
  template <class Build>
  Error WithLocalScope(const std::vector<grammar::LocalIdentifierDecl>& ids, Build build) {
    // Each enclosing lambda adds a frame, so a nested body can see the outer parameters as well as
    // its own. `build` reports failure by returning an Error, which lets the Pop below run for
    // either outcome.
    local_scopes_.Push(ids);
    Error e = build();
    local_scopes_.Pop();
    return e;
  }
  Result<GetSetterPtr<K>> NewLocalIdentifierGetter(std::shared_ptr<const BasePath<K>> head);
  Result<lambda::LambdaExpressionPtr<K>> NewLambdaExpression(const grammar::LambdaExpr& l);

 private:
  Error ValidateLocalIdentifier(const BasePath<K>& head, const grammar::Path& path);
  Error RecordExperimentalFunc(const Factory<K>& f);
  Error BuildArgs(const grammar::Call& call, Arguments& args, bool dynamic_slices);
  Result<std::any> BuildArg(const std::string& kind, const grammar::Value& v);
  Result<std::any> BuildSliceArg(const std::string& elem_kind, const grammar::Value& v);
  template <class T>
  Result<std::any> BuildSlice(const std::string& elem_kind, const grammar::Value& v);
  // Static because BuildSliceGetter hands it to a builder that runs when items are evaluated, long
  // after the ParseContext of the text is gone. It must not come to depend on members.
  static Result<std::any> BuildStandardGetSetter(const std::string& kind, GetterPtr<K> g, GetSetterPtr<K> gs);
  Result<std::any> BuildSliceGetterArg(const std::string& elem_kind, const grammar::Value& v, bool dynamic);
  template <class E>
  Result<std::any> BuildSliceGetter(const std::string& elem_kind, const grammar::Value& v, bool dynamic);
  Result<GetterPtr<K>> NewMathValue(const grammar::MathValue& v);
  Result<GetterPtr<K>> NewAddSubTerm(const grammar::AddSubTerm& t);
  Result<GetterPtr<K>> NewLiteralValue(const grammar::MathExprLiteral& l, const grammar::LexerPosition& pos);
  Result<BoolExprPtr<K>> NewTerm(const grammar::Term& t);
  Result<BoolExprPtr<K>> NewBooleanValue(const grammar::BooleanValue& b);
  Result<BoolExprPtr<K>> NewComparison(const grammar::Comparison& c);

  const Parser<K>& parser_;
  // Empty outside lambda bodies, so a path there cannot be taken for a parameter.
  LocalScopeStack local_scopes_;
  // Being a set, it holds a function once however often the text calls it.
  std::set<std::string> experimental_funcs_;
};

// ---- Paths and keys ----

template <class K>
Result<std::shared_ptr<BasePath<K>>> ParseContext<K>::NewPath(const grammar::Path& path) {
  // The meaning of the leading word has three cases. If it names a lambda parameter, it becomes
  // the first segment and there is no context. If context names are configured, it must be one of
  // them and becomes the context of every segment. If none are configured, it is a plain segment.
  // For log.a.b the names {log} give the context log with the segments a and b; no names give the
  // segments log, a and b.
  std::string context;
  std::vector<grammar::Field> fields;
  const auto& names = parser_.PathContextNames();
  std::string text = internal::BuildOriginalText(path);
  // Asked before the context names are looked at, so inside a lambda a parameter wins over a
  // context of the same name.
  bool local = local_scopes_.PathInScope(path);
  if (local) {
    if (!path.context.empty()) fields.push_back(grammar::Field{grammar::LexerPosition{}, path.context, {}});
    fields.insert(fields.end(), path.fields.begin(), path.fields.end());
  } else if (!path.context.empty()) {
    if (names.empty()) {
      fields.push_back(grammar::Field{grammar::LexerPosition{}, path.context, {}});
      fields.insert(fields.end(), path.fields.begin(), path.fields.end());
    } else if (names.count(path.context) != 0) {
      context = path.context;
      fields = path.fields;
    } else {
      return tslerror::Errorf(path.pos,
                              "context \"{}\" from path \"{}\" is not valid, it must be replaced by one of: {}",
                              path.context, text, parser_.BuildPathContextNamesText(""));
    }
  } else {
    // The path's own text is passed as the suffix, so the message offers complete paths: for body
    // with the names log and resource it suggests "log.body" and "resource.body".
    if (!names.empty()) {
      return tslerror::Errorf(path.pos, "missing context name for path \"{}\", possibly valid options are: {}", text,
                              parser_.BuildPathContextNamesText(text));
    }
    fields = path.fields;
  }
  // `text` is moved from here on, which is why the error messages above use it first and the one
  // below uses `original`.
  auto original = std::make_shared<const std::string>(std::move(text));
  std::shared_ptr<BasePath<K>> next;
  // Runs from the last field to the first, because each segment takes ownership of the one after
  // it. Keys are bound in that order as well, so when two segments have faulty keys the error of
  // the later one is reported.
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
    Result<std::vector<KeyPtr<K>>> keys = NewKeys(it->keys);
    if (!keys.ok()) return keys.error();
    auto seg = std::make_shared<BasePath<K>>();
    seg->context = context;
    seg->name = it->name;
    seg->keys = std::move(*keys);
    seg->next_path = std::move(next);
    seg->original_text = original;
    seg->local_identifier = local;
    seg->pos = it->pos;
    next = std::move(seg);
  }
  // Reached when splitting off the context leaves nothing, such as a path that is only the
  // configured name log.
  if (!next) return tslerror::Errorf(path.pos, "path \"{}\" has no fields", *original);
  // The path parser receives this segment directly and not through Next(), so without this line
  // the first segment would always be reported as unused.
  next->fetched = true;
  return next;
}

// Keeps the written order, as the keys are applied one after another. Literal keys are stored as
// they stand; any other key is bound to a getter that is evaluated per item, so an index may
// itself contain paths and calls. A key with none of the three forms is still added, with all its
// fields empty.
template <class K>
Result<std::vector<KeyPtr<K>>> ParseContext<K>::NewKeys(const std::vector<grammar::Key>& keys) {
  std::vector<KeyPtr<K>> out;
  out.reserve(keys.size());
  for (const grammar::Key& k : keys) {
    auto bk = std::make_shared<BaseKey<K>>();
    if (k.string_value) {
      bk->s = *k.string_value;
    } else if (k.int_value) {
      bk->i = *k.int_value;
    } else if (k.math_expression) {
      Result<GetterPtr<K>> g = NewMathExpression(*k.math_expression);
      if (!g.ok()) return internal::WrapAt(k.pos, g.error());
      bk->g = std::move(*g);
    }
    out.push_back(std::move(bk));
  }
  return out;
}

// Binds a path in three steps: build the segments, let the context's path parser resolve them,
// then check that it used all of them. Lambda parameters leave before the second step, because the
// context knows nothing of them and their value comes from the lambda's bindings.
template <class K>
Result<GetSetterPtr<K>> ParseContext<K>::BuildGetSetterFromPath(const grammar::Path& path) {
  Result<std::shared_ptr<BasePath<K>>> first = NewPath(path);
  if (!first.ok()) return first.error();
  if ((*first)->local_identifier) {
    if (Error e = ValidateLocalIdentifier(**first, path)) return e;
    return NewLocalIdentifierGetter(std::move(*first));
  }
  BasePath<K>& seg = **first;
  Result<GetSetterPtr<K>> gs = parser_.PathParser()(seg);
  if (!gs.ok()) return internal::WrapAt(seg.pos, gs.error());
  // Must come after the path parser has returned, since its calls to Next and Keys set the flags.
  // If a.b.c is resolved with a single Next, b is marked and c is not, so the error points at c.
  // The walk goes front to back and the first unused part is the one reported.
  for (const BasePath<K>* s = &seg; s != nullptr; s = s->next_path.get()) {
    if (!s->fetched) {
      return tslerror::Errorf(s->pos,
                              "the path section {} was not used by the context - this likely means you are using "
                              "extra path sections",
                              Quote(s->name));
    }
    if (!s->keys.empty() && !s->fetched_keys) {
      return tslerror::Errorf(s->pos,
                              "the keys indexing {} were not used by the context - this likely means you are trying "
                              "to index a path that does not support indexing",
                              Quote(s->name));
    }
  }
  return gs;
}

// ---- Lambdas ----

template <class K>
Error ParseContext<K>::ValidateLocalIdentifier(const BasePath<K>& head, const grammar::Path& path) {
  // A parameter can be indexed with keys but not followed by a field, so a second segment is
  // always an error here.
  if (head.next_path) {
    // A parameter written as the context word has no position of its own.
    const grammar::LexerPosition& pos = head.pos.line != 0 || head.pos.column != 0 ? head.pos : path.pos;
    return tslerror::Errorf(pos, "local identifier {} cannot use \".\" to access nested fields",
                            Quote(*head.original_text));
  }
  const Logger& log = parser_.GetLogger();
  // What follows only produces debug messages about shadowing. Returning early spares an extra run
  // of the path parser for each use of a parameter.
  if (!log.Enabled(Level::Debug)) return {};
  if (parser_.PathContextNames().count(head.name) != 0) {
    log.Debug(fmt::format("in-scope local identifier {} shadows TSL context {}", Quote(head.name), Quote(head.name)));
    return {};
  }
  // A copy, so the flags that the trial run sets do not reach the real head. At this point there
  // is no next segment that the two could share. Success means the name would also have resolved
  // as a path of the context; a failure is expected and dropped.
  BasePath<K> probe = head;
  probe.local_identifier = false;
  if (parser_.PathParser()(probe).ok()) {
    log.Debug(fmt::format("in-scope local identifier shadows the TSL context path {}", Quote(head.name)));
  }
  return {};
}

// Being public, it repeats checks that already hold for heads coming from BuildGetSetterFromPath:
// the path is marked as local, some lambda is being bound, and one of the open frames has the
// name. The getter stores no value, only the name to look up at evaluation.
template <class K>
Result<GetSetterPtr<K>> ParseContext<K>::NewLocalIdentifierGetter(std::shared_ptr<const BasePath<K>> head) {
  if (!head->local_identifier) {
    return tslerror::Errorf(head->pos, "{} is not a valid local identifier", Quote(*head->original_text));
  }
  if (local_scopes_.Empty()) {
    return tslerror::Errorf(head->pos, "local identifier {} is only valid inside a scoped context", Quote(head->name));
  }
  if (!local_scopes_.InScope(head->name)) {
    return tslerror::Errorf(head->pos, "local identifier {} is not defined in the local scope", Quote(head->name));
  }
  return GetSetterPtr<K>(std::make_shared<const internal::LocalIdentifierGetter<K>>(std::move(head)));
}

// Binds the body with the lambda's parameters in scope and wraps it either as a literal or as a
// closure. The gate is checked first, so with lambdas disabled nothing inside the expression is
// looked at.
template <class K>
Result<lambda::LambdaExpressionPtr<K>> ParseContext<K>::NewLambdaExpression(const grammar::LambdaExpr& l) {
  if (!internal::LambdasAllowed()) return internal::WrapAt(l.pos, internal::LambdaGateOff());
  std::vector<std::string> formals;
  std::set<std::string> frame;
  for (const grammar::LocalIdentifierDecl& d : l.params) {
    formals.push_back(d.Name());
    // A blank parameter keeps its place in `formals`, so the arguments still line up, but it may
    // appear several times and is left out of the duplicate test. That test covers this parameter
    // list alone, so a nested lambda may reuse an outer name.
    if (d.IsBlank()) continue;
    if (!frame.insert(d.Name()).second) {
      return tslerror::Errorf(d.pos, "duplicate local identifier {}", Quote(d.Name()));
    }
  }
  // Stands in for a missing body, so that case ends in the error at the bottom of the closure
  // instead of a null dereference.
  static const grammar::LambdaBody kNoBody;
  const grammar::LambdaBody& body = l.body ? *l.body : kNoBody;
  lambda::LambdaExpressionPtr<K> out;
  // The whole body has to be bound inside this call. Outside it the parameters are not in scope,
  // and NewPath would read them as context paths.
  Error err = WithLocalScope(l.params, [&]() -> Error {
    if (body.value && body.expr) {
      return tslerror::Errorf(
          body.pos, "lambda cannot have both an expression and a value body, this is a programming error in TSL");
    }
    if (body.expr) {
      Result<BoolExprPtr<K>> b = NewBoolExpr(body.expr.get());
      if (!b.ok()) return b.error();
      // A condition whose value is known at binding becomes a literal lambda, with no expression
      // to evaluate per call.
      if (std::optional<bool> c = (*b)->Constant()) {
        out = lambda::LambdaExpression<K>::NewLiteral(formals, Val::Bool(*c));
        return {};
      }
      // The closure owns the bound expression and captures nothing of this ParseContext, which
      // ends with the text while the lambda goes on being evaluated.
      out = std::make_shared<const lambda::LambdaExpression<K>>(
          formals, [expr = std::move(*b)](const Context& ctx, K* tctx) -> Result<Val> {
            Result<bool> r = expr->Eval(ctx, tctx);
            if (!r.ok()) return r.error();
            return Val::Bool(*r);
          });
      return {};
    }
    if (body.value) {
      Result<GetterPtr<K>> g = NewGetter(*body.value);
      if (!g.ok()) return g.error();
      // The same shortcut as for conditions: a literal value is stored directly, and only other
      // bodies need a closure.
      if (std::optional<Val> c = GetLiteralValue(**g)) {
        out = lambda::LambdaExpression<K>::NewLiteral(formals, std::move(*c));
        return {};
      }
      out = std::make_shared<const lambda::LambdaExpression<K>>(
          formals, [g = std::move(*g)](const Context& ctx, K* tctx) { return g->Get(ctx, tctx); });
      return {};
    }
    return tslerror::Errorf(body.pos, "lambda requires a valid body after =>");
  });
  if (err) return err;
  return out;
}

// ---- Values ----

template <class K>
Result<GetterPtr<K>> ParseContext<K>::NewLiteralValue(const grammar::MathExprLiteral& l,
                                                      const grammar::LexerPosition& pos) {
  // Tries the forms of the grammar's literal in turn. Nothing matches when the literal holds none
  // of them, and that case is reported as an editor used for its value, because editors change
  // data and yield none.
  if (l.converter) return NewGetterFromConverter(*l.converter);
  if (l.float_value) return NewLiteral<K>(Val::Float(*l.float_value));
  if (l.int_value) return NewLiteral<K>(Val::Int(*l.int_value));
  if (l.path) {
    Result<GetSetterPtr<K>> gs = BuildGetSetterFromPath(*l.path);
    if (!gs.ok()) return gs.error();
    return internal::AsGetter<K>(*gs);
  }
  return tslerror::Errorf(pos, "editors cannot be used as values");
}

// Turns any value of the grammar into a getter, calling itself for list elements and map members.
// Constants become literals, paths and calls stay getters evaluated per item, and a list or map
// made only of literals is computed once here. The first error in written order ends the work.
template <class K>
Result<GetterPtr<K>> ParseContext<K>::NewGetter(const grammar::Value& v) {
  if (v.is_nil) return NewLiteral<K>(Val());
  if (v.string_value) return NewLiteral<K>(Val::Str(*v.string_value));
  if (v.bool_value) return NewLiteral<K>(Val::Bool(*v.bool_value));
  if (v.bytes) return NewLiteral<K>(Val::Bytes(*v.bytes));
  if (v.enum_symbol) {
    // Resolved once at binding; from then on the symbol is a plain integer literal, for example on
    // one side of a comparison.
    Result<int64_t> e = parser_.GetEnumParser()(&*v.enum_symbol);
    if (!e.ok()) return internal::WrapAt(v.pos, e.error());
    return NewLiteral<K>(Val::Int(*e));
  }
  if (v.literal) return NewLiteralValue(*v.literal, v.pos);
  if (v.math_expression) {
    Result<GetterPtr<K>> g = NewMathExpression(*v.math_expression);
    if (!g.ok()) return internal::WrapAt(v.pos, g.error());
    return g;
  }
  // BuildArg takes lambdas out before it calls this method, so one that arrives here stands in a
  // place that has no use for it, such as a list or a comparison.
  if (v.lambda) {
    return tslerror::Errorf(v.pos, "lambda expressions can only be passed to function arguments that accept them");
  }
  if (v.list) {
    std::vector<GetterPtr<K>> elems;
    // Starts true, so an empty list is folded as well.
    bool all_literal = true;
    for (const grammar::Value& e : v.list->values) {
      Result<GetterPtr<K>> g = NewGetter(e);
      if (!g.ok()) return g.error();
      all_literal = all_literal && IsLiteral(**g);
      elems.push_back(std::move(*g));
    }
    auto lg = std::make_shared<const internal::ListGetter<K>>(std::move(elems));
    if (!all_literal) return GetterPtr<K>(lg);
    // Evaluated once with the binding context and no item. This relies on `all_literal`: a getter
    // that read the item would meet the null `tctx`.
    Result<Val> folded = lg->Get(BindingContext(), nullptr);
    if (!folded.ok()) return internal::WrapAt(v.pos, folded.error());
    // Every evaluation of the literal works with this one value, so it is marked before it is
    // published.
    internal::MarkShared(*folded);
    return NewLiteral<K>(std::move(*folded));
  }
  if (v.map) {
    std::vector<std::pair<std::string, GetterPtr<K>>> members;
    bool all_literal = true;
    for (const grammar::MapItem& item : v.map->values) {
      Result<GetterPtr<K>> g = NewGetter(*item.value);
      if (!g.ok()) return g.error();
      // A member without a key is stored under the empty string, so two of them count as
      // duplicates.
      std::string key = item.key.value_or("");
      // The last value of a repeated key wins but keeps the place of the first: {"a": 1, "b": 2,
      // "a": 3} becomes a = 3, b = 2. The replaced value has been bound already, so its errors and
      // its experimental functions still count.
      auto same = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
      if (same != members.end()) {
        same->second = std::move(*g);
      } else {
        members.emplace_back(std::move(key), std::move(*g));
      }
    }
    // Asked after duplicates are merged, so a computed value that a later literal replaced does
    // not prevent folding.
    for (const auto& m : members) all_literal = all_literal && IsLiteral(*m.second);
    auto mg = std::make_shared<const internal::MapGetter<K>>(std::move(members));
    if (!all_literal) return GetterPtr<K>(mg);
    Result<Val> folded = mg->Get(BindingContext(), nullptr);
    if (!folded.ok()) return internal::WrapAt(v.pos, folded.error());
    internal::MarkShared(*folded);
    return NewLiteral<K>(std::move(*folded));
  }
  // The empty value of an argument given as a bare function name.
  return NewLiteral<K>(Val());
}

// The call is bound before the keys, so its error is the one reported when both are faulty. The
// keys index the value the call returns, not its arguments.
template <class K>
Result<GetterPtr<K>> ParseContext<K>::NewGetterFromConverter(const grammar::Converter& c) {
  Result<Expr<K>> e = NewFunctionCall(c);
  if (!e.ok()) return e.error();
  Result<std::vector<KeyPtr<K>>> keys = NewKeys(c.keys);
  if (!keys.ok()) return keys.error();
  return GetterPtr<K>(std::make_shared<const internal::ExprGetter<K>>(std::move(*e), std::move(*keys)));
}

template <class K>
Result<GetterPtr<K>> ParseContext<K>::NewMathValue(const grammar::MathValue& v) {
  // An operand is either a literal, which here includes calls and paths, or an expression in
  // parentheses, which starts again at the lowest precedence.
  Result<GetterPtr<K>> inner = v.literal ? NewLiteralValue(*v.literal, v.pos)
                               : v.sub_expression
                                   ? NewMathExpression(*v.sub_expression)
                                   : Result<GetterPtr<K>>(tslerror::Errorf(v.pos, "empty arithmetic value"));
  if (!inner.ok()) return inner;
  // A leading plus is dropped without looking at the operand, so it adds neither a step nor a type
  // check.
  if (!v.unary_op || *v.unary_op == MathOp::Add) return inner;
  // A signed number folds into its value; anything else negates per item.
  if (IsLiteral(**inner) && v.literal && (v.literal->int_value || v.literal->float_value)) {
    // For -5 the negation is worked out now and the result stays a literal, which lets a list such
    // as [-5] be folded. In -(5) the operand is a sub-expression, so it takes the path below and
    // is negated at each evaluation.
    Result<Val> n = EvaluateNegation<K>(BindingContext(), nullptr, **inner);
    if (!n.ok()) return n.error();
    return NewLiteral<K>(std::move(*n));
  }
  return GetterPtr<K>(std::make_shared<const internal::NegationGetter<K>>(std::move(*inner)));
}

// Handles the level of * and /, which binds tighter than + and -. A single operand is returned
// unwrapped, so a lone literal is still recognised as one by IsLiteral.
template <class K>
Result<GetterPtr<K>> ParseContext<K>::NewAddSubTerm(const grammar::AddSubTerm& t) {
  Result<GetterPtr<K>> left = NewMathValue(*t.left);
  if (!left.ok()) return left;
  if (t.right.empty()) return left;
  std::vector<typename internal::MathChainGetter<K>::Step> steps;
  steps.reserve(t.right.size());
  for (const grammar::OpMultDivValue& r : t.right) {
    Result<GetterPtr<K>> right = NewMathValue(*r.value);
    if (!right.ok()) return right;
    steps.emplace_back(r.op, std::move(*right));
  }
  return GetterPtr<K>(std::make_shared<const internal::MathChainGetter<K>>(std::move(*left), std::move(steps)));
}

// Handles the level of + and -, whose operands are the chains of * and / built by NewAddSubTerm.
// For 2 + 3 * 4 - 1 the outer chain starts at 2, adds the inner chain's 12 and subtracts 1, giving
// 13. As one level down, a single term is returned unwrapped.
template <class K>
Result<GetterPtr<K>> ParseContext<K>::NewMathExpression(const grammar::MathExpression& m) {
  Result<GetterPtr<K>> left = NewAddSubTerm(*m.left);
  if (!left.ok()) return left;
  if (m.right.empty()) return left;
  std::vector<typename internal::MathChainGetter<K>::Step> steps;
  steps.reserve(m.right.size());
  for (const grammar::OpAddSubTerm& r : m.right) {
    Result<GetterPtr<K>> right = NewAddSubTerm(*r.term);
    if (!right.ok()) return right;
    steps.emplace_back(r.op, std::move(*right));
  }
  return GetterPtr<K>(std::make_shared<const internal::MathChainGetter<K>>(std::move(*left), std::move(steps)));
}

// ---- Function calls ----

template <class K>
Error ParseContext<K>::RecordExperimentalFunc(const Factory<K>& f) {
  // Used both for functions that are called and for functions passed by name. A name is recorded
  // only once its gate admits it, so the later warning lists functions that are really in use.
  if (!f.Experimental()) return {};
  if (Error e = internal::CheckExperimentalGate(f.Name())) return e;
  experimental_funcs_.insert(f.Name());
  return {};
}

// Looks up the factory, checks its gate, builds the arguments and has the factory create the
// function. All of this happens once per call written in the text; only the resulting Expr runs
// per item.
template <class K>
Result<Expr<K>> ParseContext<K>::NewFunctionCall(const grammar::Call& call) {
  auto it = parser_.Functions().find(call.function);
  if (it == parser_.Functions().end()) return tslerror::Errorf(call.pos, "undefined function {}", Quote(call.function));
  const Factory<K>& f = *it->second;
  if (Error e = RecordExperimentalFunc(f)) return tslerror::New(call.pos, e.Message());
  // Null when the factory describes no parameters. BuildArgs is then skipped, and CreateFunction
  // gets a null pointer instead of an Arguments object.
  const std::vector<ParamSpec>* params = f.Params();
  std::optional<Arguments> args;
  if (params) {
    args.emplace(*params);
    // Experimental functions may take computed slices whatever the gate says; the gate governs
    // only the stable ones.
    bool dynamic = f.Experimental() || internal::DynamicSlicesAllowed();
    if (Error e = BuildArgs(call, *args, dynamic)) {
      return tslerror::Wrapf(call.pos, e, "error while parsing arguments for call to {}", Quote(call.function));
    }
  }
  FunctionContext fctx{parser_.Settings(), parser_.GetLogger()};
  Result<ExprFunc<K>> fn = f.CreateFunction(fctx, args ? &*args : nullptr);
  if (!fn.ok()) return tslerror::Wrapf(call.pos, fn.error(), "couldn't create function");
  return Expr<K>(std::move(*fn));
}

// Works in passes: the order of named and unnamed arguments, the count, then building each value,
// and last a search for gaps. The cheap checks on the whole call come first, so a call of the
// wrong shape is reported before any argument is bound.
template <class K>
Error ParseContext<K>::BuildArgs(const grammar::Call& call, Arguments& args, bool dynamic_slices) {
  const std::vector<ParamSpec>& params = args.Params();
  bool named_seen = false;
  for (const grammar::Argument& a : call.arguments) {
    if (!a.name.empty()) {
      named_seen = true;
    } else if (named_seen) {
      // Unnamed arguments take their place by position, which has no clear meaning after a named
      // one: f(1, b = 2) passes and f(b = 2, 1) fails.
      return tslerror::Errorf(a.pos, "unnamed argument used after named argument");
    }
  }
  // Parameters may be left out only if optional: with three parameters, one of them optional, two
  // or three arguments pass. The message gives the full number of parameters as the expected one,
  // even when fewer would do.
  size_t required = 0;
  for (const ParamSpec& p : params) required += p.optional ? 0 : 1;
  size_t n = call.arguments.size();
  if (n < required || n > params.size()) {
    return tslerror::Errorf(call.pos, "incorrect number of arguments. Expected: {} Received: {}", params.size(), n);
  }
  for (size_t j = 0; j < n; ++j) {
    const grammar::Argument& a = call.arguments[j];
    // An unnamed argument fills the parameter at its own position. A named one is converted first,
    // so replacement_format finds the parameter ReplacementFormat wherever it stands.
    size_t target = j;
    if (!a.name.empty()) {
      std::string want = internal::ToUpperCamel(a.name);
      auto p = std::find_if(params.begin(), params.end(), [&](const ParamSpec& s) { return s.name == want; });
      if (p == params.end()) return tslerror::Errorf(a.pos, "no such parameter: {}", a.name);
      target = static_cast<size_t>(p - params.begin());
    }
    const std::string& kind = params[target].kind;
    // rfind with start 0 matches only at the beginning, so a kind with a suffix after its name is
    // accepted too.
    if (kind.rfind("FunctionGetter", 0) == 0) {
      std::optional<std::string> name;
      // A bare function name can arrive in either of two forms, as an enum symbol or as the
      // argument's function name, so both are tried.
      if (a.value && a.value->enum_symbol) {
        name = *a.value->enum_symbol;
      } else if (a.function_name) {
        name = *a.function_name;
      }
      if (!name) return tslerror::Errorf(a.pos, "invalid function name given");
      auto it = parser_.Functions().find(*name);
      if (it == parser_.Functions().end()) return tslerror::Errorf(a.pos, "undefined function {}", *name);
      // A function passed by name is not called here but may be called later, so it needs its gate
      // and the warning just like a direct call.
      if (Error e = RecordExperimentalFunc(*it->second)) return e;
      args.Set(target, StandardFunctionGetter<K>(FunctionContext{parser_.Settings(), parser_.GetLogger()}, it->second));
      continue;
    }
    // An argument that is only a function name has no value. For the remaining kinds it is read as
    // an empty one, which kinds such as string reject and a Getter takes as nil.
    static const grammar::Value kEmpty;
    const grammar::Value& value = a.value ? *a.value : kEmpty;
    Result<std::any> built = Error::New("");
    if (kind.rfind("[]", 0) == 0) {
      built = BuildSliceArg(kind.substr(2), value);
    } else if (kind.rfind("SliceGetter[", 0) == 0 && kind.back() == ']') {
      // The prefix SliceGetter[ has 12 characters and the closing bracket is one more. For
      // SliceGetter[IntGetter], 22 characters long, this takes 9 characters from position 12:
      // IntGetter.
      built = BuildSliceGetterArg(kind.substr(12, kind.size() - 13), value, dynamic_slices);
    } else {
      built = BuildArg(kind, value);
    }
    // The position is that of the argument in the call, counted from zero, and not the index of
    // the parameter it fills.
    if (!built.ok()) return tslerror::Wrapf(a.pos, built.error(), "invalid argument at position {}", j);
    args.Set(target, std::move(*built));
  }
  // Fitting the count is not enough: a name given twice or one that skips a
  // parameter can leave a required parameter without a value.
  for (size_t i = 0; i < params.size(); ++i) {
    // With the required parameters A and B and an optional C, the call f(1, c = 2) has enough
    // arguments, yet B stays empty and is reported here.
    if (!params[i].optional && !args.Has(i)) {
      return tslerror::Errorf(call.pos, "missing value for required parameter {}", params[i].name);
    }
  }
  return {};
}

// Builds one argument for the kind its parameter declares. Plain kinds take a literal straight
// from the tree, lambdas and setters need a value of their own form, and all the rest are bound as
// getters and then given the typed wrapper. The type stored in the std::any has to be the exact
// one that later reads of the argument cast to.
template <class K>
Result<std::any> ParseContext<K>::BuildArg(const std::string& kind, const grammar::Value& v) {
  if (kind == "Enum") {
    // Called even without a symbol, with null, so the enum parser decides how to treat an argument
    // that is not an enum.
    Result<int64_t> e = parser_.GetEnumParser()(v.enum_symbol ? &*v.enum_symbol : nullptr);
    if (!e.ok()) return tslerror::Wrap(v.pos, e.error(), "must be an Enum");
    return std::any(*e);
  }
  if (kind == "string") {
    if (!v.string_value) return tslerror::Errorf(v.pos, "must be a string");
    return std::any(*v.string_value);
  }
  if (kind == "int64") {
    // The integer must stand in the text itself. A path or a call is refused, and a float literal
    // is not converted.
    if (!v.literal || !v.literal->int_value) return tslerror::Errorf(v.pos, "must be an int");
    return std::any(*v.literal->int_value);
  }
  if (kind == "float64") {
    if (!v.literal || !v.literal->float_value) return tslerror::Errorf(v.pos, "must be a float");
    return std::any(*v.literal->float_value);
  }
  if (kind == "bool") {
    if (!v.bool_value) return tslerror::Errorf(v.pos, "must be a bool");
    return std::any(*v.bool_value);
  }
  if (kind.rfind("LambdaExpression", 0) == 0) {
    if (!v.lambda) return tslerror::Errorf(v.pos, "must be a lambda expression");
    Result<lambda::LambdaExpressionPtr<K>> l = NewLambdaExpression(*v.lambda);
    if (!l.ok()) return l.error();
    return std::any(std::move(*l));
  }
  // Cut at the bracket first, so that only the name of the kind is tested and not its type
  // argument. Without a bracket, find returns npos and the whole kind is kept. The test for the
  // ending covers Setter, GetSetter, PMapGetSetter and PSliceGetSetter together.
  std::string_view bare = std::string_view(kind).substr(0, kind.find('['));
  if (bare.size() >= 6 && bare.substr(bare.size() - 6) == "Setter") {
    // Only a path can be set, so a literal or a call is turned down at binding.
    if (!v.literal || !v.literal->path) return tslerror::Errorf(v.pos, "must be a path");
    Result<GetSetterPtr<K>> gs = BuildGetSetterFromPath(*v.literal->path);
    if (!gs.ok()) return gs.error();
    return BuildStandardGetSetter(kind, internal::AsGetter<K>(*gs), *gs);
  }
  Result<GetterPtr<K>> g = NewGetter(v);
  if (!g.ok()) return g.error();
  // Null unless the getter can also set, as one made from a path can.
  auto gs = std::dynamic_pointer_cast<const GetSetter<K>>(*g);
  return BuildStandardGetSetter(kind, std::move(*g), std::move(gs));
}

// A "SliceGetter[E]" parameter: a list literal as for "[]E"; where dynamic
// slices are allowed, any other value becomes a source read per item.
template <class K>
Result<std::any> ParseContext<K>::BuildSliceGetterArg(const std::string& elem_kind, const grammar::Value& v,
                                                      bool dynamic) {
  // Picks the element type E from the prefix of the kind. The prefixes differ from their first
  // letters on or before the word Getter, so the order of the tests does not matter. Kinds not
  // listed, BoolGetter among them, end in the error below.
  auto starts = [&](std::string_view p) { return elem_kind.rfind(p, 0) == 0; };
  if (starts("Getter")) return BuildSliceGetter<Getter<K>>(elem_kind, v, dynamic);
  if (starts("PMapGetter")) return BuildSliceGetter<PMapGetter<K>>(elem_kind, v, dynamic);
  if (starts("PSliceGetter")) return BuildSliceGetter<PSliceGetter<K>>(elem_kind, v, dynamic);
  if (starts("StringGetter")) return BuildSliceGetter<StringGetter<K>>(elem_kind, v, dynamic);
  if (starts("StringLikeGetter")) return BuildSliceGetter<StringLikeGetter<K>>(elem_kind, v, dynamic);
  if (starts("FloatGetter")) return BuildSliceGetter<FloatGetter<K>>(elem_kind, v, dynamic);
  if (starts("FloatLikeGetter")) return BuildSliceGetter<FloatLikeGetter<K>>(elem_kind, v, dynamic);
  if (starts("IntGetter")) return BuildSliceGetter<IntGetter<K>>(elem_kind, v, dynamic);
  if (starts("IntLikeGetter")) return BuildSliceGetter<IntLikeGetter<K>>(elem_kind, v, dynamic);
  if (starts("DurationGetter")) return BuildSliceGetter<DurationGetter<K>>(elem_kind, v, dynamic);
  if (starts("TimeGetter")) return BuildSliceGetter<TimeGetter<K>>(elem_kind, v, dynamic);
  return tslerror::Errorf(v.pos, "slice getter type is not manageable by the TSL parser. This is a bug in TSL");
}

template <class K>
template <class E>
Result<std::any> ParseContext<K>::BuildSliceGetter(const std::string& elem_kind, const grammar::Value& v,
                                                   bool dynamic) {
  using SG = SliceGetter<K, E>;
  // A list literal is accepted whatever `dynamic` says, because its length is fixed in the text;
  // its elements may still be paths or calls.
  if (v.list) {
    Result<std::any> fixed = BuildSliceArg(elem_kind, v);
    if (!fixed.ok()) return fixed;
    // any_cast throws when the stored type differs, so BuildSliceArg must build exactly this
    // vector type for `elem_kind`. Keep its table in step with the one in BuildSliceGetterArg when
    // a kind is added.
    return std::any(SG(std::any_cast<std::vector<std::shared_ptr<const E>>>(std::move(*fixed))));
  }
  if (!dynamic) return internal::WrapAt(v.pos, internal::DynamicSliceGateOff());
  Result<GetterPtr<K>> g = NewGetter(v);
  if (!g.ok()) return g.error();
  // Runs when the source is read for an item, so it copies `elem_kind` and holds no reference to
  // this call. It gives each item the same typed wrapper that a list literal's elements get at
  // binding.
  typename SG::ElemBuilder build = [elem_kind](GetterPtr<K> elem) -> Result<std::shared_ptr<const E>> {
    Result<std::any> built = BuildStandardGetSetter(elem_kind, elem, nullptr);
    if (!built.ok()) return built.error();
    // The pointer form of any_cast yields null for another type instead of throwing, so a mismatch
    // becomes an ordinary error during evaluation.
    const auto* typed = std::any_cast<std::shared_ptr<const E>>(&*built);
    if (typed == nullptr) return NewTypeError("expected slice item of type " + elem_kind);
    return *typed;
  };
  Result<SG> sg = SG::FromSource(std::move(*g), std::move(build), elem_kind);
  if (!sg.ok()) return internal::WrapAt(v.pos, sg.error());
  return std::any(std::move(*sg));
}

// A list parameter "[]E": a list literal whose elements are built as
// arguments of kind E; "[]uint8" takes a bytes literal.
template <class K>
Result<std::any> ParseContext<K>::BuildSliceArg(const std::string& elem_kind, const grammar::Value& v) {
  // Bytes have a literal of their own, so this kind is settled before the list kinds; a list of
  // numbers is not accepted for it.
  if (elem_kind == "uint8") {
    if (!v.bytes) return tslerror::Errorf(v.pos, "slice parameter must be a byte slice literal");
    return std::any(*v.bytes);
  }
  auto starts = [&](std::string_view p) { return elem_kind.rfind(p, 0) == 0; };
  // Each line pairs a kind with the type that BuildArg stores for it, and BuildSlice casts to that
  // type. Plain kinds are compared whole, while getter kinds are compared by prefix because they
  // may carry a suffix. A new kind needs support in BuildArg as well as a line here.
  if (elem_kind == "string") return BuildSlice<std::string>(elem_kind, v);
  if (elem_kind == "float64") return BuildSlice<double>(elem_kind, v);
  if (elem_kind == "int64") return BuildSlice<int64_t>(elem_kind, v);
  if (starts("Getter")) return BuildSlice<GetterPtr<K>>(elem_kind, v);
  if (starts("PMapGetter")) return BuildSlice<std::shared_ptr<const PMapGetter<K>>>(elem_kind, v);
  if (starts("PSliceGetter")) return BuildSlice<std::shared_ptr<const PSliceGetter<K>>>(elem_kind, v);
  if (starts("StringGetter")) return BuildSlice<std::shared_ptr<const StringGetter<K>>>(elem_kind, v);
  if (starts("StringLikeGetter")) return BuildSlice<std::shared_ptr<const StringLikeGetter<K>>>(elem_kind, v);
  if (starts("FloatGetter")) return BuildSlice<std::shared_ptr<const FloatGetter<K>>>(elem_kind, v);
  if (starts("FloatLikeGetter")) return BuildSlice<std::shared_ptr<const FloatLikeGetter<K>>>(elem_kind, v);
  if (starts("IntGetter")) return BuildSlice<std::shared_ptr<const IntGetter<K>>>(elem_kind, v);
  if (starts("IntLikeGetter")) return BuildSlice<std::shared_ptr<const IntLikeGetter<K>>>(elem_kind, v);
  if (starts("DurationGetter")) return BuildSlice<std::shared_ptr<const DurationGetter<K>>>(elem_kind, v);
  if (starts("TimeGetter")) return BuildSlice<std::shared_ptr<const TimeGetter<K>>>(elem_kind, v);
  return tslerror::Errorf(v.pos, "unsupported slice type {} for function", Quote(elem_kind));
}

// Builds each element as if it were an argument of kind `elem_kind` and collects the results in
// one typed vector. An empty list gives an empty vector. The first bad element ends the work and
// is reported with its index, counted from zero.
template <class K>
template <class T>
Result<std::any> ParseContext<K>::BuildSlice(const std::string& elem_kind, const grammar::Value& v) {
  if (!v.list) return tslerror::Errorf(v.pos, "must be a list of type {}", elem_kind);
  std::vector<T> out;
  out.reserve(v.list->values.size());
  for (size_t j = 0; j < v.list->values.size(); ++j) {
    const grammar::Value& e = v.list->values[j];
    Result<std::any> built = BuildArg(elem_kind, e);
    if (!built.ok()) return tslerror::Wrapf(e.pos, built.error(), "error while parsing list argument at index {}", j);
    // Tests that the template type T agrees with what BuildArg made; a mismatch is reported for
    // the element instead of throwing.
    const T* typed = std::any_cast<T>(&*built);
    if (typed == nullptr) {
      return tslerror::Errorf(e.pos, "invalid element type at list index {}, must be of type {}", j, elem_kind);
    }
    out.push_back(*typed);
  }
  return std::any(std::move(out));
}

// Puts the wrapper that `kind` asks for around a bound getter and stores it in a std::any. `g`
// serves the reading kinds and `gs` the setting kinds, where a null `gs` is an error. Errors carry
// no position here; the callers add it.
template <class K>
Result<std::any> ParseContext<K>::BuildStandardGetSetter(const std::string& kind, GetterPtr<K> g, GetSetterPtr<K> gs) {
  auto starts = [&](std::string_view p) { return kind.rfind(p, 0) == 0; };
  // Moves the value out of the Result, so the std::any holds the wrapper pointer itself, which is
  // the type the slice code casts to.
  auto wrap = [](auto r) -> Result<std::any> {
    if (!r.ok()) return r.error();
    return std::any(std::move(*r));
  };
  // What an editor sets through its target is held to the size limit.
  auto checked = [&] { return GetSetterPtr<K>(std::make_shared<const SizeCheckedGetSetter<K>>(std::move(gs))); };
  if (starts("GetSetter") || starts("Setter")) {
    if (!gs) return Errorf("type {} is not a GetSetter", Quote(kind));
    // `checked` moves `gs` away, so it can be called only once on each path through this method.
    return std::any(checked());
  }
  if (starts("PMapGetSetter") || starts("PSliceGetSetter")) {
    if (!gs) return Errorf("type {} is not a GetSetter", Quote(kind));
    // The size check goes on first and the typed wrapper around it, so what is set through the map
    // or slice wrapper passes the check as well.
    gs = checked();
    if (starts("PMapGetSetter")) return wrap(NewStandardPMapGetSetter<K>(gs));
    return wrap(NewStandardPSliceGetSetter<K>(gs));
  }
  // The untyped getter is handed on as it is, with no conversion and no type check.
  if (starts("Getter")) return std::any(g);
  if (starts("StringLikeGetter")) return wrap(NewStandardStringLikeGetter<K>(g));
  if (starts("StringGetter")) return wrap(NewStandardStringGetter<K>(g));
  if (starts("IntLikeGetter")) return wrap(NewStandardIntLikeGetter<K>(g));
  if (starts("IntGetter")) return wrap(NewStandardIntGetter<K>(g));
  if (starts("FloatLikeGetter")) return wrap(NewStandardFloatLikeGetter<K>(g));
  if (starts("FloatGetter")) return wrap(NewStandardFloatGetter<K>(g));
  if (starts("BoolLikeGetter")) return wrap(NewStandardBoolLikeGetter<K>(g));
  if (starts("BoolGetter")) return wrap(NewStandardBoolGetter<K>(g));
  if (starts("DurationGetter")) return wrap(NewStandardDurationGetter<K>(g));
  if (starts("TimeGetter")) return wrap(NewStandardTimeGetter<K>(g));
  if (starts("PMapGetter")) return wrap(NewStandardPMapGetter<K>(g));
  if (starts("PSliceGetter")) return wrap(NewStandardPSliceGetter<K>(g));
  if (starts("ByteSliceLikeGetter")) return wrap(NewStandardByteSliceLikeGetter<K>(g));
  return Errorf("unsupported argument type: {}", kind);
}

// ---- Conditions ----

template <class K>
Result<BoolExprPtr<K>> ParseContext<K>::NewBoolExpr(const grammar::BooleanExpression* e) {
  if (e == nullptr) return ConstBoolExpr<K>(true);
  // A condition is a list of terms joined by or, each term a list of values joined by and. So a or
  // b and c becomes Or(a, And(b, c)), and the precedence comes from the shape of the tree alone.
  // Terms keep their written order, and the first that fails to bind ends the work.
  std::vector<BoolExprPtr<K>> terms;
  Result<BoolExprPtr<K>> left = NewTerm(*e->left);
  if (!left.ok()) return left;
  terms.push_back(std::move(*left));
  for (const grammar::OpOrTerm& r : e->right) {
    Result<BoolExprPtr<K>> t = NewTerm(*r.term);
    if (!t.ok()) return t;
    terms.push_back(std::move(*t));
  }
  return NewOrExprs<K>(std::move(terms));
}

// The and level: each operand is bound by NewBooleanValue, which also handles a negation in front
// of it.
template <class K>
Result<BoolExprPtr<K>> ParseContext<K>::NewTerm(const grammar::Term& t) {
  std::vector<BoolExprPtr<K>> vals;
  Result<BoolExprPtr<K>> left = NewBooleanValue(*t.left);
  if (!left.ok()) return left;
  vals.push_back(std::move(*left));
  for (const grammar::OpAndBooleanValue& r : t.right) {
    Result<BoolExprPtr<K>> b = NewBooleanValue(*r.value);
    if (!b.ok()) return b;
    vals.push_back(std::move(*b));
  }
  return NewAndExprs<K>(std::move(vals));
}

template <class K>
Result<BoolExprPtr<K>> ParseContext<K>::NewBooleanValue(const grammar::BooleanValue& b) {
  // Stays in place when the value is a constant expression that is neither a boolean nor a
  // converter; the branches below replace it.
  Result<BoolExprPtr<K>> inner = Error::New("empty boolean value");
  if (b.comparison) {
    inner = NewComparison(*b.comparison);
  } else if (b.const_expr) {
    if (b.const_expr->boolean) {
      inner = ConstBoolExpr<K>(*b.const_expr->boolean);
    } else if (b.const_expr->converter) {
      Result<GetterPtr<K>> g = NewGetterFromConverter(*b.const_expr->converter);
      // Unlike the other branches this leaves at once, since there is no getter to make a
      // condition from.
      if (!g.ok()) return g.error();
      inner = NewConverterBoolExpr<K>(std::move(*g));
    }
  } else if (b.sub_expr) {
    // Parentheses lead back to the or level, so conditions can be nested.
    inner = NewBoolExpr(b.sub_expr.get());
  } else {
    return tslerror::Errorf(b.pos, "empty boolean value");
  }
  // Negation covers this one operand only: not a and b becomes And(Not(a), b), while not (a and b)
  // negates the whole group. An error is passed on before anything is negated.
  if (!inner.ok() || !b.negation) return inner;
  return NewNotExpr<K>(std::move(*inner));
}

// Both sides are bound as ordinary values, left before right, so paths, calls, arithmetic, lists
// and enum symbols can stand on either side.
template <class K>
Result<BoolExprPtr<K>> ParseContext<K>::NewComparison(const grammar::Comparison& c) {
  Result<GetterPtr<K>> l = NewGetter(*c.left);
  if (!l.ok()) return l.error();
  Result<GetterPtr<K>> r = NewGetter(*c.right);
  if (!r.ok()) return r.error();
  return NewComparisonExpr<K>(std::move(*l), c.op, std::move(*r));
}

// ---- Parsing ----

namespace internal {
Result<grammar::ParsedStatement> ParseStatementTree(std::string_view text);
Result<grammar::BooleanExpression> ParseConditionTree(std::string_view text);
Result<grammar::Value> ParseValueTree(std::string_view text);
Error FormatBindError(std::string_view kind, std::string_view text, const Error& cause);
Error JoinErrors(const std::vector<Error>& errs);
// "unable to parse TSL <kind> %q: %w"
Error UnableToParse(std::string_view kind, std::string_view text, const Error& cause);
void WarnExperimentalFuncs(const Logger& logger, const std::set<std::string>& names);
// A plain map as a new attribute map; anything else unchanged.
Result<Val> PlainMapToAttributes(Val v);
// The offsets of the paths of a statement or condition that do not begin
// with one of `names` (paths naming a lambda parameter left out).
Result<std::vector<int64_t>> UnprefixedStatementPaths(std::string_view text, const std::set<std::string>& names);
Result<std::vector<int64_t>> UnprefixedConditionPaths(std::string_view text, const std::set<std::string>& names);
Result<std::string> InsertContextIntoPathsOffsets(std::string_view context, std::string_view text,
                                                  std::vector<int64_t> offsets);
Error UnknownPrefixContext(std::string_view context, std::string_view parser_type, std::string_view options);

template <class K>
class ValueExpressionGetter final : public Getter<K> {
 public:
  explicit ValueExpressionGetter(GetterPtr<K> g) : g_(std::move(g)) {}
  // Only a result that is itself a plain map is converted; errors and other kinds are returned as
  // they came, and a list is not searched for maps inside it. The conversion is made on each
  // evaluation.
  Result<Val> Get(const Context& ctx, K* tctx) const override {
    Result<Val> v = g_->Get(ctx, tctx);
    if (!v.ok() || v->Kind() != ValKind::Map) return v;
    return PlainMapToAttributes(std::move(*v));
  }

 private:
  GetterPtr<K> g_;
};
}  // namespace internal

// Warns only when binding succeeded, so a rejected text gives its error and no warning about the
// functions it would have used.
template <class K>
Result<std::shared_ptr<const Statement<K>>> Parser<K>::ParseStatement(std::string_view text) const {
  std::set<std::string> exp;
  auto s = BuildStatement(text, exp);
  if (s.ok()) internal::WarnExperimentalFuncs(logger_, exp);
  return s;
}

template <class K>
Result<std::shared_ptr<const Statement<K>>> Parser<K>::BuildStatement(std::string_view text,
                                                                      std::set<std::string>& exp) const {
  Result<grammar::ParsedStatement> tree = internal::ParseStatementTree(text);
  // A syntax error is returned as the grammar made it. Errors from binding go through
  // FormatBindError, which receives the text they belong to.
  if (!tree.ok()) return tree.error();
  ParseContext<K> pc(*this);
  Result<Expr<K>> fn = pc.NewFunctionCall(tree->editor);
  if (!fn.ok()) return internal::FormatBindError("statement", text, fn.error());
  // A null where clause becomes the constant true, so a statement without one applies to every
  // item.
  Result<BoolExprPtr<K>> cond = pc.NewBoolExpr(tree->where_clause.get());
  if (!cond.ok()) return internal::FormatBindError("statement", text, cond.error());
  // Placed after both parts are bound, so functions used in the where clause are included and a
  // failed statement adds none.
  exp.insert(pc.ExperimentalFuncs().begin(), pc.ExperimentalFuncs().end());
  // The statement keeps its own copy of the text and the bound objects; the parse tree ends with
  // this method.
  return std::make_shared<const Statement<K>>(std::move(*fn), std::move(*cond), std::string(text), logger_);
}

template <class K>
Result<std::shared_ptr<const Condition<K>>> Parser<K>::ParseCondition(std::string_view text) const {
  std::set<std::string> exp;
  auto c = BuildCondition(text, exp);
  if (c.ok()) internal::WarnExperimentalFuncs(logger_, exp);
  return c;
}

// Works as BuildStatement does, without an editor. The tree pointer given to NewBoolExpr is never
// null here, so its default of true does not come into play.
template <class K>
Result<std::shared_ptr<const Condition<K>>> Parser<K>::BuildCondition(std::string_view text,
                                                                      std::set<std::string>& exp) const {
  Result<grammar::BooleanExpression> tree = internal::ParseConditionTree(text);
  if (!tree.ok()) return tree.error();
  ParseContext<K> pc(*this);
  Result<BoolExprPtr<K>> cond = pc.NewBoolExpr(&*tree);
  if (!cond.ok()) return internal::FormatBindError("condition", text, cond.error());
  exp.insert(pc.ExperimentalFuncs().begin(), pc.ExperimentalFuncs().end());
  return std::make_shared<const Condition<K>>(std::move(*cond), std::string(text), logger_);
}

template <class K>
Result<std::shared_ptr<const ValueExpression<K>>> Parser<K>::ParseValueExpression(std::string_view text) const {
  std::set<std::string> exp;
  auto v = BuildValueExpression(text, exp);
  if (v.ok()) internal::WarnExperimentalFuncs(logger_, exp);
  return v;
}

// Binds a single value. Binding errors go back as they are, without FormatBindError, and the
// getter is wrapped so that a plain map result comes out as an attribute map.
template <class K>
Result<std::shared_ptr<const ValueExpression<K>>> Parser<K>::BuildValueExpression(std::string_view text,
                                                                                  std::set<std::string>& exp) const {
  Result<grammar::Value> tree = internal::ParseValueTree(text);
  if (!tree.ok()) return tree.error();
  ParseContext<K> pc(*this);
  Result<GetterPtr<K>> g = pc.NewGetter(*tree);
  if (!g.ok()) return g.error();
  exp.insert(pc.ExperimentalFuncs().begin(), pc.ExperimentalFuncs().end());
  GetterPtr<K> getter = std::make_shared<const internal::ValueExpressionGetter<K>>(std::move(*g));
  return std::make_shared<const ValueExpression<K>>(std::move(getter), std::string(text));
}

// The common loop of the three batch methods; `build` binds one text and adds to `exp`. It does
// not stop at a failure, so one run shows the user every faulty text. Results keep the order of
// `texts`, and an empty input gives an empty vector.
template <class K>
template <class T, class Build>
Result<std::vector<T>> Parser<K>::ParseAll(const std::vector<std::string>& texts, std::string_view kind,
                                           Build build) const {
  std::vector<T> out;
  out.reserve(texts.size());
  std::set<std::string> exp;
  std::vector<Error> errs;
  for (const std::string& t : texts) {
    auto r = build(t, exp);
    if (r.ok()) {
      out.push_back(std::move(*r));
    } else {
      errs.push_back(internal::UnableToParse(kind, t, r.error()));
    }
  }
  // One failure is enough to drop all results: if the second of three texts fails, the caller gets
  // an error that quotes that text and neither of the other two statements. The warning below is
  // skipped too.
  if (!errs.empty()) return internal::JoinErrors(errs);
  internal::WarnExperimentalFuncs(logger_, exp);
  return out;
}

template <class K>
Result<std::vector<std::shared_ptr<const Statement<K>>>> Parser<K>::ParseStatements(
    const std::vector<std::string>& texts) const {
  // Calls BuildStatement and not ParseStatement, which would log a warning for each text.
  return ParseAll<std::shared_ptr<const Statement<K>>>(
      texts, "statement", [this](const std::string& t, std::set<std::string>& e) { return BuildStatement(t, e); });
}

template <class K>
Result<std::vector<std::shared_ptr<const Condition<K>>>> Parser<K>::ParseConditions(
    const std::vector<std::string>& texts) const {
  return ParseAll<std::shared_ptr<const Condition<K>>>(
      texts, "condition", [this](const std::string& t, std::set<std::string>& e) { return BuildCondition(t, e); });
}

template <class K>
Result<std::vector<std::shared_ptr<const ValueExpression<K>>>> Parser<K>::ParseValueExpressions(
    const std::vector<std::string>& texts) const {
  return ParseAll<std::shared_ptr<const ValueExpression<K>>>(
      texts, "value expression",
      [this](const std::string& t, std::set<std::string>& e) { return BuildValueExpression(t, e); });
}

// The context must be one of the configured names, so a parser without any refuses every call.
// With the names log and resource and the context log, set(a, resource.b) becomes set(log.a,
// resource.b). The text is parsed but not bound, so a syntax error is reported and an unknown
// function is not.
template <class K>
Result<std::string> Parser<K>::PrependContextToStatementPaths(std::string_view context, std::string_view text) const {
  if (path_context_names_.count(std::string(context)) == 0) {
    return internal::UnknownPrefixContext(context, internal::ContextTypeName<K>(), BuildPathContextNamesText(""));
  }
  Result<std::vector<int64_t>> offsets = internal::UnprefixedStatementPaths(text, path_context_names_);
  if (!offsets.ok()) return offsets.error();
  // The offsets were taken from this same text and are valid for it alone; it must not be changed
  // between the two steps.
  return internal::InsertContextIntoPathsOffsets(context, text, std::move(*offsets));
}

// The counterpart for a bare condition. It differs only in the grammar entry used to find the
// paths, since a condition does not parse as a statement.
template <class K>
Result<std::string> Parser<K>::PrependContextToConditionPaths(std::string_view context, std::string_view text) const {
  if (path_context_names_.count(std::string(context)) == 0) {
    return internal::UnknownPrefixContext(context, internal::ContextTypeName<K>(), BuildPathContextNamesText(""));
  }
  Result<std::vector<int64_t>> offsets = internal::UnprefixedConditionPaths(text, path_context_names_);
  if (!offsets.ok()) return offsets.error();
  return internal::InsertContextIntoPathsOffsets(context, text, std::move(*offsets));
}

}  // namespace quarnel::tsl
