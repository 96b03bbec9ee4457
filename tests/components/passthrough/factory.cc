/*
 * Connects the passthrough configuration record to the processor. The factory supplies a default
 * Config, and one create template, instantiated for each of the four batch types, turns the
 * decoded record into a Passthrough in front of the next consumer. A record of another type ends
 * in an error before any processor is built.
 */
#include "tests/components/passthrough/factory.h"

#include "tests/components/passthrough/passthrough.h"

namespace quarnel::passthrough {

// The static is built on the first call, so callers do not depend on the initialization order of
// other files, and the reference stays valid afterwards.
const component::Type& ComponentType() {
  static const component::Type type = component::MustNewType("passthrough");
  return type;
}

namespace {

// One create function for every signal. The factory hands over its own
// default configuration, decoded, so another record is a programming error.
template <class B>
Result<std::shared_ptr<processor::Processor<B>>> Create(const Context&, const component::CreateSettings& set,
                                                        component::ConfigPtr cfg, consumer::ConsumerPtr<B> next) {
  const Config* rc = component::RecordOf<Config>(cfg);
  if (rc == nullptr) return Error::New("configuration is not a passthrough configuration record");
  // Passthrough copies the record, so it does not rely on cfg staying alive.
  return std::shared_ptr<processor::Processor<B>>(std::make_shared<Passthrough<B>>(*rc, set, std::move(next)));
}

}  // namespace

std::shared_ptr<xprocessor::Factory> NewFactory() {
  return xprocessor::NewFactory(ComponentType(), {[] { return component::NewConfig(Config{}); }},
                                {
                                    .traces = {Create<ttrace::Traces>, component::StabilityLevel::Beta},
                                    .metrics = {Create<tmetric::Metrics>, component::StabilityLevel::Beta},
                                    .logs = {Create<tlog::Logs>, component::StabilityLevel::Beta},
                                    .profiles = {Create<tprofile::Profiles>, component::StabilityLevel::Development},
                                });
}

}  // namespace quarnel::passthrough
