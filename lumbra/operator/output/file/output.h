// The `file_output` operator: appends every entry to a file, as one JSON
// document per line (no HTML escaping) or through a text template whose
// actions print the entry's fields: {{.Body}}, {{.Attributes.key}},
// {{.Resource.key}}, {{.Timestamp}}, {{.ObservedTimestamp}},
// {{.SeverityText}}, {{.Severity}}, {{.ScopeName}}. Entries go back to the
// entry pool after the write.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "lumbra/operator/helper/operator.h"

namespace quarnel::file {

// A parsed `format` template.
class Template {
 public:
  static Result<Template> Parse(std::string_view name, std::string_view text);
  Error Execute(std::string& out, const entry::Entry& e) const;

 private:
  struct Part {
    std::string literal;            // printed as is when field is empty
    std::string field;              // Body, Attributes ...
    std::vector<std::string> keys;  // map keys after the field
    int line = 1;
  };
  std::string name_;
  std::vector<Part> parts_;
};

struct Config final : helper::OutputRecord<Config> {
  helper::OutputConfig output = helper::NewOutputConfig("", "file_output");
  std::string path{};    // key `path`; required
  std::string format{};  // key `format`; JSON when empty

  static cfgmap::FieldList<Config> Fields() {
    return {cfgmap::Field(",squash", &Config::output, "OutputConfig"),
            cfgmap::Field("path", &Config::path).Doc("File the records are appended to.").Required(),
            cfgmap::Field("format", &Config::format)
                .Doc("Text template each record is written with; empty: one JSON object a line.")};
  }

  Result<operators::OperatorPtr> Build(const component::TelemetrySettings& settings) const override;
};

class Output final : public helper::OutputOperator {
 public:
  ~Output() override;
  // Opens the file for appending, created with mode 0600 when missing.
  Error Start(operators::Persister* persister) override;
  Error Stop() override;
  Error Process(const Context& ctx, entry::EntryPtr e) override;
  Error ProcessBatch(const Context& ctx, std::vector<entry::EntryPtr> entries) override;

 private:
  friend struct Config;
  std::string path_;
  std::optional<Template> tmpl_;
  std::mutex mu_;
  std::FILE* file_ = nullptr;
};

// Adds "file_output" to the process-wide operator registry.
void Register();

}  // namespace quarnel::file
