/*
 * Creates the configured extensions, works out an order in which dependencies come before their
 * dependents, and runs the extensions' lifecycle along it. New fills the maps from ID to extension
 * and to status instance and then the order, which the other methods rely on without further
 * checks. Start and the notifications walk the order forwards, Shutdown backwards. Optional roles,
 * such as watching the pipeline or the configuration, are found by dynamic_cast, so an extension
 * without the role is passed over. Start and Shutdown also report each step to the status
 * reporter.
 */
#include "service/extensions/extensions.h"

#include <algorithm>
#include <set>

#include "internal/base/hint.h"
#include "internal/graph/graph.h"
#include "service/internal/attribute/attribute.h"
#include "service/internal/componentattribute/componentattribute.h"
#include "service/internal/zpages/templates.h"

namespace quarnel::service::extensions {

using componentstatus::NewEvent;
using componentstatus::Status;

// The object is handed out only when every extension was created and the order was found. On a
// failure, the extensions created so far are released with it, without Start or Shutdown having
// been called on them.
Result<std::unique_ptr<Extensions>> Extensions::New(const Context& ctx, const Settings& set,
                                                    const std::vector<component::ID>& ids, const Options& opts) {
  std::unique_ptr<Extensions> e(new Extensions());
  e->telemetry_ = set.telemetry;
  if (opts.reporter) e->reporter_ = opts.reporter;
  for (const component::ID& id : ids) {
    auto inst = std::make_shared<const componentstatus::InstanceID>(
        componentstatus::NewInstanceID(id, component::Kind::Extension()));
    component::CreateSettings cs;
    cs.id = id;
    // Gives each extension its own telemetry settings, marked with its ID, so that its output can
    // be told from that of the others.
    cs.telemetry = componentattribute::TelemetrySettingsWithAttributes(set.telemetry,
                                                                       attribute::Extension(id.String()).Set());
    cs.build_info = set.build_info;
    auto ext = set.extensions->Create(ctx, cs);
    if (!ext.ok()) return Errorf("failed to create extension {}: {}", Quote(id.String()), ext.error());
    // A factory can succeed and still return null. It is refused here because the later methods
    // dereference the entries of ext_map_ unchecked.
    if (!*ext) return Errorf("factory for {} produced a nil extension", Quote(id.String()));
    e->ext_map_[id] = *ext;
    e->instance_ids_[id] = inst;
  }
  // Comes after the loop because the dependencies are asked of the created extensions themselves.
  if (Error err = e->ComputeOrder()) return err;
  return e;
}

namespace {
// The graph knows its nodes by number only; this node carries the component ID along, so that a
// sorted node or a cycle can be turned back into an extension.
class ExtNode final : public graph::Node {
 public:
  ExtNode(int64_t id, component::ID ext) : id_(id), ext_(std::move(ext)) {}
  int64_t ID() const override { return id_; }
  const component::ID& Ext() const { return ext_; }

 private:
  int64_t id_;
  component::ID ext_;
};
}  // namespace

Error Extensions::ComputeOrder() {
  std::vector<component::ID> ids;
  for (const auto& [id, ext] : ext_map_) ids.push_back(id);
  auto order = OrderOf(ids, [this](const component::ID& id) -> std::vector<component::ID> {
    // An extension that does not implement Dependent counts as having no dependencies.
    auto* dep = dynamic_cast<const extensioncapabilities::Dependent*>(ext_map_.at(id).get());
    return dep != nullptr ? dep->Dependencies() : std::vector<component::ID>{};
  });
  if (!order.ok()) return order.error();
  order_ = std::move(*order);
  return {};
}

// Edges run from the dependency to the dependent, so the topological sort puts the dependency
// first: if `a` depends on `b`, the edge is b -> a and the order is b, a.
Result<std::vector<component::ID>> Extensions::OrderOf(const std::vector<component::ID>& ids,
                                                       const DependenciesOf& deps_of) {
  // A repeated ID would otherwise get two nodes. The set also makes the node numbers independent
  // of the order in which the caller lists the IDs.
  const std::set<component::ID> distinct(ids.begin(), ids.end());
  graph::Directed g;
  std::map<component::ID, std::shared_ptr<ExtNode>> nodes;
  int64_t next = 1;
  for (const component::ID& id : distinct) {
    auto n = std::make_shared<ExtNode>(next++, id);
    nodes[id] = n;
    (void)g.AddNode(n);
  }
  // A second pass, since a dependency may come later in the set than its dependent and all nodes
  // must exist before edges are drawn.
  for (const component::ID& id : distinct) {
    for (const component::ID& d : deps_of(id)) {
      auto it = nodes.find(d);
      if (it == nodes.end()) {
        return WithHint(Errorf("unable to find extension {} on which extension {} depends", d.String(), id.String()),
                        "service::extensions",
                        fmt::format("lists no `{}`, which {} depends on", d.String(), id.String()));
      }
      if (Error err = g.SetEdge(it->second, nodes[id])) return err;
    }
  }
  auto sorted = graph::Sort(g);
  if (!sorted.ok()) {
    // Looked up only for the message, which shows the first cycle found with its IDs joined by "
    // -> ", or "[]" when none is returned.
    auto cycles = graph::ElementaryCycles(g);
    std::string text = "[";
    if (!cycles.empty()) {
      for (size_t i = 0; i < cycles.front().size(); ++i) {
        if (i) text += " -> ";
        text += static_cast<const ExtNode&>(*cycles.front()[i]).Ext().String();
      }
    }
    text += "]";
    return Errorf("unable to order extensions by dependencies, cycle found {}: {}", text, sorted.error());
  }
  std::vector<component::ID> order;
  // The cast holds because only ExtNode objects were added to this graph.
  for (const auto& n : *sorted) order.push_back(static_cast<const ExtNode&>(*n).Ext());
  return order;
}

// Stops at the first extension that fails, leaving the rest of the order unstarted. Those already
// started keep running until the caller calls Shutdown.
Error Extensions::Start(const Context& ctx, const std::shared_ptr<host::Host>& h) {
  telemetry_.logger.Info("Starting extensions...");
  for (const component::ID& id : order_) {
    Logger log = componentattribute::LoggerWithAttributes(
        telemetry_.logger, componentattribute::ToAttrList(attribute::Extension(id.String()).Set()));
    log.Info("Extension is starting...");
    const auto& inst = instance_ids_.at(id);
    reporter_->ReportStatus(*inst, NewEvent(Status::StatusStarting));
    // Ties the host to this extension's status instance, so each extension gets a wrapper of its
    // own.
    auto wrapper = std::make_shared<host::HostWrapper>(h, reporter_, inst);
    if (Error err = ext_map_.at(id)->Start(ctx, wrapper)) {
      reporter_->ReportStatus(*inst, componentstatus::NewPermanentErrorEvent(err));
      log.Error("Failed to start extension", {ErrorField(err)});
      return err;
    }
    reporter_->ReportOKIfStarting(*inst);
    log.Info("Extension started.");
  }
  return {};
}

// Runs backwards, so an extension is stopped before those it depends on. An error does not end the
// loop: the remaining extensions are still stopped and the errors are joined. It covers the whole
// order, including extensions that Start never reached.
Error Extensions::Shutdown(const Context& ctx) {
  telemetry_.logger.Info("Stopping extensions...");
  std::vector<Error> errs;
  for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
    const auto& inst = *instance_ids_.at(*it);
    reporter_->ReportStatus(inst, NewEvent(Status::StatusStopping));
    if (Error err = ext_map_.at(*it)->Shutdown(ctx)) {
      reporter_->ReportStatus(inst, componentstatus::NewPermanentErrorEvent(err));
      errs.push_back(err);
    } else {
      reporter_->ReportStatus(inst, NewEvent(Status::StatusStopped));
    }
  }
  return Join(errs);
}

// The first watcher that fails ends the round, and those after it are not told.
// NotifyPipelineNotReady instead tells every watcher and joins the results.
Error Extensions::NotifyPipelineReady() {
  for (const component::ID& id : order_) {
    if (auto* w = dynamic_cast<extensioncapabilities::PipelineWatcher*>(ext_map_.at(id).get())) {
      if (Error err = w->Ready()) return Errorf("failed to notify extension {}: {}", Quote(id.String()), err);
    }
  }
  return {};
}

Error Extensions::NotifyPipelineNotReady() {
  std::vector<Error> errs;
  for (const component::ID& id : order_) {
    if (auto* w = dynamic_cast<extensioncapabilities::PipelineWatcher*>(ext_map_.at(id).get())) {
      errs.push_back(w->NotReady());
    }
  }
  return Join(errs);
}

Error Extensions::NotifyConfigSnapshot(const Context& ctx,
                                       std::shared_ptr<const extensioncapabilities::ConfigSnapshot> snapshot) {
  // Without a snapshot there is nothing to announce, which counts as success.
  if (!snapshot) return {};
  std::vector<Error> errs;
  for (const component::ID& id : order_) {
    if (auto* w = dynamic_cast<extensioncapabilities::ConfigSnapshotWatcher*>(ext_map_.at(id).get())) {
      errs.push_back(w->NotifyConfigSnapshot(ctx, snapshot));
    }
  }
  return Join(errs);
}

void Extensions::NotifyComponentStatusChange(const componentstatus::InstanceID& source,
                                             const componentstatus::Event& ev) {
  for (const component::ID& id : order_) {
    if (auto* w = dynamic_cast<componentstatus::Watcher*>(ext_map_.at(id).get())) w->ComponentStatusChanged(source, ev);
  }
}

component::Extensions Extensions::GetExtensions() const { return ext_map_; }

void Extensions::HandleZPages(const zpages::PageRequest& req, zpages::PageResponse& resp) const {
  const std::string name = req.Query("zextensionname");
  resp.headers["Content-Type"] = std::string(zpages::kContentTypeHTML);
  std::ostream& w = resp.body;
  zpages::WriteHTMLPageHeader(w, {"Extensions"});
  zpages::SummaryExtensionsTableData data;
  for (const component::ID& id : order_) data.rows.push_back({id.String()});
  // Sorts the rows by name for display only; order_ keeps the dependency order.
  std::sort(data.rows.begin(), data.rows.end(), [](const auto& a, const auto& b) { return a.full_name < b.full_name; });
  zpages::WriteHTMLExtensionsSummaryTable(w, data);
  if (!name.empty()) zpages::WriteHTMLComponentHeader(w, {.name = name, .component_endpoint = "", .link = false});
  zpages::WriteHTMLPageFooter(w);
}

}  // namespace quarnel::service::extensions
