/*
 * Turns an ordered list of operator builders into a checked graph and runs the operators in its
 * order. Build makes ids unique, builds the operators and fills in missing output ids, then hands
 * them to NewDirectedPipeline, which resolves the ids, adds nodes and edges and refuses cycles.
 * Operators sorts that graph, and Start and Stop walk the sorted list in opposite directions. Node
 * ids are hashes of operator ids, so an edge's target can be named before its node is looked up.
 */
#include "lumbra/pipeline/pipeline.h"

#include <map>

#include "internal/base/hint.h"
#include "internal/hash/fnv.h"
#include "lumbra/lumbraerrors/errors.h"

namespace quarnel::lumbra::pipeline {

// The cast keeps all 64 bits, so hashes with the top bit set become negative ids.
int64_t CreateNodeID(std::string_view operator_id) { return static_cast<int64_t>(hash::Fnv1a64(operator_id)); }

// id_ reads op_ and not the moved-from parameter, which works because op_ is declared before id_.
// The outputs are copied here, so SetOutputs must have run on the operator first.
OperatorNode::OperatorNode(OperatorPtr op) : op_(std::move(op)), id_(CreateNodeID(op_->ID())) {
  if (!op_->CanOutput()) return;
  for (Operator* out : op_->Outputs()) output_ids_.emplace_back(out->ID(), CreateNodeID(out->ID()));
}

void DeduplicateIDs(std::vector<BuilderPtr>& builders) {
  std::map<std::string, int> counts;
  for (auto& b : builders) {
    // An explicit id equal to the type looks the same as no id and is renumbered too.
    if (b->ID() != b->Type()) continue;
    std::string type = b->Type();
    // n is 0 for a type not seen yet, whose first builder keeps the bare type as id; after that it
    // is the next suffix to try.
    int& n = counts[type];
    if (n == 0) {
      n = 1;
      continue;
    }
    std::string candidate = type + std::to_string(n);
    for (size_t i = 0; i < builders.size(); ++i) {
      if (builders[i]->ID() == candidate) {
        ++n;
        candidate = type + std::to_string(n);
        // The increment of the loop wraps this to 0. The new candidate may be held by a builder
        // already passed, so the whole list is checked again. With "json_parser1" taken
        // explicitly, the second "json_parser" goes from suffix 1 to 2.
        i = static_cast<size_t>(-1);  // scan again from the first
      }
    }
    ++n;
    b->SetID(candidate);
  }
}

Result<std::unique_ptr<DirectedPipeline>> Build(Config& cfg, const component::TelemetrySettings& settings,
                                                const Context& ctx) {
  if (!cfg.operators) return Error::New("operators must be specified");
  if (cfg.operators->empty()) return Error::New("empty pipeline not allowed");
  // Must precede building, since the operators and the error texts below take their ids from the
  // builders.
  DeduplicateIDs(*cfg.operators);
  std::vector<OperatorPtr> ops;
  for (size_t i = 0; i < cfg.operators->size(); ++i) {
    const auto& b = (*cfg.operators)[i];
    auto op = b->BuildWithin(ctx, settings);
    if (!op.ok()) {
      // Builders before configured_from have no index in the user's configuration, so their errors
      // go out without a hint. With configured_from 1, a failure at i = 2 is reported as
      // operators[1].
      if (i < cfg.configured_from) return op.error();
      return WithHint(op.error(), "operators[" + std::to_string(i - cfg.configured_from) + "]",
                      "the operator of type " + Quote(b->Type()) + " (id " + Quote(b->ID()) + ") cannot be built");
    }
    ops.push_back(std::move(op).value());
  }
  // Fixed before the default output is appended, so the loop does not visit that operator.
  size_t built = ops.size();
  for (size_t i = 0; i < built; ++i) {
    // Explicit outputs are kept. If the last operator has them, the default output is not added at
    // all.
    if (!ops[i]->GetOutputIDs().empty()) continue;
    if (i + 1 < built) {
      ops[i]->SetOutputIDs({ops[i + 1]->ID()});
    } else if (ops[i]->CanOutput() && cfg.default_output) {
      ops.push_back(cfg.default_output);
      ops[i]->SetOutputIDs({cfg.default_output->ID()});
    }
  }
  return NewDirectedPipeline(std::move(ops));
}

Result<std::unique_ptr<DirectedPipeline>> NewDirectedPipeline(std::vector<OperatorPtr> ops) {
  // Turns output ids into operators. This has to finish before the nodes are made, because the
  // OperatorNode constructor reads Outputs().
  for (const auto& op : ops) {
    if (!op->CanOutput()) continue;
    if (Error err = op->SetOutputs(ops)) return lumbraerrors::WithDetails(err, {"operator_id", op->ID()});
  }
  auto p = std::make_unique<DirectedPipeline>();
  for (const auto& op : ops) {
    auto node = std::make_shared<OperatorNode>(op);
    if (p->graph_.Has(node->ID())) {
      return lumbraerrors::NewError(fmt::format("operator with id '{}' already exists in pipeline", op->ID()),
                                    "ensure that each operator has a unique `type` or `id`");
    }
    if (Error err = p->graph_.AddNode(node)) return err;
  }
  // Edges need a second pass: an output may stand later in the list than its input, so all nodes
  // must exist first.
  for (const auto& n : p->graph_.Nodes()) {
    const auto& node = static_cast<const OperatorNode&>(*n);
    for (const auto& output : node.OutputIDs()) {
      const std::string& out_id = output.first;
      int64_t out_node = output.second;
      std::string in_id = node.GetOperator()->ID();
      auto fail = [&](std::string_view description, std::string_view suggestion) {
        return lumbraerrors::NewError(std::string(description), std::string(suggestion),
                                      {"input_operator", in_id, "output_operator", out_id});
      };
      graph::NodePtr target = p->graph_.NodeWithID(out_node);
      if (!target) {
        return fail("operators cannot be connected, because the output does not exist in the pipeline",
                    "ensure that the output operator is defined");
      }
      if (!static_cast<const OperatorNode&>(*target).GetOperator()->CanProcess()) {
        return fail("operators cannot be connected, because the output operator can not process logs",
                    "ensure that the output operator can process logs (like a parser or destination)");
      }
      // Catches an output listed twice, such as {"b", "b"}, on the second round for the same pair.
      if (p->graph_.HasEdgeFromTo(n->ID(), out_node)) {
        return fail("operators cannot be connected, because a connection already exists",
                    "ensure that only a single connection exists between the two operators");
      }
      if (Error err = p->graph_.SetEdge(n, target)) return err;
    }
  }
  // Sorted here just to detect cycles; the order is dropped and Operators computes it again.
  auto sorted = graph::Sort(p->graph_);
  if (!sorted.ok()) {
    std::string cycles;
    if (const auto* u = As<graph::Unorderable>(sorted.error())) {
      for (const auto& group : u->Components()) {
        if (!cycles.empty()) cycles += ",";
        cycles += "(";
        // Repeats the first member at the end to close the loop: the group a, b gives "(a -> b ->
        // a)".
        for (const auto& member : group) cycles += static_cast<const OperatorNode&>(*member).DOTID() + " -> ";
        if (!group.empty()) cycles += static_cast<const OperatorNode&>(*group.front()).DOTID();
        cycles += ")";
      }
    }
    return lumbraerrors::NewError("pipeline has a circular dependency",
                                  "ensure that all operators are connected in a straight, acyclic line",
                                  {"cycles", cycles});
  }
  return p;
}

std::vector<OperatorPtr> DirectedPipeline::Operators() const {
  auto sorted = graph::Sort(graph_);
  std::vector<graph::NodePtr> nodes = sorted.ok() ? sorted.value() : graph_.Nodes();
  std::vector<OperatorPtr> out;
  out.reserve(nodes.size());
  for (const auto& n : nodes) out.push_back(static_cast<const OperatorNode&>(*n).GetOperator());
  return out;
}

Error DirectedPipeline::Start(operators::Persister* persister) {
  // Stays the answer when call_once skips the body; the first call overwrites it.
  Error result = Error::New("pipeline already started");
  std::call_once(start_once_, [&] {
    std::vector<OperatorPtr> ops = Operators();
    result = Error();
    // Reverse order has the receivers running before the operators that write to them.
    for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
      const OperatorPtr& op = *it;
      op->Logger().Debug("Starting operator");
      // Kept in persisters_ so that the pointer given to the operator stays valid after Start
      // returns; growth of the vector moves the owners, not the persisters.
      persisters_.push_back(operators::NewScopedPersister(op->ID(), persister));
      if (Error err = op->Start(persisters_.back().get())) {
        // Ends at the first failure. Operators started so far keep running until Stop, and the
        // flag is used up, so another Start reports "already started".
        result = err;
        return;
      }
      op->Logger().Debug("Started operator");
    }
  });
  return result;
}

Error DirectedPipeline::Stop() {
  Error result = Error::New("pipeline already stopped");
  std::call_once(stop_once_, [&] {
    std::vector<Error> errs;
    for (const OperatorPtr& op : Operators()) {
      op->Logger().Debug("Stopping operator");
      // Collects the error and goes on, so one failing operator does not keep the rest from being
      // stopped.
      errs.push_back(op->Stop());
      op->Logger().Debug("Stopped operator");
    }
    result = Join(errs, kErrorListSeparator);
  });
  return result;
}

Result<std::string> DirectedPipeline::Render() const {
  std::string out = "digraph G {\n";
  for (const auto& n : graph_.Nodes()) {
    out += " " + Quote(static_cast<const OperatorNode&>(*n).DOTID()) + ";\n";
  }
  for (const auto& e : graph_.Edges()) {
    out += " " + Quote(static_cast<const OperatorNode&>(*e.from).DOTID()) + " -> " +
           Quote(static_cast<const OperatorNode&>(*e.to).DOTID()) + ";\n";
  }
  out += "}\n";
  return out;
}

}  // namespace quarnel::lumbra::pipeline
