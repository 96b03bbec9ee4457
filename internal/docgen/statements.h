// The statement language's page (docs/components/statements.md): its
// contexts with their paths (the contexts' path tables) and the functions
// each takes, read from the transform processor's function maps (the ones
// its statements and conditions are bound against), each function with the
// description and example of its entry in the function tables
// (tsl::FunctionDoc, beside the factories).
//
//   Result<std::vector<ContextDoc>> contexts = StatementContexts();  // fails naming undescribed functions
//   std::string page = RenderStatements(*contexts);
//   Result<std::string> got = RunExample(f);  // what the example prints, for the page's test
#pragma once

#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "tsl/functions.h"
#include "tsl/path_doc.h"

namespace quarnel::docgen {

// One function as a map declares it.
struct FunctionDoc {
  std::string name;
  std::string signature;  // "set(Target: Setter, Value: Getter)"
  bool experimental = false;
  bool editor = false;     // a statement's function (lower case), not a converter
  tsl::FunctionDoc doc{};  // its entry in the function tables
  std::string context{};   // where its example runs: "log" when the log context takes it
  std::string gate{};      // an experimental function's feature gate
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

// Every function table (tsl::FunctionDoc) of the library and the processor.
std::vector<std::span<const tsl::FunctionDoc>> FunctionTables();

// The contexts of the transform processor, from its maps, each function
// with its table entry. Fails naming every function without an entry (or
// without a description, example or result) and every entry no map holds.
Result<std::vector<ContextDoc>> StatementContexts();
// The same with the entries of `tables`.
Result<std::vector<ContextDoc>> StatementContexts(const std::vector<std::span<const tsl::FunctionDoc>>& tables);

// An item examples run on: its context, its name (FunctionDoc::on) and
// what it holds, as the page says.
struct ExampleItem {
  std::string_view context;
  std::string_view on;
  std::string_view about;
};
std::span<const ExampleItem> ExampleItems();

// What the example of `f` prints, run in f.context on its item: a
// converter's value, or an editor's `shows` on each item afterwards
// (joined by "; " when the statement added items). Values print as JSON,
// texts as they are between double quotes.
Result<std::string> RunExample(const FunctionDoc& f);

// Statements run in turn on an item of `context` (named `on`), then the
// value of `shows` on each item afterwards, as RunExample prints it.
Result<std::string> RunStatements(std::string_view context, std::string_view on,
                                  const std::vector<std::string>& statements, std::string_view shows);

// The page's worked rename: statements, the path they are shown by, and
// what it holds afterwards (its test runs them).
struct Recipe {
  std::vector<std::string> statements;
  std::string_view shows;
  std::string_view result;
};
const Recipe& RenameRecipe();

// The page for those contexts.
std::string RenderStatements(const std::vector<ContextDoc>& contexts);

}  // namespace quarnel::docgen
