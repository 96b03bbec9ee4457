#include "lumbra/operator/transformer/move/move.h"

namespace quarnel::transformer::move {

Result<operators::OperatorPtr> Config::Build(const component::TelemetrySettings& settings) const {
  auto op = std::make_shared<Transformer>();
  if (Error err = op->Init(transformer, settings)) return err;
  std::vector<Error> errs;
  if (from.IsEmpty()) errs.push_back(Error::New("move: missing from field"));
  if (to.IsEmpty()) errs.push_back(Error::New("move: missing to field"));
  if (Error err = Join(errs)) return err;
  op->from_ = from;
  op->to_ = to;
  return operators::OperatorPtr(op);
}

Error Transformer::Transform(entry::Entry& e) const {
  std::optional<entry::Value> v = from_.Delete(e);
  if (!v) return Errorf("move: field does not exist: {}", from_.String());
  return to_.Set(e, std::move(*v));
}

Error Transformer::Process(const Context& ctx, entry::EntryPtr e) {
  return ProcessWith(ctx, std::move(e), [this](entry::Entry& x) { return Transform(x); });
}

Error Transformer::ProcessBatch(const Context& ctx, std::vector<entry::EntryPtr> entries) {
  return ProcessBatchWithTransform(ctx, std::move(entries), [this](entry::Entry& x) { return Transform(x); });
}

void Register() {
  operators::Register("move", [] { return std::make_unique<Config>(); });
}

}  // namespace quarnel::transformer::move
