/*
 * Filters an entry down to the listed fields. Build notes which roots the list touches; Transform
 * assembles the surviving roots in a second entry and moves them back at the end.
 */
#include "lumbra/operator/transformer/retain/retain.h"

namespace quarnel::transformer::retain {

Result<operators::OperatorPtr> Config::Build(const component::TelemetrySettings& settings) const {
  auto op = std::make_shared<Transformer>();
  if (Error err = op->Init(transformer, settings)) return err;
  // An empty list would set no flag, and Transform would then remove nothing.
  if (fields.empty()) return Error::New("retain: 'fields' is empty");
  for (const entry::Field& f : fields) {
    std::string text = f.String();
    // "attributes.user" sets only the attribute flag, so body and resource stay whole.
    if (text.starts_with("resource")) {
      op->all_resource_fields_ = true;
    } else if (text.starts_with("attributes")) {
      op->all_attribute_fields_ = true;
    } else {
      op->all_body_fields_ = true;
    }
  }
  op->fields_ = fields;
  return operators::OperatorPtr(op);
}

Error Transformer::Transform(entry::Entry& e) const {
  entry::Entry kept;
  // An unflagged root is copied whole; a flagged one starts empty and gains just the listed fields
  // that exist.
  if (!all_resource_fields_) kept.resource = e.resource;
  if (!all_attribute_fields_) kept.attributes = e.attributes;
  if (!all_body_fields_) kept.body = e.body;
  for (const entry::Field& f : fields_) {
    const entry::Value* v = f.Get(e);
    if (v == nullptr) continue;
    // Returning here leaves the entry as it was, since it is written only after the loop.
    if (Error err = f.Set(kept, *v)) return err;
  }
  e.resource = std::move(kept.resource);
  e.attributes = std::move(kept.attributes);
  e.body = std::move(kept.body);
  return {};
}

// The entry of an `operators` list the configuration reference shows; its
// test decodes and builds it.
constexpr std::string_view kExample = R"(type: retain
fields: [attributes.user, attributes.level]
)";

void Register() {
  operators::Register(
      "retain", [] { return std::make_unique<Config>(); }, kExample);
}

}  // namespace quarnel::transformer::retain
