#include "lumbra/operator/parser/csv/parser.h"

#include "internal/coreinternal/parseutils/parseutils.h"

namespace quarnel::parser::csv {

namespace {

// The code point of a text holding exactly one UTF-8 character, or -1.
int64_t SingleRune(std::string_view s) {
  if (s.empty()) return -1;
  auto b = static_cast<unsigned char>(s[0]);
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || s.size() != len) return -1;
  int64_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t i = 1; i < len; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if ((c >> 6) != 0x2) return -1;
    cp = (cp << 6) | (c & 0x3F);
  }
  return cp;
}

}  // namespace

std::vector<std::string> SplitAll(std::string_view text, std::string_view delimiter) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t at = text.find(delimiter, start);
    if (at == std::string_view::npos) break;
    out.emplace_back(text.substr(start, at - start));
    start = at + delimiter.size();
  }
  out.emplace_back(text.substr(start));
  return out;
}

Config NewConfig() { return Config{}; }

Result<operators::OperatorPtr> Config::Build(const component::TelemetrySettings& settings) const {
  auto op = std::make_shared<Parser>();
  if (Error err = op->Init(parser, settings)) return err;
  std::string delim = delimiter.empty() ? "," : delimiter;
  std::string header_delim = header_delimiter.empty() ? delim : header_delimiter;
  if (lazy_quotes && ignore_quotes) return Error::New("only one of 'ignore_quotes' or 'lazy_quotes' can be true");
  int64_t rune = SingleRune(delim);
  if (rune < 0) return Errorf("invalid 'delimiter': '{}'", delim);
  if (SingleRune(header_delim) < 0) return Errorf("invalid 'header_delimiter': '{}'", header_delim);
  if (header.empty() && header_attribute.empty()) {
    return Error::New("missing required field 'header' or 'header_attribute'");
  }
  if (!header.empty() && !header_attribute.empty()) {
    return Error::New("only one header parameter can be set: 'header' or 'header_attribute'");
  }
  if (!header.empty() && header.find(header_delim) == std::string::npos) {
    return Error::New("missing field delimiter in header");
  }
  op->field_delimiter_ = delim;
  op->field_rune_ = static_cast<char32_t>(rune);
  op->header_delimiter_ = header_delim;
  op->header_attribute_ = header_attribute;
  op->lazy_quotes_ = lazy_quotes;
  op->ignore_quotes_ = ignore_quotes;
  if (!header.empty()) op->parse_ = op->RowFunc(SplitAll(header, header_delim));
  return operators::OperatorPtr(op);
}

helper::ParseFunc Parser::RowFunc(std::vector<std::string> names) const {
  return [this, names = std::move(names)](const entry::Value& v) -> Result<entry::Value> {
    std::optional<std::string_view> given = v.AsText();
    if (!given) return Errorf("type '{}' cannot be parsed as csv", v.TypeName());
    const std::string_view text = *given;
    std::vector<std::string> fields;
    if (ignore_quotes_) {
      fields = SplitAll(text, field_delimiter_);
    } else if (field_rune_ == U'"' || field_rune_ == U'\r' || field_rune_ == U'\n' || field_rune_ == 0xFFFD) {
      // The CSV reader cannot split at a quote, a line break or the
      // replacement character.
      return Errorf("read csv line: {}", Error::New("invalid field or comment delimiter"));
    } else {
      auto row = parseutils::ReadCSVRow(text, field_rune_, lazy_quotes_);
      if (!row.ok()) return row.error();
      fields = std::move(row).value();
    }
    if (fields.size() != names.size()) {
      return Errorf("wrong number of fields: expected {}, found {}", names.size(), fields.size());
    }
    entry::Map out;
    out.Reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i) out.Put(names[i], std::move(fields[i]));
    return entry::Value(std::move(out));
  };
}

Result<helper::ParseFunc> Parser::DynamicRowFunc(const entry::Entry& e) const {
  const entry::Map* attrs = e.Attributes();
  const entry::Value* h = attrs == nullptr ? nullptr : attrs->Find(header_attribute_);
  if (h == nullptr) {
    Logger().Error("read dynamic header attribute", {{"attribute", header_attribute_}});
    return Errorf("failed to read dynamic header attribute {}", header_attribute_);
  }
  const std::string* text = h->AsString();
  if (text == nullptr) {
    Logger().Error("header must be string", {{"type", std::string(h->TypeName())}});
    return Errorf("header is expected to be a string but is {}", h->TypeName());
  }
  return RowFunc(SplitAll(*text, header_delimiter_));
}

Error Parser::Process(const Context& ctx, entry::EntryPtr e) {
  if (parse_) return ProcessWith(ctx, std::move(e), parse_);
  auto row = DynamicRowFunc(*e);
  if (!row.ok()) {
    entry::Put(std::move(e));
    return row.error();
  }
  return ProcessWith(ctx, std::move(e), row.value());
}

Error Parser::ProcessBatch(const Context& ctx, std::vector<entry::EntryPtr> entries) {
  if (parse_) return ProcessBatchWith(ctx, std::move(entries), parse_);
  return ProcessBatchEach(ctx, std::move(entries),
                          [this](const Context& c, entry::EntryPtr& e, const helper::WriteFunc& append) -> Error {
                            auto row = DynamicRowFunc(*e);
                            if (!row.ok()) {
                              entry::Put(std::move(e));
                              return row.error();
                            }
                            if (Error err = ParseWith(c, e, row.value(), append)) {
                              return Is(err, helper::ErrEntryHandledQuietly()) ? Error() : err;
                            }
                            return e ? append(c, std::move(e)) : Error();
                          });
}

// The entry of an `operators` list the configuration reference shows; its
// test decodes and builds it.
constexpr std::string_view kExample = R"(type: csv_parser
parse_from: body
header: time,level,message
)";

void Register() {
  operators::Register(
      "csv_parser", [] { return std::make_unique<Config>(NewConfig()); }, kExample);
}

}  // namespace quarnel::parser::csv
