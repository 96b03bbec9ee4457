/*
 * Builds the test components and the factories that create them. TestFactories wires one factory
 * per component kind to the Create templates, which check the configuration's type and copy what
 * they need into a new component. Receivers and exporters report their lifecycle through Record,
 * so a test can follow a child process by reading a file; processors pass data on without
 * recording anything.
 */
#include "tessark/testdata/test_components.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "component/componentstatus/status.h"
#include "component/config.h"
#include "components/telemetry.h"
#include "consumer/tdatabatch/tdatabatch.h"

namespace quarnel::tessark::testing {
namespace {

// Emits no telemetry: its configuration only steers how Start behaves, whether by refusing,
// delaying or reporting a fatal error afterwards.
class TestReceiver final : public component::Component {
 public:
  TestReceiver(component::ID id, ReceiverConfig cfg) : id_(std::move(id)), cfg_(std::move(cfg)) {}
  Error Start(const Context&, const std::shared_ptr<component::Host>& host) override {
    // The refusal comes before any Record call, so a receiver that refuses to start leaves no
    // start line in the file.
    if (cfg_.fail_start) return Errorf("receiver {} refused to start", id_.String());
    if (cfg_.start_delay_ms > 0) {
      // Written before the wait so that a test can tell that Start is in progress. With
      // start_delay_ms = 200, "starting receiver testrcv/a" appears first and "start receiver
      // testrcv/a endpoint=localhost:1" at least 200 ms later.
      Record("starting receiver " + id_.String());
      std::this_thread::sleep_for(std::chrono::milliseconds(cfg_.start_delay_ms));
    }
    Record("start receiver " + id_.String() + " endpoint=" + cfg_.endpoint);
    if (cfg_.fatal_after_start) {
      // Reporting from a separate thread lets Start return without waiting for ReportStatus. The
      // lambda holds its own copies of the host pointer and the id, so it uses no member of the
      // receiver.
      fatal_ = std::jthread([host, id = id_] {
        componentstatus::ReportStatus(
            host.get(), componentstatus::NewFatalErrorEvent(Errorf("receiver {} lost its port", id.String())));
      });
    }
    return {};
  }
  Error Shutdown(const Context&) override {
    // Joining first means the fatal report has been delivered before the shutdown line is written.
    // The thread is joinable only if fatal_after_start was set.
    if (fatal_.joinable()) fatal_.join();
    Record("shutdown receiver " + id_.String());
    return {};
  }

 private:
  component::ID id_;
  ReceiverConfig cfg_;
  std::jthread fatal_;
};

// Accepts and drops each batch with success; only its start and shutdown are observable.
template <class B>
class TestExporter final : public exporter::Exporter<B> {
 public:
  TestExporter(component::ID id, ExporterConfig cfg) : id_(std::move(id)), cfg_(std::move(cfg)) {}
  consumer::Capabilities Capabilities() const override { return {}; }
  Error Consume(const Context&, B) override { return {}; }
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override {
    Record("start exporter " + id_.String());
    return {};
  }
  Error Shutdown(const Context&) override {
    // The wait precedes the record, so the shutdown line marks the end of a slow shutdown, not its
    // beginning. Zero or a negative value skips the wait.
    if (cfg_.shutdown_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(cfg_.shutdown_delay_ms));
    Record("shutdown exporter " + id_.String());
    return {};
  }

 private:
  component::ID id_;
  ExporterConfig cfg_;
};

template <class B>
class TestProcessor final : public processor::Processor<B> {
 public:
  explicit TestProcessor(consumer::ConsumerPtr<B> next) : next_(std::move(next)) {}
  consumer::Capabilities Capabilities() const override { return {}; }
  // The batch is moved on unchanged, and the next consumer's error goes back to the caller as it
  // is.
  Error Consume(const Context& ctx, B b) override { return next_->Consume(ctx, std::move(b)); }
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return {}; }
  Error Shutdown(const Context&) override { return {}; }

 private:
  consumer::ConsumerPtr<B> next_;
};

struct ProcessorConfig {
  std::string label{};
  static cfgmap::FieldList<ProcessorConfig> Fields() { return {cfgmap::Field("label", &ProcessorConfig::label)}; }
};

// Instantiated once per signal type. The consumer parameter is unnamed because the receiver never
// sends anything downstream.
template <class B>
Result<std::shared_ptr<component::Component>> CreateReceiver(const Context&, const component::CreateSettings& set,
                                                             component::ConfigPtr cfg, consumer::ConsumerPtr<B>) {
  const ReceiverConfig* rc = component::RecordOf<ReceiverConfig>(cfg);
  // RecordOf gives null when the configuration cannot be read as a ReceiverConfig; the check must
  // precede the dereference below.
  if (rc == nullptr) return Error::New("not a test receiver configuration");
  return std::shared_ptr<component::Component>(std::make_shared<TestReceiver>(set.id, *rc));
}

template <class B>
Result<std::shared_ptr<exporter::Exporter<B>>> CreateExporter(const Context&, const component::CreateSettings& set,
                                                              component::ConfigPtr cfg) {
  const ExporterConfig* ec = component::RecordOf<ExporterConfig>(cfg);
  if (ec == nullptr) return Error::New("not a test exporter configuration");
  return std::shared_ptr<exporter::Exporter<B>>(std::make_shared<TestExporter<B>>(set.id, *ec));
}

template <class B>
Result<std::shared_ptr<processor::Processor<B>>> CreateProcessor(const Context&, const component::CreateSettings&,
                                                                 component::ConfigPtr, consumer::ConsumerPtr<B> next) {
  return std::shared_ptr<processor::Processor<B>>(std::make_shared<TestProcessor<B>>(std::move(next)));
}

}  // namespace

// Opens, appends and closes for each line, so the text has left the stdio buffer when the call
// returns and another process can read it. The mutex orders threads of this process only. If the
// file cannot be opened, the line is dropped silently.
void Record(const std::string& line) {
  static std::mutex mu;
  // Read on every call, not cached, so the variable's current value decides where each line goes.
  const char* path = std::getenv("TESSARK_TEST_RECORD");
  if (path == nullptr) return;
  std::lock_guard lock(mu);
  if (std::FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

Result<Factories> TestFactories() {
  using component::StabilityLevel;
  // The same template serves all three signals. Logs are declared Alpha where the others are Beta,
  // so the stability levels differ within one factory.
  auto rcv = xreceiver::NewFactory(component::MustNewType("testrcv"),
                                   {[] { return component::NewConfig(ReceiverConfig{}); }},
                                   {.traces = {CreateReceiver<ttrace::Traces>, StabilityLevel::Beta},
                                    .metrics = {CreateReceiver<tmetric::Metrics>, StabilityLevel::Beta},
                                    .logs = {CreateReceiver<tlog::Logs>, StabilityLevel::Alpha},
                                    .deprecated_type_alias = component::MustNewType("oldrcv")});
  auto exp = exporter::NewFactory(component::MustNewType("testexp"),
                                  {[] { return component::NewConfig(ExporterConfig{}); }},
                                  {.traces = {CreateExporter<ttrace::Traces>, StabilityLevel::Stable},
                                   .metrics = {CreateExporter<tmetric::Metrics>, StabilityLevel::Stable},
                                   .logs = {CreateExporter<tlog::Logs>, StabilityLevel::Stable}});
  auto proc = processor::NewFactory(component::MustNewType("testproc"),
                                    {[] { return component::NewConfig(ProcessorConfig{}); }},
                                    {.traces = {CreateProcessor<ttrace::Traces>, StabilityLevel::Beta},
                                     .metrics = {CreateProcessor<tmetric::Metrics>, StabilityLevel::Beta},
                                     .logs = {CreateProcessor<tlog::Logs>, StabilityLevel::Beta}});
  // The empty last argument supplies no create functions: the type can be named in a configuration
  // but connects no pair of signals.
  auto conn = connector::NewFactory(component::MustNewType("testconn"),
                                    {[] { return component::NewConfig(component::NoSettings{}); }}, {});
  Result<component::factory::Factories> t = component::factory::MakeFactories({
      .receivers = {rcv},
      .processors = {proc},
      .exporters = {exp},
      .extensions = {},
      .connectors = {conn},
  });
  if (!t.ok()) return t.error();
  Factories f;
  // Only the base part of Factories is assigned; the members set below belong to the result being
  // built. This must come before MakeModulesMap, which reads f.receivers.
  static_cast<component::factory::Factories&>(f) = std::move(*t);
  f.telemetry = components::NewTelemetryFactory();
  f.receiver_modules = MakeModulesMap(f.receivers, {{component::MustNewType("testrcv"), "tests/testrcv v0.0.1"}});
  f.exporter_modules = {{component::MustNewType("testexp"), "tests/testexp v0.0.1"}};
  return f;
}

}  // namespace quarnel::tessark::testing
