/*
 * Runs the Docker client against a fake engine and checks that its container store, one-shot
 * samples, stats streams and log lines follow what the engine does. Most tests adjust the
 * fixture's config, add containers, make a client and have it load the container list before
 * looking at the store. Changes in the engine reach the client on other threads, so expectations
 * about them are polled, while answers to direct calls are asserted at once. A misbehaving engine
 * is played by an intercept that answers the stats path itself and passes other requests on.
 */
#include "internal/docker/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "internal/docker/decode.h"
#include "internal/docker/dockertest/fake_engine.h"

namespace quarnel::docker {
namespace {

using dockertest::FakeContainer;
using dockertest::FakeEngine;
using namespace std::chrono_literals;

// Asks f about every 10 ms until it holds or the limit has passed. f runs many times, so it must
// not change what it looks at.
template <typename F>
bool Eventually(F&& f, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline: a condition that came true during the final sleep still
  // counts, and f runs at least once even with a limit of 0.
  return f();
}

::testing::AssertionResult Load(Client& c) {
  // The result is true when loading failed, like the Error itself, so callers write
  // ASSERT_FALSE(Load(*c)) and still get the error's text in the failure output.
  Error err = c.LoadContainerList(Context::Background());
  if (err) return ::testing::AssertionSuccess() << err.Message();
  return ::testing::AssertionFailure();
}

// Holds what one test needs: the engine, the config pointing at it and the log observer. Changes
// to cfg have to come before MakeClient, which hands it to the client. Tests declare the client
// after the fixture, so their pointer to it goes before the engine does.
struct Fixture {
  explicit Fixture(bool stream = false, dockertest::FakeEngineOptions opts = {}) : engine(opts) {
    cfg.endpoint = engine.Endpoint();
    cfg.stream_stats = stream;
    cfg.timeout = 2s;
  }
  // Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value; after a
  // failure the caller gets null.
  std::shared_ptr<Client> MakeClient() {
    Result<std::shared_ptr<Client>> c = Client::New(cfg, Logger::Nop().WithCore(observed));
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().Message());
    return c.ok() ? *c : nullptr;
  }
  // The ids are sorted, so that comparisons do not depend on the store's order and the result can
  // go into std::set_symmetric_difference, which needs sorted ranges.
  std::vector<std::string> Held(const Client& c) const {
    std::vector<std::string> ids;
    for (const Container& k : c.Containers()) ids.push_back(k.inspect->id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  size_t Logged(std::string_view msg) const { return observed->WithMessage(msg).size(); }
  // Prints the captured log just when the current test has failed. HasFailure covers the whole
  // test, so in tests that loop over cases a failure in one case makes the fixtures of later cases
  // print too.
  ~Fixture() {
    if (!::testing::Test::HasFailure()) return;
    for (const ObserverCore::Logged& l : observed->All()) {
      std::string line = l.entry.message;
      for (const Field& field : l.fields) line += " " + field.key + "=" + field.value.AsString();
      std::cerr << "log: " << line << "\n";
    }
  }

  FakeEngine engine;
  Config cfg;
  std::shared_ptr<ObserverCore> observed = std::make_shared<ObserverCore>(Level::Debug);
};

// The environment holds a recognisable password that the first test searches the log for. Status
// stays at the fake's default, and a test that wants a stopped container overrides it.
FakeContainer Web(std::string id, std::string image = "nginx:1.25") {
  return {
      .id = std::move(id), .name = "/web", .image = std::move(image), .env = {"DB_PASSWORD=hunter2", "TEAM=payments"}};
}

// Of three containers just \"a\" may be held: \"b\" runs an image that matches *redis*, and \"c\"
// has exited. The exclusion is logged once, for \"b\".
TEST(ClientTest, LoadsRunningContainersNotExcluded) {
  Fixture f;
  f.cfg.excluded_images = {"*redis*"};
  f.engine.Add(Web("a"));
  f.engine.Add(Web("b", "library/redis:7"));
  FakeContainer stopped = Web("c");
  stopped.status = "exited";
  f.engine.Add(stopped);
  std::shared_ptr<Client> c = f.MakeClient();
  ASSERT_FALSE(Load(*c));
  EXPECT_EQ(f.Held(*c), (std::vector<std::string>{"a"}));
  EXPECT_EQ(f.Logged("Not monitoring container per ExcludedImages"), 1u);
  std::vector<Container> held = c->Containers();
  ASSERT_EQ(held.size(), 1u);
  ASSERT_NE(held[0].env_map, nullptr);
  EXPECT_EQ(held[0].env_map->at("TEAM"), "payments");
  // The environment is held but never logged.
  for (const ObserverCore::Logged& l : f.observed->All()) {
    EXPECT_EQ(l.entry.message.find("hunter2"), std::string::npos);
    for (const Field& field : l.fields) {
      EXPECT_EQ(field.value.AsString().find("hunter2"), std::string::npos) << l.entry.message;
    }
  }
}

// Making the client succeeds although no engine listens, so an unreachable engine shows up at the
// first request, here the container list.
TEST(ClientTest, EngineDownFailsTheList) {
  Fixture f(false, {.start = false});
  std::shared_ptr<Client> c = f.MakeClient();
  Error err = c->LoadContainerList(Context::Background());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("/containers/json"), std::string::npos) << err.Message();
}

TEST(ClientTest, OneShotSamplesAndGoneContainers) {
  Fixture f;
  f.engine.Add(Web("a"));
  std::shared_ptr<Client> c = f.MakeClient();
  ASSERT_FALSE(Load(*c));
  // A copy, taken while the store holds the container, so that the second fetch can still name it
  // after the client has forgotten it.
  Container a = c->Containers().at(0);
  Result<StatsJSON> s = c->FetchContainerStatsAsJSON(Context::Background(), a);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(s->id, "a");
  // The usage counter is cumulative, so the sample's earlier reading has to be the smaller one.
  EXPECT_GT(s->cpu_stats.cpu_usage.total_usage, s->precpu_stats.cpu_usage.total_usage);
  EXPECT_EQ(f.Logged("Fetching container stats."), 1u);

  // No event loop runs in this test. The store can therefore become empty only because the failed
  // fetch itself removes the container, besides returning the not-found error.
  f.engine.Destroy("a");
  Result<StatsJSON> gone = c->FetchContainerStatsAsJSON(Context::Background(), a);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(IsNotFound(gone.error()));
  EXPECT_EQ(gone.error().Message(), "Error response from daemon: No such container: a");
  EXPECT_TRUE(c->Containers().empty());
  EXPECT_EQ(f.Logged("Daemon reported container doesn't exist. Will no longer monitor."), 1u);
}

// Each body is sent with status 200, so the failure has to come from reading it. Just the body
// that was read but would not decode is logged as a parse failure; an empty or oversized one is
// reported through the error alone.
TEST(ClientTest, OneShotBodiesThatAreNotSamples) {
  struct Case {
    std::string body;
    std::string err_prefix;
    size_t parse_logs;
  };
  // The padding in the last case is kMaxObjectBytes long, and the 10 characters around it push the
  // object over the limit.
  const std::vector<Case> cases = {
      {"", "EOF", 0},
      {"{not json", "invalid stats document: ", 1},
      {"{\"pad\":\"" + std::string(kMaxObjectBytes, 'x') + "\"}", "object larger than 1048576 bytes", 0},
  };
  for (const Case& k : cases) {
    Fixture f;
    f.engine.Add(Web("a"));
    std::shared_ptr<Client> c = f.MakeClient();
    ASSERT_FALSE(Load(*c));
    // Returning false leaves a request to the engine's own handling, so only the stats path is
    // replaced.
    f.engine.SetIntercept([&](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
      if (r.path.find("/stats") == std::string::npos) return false;
      w.WriteHeader(200);
      (void)w.Write(k.body);
      return true;
    });
    Result<StatsJSON> s = c->FetchContainerStatsAsJSON(Context::Background(), c->Containers().at(0));
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().Message().starts_with(k.err_prefix)) << s.error().Message();
    EXPECT_EQ(f.Logged("Could not parse docker containerStats for container id"), k.parse_logs);
    // A bad body does not mean that the container is gone, so it stays in the store.
    EXPECT_EQ(c->Containers().size(), 1u);
  }
}

TEST(ClientTest, EventsKeepTheStoreCurrentAcrossAnEngineRestart) {
  Fixture f;
  f.engine.Add(Web("a"));
  f.engine.Add(Web("b"));
  std::shared_ptr<Client> c = f.MakeClient();
  ASSERT_FALSE(Load(*c));
  auto [ctx, cancel] = Context::Background().WithCancel();
  // ctx comes from a structured binding; the init-capture gives the loop's thread a copy of its
  // own.
  std::jthread loop([&, ctx = ctx] { c->ContainerEventLoop(ctx); });
  // Cancels the loop when a failed ASSERT leaves the test early. It is declared after the jthread
  // and so destroyed before it; otherwise the jthread's destructor would wait for a loop that
  // nobody has told to end. On the normal path this is a second cancel, which must do no harm.
  struct Stop {
    Context::CancelFunc cancel;
    ~Stop() { cancel(); }
  } stop{cancel};
  ASSERT_TRUE(Eventually([&] { return f.engine.OpenEventStreams() == 1; }));  // subscribed

  // A paused container leaves the store and returns when it is unpaused, just as a new one is
  // added on its start.
  f.engine.Pause("a");
  ASSERT_TRUE(Eventually([&] { return f.Held(*c) == std::vector<std::string>{"b"}; }));
  f.engine.Unpause("a");
  f.engine.Add(Web("d"));
  ASSERT_TRUE(Eventually([&] { return f.Held(*c) == std::vector<std::string>{"a", "b", "d"}; }));

  // Down: the subscription fails and is made again from the newest event's time.
  f.engine.Shutdown();
  // Waits until the client has noticed the outage, so that the following changes happen while it
  // has no subscription.
  ASSERT_TRUE(Eventually([&] { return f.Logged("Error watching docker container events") >= 1; }));
  f.engine.Stop("b");  // while nobody listens
  f.engine.Destroy("d");
  f.engine.Add(Web("e"));
  ASSERT_FALSE(f.engine.Start());
  ASSERT_TRUE(Eventually([&] { return f.Held(*c) == f.engine.RunningIDs(); }));
  // Spelled out besides the comparison with RunningIDs, so that an error in the fake's own list
  // cannot hide one in the client: \"b\" was stopped, \"d\" destroyed and \"e\" added during the
  // outage.
  EXPECT_EQ(f.Held(*c), (std::vector<std::string>{"a", "e"}));
  cancel();
  loop.join();
}

TEST(ClientTest, StreamsKeepTheLatestSample) {
  // One sample per stream: a later one would be received after the clock
  // moves below and make the age checks see a fresh sample.
  Fixture f(true, {.sample_interval = std::chrono::hours(1)});
  f.engine.Add(Web("a"));
  std::shared_ptr<Client> c = f.MakeClient();
  // Atomic, because the test moves the clock while other threads may read it, and shared, so that
  // the client's clock function keeps the value alive. The clock is set before loading, which
  // opens the streams whose samples it stamps.
  auto now = std::make_shared<std::atomic<int64_t>>(1000);
  c->SetClockForTesting([now] { return std::chrono::system_clock::time_point(std::chrono::seconds(now->load())); });
  ASSERT_FALSE(Load(*c));
  ASSERT_TRUE(Eventually([&] { return c->LatestContainerStats("a", 0s) != nullptr; }));
  EXPECT_EQ(f.engine.OpenStatsStreams(), 1);
  // A second start keeps one stream.
  ASSERT_NE(c->InspectAndPersistContainer(Context::Background(), "a"), nullptr);
  // Polling cannot show that something does not happen, so the test gives a second stream time to
  // appear before it counts again.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(f.engine.OpenStatsStreams(), 1);

  // Age: the sample was received at second 1000.
  now->store(1010);
  // The sample is now 1010 - 1000 = 10 seconds old. A limit of 10 s still accepts it and one of 9
  // s does not; 0 means no age limit. An unknown id gives null.
  EXPECT_NE(c->LatestContainerStats("a", 10s), nullptr);
  EXPECT_NE(c->LatestContainerStats("a", 0s), nullptr);
  EXPECT_EQ(c->LatestContainerStats("a", 9s), nullptr);
  EXPECT_EQ(c->LatestContainerStats("b", 0s), nullptr);

  // Destroyed mid-stream: the stream ends, its reopening learns the
  // container is gone, and the container and its sample are forgotten.
  f.engine.Destroy("a");
  ASSERT_TRUE(Eventually([&] { return c->Containers().empty(); }));
  EXPECT_EQ(c->LatestContainerStats("a", 0s), nullptr);
  EXPECT_TRUE(
      Eventually([&] { return f.Logged("Daemon reported container doesn't exist. Stopping stats stream.") == 1; }));
  EXPECT_TRUE(Eventually([&] { return f.engine.OpenStatsStreams() == 0; }));
  EXPECT_FALSE(c->Close());
}

// The first stats request gets a broken answer and later ones reach the engine, so a sample that
// arrives proves the stream was opened again. The logged error tells which check caught the
// answer.
TEST(ClientTest, OversizedAndGarbageStreamsAreReopened) {
  struct Case {
    std::string first_answer;
    std::string logged_error;
  };
  // In the second case the framer counts brackets without pairing their kinds: the depth goes 1,
  // 2, 1, 0 at {, [, } and ], so a finished but malformed object reaches the decoder. The third
  // case ends at depth 2, in the middle of an object.
  const std::vector<Case> cases = {
      {"{\"pad\":\"" + std::string(kMaxObjectBytes + 10, 'x') + "\"}", "object larger than 1048576 bytes"},
      {"{\"cpu_stats\": [}]}", "invalid stats document: "},
      {"{\"cpu_stats\": [", "unexpected EOF"},
      {"<html>", "unexpected \"<\" between objects"},
  };
  for (const Case& k : cases) {
    Fixture f(true, {.sample_interval = 50ms});
    f.engine.Add(Web("a"));
    auto answered = std::make_shared<std::atomic<bool>>(false);
    f.engine.SetIntercept([&, answered](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
      // The path is tested first, so that list and inspect requests do not use up the broken
      // answer. exchange returns the old value: false for the first stats request, true from then
      // on.
      if (r.path.find("/stats") == std::string::npos || answered->exchange(true)) return false;
      w.WriteHeader(200);
      (void)w.Write(k.first_answer);
      return true;
    });
    std::shared_ptr<Client> c = f.MakeClient();
    ASSERT_FALSE(Load(*c));
    ASSERT_TRUE(Eventually([&] { return c->LatestContainerStats("a", 0s) != nullptr; })) << k.logged_error;
    std::vector<ObserverCore::Logged> warned = f.observed->WithMessage("Error reading stats stream, reconnecting");
    // Exactly one warning, since the reopened stream delivers good samples.
    ASSERT_EQ(warned.size(), 1u) << k.logged_error;
    const Plain* err = warned[0].Find("error");
    ASSERT_NE(err, nullptr);
    EXPECT_NE(err->AsString().find(k.logged_error), std::string::npos) << err->AsString();
    EXPECT_FALSE(c->Close());
  }
}

TEST(ClientTest, StreamsThatCannotOpenAreRetriedUntilClosed) {
  Fixture f(true);
  f.engine.Add(Web("a"));
  // Installed before loading, so that the very first attempt to open the stream fails.
  f.engine.SetIntercept([](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
    if (r.path.find("/stats") == std::string::npos) return false;
    w.WriteHeader(500);
    (void)w.Write("{\"message\":\"engine busy\"}");
    return true;
  });
  std::shared_ptr<Client> c = f.MakeClient();
  ASSERT_FALSE(Load(*c));
  ASSERT_TRUE(Eventually([&] { return f.Logged("Could not open stats stream for container, retrying") == 1; }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(c->Close());  // does not wait out the retry delay
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Still one line: Close ended the wait instead of letting another attempt fail.
  EXPECT_EQ(f.Logged("Could not open stats stream for container, retrying"), 1u);
  EXPECT_EQ(c->Containers().size(), 1u);  // Close leaves the store as it was
}

// Containers come and go faster than they are inspected (a burst), and
// 1,000 containers start and stop at 50 a second: at rest the store and
// the streams are the engine's running containers.
TEST(ClientTest, ChurnSettlesOnTheEnginesTruth) {
  struct Case {
    std::string name;
    int steps;
    std::chrono::milliseconds pace;  // between steps; 0: a burst
    std::function<void(FakeEngine&, int)> step;
  };
  const std::vector<Case> cases = {
      {"burst", 300, 0ms,
       [](FakeEngine& e, int i) {
         // At step 0 each branch applies, so c0 is paused and started after it was destroyed. Step
         // 33 stops c33 and step 99 starts it again. The multiples of 13 below 300 reach all 20
         // \"early\" containers, four of them twice.
         const std::string id = "c" + std::to_string(i);
         e.Add(Web(id));
         if (i % 3 == 0) e.Stop(id);
         if (i % 5 == 0) e.Destroy(id);
         if (i % 7 == 0) e.Pause("c" + std::to_string(i / 2));
         if (i % 11 == 0) e.StartAgain("c" + std::to_string(i / 3));
         if (i % 13 == 0) e.Destroy("early" + std::to_string(i % 20));
       }},
      // Each container stops 40 steps (0.8 s) after it started; every other
      // one is destroyed then, every seventh started again.
      {"1,000 at 50 a second", 1000, 20ms,
       [](FakeEngine& e, int i) {
         e.Add(Web("c" + std::to_string(i)));
         if (i < 40) return;
         // Step 43 stops c3 and starts it again, while step 50 destroys c10 before asking for its
         // start. The last 40 containers are never stopped, and the 1,000 steps take about 20
         // seconds.
         const std::string old = "c" + std::to_string(i - 40);
         e.Stop(old);
         if (i % 2 == 0) e.Destroy(old);
         if (i % 7 == 1) e.StartAgain(old);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Fixture f(true);  // a sample a second per stream, as the engine sends them
    for (int i = 0; i < 20; ++i) f.engine.Add(Web("early" + std::to_string(i)));
    std::shared_ptr<Client> c = f.MakeClient();
    ASSERT_FALSE(Load(*c));
    auto [ctx, cancel] = Context::Background().WithCancel();
    std::jthread loop([&, ctx = ctx] { c->ContainerEventLoop(ctx); });
    struct Stop {
      Context::CancelFunc cancel;
      ~Stop() { cancel(); }
    } stop{cancel};
    ASSERT_TRUE(Eventually([&] { return f.engine.OpenEventStreams() == 1; }));  // subscribed
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < k.steps; ++i) {
      k.step(f.engine, i);
      // Advances from the previous due time, not from now, so a slow step does not stretch the
      // whole schedule.
      next += k.pace;
      if (k.pace > 0ms) std::this_thread::sleep_until(next);
    }
    // The text after the macro is built just on failure. It reads both lists afresh and names the
    // ids found in one of them alone.
    ASSERT_TRUE(Eventually([&] { return f.Held(*c) == f.engine.RunningIDs(); }, 30s)) << [&] {
      std::vector<std::string> held = f.Held(*c), running = f.engine.RunningIDs(), diff;
      std::set_symmetric_difference(held.begin(), held.end(), running.begin(), running.end(), std::back_inserter(diff));
      std::string out = std::to_string(held.size()) + " held, " + std::to_string(running.size()) +
                        " running, differing:";
      for (const std::string& id : diff) out += " " + id;
      return out;
    }();
    // One stream per monitored container, no more.
    EXPECT_TRUE(
        Eventually([&] { return f.engine.OpenStatsStreams() == static_cast<int>(f.engine.RunningIDs().size()); }, 30s))
        << f.engine.OpenStatsStreams();
    // The loop is stopped and joined before Close, so no event is being handled while the streams
    // are shut down.
    cancel();
    loop.join();
    EXPECT_FALSE(c->Close());
    EXPECT_TRUE(Eventually([&] { return f.engine.OpenStatsStreams() == 0; }));
  }
}

// The handler sends one sample and then holds the connection open. Close has to break off that
// pending read rather than wait for data.
TEST(ClientTest, StalledStreamsAgeOutAndStillClose) {
  Fixture f(true);
  f.engine.Add(Web("a"));
  auto now = std::make_shared<std::atomic<int64_t>>(1000);
  f.engine.SetIntercept([](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
    if (r.path.find("/stats") == std::string::npos) return false;
    // The 600 blanks lie outside the object, where the framer skips them; the sample itself is the
    // 10 characters that follow.
    w.WriteHeader(200);
    (void)w.Write(std::string(600, ' ') + "{\"id\":\"a\"}");  // one sample, then nothing
    (void)r.ctx.Sleep(std::chrono::hours(1));                 // until the client goes
    return true;
  });
  std::shared_ptr<Client> c = f.MakeClient();
  c->SetClockForTesting([now] { return std::chrono::system_clock::time_point(std::chrono::seconds(now->load())); });
  ASSERT_FALSE(Load(*c));
  ASSERT_TRUE(Eventually([&] { return c->LatestContainerStats("a", 10s) != nullptr; }));
  // The age is now 11 seconds, one more than the limit asked for below.
  now->store(1011);
  EXPECT_EQ(c->LatestContainerStats("a", 10s), nullptr);  // stale: refused, but kept
  EXPECT_NE(c->LatestContainerStats("a", 0s), nullptr);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(c->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// One config is reused, so each setting is put right before the next one is broken, and each error
// can be traced to a single cause.
TEST(ClientTest, ConstructionErrors) {
  Config cfg;
  cfg.endpoint = "ftp://engine";
  Result<std::shared_ptr<Client>> bad_host = Client::New(cfg, Logger::Nop());
  ASSERT_FALSE(bad_host.ok());
  EXPECT_TRUE(bad_host.error().Message().starts_with("could not create docker client: ")) << bad_host.error().Message();

  // A well-formed address with nothing behind it is enough here, because construction does not
  // connect.
  cfg.endpoint = "unix:///nonexistent.sock";
  cfg.excluded_images = {"[a"};
  Result<std::shared_ptr<Client>> bad_image = Client::New(cfg, Logger::Nop());
  ASSERT_FALSE(bad_image.ok());
  EXPECT_EQ(bad_image.error().Message(),
            "could not determine docker client excluded images: invalid glob item: unterminated character class");

  cfg.excluded_images = {};
  cfg.docker_api_version = "1.x";
  Result<std::shared_ptr<Client>> bad_version = Client::New(cfg, Logger::Nop());
  ASSERT_FALSE(bad_version.ok());
  EXPECT_EQ(bad_version.error().Message(), "invalid version \"1.x\": parsing \"x\": invalid syntax");

  auto observed = std::make_shared<ObserverCore>(Level::Debug);
  cfg.docker_api_version = "1.44";
  // The upper-case scheme must still count as TCP, while the warning shows the endpoint as it was
  // configured.
  cfg.endpoint = "TCP://127.0.0.1:2375";
  Result<std::shared_ptr<Client>> tcp = Client::New(cfg, Logger::Nop().WithCore(observed));
  ASSERT_TRUE(tcp.ok()) << tcp.error().Message();
  std::vector<ObserverCore::Logged> warned = observed->WithMessage(
      "Unauthenticated TCP connection to Docker daemon is deprecated since Docker v26.0. Configure the 'tls' option "
      "to use a secure connection.");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].Find("endpoint")->AsString(), "TCP://127.0.0.1:2375");
  EXPECT_EQ(observed->WithMessage("Using explicitly configured Docker API version").size(), 1u);
}

TEST(ClientTest, HostFromEnvironment) {
  Fixture f;
  f.engine.Add(Web("a"));
  ::setenv("DOCKER_HOST", f.engine.Endpoint().c_str(), 1);
  Config cfg;
  // Leads nowhere, so loading can succeed only if DOCKER_HOST takes precedence over the config.
  cfg.endpoint = "unix:///nonexistent.sock";
  Result<std::shared_ptr<Client>> c = Client::New(cfg, Logger::Nop(), {.host_from_env = true});
  ::unsetenv("DOCKER_HOST");
  // The variable belongs to the whole process and is already unset here, before an assertion could
  // leave the test and pass it on to others. Loading afterwards also shows that the host was
  // settled at construction.
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE(Load(**c));
  EXPECT_EQ((*c)->Containers().size(), 1u);
}

TEST(ClientTest, EnvironmentMap) {
  // A value ends at a second '=', entries with a blank value or no '=' are dropped, a later C
  // replaces the earlier one, and the blanks around x are kept.
  const std::map<std::string, std::string, std::less<>> want = {{"A", "b"}, {"C", "d"}, {"E", " x "}};
  EXPECT_EQ(ContainerEnvToMap({"A=b=c", "B=", "BLANK=  ", "NOEQ", "C=x", "C=d", "E= x "}), want);
}

}  // namespace
}  // namespace quarnel::docker
