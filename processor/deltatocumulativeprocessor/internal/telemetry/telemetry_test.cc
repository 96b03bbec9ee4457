/*
 * Checks the instruments that count datapoints, report tracked streams and publish the
 * configuration, and the mapping from an error to the cause it is counted under. The tests record
 * through Metrics and read the sums back from an observing provider by instrument name and
 * attribute set. CauseOf picks a cause, and for a failure the cause's name is the value expected
 * in the 'error' attribute.
 */
#include "processor/deltatocumulativeprocessor/internal/telemetry/telemetry.h"

#include <gtest/gtest.h>

#include "internal/base/error.h"
#include "processor/deltatocumulativeprocessor/internal/delta/delta.h"
#include "processor/deltatocumulativeprocessor/internal/telemetry/observing.h"

namespace quarnel::deltatocumulative::telemetry {
namespace {

TEST(TelemetryTest, InstrumentsAndTracked) {
  auto p = std::make_shared<ObservingProvider>();
  auto m = Metrics::New(p);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(p->Collect()["tessark_deltatocumulative_streams_tracked"], -1);
  // The source captures n by reference and is read at each Collect, so the change to 9 shows
  // without registering again; n has to outlive the last Collect.
  int64_t n = 7;
  (*m)->WithTracked([&] { return n; });
  EXPECT_EQ(p->Collect()["tessark_deltatocumulative_streams_tracked"], 7);
  n = 9;
  EXPECT_EQ(p->Collect()["tessark_deltatocumulative_streams_tracked"], 9);

  (*m)->Datapoint(Cause::kNone);
  (*m)->Datapoint(Cause::kNone);
  (*m)->Datapoint(Cause::kLimit);
  (*m)->Datapoint(Cause::kOutOfOrder);
  (*m)->Datapoint(Cause::kOlderStart);
  (*m)->Datapoint(Cause::kOlderStart);
  const char* kName = "tessark_deltatocumulative_datapoints";
  // Sum matches the exact attribute set: of the six datapoints only the two without a cause count
  // here.
  EXPECT_EQ(p->rec.Sum(kName, {}), 2);
  EXPECT_EQ(p->rec.Sum(kName, {{"error", std::string("limit")}}), 1);
  EXPECT_EQ(p->rec.Sum(kName, {{"error", std::string("delta.ErrOutOfOrder")}}), 1);
  EXPECT_EQ(p->rec.Sum(kName, {{"error", std::string("delta.ErrOlderStart")}}), 2);
  const auto* s = p->rec.Find(kName, {});
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->unit, "{datapoint}");
  EXPECT_EQ(s->description,
            "total number of datapoints processed. may have 'error' attribute, if processing failed [Development]");

  (*m)->RecordConfig(300, 12);
  EXPECT_EQ(p->rec.Sum("tessark_deltatocumulative_streams_max_stale", {}), 300);
  EXPECT_EQ(p->rec.Sum("tessark_deltatocumulative_streams_limit", {}), 12);
  EXPECT_EQ(p->rec.Find("tessark_deltatocumulative_streams_max_stale", {})->unit, "s");
}

TEST(TelemetryTest, CauseOfFollowsSingleWraps) {
  Error ooo = Error::Make<delta::ErrOutOfOrder>(tcommon::Timestamp(2), tcommon::Timestamp(1));
  Error older = Error::Make<delta::ErrOlderStart>(tcommon::Timestamp(2), tcommon::Timestamp(1));
  struct Case {
    const char* name;
    Error err;
    Cause want;
  };
  // Two wraps around ooo still lead to its cause, whereas a join has several children and no
  // single one to follow, so it yields kNone although both members have causes of their own.
  const Case cases[] = {
      {"plain", ooo, Cause::kOutOfOrder},
      {"wrapped twice", Errorf("b: {}", Errorf("a: {}", ooo)), Cause::kOutOfOrder},
      {"older start", Errorf("x: {}", older), Cause::kOlderStart},
      {"a join is innermost itself", Join({ooo, older}), Cause::kNone},
      {"other", Error::New("other"), Cause::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CauseOf(c.err), c.want);
  }
  EXPECT_EQ(CauseName(Cause::kOutOfOrder), "delta.ErrOutOfOrder");
}

}  // namespace
}  // namespace quarnel::deltatocumulative::telemetry
