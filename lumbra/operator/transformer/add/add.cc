/*
 * Builds the add operator and applies it to entries. Build decides once whether the configured
 * value is a constant or an expression, and Transform then uses whichever member was filled.
 */
#include "lumbra/operator/transformer/add/add.h"

namespace quarnel::transformer::add {

Result<operators::OperatorPtr> Config::Build(const component::TelemetrySettings& settings) const {
  auto op = std::make_shared<Transformer>();
  if (Error err = op->Init(transformer, settings)) return err;
  if (field.IsEmpty()) return Error::New("add: missing required field 'field'");
  op->field_ = field;
  const std::string* text = value ? value->AsString() : nullptr;
  // The prefix takes five characters and the closing parenthesis one, so "EXPR(a+b)", nine long,
  // leaves substr(5, 3), "a+b". Other values, including non-text ones, are kept as constants.
  if (text != nullptr && text->starts_with("EXPR(") && text->ends_with(")") && text->size() >= 6) {
    std::string_view body(*text);
    body = body.substr(5, body.size() - 6);
    auto prog = helper::ExprCompile(body);
    if (!prog.ok()) return Errorf("failed to compile expression '{}': {}", body, prog.error());
    op->program_ = std::move(prog).value();
  } else {
    op->value_ = value;
  }
  return operators::OperatorPtr(op);
}

Error Transformer::Transform(entry::Entry& e) const {
  // Sets a copy, because value_ must remain intact for later entries.
  if (value_) return field_.Set(e, entry::Value(*value_));
  if (program_) {
    auto got = helper::Eval(*program_, e);
    if (!got.ok()) return Errorf("evaluate value_expr: {}", got.error());
    return field_.Set(e, std::move(got).value());
  }
  // Reached when no value was configured: Build accepts that, and the error appears for each entry
  // instead.
  return Error::New("add: missing required field 'value'");
}

// The entry of an `operators` list the configuration reference shows; its
// test decodes and builds it.
constexpr std::string_view kExample = R"(type: add
field: attributes.env
value: prod
)";

void Register() {
  operators::Register(
      "add", [] { return std::make_unique<Config>(); }, kExample);
}

}  // namespace quarnel::transformer::add
