// The `regex_replace` transformer: replaces every match of a regular
// expression (configured, or the built-in "ansi_control_sequences") in a
// text field, expanding $name and ${name} references to capture groups.
#pragma once

#include <re2/re2.h>

#include <memory>

#include "lumbra/entry/field.h"
#include "lumbra/operator/helper/transformer.h"

namespace quarnel::transformer::regexreplace {

// Every non-overlapping match, from the left, replaced by the template with
// its references expanded ("$$" is one dollar sign; a reference to a group
// that is absent or took no part gives empty text).
std::string ReplaceAll(const RE2& re, std::string_view text, std::string_view tmpl);

struct Config final : helper::TransformerRecord<Config> {
  helper::TransformerConfig transformer = helper::NewTransformerConfig("regex_replace", "regex_replace");
  std::string regex_name{};    // key `regex_name`
  std::string regex{};         // key `regex`
  std::string replace_with{};  // key `replace_with`
  entry::Field field{};        // key `field`

  static cfgmap::FieldList<Config> Fields() {
    return {cfgmap::Field(",squash", &Config::transformer, "TransformerConfig"),
            cfgmap::Field<Config, std::string>("regex_name", &Config::regex_name)
                .Doc("Built-in expression: ansi_control_sequences; set this or regex."),
            cfgmap::Field<Config, std::string>("regex", &Config::regex)
                .Doc("Regular expression (RE2 syntax) whose matches are replaced; set this or regex_name.")
                .Required(),
            cfgmap::Field<Config, std::string>("replace_with", &Config::replace_with)
                .Doc("Text put in place of each match; $1, ${name} name capture groups."),
            cfgmap::Field<Config, entry::Field>("field", &Config::field).Doc("Text field rewritten.").Required()};
  }

  // Errors: the base's, "either regex or regex_name must be set", the
  // compile error, "regex_name %s is unknown", "regex_replace: missing
  // required field 'field'".
  Result<operators::OperatorPtr> Build(const component::TelemetrySettings& settings) const override;
  Result<std::shared_ptr<const RE2>> GetRegexp() const;
};

class Transformer final : public helper::InPlaceTransformer<Transformer> {
 public:
  // "type %T cannot be handled", or the set's error.
  Error Replace(entry::Entry& e) const;
  static constexpr auto kStep = &Transformer::Replace;

 private:
  friend struct Config;
  entry::Field field_;
  std::shared_ptr<const RE2> regexp_;
  std::string replace_with_;
};

void Register();

}  // namespace quarnel::transformer::regexreplace
