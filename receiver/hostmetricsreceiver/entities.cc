/*
 * Builds a host entity event as a logs batch and passes it to the next consumer, first from Start
 * and then from a thread that repeats it. Start, the thread and Shutdown are tied together by one
 * cancellable context: cancelling it ends the thread's sleep and so its loop.
 */
#include "receiver/hostmetricsreceiver/entities.h"

#include "internal/base/thread.h"
#include "pkg/experimentalmetricmetadata/entity_events.h"

namespace quarnel::hostmetricsreceiver {

HostEntitiesReceiver::HostEntitiesReceiver(Config cfg, consumer::ConsumerPtr<tlog::Logs> next,
                                           component::CreateSettings settings)
    : cfg_(std::move(cfg)), next_logs_(std::move(next)), settings_(std::move(settings)) {}

// Destroying a std::thread that is still joinable would terminate the process, so the destructor
// shuts down too.
HostEntitiesReceiver::~HostEntitiesReceiver() { (void)Shutdown(Context::Background()); }

void HostEntitiesReceiver::SendEvent(const Context& ctx) {
  experimentalmetricmetadata::EntityEventsSlice events = experimentalmetricmetadata::NewEntityEventsSlice();
  experimentalmetricmetadata::EntityEvent ev = events.AppendEmpty();
  ev.SetTimestamp(tcommon::Timestamp::FromTime(std::chrono::system_clock::now()));
  experimentalmetricmetadata::EntityStateDetails state = ev.SetEntityState();
  state.SetEntityType("host");
  // With a period of 0 no further event follows, so the event states no interval.
  if (cfg_.metadata_collection_interval.count() != 0) state.SetInterval(cfg_.metadata_collection_interval);
  if (Error err = next_logs_->ConsumeLogs(ctx, events.ConvertAndMoveToLogs())) {
    settings_.telemetry.logger.Error("Error sending entity event to the consumer", {ErrorField(err)});
  }
}

Error HostEntitiesReceiver::Start(const Context& ctx, const std::shared_ptr<component::Host>&) {
  auto [run, cancel] = ctx.WithCancel();
  // Stored before the early returns, so Shutdown can cancel whichever way Start ends.
  cancel_ = cancel;
  if (next_logs_ == nullptr) return {};
  SendEvent(run);
  const std::chrono::nanoseconds period = cfg_.metadata_collection_interval;
  if (period.count() == 0) return {};
  task_ = std::thread([this, run = run, period] {
    NameThisThread("host-entities");
    while (run.Sleep(period)) SendEvent(run);
  });
  return {};
}

// Works before Start and when repeated. The cancel must come before the join, or the join would
// wait for a loop that never ends.
Error HostEntitiesReceiver::Shutdown(const Context&) {
  if (cancel_) cancel_();
  if (task_.joinable()) task_.join();
  return {};
}

}  // namespace quarnel::hostmetricsreceiver
