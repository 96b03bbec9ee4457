// The optional settings of a parser, apart from the parser itself so that
// headers which only pass them on need not include it.
//
//   NewParser<K>(functions, path_parser, settings, {.path_context_names = {"log", "resource"}});
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace quarnel::tsl {

// Takes an enum symbol (nullptr: none) and gives its value.
using EnumParser = std::function<Result<int64_t>(const std::string* symbol)>;

struct ParserOptions {
  // The context names a path must begin with (duplicates collapse); empty:
  // paths name no context, and every context-prefixing call fails.
  std::vector<std::string> path_context_names{};
  // Resolves the enum symbols of texts; empty: the parser's own (a context's
  // symbols, or none, which fails every symbol).
  EnumParser enum_parser{};
};

}  // namespace quarnel::tsl
