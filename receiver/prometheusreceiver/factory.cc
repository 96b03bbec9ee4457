/*
 * Builds Prometheus receivers from their configuration record and describes them to the component
 * table. NewFactory registers the feature gates before it makes the factory, whose create function
 * is CreateMetrics.
 */
#include "receiver/prometheusreceiver/factory.h"

#include "receiver/prometheusreceiver/receiver.h"
#include "receiver/prometheusreceiver/translate.h"

namespace quarnel::prometheusreceiver {

namespace {

Result<std::shared_ptr<component::Component>> CreateMetrics(const Context&, const component::CreateSettings& set,
                                                            component::ConfigPtr cfg,
                                                            consumer::ConsumerPtr<tmetric::Metrics> next) {
  const Config* c = component::RecordOf<Config>(cfg);
  if (c == nullptr) return Error::New("configuration is not a Prometheus receiver configuration record");
  // Logged before the receiver is built, so the warnings appear even when New fails.
  ConfigWarnings(set.telemetry.logger, *c);
  Result<std::shared_ptr<PrometheusReceiver>> r = PrometheusReceiver::New(*c, std::move(next), set);
  if (!r.ok()) return r.error();
  return std::shared_ptr<component::Component>(*r);
}

}  // namespace

// The first two results are dropped because the calls are made for their registering effect alone.
void RegisterGates() {
  (void)EnableCreatedTimestampZeroIngestionGate();
  (void)IgnoreScopeInfoMetricGate();
  RegisterTranslatorGates();
}

std::shared_ptr<xreceiver::Factory> NewFactory() {
  RegisterGates();
  return xreceiver::NewFactory(component::MustNewType(kType), {[] { return component::NewConfig(Config{}); }},
                               {.metrics = {CreateMetrics, component::StabilityLevel::Beta}});
}

}  // namespace quarnel::prometheusreceiver
