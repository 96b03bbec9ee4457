#include "internal/promengine/scrape/lookups.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quarnel::promengine::scrape
