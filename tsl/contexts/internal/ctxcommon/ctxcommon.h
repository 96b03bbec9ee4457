// The shared parts of every transform context: the parser constructor, the
// path resolution across path context names (with the `cache` rule), the
// sequences' constructors and the identifier parsers.
//
//   PathMap<K> paths{{"log", LogSwitch}, {"resource", ResourceSwitch}, ...};
//   auto pp = NewPathExpressionParser<K>("log", kLogDocs, GetCache, std::move(paths));
//   Result<Parser<K>> p = NewParser<K>(functions, settings, pp, ParseEnum, options);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "tdata/tcommon/ids.h"
#include "tsl/contexts/internal/ctxcache/ctxcache.h"
#include "tsl/contexts/internal/ctxerror/ctxerror.h"
#include "tsl/parser.h"
#include "tsl/statements.h"

namespace quarnel::tsl::ctxcommon {

// A path switch: the path after its context prefix (null: no path) to a
// get-setter.
template <class K>
using PathSwitch = std::function<Result<GetSetterPtr<K>>(Path<K>*)>;
template <class K>
using PathMap = std::map<std::string, PathSwitch<K>, std::less<>>;

// The path parser of a context: `context` is its name (the name in errors
// and the prefix the cache path must carry), `link` its documentation link.
template <class K>
PathExpressionParser<K> NewPathExpressionParser(std::string context, std::string link, ctxcache::CacheGetter<K> cache,
                                                PathMap<K> paths) {
  auto shared = std::make_shared<const PathMap<K>>(std::move(paths));
  return [context = std::move(context), link = std::move(link), cache,
          paths = std::move(shared)](Path<K>& full) -> Result<GetSetterPtr<K>> {
    Path<K>* path = &full;
    const std::string& text = full.String();
    std::string path_context = path->Context();
    if (path_context.empty()) {
      path_context = context;
      if (paths->find(path->Name()) != paths->end()) {
        Path<K>* next = path->Next();
        if (next == nullptr) return ctxerror::New(path->Name(), text, context, link);
        path_context = path->Name();
        path = next;
      }
    }
    if (path->Name() == "cache") {
      if (path_context == context) return ctxcache::PathExpressionParser<K>(cache, *path);
      return ctxcache::NewError(context, path_context, text);
    }
    auto it = paths->find(path_context);
    if (it == paths->end()) return ctxerror::New(path_context, text, context, link);
    return it->second(path);
  };
}

// The statement-language parser with `opts`, and the context's enum parser
// unless `opts` gives one.
template <class K>
Result<Parser<K>> NewParser(FactoryMap<K> functions, const component::TelemetrySettings& settings,
                            PathExpressionParser<K> path_parser, EnumParser enum_parser, ParserOptions opts = {}) {
  if (!opts.enum_parser) opts.enum_parser = std::move(enum_parser);
  return tsl::NewParser<K>(std::move(functions), std::move(path_parser), settings, opts);
}

// Options of the statement and condition sequences: the error mode
// (default "propagate").
struct SequenceOptions {
  ErrorMode error_mode{};
};
const Logger& SettingsLogger(const component::TelemetrySettings& settings);

template <class K>
StatementSequence<K> NewStatementSequence(std::vector<std::shared_ptr<const Statement<K>>> statements,
                                          const component::TelemetrySettings& settings,
                                          const SequenceOptions& opts = {}) {
  return StatementSequence<K>(std::move(statements), SettingsLogger(settings), opts.error_mode);
}

// A context package offers these with `using` (K is its record type).
// Logic "or" and the options' error mode.
template <class K>
ConditionSequence<K> NewConditionSequence(std::vector<std::shared_ptr<const Condition<K>>> conditions,
                                          const component::TelemetrySettings& settings,
                                          const SequenceOptions& opts = {}) {
  return ConditionSequence<K>(std::move(conditions), SettingsLogger(settings), opts.error_mode);
}

// Hexadecimal identifiers (either case): the length halved must be the
// size ("span ids must be 16 hex characters", "trace ids must be 32 hex
// characters"), then the text must decode ("invalid hexadecimal character
// %q at offset %d", "odd length hexadecimal text").
Result<tcommon::SpanID> ParseSpanID(std::string_view text);
Result<tcommon::TraceID> ParseTraceID(std::string_view text);

// The enum parser of a table: "enum symbol not provided" for no symbol,
// "enum symbol, %s, not found" for one the table lacks.
using EnumTable = std::map<std::string, int64_t, std::less<>>;
Result<int64_t> LookupEnum(const EnumTable& table, const std::string* symbol);

}  // namespace quarnel::tsl::ctxcommon
