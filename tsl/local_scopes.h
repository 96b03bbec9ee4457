// The lambda parameters in scope at a point of a walk over a parse tree:
// one frame per enclosing lambda, innermost last. The blank name "_" never
// enters a frame.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "tsl/grammar.h"

namespace quarnel::tsl {

class LocalScopeStack {
 public:
  void Push(const std::vector<grammar::LocalIdentifierDecl>& ids) {
    std::set<std::string> frame;
    for (const auto& id : ids) {
      if (!id.IsBlank()) frame.insert(id.Name());
    }
    frames_.push_back(std::move(frame));
  }
  void Pop() { frames_.pop_back(); }
  bool Empty() const { return frames_.empty(); }
  bool InScope(const std::string& name) const {
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
      if (it->count(name) != 0) return true;
    }
    return false;
  }
  // A path is in scope when its first word (the context word, else its
  // first field) names a parameter.
  bool PathInScope(const grammar::Path& p) const {
    if (!p.context.empty()) return InScope(p.context);
    return !p.fields.empty() && InScope(p.fields[0].name);
  }

 private:
  std::vector<std::set<std::string>> frames_;
};

// A grammar visitor that keeps the stack up to date as the walk enters and
// leaves lambdas.
class ScopedGrammarVisitor : public grammar::GrammarVisitor, public grammar::LocalIdentifierScopeVisitor {
 public:
  void PushLocalIdentifiers(const std::vector<grammar::LocalIdentifierDecl>& ids) override { scopes_.Push(ids); }
  void PopLocalIdentifiers() override { scopes_.Pop(); }

 protected:
  const LocalScopeStack& Scopes() const { return scopes_; }

 private:
  LocalScopeStack scopes_;
};

}  // namespace quarnel::tsl
