// The operator pipeline: an ordered list of operator configurations built
// into operators wired as a directed acyclic graph. Start runs from the
// outputs back to the inputs, each operator with a persister scoped to its
// id; Stop from the inputs to the outputs. Each runs once.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/graph/graph.h"
#include "lumbra/operator/operator.h"

namespace quarnel::lumbra::pipeline {

using operators::BuilderPtr;
using operators::Operator;
using operators::OperatorPtr;

class OperatorNode final : public graph::Node {
 public:
  explicit OperatorNode(OperatorPtr op);
  int64_t ID() const override { return id_; }
  const OperatorPtr& GetOperator() const { return op_; }
  std::string DOTID() const { return op_->ID(); }
  // Output operator id -> that output's node id.
  const std::vector<std::pair<std::string, int64_t>>& OutputIDs() const { return output_ids_; }

 private:
  OperatorPtr op_;
  std::vector<std::pair<std::string, int64_t>> output_ids_;
  int64_t id_;
};

// The 64-bit FNV-1a hash of the operator id.
int64_t CreateNodeID(std::string_view operator_id);

class DirectedPipeline {
 public:
  // "pipeline already started" on a second call.
  Error Start(operators::Persister* persister);
  // Stops every operator (also when never started); "pipeline already
  // stopped" on a second call.
  Error Stop();
  // The operators in topological order (inputs first).
  std::vector<OperatorPtr> Operators() const;
  // The graph in the DOT language, named "G".
  Result<std::string> Render() const;

 private:
  friend Result<std::unique_ptr<DirectedPipeline>> NewDirectedPipeline(std::vector<OperatorPtr> ops);
  graph::Directed graph_;
  std::once_flag start_once_, stop_once_;
  std::atomic<bool> started_{false}, stopped_{false};
  std::vector<std::unique_ptr<operators::Persister>> persisters_;
};

Result<std::unique_ptr<DirectedPipeline>> NewDirectedPipeline(std::vector<OperatorPtr> ops);

struct Config {
  OperatorPtr default_output;                        // receives the last operator's output; may be null
  std::optional<std::vector<BuilderPtr>> operators;  // the ordered configurations
  // The place in `operators` of the configuration's `operators[0]` (1 when
  // a receiver's own input operator comes first): a build error names the
  // operator by its index in the configuration.
  size_t configured_from = 0;
};

// Gives the configurations without explicit ids unique ids, builds them,
// chains each to the next, adds the default output after the last, and
// builds the graph. ctx ends the waits of the building (BuildWithin).
Result<std::unique_ptr<DirectedPipeline>> Build(Config& cfg, const component::TelemetrySettings& settings,
                                                const Context& ctx = Context::Background());

// "json_parser", "json_parser1", ... for configurations whose id is their type.
void DeduplicateIDs(std::vector<BuilderPtr>& builders);

}  // namespace quarnel::lumbra::pipeline
