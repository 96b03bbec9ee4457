/*
 * Picks a context name by parsing each text, walking its tree to collect hints, and ranking the
 * context names found. When functions or enum symbols were seen, the best name must support them
 * all; if it does not, its lower contexts are tried in priority order. Infer drives these steps,
 * and both Validate and FromLowerContexts read the shared candidate table without changing it.
 * Debug logging reports the steps and does not affect the result.
 */
#include "tsl/inference.h"

#include <algorithm>
#include <limits>
#include <set>

#include "tsl/grammar.h"
#include "tsl/grammar_parser.h"
#include "tsl/local_scopes.h"

namespace quarnel::tsl {

namespace {

// Smaller numbers win, so the largest int64 puts an unlisted name behind every name listed with a
// smaller number.
constexpr int64_t kLowest = std::numeric_limits<int64_t>::max();

// The context words of a tree's paths, its function names and enum symbols;
// paths that name a lambda parameter in scope are left out.
class Hints final : public ScopedGrammarVisitor {
 public:
  std::vector<std::string> contexts;
  std::set<std::string> functions;
  std::set<std::string> enums;

  void VisitEditor(const grammar::Editor& e) override { functions.insert(e.function); }
  void VisitConverter(const grammar::Converter& c) override { functions.insert(c.function); }
  void VisitValue(const grammar::Value& v) override {
    if (v.enum_symbol) enums.insert(*v.enum_symbol);
  }
  void VisitPath(const grammar::Path& p) override {
    // In `Any(span.events, (log) => log.name == "x")` the path log.name refers to the parameter,
    // so only span is recorded. A path without a context adds an empty string, which any later
    // name replaces in Infer.
    if (!Scopes().PathInScope(p)) contexts.push_back(p.context);
  }
};

std::string JoinNames(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

}  // namespace

ContextInferrer::ContextInferrer(Logger logger, std::shared_ptr<const InferenceCandidates> candidates,
                                 std::map<std::string, int64_t, std::less<>> priority)
    : logger_(std::move(logger)), candidates_(std::move(candidates)), priority_(std::move(priority)) {
  if (priority_.empty()) {
    const char* order[] = {
        "log",     "exemplar", "datapoint", "metric", "spanevent", "span", "profile", "scope", "instrumentation_scope",
        "resource"};
    // The position becomes the priority: log gets 0, span 5 and resource 9.
    int64_t i = 0;
    for (const char* n : order) priority_[n] = i++;
  }
}

int64_t ContextInferrer::Priority(std::string_view name) const {
  auto it = priority_.find(name);
  return it == priority_.end() ? kLowest : it->second;
}

Result<std::string> ContextInferrer::Infer(const std::vector<std::string>& statements,
                                           const std::vector<std::string>& conditions,
                                           const std::vector<std::string>& value_expressions) const {
  std::vector<Hints> hints;
  for (const std::string& t : statements) {
    Result<grammar::ParsedStatement> s = grammar::ParseStatement(t);
    if (!s.ok()) return s.error();
    // The reference from emplace_back is used only for this walk, since the next insertion may
    // move the elements.
    grammar::Accept(*s, hints.emplace_back());
  }
  for (const std::string& t : conditions) {
    Result<grammar::BooleanExpression> c = grammar::ParseCondition(t);
    if (!c.ok()) return c.error();
    grammar::Accept(*c, hints.emplace_back());
  }
  for (const std::string& t : value_expressions) {
    Result<grammar::Value> v = grammar::ParseValueExpression(t);
    if (!v.ok()) return v.error();
    grammar::Accept(*v, hints.emplace_back());
  }
  bool debug = logger_.Enabled(Level::Debug);
  if (debug) {
    std::vector<std::string> names;
    for (const auto& [n, c] : *candidates_) names.push_back(n);
    logger_.Debug("Inferring TSL context", {{"candidates", JoinNames(names)},
                                            {"statements", JoinNames(statements)},
                                            {"conditions", JoinNames(conditions)},
                                            {"value_expressions", JoinNames(value_expressions)}});
  }
  std::string chosen;
  std::set<std::string> fset;
  std::set<std::string> eset;
  for (const Hints& h : hints) {
    for (const std::string& c : h.contexts) {
      // The strict comparison keeps the earlier name on a tie: unlisted aaa and bbb both rank
      // kLowest, so aaa stays, while a later scope at 7 replaces it.
      if (chosen.empty() || Priority(c) < Priority(chosen)) chosen = c;
    }
    fset.insert(h.functions.begin(), h.functions.end());
    eset.insert(h.enums.begin(), h.enums.end());
  }
  Error err;
  if (chosen.empty()) {
    if (debug) logger_.Debug("No TSL context candidate found");
  } else if (!fset.empty() || !eset.empty()) {
    std::vector<std::string> functions(fset.begin(), fset.end());
    std::vector<std::string> enums(eset.begin(), eset.end());
    err = Validate(chosen, functions, enums);
    if (err) {
      // If the fallback also fails, err keeps the error about the first choice; the fallback's own
      // error reaches only the debug log.
      Result<std::string> lower = FromLowerContexts(chosen, functions, enums);
      chosen = lower.ok() ? *lower : std::string();
      if (lower.ok()) err = Error();
    }
  }
  if (debug) {
    if (!chosen.empty()) {
      logger_.Debug("Inferred TSL context: " + Quote(chosen));
    } else if (err) {
      logger_.Debug("Unable to infer TSL context", {ErrorField(err)});
    } else {
      logger_.Debug("Unable to infer TSL context");
    }
  }
  // err is still empty when nothing was chosen, so that case returns an empty name as a success.
  if (err) return err;
  return chosen;
}

Error ContextInferrer::Validate(const std::string& name, const std::vector<std::string>& functions,
                                const std::vector<std::string>& enums) const {
  if (logger_.Enabled(Level::Debug)) logger_.Debug("Validating selected context candidate: " + Quote(name));
  auto it = candidates_->find(name);
  if (it == candidates_->end()) return Errorf("inferred context \"{}\" is not a valid candidate", name);
  for (const std::string& f : functions) {
    if (!it->second->has_function_name(f)) {
      return Errorf("inferred context \"{}\" does not support the function \"{}\"", name, f);
    }
  }
  for (const std::string& e : enums) {
    if (!it->second->has_enum_symbol(e)) {
      return Errorf("inferred context \"{}\" does not support the enum symbol \"{}\"", name, e);
    }
  }
  return {};
}

Result<std::string> ContextInferrer::FromLowerContexts(const std::string& name,
                                                       const std::vector<std::string>& functions,
                                                       const std::vector<std::string>& enums) const {
  bool debug = logger_.Enabled(Level::Debug);
  if (debug) logger_.Debug("Trying to infer context using " + Quote(name) + " lower contexts");
  auto fail = [&](Error e) -> Result<std::string> {
    if (debug) logger_.Debug("Unable to infer context from lower contexts", {ErrorField(e)});
    return e;
  };
  auto it = candidates_->find(name);
  if (it == candidates_->end()) return fail(Errorf("context \"{}\" is not a valid candidate", name));
  std::vector<std::string> lower = it->second->get_lower_contexts(name);
  if (lower.empty()) return fail(Errorf("context \"{}\" has no lower contexts candidates", name));
  // The stable sort keeps the order given by get_lower_contexts among equal priorities, such as
  // names missing from the table.
  std::stable_sort(lower.begin(), lower.end(),
                   [&](const std::string& a, const std::string& b) { return Priority(a) < Priority(b); });
  for (const std::string& l : lower) {
    Error e = Validate(l, functions, enums);
    // An empty Error means success, so the first lower context that supports everything is taken
    // and the rest are not tried.
    if (!e) return l;
    if (debug) logger_.Debug("lower context " + Quote(l) + " is not a valid candidate", {ErrorField(e)});
  }
  return fail(Error::New("no valid lower context found"));
}

}  // namespace quarnel::tsl
