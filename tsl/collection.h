// A parser collection: one Parser per context of a signal (log, resource,
// scope ...), each with converters that turn its parsed statements or
// conditions into the component's own result type R. A group of texts is
// parsed with the context it names (its unprefixed paths then get that
// context's prefix) or with the context inferred from the texts.
//
//   auto pc = NewParserCollection<R>(settings, {
//       .contexts = {NewParserCollectionContext<LogContext, R>("log", log_parser, {.statement_converter = conv})},
//       .error_mode = mode,
//   });
//   Result<R> r = pc->ParseStatements(group, {.conditions = group_conditions});
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "tsl/inference.h"
#include "tsl/parser.h"
#include "tsl/statements.h"

namespace quarnel::tsl {

// What a group offers the collection: its texts, the same list every call.
class StatementsGetter {
 public:
  virtual ~StatementsGetter() = default;
  virtual std::vector<std::string> GetStatements() const = 0;
};
class ConditionsGetter {
 public:
  virtual ~ConditionsGetter() = default;
  virtual std::vector<std::string> GetConditions() const = 0;
};
class ValueExpressionsGetter {
 public:
  virtual ~ValueExpressionsGetter() = default;
  virtual std::vector<std::string> GetValueExpressions() const = 0;
};

// Conditions that inference takes into account besides a group's texts;
// empty: statements are inferred from alone.
struct ContextInferenceOptions {
  std::vector<std::string> conditions{};
};

namespace internal {
// [a b]
std::string ListText(const std::vector<std::string>& v);
// ["a" "b"], non-ASCII escaped
std::string QuotedListText(const std::vector<std::string>& v);
// The info line naming the texts a prefix changed; nothing when none did.
void LogModifiedPaths(const Logger& logger, const std::vector<std::string>& original,
                      const std::vector<std::string>& modified);
}  // namespace internal

template <class R>
class ParserCollectionContext;

// Optional settings of a collection.
template <class R>
struct ParserCollectionOptions {
  // Registered in order; a later context of the same name replaces an earlier one.
  std::vector<ParserCollectionContext<R>> contexts{};
  // The collection's error mode, for groups that set none; not validated.
  ErrorMode error_mode{""};
  // Log at info level the texts a context prefix changed.
  bool modified_paths_logging = false;
};

template <class R>
class ParserCollection {
 public:
  template <class G>
  using ParseFunc = std::function<Result<R>(const ParserCollection&, const std::string&, const G&, bool)>;

  struct ContextParser {
    ParseFunc<StatementsGetter> parse_statements;
    ParseFunc<ConditionsGetter> parse_conditions;
    ParseFunc<ValueExpressionsGetter> parse_value_expressions;
  };

  const ErrorMode& GetErrorMode() const { return error_mode_; }
  const std::shared_ptr<const component::TelemetrySettings>& Settings() const { return settings_; }
  const Logger& GetLogger() const { return logger_; }
  bool ModifiedPathsLogging() const { return modified_logging_; }

  // Registration after construction (NewParserCollection registers its
  // options' contexts with these). A context given again replaces the
  // earlier one; a context whose parser does not accept its name is refused.
  void SetErrorMode(ErrorMode m) { error_mode_ = std::move(m); }
  void SetModifiedPathsLogging(bool b) { modified_logging_ = b; }
  Error AddContext(ParserCollectionContext<R> c);
  // The registered contexts whose parsers accept `name` as a path context.
  std::vector<std::string> LowerContexts(std::string_view name) const {
    auto it = lower_contexts_->find(name);
    return it == lower_contexts_->end() ? std::vector<std::string>{} : it->second;
  }
  std::shared_ptr<const std::map<std::string, std::vector<std::string>, std::less<>>> LowerContextsTable() const {
    return lower_contexts_;
  }

  Result<R> ParseStatementsWithContext(const std::string& context, const StatementsGetter& g, bool prepend) const {
    auto it = parsers_.find(context);
    if (it == parsers_.end()) {
      return Errorf("unknown context \"{}\" for statements: {}", context, internal::ListText(g.GetStatements()));
    }
    if (!it->second.parse_statements) {
      return Errorf("context \"{}\" has no configured converter for statements: {}", context,
                    internal::ListText(g.GetStatements()));
    }
    return it->second.parse_statements(*this, context, g, prepend);
  }

  Result<R> ParseConditionsWithContext(const std::string& context, const ConditionsGetter& g, bool prepend) const {
    auto it = parsers_.find(context);
    if (it == parsers_.end()) {
      return Errorf("unknown context \"{}\" for conditions: {}", context, internal::ListText(g.GetConditions()));
    }
    if (!it->second.parse_conditions) {
      return Errorf("context \"{}\" has no configured converter for conditions: {}", context,
                    internal::ListText(g.GetConditions()));
    }
    return it->second.parse_conditions(*this, context, g, prepend);
  }

  Result<R> ParseValueExpressionsWithContext(const std::string& context, const ValueExpressionsGetter& g,
                                             bool prepend) const {
    auto it = parsers_.find(context);
    if (it == parsers_.end()) {
      return Errorf("unknown context \"{}\" for value expressions: {}", context,
                    internal::ListText(g.GetValueExpressions()));
    }
    if (!it->second.parse_value_expressions) {
      return Errorf("context \"{}\" has no configured converter for value expressions: {}", context,
                    internal::ListText(g.GetValueExpressions()));
    }
    return it->second.parse_value_expressions(*this, context, g, prepend);
  }

  Result<R> ParseStatements(const StatementsGetter& g, const ContextInferenceOptions& o = {}) const {
    std::vector<std::string> statements = g.GetStatements();
    Result<std::string> name = o.conditions.empty() ? inferrer_->InferFromStatements(statements)
                                                    : inferrer_->Infer(statements, o.conditions, {});
    if (!name.ok()) {
      return Errorf("unable to infer a valid context ({}) from statements {} and conditions {}: {}",
                    internal::QuotedListText(SupportedContextNames()), internal::QuotedListText(statements),
                    internal::QuotedListText(o.conditions), name.error());
    }
    if (name->empty()) {
      return Errorf(
          "unable to infer context from statements {} and conditions {}, path's first segment must be a valid "
          "context name {}, and at least one context must be capable of parsing all statements",
          internal::QuotedListText(statements), internal::QuotedListText(o.conditions),
          internal::QuotedListText(SupportedContextNames()));
    }
    if (parsers_.count(*name) == 0) {
      return Errorf("context \"{}\" inferred from the statements {} and conditions {} is not a supported context: {}",
                    *name, internal::QuotedListText(statements), internal::QuotedListText(o.conditions),
                    internal::QuotedListText(SupportedContextNames()));
    }
    return ParseStatementsWithContext(*name, g, false);
  }

  Result<R> ParseConditions(const ConditionsGetter& g) const {
    std::vector<std::string> conditions = g.GetConditions();
    Result<std::string> name = inferrer_->InferFromConditions(conditions);
    if (!name.ok()) return name.error();
    if (name->empty()) {
      return Errorf(
          "unable to infer context from conditions, path's first segment must be a valid context name: {}, and at "
          "least one context must be capable of parsing all conditions: {}",
          internal::QuotedListText(SupportedContextNames()), internal::QuotedListText(conditions));
    }
    if (parsers_.count(*name) == 0) {
      return Errorf("context \"{}\" inferred from the conditions {} is not a supported context: {}", *name,
                    internal::QuotedListText(conditions), internal::QuotedListText(SupportedContextNames()));
    }
    return ParseConditionsWithContext(*name, g, false);
  }

  Result<R> ParseValueExpressions(const ValueExpressionsGetter& g, const ContextInferenceOptions& o = {}) const {
    std::vector<std::string> exprs = g.GetValueExpressions();
    Result<std::string> name = inferrer_->Infer({}, o.conditions, exprs);
    if (!name.ok()) return name.error();
    if (name->empty()) {
      return Errorf(
          "unable to infer context from expressions, path's first segment must be a valid context name: {}, and at "
          "least one context must be capable of parsing all expressions: {}",
          internal::QuotedListText(SupportedContextNames()), internal::QuotedListText(exprs));
    }
    if (parsers_.count(*name) == 0) {
      return Errorf("context \"{}\" inferred from the expressions {} is not a supported context: {}", *name,
                    internal::QuotedListText(exprs), internal::QuotedListText(SupportedContextNames()));
    }
    return ParseValueExpressionsWithContext(*name, g, false);
  }

  std::vector<std::string> SupportedContextNames() const {
    std::vector<std::string> out;
    for (const auto& [n, p] : parsers_) out.push_back(n);
    return out;
  }

 private:
  template <class T>
  friend Result<ParserCollection<T>> NewParserCollection(const component::TelemetrySettings& settings,
                                                         const ParserCollectionOptions<T>& opts);

  std::map<std::string, ContextParser, std::less<>> parsers_;
  std::shared_ptr<InferenceCandidates> candidates_ = std::make_shared<InferenceCandidates>();
  std::shared_ptr<std::map<std::string, std::vector<std::string>, std::less<>>> lower_contexts_ =
      std::make_shared<std::map<std::string, std::vector<std::string>, std::less<>>>();
  std::shared_ptr<const ContextInferrer> inferrer_;
  bool modified_logging_ = false;
  std::shared_ptr<const component::TelemetrySettings> settings_;
  Logger logger_;
  ErrorMode error_mode_{""};
};

namespace internal {
// The texts of a group, each with the context put in front of its
// unprefixed paths when `prepend` is set (the changes logged when the
// collection asks for it); the first prefixing error ends the group.
template <class R, class Prefix>
Result<std::vector<std::string>> PrefixTexts(const ParserCollection<R>& pc, std::vector<std::string> texts,
                                             bool prepend, Prefix prefix) {
  if (!prepend) return texts;
  std::vector<std::string> modified;
  modified.reserve(texts.size());
  for (const std::string& t : texts) {
    Result<std::string> m = prefix(t);
    if (!m.ok()) return m.error();
    modified.push_back(std::move(*m));
  }
  if (pc.ModifiedPathsLogging()) LogModifiedPaths(pc.GetLogger(), texts, modified);
  return modified;
}
}  // namespace internal

template <class K, class R>
using ParsedStatementsConverter = std::function<Result<R>(const ParserCollection<R>&, const StatementsGetter&,
                                                          std::vector<std::shared_ptr<const Statement<K>>>)>;
template <class K, class R>
using ParsedConditionsConverter = std::function<Result<R>(const ParserCollection<R>&, const ConditionsGetter&,
                                                          std::vector<std::shared_ptr<const Condition<K>>>)>;
// The converters of one context: a kind of text without one is refused by
// the context ("has no configured converter").
template <class K, class R>
struct ParserCollectionContextOptions {
  ParsedStatementsConverter<K, R> statement_converter{};
  ParsedConditionsConverter<K, R> condition_converter{};
};

// One context of a collection: its name, its parser's parse functions over
// the converters and what inference asks of the parser. Made by
// NewParserCollectionContext; the error of a name the parser does not
// accept is kept and returned at registration.
template <class R>
class ParserCollectionContext {
 public:
  const std::string& Name() const { return name_; }

 private:
  template <class K, class T>
  friend ParserCollectionContext<T> NewParserCollectionContext(std::string, Parser<K>,
                                                               const ParserCollectionContextOptions<K, T>&);
  friend class ParserCollection<R>;

  std::string name_;
  Error error_;
  typename ParserCollection<R>::ContextParser parser_;
  std::set<std::string> accepted_;
  std::function<bool(std::string_view)> has_enum_symbol_;
  std::function<bool(std::string_view)> has_function_name_;
};

template <class K, class R>
ParserCollectionContext<R> NewParserCollectionContext(std::string name, Parser<K> parser,
                                                      const ParserCollectionContextOptions<K, R>& opts = {}) {
  auto p = std::make_shared<const Parser<K>>(std::move(parser));
  ParserCollectionContext<R> c;
  c.name_ = std::move(name);
  if (p->PathContextNames().count(c.name_) == 0) {
    c.error_ = Errorf("context \"{}\" must be a valid \"*tsl.Parser[{}]\" path context name", c.name_,
                      internal::ContextTypeName<K>());
    return c;
  }
  if (opts.statement_converter) {
    c.parser_.parse_statements = [conv = opts.statement_converter, p](
                                     const ParserCollection<R>& pc, const std::string& context,
                                     const StatementsGetter& g, bool prepend) -> Result<R> {
      Result<std::vector<std::string>> texts = internal::PrefixTexts(
          pc, g.GetStatements(), prepend,
          [&](const std::string& t) { return p->PrependContextToStatementPaths(context, t); });
      if (!texts.ok()) return texts.error();
      auto parsed = p->ParseStatements(*texts);
      if (!parsed.ok()) return parsed.error();
      return conv(pc, g, std::move(*parsed));
    };
  }
  if (opts.condition_converter) {
    c.parser_.parse_conditions = [conv = opts.condition_converter, p](
                                     const ParserCollection<R>& pc, const std::string& context,
                                     const ConditionsGetter& g, bool prepend) -> Result<R> {
      Result<std::vector<std::string>> texts = internal::PrefixTexts(
          pc, g.GetConditions(), prepend,
          [&](const std::string& t) { return p->PrependContextToConditionPaths(context, t); });
      if (!texts.ok()) return texts.error();
      auto parsed = p->ParseConditions(*texts);
      if (!parsed.ok()) return parsed.error();
      return conv(pc, g, std::move(*parsed));
    };
  }
  c.accepted_ = p->PathContextNames();
  c.has_enum_symbol_ = [p](std::string_view s) {
    std::string sym(s);
    return p->GetEnumParser()(&sym).ok();
  };
  c.has_function_name_ = [p](std::string_view f) { return p->Functions().count(f) != 0; };
  return c;
}

template <class R>
Error ParserCollection<R>::AddContext(ParserCollectionContext<R> c) {
  if (c.error_) return c.error_;
  auto cand = std::make_shared<InferenceCandidate>();
  cand->has_enum_symbol = std::move(c.has_enum_symbol_);
  cand->has_function_name = std::move(c.has_function_name_);
  cand->get_lower_contexts = [table = lower_contexts_](std::string_view n) {
    auto it = table->find(n);
    return it == table->end() ? std::vector<std::string>{} : it->second;
  };
  parsers_[c.name_] = std::move(c.parser_);
  for (const std::string& n : c.accepted_) {
    if (n != c.name_) (*lower_contexts_)[n].push_back(c.name_);
  }
  (*candidates_)[c.name_] = std::move(cand);
  return {};
}

// The contexts are registered in order; the first refused one's error is
// returned.
template <class R>
Result<ParserCollection<R>> NewParserCollection(const component::TelemetrySettings& settings,
                                                const ParserCollectionOptions<R>& opts = {}) {
  ParserCollection<R> pc;
  pc.settings_ = internal::CopySettings(settings);
  pc.logger_ = internal::SettingsLogger(settings);
  pc.inferrer_ = std::make_shared<const ContextInferrer>(pc.logger_, pc.candidates_);
  pc.error_mode_ = opts.error_mode;
  pc.modified_logging_ = opts.modified_paths_logging;
  for (const ParserCollectionContext<R>& c : opts.contexts) {
    if (Error e = pc.AddContext(c)) return e;
  }
  return pc;
}

}  // namespace quarnel::tsl
