/*
 * Removes the map at a field and sets its keys on the parent, which Build works out once from the
 * configured field. Transform takes the value out first, checks that it is a map within the depth
 * limit, and puts it back if it is refused. NestingDepth measures the nest with its own stack, so
 * deep input cannot exhaust the call stack there.
 */
#include "lumbra/operator/transformer/flatten/flatten.h"

#include <utility>

namespace quarnel::transformer::flatten {

namespace {

entry::Field ParentOf(const entry::Field& f) {
  return std::visit([](const auto& p) { return entry::Field(p.Parent()); }, f.Held());
}

entry::Field ChildOf(const entry::Field& f, std::string_view key) {
  return std::visit([&](const auto& p) { return entry::Field(p.Child(key)); }, f.Held());
}

}  // namespace

// Every map or list counts as one level even when empty, so a list holding a map holding an empty
// list gives 3.
int NestingDepth(const entry::Value& v, int limit) {
  // (value, its depth) pairs still to visit.
  std::vector<std::pair<const entry::Value*, int>> todo{{&v, 0}};
  int deepest = 0;
  while (!todo.empty()) {
    // The pair is copied out, so it remains usable after pop_back and while new items are pushed.
    auto [cur, depth] = todo.back();
    todo.pop_back();
    if (const entry::Map* m = cur->AsMap()) {
      if (depth + 1 > limit) return limit + 1;
      deepest = std::max(deepest, depth + 1);
      for (const auto& member : *m) todo.emplace_back(&member.second, depth + 1);
    } else if (const entry::List* l = cur->If<entry::List>()) {
      if (depth + 1 > limit) return limit + 1;
      deepest = std::max(deepest, depth + 1);
      for (const auto& item : *l) todo.emplace_back(&item, depth + 1);
    }
  }
  return deepest;
}

Result<operators::OperatorPtr> Config::Build(const component::TelemetrySettings& settings) const {
  auto op = std::make_shared<Transformer>();
  if (Error err = op->Init(transformer, settings)) return err;
  if (field.IsEmpty()) return Error::New("invalid field type: <nil>");
  op->field_ = field;
  op->parent_ = ParentOf(field);
  return operators::OperatorPtr(op);
}

Error Transformer::Transform(entry::Entry& e) const {
  // Deleting before setting matters when a key has the field's own name: for body.a holding {a:
  // 1}, the new body.a must survive, and a later delete would remove it.
  std::optional<entry::Value> v = field_.Delete(e);
  if (!v) return Errorf("apply flatten: field {} does not exist on entry", field_.String());
  entry::Map* m = v->AsMap();
  if (m == nullptr) {
    if (Error err = field_.Set(e, std::move(*v))) return Errorf("reset non-map field: {}", err);
    return Errorf("apply flatten: field {} is not a map", field_.String());
  }
  // Must come before the loop, which moves the values out; until then the map is whole and can be
  // set back.
  if (NestingDepth(*v, kMaxDepth) > kMaxDepth) {
    if (Error err = field_.Set(e, std::move(*v))) return Errorf("reset non-map field: {}", err);
    return Errorf("apply flatten: field {} is nested deeper than {} levels", field_.String(), kMaxDepth);
  }
  for (auto& [key, value] : *m) {
    if (Error err = ChildOf(parent_, key).Set(e, std::move(value))) return err;
  }
  return {};
}

// The entry of an `operators` list the configuration reference shows; its
// test decodes and builds it.
constexpr std::string_view kExample = R"(type: flatten
field: body.http
)";

void Register() {
  operators::Register(
      "flatten", [] { return std::make_unique<Config>(); }, kExample);
}

}  // namespace quarnel::transformer::flatten
