/*
 * Builds the receiver factory whose four signal entries are instances of one template, Create.
 * Each creation looks up the shared receiver by its configuration, makes it when there is none
 * yet, registers the signal's consumer on it and returns the shared wrapper. Pipelines of
 * different signals over one configuration therefore end up on a single receiver, held in a map
 * that lives as long as the process.
 */
#include "receiver/otlpreceiver/factory.h"

#include "internal/sharedcomponent/sharedcomponent.h"
#include "receiver/otlpreceiver/otlp.h"

namespace quarnel::otlpreceiver {

const component::Type& ComponentType() {
  static const component::Type type = component::MustNewType("otlp");
  return type;
}

namespace {

// Instances by configuration: the key owns the configuration, so an entry
// is never found again through a reused address.
using Receivers = sharedcomponent::Map<std::shared_ptr<const component::Config>, OtlpReceiver>;

Receivers& SharedReceivers() {
  static Receivers* receivers = new Receivers();  // never destroyed: used until the process ends
  return *receivers;
}

// One instantiation keeps one branch, so next is moved once. A batch type outside these four would
// compile to an empty body, so a new signal needs its own line here.
template <class B>
void Register(OtlpReceiver& r, consumer::ConsumerPtr<B> next) {
  if constexpr (std::is_same_v<B, ttrace::Traces>) r.RegisterTraceConsumer(std::move(next));
  if constexpr (std::is_same_v<B, tmetric::Metrics>) r.RegisterMetricsConsumer(std::move(next));
  if constexpr (std::is_same_v<B, tlog::Logs>) r.RegisterLogsConsumer(std::move(next));
  if constexpr (std::is_same_v<B, tprofile::Profiles>) r.RegisterProfilesConsumer(std::move(next));
}

template <class B>
Result<std::shared_ptr<component::Component>> Create(const Context&, const component::CreateSettings& set,
                                                     component::ConfigPtr cfg, consumer::ConsumerPtr<B> next) {
  component::CreateSettings own = set;
  // Checked ahead of the lookup, so a foreign configuration never reaches OtlpReceiver::New or the
  // map.
  if (component::RecordOf<Config>(cfg) == nullptr) {
    return Error::New("configuration is not an OTLP receiver configuration record");
  }
  Result<std::shared_ptr<sharedcomponent::Component<OtlpReceiver>>> shared = SharedReceivers().LoadOrStore(
      cfg, [&]() -> Result<std::shared_ptr<OtlpReceiver>> { return OtlpReceiver::New(cfg, own); });
  if (!shared.ok()) return shared.error();
  // A failed build has returned by now, so the consumer is registered only on a receiver that
  // exists.
  Register<B>(*(*shared)->Unwrap(), std::move(next));
  return std::shared_ptr<component::Component>(*shared);
}

}  // namespace

std::shared_ptr<xreceiver::Factory> NewFactory() {
  return xreceiver::NewFactory(ComponentType(), {[] { return component::NewConfig(DefaultConfig()); }},
                               {
                                   .traces = {Create<ttrace::Traces>, component::StabilityLevel::Stable},
                                   .metrics = {Create<tmetric::Metrics>, component::StabilityLevel::Stable},
                                   .logs = {Create<tlog::Logs>, component::StabilityLevel::Stable},
                                   .profiles = {Create<tprofile::Profiles>, component::StabilityLevel::Alpha},
                               });
}

}  // namespace quarnel::otlpreceiver
