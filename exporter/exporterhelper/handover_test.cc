#include "exporter/exporterhelper/handover.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "cfgmap/yaml.h"
#include "consumer/consumererror/consumererror.h"
#include "exporter/exporterhelper/exporter.h"
#include "exporter/exporterhelper/logs_testing.h"

namespace quarnel::exporterhelper {
namespace {

using namespace std::chrono_literals;

tlog::Logs Tagged(const std::string& tag, int n) {
  tlog::Logs logs = tlog::NewLogs();
  auto records = logs.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords();
  for (int i = 0; i < n; ++i) records.AppendEmpty().Body().SetStr(tag);
  return logs;
}

// The records an exporter's push was given, by body.
class Pushed {
 public:
  void Add(const tlog::Logs& logs) {
    std::lock_guard lock(mu_);
    for (const std::string& b : Bodies(logs)) ++by_body_[b];
  }
  int Of(const std::string& body) {
    std::lock_guard lock(mu_);
    return by_body_[body];
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> by_body_;
};

queuebatch::Config OneTask() {
  queuebatch::Config cfg = queuebatch::NewDefaultQueueConfig();
  cfg.num_consumers = 1;
  return cfg;
}

// A record with a sending queue, as an exporter's configuration holds one.
struct Queued {
  configoptional::Optional<queuebatch::Config> sending_queue{};
  static cfgmap::FieldList<Queued> Fields() { return {cfgmap::Field("sending_queue", &Queued::sending_queue)}; }
};

// An exporter takes a hand-over only with a sending queue switched on, in
// memory or in storage.
TEST(HandOverTest, OnlyAnExporterWithASendingQueueTakesAHandOver) {
  queuebatch::Config stored = queuebatch::NewDefaultQueueConfig();
  stored.storage = component::MustNewID("file_storage");
  const auto decoded = [](const std::string& yaml) {
    auto cfg = component::NewConfig(Queued{
        .sending_queue = configoptional::Optional<queuebatch::Config>::Some(queuebatch::NewDefaultQueueConfig())});
    auto v = cfgmap::ParseYAML(yaml);
    EXPECT_TRUE(v.ok());
    EXPECT_FALSE(cfgmap::Conf::NewFromStringMap(v->map()).Unmarshal(cfg.get()));
    return cfg;
  };
  struct Case {
    const char* name;
    component::ConfigPtr cfg;
    bool takes;
  };
  for (const Case& c : {
           Case{"a memory queue", decoded("sending_queue: {queue_size: 5}"), true},
           Case{"a queue in storage",
                component::NewConfig(
                    Queued{.sending_queue = configoptional::Optional<queuebatch::Config>::Some(stored)}),
                true},
           Case{"the queue switched off", decoded("sending_queue: {enabled: false}"), false},
           Case{"no queue", component::NewConfig(Queued{}), false},
           Case{"no sending_queue key", component::NewConfig(Dummy{}), false},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(handover::TakesHandOver(*c.cfg), c.takes);
  }
}

// A retiring exporter is sending "first" (2 records) when its service begins
// to stop, with "queued" (3 records) behind it; the new configuration keeps
// it. How the send under way ends decides whether it is handed on: taken, it
// is not (sent once); refused in a way a retry could change, it is, and the
// successor sends it; refused for good, it is dropped and counted. What was
// queued is never attempted by the retiring exporter and is sent once by the
// successor.
TEST(HandOverTest, TheSuccessorSendsWhatWasQueuedAndWhatTheStopInterruptedOnce) {
  struct Case {
    std::string name;
    Error answer;     // how the send under way ends
    int first_sends;  // "first" records the retiring exporter's peer took
    bool handed;      // "first" is handed to the successor
  };
  const std::vector<Case> cases = {
      {"taken", Error(), 2, false},
      {"refused, retryable", Error::New("503 Service Unavailable"), 0, true},
      {"refused for good", consumererror::NewPermanent(Error::New("400 Bad Request")), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto logs = std::make_shared<ObserverCore>();
    component::CreateSettings set;
    set.id = component::MustNewID("otlp_http");
    set.telemetry.logger = Logger(logs);
    const component::ConfigPtr cfg = component::NewConfig(Dummy{});
    const Options opts{.retry = configretry::BackOffConfig{.enabled = false},
                       .queue = configoptional::Optional<queuebatch::Config>::Some(OneTask())};
    handover::ExpectHeirs({{.id = set.id, .signal = "logs"}});

    Pushed old_taken;
    std::mutex mu;
    std::condition_variable cv;
    bool sending = false;
    bool answer = false;
    std::atomic<int> old_attempts{0};
    auto old_exp = NewLogs(
        Context::Background(), set, cfg,
        [&](const Context&, tlog::Logs b) -> Error {
          ++old_attempts;
          std::unique_lock lock(mu);
          sending = true;
          cv.notify_all();
          cv.wait_for(lock, 30s, [&] { return answer; });
          if (!c.answer) old_taken.Add(b);
          return c.answer;
        },
        opts);
    ASSERT_TRUE(old_exp.ok());
    ASSERT_FALSE(old_exp.value()->Start(Context::Background(), nullptr));
    ASSERT_FALSE(old_exp.value()->ConsumeLogs(Context::Background(), Tagged("first", 2)));
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return sending; }));
    }
    ASSERT_FALSE(old_exp.value()->ConsumeLogs(Context::Background(), Tagged("queued", 3)));
    auto* listener = dynamic_cast<component::StopListener*>(old_exp.value().get());
    ASSERT_NE(listener, nullptr);
    listener->StopBegins();
    {
      std::lock_guard lock(mu);
      answer = true;
    }
    cv.notify_all();
    (void)old_exp.value()->Shutdown(Context::Background());
    handover::CloseIntake();
    EXPECT_EQ(old_attempts.load(), 1) << "nothing queued is attempted once handing on";
    EXPECT_EQ(old_taken.Of("first"), c.first_sends);

    Pushed new_taken;
    auto new_exp = NewLogs(
        Context::Background(), set, cfg,
        [&](const Context&, tlog::Logs b) {
          new_taken.Add(b);
          return Error();
        },
        opts);
    ASSERT_TRUE(new_exp.ok());
    ASSERT_FALSE(new_exp.value()->Start(Context::Background(), nullptr));
    ASSERT_FALSE(new_exp.value()->Shutdown(Context::Background()));
    EXPECT_TRUE(handover::Finish().empty());

    EXPECT_EQ(new_taken.Of("queued"), 3);
    EXPECT_EQ(new_taken.Of("first"), c.handed ? 2 : 0);
    const auto dropped = logs->WithMessage(
        "Exporting failed at shutdown. Dropping data. Try enabling retry_on_failure config option to retry on "
        "retryable errors.");
    if (c.answer && !c.handed) {
      ASSERT_EQ(dropped.size(), 1u);
      EXPECT_EQ(dropped[0].Find("dropped_items")->AsInt(), 2);
    } else {
      EXPECT_TRUE(dropped.empty());
    }
    const auto handed = logs->WithMessage("Took over " + std::to_string(c.handed ? 2 : 1) +
                                          " requests from the exporter this reload replaced");
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].Find("handed_items")->AsInt(), c.handed ? 5 : 3);
  }
}

// The successor's queue has room for less than it is handed: it takes what
// fits within the wait for room and counts the rest in one record; an
// exporter the new configuration does not name drains and counts as at any
// stop, and nothing is kept for a successor.
TEST(HandOverTest, WhatTheSuccessorCannotTakeAndWhatHasNoSuccessorIsCounted) {
  std::shared_ptr<ObserverCore> logs;
  component::CreateSettings set;
  set.id = component::MustNewID("otlp_http");
  const component::ConfigPtr cfg = component::NewConfig(Dummy{});
  auto make = [&](int queue_size, consumer::ConsumeLogsFunc push) {
    queuebatch::Config q = OneTask();
    q.queue_size = queue_size;
    return NewLogs(Context::Background(), set, cfg, std::move(push),
                   {.retry = configretry::BackOffConfig{.enabled = false},
                    .queue = configoptional::Optional<queuebatch::Config>::Some(q)});
  };
  // A peer that answers nothing until the stop gives its sends up.
  auto silent = [](const Context& ctx, tlog::Logs) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    auto [waiting, cancel] = ctx.WithTimeout(30s);
    waiting.Wait(cv, lock, [] { return false; });
    cancel();
    return Error::New("no answer");
  };
  for (const bool kept : {true, false}) {
    SCOPED_TRACE(kept ? "kept, smaller queue" : "not kept");
    logs = std::make_shared<ObserverCore>();
    set.telemetry.logger = Logger(logs);
    handover::ExpectHeirs(
        kept ? std::set<handover::Key>{{.id = set.id, .signal = "logs"}}
             : std::set<handover::Key>{{.id = component::MustNewIDWithName("otlp_http", "other"), .signal = "logs"}});
    auto old_exp = make(1000, silent);
    ASSERT_TRUE(old_exp.ok());
    ASSERT_FALSE(old_exp.value()->Start(Context::Background(), nullptr));
    for (int i = 0; i < 6; ++i) ASSERT_FALSE(old_exp.value()->ConsumeLogs(Context::Background(), Tagged("r", 2)));
    dynamic_cast<component::StopListener*>(old_exp.value().get())->StopBegins();
    (void)old_exp.value()->Shutdown(Context::Background());
    handover::CloseIntake();
    const auto at_stop = logs->WithMessage(
        "Exporting failed at shutdown. Dropping data. Try enabling retry_on_failure config option to retry on "
        "retryable errors.");
    if (!kept) {
      ASSERT_EQ(at_stop.size(), 1u);
      EXPECT_EQ(at_stop[0].Find("dropped_items")->AsInt(), 12);
      EXPECT_TRUE(handover::Finish().empty());
      continue;
    }
    EXPECT_TRUE(at_stop.empty());
    // Room for two requests, and a peer that holds each: the two taken stay
    // in the queue, the other four wait for room and are counted.
    auto new_exp = make(2, silent);
    ASSERT_TRUE(new_exp.ok());
    ASSERT_FALSE(new_exp.value()->Start(Context::Background(), nullptr));
    const auto refused = logs->WithMessage(
        "Exporting failed at reload: the sending queue has no room for what was handed over. Dropping data. Try "
        "enabling retry_on_failure config option to retry on retryable errors.");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].Find("dropped_requests")->AsInt(), 4);
    EXPECT_EQ(refused[0].Find("dropped_items")->AsInt(), 8);
    const auto handed = logs->WithMessage("Took over 2 requests from the exporter this reload replaced");
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].Find("handed_items")->AsInt(), 4);
    EXPECT_TRUE(handover::Finish().empty());
    dynamic_cast<component::StopListener*>(new_exp.value().get())->StopBegins();
    (void)new_exp.value()->Shutdown(Context::Background());
  }
}

}  // namespace
}  // namespace quarnel::exporterhelper
