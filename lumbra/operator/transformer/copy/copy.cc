#include "lumbra/operator/transformer/copy/copy.h"

namespace quarnel::transformer::copy {

Result<operators::OperatorPtr> Config::Build(const component::TelemetrySettings& settings) const {
  auto op = std::make_shared<Transformer>();
  if (Error err = op->Init(transformer, settings)) return err;
  std::vector<Error> errs;
  if (from.IsEmpty()) errs.push_back(Error::New("copy: missing from field"));
  if (to.IsEmpty()) errs.push_back(Error::New("copy: missing to field"));
  if (Error err = Join(errs)) return err;
  op->from_ = from;
  op->to_ = to;
  return operators::OperatorPtr(op);
}

Error Transformer::Transform(entry::Entry& e) const {
  const entry::Value* v = from_.Get(e);
  if (v == nullptr) return Errorf("copy: from field does not exist in this entry: {}", from_.String());
  // A copy taken before the set, so a target inside the copied map never
  // holds the map itself.
  return to_.Set(e, entry::Value(*v));
}

Error Transformer::Process(const Context& ctx, entry::EntryPtr e) {
  return ProcessWith(ctx, std::move(e), [this](entry::Entry& x) { return Transform(x); });
}

Error Transformer::ProcessBatch(const Context& ctx, std::vector<entry::EntryPtr> entries) {
  return ProcessBatchWithTransform(ctx, std::move(entries), [this](entry::Entry& x) { return Transform(x); });
}

void Register() {
  operators::Register("copy", [] { return std::make_unique<Config>(); });
}

}  // namespace quarnel::transformer::copy
