/*
 * Checks filter in four steps: how the ratio becomes a cutoff and which configurations are
 * refused, which entries an expression drops, how a scripted draw decides, and whether the kernel
 * source gives roughly the configured share. Scripted draws go in through SetRandomInt, which
 * changes state shared by the whole process, so the fixture resets it after each test.
 */
#include "lumbra/operator/transformer/filter/filter.h"

#include "lumbra/operator/transformer/rig_test.h"

namespace quarnel::transformer::filter {
namespace {

using testing::Make;
using testing::Rig;

class FilterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Register(); }
  // The replacement in RatioUsesTheDraw captures local variables by reference, so it must not
  // outlive that test.
  void TearDown() override { SetRandomInt(nullptr); }
};

TEST_F(FilterTest, BuildAndCutoff) {
  struct Case {
    // The cutoff is the ratio times 1000 with the fraction cut off, not rounded: 0.9999 gives
    // 999.9 and so 999.
    const char* ratio;
    int64_t cutoff;
  } cases[] = {{"0.0015", 1}, {"0.0009", 0}, {"0.9999", 999}, {"1.0", 1000}, {"0", 0}};
  for (const auto& c : cases) {
    Rig r(std::string("type: filter\nexpr: 'true'\ndrop_ratio: ") + c.ratio);
    ASSERT_FALSE(r.build) << c.ratio;
    EXPECT_EQ(std::static_pointer_cast<Transformer>(r.op)->DropCutoff(), c.cutoff) << c.ratio;
  }
  for (const char* bad : {"1.5", "-0.1", ".nan"}) {
    EXPECT_EQ(Rig(std::string("type: filter\nexpr: 'true'\ndrop_ratio: ") + bad).build.Message(),
              "drop_ratio must be a number between 0 and 1")
        << bad;
  }
  EXPECT_TRUE(
      Rig("type: filter\nexpr: 'body +'").build.Message().starts_with("failed to compile expression 'body +': "));
  EXPECT_TRUE(
      Rig("type: filter\nexpr: 'true'\nif: '1 +'").build.Message().starts_with("failed to compile expression '1 +': "));
}

TEST_F(FilterTest, DropsMatchingEntries) {
  // `if` never decides: the entry with body "keep" is dropped too.
  Rig r("type: filter\nexpr: 'body matches \"^drop\" or body == \"keep\"'\nif: 'false'");
  ASSERT_FALSE(r.build) << r.build.Message();
  for (const char* b : {"drop me", "pass", "keep", "pass too"})
    EXPECT_FALSE(r.op->Process(Context::Background(), Make(b)));
  EXPECT_EQ(r.Got(), (std::vector<std::string>{R"(body="pass")", R"(body="pass too")"}));

  // A failing expression drops the entry with an error log, even at ratio 0.
  Rig zero("type: filter\nexpr: 'body.x > 1'\ndrop_ratio: 0");
  ASSERT_FALSE(zero.build);
  // The value 5 matches, but no draw is below a cutoff of 0, so it passes. Comparing "text" with 1
  // fails before any draw, and Process reports no error although the entry is gone.
  EXPECT_FALSE(zero.op->Process(Context::Background(), Make(entry::Map{{"x", 5}})));
  EXPECT_FALSE(zero.op->Process(Context::Background(), Make(entry::Map{{"x", "text"}})));
  EXPECT_EQ(zero.Got(), std::vector<std::string>{R"(body={"x":5})"});
  EXPECT_EQ(zero.obs.core->WithMessage("Running expressing returned an error").size(), 1u);
}

TEST_F(FilterTest, RatioUsesTheDraw) {
  // A ratio of 0.5 gives a cutoff of 500. The draws 0 and 499 drop a and b, while 500 and 999 keep
  // c and d, which pins the comparison as strictly below.
  std::vector<int64_t> draws = {0, 499, 500, 999};
  size_t next = 0;
  SetRandomInt([&](int64_t bound) -> Result<int64_t> {
    EXPECT_EQ(bound, 1000);
    return draws[next++ % draws.size()];
  });
  Rig r("type: filter\nexpr: 'true'\ndrop_ratio: 0.5");
  ASSERT_FALSE(r.build);
  std::vector<entry::EntryPtr> batch;
  for (const char* b : {"a", "b", "c", "d"}) batch.push_back(Make(b));
  EXPECT_FALSE(r.op->ProcessBatch(Context::Background(), std::move(batch)));
  EXPECT_EQ(r.Got(), (std::vector<std::string>{R"(body="c")", R"(body="d")"}));

  // A failed draw drops its entry and adds one error, so two entries give the message twice,
  // joined by a semicolon.
  SetRandomInt([](int64_t) -> Result<int64_t> { return Error::New("no entropy"); });
  std::vector<entry::EntryPtr> failing;
  failing.push_back(Make("x"));
  failing.push_back(Make("y"));
  EXPECT_EQ(r.op->ProcessBatch(Context::Background(), std::move(failing)).Message(), "no entropy; no entropy");
  EXPECT_EQ(r.sink->batches, (std::vector<size_t>{2, 0}));  // an empty batch still goes out
  EXPECT_EQ(r.op->Process(Context::Background(), Make("z")).Message(), "no entropy");
}

TEST_F(FilterTest, KernelSourceDrawsAboutTheRatio) {
  // No replacement is set here, so the draws come from getrandom and only a range can be checked,
  // not exact entries.
  Rig r("type: filter\nexpr: 'true'\ndrop_ratio: 0.5");
  ASSERT_FALSE(r.build);
  for (int i = 0; i < 2000; ++i) ASSERT_FALSE(r.op->Process(Context::Background(), Make("x")));
  // 2000 draws at one half: below 800 or above 1200 is a six-sigma event.
  EXPECT_GT(r.sink->received.size(), 800u);
  EXPECT_LT(r.sink->received.size(), 1200u);
}

}  // namespace
}  // namespace quarnel::transformer::filter
