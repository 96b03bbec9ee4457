#include "lumbra/operator/transformer/assignkeys/assignkeys.h"

#include <fmt/format.h>

#include "lumbra/internal/metadata/metadata.h"

namespace quarnel::transformer::assignkeys {

Result<operators::OperatorPtr> Config::Build(const component::TelemetrySettings& settings) const {
  auto op = std::make_shared<Transformer>();
  if (Error err = op->Init(transformer, settings)) return err;
  if (keys.empty()) return Error::New("assign_keys missing required field keys");
  if (field.IsEmpty()) return Error::New("invalid field type: <nil>");
  op->field_ = field;
  op->keys_ = keys;
  return operators::OperatorPtr(op);
}

entry::Map Transformer::AssignKeys(const std::vector<std::string>& keys, entry::List values) {
  entry::Map out;
  out.Reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) out.Put(keys[i], std::move(values[i]));
  return out;
}

Error Transformer::Transform(entry::Entry& e) const {
  entry::Value* v = field_.Get(e);
  if (v == nullptr) return Errorf("apply assign_keys: field {} does not exist on entry", field_.String());
  entry::List* list = v->If<entry::List>();
  if (list == nullptr)
    return Errorf("apply assign_keys: couldn't convert field {} to []interface {{}}", field_.String());
  if (list->size() != keys_.size()) {
    return Errorf("apply assign_keys: field {} contains {} values while expected keys are [{}] contain {} keys",
                  field_.String(), list->size(), fmt::join(keys_, " "), keys_.size());
  }
  entry::List values = std::move(*list);
  // The list is replaced by a map: clear the slot first so the set puts a
  // fresh map there rather than merging into the list's place.
  *v = entry::Value();
  return field_.Set(e, AssignKeys(keys_, std::move(values)));
}

// The entry of an `operators` list the configuration reference shows; its
// test decodes and builds it.
constexpr std::string_view kExample = R"(type: assign_keys
field: body
keys: [time, level, message]
)";

void Register() {
  if (!lumbra::metadata::LogsAssignKeysGate().IsEnabled()) return;
  operators::Register(
      "assign_keys", [] { return std::make_unique<Config>(); }, kExample);
}

}  // namespace quarnel::transformer::assignkeys
