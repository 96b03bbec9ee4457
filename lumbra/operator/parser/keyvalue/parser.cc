/*
 * Reads delimited pairs from a string field into a map. Build settles the two delimiters, and
 * Parse checks the input and leaves the splitting to ParsePairs, which returns either a complete
 * map or an error.
 */
#include "lumbra/operator/parser/keyvalue/parser.h"

#include "internal/coreinternal/parseutils/parseutils.h"
#include "lumbra/entry/config.h"

namespace quarnel::parser::keyvalue {

// Works in two passes: the text is cut into pairs, then each pair into key and value. The map is
// filled only after both succeed, so one bad pair yields no partial result.
Result<entry::Map> ParsePairs(std::string_view text, std::string_view delimiter, std::string_view pair_delimiter) {
  auto pairs = parseutils::SplitString(text, pair_delimiter);
  if (!pairs.ok()) return Errorf("failed to parse pairs from input: {}", pairs.error());
  auto [parsed, err] = parseutils::ParseKeyValuePairs(pairs.value(), delimiter);
  if (err) return err;
  entry::Map out;
  out.Reserve(parsed.size());
  for (auto& [k, v] : parsed) out.Put(k, entry::FromPlain(v));
  return out;
}

Config NewConfig() { return Config{}; }

Result<operators::OperatorPtr> Config::Build(const component::TelemetrySettings& settings) const {
  auto op = std::make_shared<Parser>();
  if (Error err = op->Init(parser, settings)) return err;
  if (delimiter.empty()) return Error::New("delimiter is a required parameter");
  // The default is filled in before the comparison below, so a delimiter of one space is refused
  // even when `pair_delimiter` is left empty.
  std::string pair = pair_delimiter.empty() ? " " : pair_delimiter;
  if (delimiter == pair) return Error::New("delimiter and pair_delimiter cannot be the same value");
  op->delimiter_ = delimiter;
  op->pair_delimiter_ = std::move(pair);
  return operators::OperatorPtr(op);
}

Result<entry::Value> Parser::Parse(const entry::Value& v) const {
  const std::string* s = v.AsString();
  if (s == nullptr) return Errorf("type {} cannot be parsed as key value pairs", v.TypeName());
  // Empty text gets its own error, which names the configured source field.
  if (s->empty()) return Errorf("parse from field {} is empty", parse_from_.String());
  auto m = ParsePairs(*s, delimiter_, pair_delimiter_);
  if (!m.ok()) return m.error();
  return entry::Value(std::move(m).value());
}

// The entry of an `operators` list the configuration reference shows; its
// test decodes and builds it.
constexpr std::string_view kExample = R"(type: key_value_parser
parse_from: body
delimiter: ":"
pair_delimiter: ";"
)";

void Register() {
  operators::Register(
      "key_value_parser", [] { return std::make_unique<Config>(NewConfig()); }, kExample);
}

}  // namespace quarnel::parser::keyvalue
