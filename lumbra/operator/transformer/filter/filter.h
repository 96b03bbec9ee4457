// The `filter` transformer: drops entries for which `expr` is true, all of
// them or a random share (`drop_ratio`). Its `if` and `on_error` are checked
// when built but play no part afterwards.
#pragma once

#include <cstdint>
#include <functional>

#include "lumbra/operator/helper/transformer.h"

namespace quarnel::transformer::filter {

inline constexpr int64_t kRandomBound = 1000;

// Draws an integer uniformly from [0, bound); the default reads the
// kernel's random source. Tests may replace it.
using RandomInt = std::function<Result<int64_t>(int64_t bound)>;
void SetRandomInt(RandomInt fn);  // nullptr restores the default

struct Config final : helper::TransformerRecord<Config> {
  helper::TransformerConfig transformer = helper::NewTransformerConfig("filter", "filter");
  std::string expression{};  // key `expr`
  double drop_ratio = 1.0;   // key `drop_ratio`

  static cfgmap::FieldList<Config> Fields() {
    return {cfgmap::Field(",squash", &Config::transformer, "TransformerConfig"),
            cfgmap::Field<Config, std::string>("expr", &Config::expression)
                .Doc("Expression over the record; records for which it is true are dropped (see drop_ratio).")
                .Required(),
            cfgmap::Field<Config, double>("drop_ratio", &Config::drop_ratio)
                .Doc("Share of the matching records dropped, from 0 to 1.")};
  }

  // Errors: the base's, "failed to compile expression '%s': %w",
  // "drop_ratio must be a number between 0 and 1".
  Result<operators::OperatorPtr> Build(const component::TelemetrySettings& settings) const override;
};

class Transformer final : public helper::TransformerOperator {
 public:
  Error Process(const Context& ctx, entry::EntryPtr e) override;
  Error ProcessBatch(const Context& ctx, std::vector<entry::EntryPtr> entries) override;
  int64_t DropCutoff() const { return drop_cutoff_; }

 private:
  friend struct Config;
  // True when the entry is to be dropped; an error only from the random
  // source (the entry is dropped then too).
  Result<bool> Drop(entry::Entry& e) const;
  expr::Program expression_;
  int64_t drop_cutoff_ = 0;
};

void Register();

}  // namespace quarnel::transformer::filter
