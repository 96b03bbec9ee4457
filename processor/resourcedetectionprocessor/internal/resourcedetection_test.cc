/*
 * Checks resource merging, the provider, its factory and the client carried in a context, with
 * detectors scripted in the test instead of real ones. Provider wraps the scripted detectors in a
 * registry and creates a provider through the real factory; a test then calls Refresh and compares
 * the snapshot from Get with the returned error. Logs and metrics go to the recorders in Fixture,
 * which has to outlive the providers made from it. Retry is off unless a test passes its own
 * settings.
 */
#include "processor/resourcedetectionprocessor/internal/resourcedetection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/log.h"
#include "tests/telemetrytest/recording.h"

namespace quarnel::resourcedetectionprocessor::internal {
namespace {

using namespace std::chrono_literals;

tdata::Owned<tcommon::Resource> Res(std::initializer_list<std::pair<std::string, std::string>> kv) {
  tdata::Owned<tcommon::Resource> r = tcommon::NewResource();
  for (const auto& [k, v] : kv) r->Attributes().PutStr(k, v);
  return r;
}

// Keeps the stored order and ends each pair with a semicolon, so comparing the text checks the
// order of attributes as well as their values.
std::string Render(tcommon::Resource r) {
  std::string out;
  for (auto [k, v] : r.Attributes().All()) out += std::string(k) + "=" + v.AsString() + ";";
  return out;
}

TEST(MergeResource, OverrideAndOrder) {
  struct Case {
    // The lists don't own their pairs. These live as long as cases because the array is
    // brace-initialised in place; a Case copied out of this function would point at dead storage.
    std::initializer_list<std::pair<std::string, std::string>> to, from;
    bool override;
    std::string want;
  };
  // Without override host.name stays "a" and only os.type is appended. With override "b" takes the
  // old position, so host.name still precedes k. An empty target takes the source's order, z
  // before a, with no sorting. An empty source changes nothing even with override.
  const Case cases[] = {
      {{{"host.name", "a"}}, {{"host.name", "b"}, {"os.type", "linux"}}, false, "host.name=a;os.type=linux;"},
      {{{"host.name", "a"}, {"k", "v"}},
       {{"host.name", "b"}, {"os.type", "linux"}},
       true,
       "host.name=b;k=v;os.type=linux;"},
      {{}, {{"z", "1"}, {"a", "2"}}, false, "z=1;a=2;"},
      {{{"k", "v"}}, {}, true, "k=v;"},
  };
  for (const Case& c : cases) {
    tdata::Owned<tcommon::Resource> to = Res(c.to);
    tdata::Owned<tcommon::Resource> from = Res(c.from);
    MergeResource(*to, *from, c.override);
    EXPECT_EQ(Render(*to), c.want);
  }
  EXPECT_EQ(MergeSchemaURL("", "b"), "b");
  EXPECT_EQ(MergeSchemaURL("a", "b"), "a");
}

// A detector scripted per call: a delay, then a result.
class Scripted final : public Detector {
 public:
  // call counts from zero, so a script can behave differently on its first, second or later
  // detection.
  std::function<Result<Detected>(const Context&, int call)> fn;
  std::atomic<int> calls{0};
  // The post-increment passes the old count to fn and leaves the total in calls. The counter is
  // atomic because the refresh task calls Detect while a test reads it.
  Result<Detected> Detect(const Context& ctx) override { return fn(ctx, calls++); }
};

std::shared_ptr<Scripted> Returning(std::initializer_list<std::pair<std::string, std::string>> kv,
                                    std::string schema = "", std::chrono::milliseconds delay = 0ms) {
  auto d = std::make_shared<Scripted>();
  tdata::Owned<tcommon::Resource> r = Res(kv);
  // Captures by value, since the arguments are gone by the time the detector runs, and fills a new
  // Detected on each call so that repeated detections report the same data.
  d->fn = [r, schema, delay](const Context& ctx, int) -> Result<Detected> {
    if (delay.count() > 0) ctx.Sleep(delay);
    Detected out;
    r->CopyTo(*out.resource);
    out.schema_url = schema;
    return out;
  };
  return d;
}

std::shared_ptr<Scripted> Failing(std::string text) {
  auto d = std::make_shared<Scripted>();
  d->fn = [text](const Context&, int) -> Result<Detected> { return Error::New(text); };
  return d;
}

struct Logs {
  std::shared_ptr<ObserverCore> core = std::make_shared<ObserverCore>();
  int Count(std::string_view msg) const { return static_cast<int>(core->WithMessage(msg).size()); }
};

struct Fixture {
  telemetry::RecordingMeterProvider meters;
  Logs logs;
  component::CreateSettings Settings() {
    component::CreateSettings set;
    set.id = component::MustNewID("resource_detection");
    set.telemetry.logger = Logger(logs.core);
    // The deleter does nothing because meters is a member of the fixture and must not be deleted
    // through this pointer. The pointer therefore doesn't keep the recorder alive: declare the
    // Fixture before the providers, so that it is destroyed after them.
    set.telemetry.meter_provider = std::shared_ptr<telemetry::MeterProvider>(&meters, [](auto*) {});
    return set;
  }
};

struct NoSections final : ResourceDetectorConfig {
  // An empty section is enough here, as the scripted factories ignore their configuration
  // argument.
  DetectorConfig GetConfigFromType(const DetectorType&) const override { return {}; }
};

telemetry::AttributeSet Attrs(std::initializer_list<std::pair<std::string, std::string>> kv) {
  std::vector<telemetry::KeyValue> out;
  for (const auto& [k, v] : kv) out.push_back({k, v});
  return telemetry::AttributeSet(out);
}

configretry::BackOffConfig NoRetry() { return {.enabled = false}; }

// names is separate from ds because its order decides which detector wins, while a map sorts its
// keys: {"slow", "fast"} would come out as fast, slow.
std::shared_ptr<ResourceProvider> Provider(Fixture& f, std::map<DetectorType, std::shared_ptr<Scripted>> ds,
                                           std::vector<DetectorType> names,
                                           configretry::BackOffConfig retry = NoRetry(), ProviderOptions opts = {}) {
  std::map<DetectorType, DetectorFactory> reg;
  for (auto& kv : ds) {
    std::shared_ptr<Scripted> d = kv.second;
    // The factory hands out the very instance the test holds, so the test can read its calls
    // counter after a detection.
    reg[kv.first] = [d](const component::CreateSettings&, const DetectorConfig&,
                        bool) -> Result<std::shared_ptr<Detector>> { return std::shared_ptr<Detector>(d); };
  }
  Result<std::shared_ptr<ResourceProvider>> p = ResourceProviderFactory(reg).CreateResourceProvider(
      f.Settings(), retry, false, NoSections{}, names, opts);
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().Message());
  return p.ok() ? *p : nullptr;
}

TEST(ResourceProvider, FirstListedWinsWhateverFinishesFirst) {
  Fixture f;
  // The 100 ms delay lets fast finish first if both run side by side. The merge still follows the
  // list: slow gives host.name and a, and fast adds only b. As slow has no schema URL, the one
  // from fast is used.
  auto p = Provider(f,
                    {{"slow", Returning({{"host.name", "slow"}, {"a", "1"}}, "", 100ms)},
                     {"fast", Returning({{"host.name", "fast"}, {"b", "2"}}, "https://schema/fast")}},
                    {"slow", "fast"});
  ASSERT_FALSE(p->Refresh(Context::Background(), 5s, nullptr));
  std::shared_ptr<const Snapshot> s = p->Get();
  EXPECT_EQ(Render(*s->resource), "host.name=slow;a=1;b=2;");
  EXPECT_EQ(s->schema_url, "https://schema/fast");  // the first non-empty one
  EXPECT_FALSE(s->err);
}

TEST(ResourceProvider, FailuresAndSnapshots) {
  Fixture f;
  // No detectors at all.
  auto none = Provider(f, {}, {});
  // An empty detector list counts as a failed detection, yet Get still returns a usable, empty
  // resource.
  EXPECT_EQ(none->Refresh(Context::Background(), 5s, nullptr).Message(),
            "resource detection failed: no detectors succeeded");
  EXPECT_TRUE(IsEmptyResource(*none->Get()->resource));

  // A partial detection is stored with its error.
  auto partial = Provider(f, {{"ok", Returning({{"k", "v"}})}, {"bad", Failing("boom")}}, {"ok", "bad"});
  // The caller gets the failing detector's error even though the attributes of the other one are
  // stored.
  EXPECT_EQ(partial->Refresh(Context::Background(), 5s, nullptr).Message(), "boom");
  EXPECT_EQ(Render(*partial->Get()->resource), "k=v;");
  EXPECT_EQ(f.logs.Count("failed to detect resource"), 1);

  // A good snapshot survives a failed refresh; a bad one does not.
  auto flaky = std::make_shared<Scripted>();
  // Call 0 stores n=0, call 1 fails, and call 2 stores n=2. The value of n thus tells which
  // detection the current snapshot came from.
  flaky->fn = [](const Context&, int call) -> Result<Detected> {
    if (call == 1) return Error::New("gone");
    Detected d;
    d.resource->Attributes().PutStr("n", std::to_string(call));
    return d;
  };
  auto p = Provider(f, {{"flaky", flaky}}, {"flaky"});
  ASSERT_FALSE(p->Refresh(Context::Background(), 5s, nullptr));
  EXPECT_FALSE(p->Refresh(Context::Background(), 5s, nullptr));  // kept, reported as success
  EXPECT_EQ(Render(*p->Get()->resource), "n=0;");
  EXPECT_EQ(f.logs.Count("resource refresh failed; keeping previous snapshot"), 1);
  ASSERT_FALSE(p->Refresh(Context::Background(), 5s, nullptr));
  EXPECT_EQ(Render(*p->Get()->resource), "n=2;");
}

TEST(ResourceProvider, RetriesEndAtTheBudgetOrTheDeadline) {
  Fixture f;
  // The first delay (2.5 s to 7.5 s) would pass the 2 s budget: one attempt.
  auto once = Failing("refused");
  configretry::BackOffConfig budget{.enabled = true,
                                    .initial_interval = 5s,
                                    .max_elapsed_time = 2s,
                                    .max_interval = 30s,
                                    .multiplier = 2,
                                    .randomization_factor = 0.5};
  // Even the shortest delay, 5 s × (1 − 0.5) = 2.5 s, exceeds the 2 s budget. The fixed random
  // value makes the run repeatable.
  auto p = Provider(f, {{"d", once}}, {"d"}, budget, {.random = [] { return 0.0; }});
  EXPECT_EQ(p->Refresh(Context::Background(), 5s, nullptr).Message(), "refused");
  EXPECT_EQ(once->calls.load(), 1);
  EXPECT_EQ(f.logs.Count("resource detection retry budget exhausted"), 1);
  // A plain text error is neither a cancellation nor a deadline, so its class is "_OTHER".
  EXPECT_EQ(f.meters.Sum("tessark.resourcedetection.detector.results",
                         Attrs({{"detector", "d"}, {"outcome", "failure"}, {"error.type", "_OTHER"}})),
            1);

  // No budget: the client's time-out bounds the whole detection, retries
  // included; a detector that hangs is cancelled at it.
  auto hung = std::make_shared<Scripted>();
  // The sleep is far longer than the deadline, so it has to be cut short by the context, whose
  // error then becomes the detector's result.
  hung->fn = [](const Context& ctx, int) -> Result<Detected> {
    ctx.Sleep(1h);
    return ctx.Err();
  };
  configretry::BackOffConfig unbounded{.enabled = true,
                                       .initial_interval = 10ms,
                                       .max_elapsed_time = 0s,
                                       .max_interval = 20ms,
                                       .multiplier = 2,
                                       .randomization_factor = 0};
  auto q = Provider(f, {{"hung", hung}}, {"hung"}, unbounded);
  const auto start = std::chrono::steady_clock::now();
  Error err = q->Refresh(Context::Background(), 200ms, nullptr);
  // The bound is loose on purpose: well above the 200 ms time-out for slow machines, and well
  // below the one-hour sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(Is(err, Context::DeadlineExceeded())) << err.Message();
  EXPECT_EQ(f.logs.Count("resource detection cancelled"), 1);
  EXPECT_EQ(f.meters.Sum("tessark.resourcedetection.detector.results",
                         Attrs({{"detector", "hung"}, {"outcome", "failure"}, {"error.type", "Deadline_Exceeded"}})),
            1);
}

TEST(ResourceProvider, RefreshTaskAndItsClient) {
  Fixture f;
  auto d = Returning({{"k", "v"}});
  auto p = Provider(f, {{"d", d}}, {"d"});
  ASSERT_FALSE(p->Refresh(Context::Background(), 5s, nullptr));
  p->StartRefreshing(20ms, 5s, nullptr);
  p->StartRefreshing(1ms, 5s, nullptr);  // only the first call counts
  // Waits at most 500 × 10 ms = 5 s for four detections: one from the direct Refresh and three
  // from the task.
  for (int i = 0; i < 500 && d->calls.load() < 4; ++i) std::this_thread::sleep_for(10ms);
  p->StopRefreshing();
  // Read after StopRefreshing has joined the task, so the number is final. The 60 ms pause below
  // spans three intervals in which a surviving task would raise it.
  const int after = d->calls.load();
  EXPECT_GE(after, 4);
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(d->calls.load(), after);  // stopped
  // The direct Refresh is counted too, so the metric equals the detector's total calls.
  EXPECT_EQ(
      f.meters.Sum("tessark.resourcedetection.detector.results", Attrs({{"detector", "d"}, {"outcome", "success"}})),
      after);
}

TEST(ResourceProvider, OverlappingDetectionsRunOneAtATime) {
  Fixture f;
  auto d = std::make_shared<Scripted>();
  std::atomic<int> inside{0}, most{0};
  // inside is the number of calls currently running and most its peak. The 20 ms sleep holds each
  // call open long enough for an overlapping one to push the peak to 2.
  d->fn = [&](const Context& ctx, int call) -> Result<Detected> {
    const int n = ++inside;
    most = std::max(most.load(), n);
    ctx.Sleep(20ms);
    --inside;
    Detected out;
    out.resource->Attributes().PutInt("call", call);
    return out;
  };
  auto p = Provider(f, {{"d", d}}, {"d"});
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { EXPECT_FALSE(p->Refresh(Context::Background(), 5s, nullptr)); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(most.load(), 1);
  // Four detections are numbered 0 to 3. A lower number here would mean that an older result had
  // replaced a newer one.
  EXPECT_EQ(p->Get()->resource->Attributes().Get("call").first.Int(), 3);  // the last detection's
}

TEST(ResourceProviderFactory, CreationErrors) {
  Fixture f;
  std::map<DetectorType, DetectorFactory> reg{
      {"broken",
       [](const component::CreateSettings&, const DetectorConfig&, bool) -> Result<std::shared_ptr<Detector>> {
         return Error::New("no config");
       }}};
  ResourceProviderFactory pf(reg);
  // The message also lists the registered names, here only "broken".
  auto p = pf.CreateResourceProvider(f.Settings(), NoRetry(), false, NoSections{}, {"nope"});
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Message(), "invalid detector key: nope (accepted: broken)");
  // The name is known this time, so the factory runs, and its own error text follows the quoted
  // detector type.
  p = pf.CreateResourceProvider(f.Settings(), NoRetry(), false, NoSections{}, {"broken"});
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Message(), "failed creating detector type \"broken\": no config");
}

TEST(ClientFromContext, OnlyWhereItWasPut) {
  // A context that never got a client and one that was given a null client fail with different
  // messages.
  EXPECT_EQ(ClientFromContext(Context::Background()).error().Message(), "no http client in context");
  EXPECT_EQ(ClientFromContext(ContextWithClient(Context::Background(), nullptr)).error().Message(),
            "invalid value found in context");
}

}  // namespace
}  // namespace quarnel::resourcedetectionprocessor::internal
