// The `unquote` transformer: replaces a text field holding one quoted
// literal (double, single or back quotes, with the usual escapes) by its
// content.
#pragma once

#include "lumbra/entry/field.h"
#include "lumbra/operator/helper/transformer.h"

namespace quarnel::transformer::unquote {

// The content of the literal `s`, or "invalid syntax".
Result<std::string> Unquote(std::string_view s);

struct Config final : helper::TransformerRecord<Config> {
  helper::TransformerConfig transformer = helper::NewTransformerConfig("unquote", "unquote");
  entry::Field field{};  // key `field`

  static cfgmap::FieldList<Config> Fields() {
    return {cfgmap::Field(",squash", &Config::transformer, "TransformerConfig"),
            cfgmap::Field<Config, entry::Field>("field", &Config::field)
                .Doc("Text field whose quotes (double, single or back) and escapes are removed.")
                .Required()};
  }

  // Errors: the base's, "unquote: missing required field 'field'".
  Result<operators::OperatorPtr> Build(const component::TelemetrySettings& settings) const override;
};

class Transformer final : public helper::InPlaceTransformer<Transformer> {
 public:
  // "type %T cannot be unquoted", "invalid syntax".
  Error UnquoteField(entry::Entry& e) const;
  static constexpr auto kStep = &Transformer::UnquoteField;

 private:
  friend struct Config;
  entry::Field field_;
};

void Register();

}  // namespace quarnel::transformer::unquote
