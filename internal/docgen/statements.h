// The statement language's page (docs/components/statements.md): its
// contexts with their paths (the contexts' path tables) and the functions
// each takes, read from the transform processor's function maps (the ones
// its statements and conditions are bound against).
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tsl/path_doc.h"

namespace quarnel::docgen {

// One function as a map declares it.
struct FunctionDoc {
  std::string name;
  std::string signature;  // "set(Target: Setter, Value: Getter)"
  bool experimental = false;
};

// One statement context: its paths, the contexts around it whose paths
// its statements reach under their prefix, and the functions its
// statements and its conditions can call.
struct ContextDoc {
  std::string name;  // "log"
  std::vector<FunctionDoc> statements;
  std::set<std::string> conditions;
  std::vector<tsl::PathDoc> paths{};
  std::vector<std::string> around{};  // "resource", "scope"
};

// The contexts of the transform processor, from its maps.
std::vector<ContextDoc> StatementContexts();

// The page for those contexts.
std::string RenderStatements(const std::vector<ContextDoc>& contexts);

}  // namespace quarnel::docgen
