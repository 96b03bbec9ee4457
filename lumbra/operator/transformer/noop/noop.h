// The `noop` transformer: passes every entry on unchanged. Its `if` and
// `on_error` are checked when built but play no part afterwards.
#pragma once

#include "lumbra/operator/helper/transformer.h"

namespace quarnel::transformer::noop {

struct Config final : helper::TransformerRecord<Config> {
  helper::TransformerConfig transformer = helper::NewTransformerConfig("noop", "noop");

  static cfgmap::FieldList<Config> Fields() {
    return {cfgmap::Field(",squash", &Config::transformer, "TransformerConfig")};
  }

  Result<operators::OperatorPtr> Build(const component::TelemetrySettings& settings) const override;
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
