// The `sanitize_utf8` transformer: replaces each run of bytes that are not
// valid UTF-8 in a text field by one U+FFFD. Valid text is left untouched.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lumbra/entry/field.h"
#include "lumbra/operator/helper/transformer.h"

namespace quarnel::transformer::sanitizeutf8 {

// The length (1 to 4) of the valid UTF-8 character that starts `s`, its
// code point in *cp; 0 when `s` is empty or does not start with one
// (overlong forms, surrogates, values above U+10FFFF, cut sequences).
size_t DecodeRune(std::string_view s, uint32_t* cp);

// True when nothing needs replacing.
bool ValidUTF8(std::string_view s);

// Each maximal run of invalid bytes becomes "\xEF\xBF\xBD".
std::string ToValidUTF8(std::string_view s);

struct Config final : helper::TransformerRecord<Config> {
  helper::TransformerConfig transformer = helper::NewTransformerConfig("sanitize_utf8", "sanitize_utf8");
  entry::Field field = entry::NewBodyField();  // key `field`

  static cfgmap::FieldList<Config> Fields() {
    return {cfgmap::Field(",squash", &Config::transformer, "TransformerConfig"),
            cfgmap::Field<Config, entry::Field>("field", &Config::field)
                .Doc("Text field whose invalid UTF-8 sequences are replaced by U+FFFD.")};
  }

  // Errors: "failed to build transformer config: %w".
  Result<operators::OperatorPtr> Build(const component::TelemetrySettings& settings) const override;
};

class Transformer final : public helper::InPlaceTransformer<Transformer> {
 public:
  // "field '%s' is not a string, got %T", "failed to set field %s: %w".
  Error Sanitize(entry::Entry& e) const;
  static constexpr auto kStep = &Transformer::Sanitize;

 private:
  friend struct Config;
  entry::Field field_;
};

void Register();

}  // namespace quarnel::transformer::sanitizeutf8
