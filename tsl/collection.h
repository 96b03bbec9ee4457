// A parser collection: one Parser per context of a signal (log, resource,
// scope ...), each with converters that turn its parsed statements or
// conditions into the component's own result type R. A group of texts is
// parsed with the context it names (its unprefixed paths then get that
// context's prefix) or with the context inferred from the texts.
//
//   auto pc = NewParserCollection<R>(settings, {
//       WithParserCollectionContext<LogContext, R>("log", log_parser, {WithStatementConverter<LogContext, R>(conv)}),
//   });
//   Result<R> r = pc->ParseStatements(group);
#pragma once

#include <functional>
#include <map>
#include <memory>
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

// Conditions that inference takes into account besides a group's texts.
struct ContextInferenceOptions {
  std::vector<std::string> conditions;
};
using ContextInferenceOption = std::function<void(ContextInferenceOptions&)>;
inline ContextInferenceOption WithContextInferenceConditions(std::vector<std::string> conditions) {
  return [c = std::move(conditions)](ContextInferenceOptions& o) { o.conditions = c; };
}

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
class ParserCollection {
 public:
  template <class G>
  using ParseFunc = std::function<Result<R>(const ParserCollection&, const std::string&, const G&, bool)>;

  struct ContextParser {
    ParseFunc<StatementsGetter> parse_statements;
    ParseFunc<ConditionsGetter> parse_conditions;
    ParseFunc<ValueExpressionsGetter> parse_value_expressions;
  };
  using Option = std::function<Error(ParserCollection&)>;

  const ErrorMode& GetErrorMode() const { return error_mode_; }
  const std::shared_ptr<const component::TelemetrySettings>& Settings() const { return settings_; }
  const Logger& GetLogger() const { return logger_; }
  bool ModifiedPathsLogging() const { return modified_logging_; }

  // Registration (the options below use these).
  void SetErrorMode(ErrorMode m) { error_mode_ = std::move(m); }
  void SetModifiedPathsLogging(bool b) { modified_logging_ = b; }
  void AddContext(const std::string& name, ContextParser cp, const std::set<std::string>& accepted,
                  std::shared_ptr<const InferenceCandidate> candidate) {
    parsers_[name] = std::move(cp);
    for (const std::string& n : accepted) {
      if (n != name) (*lower_contexts_)[n].push_back(name);
    }
    (*candidates_)[name] = std::move(candidate);
  }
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

  Result<R> ParseStatements(const StatementsGetter& g, const std::vector<ContextInferenceOption>& opts = {}) const {
    std::vector<std::string> statements = g.GetStatements();
    ContextInferenceOptions o;
    for (const auto& opt : opts) opt(o);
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

  Result<R> ParseValueExpressions(const ValueExpressionsGetter& g,
                                  const std::vector<ContextInferenceOption>& opts = {}) const {
    std::vector<std::string> exprs = g.GetValueExpressions();
    ContextInferenceOptions o;
    for (const auto& opt : opts) opt(o);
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
                                                         std::vector<typename ParserCollection<T>::Option> opts);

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

template <class R>
Result<ParserCollection<R>> NewParserCollection(const component::TelemetrySettings& settings,
                                                std::vector<typename ParserCollection<R>::Option> opts = {}) {
  ParserCollection<R> pc;
  pc.settings_ = internal::CopySettings(settings);
  pc.logger_ = internal::SettingsLogger(settings);
  pc.inferrer_ = std::make_shared<const ContextInferrer>(pc.logger_, pc.candidates_);
  for (auto& o : opts) {
    if (Error e = o(pc)) return e;
  }
  return pc;
}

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
template <class K, class R>
using ParserCollectionContextOption =
    std::function<void(typename ParserCollection<R>::ContextParser&, std::shared_ptr<const Parser<K>>)>;

template <class K, class R>
ParserCollectionContextOption<K, R> WithStatementConverter(ParsedStatementsConverter<K, R> conv) {
  return [conv](typename ParserCollection<R>::ContextParser& cp, std::shared_ptr<const Parser<K>> p) {
    cp.parse_statements = [conv, p](const ParserCollection<R>& pc, const std::string& context,
                                    const StatementsGetter& g, bool prepend) -> Result<R> {
      Result<std::vector<std::string>> texts = internal::PrefixTexts(
          pc, g.GetStatements(), prepend,
          [&](const std::string& t) { return p->PrependContextToStatementPaths(context, t); });
      if (!texts.ok()) return texts.error();
      auto parsed = p->ParseStatements(*texts);
      if (!parsed.ok()) return parsed.error();
      return conv(pc, g, std::move(*parsed));
    };
  };
}

template <class K, class R>
ParserCollectionContextOption<K, R> WithConditionConverter(ParsedConditionsConverter<K, R> conv) {
  return [conv](typename ParserCollection<R>::ContextParser& cp, std::shared_ptr<const Parser<K>> p) {
    cp.parse_conditions = [conv, p](const ParserCollection<R>& pc, const std::string& context,
                                    const ConditionsGetter& g, bool prepend) -> Result<R> {
      Result<std::vector<std::string>> texts = internal::PrefixTexts(
          pc, g.GetConditions(), prepend,
          [&](const std::string& t) { return p->PrependContextToConditionPaths(context, t); });
      if (!texts.ok()) return texts.error();
      auto parsed = p->ParseConditions(*texts);
      if (!parsed.ok()) return parsed.error();
      return conv(pc, g, std::move(*parsed));
    };
  };
}

template <class K, class R>
typename ParserCollection<R>::Option WithParserCollectionContext(
    std::string name, Parser<K> parser, std::vector<ParserCollectionContextOption<K, R>> opts) {
  return [name = std::move(name), p = std::make_shared<const Parser<K>>(std::move(parser)),
          opts = std::move(opts)](ParserCollection<R>& pc) -> Error {
    if (p->PathContextNames().count(name) == 0) {
      return Errorf("context \"{}\" must be a valid \"*tsl.Parser[{}]\" path context name", name,
                    internal::ContextTypeName<K>());
    }
    typename ParserCollection<R>::ContextParser cp;
    for (const auto& o : opts) o(cp, p);
    auto cand = std::make_shared<InferenceCandidate>();
    cand->has_enum_symbol = [p](std::string_view s) {
      std::string sym(s);
      return p->GetEnumParser()(&sym).ok();
    };
    cand->has_function_name = [p](std::string_view f) { return p->Functions().count(f) != 0; };
    cand->get_lower_contexts = [table = pc.LowerContextsTable()](std::string_view n) {
      auto it = table->find(n);
      return it == table->end() ? std::vector<std::string>{} : it->second;
    };
    pc.AddContext(name, std::move(cp), p->PathContextNames(), std::move(cand));
    return {};
  };
}

template <class R>
typename ParserCollection<R>::Option WithParserCollectionErrorMode(ErrorMode mode) {
  return [mode = std::move(mode)](ParserCollection<R>& pc) -> Error {
    pc.SetErrorMode(mode);
    return {};
  };
}

template <class R>
typename ParserCollection<R>::Option EnableParserCollectionModifiedPathsLogging(bool enabled) {
  return [enabled](ParserCollection<R>& pc) -> Error {
    pc.SetModifiedPathsLogging(enabled);
    return {};
  };
}

}  // namespace quarnel::tsl
