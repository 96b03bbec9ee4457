/*
 * Drives the registry against a fake client that records announcements and sent messages and can
 * be told to fail an announcement. Messages are handed straight to ProcessMessage and read back
 * with TryPop, so everything runs on one thread without waiting. Between them the tests follow a
 * registration from announcement through delivery and sending to removal, then cover a full queue
 * and a refused announcement.
 */
#include "extension/opampextension/custom_capability.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "extension/opampextension/testing_util.h"

namespace quarnel::opampextension {
namespace {

// The type is fixed because the registry routes by capability alone.
std::shared_ptr<const opamp::CustomMessage> Msg(const std::string& cap, const std::string& data) {
  return std::make_shared<opamp::CustomMessage>(opamp::CustomMessage{.capability = cap, .type = "t", .data = data});
}

// The steps build on each other: the counts of announcements and sent messages are running totals,
// so a step inserted in the middle shifts the later expectations.
TEST(CustomCapabilityTest, FanOutAnnounceAndUnregister) {
  auto client = std::make_shared<FakeClient>();
  auto logs = std::make_shared<ObserverCore>();
  auto registry = std::make_shared<CapabilityRegistry>(client, Logger(logs));

  auto a = registry->Register("io.x.ping");
  auto b = registry->Register("io.x.ping");
  ASSERT_TRUE(a.ok() && b.ok());
  // Every Register announces, even for a name already held, hence two calls; the second list still
  // has the name once.
  ASSERT_EQ(client->announced.size(), 2u);
  EXPECT_EQ(client->announced[1], std::vector<std::string>{"io.x.ping"});  // announced once

  registry->ProcessMessage(Msg("io.x.ping", "1"));
  registry->ProcessMessage(Msg("io.x.other", "dropped"));
  // Both handlers must see message 1 exactly once. The empty second pop also shows that the
  // message for the unregistered capability reached neither queue.
  for (auto* h : {&*a, &*b}) {
    auto got = (*h)->Message()->TryPop();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ((*got)->data, "1");
    EXPECT_FALSE((*h)->Message()->TryPop().has_value());
  }

  auto [signal, err] = (*a)->SendMessage("pong", "payload");
  EXPECT_FALSE(err);
  ASSERT_EQ(client->sent.size(), 1u);
  EXPECT_EQ(client->sent[0].capability, "io.x.ping");
  EXPECT_EQ(client->sent[0].type, "pong");
  EXPECT_EQ(client->sent[0].data, "payload");

  (*a)->Unregister();
  // Removal announces too, even though the list of names has not changed.
  ASSERT_EQ(client->announced.size(), 3u);
  EXPECT_EQ(client->announced[2], std::vector<std::string>{"io.x.ping"});  // b still holds it
  auto [no_signal, unregistered] = (*a)->SendMessage("pong", "x");
  EXPECT_EQ(unregistered.Message(), "capability has already been unregistered");
  // The count stays at 1, so the refused send never reached the client.
  EXPECT_EQ(client->sent.size(), 1u);
  (*a)->Unregister();  // no further effect
  EXPECT_EQ(client->announced.size(), 3u);

  registry->ProcessMessage(Msg("io.x.ping", "2"));
  // The first handler's queue can still be read but gets nothing new, while the second one's keeps
  // receiving.
  EXPECT_FALSE((*a)->Message()->TryPop().has_value());
  EXPECT_TRUE((*b)->Message()->TryPop().has_value());

  // A failed announcement on removal is logged; the removal stands.
  client->capabilities_error = Error::New("offline");
  (*b)->Unregister();
  // The name is gone although the client refused the new list, so the registry's view and the last
  // accepted announcement may differ.
  EXPECT_TRUE(registry->Capabilities().empty());
  auto logged = logs->WithMessage("Failed to set new capabilities");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].Find("error")->AsString(), "offline");
}

TEST(CustomCapabilityTest, FullQueueMissesOnlyItsOwnMessage) {
  auto client = std::make_shared<FakeClient>();
  auto registry = std::make_shared<CapabilityRegistry>(client, Logger(std::make_shared<ObserverCore>()));
  auto full = registry->Register("cap");
  auto roomy = registry->Register("cap", {.max_queued_messages = 20});
  ASSERT_TRUE(full.ok() && roomy.ok());
  // Eleven messages, 0 to 10, against the default capacity of 10: the first queue keeps 0 to 9 and
  // misses 10, while the one with room for 20 takes them all.
  for (int i = 0; i < 11; ++i) registry->ProcessMessage(Msg("cap", std::to_string(i)));
  int full_count = 0;
  while ((*full)->Message()->TryPop()) ++full_count;
  EXPECT_EQ(full_count, 10);
  std::string last;
  while (auto m = (*roomy)->Message()->TryPop()) last = (*m)->data;
  // Seeing 10 last shows that the full queue, which comes first in the list, did not stop delivery
  // to the next.
  EXPECT_EQ(last, "10");
}

TEST(CustomCapabilityTest, FailedAnnouncementRegistersNothing) {
  auto client = std::make_shared<FakeClient>();
  auto registry = std::make_shared<CapabilityRegistry>(client, Logger(std::make_shared<ObserverCore>()));
  // Set before Register, so the very first announcement fails.
  client->capabilities_error = Error::New("not connected");
  auto h = registry->Register("cap");
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().Message(), "set custom capabilities: not connected");
  // No trace of the name may remain, or a later registration would announce a capability nobody
  // holds.
  EXPECT_TRUE(registry->Capabilities().empty());
}

}  // namespace
}  // namespace quarnel::opampextension
