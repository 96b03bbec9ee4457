// The `noop` transformer: passes every entry on unchanged. Its `if` and
// `on_error` are checked when built but play no part afterwards.
#pragma once

#include "lumbra/operator/helper/transformer.h"

namespace quarnel::transformer::noop {

struct Config final : operators::RecordBuilder<Config> {
  helper::TransformerConfig transformer = helper::NewTransformerConfig("noop", "noop");

  static cfgmap::FieldList<Config> Fields() {
    return {cfgmap::Field(",squash", &Config::transformer, "TransformerConfig")};
  }

  Result<operators::OperatorPtr> Build(const component::TelemetrySettings& settings) const override;
  std::string ID() const override { return transformer.ID(); }
  void SetID(std::string id) override { transformer.SetID(std::move(id)); }
  std::string Type() const override { return transformer.type; }
};

class Transformer final : public helper::TransformerOperator {
 public:
  Error Process(const Context& ctx, entry::EntryPtr e) override { return Write(ctx, std::move(e)); }
  Error ProcessBatch(const Context& ctx, std::vector<entry::EntryPtr> entries) override {
    return WriteBatch(ctx, std::move(entries));
  }
};

void Register();

}  // namespace quarnel::transformer::noop
