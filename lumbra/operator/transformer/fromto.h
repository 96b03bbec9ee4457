// The record and operator of a transformer with the keys `from` and `to`
// (`copy`, `move`): Op names the type (kType) and changes one entry
// (static Error Apply(from, to, entry)).
#pragma once

#include <string_view>

#include "lumbra/entry/field.h"
#include "lumbra/operator/helper/transformer.h"

namespace quarnel::transformer {

template <typename Op>
class FromToTransformer final : public helper::InPlaceTransformer<FromToTransformer<Op>> {
 public:
  Error Transform(entry::Entry& e) const { return Op::Apply(from_, to_, e); }

 private:
  template <typename>
  friend struct FromToConfig;
  entry::Field from_;
  entry::Field to_;
};

template <typename Op>
struct FromToConfig final : helper::TransformerRecord<FromToConfig<Op>> {
  helper::TransformerConfig transformer = helper::NewTransformerConfig(std::string(Op::kType), std::string(Op::kType));
  entry::Field from{};  // key `from`
  entry::Field to{};    // key `to`

  static cfgmap::FieldList<FromToConfig> Fields() {
    return {cfgmap::Field(",squash", &FromToConfig::transformer, "TransformerConfig"),
            cfgmap::Field<FromToConfig, entry::Field>("from", &FromToConfig::from)
                .Doc("Field whose value is taken.")
                .Required(),
            cfgmap::Field<FromToConfig, entry::Field>("to", &FromToConfig::to)
                .Doc("Field that receives the value; a map is merged into a map there.")
                .Required()};
  }

  // Errors: the base's, "<type>: missing from field", "<type>: missing to
  // field" (both joined when both are missing).
  Result<operators::OperatorPtr> Build(const component::TelemetrySettings& settings) const override {
    auto op = std::make_shared<FromToTransformer<Op>>();
    if (Error err = op->Init(transformer, settings)) return err;
    std::vector<Error> errs;
    if (from.IsEmpty()) errs.push_back(Errorf("{}: missing from field", Op::kType));
    if (to.IsEmpty()) errs.push_back(Errorf("{}: missing to field", Op::kType));
    if (Error err = Join(errs)) return err;
    op->from_ = from;
    op->to_ = to;
    return operators::OperatorPtr(op);
  }
};

// Adds the type to the process-wide operator registry.
template <typename Op>
void RegisterFromTo() {
  operators::Register(
      std::string(Op::kType), [] { return std::make_unique<FromToConfig<Op>>(); }, Op::kExample);
}

}  // namespace quarnel::transformer
