// The `router` operator: sends each entry to the outputs of the first route
// whose expression it meets, labelled with that route's attributes first.
// Entries that meet no route are dropped. Its outputs are those of all
// routes; `SetOutputIDs` has no effect.
#pragma once

#include <memory>

#include "lumbra/operator/helper/operator.h"

namespace quarnel::transformer::router {

struct RouteConfig {
  helper::AttributerConfig attributer{};  // key `attributes`
  std::string expression{};               // key `expr`
  std::vector<std::string> output_ids{};  // key `output`

  static cfgmap::FieldList<RouteConfig> Fields() {
    return {cfgmap::Field(",squash", &RouteConfig::attributer, "AttributerConfig"),
            cfgmap::Field<RouteConfig, std::string>("expr", &RouteConfig::expression)
                .Doc("Expression over the record; the first route for which it is true takes the record.")
                .Required(),
            cfgmap::Field<RouteConfig, std::vector<std::string>>("output", &RouteConfig::output_ids)
                .Doc("IDs of the operators that receive the route's records.")};
  }
};

struct Config final : helper::BasicRecord<Config> {
  helper::BasicConfig basic{"", "router"};
  std::vector<RouteConfig> routes{};                      // key `routes`
  std::optional<std::vector<std::string>> default_ids{};  // key `default`

  static cfgmap::FieldList<Config> Fields() {
    return {cfgmap::Field(",squash", &Config::basic, "BasicConfig"),
            cfgmap::Field<Config, std::vector<RouteConfig>>("routes", &Config::routes)
                .Doc("Routes, tried in order for every record; a record no route takes is dropped."),
            cfgmap::Field<Config, std::optional<std::vector<std::string>>>("default", &Config::default_ids)
                .Doc("IDs of the operators that receive the records no route takes.")};
  }

  // Errors: the base's, "failed to compile expression '%s': %w", "failed
  // to build attributer for route '%s': %w".
  Result<operators::OperatorPtr> Build(const component::TelemetrySettings& settings) const override;
};

struct Route {
  helper::Attributer attributer;
  expr::Program expression;
  std::vector<std::string> output_ids;
  std::vector<operators::Operator*> output_operators;
};

class Transformer final : public helper::BasicOperator {
 public:
  bool CanOutput() const override { return true; }
  bool CanProcess() const override { return true; }
  std::vector<std::string> GetOutputIDs() const override;
  std::vector<operators::Operator*> Outputs() const override;
  void SetOutputIDs(std::vector<std::string>) override {}
  // "failed to set outputs on route: operator %s does not exist".
  Error SetOutputs(const std::vector<operators::OperatorPtr>& all) override;
  Error Process(const Context& ctx, entry::EntryPtr e) override;
  Error ProcessBatch(const Context& ctx, std::vector<entry::EntryPtr> entries) override;

 private:
  friend struct Config;
  // The index of the entry's route, -1 for none; an attribute failure is
  // logged and returned (the entry then has no route).
  Result<int> Choose(entry::Entry& e) const;
  std::vector<Route> routes_;
};

void Register();

}  // namespace quarnel::transformer::router
