#include "lumbra/operator/parser/uri/parser.h"

#include "internal/coreinternal/parseutils/parseutils.h"
#include "lumbra/entry/config.h"
#include "lumbra/internal/metadata/metadata.h"

namespace quarnel::parser::uri {

Config NewConfig() { return Config{}; }

Result<operators::OperatorPtr> Config::Build(const component::TelemetrySettings& settings) const {
  auto op = std::make_shared<Parser>();
  if (Error err = op->Init(parser, settings)) return err;
  return operators::OperatorPtr(op);
}

Result<entry::Value> Parser::Parse(const entry::Value& v) const {
  const std::string* s = v.AsString();
  if (s == nullptr) return Errorf("type '{}' cannot be parsed as URI", v.TypeName());
  auto parsed = parseutils::ParseURI(*s, lumbra::metadata::ParserUriEcsCompliantGate().IsEnabled());
  if (!parsed.ok()) return parsed.error();
  entry::Map out;
  for (const auto& [k, p] : parsed.value()) {
    // The port is the native integer, like every integer a parser makes.
    out.Put(k, p.kind() == Plain::Kind::Int64 ? entry::Value(p.AsInt()) : entry::FromPlain(p));
  }
  return entry::Value(std::move(out));
}

// The entry of an `operators` list the configuration reference shows; its
// test decodes and builds it.
constexpr std::string_view kExample = R"(type: uri_parser
parse_from: attributes.url
)";

void Register() {
  operators::Register(
      "uri_parser", [] { return std::make_unique<Config>(NewConfig()); }, kExample);
}

}  // namespace quarnel::parser::uri
