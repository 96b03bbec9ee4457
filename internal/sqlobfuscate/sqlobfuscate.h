// Removal of literal values from SQL texts and from JSON execution plans.
//
// Obfuscate() reads a statement once with the lexer of its dialect and writes
// it back with every literal (string, number, hex and bit string, and by
// default TRUE, FALSE and NULL) replaced by "?". Identifiers, quoted
// identifiers, keywords, operators and placeholders ("?", "$1", "@p",
// ":name") are written as read. A comment keeps no text ("/**/", "--");
// optimizer hints ("/*+ ... */" where a server reads one) and MySQL's
// "/*! ... */" keep theirs with the literals replaced. In the normalising
// mode comments are removed, white space is collapsed to one space and a
// parenthesised list holding only "?" becomes "(?)". The exact rules are in
// docs/design.md, "SQL obfuscation".
//
// A text the lexer cannot finish (an unterminated string, quoted identifier
// or comment) is an error, and no part of the text is returned. Time is
// linear in the length of the text; nothing recurses on the input (a kept
// hint's text is read once more, as a statement of its own). Both
// functions keep no state and are safe to call from any thread.
//
// Errors (exact texts, the offset is a byte offset into the statement):
//   "unterminated string literal at offset {}"
//   "unterminated quoted identifier at offset {}"
//   "unterminated comment at offset {}"
//   "unknown SQL dialect {quoted}"
//   ObfuscatePlan: "malformed JSON plan: {}", "JSON plan nested deeper than 512 levels"
// (ObfuscateMongoJSON has no errors: what it cannot read becomes "?").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quarnel::sqlobfuscate {

enum class Dialect { kGeneric, kPostgreSQL, kMySQL, kMSSQL };

// "" or "generic", "postgresql", "mysql", "mssql".
Result<Dialect> ParseDialect(std::string_view name);

enum class Mode {
  kObfuscate,              // literals replaced; spacing kept, comments emptied
  kObfuscateAndNormalize,  // also comments removed, spaces collapsed, lists of "?" collapsed
};

struct Options {
  Dialect dialect{Dialect::kGeneric};
  Mode mode{Mode::kObfuscate};
  bool keep_null{false};      // NULL written as read instead of "?"
  bool keep_booleans{false};  // TRUE and FALSE written as read instead of "?"
  // Characters of the Unicode general category Cf removed before lexing.
  bool remove_format_chars{false};
};

Result<std::string> Obfuscate(std::string_view sql, const Options& opts = {});

// `text` without the characters of the Unicode general category Cf (soft
// hyphen, zero-width characters, bidirectional controls, byte order mark,
// tag characters ...). Bytes that are not valid UTF-8 are kept as they are,
// except where they would form such a character once one between them is
// removed: the result holds none.
std::string RemoveFormatChars(std::string_view text);

inline constexpr size_t kMaxPlanDepth = 512;

struct PlanOptions {
  std::vector<std::string> keep_keys{};  // values kept as they are, with everything inside
  std::vector<std::string> sql_keys{};   // string values obfuscated as statements
  Options sql{};                         // the options of those statements
  // A keep key's value is kept whole only when it is a scalar or an array
  // of scalars; an object or nested array under it is walked by the same
  // rules, so a kept container never carries a condition in clear.
  bool walk_kept_containers{false};
};

// Rewrites a JSON plan: objects and arrays keep their structure, keys and key
// order; the value of a keep key is written unchanged; a string value of a
// SQL key is obfuscated with `opts.sql` ("?" when that fails); every other
// scalar becomes the string "?" (walk_kept_containers: see above). The output is compact JSON. Empty input
// gives empty output.
Result<std::string> ObfuscatePlan(std::string_view json, const PlanOptions& opts);

// MongoDB's JSON mode: a command as (relaxed Extended) JSON with every
// scalar replaced by "?"; objects, arrays, keys and their order stay. The
// values of keep keys at the command's top level (the collection a command
// names, its database) are written unchanged; the same keys deeper down are
// the user's data and lose their literals like any other. Extended JSON
// wrappers keep their key ({"$oid":"?"}). Text that is no JSON object, or
// nests deeper than kMaxPlanDepth, gives "?": nothing of it is returned.
// Empty input gives empty output.
struct MongoJSONOptions {
  std::vector<std::string> keep_values{};
};
std::string ObfuscateMongoJSON(std::string_view json, const MongoJSONOptions& opts);

}  // namespace quarnel::sqlobfuscate
