/*
 * Maps operator type names to constructors and turns YAML, JSON or agent configuration into a held
 * builder. The decoding paths meet in DecodeMap, which looks the type up in the default registry,
 * lets a new builder decode the map and keeps it only on success; Build then goes through that
 * builder. A fill left by RegisterOnFirstUse runs inside the next DefaultRegistry call, under a
 * mutex, while Register writes to the registry without starting it. ScopedPersister stands apart:
 * it prefixes keys and passes the call on.
 */
#include "lumbra/operator/operator.h"

#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>

#include "cfgmap/yaml.h"

namespace quarnel::operators {

void Registry::Register(std::string type, Constructor ctor, std::string_view example) {
  // The example goes in first because it copies `type`, which the next line moves from. Both maps
  // are overwritten, so registering a type again without an example empties the one it had.
  examples_.insert_or_assign(type, std::string(example));
  types_.insert_or_assign(std::move(type), std::move(ctor));
}

std::string_view Registry::Example(std::string_view type) const {
  auto it = examples_.find(type);
  // The view points into the stored string, so it holds only until the type is registered again.
  return it == examples_.end() ? std::string_view() : std::string_view(it->second);
}

const Constructor* Registry::Lookup(std::string_view type) const {
  auto it = types_.find(type);
  return it == types_.end() ? nullptr : &it->second;
}

std::vector<std::string> Registry::Types() const {
  std::vector<std::string> out;
  out.reserve(types_.size());
  for (const auto& [type, ctor] : types_) out.push_back(type);
  return out;
}

component::ConfigPtr Registry::DefaultConfig(std::string_view type) const {
  const Constructor* ctor = Lookup(type);
  if (ctor == nullptr) return nullptr;
  BuilderPtr builder = (*ctor)();
  return builder == nullptr ? nullptr : builder->Record();
}

namespace {

// The registration left for the first use of the default registry.
struct PendingFill {
  std::mutex mu;
  std::atomic<void (*)()> fill{nullptr};  // cleared only once it has run
};

PendingFill& Pending() {
  static PendingFill* p = new PendingFill();  // lives for the whole process
  return *p;
}

// Set while this thread runs a pending fill: its registrations skip the
// pending check and keep types already registered.
thread_local bool filling = false;

void RunPendingFill() {
  PendingFill& p = Pending();
  // Without the `filling` test, a fill that calls DefaultRegistry would lock `mu` twice on one
  // thread. The acquire load pairs with the release store below: a thread that reads null after a
  // fill also sees its registrations.
  if (filling || p.fill.load(std::memory_order_acquire) == nullptr) return;
  std::lock_guard lock(p.mu);
  void (*fill)() = p.fill.load(std::memory_order_relaxed);
  // Another thread may have run the fill while this one waited for the lock.
  if (fill == nullptr) return;
  filling = true;
  fill();
  filling = false;
  // Cleared after the fill, not before, or another thread would skip the lock and read a
  // half-filled registry.
  p.fill.store(nullptr, std::memory_order_release);
}

Registry& Instance() {
  static Registry* registry = new Registry();  // lives for the whole process
  return *registry;
}

}  // namespace

Registry& DefaultRegistry() {
  RunPendingFill();
  return Instance();
}

void RegisterOnFirstUse(void (*fill)()) {
  // A second call made before the first fill has run replaces it. `mu` is held while a fill runs,
  // so a fill must not call this.
  PendingFill& p = Pending();
  std::lock_guard lock(p.mu);
  p.fill.store(fill, std::memory_order_release);
}

// While the pending fill runs, its registrations keep the types registered before it.
void Register(std::string type, Constructor ctor, std::string_view example) {
  // Instance, not DefaultRegistry, so that registering a type does not set off the pending fill.
  Registry& r = Instance();
  if (filling && r.Lookup(type) != nullptr) return;
  r.Register(std::move(type), std::move(ctor), example);
}

Error CheckExample(std::string_view type, const component::TelemetrySettings& settings) {
  const std::string_view example = DefaultRegistry().Example(type);
  if (example.empty()) return Errorf("operator {}: no example entry", type);
  Config cfg;
  if (Error err = cfg.UnmarshalYAML(example)) return Errorf("operator {}: its example does not decode: {}", type, err);
  // An example registered for `udp_input` whose `type` names another registered type can decode
  // without error and is caught here.
  if (cfg.Type() != type) return Errorf("operator {}: its example is of type {}", type, cfg.Type());
  Result<OperatorPtr> op = cfg.Build(settings);
  if (!op.ok()) return Errorf("operator {}: its example does not build: {}", type, op.error());
  return {};
}

namespace {

// A JSON document as a configuration value.
cfgmap::Value FromJSON(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return cfgmap::Value();
    case nlohmann::json::value_t::boolean: return cfgmap::Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer: return cfgmap::Value(j.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      // The parser gives non-negative integers as unsigned, so 5 comes here and -5 goes to the
      // case above; a value over the int64 maximum is kept intact.
      return cfgmap::Value(Plain::Unsigned(Plain::Kind::Uint64, j.get<uint64_t>()));
    case nlohmann::json::value_t::number_float: return cfgmap::Value(j.get<double>());
    case nlohmann::json::value_t::string: return cfgmap::Value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      cfgmap::Value::List l;
      l.reserve(j.size());
      for (const auto& e : j) l.push_back(FromJSON(e));
      return cfgmap::Value(std::move(l));
    }
    case nlohmann::json::value_t::object: {
      cfgmap::Value::Map m;
      for (const auto& [k, v] : j.items()) m.emplace(k, FromJSON(v));
      return cfgmap::Value(std::move(m));
    }
    default: return cfgmap::Value();
  }
}

}  // namespace

Error Config::DecodeMap(const cfgmap::Value::Map& m, bool empty_type_is_missing) {
  auto it = m.find("type");
  if (it == m.end() || it->second.IsNull()) return Error::New("missing required field 'type'");
  if (!it->second.IsString()) {
    return Errorf("non-string type {} for field 'type'", it->second.ToPlain(false).TypeName());
  }
  std::string type = it->second.ToPlain(false).AsString();
  // An empty `type` in JSON stops here; from YAML it goes on to the lookup and, with no such type
  // registered, gives "unsupported type ''".
  if (type.empty() && empty_type_is_missing) return Error::New("missing required field 'type'");
  const Constructor* ctor = DefaultRegistry().Lookup(type);
  if (ctor == nullptr) return Errorf("unsupported type '{}'", type);
  BuilderPtr builder = (*ctor)();
  if (Error err = builder->UnmarshalConfig(cfgmap::Conf::NewFromStringMap(m))) {
    return Errorf("unmarshal to {}: {}", type, err);
  }
  builder_ = std::move(builder);
  return {};
}

Error Config::Unmarshal(cfgmap::Conf& conf) {
  cfgmap::Value v = conf.ToStringMapWithExpand();
  if (!v.IsMap()) return Error::New("missing required field 'type'");
  return DecodeMap(v.map(), false);
}

Error Config::UnmarshalYAML(std::string_view yaml) {
  Result<cfgmap::Value> v = cfgmap::ParseYAML(yaml);
  if (!v.ok()) return Errorf("failed to unmarshal yaml to base config: {}", v.error());
  if (v->IsNull()) return Error::New("missing required field 'type'");
  if (!v->IsMap()) {
    return Errorf("failed to unmarshal yaml to base config: cannot decode {} into a map", Quote(v->KindName()));
  }
  return DecodeMap(v->map(), false);
}

Error Config::UnmarshalJSON(std::string_view json) {
  // The last argument turns exceptions off: bad text yields a discarded value, tested next.
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded()) return Error::New("invalid JSON document");
  if (!doc.is_object()) return Errorf("cannot decode JSON {} into an operator configuration", doc.type_name());
  auto type = doc.find("type");
  // A `type` of 5 is refused here; a null goes on to DecodeMap, which reports it as missing.
  if (type != doc.end() && !type->is_string() && !type->is_null()) {
    return Errorf("cannot decode JSON {} into the text field 'type'", type->type_name());
  }
  return DecodeMap(FromJSON(doc).map(), true);
}

Error Config::Marshal(cfgmap::Conf& conf) const {
  if (!builder_) return {};
  return builder_->MarshalConfig(conf);
}

Result<OperatorPtr> Config::Build(const component::TelemetrySettings& settings) const {
  if (!builder_) return Error::New("missing required field 'type'");
  return builder_->Build(settings);
}

std::string ScopedPersister::Key(std::string_view key) const {
  std::string out;
  out.reserve(scope_.size() + 1 + key.size());
  out += scope_;
  out += '.';
  out += key;
  return out;
}

Error ScopedPersister::Batch(const Context& ctx, std::vector<Operation>& ops) {
  // Rewrites the caller's own operations, the same ones in which a get's value comes back: with
  // scope `a`, key `k` becomes `a.k` and stays so after the call.
  for (Operation& op : ops) op.key = Key(op.key);
  return inner_->Batch(ctx, ops);
}

Error ScopedPersister::Delete(const Context& ctx, std::string_view key) { return inner_->Delete(ctx, Key(key)); }

Result<std::string> ScopedPersister::Get(const Context& ctx, std::string_view key) {
  return inner_->Get(ctx, Key(key));
}

Error ScopedPersister::Set(const Context& ctx, std::string_view key, std::string_view value) {
  return inner_->Set(ctx, Key(key), value);
}

std::unique_ptr<Persister> NewScopedPersister(std::string scope, Persister* inner) {
  // `inner` is a plain pointer and not owned, so it must outlive the persister returned.
  return std::make_unique<ScopedPersister>(std::move(scope), inner);
}

}  // namespace quarnel::operators
