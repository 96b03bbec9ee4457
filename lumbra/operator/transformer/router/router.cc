/*
 * Sends each entry to the outputs of a single route, picked by trying the expressions in order.
 * Build compiles expressions and labels into routes_, and SetOutputs must then turn the output IDs
 * into operators before entries can go anywhere. Process and ProcessBatch both rely on Choose to
 * pick the route and label the entry, then copy it for each output but the last. Errors from
 * outputs are logged and not returned, so one failing output does not keep the entry from the
 * next.
 */
#include "lumbra/operator/transformer/router/router.h"

#include <map>

#include "lumbra/entry/timefmt.h"
#include "lumbra/operator/helper/transformer.h"

namespace quarnel::transformer::router {

namespace {

// Attribute keys go in as they are, without a prefix, and the error comes last if there is one.
Fields EntryFields(const entry::Entry& e, const Error& err) {
  Fields out;
  out.push_back({"entry.timestamp", entry::FormatRFC3339Nano(entry::Time{e.timestamp, 0})});
  if (const entry::Map* attrs = e.Attributes()) {
    for (const auto& [k, v] : *attrs) out.push_back({k, helper::ToPlain(v)});
  }
  if (err) out.push_back(ErrorField(err));
  return out;
}

}  // namespace

Result<operators::OperatorPtr> Config::Build(const component::TelemetrySettings& settings) const {
  auto op = std::make_shared<Transformer>();
  if (Error err = op->Init(basic, settings)) return err;
  std::vector<RouteConfig> all = routes;
  // The default is one more route with an expression that is true for each entry. It has to be
  // appended last: after two configured routes it gets index 2 and is reached only when neither
  // took the entry.
  if (default_ids) all.push_back(RouteConfig{.attributer = {}, .expression = "true", .output_ids = *default_ids});
  for (const RouteConfig& rc : all) {
    auto prog = helper::ExprCompileBool(rc.expression);
    if (!prog.ok()) return Errorf("failed to compile expression '{}': {}", rc.expression, prog.error());
    auto attributer = helper::Attributer::Build(rc.attributer);
    if (!attributer.ok()) {
      return Errorf("failed to build attributer for route '{}': {}", rc.expression, attributer.error());
    }
    op->routes_.push_back(Route{std::move(attributer).value(), std::move(prog).value(), rc.output_ids, {}});
  }
  return operators::OperatorPtr(op);
}

// An ID named by two routes appears twice, as the lists are joined without removing duplicates.
std::vector<std::string> Transformer::GetOutputIDs() const {
  std::vector<std::string> out;
  for (const Route& r : routes_) out.insert(out.end(), r.output_ids.begin(), r.output_ids.end());
  return out;
}

std::vector<operators::Operator*> Transformer::Outputs() const {
  std::vector<operators::Operator*> out;
  for (const Route& r : routes_) out.insert(out.end(), r.output_operators.begin(), r.output_operators.end());
  return out;
}

Error Transformer::SetOutputs(const std::vector<operators::OperatorPtr>& all) {
  for (Route& r : routes_) {
    // The list is filled aside and stored only when each ID was found, so a missing one leaves
    // this route's old list in place. The pointers do not own the operators; something else must
    // keep them alive while entries flow.
    std::vector<operators::Operator*> ops;
    for (const std::string& id : r.output_ids) {
      operators::Operator* found = nullptr;
      for (const auto& op : all) {
        if (op->ID() == id) {
          found = op.get();
          break;
        }
      }
      if (found == nullptr) return Errorf("failed to set outputs on route: operator {} does not exist", id);
      ops.push_back(found);
    }
    r.output_operators = std::move(ops);
  }
  return {};
}

Result<int> Transformer::Choose(entry::Entry& e) const {
  for (size_t i = 0; i < routes_.size(); ++i) {
    auto matched = helper::EvalBool(routes_[i].expression, e);
    if (!matched.ok()) {
      Logger().With(EntryFields(e, matched.error())).Warn("Running expression returned an error");
      continue;
    }
    if (!matched.value()) continue;
    // Labels are written into the entry before Process or ProcessBatch copies it, so each copy
    // carries them. A failure ends the search instead of trying the next route.
    if (Error err = routes_[i].attributer.Attribute(e)) {
      Logger().With(EntryFields(e, err)).Error("Failed to label entry");
      return err;
    }
    return static_cast<int>(i);
  }
  return -1;
}

Error Transformer::Process(const Context& ctx, entry::EntryPtr e) {
  if (!e) return Error::New("got a nil entry, this should not happen and is potentially a bug");
  auto route = Choose(*e);
  if (!route.ok()) {
    entry::Put(std::move(e));
    return route.error();
  }
  if (route.value() < 0) {
    entry::Put(std::move(e));
    return {};
  }
  const auto& outs = routes_[static_cast<size_t>(route.value())].output_operators;
  // Every output but the last gets a copy of its own, so no chain changes
  // an entry another still uses.
  for (size_t i = 0; i < outs.size(); ++i) {
    entry::EntryPtr x = i + 1 < outs.size() ? e->Copy() : std::move(e);
    // Collected before the call because x is moved into it and can't be read once an error comes
    // back.
    Fields fields = EntryFields(*x, {});
    if (Error err = outs[i]->Process(ctx, std::move(x))) {
      fields.push_back(ErrorField(err));
      Logger().With(fields).Error("Failed to process entry");
    }
  }
  // Still set only when the route has no outputs; otherwise the last output took it.
  if (e) entry::Put(std::move(e));
  return {};
}

Error Transformer::ProcessBatch(const Context& ctx, std::vector<entry::EntryPtr> entries) {
  // Entries keep their input order within a route, but routes are served by ascending index, so
  // entries of different routes can leave in another order than they came.
  std::map<size_t, std::vector<entry::EntryPtr>> by_route;
  for (auto& e : entries) {
    if (!e) {
      Logger().Warn("got a nil entry, this should not happen and is potentially a bug");
      continue;
    }
    auto route = Choose(*e);
    // Choose has already logged a labelling failure, so the entry is dropped here and the rest of
    // the batch goes on.
    if (!route.ok() || route.value() < 0) {
      entry::Put(std::move(e));
      continue;
    }
    by_route[static_cast<size_t>(route.value())].push_back(std::move(e));
  }
  for (auto& [index, list] : by_route) {
    const auto& outs = routes_[index].output_operators;
    // Read up front, since the last output takes the list and would leave nothing to count for the
    // log.
    size_t batch_size = list.size();
    for (size_t i = 0; i < outs.size(); ++i) {
      std::vector<entry::EntryPtr> batch;
      if (i + 1 < outs.size()) {
        batch.reserve(list.size());
        for (const auto& e : list) batch.push_back(e->Copy());
      } else {
        batch = std::move(list);
      }
      if (Error err = outs[i]->ProcessBatch(ctx, std::move(batch))) {
        Logger().Error("Failed to process batch", {{"batch_size", static_cast<int64_t>(batch_size)}, ErrorField(err)});
      }
    }
    // Only a route without outputs still holds its entries at this point.
    for (auto& e : list) {
      if (e) entry::Put(std::move(e));
    }
  }
  return {};
}

// The entry of an `operators` list the configuration reference shows; its
// test decodes and builds it.
constexpr std::string_view kExample = R"(type: router
routes:
  - expr: 'attributes.level == "error"'
    output: [errors]
default: [rest]
)";

void Register() {
  operators::Register(
      "router", [] { return std::make_unique<Config>(); }, kExample);
}

}  // namespace quarnel::transformer::router
