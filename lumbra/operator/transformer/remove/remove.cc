/*
 * Deletes the configured field from an entry. Build refuses an empty field and stores any other;
 * Transform resets a whole root to a default value and leaves deeper paths to Delete.
 */
#include "lumbra/operator/transformer/remove/remove.h"

namespace quarnel::transformer::remove {

Result<operators::OperatorPtr> Config::Build(const component::TelemetrySettings& settings) const {
  auto op = std::make_shared<Transformer>();
  if (Error err = op->Init(transformer, settings)) return err;
  if (field.IsEmpty()) return Error::New("remove: field is empty");
  op->field_ = field;
  return operators::OperatorPtr(op);
}

Error Transformer::Transform(entry::Entry& e) const {
  const auto& held = field_.Held();
  // get_if gives null unless the field is of that kind, so IsRoot is asked only of the kind held.
  // Resetting a root succeeds even if it was already empty.
  if (const auto* body = std::get_if<entry::BodyField>(&held); body != nullptr && body->IsRoot()) {
    e.body = entry::Value();
    return {};
  }
  if (const auto* attrs = std::get_if<entry::AttributeField>(&held); attrs != nullptr && attrs->IsRoot()) {
    e.attributes = entry::Value();
    return {};
  }
  if (const auto* res = std::get_if<entry::ResourceField>(&held); res != nullptr && res->IsRoot()) {
    e.resource = entry::Value();
    return {};
  }
  // With attributes {"a":"t"}, the path attributes.a.b leads through text, so this fails and the
  // error names the path.
  if (!field_.Delete(e)) return Errorf("remove: field does not exist: {}", field_.String());
  return {};
}

// The entry of an `operators` list the configuration reference shows; its
// test decodes and builds it.
constexpr std::string_view kExample = R"(type: remove
field: attributes.password
)";

void Register() {
  operators::Register(
      "remove", [] { return std::make_unique<Config>(); }, kExample);
}

}  // namespace quarnel::transformer::remove
