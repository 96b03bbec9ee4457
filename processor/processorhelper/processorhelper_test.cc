/*
 * Runs processors built by NewProcessor, and the per-signal constructors, against an in-memory
 * sink and a recording meter provider. Env ties these together: the constructor under test
 * receives its settings and sink, the test pushes batches through Consume, and the assertions then
 * read what the sink received and what the meters recorded. The sink and some processing functions
 * point back into Env, so an Env has to be declared before the processors that use it and so
 * outlive them.
 */
#include "processor/processorhelper/processorhelper.h"

#include <gtest/gtest.h>

#include "consumer/consumertest/fake_batch.h"
#include "processor/processorhelper/xprocessorhelper/xprocessorhelper.h"
#include "tests/telemetrytest/recording.h"

namespace quarnel::processorhelper {
namespace {

using consumertest::FakeBatch;
using telemetry::AttributeSet;

// Fixture state for one test or one table case. The meter provider is created by its member
// initializer, which runs before the constructor body copies the pointer into the settings.
struct Env {
  Env() {
    set.id = component::MustNewIDWithName("attributes", "one");
    set.telemetry.meter_provider = meters;
  }
  // A sink that records what reaches it and fails with next_err.
  consumer::ConsumerPtr<FakeBatch> Sink() {
    // The lambda captures this and reads next_err at call time, so a test may set the failure
    // before or after building the processor. The size is recorded before the error is returned,
    // so a failing sink still shows that the batch arrived.
    return consumer::NewConsumer<FakeBatch>([this](const Context&, FakeBatch b) {
             received.push_back(static_cast<int>(b.Items().size()));
             return next_err;
           })
        .value();
  }
  // Builds a batch of n items and keeps a handle in made, so the destructor can drop one reference
  // per batch built here, including batches that a processing function creates as replacements.
  FakeBatch Batch(int n) {
    FakeBatch b = FakeBatch::Make(std::vector<int>(n, 1));
    made.push_back(b);
    return b;
  }
  ~Env() {
    for (FakeBatch& b : made) b.Unref();
  }
  std::shared_ptr<telemetry::RecordingMeterProvider> meters = std::make_shared<telemetry::RecordingMeterProvider>();
  component::CreateSettings set;
  std::vector<int> received;
  Error next_err;
  std::vector<FakeBatch> made;
};

// The attribute set under which the helper is expected to record: the processor ID built in Env's
// constructor, written as type/name, and the signal name given to NewProcessor. A change to either
// must be mirrored here, or the lookups find nothing.
const AttributeSet kAttrs{{"processor", std::string("attributes/one")}, {"otel.signal", std::string("logs")}};

// Incoming items are counted before the function can drop them, outgoing items from what the
// function returns. In "drops half" a batch of 10 is replaced by one of 5, giving 10 in and 5 out.
TEST(ProcessorHelperTest, CountsItemsInAndOutAndTimesEveryBatch) {
  const Error other = Error::New("broken record");
  const Error next_failure = Error::New("downstream full");
  struct Case {
    std::string name;
    int items;
    std::function<Result<FakeBatch>(Env&, FakeBatch)> fn;
    Error next_err;
    std::string want_err;
    std::vector<int> want_received;
    double want_in, want_out;
  };
  // Both skip cases expect Consume to succeed with nothing forwarded, and the wrapped one shows
  // that the sentinel is recognized inside another error. When the next consumer fails, the 2
  // outgoing items still count, because they left the processor.
  const std::vector<Case> cases = {
      {"unchanged", 5, [](Env&, FakeBatch b) { return b; }, {}, "", {5}, 5, 5},
      {"drops half", 10, [](Env& e, FakeBatch) { return e.Batch(5); }, {}, "", {5}, 10, 5},
      {"skip remainder, wrapped",
       4,
       [](Env&, FakeBatch) -> Result<FakeBatch> { return Errorf("filtered: {}", ErrSkipRemainder()); },
       {},
       "",
       {},
       4,
       0},
      {"skip remainder", 3, [](Env&, FakeBatch) -> Result<FakeBatch> { return ErrSkipRemainder(); }, {}, "", {}, 3, 0},
      {"processing error",
       6,
       [other](Env&, FakeBatch) -> Result<FakeBatch> { return other; },
       {},
       "broken record",
       {},
       6,
       0},
      {"next consumer fails", 2, [](Env&, FakeBatch b) { return b; }, next_failure, "downstream full", {2}, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Env per case keeps sums and received sizes from adding up across cases; the duration
    // count of 1 below depends on it.
    Env env;
    env.next_err = c.next_err;
    auto fn = c.fn;
    Env* e = &env;
    auto p = NewProcessor<FakeBatch>("logs", env.set, env.Sink(),
                                     [fn, e](const Context&, FakeBatch b) { return fn(*e, std::move(b)); });
    ASSERT_TRUE(p.ok()) << p.error().Message();
    Error err = (*p)->Consume(Context::Background(), env.Batch(c.items));
    EXPECT_EQ(err.Message(), c.want_err);
    if (c.name == "next consumer fails") {
      // Compares the error itself as well as its message, so a replacement error carrying the same
      // text need not pass.
      EXPECT_TRUE(err == next_failure);
    }
    if (c.name == "processing error") {
      EXPECT_TRUE(err == other);
    }
    EXPECT_EQ(env.received, c.want_received);
    EXPECT_EQ(env.meters->Sum("tessark_processor_incoming_items", kAttrs), c.want_in);
    EXPECT_EQ(env.meters->Sum("tessark_processor_outgoing_items", kAttrs), c.want_out);
    const auto* duration = env.meters->Find("tessark_processor_internal_duration", kAttrs);
    ASSERT_NE(duration, nullptr);
    // One sample is expected for the one Consume call, also when the function fails or skips. The
    // sum may be 0, since a quick run can be shorter than the clock's resolution.
    EXPECT_EQ(duration->count, 1);
    EXPECT_GE(duration->sum, 0);
  }
}

// No batch is consumed here, yet the lookups by attribute set must succeed, so the instruments and
// their attributes have to exist once construction is done.
TEST(ProcessorHelperTest, InstrumentsAsDeclared) {
  Env env;
  auto p = NewProcessor<FakeBatch>("logs", env.set, env.Sink(), [](const Context&, FakeBatch b) { return b; });
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(env.meters->Names(),
            (std::vector<std::string>{"tessark_processor_incoming_items", "tessark_processor_internal_duration",
                                      "tessark_processor_outgoing_items"}));
  const auto* in = env.meters->Find("tessark_processor_incoming_items", kAttrs);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->meter, "quarnel/processorhelper");
  EXPECT_EQ(in->unit, "{item}");
  EXPECT_EQ(in->description, "Number of items passed to the processor. [Alpha]");
  const auto* dur = env.meters->Find("tessark_processor_internal_duration", kAttrs);
  ASSERT_NE(dur, nullptr);
  EXPECT_EQ(dur->unit, "s");
  EXPECT_EQ(dur->description,
            "Duration of time taken to process a batch of telemetry data through the processor. [Alpha]");
  const auto* out = env.meters->Find("tessark_processor_outgoing_items", kAttrs);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->unit, "{item}");
  EXPECT_EQ(out->description, "Number of items emitted from the processor. [Alpha]");
}

// Without options the processor reports that it mutates data, and Start and Shutdown succeed even
// with a null host. The second half checks that supplied callbacks and capabilities replace those
// defaults and that callback errors come back unchanged.
TEST(ProcessorHelperTest, OptionsAndLifecycle) {
  Env env;
  auto identity = [](const Context&, FakeBatch b) -> Result<FakeBatch> { return b; };
  auto plain = NewProcessor<FakeBatch>("logs", env.set, env.Sink(), identity);
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE((*plain)->Capabilities().mutates_data);
  EXPECT_TRUE((*plain)->Start(Context::Background(), nullptr).ok());
  EXPECT_TRUE((*plain)->Shutdown(Context::Background()).ok());

  const Error start_err = Error::New("cannot start");
  const Error stop_err = Error::New("cannot stop");
  auto configured = NewProcessor<FakeBatch>(
      "logs", env.set, env.Sink(), identity,
      {.start = {[&](const Context&, const std::shared_ptr<component::Host>&) { return start_err; }},
       .shutdown = {[&](const Context&) { return stop_err; }},
       .capabilities = consumer::Capabilities{.mutates_data = false}});
  ASSERT_TRUE(configured.ok());
  EXPECT_FALSE((*configured)->Capabilities().mutates_data);
  EXPECT_TRUE((*configured)->Start(Context::Background(), nullptr) == start_err);
  EXPECT_TRUE((*configured)->Shutdown(Context::Background()) == stop_err);
}

// Config and next consumer are null too, but the message must name the missing function. The empty
// instrument list shows that the refusal comes before any instrument is created.
TEST(ProcessorHelperTest, MissingFunctionIsRefusedPerSignal) {
  Env env;
  component::ConfigPtr cfg;
  auto traces = NewTraces(Context::Background(), env.set, cfg, nullptr, nullptr);
  auto metrics = NewMetrics(Context::Background(), env.set, cfg, nullptr, nullptr);
  auto logs = NewLogs(Context::Background(), env.set, cfg, nullptr, nullptr);
  auto profiles = xprocessorhelper::NewProfiles(Context::Background(), env.set, cfg, nullptr, nullptr);
  ASSERT_FALSE(traces.ok());
  ASSERT_FALSE(metrics.ok());
  ASSERT_FALSE(logs.ok());
  ASSERT_FALSE(profiles.ok());
  EXPECT_EQ(traces.error().Message(), "nil tracesFunc");
  EXPECT_EQ(metrics.error().Message(), "nil metricsFunc");
  EXPECT_EQ(logs.error().Message(), "nil logsFunc");
  EXPECT_EQ(profiles.error().Message(), "nil profilesFunc");
  EXPECT_TRUE(env.meters->Names().empty());
}

// Errors, skips and forwarding behave as in the counted tests while no instrument appears. The
// three processors share one Env, so the single entry of 2 in received also proves that the
// failing and skipping ones forwarded nothing.
TEST(ProcessorHelperTest, WithoutSignalNothingIsCounted) {
  Env env;
  const Error failure = Error::New("bad profile");
  auto failing = NewProcessor<FakeBatch>("", env.set, env.Sink(),
                                         [&](const Context&, FakeBatch) -> Result<FakeBatch> { return failure; });
  ASSERT_TRUE(failing.ok());
  EXPECT_TRUE((*failing)->Consume(Context::Background(), env.Batch(3)) == failure);
  auto skipping = NewProcessor<FakeBatch>(
      "", env.set, env.Sink(), [&](const Context&, FakeBatch) -> Result<FakeBatch> { return ErrSkipRemainder(); });
  ASSERT_TRUE(skipping.ok());
  EXPECT_TRUE((*skipping)->Consume(Context::Background(), env.Batch(3)).ok());
  auto passing = NewProcessor<FakeBatch>("", env.set, env.Sink(), [](const Context&, FakeBatch b) { return b; });
  ASSERT_TRUE(passing.ok());
  EXPECT_TRUE((*passing)->Consume(Context::Background(), env.Batch(2)).ok());
  EXPECT_EQ(env.received, (std::vector<int>{2}));
  EXPECT_TRUE(env.meters->Names().empty());
  EXPECT_EQ(ErrSkipRemainder().Message(), "sentinel error to skip processing data from the remainder of the pipeline");
}

}  // namespace
}  // namespace quarnel::processorhelper
