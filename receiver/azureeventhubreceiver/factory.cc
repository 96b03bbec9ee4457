/*
 * Builds the receiver's factory, whose three creators share one map from configuration to receiver
 * instance. The first pipeline that names a configuration creates the instance for its own signal;
 * a later pipeline of another signal gets an error. Each creator sets its signal's next consumer
 * on the instance before handing it out.
 */
#include "receiver/azureeventhubreceiver/factory.h"

#include "internal/sharedcomponent/sharedcomponent.h"
#include "receiver/azureeventhubreceiver/config.h"
#include "receiver/azureeventhubreceiver/eventhubreceiver.h"
#include "receiver/azureeventhubreceiver/internal/amqp_hub.h"

namespace quarnel::azureeventhubreceiver {

namespace {

using Receivers = sharedcomponent::Map<std::shared_ptr<const component::Config>, EventHubReceiver>;

// Any type but logs and metrics counts as traces, so a further batch type needs its own branch
// here.
template <class B>
constexpr Signal SignalOf() {
  if constexpr (std::is_same_v<B, tlog::Logs>) return Signal::Logs;
  if constexpr (std::is_same_v<B, tmetric::Metrics>) return Signal::Metrics;
  return Signal::Traces;
}

template <class B>
auto Creator(std::shared_ptr<Receivers> receivers, HubClientFactory hubs, HandlerTimings timings) {
  return [receivers, hubs, timings](const Context&, const component::CreateSettings& set, component::ConfigPtr cfg,
                                    consumer::ConsumerPtr<B> next) -> Result<std::shared_ptr<component::Component>> {
    const Config* c = component::RecordOf<Config>(cfg);
    if (c == nullptr) return Error::New("failed to cast configuration to azure event hub config");
    constexpr Signal kSignal = SignalOf<B>();
    // The lambda creates the instance for a configuration that has none yet, so kSignal may differ
    // from the signal of an instance already stored.
    Result<std::shared_ptr<sharedcomponent::Component<EventHubReceiver>>> shared = receivers->LoadOrStore(
        cfg, [&]() { return EventHubReceiver::New(kSignal, *c, set, hubs, timings); });
    if (!shared.ok()) return shared.error();
    EventHubReceiver& r = *(*shared)->Unwrap();
    // One instance reads the hub once, for one signal: a second signal
    // would get nothing.
    if (r.ServedSignal() != kSignal) {
      return Errorf(
          "receiver {} serves a {} pipeline and cannot serve a {} pipeline too; configure one receiver per "
          "signal",
          Quote(set.id.String()), SignalName(r.ServedSignal()), SignalName(kSignal));
    }
    // The branches not taken have to be discarded at compile time: next has the consumer type for
    // B, which the other setters do not take.
    if constexpr (kSignal == Signal::Logs) r.SetNextLogs(std::move(next));
    if constexpr (kSignal == Signal::Metrics) r.SetNextMetrics(std::move(next));
    if constexpr (kSignal == Signal::Traces) r.SetNextTraces(std::move(next));
    return std::shared_ptr<component::Component>(*shared);
  };
}

}  // namespace

std::shared_ptr<xreceiver::Factory> NewFactory() { return NewFactory(AmqpHubClients()); }

std::shared_ptr<xreceiver::Factory> NewFactory(HubClientFactory hubs, HandlerTimings timings) {
  // One map for all three creators. With a map each, a configuration used for two signals would
  // get two instances, and the check on the served signal could not catch it.
  auto receivers = std::make_shared<Receivers>();
  return xreceiver::NewFactory(
      component::MustNewType("azure_event_hub"), {[] { return component::NewConfig(Config{}); }},
      {
          .traces = {Creator<ttrace::Traces>(receivers, hubs, timings), component::StabilityLevel::Beta},
          .metrics = {Creator<tmetric::Metrics>(receivers, hubs, timings), component::StabilityLevel::Beta},
          .logs = {Creator<tlog::Logs>(receivers, hubs, timings), component::StabilityLevel::Beta},
          .deprecated_type_alias = component::MustNewType("azureeventhub"),
      });
}

}  // namespace quarnel::azureeventhubreceiver
