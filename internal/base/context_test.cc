/*
 * Checks how cancellation, deadlines and values pass from a context to those derived from it.
 * Cancellation has to reach descendants but leave ancestors running, a child cannot outlast its
 * parent's deadline, and a value stays visible below the point where it was added. Each test
 * derives its own contexts from Background(), so one test's cancel cannot end another's contexts.
 */
#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace quarnel {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_TRUE(bg.Sleep(1ms));
}

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = Context::Background().WithCancel();
  auto [child, cancel_child] = parent.WithCancel();
  Context grandchild = child.WithValue(std::string("v"));

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(grandchild.Err(), Context::Canceled()));
  EXPECT_FALSE(parent.Done());

  // Nothing cancels this child directly, so its end can come only from the parent; the first child
  // has already ended and could not show that.
  auto [other, cancel_other] = parent.WithCancel();
  cancel_parent();
  EXPECT_TRUE(other.Done());
  EXPECT_EQ(other.Err().Message(), "context canceled");
}

TEST(Context, DeadlineTakesTheEarlierAndEndsSleep) {
  auto [outer, c1] = Context::Background().WithTimeout(20ms);
  auto [inner, c2] = outer.WithTimeout(10s);
  ASSERT_TRUE(inner.Deadline());
  EXPECT_EQ(*inner.Deadline(), *outer.Deadline());
  auto start = Context::Clock::now();
  EXPECT_FALSE(inner.Sleep(10s));
  // The bound is far above the 20ms deadline to tolerate a slow machine, yet below the 10s asked
  // for.
  EXPECT_LT(Context::Clock::now() - start, 5s);
  EXPECT_TRUE(Is(inner.Err(), Context::DeadlineExceeded()));
}

TEST(Context, CancelWakesSleeperOnAnotherThread) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::jthread t([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  // Must return false even if cancel() runs before the sleep begins.
  EXPECT_FALSE(ctx.Sleep(30s));
}

TEST(Context, ValuesAreTypedAndInherited) {
  struct ClientInfo {
    std::string addr;
  };
  // The literal 42 is stored under int, so the lookup for double finds nothing: keys match by
  // exact type, without conversion.
  Context c = Context::Background().WithValue(ClientInfo{"10.0.0.1"}).WithValue(42);
  ASSERT_NE(c.Value<ClientInfo>(), nullptr);
  EXPECT_EQ(c.Value<ClientInfo>()->addr, "10.0.0.1");
  EXPECT_EQ(*c.Value<int>(), 42);
  EXPECT_EQ(c.Value<double>(), nullptr);
  Context shadowed = c.WithValue(ClientInfo{"b"});
  EXPECT_EQ(shadowed.Value<ClientInfo>()->addr, "b");
  EXPECT_EQ(c.Value<ClientInfo>()->addr, "10.0.0.1");
}

TEST(ContextTest, WithoutCancelKeepsValuesButNeitherCancellationNorDeadline) {
  auto [parent, cancel] = Context::Background().WithValue(std::string("tenant-a")).WithTimeout(std::chrono::hours(1));
  Context detached = parent.WithoutCancel();
  cancel();
  EXPECT_TRUE(parent.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline().has_value());
  EXPECT_FALSE(detached.StopToken().stop_possible());
  ASSERT_NE(detached.Value<std::string>(), nullptr);
  EXPECT_EQ(*detached.Value<std::string>(), "tenant-a");
}

}  // namespace
}  // namespace quarnel
