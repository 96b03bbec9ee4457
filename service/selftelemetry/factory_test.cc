/*
 * Checks both sides of the factory: the inert defaults, and the hand-over to supplied functions.
 * The first test calls every creation method with no options set, the second captures what a
 * supplied function receives and compares the errors that come back.
 */
#include "service/selftelemetry/factory.h"

#include <gtest/gtest.h>

namespace quarnel::service::selftelemetry {
namespace {

using EmptyConfig = component::TypedConfig<component::NoSettings>;

component::CreateDefaultConfigFunc Default() {
  return {[] { return std::make_shared<EmptyConfig>(); }};
}

TEST(TelemetryFactory, WithoutCreationFunctionsEverythingRecordsNothing) {
  auto f = NewFactory(Default());
  const Context ctx = Context::Background();
  EXPECT_TRUE(f->CreateDefaultConfig());

  // A null configuration is fine here, because the defaults never read it.
  auto res = f->CreateResource(ctx, Settings{}, nullptr);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->schema_url, "");

  auto lg = f->CreateLogger(ctx, LoggerSettings{}, nullptr);
  ASSERT_TRUE(lg.ok());
  EXPECT_FALSE(lg->logger.Enabled(Level::Error)) << "the default logger writes nothing";
  EXPECT_FALSE(lg->shutdown);

  auto mp = f->CreateMeterProvider(ctx, MeterSettings{}, nullptr);
  ASSERT_TRUE(mp.ok());
  EXPECT_FALSE((*mp)->GetMeter("m")->Int64Counter("c")->Enabled());
  // An Error converts to true when it holds a failure, so EXPECT_FALSE asserts a successful
  // shutdown.
  EXPECT_FALSE((*mp)->Shutdown(ctx));

  auto tp = f->CreateTracerProvider(ctx, TracerSettings{}, nullptr);
  ASSERT_TRUE(tp.ok());
  EXPECT_FALSE((*tp)->GetTracer("t")->Start(ctx, "span").IsRecording());
  EXPECT_FALSE((*tp)->Shutdown(ctx));
}

TEST(TelemetryFactory, CreationFunctionsGetTheirArgumentsAndTheirErrorsComeBack) {
  // The lambdas below capture these by reference, so they must stay alive for as long as the
  // factory may call them.
  component::ConfigPtr seen_cfg;
  std::string seen_schema;
  FactoryOptions opts;
  opts.create_logger = [&](const Context&, const LoggerSettings& s,
                           const component::ConfigPtr& cfg) -> Result<CreatedLogger> {
    seen_cfg = cfg;
    seen_schema = s.schema_url;
    // This text would turn up in the check below if the replaced function were still called.
    return Error::New("first");
  };
  // A later function of the same kind replaces an earlier one.
  opts.create_logger = [&](const Context&, const LoggerSettings& s,
                           const component::ConfigPtr& cfg) -> Result<CreatedLogger> {
    seen_cfg = cfg;
    seen_schema = s.schema_url;
    return Error::New("bad level");
  };
  opts.create_meter_provider = [](const Context&, const MeterSettings&,
                                  const component::ConfigPtr&) -> Result<std::shared_ptr<MeterProvider>> {
    // Creation succeeds and only the later Shutdown fails, which keeps the two error paths apart.
    return NewNoopMeterProvider([](const Context&) { return Error::New("flush failed"); });
  };
  // The options must be complete by now, since the factory keeps its own copy.
  auto f = NewFactory(Default(), opts);
  auto cfg = std::make_shared<EmptyConfig>();
  LoggerSettings ls;
  ls.schema_url = "https://example.org/s";
  auto lg = f->CreateLogger(Context::Background(), ls, cfg);
  ASSERT_FALSE(lg.ok());
  // The message carries no prefix; wording such as "failed to create logger" is added by the
  // service.
  EXPECT_EQ(lg.error().Message(), "bad level");
  // Compares pointers: the function must receive the very same configuration object, not an equal
  // one.
  EXPECT_EQ(seen_cfg, cfg);
  EXPECT_EQ(seen_schema, "https://example.org/s");

  auto mp = f->CreateMeterProvider(Context::Background(), MeterSettings{}, cfg);
  ASSERT_TRUE(mp.ok());
  EXPECT_EQ((*mp)->Shutdown(Context::Background()).Message(), "flush failed");
}

}  // namespace
}  // namespace quarnel::service::selftelemetry
