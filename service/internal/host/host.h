// The part of the service's host that pipeline components and extensions
// reach: the running extensions and the status reporter. HostWrapper is the
// host one component instance receives: its status reports are attributed
// to that instance.
#pragma once

#include <functional>
#include <map>
#include <memory>

#include "component/component.h"
#include "component/componentstatus/status.h"
#include "service/internal/status/status.h"

namespace quarnel::service::host {

class Host : public component::Host {
 public:
  using ExtensionsFunc = std::function<component::Extensions()>;
  Host(std::shared_ptr<status::Reporter> reporter, ExtensionsFunc extensions = {})
      : reporter_(std::move(reporter)), extensions_(std::move(extensions)) {}

  component::Extensions GetExtensions() const override {
    return extensions_ ? extensions_() : component::Extensions{};
  }
  const std::shared_ptr<status::Reporter>& Reporter() const { return reporter_; }

 private:
  std::shared_ptr<status::Reporter> reporter_;
  ExtensionsFunc extensions_;
};

class HostWrapper final : public component::Host, public componentstatus::Reporter {
 public:
  // The reporter tells instances apart by the address of their InstanceID:
  // the wrapper keeps the very object its owner reports with.
  HostWrapper(std::shared_ptr<component::Host> host, std::shared_ptr<status::Reporter> reporter,
              std::shared_ptr<const componentstatus::InstanceID> instance)
      : host_(std::move(host)), reporter_(std::move(reporter)), instance_(std::move(instance)) {}

  component::Extensions GetExtensions() const override {
    return host_->GetExtensions();
  }
  void Report(const componentstatus::Event& ev) override { reporter_->ReportStatus(*instance_, ev); }
  const componentstatus::InstanceID& InstanceID() const { return *instance_; }

 private:
  std::shared_ptr<component::Host> host_;
  std::shared_ptr<status::Reporter> reporter_;
  std::shared_ptr<const componentstatus::InstanceID> instance_;
};

}  // namespace quarnel::service::host
