/*
 * Exercises the processor from YAML to consumed batches, with a fake counting detector so that the
 * pipeline tests need no real cloud. Env holds the fake, a factory that knows just that detector,
 * and creation settings; Configure turns YAML into a config and Create picks the factory method
 * for a signal. Start has to run before Consume because it performs the detection whose result is
 * added to the resources. Separate tests cover the config rules, the Dynatrace file detector and
 * the deprecation warning.
 */
#include "processor/resourcedetectionprocessor/factory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "components/components.h"
#include "consumer/tdatabatch/tdatabatch.h"
#include "internal/base/log.h"
#include "processor/resourcedetectionprocessor/internal/dynatrace/dynatrace.h"
#include "service/internal/testutil/configure.h"

namespace quarnel::resourcedetectionprocessor {
namespace {

using namespace std::chrono_literals;

Result<component::ConfigPtr> Configure(std::shared_ptr<xprocessor::Factory> f, std::string_view yaml) {
  return service::testutil::Configure(std::move(f), yaml);
}

TEST(ResourceDetectionConfig, DefaultsDecodingAndValidation) {
  auto f = NewFactory();
  EXPECT_EQ(f->Type(), component::MustNewType("resource_detection"));
  EXPECT_EQ(f->TracesStability(), component::StabilityLevel::Beta);
  EXPECT_EQ(f->ProfilesStability(), component::StabilityLevel::Development);
  Result<component::factory::Factories> table = components::Components();
  ASSERT_TRUE(table.ok()) << table.error().Message();
  EXPECT_EQ(table->processors.count(ComponentType()), 1u);

  // Empty YAML leaves the defaults in place, and these must pass validation themselves: retry is
  // enabled, but the 5 s timeout bounds it.
  Result<component::ConfigPtr> def = Configure(f, "");
  ASSERT_TRUE(def.ok()) << def.error().Message();
  const Config* c = component::RecordOf<Config>(*def);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->detectors, std::vector<std::string>{"env"});
  EXPECT_TRUE(c->override);
  EXPECT_EQ(c->client_config.timeout, 5s);
  EXPECT_TRUE(c->retry.enabled);
  EXPECT_EQ(c->retry.initial_interval, 1s);
  EXPECT_EQ(c->retry.max_interval, 30s);

  Result<component::ConfigPtr> set = Configure(f,
                                               "detectors: [' env ', dynatrace]\noverride: false\n"
                                               "refresh_interval: 1m\ntimeout: 2s\n");
  ASSERT_TRUE(set.ok()) << set.error().Message();
  c = component::RecordOf<Config>(*set);
  // Decoding keeps the blanks around ' env ' and validation accepts them, so code that reads
  // detectors cannot count on trimmed names.
  EXPECT_EQ(c->detectors, (std::vector<std::string>{" env ", "dynatrace"}));
  EXPECT_FALSE(c->override);
  EXPECT_EQ(c->refresh_interval, 1min);
  EXPECT_EQ(c->client_config.timeout, 2s);

  // Retry is on by default, so a timeout of 0 removes the one bound the defaults have and is
  // refused. A max_elapsed_time of 60 s is enough to make the same timeout valid again.
  Result<component::ConfigPtr> unbounded = Configure(f, "timeout: 0s\n");
  ASSERT_FALSE(unbounded.ok());
  EXPECT_EQ(unbounded.error().Message(),
            "retry.enabled requires either timeout > 0 or retry.max_elapsed_time > 0 to bound detection");
  EXPECT_TRUE(Configure(f, "timeout: 0s\nretry: {max_elapsed_time: 60s}\n").ok());
}

using tdatabatch::Resources;

// A detector finding host.name = detected and os.type = linux, counting its runs.
struct Counting final : internal::Detector {
  std::atomic<int> runs{0};
  Result<internal::Detected> Detect(const Context&) override {
    ++runs;
    internal::Detected d;
    d.resource->Attributes().PutStr("host.name", "detected");
    d.resource->Attributes().PutStr("os.type", "linux");
    d.schema_url = "https://opentelemetry.io/schemas/1.40.0";
    return d;
  }
};

// The member order matters: the factory's lambda copies detector, which must therefore be
// initialised first. The lambda returns that same object at each creation, so runs adds up over
// all processors made from one Env.
struct Env {
  std::shared_ptr<Counting> detector = std::make_shared<Counting>();
  std::shared_ptr<xprocessor::Factory> factory = NewFactoryWithDetectors(
      {{"counting",
        [d = detector](const component::CreateSettings&, const internal::DetectorConfig&, bool)
            -> Result<std::shared_ptr<internal::Detector>> { return std::shared_ptr<internal::Detector>(d); }}});
  component::CreateSettings set = [] {
    component::CreateSettings s;
    s.id = component::MustNewID("resource_detection");
    return s;
  }();
};

template <class B>
class ResourceDetectionTest : public ::testing::Test {};
using Signals = ::testing::Types<tlog::Logs, tmetric::Metrics, ttrace::Traces, tprofile::Profiles>;
TYPED_TEST_SUITE(ResourceDetectionTest, Signals);

template <class B>
Result<std::shared_ptr<processor::Processor<B>>> Create(Env& env, const component::ConfigPtr& cfg,
                                                        consumer::ConsumerPtr<B> sink) {
  const Context ctx = Context::Background();
  // if constexpr drops the branches for the other signals at compile time; with a plain if they
  // would have to compile too, though their sink type does not match the factory method.
  if constexpr (std::is_same_v<B, tlog::Logs>) return env.factory->CreateLogs(ctx, env.set, cfg, sink);
  if constexpr (std::is_same_v<B, tmetric::Metrics>) return env.factory->CreateMetrics(ctx, env.set, cfg, sink);
  if constexpr (std::is_same_v<B, ttrace::Traces>) return env.factory->CreateTraces(ctx, env.set, cfg, sink);
  if constexpr (std::is_same_v<B, tprofile::Profiles>) return env.factory->CreateProfiles(ctx, env.set, cfg, sink);
}

TYPED_TEST(ResourceDetectionTest, EveryResourceGetsTheSnapshot) {
  Env env;
  // Both rounds use the same Env, so the factory must honour each config's override and not keep
  // the setting of the first.
  for (bool override : {false, true}) {
    Result<component::ConfigPtr> cfg = Configure(
        env.factory, std::string("detectors: [counting]\noverride: ") + (override ? "true" : "false"));
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    std::vector<TypeParam> got;
    auto sink = consumer::NewConsumer<TypeParam>([&](const Context&, TypeParam b) {
      got.push_back(b);
      return Error();
    });
    auto p = Create<TypeParam>(env, *cfg, *sink);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    EXPECT_TRUE((*p)->Capabilities().mutates_data);
    ASSERT_FALSE((*p)->Start(Context::Background(), nullptr));
    TypeParam b = consumer::BatchTraits<TypeParam>::New();
    // The first resource collides with the detector on host.name and has its own schema URL; the
    // second is blank and shows what is added when nothing is in the way.
    auto first = Resources(b).AppendEmpty();
    first.Resource().Attributes().PutStr("host.name", "own");
    first.SetSchemaUrl("https://own");
    Resources(b).AppendEmpty();  // no attributes, no schema URL
    ASSERT_TRUE((*p)->Consume(Context::Background(), b).ok());
    ASSERT_EQ(got.size(), 1u);
    auto rs = Resources(got[0]);
    // override decides just the colliding key: host.name becomes "detected" with true and stays
    // "own" with false, while os.type is added either way.
    EXPECT_EQ(rs.At(0).Resource().Attributes().Get("host.name").first.Str(), override ? "detected" : "own");
    EXPECT_EQ(rs.At(0).Resource().Attributes().Get("os.type").first.Str(), "linux");
    // An existing schema URL is kept even when override is true; the detector's URL fills in where
    // there is none, as for the second resource.
    EXPECT_EQ(rs.At(0).SchemaUrl(), "https://own");
    EXPECT_EQ(rs.At(1).Resource().Attributes().Len(), 2);
    EXPECT_EQ(rs.At(1).SchemaUrl(), "https://opentelemetry.io/schemas/1.40.0");
    ASSERT_FALSE((*p)->Shutdown(Context::Background()));
  }
}

// Logs and traces are created from one factory and one config, yet the second Start does not reuse
// the first one's result: each adds a run, giving 2.
TEST(ResourceDetection, PipelinesShareOneProviderAndStartsDetect) {
  Env env;
  Result<component::ConfigPtr> cfg = Configure(env.factory, "detectors: [counting]");
  ASSERT_TRUE(cfg.ok());
  auto log_sink = consumer::NewLogs([](const Context&, tlog::Logs) { return Error(); });
  auto trace_sink = consumer::NewTraces([](const Context&, ttrace::Traces) { return Error(); });
  auto logs = Create<tlog::Logs>(env, *cfg, *log_sink);
  auto traces = Create<ttrace::Traces>(env, *cfg, *trace_sink);
  ASSERT_TRUE(logs.ok() && traces.ok());
  ASSERT_FALSE((*logs)->Start(Context::Background(), nullptr));
  ASSERT_FALSE((*traces)->Start(Context::Background(), nullptr));
  EXPECT_EQ(env.detector->runs.load(), 2);  // one detection per start, one provider
  ASSERT_FALSE((*logs)->Shutdown(Context::Background()));
  ASSERT_FALSE((*traces)->Shutdown(Context::Background()));
}

TEST(ResourceDetection, CreationAndStartFailures) {
  Env env;
  // Detector names are not checked with the config: "nope" is accepted there and refused on
  // creation, with the registered keys in the message.
  Result<component::ConfigPtr> unknown = Configure(env.factory, "detectors: [nope]");
  ASSERT_TRUE(unknown.ok());
  auto sink = consumer::NewLogs([](const Context&, tlog::Logs) { return Error(); });
  auto p = Create<tlog::Logs>(env, *unknown, *sink);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Message(), "invalid detector key: nope (accepted: counting)");

  Env other;
  // An empty list gets through both configuration and creation; it is Start that fails, since no
  // detector has succeeded.
  Result<component::ConfigPtr> empty = Configure(other.factory, "detectors: []");
  ASSERT_TRUE(empty.ok());
  auto q = Create<tlog::Logs>(other, *empty, *sink);
  ASSERT_TRUE(q.ok()) << q.error().Message();
  EXPECT_EQ((*q)->Start(Context::Background(), nullptr).Message(), "resource detection failed: no detectors succeeded");
}

TEST(DynatraceDetector, TheEnrichmentFile) {
  namespace fs = std::filesystem;
  // The process id keeps test processes that run at the same time out of each other's directory.
  const fs::path dir = fs::path(::testing::TempDir()) / ("dynatrace-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto core = std::make_shared<ObserverCore>();
  auto d = dynatrace::NewDetectorInDirectory(Logger(core), dir.string());
  // The directory is still empty here. A missing file is no error; it yields a result without
  // attributes.
  Result<internal::Detected> none = d->Detect(Context::Background());
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_EQ(none->resource->Attributes().Len(), 0);

  // The temporary stream closes at the end of this statement, so the text is written out before
  // Detect reads it. Two of its lines give attributes: "host.name=myhost\r" loses its carriage
  // return and " HOST-1 " its blanks. foo=bar and the empty dt.entity.host add nothing, and the
  // indented host.name does not replace myhost.
  std::ofstream(dir / "dt_host_metadata.properties")
      << "host.name=myhost\r\n\nfoo=bar\ndt.entity.host=\n host.name=spaced\ndt.smartscape.host= HOST-1 \n";
  // The same detector now finds the file, so Detect looks for it on each call instead of
  // remembering the first outcome.
  Result<internal::Detected> r = d->Detect(Context::Background());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const tcommon::Map attrs = r->resource->Attributes();
  EXPECT_EQ(attrs.Len(), 2);
  EXPECT_EQ(attrs.Get("host.name").first.Str(), "myhost");
  EXPECT_EQ(attrs.Get("dt.smartscape.host").first.Str(), "HOST-1");
  EXPECT_EQ(core->WithMessage("Skipping line as it does not match the expected format of '<key>=<value>").size(), 1u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quarnel::resourcedetectionprocessor

namespace quarnel::resourcedetectionprocessor {
namespace {

TEST(ResourceDetectionFactoryTest, WarnsOfPerDetectorFlagsAtEveryCreation) {
  struct Case {
    std::string name;
    std::string yaml;
    std::vector<std::string> affected;  // empty: no warning
  };
  // A set flag counts even if its detector is not in the detectors list. Names are reported in a
  // fixed order, which is neither that of the YAML nor alphabetical: nova, written first in the
  // last case, comes out last.
  const std::vector<Case> cases = {
      {"none set", "detectors: [counting]\nalibaba_ecs: {fail_on_missing_metadata: false}\n", {}},
      {"set on an unlisted detector",
       "detectors: [counting]\nalibaba_ecs: {fail_on_missing_metadata: true}\n",
       {"alibaba_ecs"}},
      {"in the fixed order",
       "detectors: [counting]\nupcloud: {fail_on_missing_metadata: true}\nalibaba_ecs: {fail_on_missing_metadata: "
       "true}\n",
       {"alibaba_ecs", "upcloud"}},
      {"all five",
       "detectors: [counting]\nnova: {fail_on_missing_metadata: true}\nvultr: {fail_on_missing_metadata: true}\n"
       "upcloud: {fail_on_missing_metadata: true}\ntencent_cvm: {fail_on_missing_metadata: true}\n"
       "alibaba_ecs: {fail_on_missing_metadata: true}\n",
       {"alibaba_ecs", "tencent_cvm", "upcloud", "vultr", "nova"}},
  };
  constexpr std::string_view kWarning =
      "per-detector fail_on_missing_metadata fields are deprecated; use the top-level fail_on_missing_metadata "
      "instead";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    auto core = std::make_shared<ObserverCore>();
    env.set.telemetry.logger = Logger(core);
    Result<component::ConfigPtr> cfg = Configure(env.factory, c.yaml);
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    auto sink = consumer::NewConsumer<tlog::Logs>([](const Context&, tlog::Logs) { return Error(); });
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(Create<tlog::Logs>(env, *cfg, *sink).ok());
    std::vector<ObserverCore::Logged> warned = core->WithMessage(kWarning);
    // Creation alone must warn, without any Start, and the warning is not held back the second
    // time: 2 entries if a flag is set, 0 otherwise.
    ASSERT_EQ(warned.size(), c.affected.empty() ? 0u : 2u);
    for (const ObserverCore::Logged& l : warned) {
      EXPECT_EQ(l.entry.level, Level::Warn);
      const Plain* names = l.Find("affected_detectors");
      ASSERT_NE(names, nullptr);
      std::vector<std::string> got;
      for (const Plain& n : names->AsList()) got.push_back(n.AsString());
      EXPECT_EQ(got, c.affected);
    }
  }
}

}  // namespace
}  // namespace quarnel::resourcedetectionprocessor
