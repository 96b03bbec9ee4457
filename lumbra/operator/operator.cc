#include "lumbra/operator/operator.h"

namespace quarnel::operators {

void Registry::Register(std::string type, Constructor ctor) {
  types_.insert_or_assign(std::move(type), std::move(ctor));
}

const Constructor* Registry::Lookup(std::string_view type) const {
  auto it = types_.find(type);
  return it == types_.end() ? nullptr : &it->second;
}

Registry& DefaultRegistry() {
  static Registry* registry = new Registry();  // lives for the whole process
  return *registry;
}

void Register(std::string type, Constructor ctor) { DefaultRegistry().Register(std::move(type), std::move(ctor)); }

std::string ScopedPersister::Key(std::string_view key) const {
  std::string out;
  out.reserve(scope_.size() + 1 + key.size());
  out += scope_;
  out += '.';
  out += key;
  return out;
}

Error ScopedPersister::Batch(const Context& ctx, std::vector<Operation>& ops) {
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
  return std::make_unique<ScopedPersister>(std::move(scope), inner);
}

}  // namespace quarnel::operators
