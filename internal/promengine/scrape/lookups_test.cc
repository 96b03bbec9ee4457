#include "internal/promengine/scrape/lookups.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/resolve.h"

namespace quarnel::promengine::scrape {
namespace {

TEST(LookupsTest, NamesAddressesAndEndedContexts) {
  Lookups lookups;
  // localhost is in every hosts file; each address comes once, whatever
  // the name's case, and nothing is in flight once it came.
  Result<std::vector<std::string>> local = lookups.Addresses(Context::Background(), "localhost");
  ASSERT_TRUE(local.ok()) << local.error().Message();
  ASSERT_FALSE(local->empty());
  for (size_t i = 0; i < local->size(); ++i) {
    for (size_t j = i + 1; j < local->size(); ++j) EXPECT_NE((*local)[i], (*local)[j]);
  }
  Result<std::vector<std::string>> upper = lookups.Addresses(Context::Background(), "LocalHost");
  ASSERT_TRUE(upper.ok()) << upper.error().Message();
  EXPECT_EQ(*upper, *local);
  EXPECT_EQ(lookups.InFlight(), 0u);

  Result<std::vector<std::string>> numeric = lookups.Addresses(Context::Background(), "10.1.2.3");
  ASSERT_TRUE(numeric.ok()) << numeric.error().Message();
  EXPECT_EQ(*numeric, std::vector<std::string>{"10.1.2.3"});

  // An ended context asks nothing.
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  Result<std::vector<std::string>> ended = lookups.Addresses(ctx, "ended.test");
  ASSERT_FALSE(ended.ok());
  EXPECT_TRUE(Is(ended.error(), Context::Canceled())) << ended.error().Message();
  EXPECT_EQ(lookups.InFlight(), 0u);
}

// A name's last addresses after they were found, once it is looked up
// again (nothing kept fresh here) and the resolver refuses or answers: the
// lookup of the name, then what each later scrape of it gets.
struct StaleRow {
  const char* what;
  std::chrono::nanoseconds keep_stale;
  // Whether the second lookup is answered that the name is not known
  // (else the resolver refuses to start it).
  bool answered_not_known;
  bool second_gets_stale;
  bool third_gets_stale;  // the resolver refuses the third
};

class LookupsStaleTest : public ::testing::TestWithParam<StaleRow> {};

TEST_P(LookupsStaleTest, LastAddressesUntilForgotten) {
  const StaleRow& row = GetParam();
  // What each lookup of the name the resolver starts gives, in turn.
  std::deque<std::function<Result<std::shared_ptr<Lookup>>(const std::string&)>> answers;
  answers.emplace_back([](const std::string&) { return Lookup::Start("127.0.0.1", "", addrinfo{}); });
  const auto refused = [](const std::string& host) -> Result<std::shared_ptr<Lookup>> {
    return Error::Make<LookupError>(host, gai_strerror(EAI_AGAIN));
  };
  if (row.answered_not_known) {
    answers.emplace_back([](const std::string& host) {
      // Not numeric: the resolver answers at once that it knows no such name.
      addrinfo numeric_only{};
      numeric_only.ai_flags = AI_NUMERICHOST;
      return Lookup::Start(host, "", numeric_only);
    });
  } else {
    answers.emplace_back(refused);
  }
  answers.emplace_back(refused);
  int started = 0;
  Lookups lookups(
      {.keep = std::chrono::nanoseconds(0), .keep_stale = row.keep_stale, .start = [&](const std::string& host) {
         ++started;
         auto next = answers.front();
         if (answers.size() > 1) answers.pop_front();
         return next(host);
       }});
  const std::vector<std::string> first_addresses{"127.0.0.1"};
  Result<std::vector<std::string>> first = lookups.Addresses(Context::Background(), "db.test");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(*first, first_addresses);

  Result<std::vector<std::string>> second = lookups.Addresses(Context::Background(), "db.test");
  EXPECT_EQ(second.ok(), row.second_gets_stale);
  if (second.ok()) {
    EXPECT_EQ(*second, first_addresses);
  } else {
    const auto* err = As<LookupError>(second.error());
    ASSERT_NE(err, nullptr) << second.error().Message();
    EXPECT_EQ(err->Host(), "db.test");
    EXPECT_EQ(err->Reason(), gai_strerror(row.answered_not_known ? EAI_NONAME : EAI_AGAIN));
  }

  Result<std::vector<std::string>> third = lookups.Addresses(Context::Background(), "db.test");
  EXPECT_EQ(third.ok(), row.third_gets_stale) << (third.ok() ? "" : third.error().Message());
  if (third.ok()) {
    EXPECT_EQ(*third, first_addresses);
  }
  EXPECT_EQ(started, 3);  // each scrape asked the resolver
  EXPECT_EQ(lookups.InFlight(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, LookupsStaleTest,
                         ::testing::Values(StaleRow{.what = "Refused",
                                                    .keep_stale = std::chrono::hours(1),
                                                    .answered_not_known = false,
                                                    .second_gets_stale = true,
                                                    .third_gets_stale = true},
                                           StaleRow{.what = "NotKnownForgets",
                                                    .keep_stale = std::chrono::hours(1),
                                                    .answered_not_known = true,
                                                    .second_gets_stale = false,
                                                    .third_gets_stale = false},
                                           StaleRow{.what = "StaleTimeOver",
                                                    .keep_stale = std::chrono::nanoseconds(0),
                                                    .answered_not_known = false,
                                                    .second_gets_stale = false,
                                                    .third_gets_stale = false}),
                         [](const ::testing::TestParamInfo<StaleRow>& info) { return std::string(info.param.what); });

// The names kept are bounded: a name found once the table is full is
// answered and looked up again at its next scrape; a name kept already is
// kept again.
TEST(LookupsTest, KeptNamesAreBounded) {
  int started = 0;
  Lookups lookups({.max_kept = 1, .start = [&](const std::string&) {
                     ++started;
                     return Lookup::Start("127.0.0.1", "", addrinfo{});
                   }});
  for (int round = 0; round < 2; ++round) {
    for (const char* name : {"a.test", "b.test"}) {
      Result<std::vector<std::string>> got = lookups.Addresses(Context::Background(), name);
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, std::vector<std::string>{"127.0.0.1"});
    }
  }
  EXPECT_EQ(started, 3);  // a.test once, b.test at each round
}

// Waits begun without a thread (Begin): the first of the names without
// addresses waits until the deadline, the next ones briefly, while it
// holds its place; a wait dropped unfinished gives its place up, and the
// lookup it left is taken by the next wait of its name at once.
TEST(LookupsTest, WaitsOnNoThreadHoldTheirPlacesUntilFinishedOrDropped) {
  int started = 0;
  Lookups lookups({.max_waiting_unknown = 1, .start = [&](const std::string&) {
                     ++started;
                     return Lookup::Start("127.0.0.1", "", addrinfo{});
                   }});
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(10));
  Lookups::Wait first = lookups.Begin(ctx, "first.test");
  ASSERT_TRUE(first.Pending());
  EXPECT_FALSE(first.Until());  // the context's deadline
  Lookups::Wait brief = lookups.Begin(ctx, "brief.test");
  ASSERT_TRUE(brief.Pending());
  ASSERT_TRUE(brief.Until());
  EXPECT_LE(*brief.Until(), Context::Clock::now() + kBriefLookupWait);

  first = Lookups::Wait();  // dropped: its place is free
  Lookups::Wait next = lookups.Begin(ctx, "next.test");
  ASSERT_TRUE(next.Pending());
  EXPECT_FALSE(next.Until());
  Result<std::vector<std::string>> found = lookups.Finish(ctx, next);
  ASSERT_TRUE(found.ok()) << found.error().Message();
  EXPECT_EQ(*found, std::vector<std::string>{"127.0.0.1"});
  EXPECT_FALSE(next.Pending());

  // first.test's lookup settled with nobody waiting: taken, and kept.
  Lookups::Wait again = lookups.Begin(ctx, "First.Test");
  ASSERT_FALSE(again.Pending());
  ASSERT_TRUE(again.Outcome().ok()) << again.Outcome().error().Message();
  EXPECT_EQ(*again.Outcome(), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(started, 3);
  brief = Lookups::Wait();
  EXPECT_EQ(lookups.InFlight(), 0u);
}

}  // namespace
}  // namespace quarnel::promengine::scrape
