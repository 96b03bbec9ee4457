// The service's host: what components and extensions reach of the running
// service (extensions, factories, exporters, module references, status
// reporting). HostWrapper is the host one component instance receives: its
// status reports are attributed to that instance.
//
// The host cannot name the graph or the extensions manager (both include
// this header), so it reaches them through the two hooks the service sets.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "component/component.h"
#include "component/componentstatus/status.h"
#include "service/internal/builders/builders.h"
#include "service/internal/status/status.h"
#include "service/internal/zpages/serve.h"

namespace quarnel::service::host {

struct ModuleInfo {
  std::string builder_ref{};
};

// Per kind, the module that provides each component type.
struct ModuleInfos {
  std::map<component::Type, ModuleInfo> receiver{};
  std::map<component::Type, ModuleInfo> processor{};
  std::map<component::Type, ModuleInfo> exporter{};
  std::map<component::Type, ModuleInfo> extension{};
  std::map<component::Type, ModuleInfo> connector{};
};

// Signal name ("traces", "metrics", "logs", "profiles") → exporter ID →
// the running exporter.
using ExportersBySignal = std::map<std::string, std::map<component::ID, std::shared_ptr<component::Component>>>;

// Capabilities a component may test its host for (dynamic_cast); a host
// without one of them simply lacks it.
namespace hostcapabilities {
class ComponentFactory {
 public:
  virtual ~ComponentFactory() = default;
  virtual std::shared_ptr<component::Factory> GetFactory(const component::Kind& kind,
                                                         const component::Type& type) const = 0;
};
class ExposeExporters {
 public:
  virtual ~ExposeExporters() = default;
  virtual ExportersBySignal GetExporters() const = 0;
};
class ModuleInfo {
 public:
  virtual ~ModuleInfo() = default;
  virtual ModuleInfos GetModuleInfos() const = 0;
};
// Registers the service, pipelines, extensions and feature gates pages on
// a component's multiplexer under the prefix; opens no port itself.
class ZPages {
 public:
  virtual ~ZPages() = default;
  virtual void RegisterZPages(zpages::Mux& mux, std::string_view prefix) const = 0;
};
}  // namespace hostcapabilities

class Host : public component::Host,
             public hostcapabilities::ComponentFactory,
             public hostcapabilities::ExposeExporters,
             public hostcapabilities::ModuleInfo,
             public hostcapabilities::ZPages {
 public:
  using ExtensionsFunc = std::function<component::Extensions()>;
  using NotifyFunc = std::function<void(const componentstatus::InstanceID&, const componentstatus::Event&)>;
  using ExportersFunc = std::function<ExportersBySignal()>;

  Host() = default;
  explicit Host(std::shared_ptr<status::Reporter> reporter, ExtensionsFunc extensions = {})
      : reporter(std::move(reporter)), extensions(std::move(extensions)) {}

  component::Extensions GetExtensions() const override { return extensions ? extensions() : component::Extensions{}; }

  // The factory of that kind and type from the builder of the kind; null for
  // any other kind or an unknown type.
  std::shared_ptr<component::Factory> GetFactory(const component::Kind& kind,
                                                 const component::Type& type) const override {
    const std::string& k = kind.String();
    if (k == "Receiver") return receivers ? receivers->Factory(type) : nullptr;
    if (k == "Processor") return processors ? processors->Factory(type) : nullptr;
    if (k == "Exporter") return exporters ? exporters->Factory(type) : nullptr;
    if (k == "Connector") return connectors ? connectors->Factory(type) : nullptr;
    if (k == "Extension") return extension_builder ? extension_builder->Factory(type) : nullptr;
    return nullptr;
  }

  ExportersBySignal GetExporters() const override {
    if (exporters_of_graph) return exporters_of_graph();
    return {{"traces", {}}, {"metrics", {}}, {"logs", {}}, {"profiles", {}}};
  }

  ModuleInfos GetModuleInfos() const override { return module_infos; }

  // Called by the status reporter, under its lock, for every accepted
  // change: the status-watching extensions hear of it, and a fatal error is
  // handed to the run loop. The hand-over never waits (it is a queue the
  // loop drains), so a fatal error reported while the loop is busy starting
  // or stopping the service cannot hold the reporter's lock.
  void NotifyComponentStatusChange(const componentstatus::InstanceID& source, const componentstatus::Event& ev) const {
    if (notify_extensions) notify_extensions(source, ev);
    if (ev.Status() == componentstatus::Status::StatusFatalError && async_errors) async_errors->Put(ev.Err());
  }

  const std::shared_ptr<status::Reporter>& Reporter() const { return reporter; }

  std::shared_ptr<status::FatalErrors> async_errors;
  std::shared_ptr<builders::ReceiverBuilder> receivers;
  std::shared_ptr<builders::ProcessorBuilder> processors;
  std::shared_ptr<builders::ExporterBuilder> exporters;
  std::shared_ptr<builders::ConnectorBuilder> connectors;
  std::shared_ptr<builders::Extension> extension_builder;
  ModuleInfos module_infos;
  component::BuildInfo build_info;
  std::shared_ptr<status::Reporter> reporter = status::NewNopReporter();
  ExtensionsFunc extensions;         // the extensions manager's instances
  NotifyFunc notify_extensions;      // the extensions manager's status notice
  ExportersFunc exporters_of_graph;  // the pipeline graph's exporters
  // The pipeline graph's and the extensions manager's pages.
  std::shared_ptr<zpages::PageSources> pages = std::make_shared<zpages::PageSources>();

  void RegisterZPages(zpages::Mux& mux, std::string_view prefix) const override {
    zpages::RegisterPages(mux, prefix, build_info, pages);
  }
};

class HostWrapper final : public component::Host,
                          public componentstatus::Reporter,
                          public hostcapabilities::ComponentFactory,
                          public hostcapabilities::ExposeExporters,
                          public hostcapabilities::ModuleInfo,
                          public hostcapabilities::ZPages {
 public:
  // The reporter tells instances apart by the address of their InstanceID:
  // the wrapper keeps the very object its owner reports with.
  HostWrapper(std::shared_ptr<host::Host> host, std::shared_ptr<status::Reporter> reporter,
              std::shared_ptr<const componentstatus::InstanceID> instance)
      : host_(std::move(host)), reporter_(std::move(reporter)), instance_(std::move(instance)) {}

  component::Extensions GetExtensions() const override { return host_->GetExtensions(); }
  std::shared_ptr<component::Factory> GetFactory(const component::Kind& kind,
                                                 const component::Type& type) const override {
    return host_->GetFactory(kind, type);
  }
  ExportersBySignal GetExporters() const override { return host_->GetExporters(); }
  ModuleInfos GetModuleInfos() const override { return host_->GetModuleInfos(); }
  void RegisterZPages(zpages::Mux& mux, std::string_view prefix) const override { host_->RegisterZPages(mux, prefix); }
  void NotifyComponentStatusChange(const componentstatus::InstanceID& source, const componentstatus::Event& ev) const {
    host_->NotifyComponentStatusChange(source, ev);
  }
  void Report(const componentstatus::Event& ev) override { reporter_->ReportStatus(*instance_, ev); }
  const componentstatus::InstanceID& InstanceID() const { return *instance_; }

 private:
  std::shared_ptr<host::Host> host_;
  std::shared_ptr<status::Reporter> reporter_;
  std::shared_ptr<const componentstatus::InstanceID> instance_;
};

}  // namespace quarnel::service::host
