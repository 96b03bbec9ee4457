// The logs side of the host metrics receiver: one host entity state event
// at Start (on the caller's thread), then one every
// metadata_collection_interval from the receiver's own task; 0 sends only
// the first. Consumer errors are logged ("Error sending entity event to the
// consumer") and dropped. Shutdown cancels the task and waits for it, so
// no event is sent after Shutdown returns.
#pragma once

#include <memory>
#include <thread>

#include "component/component.h"
#include "component/settings.h"
#include "consumer/consumer.h"
#include "receiver/hostmetricsreceiver/config.h"

namespace quarnel::hostmetricsreceiver {

class HostEntitiesReceiver final : public component::Component {
 public:
  HostEntitiesReceiver(Config cfg, consumer::ConsumerPtr<tlog::Logs> next, component::CreateSettings settings);
  ~HostEntitiesReceiver() override;

  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override;
  Error Shutdown(const Context& ctx) override;

 private:
  void SendEvent(const Context& ctx);

  Config cfg_;
  consumer::ConsumerPtr<tlog::Logs> next_logs_;
  Context::CancelFunc cancel_;
  component::CreateSettings settings_;
  std::thread task_;
};

}  // namespace quarnel::hostmetricsreceiver
