// The `csv_parser` operator: splits one delimited record into fields and
// maps them by position to column names, from a fixed `header` or from a
// top-level attribute of each entry (`header_attribute`).
//
// | header | settings        | input          | result / error                                 |
// | a,b,c  |                 | 1,"x,y",3      | a = 1, b = "x,y", c = 3                        |
// | a,b,c  | ignore_quotes   | 1,"x,y",3      | "wrong number of fields: expected 3, found 4"  |
// | a,b    |                 | 1,2\n3         | a = 1, b = "2\n3" (lines join into one row)    |
// | a,b    |                 | (empty)        | "no csv lines found"                           |
// | a,b    | delimiter ;,    | 1;2            | a = 1, b = 2 (header_delimiter ,)              |
// |        | header attr. h  | h missing      | "failed to read dynamic header attribute h";  |
// |        |                 |                | the entry is not passed on, whatever on_error  |
//
// Build errors: "only one of 'ignore_quotes' or 'lazy_quotes' can be true",
// "invalid 'delimiter': '%s'", "invalid 'header_delimiter': '%s'",
// "missing required field 'header' or 'header_attribute'", "only one header
// parameter can be set: 'header' or 'header_attribute'", "missing field
// delimiter in header".
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "lumbra/operator/helper/parser.h"

namespace quarnel::parser::csv {

struct Config final : helper::ParserRecord<Config> {
  helper::ParserConfig parser = helper::NewParserConfig("csv_parser", "csv_parser");
  std::string header{};            // key `header`
  std::string header_delimiter{};  // key `header_delimiter`; the field delimiter when empty
  std::string header_attribute{};  // key `header_attribute`
  std::string delimiter{};         // key `delimiter`; "," when empty
  bool lazy_quotes = false;        // key `lazy_quotes`
  bool ignore_quotes = false;      // key `ignore_quotes`

  static cfgmap::FieldList<Config> Fields() {
    return {cfgmap::Field(",squash", &Config::parser, "ParserConfig"),
            cfgmap::Field("header", &Config::header)
                .Doc("Column names, separated by header_delimiter; this or header_attribute is required."),
            cfgmap::Field("header_delimiter", &Config::header_delimiter)
                .Doc("One character between the names of header and of the header attribute; empty: delimiter."),
            cfgmap::Field("header_attribute", &Config::header_attribute)
                .Doc("Top-level attribute of each record that holds that record's header (instead of header)."),
            cfgmap::Field("delimiter", &Config::delimiter).Doc("One character between two fields; empty: a comma."),
            cfgmap::Field("lazy_quotes", &Config::lazy_quotes)
                .Doc("Accept a quote inside an unquoted field and an undoubled quote inside a quoted one; not with "
                     "ignore_quotes."),
            cfgmap::Field("ignore_quotes", &Config::ignore_quotes)
                .Doc("Split on the delimiter alone; quotes are ordinary characters.")};
  }

  Result<operators::OperatorPtr> Build(const component::TelemetrySettings& settings) const override;
};

Config NewConfig();

class Parser final : public helper::ParserOperator {
 public:
  Error Process(const Context& ctx, entry::EntryPtr e) override;
  Error ProcessBatch(const Context& ctx, std::vector<entry::EntryPtr> entries) override;

  // The row function for the column names.
  helper::ParseFunc RowFunc(std::vector<std::string> names) const;

 private:
  friend struct Config;
  Result<helper::ParseFunc> DynamicRowFunc(const entry::Entry& e) const;

  std::string field_delimiter_;  // one character (UTF-8)
  char32_t field_rune_ = U',';
  std::string header_delimiter_;  // one character (UTF-8)
  std::string header_attribute_;
  bool lazy_quotes_ = false;
  bool ignore_quotes_ = false;
  helper::ParseFunc parse_;  // fixed header only
};

// Splits at every occurrence of the delimiter, keeping empty pieces.
std::vector<std::string> SplitAll(std::string_view text, std::string_view delimiter);

// Adds "csv_parser" to the process-wide operator registry.
void Register();

}  // namespace quarnel::parser::csv
