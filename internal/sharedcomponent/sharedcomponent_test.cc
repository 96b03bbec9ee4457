/*
 * Exercises Map, Component and HostWrapper with a fake component that counts its starts and stops,
 * and with fake hosts that do or do not take status events. A test gets an instance from
 * LoadOrStore, starts it once per simulated user, then reports through Receiver, whose events
 * travel through the HostWrapper to each NodeHost. Start has to come before a report, since that
 * is when Receiver gets its host. Each test builds its own Map, so no state carries over between
 * them.
 */
#include "internal/sharedcomponent/sharedcomponent.h"

#include <gtest/gtest.h>

namespace quarnel::sharedcomponent {
namespace {

using componentstatus::Event;
using componentstatus::Status;

// Shared instances are keyed by their configuration's address.
struct TestConfig {
  // No test sets this, so two configurations have equal contents and differ only in identity,
  // which is what the map compares.
  int port = 4317;
};

// Stands in for the wrapped component: the counters show how often Component let a call through,
// and the two errors, success by default, let a test choose the outcome.
class Receiver final : public component::Component {
 public:
  Error Start(const Context&, const std::shared_ptr<component::Host>& host) override {
    ++starts;
    // This is the HostWrapper made by Component::Start, not the first user's own host, and it is
    // kept even when start_err makes the start fail.
    host_ = host;
    return start_err;
  }
  Error Shutdown(const Context&) override {
    ++stops;
    return stop_err;
  }
  void Report(Status s) { componentstatus::ReportStatus(host_.get(), componentstatus::NewEvent(s)); }

  int starts = 0;
  int stops = 0;
  Error start_err;
  Error stop_err;

 private:
  std::shared_ptr<component::Host> host_;
};

// A pipeline node's host: records the statuses reported for its instance.
class NodeHost final : public component::Host, public componentstatus::Reporter {
 public:
  component::Extensions GetExtensions() const override { return {}; }
  void Report(const Event& e) override { seen.push_back(e.Status()); }
  std::vector<Status> seen;
};

// Has no Reporter base, so the dynamic_cast in HostWrapper yields null and AddSource leaves this
// host out.
class PlainHost final : public component::Host {
 public:
  component::Extensions GetExtensions() const override { return {}; }
};

using ConfigKey = std::shared_ptr<const TestConfig>;

TEST(SharedComponentTest, OneInstancePerConfiguration) {
  Map<ConfigKey, Receiver> map;
  auto cfg = std::make_shared<const TestConfig>();
  int created = 0;
  auto create = [&]() -> Result<std::shared_ptr<Receiver>> {
    ++created;
    return std::make_shared<Receiver>();
  };
  auto traces = map.LoadOrStore(cfg, create);
  auto metrics = map.LoadOrStore(cfg, create);
  ASSERT_TRUE(traces.ok() && metrics.ok());
  EXPECT_EQ(*traces, *metrics);
  EXPECT_EQ(created, 1);
  // An equal but distinct configuration gets its own instance.
  auto other = map.LoadOrStore(std::make_shared<const TestConfig>(), create);
  EXPECT_NE(*other, *traces);
  EXPECT_EQ(created, 2);
}

TEST(SharedComponentTest, CreationFailureStoresNothing) {
  Map<ConfigKey, Receiver> map;
  auto cfg = std::make_shared<const TestConfig>();
  const Error boom = Error::New("cannot listen");
  auto failed = map.LoadOrStore(cfg, [&]() -> Result<std::shared_ptr<Receiver>> { return boom; });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), boom);
  EXPECT_EQ(map.Size(), 0u);
  // The failure left no entry under cfg, so the same key runs create again and can succeed.
  auto retried = map.LoadOrStore(cfg, [] { return Result<std::shared_ptr<Receiver>>(std::make_shared<Receiver>()); });
  EXPECT_TRUE(retried.ok());
}

TEST(SharedComponentTest, StartOnceShutdownOnceAndRemoval) {
  Map<ConfigKey, Receiver> map;
  auto cfg = std::make_shared<const TestConfig>();
  auto make = [] { return Result<std::shared_ptr<Receiver>>(std::make_shared<Receiver>()); };
  auto shared = *map.LoadOrStore(cfg, make);
  auto h1 = std::make_shared<NodeHost>(), h2 = std::make_shared<NodeHost>();
  EXPECT_TRUE(shared->Start(Context::Background(), h1).ok());
  // The second start adds h2 as a source and returns the stored result without reaching Receiver.
  EXPECT_TRUE(shared->Start(Context::Background(), h2).ok());
  EXPECT_EQ(shared->Unwrap()->starts, 1);

  shared->Unwrap()->stop_err = Error::New("stop failed");
  EXPECT_EQ(shared->Shutdown(Context::Background()).Message(), "stop failed");
  EXPECT_TRUE(shared->Shutdown(Context::Background()).ok());  // later callers: success
  EXPECT_EQ(shared->Unwrap()->stops, 1);
  EXPECT_EQ(map.Size(), 0u);  // removed although the shutdown failed
  // The next user of the same configuration gets a new instance.
  auto again = *map.LoadOrStore(cfg, make);
  // The test still holds the old instance, so the new one cannot sit at its address and the
  // pointers must differ.
  EXPECT_NE(again, shared);
}

TEST(SharedComponentTest, FailedStartIsReturnedToEveryUser) {
  Map<ConfigKey, Receiver> map;
  auto shared = *map.LoadOrStore(std::make_shared<const TestConfig>(), [] {
    auto r = std::make_shared<Receiver>();
    r->start_err = Error::New("address in use");
    return Result<std::shared_ptr<Receiver>>(r);
  });
  Error first = shared->Start(Context::Background(), std::make_shared<NodeHost>());
  // A call_once that returned is not repeated even though the start failed, so this caller gets
  // the stored error.
  Error second = shared->Start(Context::Background(), std::make_shared<PlainHost>());
  EXPECT_EQ(first.Message(), "address in use");
  EXPECT_EQ(second, first);
  EXPECT_EQ(shared->Unwrap()->starts, 1);
}

TEST(SharedComponentTest, EventsReachEveryUserAndLateUsersGetTheLastFive) {
  Map<ConfigKey, Receiver> map;
  auto shared = *map.LoadOrStore(std::make_shared<const TestConfig>(),
                                 [] { return Result<std::shared_ptr<Receiver>>(std::make_shared<Receiver>()); });
  auto traces = std::make_shared<NodeHost>();
  ASSERT_TRUE(shared->Start(Context::Background(), traces).ok());
  Receiver& r = *shared->Unwrap();
  const std::vector<Status> seven = {
      Status::StatusStarting,         Status::StatusOK, Status::StatusRecoverableError, Status::StatusOK,
      Status::StatusRecoverableError, Status::StatusOK, Status::StatusPermanentError};
  for (Status s : seven) r.Report(s);
  EXPECT_EQ(traces->seen, seven);

  auto metrics = std::make_shared<NodeHost>();
  ASSERT_TRUE(shared->Start(Context::Background(), metrics).ok());
  // Seven events went through a ring of five slots, so the cursor stands at 7 % 5 = 2. Slots 0 and
  // 1 were overwritten by the sixth and seventh events, and slot 2 holds the third, the oldest
  // left. The replay starts at the cursor and therefore yields the third to the seventh.
  EXPECT_EQ(metrics->seen, std::vector<Status>(seven.begin() + 2, seven.end()));  // last five, oldest first

  r.Report(Status::StatusStopping);
  EXPECT_EQ(traces->seen.back(), Status::StatusStopping);
  EXPECT_EQ(metrics->seen.size(), 6u);
  EXPECT_EQ(metrics->seen.back(), Status::StatusStopping);

  // A user whose host takes no reports is simply not a source.
  EXPECT_TRUE(shared->Start(Context::Background(), std::make_shared<PlainHost>()).ok());
  r.Report(Status::StatusStopped);
  EXPECT_EQ(traces->seen.back(), Status::StatusStopped);
}

TEST(SharedComponentTest, EventsWithoutSourcesAreDropped) {
  Map<ConfigKey, Receiver> map;
  auto shared = *map.LoadOrStore(std::make_shared<const TestConfig>(),
                                 [] { return Result<std::shared_ptr<Receiver>>(std::make_shared<Receiver>()); });
  // The start succeeds but adds no source, which leaves the wrapper with nobody to report to.
  ASSERT_TRUE(shared->Start(Context::Background(), std::make_shared<PlainHost>()).ok());
  shared->Unwrap()->Report(Status::StatusOK);  // nobody listens: not stored
  auto late = std::make_shared<NodeHost>();
  ASSERT_TRUE(shared->Start(Context::Background(), late).ok());
  EXPECT_TRUE(late->seen.empty());
  shared->Unwrap()->Report(Status::StatusRecoverableError);
  EXPECT_EQ(late->seen, std::vector<Status>{Status::StatusRecoverableError});
}

TEST(SharedComponentTest, ReloadedConfigurationNeverReusesOldInstance) {
  // A reload frees the old configuration and decodes a new one, which may
  // land at the same address. The map owns its keys, so an entry still
  // present keeps its configuration alive and the address cannot repeat.
  Map<ConfigKey, Receiver> map;
  auto make = [] { return Result<std::shared_ptr<Receiver>>(std::make_shared<Receiver>()); };
  auto cfg = std::make_shared<const TestConfig>();
  // Kept for comparison only; a raw pointer does not keep the configuration alive.
  const TestConfig* old_address = cfg.get();
  auto old_instance = *map.LoadOrStore(cfg, make);
  cfg.reset();  // the old service drops its configuration without shutting down
  std::vector<ConfigKey> fresh;
  // Holding all 64 at once gives them distinct addresses, so the allocator has many chances to
  // hand out the old one had it been freed.
  for (int i = 0; i < 64; ++i) fresh.push_back(std::make_shared<const TestConfig>());
  for (const auto& c : fresh) {
    EXPECT_NE(c.get(), old_address);
    EXPECT_NE(*map.LoadOrStore(c, make), old_instance);
  }
}

}  // namespace
}  // namespace quarnel::sharedcomponent
