/*
 * Exercises the provider through its public interface: each test on recording makes its own
 * provider, records or registers callbacks, and reads the result back with Collect. Several tests
 * index into the returned points and so rely on their order by scope, name and attributes.
 * Synchronous instruments come first, covering stream identity, views, histogram bounds,
 * concurrency and lifetime; observable instruments and their callbacks follow.
 */
#include "service/internal/sdk/sdk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <thread>

namespace quarnel::service::sdk {
namespace {

telemetry::ScopeOptions Scope(telemetry::AttributeSet attrs) {
  telemetry::ScopeOptions o;
  o.attributes = std::move(attrs);
  return o;
}
telemetry::InstrumentOptions Inst(telemetry::AttributeSet attrs, std::string unit = "") {
  telemetry::InstrumentOptions o;
  o.unit = std::move(unit);
  o.attributes = std::move(attrs);
  return o;
}

TEST(Sdk, PatternMatching) {
  struct Case {
    std::string pattern, name;
    bool match;
  };
  // Beyond plain matches, the cases show that a star may stand for nothing
  // ("tessark..consumed.size") and that both ends are anchored. In "aXbYc d" the c is found, but
  // the text behind it makes the last star grow to the end of the name without meeting another c.
  const std::vector<Case> cases = {
      {"tessark.*.consumed.size", "tessark.exporter.consumed.size", true},
      {"tessark.*.consumed.size", "tessark.exporter.consumed.items", false},
      {"tessark.*.consumed.size", "tessark..consumed.size", true},
      {"tessark.*.consumed.size", "xtessark.a.consumed.size", false},
      {"*", "", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYc d", false},
      {"exact", "exact", true},
      {"exact", "exactly", false},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchPattern(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

TEST(Sdk, BoundAttributesMakeSeparateStreamsAndSameOnesShareOne) {
  auto mp = NewMeterProvider();
  auto meter = mp->GetMeter("scope", Scope({{"s", std::string("1")}}));
  // a1 and a2 differ only in their unit, which is not part of a stream's key, so they add to the
  // same stream: 2 + 3 = 5.
  auto a1 = meter->Int64Counter("c", Inst({{"k", std::string("a")}}, "{item}"));
  auto a2 = meter->Int64Counter("c", Inst({{"k", std::string("a")}}));
  auto b = meter->Int64Counter("c", Inst({{"k", std::string("b")}}));
  a1->Add(2);
  a2->Add(3);
  b->Add(7);
  // Same meter name, instrument and bound attributes; the scope attribute alone makes this a
  // stream of its own.
  mp->GetMeter("scope", Scope({{"s", std::string("2")}}))->Int64Counter("c", Inst({{"k", std::string("a")}}))->Add(100);

  auto points = mp->Collect();
  ASSERT_EQ(points.size(), 3u);
  // -1 marks a stream that was not found, since none of the expected totals is negative.
  int64_t a_total = -1, b_total = -1, other_scope = -1;
  for (const Point& p : points) {
    const auto& k = std::get<std::string>(*p.attributes.Find("k"));
    const auto& s = std::get<std::string>(*p.scope_attributes.Find("s"));
    int64_t v = std::get<int64_t>(p.value);
    if (s == "2") other_scope = v;
    else if (k == "a") a_total = v;
    else b_total = v;
  }
  EXPECT_EQ(a_total, 5);
  EXPECT_EQ(b_total, 7);
  EXPECT_EQ(other_scope, 100);
}

TEST(Sdk, ViewsDropInstrumentsOfTheNamedMeterOnly) {
  // The view leaves drop at its default, true. The dot in the pattern is an ordinary character.
  auto mp = NewMeterProvider({.views = {{"m", "drop.*"}}});
  auto dropped = mp->GetMeter("m")->Float64Histogram("drop.h");
  auto kept_other_meter = mp->GetMeter("n")->Float64Histogram("drop.h");
  auto kept = mp->GetMeter("m")->Int64Gauge("keep.g");
  // Never recorded to: it is enabled, yet has to be missing from the snapshot.
  auto unset_gauge = mp->GetMeter("m")->Int64Gauge("keep.unset");
  EXPECT_FALSE(dropped->Enabled());
  EXPECT_TRUE(kept_other_meter->Enabled());
  EXPECT_TRUE(unset_gauge->Enabled());
  dropped->Record(1.0);  // a no-op, never a crash
  kept_other_meter->Record(7);
  kept_other_meter->Record(30);
  // The second value replaces the first, so 4 is expected and not 9.
  kept->Record(5);
  kept->Record(4);

  auto points = mp->Collect();
  ASSERT_EQ(points.size(), 2u) << "the dropped histogram and the never-set gauge are absent";
  // Scope "m" sorts before "n", which fixes the indexes used here.
  EXPECT_EQ(points[0].scope_name, "m");
  EXPECT_EQ(points[0].kind, InstrumentKind::Gauge);
  EXPECT_EQ(std::get<int64_t>(points[0].value), 4);
  EXPECT_EQ(points[1].scope_name, "n");
  // No view or instrument gives bounds, so the provider's defaults 0, 5, 10, 25, 50 and so on
  // apply.
  const auto& h = std::get<HistogramData>(points[1].value);
  EXPECT_EQ(h.count, 2u);
  EXPECT_DOUBLE_EQ(h.sum, 37.0);
  ASSERT_EQ(h.counts.size(), h.bounds.size() + 1);
  EXPECT_EQ(h.counts[2], 1u);  // 7 in (5, 10]
  EXPECT_EQ(h.counts[4], 1u);  // 30 in (25, 50]
}

// Each case makes one histogram "h" in meter "m" from up to three sources of bounds and checks
// which list the snapshot carries. The lists differ from each other, so the result shows where it
// came from.
TEST(Sdk, HistogramBoundsComeFromTheViewThenTheInstrumentThenTheProvider) {
  const std::vector<double> provider = {10, 100};
  const std::vector<double> own = {1, 2, 4};
  const std::vector<double> from_view = {0.5, 50};
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    std::vector<View> views;
    std::vector<double> instrument;
    std::vector<double> want;
    bool reported;  // an unfit list went to the error handler
  };
  // In the views, false is the drop field; a view that drops would leave no histogram to look at.
  // An absent list (nullopt) passes the choice on, whereas an empty one is taken and gives a
  // single bucket.
  const std::vector<Case> cases = {
      {"provider's when nobody gives any", {}, {}, provider, false},
      {"the instrument's own", {}, own, own, false},
      {"the view's over the instrument's", {{"m", "h", false, {}, from_view}}, own, from_view, false},
      {"the last selecting view's",
       {{"m", "*", false, {}, own}, {"m", "h", false, {}, from_view}},
       {},
       from_view,
       false},
      {"a view of another meter is not taken", {{"other", "h", false, {}, from_view}}, own, own, false},
      {"a view of another instrument is not taken", {{"m", "g*", false, {}, from_view}}, own, own, false},
      {"a view without bounds leaves the instrument's", {{"m", "h", false, {"k"}, std::nullopt}}, own, own, false},
      {"an empty view list makes one bucket", {{"m", "h", false, {}, std::vector<double>{}}}, own, {}, false},
      {"unordered instrument bounds are passed over", {}, {1, 3, 2}, provider, true},
      {"repeated instrument bounds are passed over", {}, {1, 1}, provider, true},
      {"infinite instrument bounds are passed over", {}, {1, inf}, provider, true},
      {"an unfit view list is passed over", {{"m", "h", false, {}, std::vector<double>{5, 1}}}, own, own, true},
  };
  for (const Case& c : cases) {
    int reported = 0;
    // Set before the instrument is made, because that is when unfit bounds are reported.
    telemetry::SetErrorHandler([&reported](const Error&) { ++reported; });
    auto mp = NewMeterProvider({.views = c.views, .histogram_bounds = provider});
    auto h = mp->GetMeter("m")->Float64Histogram("h", {.explicit_bucket_boundaries = c.instrument});
    h->Record(3);
    h->Record(1000);
    // The handler refers to the local counter, so it is removed before the counter goes out of
    // scope.
    telemetry::SetErrorHandler(nullptr);
    auto points = mp->Collect();
    ASSERT_EQ(points.size(), 1u) << c.name;
    const auto& data = std::get<HistogramData>(points[0].value);
    EXPECT_EQ(data.bounds, c.want) << c.name;
    ASSERT_EQ(data.counts.size(), c.want.size() + 1) << c.name;
    // 3 lands in the first bucket whose bound is at least 3; 1000 in the last.
    std::vector<uint64_t> want_counts(c.want.size() + 1, 0);
    // With {0.5, 50} the 3 goes to bucket 1 and the counts are {0, 1, 1}. With an empty list both
    // values meet in the only bucket, which makes {2}.
    want_counts[std::lower_bound(c.want.begin(), c.want.end(), 3.0) - c.want.begin()]++;
    want_counts.back()++;
    EXPECT_EQ(data.counts, want_counts) << c.name;
    // Checks only whether something was reported, not how often.
    EXPECT_EQ(reported > 0, c.reported) << c.name;
  }
}

TEST(Sdk, ConcurrentAddsAreAllCounted) {
  auto mp = NewMeterProvider();
  auto c = mp->GetMeter("m")->Float64Counter("c");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // All threads share one instrument. 4 × 10000 × 0.5 is 20000, and each partial sum is exact
      // in a double, so a shortfall can only come from a lost update.
      for (int i = 0; i < 10000; ++i) c->Add(0.5);
    });
  }
  // Joining first makes sure that the snapshot includes every addition.
  for (auto& t : threads) t.join();
  EXPECT_DOUBLE_EQ(std::get<double>(mp->Collect().at(0).value), 20000.0);
}

TEST(Sdk, InstrumentsOutliveTheirProvider) {
  std::shared_ptr<telemetry::Counter<int64_t>> c;
  {
    auto mp = NewMeterProvider();
    // The provider and the temporary meter are released at the end of the block; the counter alone
    // then keeps its stream's storage alive.
    c = mp->GetMeter("m")->Int64Counter("c");
  }
  c->Add(1);
  EXPECT_TRUE(c->Enabled());
}

}  // namespace
}  // namespace quarnel::service::sdk

namespace quarnel::service::sdk {
namespace {

TEST(SdkObservable, CallbacksRunAtEachCollection) {
  // The pattern selects "dropped.g" only, leaving the other three instruments enabled.
  auto mp = NewMeterProvider({.views = {{"m", "dropped*"}}});
  auto meter = mp->GetMeter("m");
  auto gauge = meter->Int64ObservableGauge("g");
  auto counter = meter->Float64ObservableCounter("c");
  auto dropped = meter->Int64ObservableGauge("dropped.g");
  auto unregistered = meter->Int64ObservableGauge("u");
  EXPECT_TRUE(gauge->Enabled());
  EXPECT_FALSE(dropped->Enabled());

  int calls = 0;
  auto ok = meter->RegisterCallback(
      [&](const Context&, telemetry::MultiObserver& o) {
        ++calls;
        // The value depends on the run, 10 and then 20, which shows whether a collection calls the
        // callback again or repeats an old value.
        o.ObserveInt64(*gauge, 10 * calls, {{"k", std::string("a")}});
        o.ObserveInt64(*gauge, 5, {{"k", std::string("b")}});
        // Registered below, but dropped by the view, so the observation is ignored.
        o.ObserveInt64(*dropped, 1);
        o.ObserveInt64(*unregistered, 1);  // not registered with this callback
        return Error();
      },
      {gauge, dropped});
  ASSERT_TRUE(ok.ok());
  // A failing callback keeps what it observed before failing; the
  // collection itself goes on.
  auto failing = meter->RegisterCallback(
      [&](const Context&, telemetry::MultiObserver& o) {
        o.ObserveFloat64(*counter, 1.5);
        return Error::New("late failure");
      },
      {counter});
  ASSERT_TRUE(failing.ok());

  auto points = mp->Collect();
  // One point for "c" and two for "g", whose observations differ in k. They come sorted by name
  // and then attributes: c, g with k=a, g with k=b.
  ASSERT_EQ(points.size(), 3u);
  EXPECT_EQ(points[0].name, "c");
  EXPECT_DOUBLE_EQ(std::get<double>(points[0].value), 1.5);
  EXPECT_EQ(points[1].name, "g");
  EXPECT_EQ(std::get<int64_t>(points[1].value), 10);
  EXPECT_EQ(std::get<int64_t>(points[2].value), 5);

  // Index 1 is again "g" with k=a, now from the second run: 10 × 2.
  EXPECT_EQ(std::get<int64_t>(mp->Collect()[1].value), 20) << "observed afresh at each collection";

  // An Error converts to true when there is one, so false means success.
  EXPECT_FALSE((*ok)->Unregister());
  auto after = mp->Collect();
  // Only the failing callback is left, and its failures so far have not unregistered it.
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].name, "c");
  // The third collection no longer ran the first callback.
  EXPECT_EQ(calls, 2);
}

TEST(SdkObservable, TwoRegistrationsBothObserveAndForeignInstrumentsAreRefused) {
  auto mp = NewMeterProvider();
  auto meter = mp->GetMeter("m");
  auto gauge = meter->Int64ObservableGauge("g");
  int a = 0, b = 0;
  // The pointer is captured by value, so each of the two callbacks counts its own runs.
  for (int* n : {&a, &b}) {
    ASSERT_TRUE(meter
                    ->RegisterCallback(
                        [n, gauge](const Context&, telemetry::MultiObserver& o) {
                          ++*n;
                          o.ObserveInt64(*gauge, 1);
                          return Error();
                        },
                        {gauge})
                    .ok());
  }
  // Both callbacks observe the same instrument with the same attributes, so their observations
  // share one key and make one point.
  EXPECT_EQ(mp->Collect().size(), 1u);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);

  // Meter and instrument have the same names as above; the refusal rests on the owning provider
  // alone.
  auto other = NewMeterProvider()->GetMeter("m")->Int64ObservableGauge("g");
  EXPECT_FALSE(
      meter->RegisterCallback([](const Context&, telemetry::MultiObserver&) { return Error(); }, {other}).ok());
  // An empty callback is refused even though the instrument is acceptable.
  EXPECT_FALSE(meter->RegisterCallback(nullptr, {gauge}).ok());
}

}  // namespace
}  // namespace quarnel::service::sdk
