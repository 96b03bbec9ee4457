// The pipeline graph: one node per component instance the pipelines need,
// a capabilities node (the entry) and a fan-out node (after the last
// processor) per pipeline, and an edge wherever data flows. Build creates the
// nodes and edges, then the components from the exporters back to the
// receivers, wiring every consumer with its wrappers (reference, observed,
// capability). StartAll starts them in a fixed order: every component after
// all components it sends data to, receivers last.
//
// The graph owns its nodes; nodes own their components and consumers.
//
// The graph is a template over the batch types (DM::Traces, DM::Metrics,
// DM::Logs, DM::Profiles); the factories take the data model's batches, so
// the one data model in use is DataModel below, whose batch traits come
// from consumer/tdatabatch.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <variant>
#include <vector>

#include "cfgmap/sources.h"
#include "component/componentstatus/status.h"
#include "component/connector/router.h"
#include "consumer/tdatabatch/tdatabatch.h"
#include "internal/fanout/fanout.h"
#include "internal/graph/graph.h"
#include "service/internal/attribute/attribute.h"
#include "service/internal/builders/builders.h"
#include "service/internal/capabilityconsumer/capabilityconsumer.h"
#include "service/internal/componentattribute/componentattribute.h"
#include "service/internal/host/host.h"
#include "service/internal/metadata/metadata.h"
#include "service/internal/obsconsumer/obsconsumer.h"
#include "service/internal/refconsumer/refconsumer.h"
#include "service/internal/status/status.h"
#include "service/internal/zpages/page.h"
#include "service/internal/zpages/templates.h"
#include "service/pipelines/config.h"

namespace quarnel::service::pipelinegraph {

struct DataModel {
  using Traces = ttrace::Traces;
  using Metrics = tmetric::Metrics;
  using Logs = tlog::Logs;
  using Profiles = tprofile::Profiles;
};

enum class NodeKind { Receiver, Processor, Exporter, Connector, Capabilities, Fanout };

template <class DM>
using AnyConsumer = std::variant<std::monostate, consumer::ConsumerPtr<typename DM::Traces>,
                                 consumer::ConsumerPtr<typename DM::Metrics>, consumer::ConsumerPtr<typename DM::Logs>,
                                 consumer::ConsumerPtr<typename DM::Profiles>>;

// Calls f with a std::type_identity of the signal's batch type; other
// signals call other().
template <class DM, class F, class G>
auto DispatchSignal(const pipeline::Signal& s, F&& f, G&& other) {
  if (s == pipeline::Signal::Traces()) return f(std::type_identity<typename DM::Traces>{});
  if (s == pipeline::Signal::Metrics()) return f(std::type_identity<typename DM::Metrics>{});
  if (s == pipeline::Signal::Logs()) return f(std::type_identity<typename DM::Logs>{});
  if (s == pipeline::Signal::Profiles()) return f(std::type_identity<typename DM::Profiles>{});
  return other();
}

template <class DM>
class Node : public graph::Node {
 public:
  Node(NodeKind kind, attribute::Attributes attrs) : kind_(kind), attrs_(std::move(attrs)) {}
  int64_t ID() const override { return attrs_.ID(); }
  const attribute::AttributeSet& Set() const { return attrs_.Set(); }
  NodeKind Kind() const { return kind_; }
  bool HoldsComponent() const { return kind_ != NodeKind::Capabilities && kind_ != NodeKind::Fanout; }

  component::ID component_id;    // component nodes
  pipeline::ID pipeline_id;      // processor, capabilities and fan-out nodes
  pipeline::Signal signal;       // the node's signal; for connectors the exporting side
  pipeline::Signal rcvr_signal;  // connectors: the receiving side
  std::shared_ptr<component::Component> component;
  AnyConsumer<DM> consumer;  // what the node offers its predecessors

  bool Mutates() const {
    return std::visit(
        [](const auto& c) {
          if constexpr (std::is_same_v<std::decay_t<decltype(c)>, std::monostate>) {
            return false;
          } else {
            return c->Capabilities().mutates_data;
          }
        },
        consumer);
  }
  template <class B>
  consumer::ConsumerPtr<B> ConsumerOf() const {
    auto* p = std::get_if<consumer::ConsumerPtr<B>>(&consumer);
    return p ? *p : nullptr;
  }

 private:
  NodeKind kind_;
  attribute::Attributes attrs_;
};

template <class DM>
using NodePtr = std::shared_ptr<Node<DM>>;

template <class DM>
struct PipelineNodes {
  std::map<int64_t, NodePtr<DM>> receivers;
  NodePtr<DM> capabilities;
  std::vector<NodePtr<DM>> processors;
  NodePtr<DM> fanout;
  std::map<int64_t, NodePtr<DM>> exporters;
};

struct Settings {
  component::TelemetrySettings telemetry;
  component::BuildInfo build_info;
  std::shared_ptr<builders::ReceiverBuilder> receiver_builder;
  std::shared_ptr<builders::ProcessorBuilder> processor_builder;
  std::shared_ptr<builders::ExporterBuilder> exporter_builder;
  std::shared_ptr<builders::ConnectorBuilder> connector_builder;
  pipelines::Config pipeline_configs;
};

inline const component::Kind& KindOf(NodeKind k) {
  switch (k) {
    case NodeKind::Receiver: return component::Kind::Receiver();
    case NodeKind::Processor: return component::Kind::Processor();
    case NodeKind::Exporter: return component::Kind::Exporter();
    default: return component::Kind::Connector();
  }
}

inline std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The stability the connector factory declares for a pair of signals;
// Undefined for other signals.
template <class DM>
component::StabilityLevel ConnectorStability(const connector::Factory& f, const pipeline::Signal& expr,
                                             const pipeline::Signal& rcvr) {
  return DispatchSignal<DM>(
      expr,
      [&](auto in) {
        return DispatchSignal<DM>(
            rcvr, [&](auto out) { return f.Stability<typename decltype(in)::type, typename decltype(out)::type>(); },
            [] { return component::StabilityLevel::Undefined; });
      },
      [] { return component::StabilityLevel::Undefined; });
}

// Turns the sort error of a graph with a cycle into "cycle detected: %s",
// naming the processors and connectors of the first cycle, starting at its
// first connector. Any other error, or no cycle, returns the sort error.
template <class DM>
Error CycleErr(const Error& sort_err, const std::vector<std::vector<graph::NodePtr>>& cycles) {
  if (!As<graph::Unorderable>(sort_err) || cycles.empty() || cycles.front().empty()) return sort_err;
  std::vector<graph::NodePtr> cycle(cycles.front().begin(), cycles.front().end() - 1);
  auto first_conn = std::find_if(cycle.begin(), cycle.end(), [](const graph::NodePtr& n) {
    return static_cast<const Node<DM>&>(*n).Kind() == NodeKind::Connector;
  });
  if (first_conn != cycle.end()) std::rotate(cycle.begin(), first_conn, cycle.end());
  if (!cycle.empty()) cycle.push_back(cycle.front());
  std::string text;
  for (const auto& gn : cycle) {
    const auto& n = static_cast<const Node<DM>&>(*gn);
    std::string part;
    if (n.Kind() == NodeKind::Processor) {
      part = fmt::format("processor {} in pipeline {}", Quote(n.component_id.String()), Quote(n.pipeline_id.String()));
    } else if (n.Kind() == NodeKind::Connector) {
      part = fmt::format("connector {} ({} to {})", Quote(n.component_id.String()), n.signal.String(),
                         n.rcvr_signal.String());
    } else {
      continue;
    }
    if (!text.empty()) text += " -> ";
    text += part;
  }
  return cfgmap::AtKey({"service", "pipelines"}, Errorf("cycle detected: {}", text));
}

template <class DM = DataModel>
class Graph {
 public:
  using NodeP = NodePtr<DM>;

  // Builds the nodes, edges and components. A failure in creating nodes
  // returns no graph; a failure in building components returns the graph
  // (its components built so far) beside the error.
  static std::pair<std::unique_ptr<Graph>, Error> Build(const Context& ctx, const Settings& set) {
    std::unique_ptr<Graph> g(new Graph());
    g->telemetry_ = set.telemetry;
    for (const auto& [id, cfg] : set.pipeline_configs) g->pipelines_[id];
    if (Error err = g->CreateNodes(set)) return {nullptr, err};
    if (Error err = g->CreateEdges()) return {nullptr, err};
    Error err = g->BuildComponents(ctx, set);
    return {std::move(g), err};
  }

  // A component's start; a thread it could not make (std::thread's
  // system_error where it does not use StartThread) or memory it could not
  // get is its start error, not the end of the process.
  static Error StartOne(component::Component& c, const Context& ctx, const std::shared_ptr<component::Host>& host) {
    try {
      return c.Start(ctx, host);
    } catch (const std::system_error& e) {
      return Errorf("cannot start a thread: {}", e.code().message());
    } catch (const std::bad_alloc&) {
      return Error::New("out of memory");
    }
  }

  // Starts every component, each after all components it sends data to.
  // Once ctx has ended (the agent is stopping) no further component starts.
  Error StartAll(const Context& ctx, const std::shared_ptr<host::Host>& h) {
    if (!h) return Error::New("host cannot be nil");
    auto order = graph::SortStabilized(graph_, StartLess);
    if (!order.ok()) return order.error();
    for (auto it = order->rbegin(); it != order->rend(); ++it) {
      const auto& n = static_cast<Node<DM>&>(**it);
      if (!n.HoldsComponent()) continue;
      if (ctx.Done()) return Errorf("start interrupted: {}", ctx.Err());
      const auto& inst = instance_ids_.at(n.ID());
      h->Reporter()->ReportStatus(*inst, componentstatus::NewEvent(componentstatus::Status::StatusStarting));
      auto wrapper = std::make_shared<host::HostWrapper>(h, h->Reporter(), inst);
      if (Error err = StartOne(*n.component, ctx, wrapper)) {
        h->Reporter()->ReportStatus(*inst, componentstatus::NewPermanentErrorEvent(err));
        const std::string& kind = KindOf(n.Kind()).String();
        telemetry_.logger.Error("Failed to start component",
                                {ErrorField(err), {"type", kind}, {"id", n.component_id.String()}});
        return Errorf("failed to start {} {}: {}", Quote(n.component_id.String()), Lower(kind), err);
      }
      h->Reporter()->ReportOKIfStarting(*inst);
    }
    return {};
  }

  // Stops every component, started or not, each before the components it
  // sends data to; all errors are joined into one list ("; "). Components
  // that listen for it are told first that the stop begins.
  Error ShutdownAll(const Context& ctx, const std::shared_ptr<status::Reporter>& reporter) {
    auto order = graph::SortStabilized(graph_, StartLess);
    if (!order.ok()) return order.error();
    for (const auto& gn : *order) {
      const auto& n = static_cast<Node<DM>&>(*gn);
      if (!n.HoldsComponent() || !n.component) continue;
      if (auto* l = dynamic_cast<component::StopListener*>(n.component.get())) l->StopBegins();
    }
    std::vector<Error> errs;
    for (const auto& gn : *order) {
      const auto& n = static_cast<Node<DM>&>(*gn);
      if (!n.HoldsComponent() || !n.component) continue;
      const auto& inst = *instance_ids_.at(n.ID());
      reporter->ReportStatus(inst, componentstatus::NewEvent(componentstatus::Status::StatusStopping));
      if (Error err = n.component->Shutdown(ctx)) {
        reporter->ReportStatus(inst, componentstatus::NewPermanentErrorEvent(err));
        errs.push_back(err);
      } else {
        reporter->ReportStatus(inst, componentstatus::NewEvent(componentstatus::Status::StatusStopped));
      }
    }
    return Join(errs, kErrorListSeparator);
  }

  // Every exporter of the graph (connectors excluded) under its signal's
  // name; each of the four signals has an entry, empty when unused.
  host::ExportersBySignal GetExporters() const {
    host::ExportersBySignal out{{"traces", {}}, {"metrics", {}}, {"logs", {}}, {"profiles", {}}};
    for (const auto& [pid, pn] : pipelines_) {
      for (const auto& [id, n] : pn.exporters) {
        if (n->Kind() != NodeKind::Exporter || !graph_.Has(id)) continue;
        out[n->signal.String()][n->component_id] = n->component;
      }
    }
    return out;
  }

  // Swaps the receivers a reload changed while everything else keeps
  // running: receivers dropped from every pipeline are stopped and removed,
  // receivers whose configuration or pipelines changed are stopped and
  // rebuilt, new ones are built; the rebuilt and new ones are started last.
  // set.pipeline_configs holds the new pipelines; set.receiver_builder and
  // the host's receivers are replaced when anything changes. Not
  // transactional: the first failure returns at once.
  Error UpdateReceivers(const Context& ctx, const std::set<component::ID>& changed, builders::ConfigMap cfgs,
                        builders::FactoryMap<receiver::Factory> factories, const std::shared_ptr<host::Host>& h,
                        Settings set) {
    if (!h) return Error::New("host cannot be nil");
    std::map<int64_t, NodeP> current;
    std::map<int64_t, std::set<pipeline::ID>> current_pipes, new_pipes;
    for (const auto& [pid, pn] : pipelines_) {
      for (const auto& [id, n] : pn.receivers) {
        if (n->Kind() != NodeKind::Receiver) continue;
        current[id] = n;
        current_pipes[id].insert(pid);
      }
    }
    auto is_connector = [&](const component::ID& id) {
      return set.connector_builder && set.connector_builder->IsConfigured(id);
    };
    for (const auto& [pid, cfg] : set.pipeline_configs) {
      for (const component::ID& rid : cfg.receivers) {
        if (is_connector(rid)) continue;
        new_pipes[ReceiverNodeID(pid, rid)].insert(pid);
      }
    }
    std::set<int64_t> remove, rebuild, add;
    for (const auto& [id, n] : current) {
      auto np = new_pipes.find(id);
      if (np == new_pipes.end()) {
        remove.insert(id);
      } else if (np->second != current_pipes[id] || changed.count(n->component_id) != 0) {
        rebuild.insert(id);
      }
    }
    for (const auto& [id, pipes] : new_pipes) {
      if (current.count(id) == 0) add.insert(id);
    }
    if (remove.empty() && rebuild.empty() && add.empty()) {
      telemetry_.logger.Info("Partial receiver reload: no receiver changes detected");
      return {};
    }

    set.receiver_builder = builders::NewReceiver(std::move(cfgs), std::move(factories));
    h->receivers = set.receiver_builder;

    // Every receiver that goes is told first, so that their work ends
    // together rather than one after another as each is shut down.
    for (const auto* ids : {&remove, &rebuild}) {
      for (int64_t id : *ids) {
        if (auto* l = dynamic_cast<component::StopListener*>(current.at(id)->component.get())) l->StopBegins();
      }
    }
    for (const auto* ids : {&remove, &rebuild}) {
      for (int64_t id : *ids) {
        if (Error err = ShutdownReceiverNode(ctx, id, *current.at(id), h)) return err;
      }
    }
    for (const auto* ids : {&remove, &rebuild}) {
      for (int64_t id : *ids) {
        graph_.RemoveNode(id);
        Retire(id);
      }
    }
    auto fresh = [&](int64_t id) { return add.count(id) != 0 || rebuild.count(id) != 0; };
    {
      // The only writes to the pipelines during an update; the pipelines
      // page reads them from request threads under the shared lock.
      std::unique_lock lock(pipelines_mu_);
      for (auto& [pid, pn] : pipelines_) {
        std::erase_if(pn.receivers, [&](const auto& e) { return remove.count(e.first) || rebuild.count(e.first); });
      }
      for (const auto& [pid, cfg] : set.pipeline_configs) {
        auto pit = pipelines_.find(pid);
        if (pit == pipelines_.end()) continue;
        for (const component::ID& rid : cfg.receivers) {
          if (is_connector(rid) || !fresh(ReceiverNodeID(pid, rid))) continue;
          NodeP n = CreateReceiver(pid, rid);
          pit->second.receivers[n->ID()] = n;
        }
      }
    }
    for (auto& [pid, pn] : pipelines_) {
      for (auto& [id, n] : pn.receivers) {
        if (!fresh(id)) continue;
        if (Error err = graph_.SetEdge(n, pn.capabilities)) return err;
      }
    }
    std::vector<NodeP> built;
    for (auto& [pid, pn] : pipelines_) {
      for (auto& [id, n] : pn.receivers) {
        if (!fresh(id) || std::find(built.begin(), built.end(), n) != built.end()) continue;
        built.push_back(n);
        if (Error err = BuildReceiver(ctx, set, *n)) {
          return Errorf("failed to build receiver {}: {}", Quote(n->component_id.String()), err);
        }
      }
    }
    for (const NodeP& n : built) {
      const auto& inst = instance_ids_.at(n->ID());
      h->Reporter()->ReportStatus(*inst, componentstatus::NewEvent(componentstatus::Status::StatusStarting));
      auto wrapper = std::make_shared<host::HostWrapper>(h, h->Reporter(), inst);
      if (Error err = n->component->Start(ctx, wrapper)) {
        h->Reporter()->ReportStatus(*inst, componentstatus::NewPermanentErrorEvent(err));
        telemetry_.logger.Error("Failed to start receiver during partial reload",
                                {ErrorField(err), {"id", n->component_id.String()}});
        return Errorf("failed to start receiver {}: {}", Quote(n->component_id.String()), err);
      }
      h->Reporter()->ReportOKIfStarting(*inst);
    }
    telemetry_.logger.Info("Partial receiver reload completed successfully");
    return {};
  }

  const graph::Directed& ComponentGraph() const { return graph_; }
  const std::map<pipeline::ID, PipelineNodes<DM>>& Pipelines() const { return pipelines_; }
  const std::unordered_map<int64_t, std::shared_ptr<const componentstatus::InstanceID>>& InstanceIDs() const {
    return instance_ids_;
  }

  // The entry consumer of a pipeline (its capabilities node's consumer).
  template <class B>
  consumer::ConsumerPtr<B> PipelineEntry(const pipeline::ID& id) const {
    auto it = pipelines_.find(id);
    if (it == pipelines_.end() || !it->second.capabilities) return nullptr;
    return it->second.capabilities->template ConsumerOf<B>();
  }

  // The pipelines page: one row per pipeline, sorted by full name, and a
  // header for the component that a row's link names.
  void HandleZPages(const zpages::PageRequest& req, zpages::PageResponse& resp) const {
    const std::string pipeline_name = req.Query("zpipelinename");
    const std::string component_name = req.Query("zcomponentname");
    const std::string component_kind = req.Query("zcomponentkind");
    resp.headers["Content-Type"] = std::string(zpages::kContentTypeHTML);
    std::ostream& w = resp.body;
    zpages::WriteHTMLPageHeader(w, {"builtPipelines"});

    auto names = [](const std::map<int64_t, NodeP>& nodes) {
      std::vector<std::string> out;
      for (const auto& [id, n] : nodes) {
        out.push_back(n->Kind() == NodeKind::Connector ? n->component_id.String() + " (connector)"
                                                       : n->component_id.String());
      }
      std::sort(out.begin(), out.end());
      return out;
    };
    zpages::SummaryPipelinesTableData data;
    std::shared_lock lock(pipelines_mu_);  // a receiver update may be under way
    for (const auto& [pid, pn] : pipelines_) {
      zpages::SummaryPipelinesTableRowData row;
      row.full_name = pid.String();
      row.input_type = pid.Signal().String();
      row.mutates_data = pn.capabilities && pn.capabilities->Mutates();
      row.receivers = names(pn.receivers);
      for (const auto& p : pn.processors) row.processors.push_back(p->component_id.String());
      row.exporters = names(pn.exporters);
      data.rows.push_back(std::move(row));
    }
    lock.unlock();
    std::sort(data.rows.begin(), data.rows.end(),
              [](const auto& a, const auto& b) { return a.full_name < b.full_name; });
    zpages::WriteHTMLPipelinesSummaryTable(w, data);

    if (!pipeline_name.empty() && !component_name.empty() && !component_kind.empty()) {
      std::string name = component_kind + ": ";
      if (component_kind == "processor") name += pipeline_name + "/";
      name += component_name;
      zpages::WriteHTMLComponentHeader(w, {.name = name, .component_endpoint = "", .link = false});
    }
    zpages::WriteHTMLPageFooter(w);
  }

  // Receivers before other nodes, then ascending node ID.
  static bool StartLess(const graph::Node& a, const graph::Node& b) {
    bool ra = static_cast<const Node<DM>&>(a).Kind() == NodeKind::Receiver;
    bool rb = static_cast<const Node<DM>&>(b).Kind() == NodeKind::Receiver;
    if (ra != rb) return ra;
    return a.ID() < b.ID();
  }

 private:
  Graph() = default;

  // --- nodes and edges ---

  NodeP GetOrCreate(NodeKind kind, attribute::Attributes attrs, const component::ID& cid,
                    const std::vector<pipeline::ID>& pipes) {
    int64_t id = attrs.ID();
    if (graph::NodePtr existing = graph_.NodeWithID(id)) {
      auto old = instance_ids_[id];
      Retire(id);
      instance_ids_[id] = std::make_shared<const componentstatus::InstanceID>(old->WithPipelines(pipes));
      return std::static_pointer_cast<Node<DM>>(existing);
    }
    auto n = std::make_shared<Node<DM>>(kind, std::move(attrs));
    n->component_id = cid;
    (void)graph_.AddNode(n);
    instance_ids_[id] = std::make_shared<const componentstatus::InstanceID>(
        componentstatus::NewInstanceID(cid, KindOf(kind), pipes));
    return n;
  }

  // The status reporter knows an instance by the address of its InstanceID
  // for as long as it lives: a replaced identity is kept so that its address
  // is never reused by a later instance, which the reporter would take for
  // the old (stopped) one.
  void Retire(int64_t id) {
    auto it = instance_ids_.find(id);
    if (it == instance_ids_.end()) return;
    retired_instance_ids_.push_back(std::move(it->second));
    instance_ids_.erase(it);
  }

  static int64_t ReceiverNodeID(const pipeline::ID& pid, const component::ID& rid) {
    return attribute::Receiver(pid.Signal().String(), rid.String()).ID();
  }

  // The receiver node of the pipeline's signal and the receiver ID: a fresh
  // node, or the one already there with its instance also listing pid.
  NodeP CreateReceiver(const pipeline::ID& pid, const component::ID& rid) {
    NodeP n = GetOrCreate(NodeKind::Receiver, attribute::Receiver(pid.Signal().String(), rid.String()), rid, {pid});
    n->signal = pid.Signal();
    return n;
  }

  Error ShutdownReceiverNode(const Context& ctx, int64_t id, const Node<DM>& n, const std::shared_ptr<host::Host>& h) {
    const auto& inst = *instance_ids_.at(id);
    h->Reporter()->ReportStatus(inst, componentstatus::NewEvent(componentstatus::Status::StatusStopping));
    Error err = n.component ? n.component->Shutdown(ctx) : Error();
    if (err) {
      h->Reporter()->ReportStatus(inst, componentstatus::NewPermanentErrorEvent(err));
      return Errorf("failed to shutdown receiver {}: {}", Quote(n.component_id.String()), err);
    }
    h->Reporter()->ReportStatus(inst, componentstatus::NewEvent(componentstatus::Status::StatusStopped));
    return {};
  }

  Error CreateNodes(const Settings& set) {
    struct ConnUse {
      std::vector<pipeline::ID> exporting, receiving;
    };
    std::map<component::ID, ConnUse> connectors;
    auto is_connector = [&](const component::ID& id) {
      return set.connector_builder && set.connector_builder->IsConfigured(id);
    };
    for (const auto& [pid, cfg] : set.pipeline_configs) {
      PipelineNodes<DM>& pn = pipelines_[pid];
      const std::string& sig = pid.Signal().String();
      for (const component::ID& rid : cfg.receivers) {
        if (is_connector(rid)) {
          connectors[rid].receiving.push_back(pid);
          continue;
        }
        NodeP n = CreateReceiver(pid, rid);
        pn.receivers[n->ID()] = n;
      }
      pn.capabilities = std::make_shared<Node<DM>>(NodeKind::Capabilities, attribute::Capabilities(pid.String()));
      pn.capabilities->pipeline_id = pid;
      pn.capabilities->signal = pid.Signal();
      for (const component::ID& prid : cfg.processors) {
        auto attrs = attribute::Processor(pid.String(), prid.String());
        auto n = std::make_shared<Node<DM>>(NodeKind::Processor, attrs);
        n->component_id = prid;
        n->pipeline_id = pid;
        n->signal = pid.Signal();
        (void)graph_.AddNode(n);
        instance_ids_[n->ID()] = std::make_shared<const componentstatus::InstanceID>(
            componentstatus::NewInstanceID(prid, component::Kind::Processor(), {pid}));
        pn.processors.push_back(n);
      }
      pn.fanout = std::make_shared<Node<DM>>(NodeKind::Fanout, attribute::Fanout(pid.String()));
      pn.fanout->pipeline_id = pid;
      pn.fanout->signal = pid.Signal();
      for (const component::ID& eid : cfg.exporters) {
        if (is_connector(eid)) {
          connectors[eid].exporting.push_back(pid);
          continue;
        }
        NodeP n = GetOrCreate(NodeKind::Exporter, attribute::Exporter(sig, eid.String()), eid, {pid});
        n->signal = pid.Signal();
        pn.exporters[n->ID()] = n;
      }
    }
    for (const auto& [cid, use] : connectors) {
      auto factory = set.connector_builder->ConnectorFactory(cid.Type());
      if (!factory) {
        return cfgmap::AtKey({"connectors", cid.String()},
                             Errorf("connector factory not available for: {}", Quote(cid.Type().String())));
      }
      std::map<pipeline::Signal, bool> expr_ok, rcvr_ok;
      for (const auto& p : use.exporting) expr_ok[p.Signal()] = false;
      for (const auto& p : use.receiving) rcvr_ok[p.Signal()] = false;
      for (auto& [es, eok] : expr_ok) {
        for (auto& [rs, rok] : rcvr_ok) {
          if (ConnectorStability<DM>(*factory, es, rs) != component::StabilityLevel::Undefined) eok = rok = true;
        }
      }
      // The list of the first pipeline of signal s that names the connector.
      auto list_key = [&](const std::vector<pipeline::ID>& ids, const pipeline::Signal& s, const char* list) {
        auto it = std::find_if(ids.begin(), ids.end(), [&](const pipeline::ID& id) { return id.Signal() == s; });
        return std::vector<std::string>{"service", "pipelines", it->String(), list};
      };
      auto names = [](const std::vector<pipeline::ID>& ids, const pipeline::Signal& s) {
        std::string out = "[";
        bool first = true;
        for (const auto& id : ids) {
          if (id.Signal() != s) continue;
          if (!first) out += " ";
          out += id.String();
          first = false;
        }
        return out + "]";
      };
      for (const auto& [es, ok] : expr_ok) {
        if (!ok) {
          return cfgmap::AtKey(
              list_key(use.exporting, es, "exporters"),
              Errorf("connector {} used as exporter in {} pipeline but not used in any supported receiver pipeline",
                     Quote(cid.String()), names(use.exporting, es)));
        }
      }
      for (const auto& [rs, ok] : rcvr_ok) {
        if (!ok) {
          return cfgmap::AtKey(
              list_key(use.receiving, rs, "receivers"),
              Errorf("connector {} used as receiver in {} pipeline but not used in any supported exporter pipeline",
                     Quote(cid.String()), names(use.receiving, rs)));
        }
      }
      for (const auto& ep : use.exporting) {
        for (const auto& rp : use.receiving) {
          if (ConnectorStability<DM>(*factory, ep.Signal(), rp.Signal()) == component::StabilityLevel::Undefined) {
            continue;
          }
          NodeP n = GetOrCreate(NodeKind::Connector,
                                attribute::Connector(ep.Signal().String(), rp.Signal().String(), cid.String()), cid,
                                {ep, rp});
          n->signal = ep.Signal();
          n->rcvr_signal = rp.Signal();
          pipelines_[ep].exporters[n->ID()] = n;
          pipelines_[rp].receivers[n->ID()] = n;
        }
      }
    }
    return {};
  }

  Error CreateEdges() {
    for (auto& [pid, pn] : pipelines_) {
      for (auto& [id, r] : pn.receivers) {
        if (Error err = graph_.SetEdge(r, pn.capabilities)) return err;
      }
      NodeP prev = pn.capabilities;
      for (auto& p : pn.processors) {
        if (Error err = graph_.SetEdge(prev, p)) return err;
        prev = p;
      }
      if (Error err = graph_.SetEdge(prev, pn.fanout)) return err;
      for (auto& [id, e] : pn.exporters) {
        if (Error err = graph_.SetEdge(pn.fanout, e)) return err;
      }
    }
    return {};
  }

  // --- components ---

  std::vector<NodeP> Next(const Node<DM>& n) const {
    std::vector<NodeP> out;
    for (const auto& s : graph_.From(n.ID())) out.push_back(std::static_pointer_cast<Node<DM>>(s));
    return out;
  }
  template <class B>
  std::vector<consumer::ConsumerPtr<B>> NextConsumers(const Node<DM>& n) const {
    std::vector<consumer::ConsumerPtr<B>> out;
    for (const auto& s : Next(n)) out.push_back(s->template ConsumerOf<B>());
    return out;
  }

  Error BuildComponents(const Context& ctx, const Settings& set) {
    auto sorted = graph::Sort(graph_);
    if (!sorted.ok()) return CycleErr<DM>(sorted.error(), graph::ElementaryCycles(graph_));
    for (auto it = sorted->rbegin(); it != sorted->rend(); ++it) {
      auto& n = static_cast<Node<DM>&>(**it);
      Error err;
      switch (n.Kind()) {
        case NodeKind::Receiver: err = BuildReceiver(ctx, set, n); break;
        case NodeKind::Processor: err = BuildProcessor(ctx, set, n); break;
        case NodeKind::Exporter: err = BuildExporter(ctx, set, n); break;
        case NodeKind::Connector: err = BuildConnector(ctx, set, n); break;
        case NodeKind::Capabilities: BuildCapabilities(n); break;
        case NodeKind::Fanout: BuildFanout(n); break;
      }
      if (err) return err;
    }
    return {};
  }

  // The configuration key an error about building n concerns (its source is
  // named in front of the error): the list of the first pipeline that holds
  // n when n does not take that pipeline's signal (err is the factory's
  // unsupported-signal error, or empty), else n's own section.
  std::vector<std::string> KeyOf(const Node<DM>& n, const Error& err) const {
    const char* section = n.Kind() == NodeKind::Receiver    ? "receivers"
                          : n.Kind() == NodeKind::Processor ? "processors"
                                                            : "exporters";
    if (err && !Is(err, pipeline::ErrUnsupportedSignal())) return {section, n.component_id.String()};
    pipeline::ID pid = n.pipeline_id;
    if (n.Kind() != NodeKind::Processor) {
      for (const auto& [id, pn] : pipelines_) {
        const auto& held = n.Kind() == NodeKind::Receiver ? pn.receivers : pn.exporters;
        if (held.count(n.ID()) != 0) {
          pid = id;
          break;
        }
      }
    }
    return {"service", "pipelines", pid.String(), section};
  }

  struct NodeTelemetry {
    component::CreateSettings create;
    std::shared_ptr<metadata::TelemetryBuilder> tb;
  };
  static Result<NodeTelemetry> Derive(const Settings& set, const Node<DM>& n) {
    NodeTelemetry out;
    out.create.id = n.component_id;
    out.create.telemetry = componentattribute::TelemetrySettingsWithAttributes(set.telemetry, n.Set());
    out.create.build_info = set.build_info;
    auto tb = metadata::NewTelemetryBuilder(out.create.telemetry);
    if (!tb.ok()) return tb.error();
    out.tb = *tb;
    return out;
  }

  Error BuildReceiver(const Context& ctx, const Settings& set, Node<DM>& n) {
    auto nt = Derive(set, n);
    if (!nt.ok()) return nt.error();
    return DispatchSignal<DM>(
        n.signal,
        [&](auto t) -> Error {
          using B = typename decltype(t)::type;
          auto next = fanout::New<B>(NextConsumers<B>(n));
          next = obsconsumer::New<B>(
              next, {nt->tb->receiver_produced_items, nt->tb->receiver_produced_size, nt->create.telemetry.logger});
          auto r = set.receiver_builder->template Create<B>(ctx, nt->create, next);
          if (!r.ok()) {
            return cfgmap::AtKey(KeyOf(n, r.error()),
                                 Errorf("failed to create {} receiver for data type {}: {}",
                                        Quote(n.component_id.String()), Quote(n.signal.String()), r.error()));
          }
          n.component = *r;
          return {};
        },
        [&]() -> Error {
          return cfgmap::AtKey(KeyOf(n, {}), Errorf("error creating receiver {} for data type {} is not supported",
                                                    Quote(n.component_id.String()), Quote(n.signal.String())));
        });
  }

  // A processor's or an exporter's node: the component created, and its
  // consumer counting the items and bytes that reach it into counted's
  // instruments.
  template <class B, class Component>
  static void TakeConsumer(Node<DM>& n, const Component& created, const obsconsumer::Settings& counted) {
    n.component = created;
    n.consumer = refconsumer::New<B>(obsconsumer::New<B>(consumer::ConsumerPtr<B>(created), counted));
  }

  Error BuildProcessor(const Context& ctx, const Settings& set, Node<DM>& n) {
    auto nt = Derive(set, n);
    if (!nt.ok()) return nt.error();
    return DispatchSignal<DM>(
        n.signal,
        [&](auto t) -> Error {
          using B = typename decltype(t)::type;
          auto nexts = NextConsumers<B>(n);
          auto next = obsconsumer::New<B>(
              nexts.front(),
              {nt->tb->processor_produced_items, nt->tb->processor_produced_size, nt->create.telemetry.logger});
          auto p = set.processor_builder->template Create<B>(ctx, nt->create, next);
          if (!p.ok()) {
            return cfgmap::AtKey(KeyOf(n, p.error()),
                                 Errorf("failed to create {} processor, in pipeline {}: {}",
                                        Quote(n.component_id.String()), Quote(n.pipeline_id.String()), p.error()));
          }
          TakeConsumer<B>(
              n, *p, {nt->tb->processor_consumed_items, nt->tb->processor_consumed_size, nt->create.telemetry.logger});
          return {};
        },
        [&]() -> Error {
          return cfgmap::AtKey(
              KeyOf(n, {}),
              Errorf("error creating processor {} in pipeline {}, data type {} is not supported",
                     Quote(n.component_id.String()), Quote(n.pipeline_id.String()), Quote(n.signal.String())));
        });
  }

  Error BuildExporter(const Context& ctx, const Settings& set, Node<DM>& n) {
    auto nt = Derive(set, n);
    if (!nt.ok()) return nt.error();
    return DispatchSignal<DM>(
        n.signal,
        [&](auto t) -> Error {
          using B = typename decltype(t)::type;
          auto e = set.exporter_builder->template Create<B>(ctx, nt->create);
          if (!e.ok()) {
            return cfgmap::AtKey(KeyOf(n, e.error()),
                                 Errorf("failed to create {} exporter for data type {}: {}",
                                        Quote(n.component_id.String()), Quote(n.signal.String()), e.error()));
          }
          TakeConsumer<B>(
              n, *e, {nt->tb->exporter_consumed_items, nt->tb->exporter_consumed_size, nt->create.telemetry.logger});
          return {};
        },
        [&]() -> Error {
          return cfgmap::AtKey(KeyOf(n, {}), Errorf("error creating exporter {} for data type {} is not supported",
                                                    Quote(n.component_id.String()), Quote(n.signal.String())));
        });
  }

  Error BuildConnector(const Context& ctx, const Settings& set, Node<DM>& n) {
    auto nt = Derive(set, n);
    if (!nt.ok()) return nt.error();
    return DispatchSignal<DM>(
        n.rcvr_signal,
        [&](auto out_t) -> Error {
          using Out = typename decltype(out_t)::type;
          std::map<pipeline::ID, consumer::ConsumerPtr<Out>> routes;
          std::vector<consumer::ConsumerPtr<Out>> nexts;
          for (const auto& next : Next(n)) {
            auto c = next->template ConsumerOf<Out>();
            nexts.push_back(c);
            routes[next->pipeline_id] = obsconsumer::New<Out>(
                c, {nt->tb->connector_produced_items, nt->tb->connector_produced_size, nt->create.telemetry.logger},
                {.static_data_point_attributes = {
                     {std::string(attribute::kPipelineIDKey), next->pipeline_id.String()}}});
          }
          auto router = connector::NewRouter<Out>(std::move(routes));
          return DispatchSignal<DM>(
              n.signal,
              [&](auto in_t) -> Error {
                using In = typename decltype(in_t)::type;
                auto conn = set.connector_builder->template Create<In, Out>(ctx, nt->create, router);
                if (!conn.ok()) return cfgmap::AtKey({"connectors", n.component_id.String()}, conn.error());
                n.component = *conn;
                consumer::ConsumerPtr<In> c = *conn;
                if constexpr (std::is_same_v<In, Out>) {
                  bool agg = c->Capabilities().mutates_data;
                  for (size_t i = 0; !agg && i < nexts.size(); ++i) agg = nexts[i]->Capabilities().mutates_data;
                  c = capabilityconsumer::New<In>(c, {.mutates_data = agg});
                }
                c = obsconsumer::New<In>(c, {nt->tb->connector_consumed_items, nt->tb->connector_consumed_size,
                                             nt->create.telemetry.logger});
                n.consumer = refconsumer::New<In>(c);
                return {};
              },
              [] { return Error(); });
        },
        [] { return Error(); });
  }

  void BuildCapabilities(Node<DM>& n) {
    const PipelineNodes<DM>& pn = pipelines_.at(n.pipeline_id);
    bool mutates = pn.fanout->Mutates();
    for (size_t i = 0; !mutates && i < pn.processors.size(); ++i) mutates = pn.processors[i]->Mutates();
    DispatchSignal<DM>(
        n.signal,
        [&](auto t) {
          using B = typename decltype(t)::type;
          auto next = NextConsumers<B>(n).front();
          n.consumer = capabilityconsumer::New<B>(next, {.mutates_data = mutates});
        },
        [] {});
  }

  void BuildFanout(Node<DM>& n) {
    DispatchSignal<DM>(
        n.signal,
        [&](auto t) {
          using B = typename decltype(t)::type;
          n.consumer = fanout::New<B>(NextConsumers<B>(n));
        },
        [] {});
  }

  graph::Directed graph_;
  std::map<pipeline::ID, PipelineNodes<DM>> pipelines_;
  // Held exclusively while a receiver update changes pipelines_, shared by
  // the pipelines page; the control task's own reads need no lock.
  mutable std::shared_mutex pipelines_mu_;
  std::unordered_map<int64_t, std::shared_ptr<const componentstatus::InstanceID>> instance_ids_;
  std::vector<std::shared_ptr<const componentstatus::InstanceID>> retired_instance_ids_;
  component::TelemetrySettings telemetry_;
};

// The graph over the data model in use is compiled once (graph.cc).
extern template class Node<DataModel>;
extern template class Graph<DataModel>;

}  // namespace quarnel::service::pipelinegraph
