#include "processor/batchprocessor/factory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cfgmap/yaml.h"
#include "client/client.h"
#include "components/components.h"
#include "consumer/consumererror/consumererror.h"
#include "consumer/durable.h"
#include "consumer/tdatabatch/tdatabatch.h"
#include "exporter/exporterhelper/exporter.h"
#include "processor/batchprocessor/telemetry.h"
#include "service/internal/metadata/metadata.h"
#include "service/internal/testutil/configure.h"
#include "service/internal/testutil/items.h"
#include "tests/telemetrytest/recording.h"

namespace quarnel::batchprocessor {
namespace {

using service::testutil::AppendItem;
using service::testutil::Items;
using service::testutil::MakeBatch;
using namespace std::chrono_literals;

Result<component::ConfigPtr> Configure(std::string_view yaml) {
  return service::testutil::Configure(NewFactory(), yaml);
}

TEST(BatchConfigTest, DefaultsDecodingAndValidation) {
  struct Case {
    const char* yaml;
    const char* err;  // empty: valid
  };
  const Case cases[] = {
      {"", ""},
      {"send_batch_size: 200\nsend_batch_max_size: 0", ""},
      {"send_batch_size: 200\nsend_batch_max_size: 200", ""},
      {"send_batch_size: 200\nsend_batch_max_size: 100",
       "send_batch_max_size must be greater or equal to send_batch_size"},
      {"metadata_keys: [Tenant, tenant]", "duplicate entry in metadata_keys: \"tenant\" (case-insensitive)"},
      {"metadata_keys: [a, B, b]", "duplicate entry in metadata_keys: \"b\" (case-insensitive)"},
      {"timeout: -1s", "timeout must be greater or equal to 0"},
      {"timeout: 0s\nsend_batch_size: 0", ""},
      // The first failure in the order of the checks.
      {"timeout: -1s\nmetadata_keys: [x, X]", "duplicate entry in metadata_keys: \"x\" (case-insensitive)"},
      {"send_batch_sizes: 1", "has invalid keys: send_batch_sizes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    Result<component::ConfigPtr> cfg = Configure(c.yaml);
    if (*c.err != '\0') {
      ASSERT_FALSE(cfg.ok());
      EXPECT_EQ(cfg.error().Message(), c.err);
    } else {
      EXPECT_TRUE(cfg.ok()) << cfg.error().Message();
    }
  }
  const auto def = NewFactory()->CreateDefaultConfig();
  const Config* d = component::RecordOf<Config>(def);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->timeout, 200ms);
  EXPECT_EQ(d->send_batch_size, 8192u);
  EXPECT_EQ(d->send_batch_max_size, 0u);
  EXPECT_TRUE(d->metadata_keys.empty());
  EXPECT_EQ(d->metadata_cardinality_limit, 1000u);
}

TEST(BatchFactoryTest, TypeStabilityAndTable) {
  auto f = NewFactory();
  EXPECT_EQ(f->Type(), component::MustNewType("batch"));
  EXPECT_EQ(f->TracesStability(), component::StabilityLevel::Beta);
  EXPECT_EQ(f->MetricsStability(), component::StabilityLevel::Beta);
  EXPECT_EQ(f->LogsStability(), component::StabilityLevel::Beta);
  Result<component::factory::Factories> table = components::Components();
  ASSERT_TRUE(table.ok()) << table.error().Message();
  EXPECT_EQ(table->processors.count(ComponentType()), 1u);
  // The meter is the one the service's views select.
  EXPECT_EQ(kScopeName, service::metadata::kBatchProcessorScope);
}

// A meter provider that keeps every measurement, the options of every
// instrument, and the registered callbacks; instruments named in disabled
// report themselves disabled.
class TestMeters final : public telemetry::MeterProvider {
 public:
  std::set<std::string> disabled;

  struct Inst {
    std::string meter;
    telemetry::InstrumentOptions opts;
    std::vector<int64_t> values;
  };

  std::shared_ptr<telemetry::Meter> GetMeter(std::string_view name, telemetry::ScopeOptions = {}) override {
    return std::make_shared<M>(this, std::string(name));
  }

  std::vector<int64_t> Values(const std::string& name) {
    std::lock_guard lock(mu_);
    return insts_[name].values;
  }
  int64_t Sum(const std::string& name) {
    int64_t s = 0;
    for (int64_t v : Values(name)) s += v;
    return s;
  }
  Inst Get(const std::string& name) {
    std::lock_guard lock(mu_);
    return insts_[name];
  }
  std::vector<std::string> Names() {
    std::lock_guard lock(mu_);
    return order_;
  }
  // Runs the callbacks; the observed values by instrument name.
  std::map<std::string, int64_t> Collect() {
    std::vector<telemetry::Callback> cbs;
    {
      std::lock_guard lock(mu_);
      cbs = callbacks_;
    }
    Observer o;
    for (auto& cb : cbs) (void)cb(Context::Background(), o);
    return o.seen;
  }
  size_t Callbacks() {
    std::lock_guard lock(mu_);
    return callbacks_.size();
  }

 private:
  struct Observable final : telemetry::Int64Observable {
    std::string name;
    bool Enabled() const override { return true; }
  };
  struct Observer final : telemetry::MultiObserver {
    std::map<std::string, int64_t> seen;
    void ObserveInt64(const telemetry::Int64Observable& inst, int64_t v, const telemetry::AttributeSet&) override {
      seen[static_cast<const Observable&>(inst).name] = v;
    }
    void ObserveFloat64(const telemetry::Float64Observable&, double, const telemetry::AttributeSet&) override {}
  };
  struct I final : telemetry::Counter<int64_t>, telemetry::Histogram<int64_t> {
    TestMeters* p;
    std::string name;
    I(TestMeters* tp, std::string n) : p(tp), name(std::move(n)) {}
    void Add(int64_t v) override { Record(v); }
    void Record(int64_t v) override {
      if (!Enabled()) return;
      std::lock_guard lock(p->mu_);
      p->insts_[name].values.push_back(v);
    }
    bool Enabled() const override { return p->disabled.count(name) == 0; }
  };
  struct Reg final : telemetry::Registration {
    TestMeters* p;
    size_t index;
    Reg(TestMeters* tp, size_t i) : p(tp), index(i) {}
    Error Unregister() override {
      std::lock_guard lock(p->mu_);
      p->callbacks_[index] = [](const Context&, telemetry::MultiObserver&) { return Error(); };
      --p->live;
      return {};
    }
  };
  class M final : public telemetry::Meter {
   public:
    M(TestMeters* p, std::string name) : p_(p), name_(std::move(name)) {}
    std::shared_ptr<telemetry::Counter<int64_t>> Int64Counter(std::string_view n,
                                                              telemetry::InstrumentOptions o) override {
      return Make(n, std::move(o));
    }
    std::shared_ptr<telemetry::Histogram<int64_t>> Int64Histogram(std::string_view n,
                                                                  telemetry::InstrumentOptions o) override {
      return Make(n, std::move(o));
    }
    std::shared_ptr<telemetry::Int64Observable> Int64ObservableUpDownCounter(std::string_view n,
                                                                             telemetry::InstrumentOptions o) override {
      Make(n, std::move(o));
      auto obs = std::make_shared<Observable>();
      obs->name = std::string(n);
      return obs;
    }
    Result<std::shared_ptr<telemetry::Registration>> RegisterCallback(
        telemetry::Callback cb, std::vector<std::shared_ptr<telemetry::ObservableInstrument>>) override {
      std::lock_guard lock(p_->mu_);
      p_->callbacks_.push_back(std::move(cb));
      ++p_->live;
      return std::shared_ptr<telemetry::Registration>(std::make_shared<Reg>(p_, p_->callbacks_.size() - 1));
    }
    // Not used by the batch processor.
    std::shared_ptr<telemetry::Counter<double>> Float64Counter(std::string_view,
                                                               telemetry::InstrumentOptions) override {
      return nullptr;
    }
    std::shared_ptr<telemetry::UpDownCounter<int64_t>> Int64UpDownCounter(std::string_view,
                                                                          telemetry::InstrumentOptions) override {
      return nullptr;
    }
    std::shared_ptr<telemetry::Histogram<double>> Float64Histogram(std::string_view,
                                                                   telemetry::InstrumentOptions) override {
      return nullptr;
    }
    std::shared_ptr<telemetry::Gauge<int64_t>> Int64Gauge(std::string_view, telemetry::InstrumentOptions) override {
      return nullptr;
    }
    std::shared_ptr<telemetry::Gauge<double>> Float64Gauge(std::string_view, telemetry::InstrumentOptions) override {
      return nullptr;
    }

   private:
    std::shared_ptr<I> Make(std::string_view n, telemetry::InstrumentOptions o) {
      std::lock_guard lock(p_->mu_);
      std::string name(n);
      p_->insts_[name].meter = name_;
      p_->insts_[name].opts = std::move(o);
      p_->order_.push_back(name);
      return std::make_shared<I>(p_, name);
    }
    TestMeters* p_;
    std::string name_;
  };

  std::mutex mu_;
  std::map<std::string, Inst> insts_;
  std::vector<std::string> order_;
  std::vector<telemetry::Callback> callbacks_;

 public:
  int live = 0;
};

// What reached the next consumer: each batch with the client metadata of
// its context.
template <class B>
struct Sink {
  struct Got {
    std::vector<int> items;
    std::map<std::string, std::vector<std::string>> metadata;
    bool has_addr = false;
    bool has_auth = false;
    int64_t bytes = 0;  // the batch's protobuf size
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Got> got;
  Error fail;           // returned by every call when set
  int fail_calls = -1;  // with fail set: how many calls fail (-1: all)
  int pass_calls = 0;   // calls that succeed before fail applies
  bool hold = false;    // the first call waits until released
  bool holding = false;
  std::vector<std::string> keys;  // metadata keys to read back

  consumer::ConsumerPtr<B> Consumer() {
    return *consumer::NewConsumer<B>([this](const Context& ctx, B b) {
      std::unique_lock lock(mu);
      if (hold) {
        holding = true;
        cv.notify_all();
        cv.wait(lock, [&] { return !hold; });
      }
      client::Info info = client::FromContext(ctx);
      Got g{Items(b), {}, info.addr.has_value(), info.auth != nullptr, consumer::BatchTraits<B>::ProtoSize(b)};
      for (const std::string& k : info.metadata.Keys()) g.metadata[k] = info.metadata.Get(k);
      got.push_back(std::move(g));
      cv.notify_all();
      if (pass_calls > 0) {
        --pass_calls;
        return Error();
      }
      if (fail_calls == 0) return Error();
      if (fail_calls > 0) --fail_calls;
      return fail;
    });
  }
  // The same consumer, saying it keeps what it accepted across a crash.
  consumer::ConsumerPtr<B> DurableConsumer() {
    struct Kept final : consumer::Consumer<B>, consumer::DurableConsumer {
      explicit Kept(consumer::ConsumerPtr<B> n) : next(std::move(n)) {}
      consumer::Capabilities Capabilities() const override { return next->Capabilities(); }
      Error Consume(const Context& ctx, B b) override { return next->Consume(ctx, std::move(b)); }
      bool Durable() const override { return true; }
      consumer::ConsumerPtr<B> next;
    };
    return std::make_shared<Kept>(Consumer());
  }
  // Waits until n batches arrived (a guard against a hang, not a time check).
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return got.size() >= n; });
  }
  bool WaitHolding() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return holding; });
  }
  void Release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  std::vector<Got> Snapshot() {
    std::lock_guard lock(mu);
    return got;
  }
};

template <class B>
struct Harness {
  std::shared_ptr<TestMeters> meters = std::make_shared<TestMeters>();
  std::shared_ptr<ObserverCore> logs = std::make_shared<ObserverCore>();
  Sink<B> sink;
  std::shared_ptr<processor::Processor<B>> proc;

  explicit Harness(std::string_view yaml, const Options& opts = {}, std::set<std::string> disabled = {},
                   std::string name = "", bool durable = false) {
    meters->disabled = std::move(disabled);
    Result<component::ConfigPtr> cfg = Configure(yaml);
    if (!cfg.ok()) throw std::runtime_error(cfg.error().Message());
    component::CreateSettings set;
    set.id = name.empty() ? component::MustNewID("batch") : component::MustNewIDWithName("batch", name);
    set.telemetry.logger = Logger(logs);
    set.telemetry.meter_provider = meters;
    auto f = NewFactory(opts);
    consumer::ConsumerPtr<B> next = durable ? sink.DurableConsumer() : sink.Consumer();
    auto create = [&]() -> Result<std::shared_ptr<processor::Processor<B>>> {
      if constexpr (std::is_same_v<B, tlog::Logs>) {
        return f->CreateLogs(Context::Background(), set, *cfg, next);
      } else if constexpr (std::is_same_v<B, tmetric::Metrics>) {
        return f->CreateMetrics(Context::Background(), set, *cfg, next);
      } else {
        return f->CreateTraces(Context::Background(), set, *cfg, next);
      }
    };
    Result<std::shared_ptr<processor::Processor<B>>> made = create();
    if (!made.ok()) throw std::runtime_error(made.error().Message());
    proc = *made;
  }
  ~Harness() { (void)proc->Shutdown(Context::Background()); }  // a second Shutdown does nothing

  Error Consume(std::vector<int> items, const Context& ctx = Context::Background()) {
    return proc->Consume(ctx, MakeBatch<B>(items));
  }
  int64_t Size() { return meters->Sum("tessark_processor_batch_batch_size_trigger_send"); }
  int64_t Timeout() { return meters->Sum("tessark_processor_batch_timeout_trigger_send"); }
};

std::vector<int> Range(int from, int n) {
  std::vector<int> v;
  for (int i = 0; i < n; ++i) v.push_back(from + i);
  return v;
}

// A batch with a resource and a scope entry but no items.
template <class B>
B Hollow() {
  B b = consumer::BatchTraits<B>::New();
  if constexpr (std::is_same_v<B, tlog::Logs>) {
    b.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty();
  } else if constexpr (std::is_same_v<B, tmetric::Metrics>) {
    b.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty().Metrics().AppendEmpty().SetName("g");
  } else {
    b.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty();
  }
  return b;
}

template <class B>
class BatchSignalTest : public ::testing::Test {};
using Signals = ::testing::Types<tlog::Logs, tmetric::Metrics, ttrace::Traces>;
TYPED_TEST_SUITE(BatchSignalTest, Signals);

// Size triggers with a timer that never runs out during the test: sends are
// cut at send_batch_max_size, in order, and counted as size sends.
TYPED_TEST(BatchSignalTest, SizeTriggersAndMaximum) {
  struct Case {
    const char* yaml;
    std::vector<int> incoming;  // sizes of the incoming batches
    std::vector<size_t> sent;   // sizes of the outgoing batches
    int64_t size_sends;
  };
  const Case cases[] = {
      {"timeout: 1h\nsend_batch_size: 100\nsend_batch_max_size: 150", {400}, {150, 150, 100}, 3},
      {"timeout: 1h\nsend_batch_size: 100\nsend_batch_max_size: 150", {60, 60}, {120}, 1},
      {"timeout: 1h\nsend_batch_size: 8192", {10000}, {10000}, 1},
      // No timer: every incoming batch goes out at once, cut at the maximum.
      {"timeout: 0s\nsend_batch_size: 100\nsend_batch_max_size: 150", {20, 400}, {20, 150, 150, 100}, 4},
      {"timeout: 1h\nsend_batch_size: 0\nsend_batch_max_size: 3", {2, 5}, {2, 3, 2}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    Harness<TypeParam> h(c.yaml);
    ASSERT_TRUE(h.proc->Start(Context::Background(), nullptr).ok());
    int next = 0;
    for (int n : c.incoming) {
      ASSERT_TRUE(h.Consume(Range(next, n)).ok());
      next += n;
    }
    ASSERT_TRUE(h.sink.WaitFor(c.sent.size()));
    ASSERT_TRUE(h.proc->Shutdown(Context::Background()).ok());
    auto got = h.sink.Snapshot();
    ASSERT_EQ(got.size(), c.sent.size());
    std::vector<int> all;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].items.size(), c.sent[i]) << i;
      all.insert(all.end(), got[i].items.begin(), got[i].items.end());
    }
    EXPECT_EQ(all, Range(0, next));
    EXPECT_EQ(h.Size(), c.size_sends);
    EXPECT_EQ(h.Timeout(), 0);
    std::vector<int64_t> want_sizes(c.sent.begin(), c.sent.end());
    EXPECT_EQ(h.meters->Values("tessark_processor_batch_batch_send_size"), want_sizes);
  }
}

// The timer sends what is pending, counted as a timeout send.
TYPED_TEST(BatchSignalTest, TimerSendsPendingItems) {
  Harness<TypeParam> h("timeout: 5ms");
  ASSERT_TRUE(h.proc->Start(Context::Background(), nullptr).ok());
  ASSERT_TRUE(h.Consume(Range(0, 100)).ok());
  ASSERT_TRUE(h.sink.WaitFor(1));
  auto got = h.sink.Snapshot();
  EXPECT_EQ(got[0].items, Range(0, 100));
  // The send is counted once the next consumer has returned.
  for (int i = 0; i < 5000 && h.Timeout() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(h.Timeout(), 1);
  EXPECT_EQ(h.Size(), 0);
}

// The timer also fires while callers keep the shard busy: pending items
// go out by timeout long before the size is reached, and nothing is lost.
TEST(BatchProcessorTest, TimerFiresWhileCallersKeepSending) {
  Harness<tlog::Logs> h("timeout: 2ms\nsend_batch_size: 1000000");
  ASSERT_TRUE(h.proc->Start(Context::Background(), nullptr).ok());
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&] {
      while (!stop.load()) {
        EXPECT_TRUE(h.Consume({0}).ok());
        sent.fetch_add(1);
      }
    });
  }
  const bool arrived = h.sink.WaitFor(3);
  stop = true;
  for (auto& t : producers) t.join();
  ASSERT_TRUE(arrived);
  ASSERT_TRUE(h.proc->Shutdown(Context::Background()).ok());
  size_t total = 0;
  for (const auto& g : h.sink.Snapshot()) total += g.items.size();
  EXPECT_EQ(total, static_cast<size_t>(sent.load()));
  EXPECT_GE(h.Timeout(), 3);
  EXPECT_EQ(h.Size(), 0);
}

TYPED_TEST(BatchSignalTest, BatchesWithoutItemsAreDropped) {
  Harness<TypeParam> h("timeout: 0s");
  ASSERT_TRUE(h.proc->Start(Context::Background(), nullptr).ok());
  ASSERT_TRUE(h.proc->Consume(Context::Background(), Hollow<TypeParam>()).ok());
  ASSERT_TRUE(h.proc->Consume(Context::Background(), consumer::BatchTraits<TypeParam>::New()).ok());
  ASSERT_TRUE(h.Consume({7}).ok());
  ASSERT_TRUE(h.sink.WaitFor(1));
  ASSERT_TRUE(h.proc->Shutdown(Context::Background()).ok());
  auto got = h.sink.Snapshot();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].items, std::vector<int>{7});
  EXPECT_EQ(h.Size(), 1);
}

// Shutdown adds every queued batch and sends everything pending, the last
// send counted as a timeout send, before it returns.
TYPED_TEST(BatchSignalTest, ShutdownFlushesQueuedAndPending) {
  Harness<TypeParam> h("timeout: 1h\nsend_batch_size: 3");
  h.sink.hold = true;
  ASSERT_TRUE(h.proc->Start(Context::Background(), nullptr).ok());
  ASSERT_TRUE(h.Consume({1, 2, 3}).ok());  // a size send, held downstream
  ASSERT_TRUE(h.sink.WaitHolding());
  ASSERT_TRUE(h.Consume({4}).ok());  // queued while the worker is busy
  std::thread stopper([&] { EXPECT_TRUE(h.proc->Shutdown(Context::Background()).ok()); });
  h.sink.Release();
  stopper.join();
  auto got = h.sink.Snapshot();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].items, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(got[1].items, (std::vector<int>{4}));
  EXPECT_EQ(h.Size(), 1);
  EXPECT_EQ(h.Timeout(), 1);
}

TEST(BatchProcessorTest, ShutdownWithoutStartSendsWhatWasAccepted) {
  Harness<tlog::Logs> h("timeout: 1h");
  ASSERT_TRUE(h.proc->Shutdown(Context::Background()).ok());
  Harness<tlog::Logs> h2("timeout: 1h");
  ASSERT_TRUE(h2.Consume({1}).ok());
  ASSERT_TRUE(h2.proc->Shutdown(Context::Background()).ok());
  auto got = h2.sink.Snapshot();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].items, std::vector<int>{1});
  EXPECT_TRUE(h.sink.Snapshot().empty());
}

TEST(BatchProcessorTest, DownstreamFailureIsLoggedAndNotCounted) {
  Harness<tlog::Logs> h("timeout: 0s");
  h.sink.fail = consumererror::NewPermanent(Error::New("no route"));
  ASSERT_TRUE(h.proc->Start(Context::Background(), nullptr).ok());
  ASSERT_TRUE(h.Consume({1}).ok());
  ASSERT_TRUE(h.Consume({2}).ok());
  ASSERT_TRUE(h.sink.WaitFor(2));
  ASSERT_TRUE(h.proc->Shutdown(Context::Background()).ok());
  // The first in full, the second summed and written by the shutdown.
  auto logged = h.logs->WithMessage("Sender failed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].entry.level, Level::Warn);
  ASSERT_NE(logged[0].Find("error"), nullptr);
  EXPECT_EQ(logged[0].Find("error")->AsString(), "Permanent error: no route");
  EXPECT_EQ(logged[0].Find("dropped_items")->AsInt(), 1);
  auto summed = h.logs->All();
  int64_t dropped = 0;
  for (const auto& l : summed) {
    if (l.entry.message.rfind("Sender failed", 0) == 0) dropped += l.Find("dropped_items")->AsInt();
  }
  EXPECT_EQ(dropped, 2);
  EXPECT_EQ(h.Size(), 0);
  EXPECT_TRUE(h.meters->Values("tessark_processor_batch_batch_send_size").empty());
}

// The callers were answered already, so a refusal that is not permanent (a
// full sending queue) is tried again until the next consumer takes the
// batch; nothing is dropped and later batches wait behind it.
TEST(BatchProcessorTest, RefusedSendIsTriedAgainUntilTaken) {
  Harness<tlog::Logs> h("timeout: 0s");
  h.sink.fail = Error::New("sending queue is full");
  h.sink.fail_calls = 3;
  ASSERT_TRUE(h.proc->Start(Context::Background(), nullptr).ok());
  ASSERT_TRUE(h.Consume({1, 2}).ok());
  ASSERT_TRUE(h.Consume({3}).ok());
  ASSERT_TRUE(h.sink.WaitFor(5));
  ASSERT_TRUE(h.proc->Shutdown(Context::Background()).ok());
  auto got = h.sink.Snapshot();
  ASSERT_EQ(got.size(), 5u);  // three refusals of the first batch, then both
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(got[i].items, (std::vector<int>{1, 2})) << i;
  EXPECT_EQ(got[4].items, std::vector<int>{3});
  EXPECT_TRUE(h.logs->WithMessage("Sender failed").empty());
  EXPECT_EQ(h.Size(), 2);
}

// A refusal that lasts is given up when the processor stops: shutdown
// does not hang on it.
TEST(BatchProcessorTest, RefusalThatLastsEndsAtShutdown) {
  Harness<tlog::Logs> h("timeout: 0s");
  h.sink.fail = Error::New("sending queue is full");
  ASSERT_TRUE(h.proc->Start(Context::Background(), nullptr).ok());
  ASSERT_TRUE(h.Consume({1}).ok());
  ASSERT_TRUE(h.sink.WaitFor(2));
  ASSERT_TRUE(h.proc->Shutdown(Context::Background()).ok());
  auto logged = h.logs->WithMessage("Sender failed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].Find("error")->AsString(), "sending queue is full");
}

const telemetry::AttributeSet kExporterAttrs{{"exporter", std::string("otlp_http")}};

// A real exporter whose sending queue (two records, one consumer) is full
// while its one export is held, behind a batch processor with items
// pending; the service's stop has begun (the queue let its waiting offers
// go) when the processor is shut down.
struct FullQueueBehindBatch {
  struct Dummy {
    static cfgmap::FieldList<Dummy> Fields() { return {}; }
  };
  std::shared_ptr<ObserverCore> logs = std::make_shared<ObserverCore>();
  std::shared_ptr<telemetry::RecordingMeterProvider> meters = std::make_shared<telemetry::RecordingMeterProvider>();
  std::shared_ptr<TestMeters> proc_meters = std::make_shared<TestMeters>();
  std::mutex mu;
  std::condition_variable cv;
  bool hold = true;
  std::vector<int> exported;
  std::shared_ptr<exporter::Exporter<tlog::Logs>> exp;
  std::shared_ptr<processor::Processor<tlog::Logs>> proc;

  FullQueueBehindBatch() {
    component::CreateSettings set;
    set.id = component::MustNewID("otlp_http");
    set.telemetry.logger = Logger(logs);
    set.telemetry.meter_provider = meters;
    queuebatch::Config q = queuebatch::NewDefaultQueueConfig();
    q.sizer = exporterhelper::SizerType::Items();
    q.queue_size = 2;
    q.num_consumers = 1;
    q.batch = configoptional::Optional<queuebatch::BatchConfig>::None();
    auto made = exporterhelper::NewLogs(Context::Background(), set, component::NewConfig(Dummy{}),
                                        [this](const Context&, tlog::Logs b) {
                                          std::unique_lock lock(mu);
                                          cv.wait(lock, [&] { return !hold; });
                                          for (int i : Items(b)) exported.push_back(i);
                                          return Error();
                                        },
                                        {.retry = configretry::BackOffConfig{.enabled = false},
                                         .queue = configoptional::Optional<queuebatch::Config>::Some(q)});
    if (!made.ok()) throw std::runtime_error(made.error().Message());
    exp = *made;
    if (exp->Start(Context::Background(), nullptr)) throw std::runtime_error("exporter start");
    component::CreateSettings pset;
    pset.id = component::MustNewID("batch");
    pset.telemetry.logger = Logger(logs);
    pset.telemetry.meter_provider = proc_meters;
    Result<component::ConfigPtr> cfg = Configure("timeout: 1h\nsend_batch_size: 1000");
    auto p = NewFactory()->CreateLogs(Context::Background(), pset, *cfg, exp);
    if (!p.ok()) throw std::runtime_error(p.error().Message());
    proc = *p;
    if (proc->Start(Context::Background(), nullptr)) throw std::runtime_error("processor start");
    // The queue's room is taken by an export that waits; two more records
    // wait in the processor.
    if (exp->ConsumeLogs(Context::Background(), MakeBatch<tlog::Logs>({1, 2}))) throw std::runtime_error("queued");
    if (proc->ConsumeLogs(Context::Background(), MakeBatch<tlog::Logs>({3, 4}))) throw std::runtime_error("pending");
    dynamic_cast<component::StopListener&>(*exp).StopBegins();
  }
  ~FullQueueBehindBatch() {
    Release();
    (void)proc->Shutdown(Context::Background());
    (void)exp->Shutdown(Context::Background());
  }
  // Records offered to the sending queue so far.
  double Offered() const { return meters->Sum("tessark_exporter_enqueue_size", kExporterAttrs); }
  void Release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  std::vector<int> Exported() {
    std::lock_guard lock(mu);
    return exported;
  }
};

// While the processor stops, its last send waits for room in a full
// sending queue (the service's stop already let the queue's other waiting
// offers go): once the held export ends, the records are queued and
// exported, nothing is dropped.
TEST(BatchProcessorTest, FinalFlushWaitsForRoomInAFullSendingQueue) {
  FullQueueBehindBatch f;
  auto [ctx, cancel] = Context::Background().WithTimeout(60s);
  std::atomic<bool> stopped{false};
  std::thread stopper([&, c = ctx] {
    EXPECT_TRUE(f.proc->Shutdown(c).ok());
    stopped = true;
  });
  // The final flush reached the queue; it is given a moment to be refused,
  // as it was before it could wait.
  while (f.Offered() < 4) std::this_thread::sleep_for(1ms);
  for (int i = 0; i < 200 && !stopped.load(); ++i) std::this_thread::sleep_for(1ms);
  f.Release();
  stopper.join();
  ASSERT_TRUE(f.exp->Shutdown(Context::Background()).ok());
  EXPECT_EQ(f.Exported(), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_TRUE(f.logs->WithMessage("Sender failed").empty());
  EXPECT_LE(f.meters->Sum("tessark_exporter_enqueue_failed_log_records", kExporterAttrs), 0) << "nothing refused";
  cancel();
}

// Room that never comes within the shutdown's deadline: the records are
// refused as by a full queue, counted and logged, and the shutdown ends.
TEST(BatchProcessorTest, FinalFlushThatFindsNoRoomByTheDeadlineIsRefusedAndCounted) {
  FullQueueBehindBatch f;
  auto [ctx, cancel] = Context::Background().WithTimeout(100ms);
  EXPECT_TRUE(f.proc->Shutdown(ctx).ok());
  cancel();
  auto failed = f.logs->WithMessage("Sender failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Find("error")->AsString(), "sending queue is full");
  auto rejected = f.logs->WithMessage(
      "Exporting failed. Rejecting data. Try enabling retry_on_failure config option to retry on retryable errors.");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].Find("rejected_items")->AsInt(), 2);
  EXPECT_EQ(f.meters->Sum("tessark_exporter_enqueue_failed_log_records", kExporterAttrs), 2);
  f.Release();
  ASSERT_TRUE(f.exp->Shutdown(Context::Background()).ok());
  EXPECT_EQ(f.Exported(), (std::vector<int>{1, 2}));
}

// With a durable next consumer (a sending queue kept in storage) a caller
// is answered only once its items were handed on, and learns when that
// failed; the items of one call may go out in several sends.
TEST(BatchProcessorTest, DurableNextConsumerAnswersAfterTheHandOff) {
  struct Case {
    std::string name;
    std::string yaml;
    std::vector<int> items;
    Error fail;
    int fail_calls;
    size_t sends;  // what the sink saw when Consume returned
    std::string want_err;
    std::vector<int> left;  // in the caller's batch afterwards: what was refused
  };
  const std::vector<Case> cases = {
      {"one send", "timeout: 50ms", {1, 2}, {}, -1, 1, "", {}},
      {"split over two sends",
       "timeout: 50ms\nsend_batch_size: 2\nsend_batch_max_size: 2",
       {1, 2, 3},
       {},
       -1,
       2,
       "",
       {}},
      {"refused, told and not tried again",
       "timeout: 50ms",
       {1},
       Error::New("sending queue is full"),
       -1,
       1,
       "sending queue is full",
       {1}},
      {"one of two sends refused",
       "timeout: 50ms\nsend_batch_size: 2\nsend_batch_max_size: 2",
       {1, 2, 3},
       Error::New("sending queue is full"),
       1,
       2,
       "sending queue is full",
       {1, 2}},
      {"both of two sends refused",
       "timeout: 50ms\nsend_batch_size: 2\nsend_batch_max_size: 2",
       {1, 2, 3},
       Error::New("sending queue is full"),
       -1,
       2,
       "sending queue is full",
       {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness<tlog::Logs> h(c.yaml, {}, {}, "", true);
    h.sink.fail = c.fail;
    h.sink.fail_calls = c.fail_calls;
    ASSERT_TRUE(h.proc->Start(Context::Background(), nullptr).ok());
    tlog::Logs batch = MakeBatch<tlog::Logs>(c.items);
    Error err = h.proc->Consume(Context::Background(), batch);
    EXPECT_EQ(h.sink.Snapshot().size(), c.sends);
    EXPECT_EQ(err.Message(), c.want_err);
    EXPECT_EQ(Items(batch), c.left);
    ASSERT_TRUE(h.proc->Shutdown(Context::Background()).ok());
    EXPECT_EQ(h.sink.Snapshot().size(), c.sends);
  }
}

// Callers that share a refused send each get their own items back, in
// their order, and nothing of another's: here two callers queue while an
// earlier send is under way, and the send after it (theirs, shared or one
// each) is refused. The metrics kind splits data points of one metric.
TYPED_TEST(BatchSignalTest, CallersOfARefusedSendGetTheirOwnItemsBack) {
  using B = TypeParam;
  Harness<B> h("timeout: 1h", {}, {}, "", true);
  h.sink.hold = true;
  h.sink.pass_calls = 1;
  h.sink.fail = Error::New("sending queue is full");
  ASSERT_TRUE(h.proc->Start(Context::Background(), nullptr).ok());
  std::thread first([&] { EXPECT_FALSE(h.Consume({9})); });
  ASSERT_TRUE(h.sink.WaitHolding());
  B a = MakeBatch<B>({1, 2, 3});
  B b = MakeBatch<B>({4, 5});
  Error err_a;
  Error err_b;
  std::thread ta([&] { err_a = h.proc->Consume(Context::Background(), a); });
  std::thread tb([&] { err_b = h.proc->Consume(Context::Background(), b); });
  h.sink.Release();
  first.join();
  ta.join();
  tb.join();
  EXPECT_EQ(err_a.Message(), "sending queue is full");
  EXPECT_EQ(err_b.Message(), "sending queue is full");
  EXPECT_EQ(Items(a), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(Items(b), (std::vector<int>{4, 5}));
  // Sent again, they go through whole.
  h.sink.fail = Error();
  EXPECT_FALSE(h.proc->Consume(Context::Background(), a));
  EXPECT_FALSE(h.proc->Consume(Context::Background(), b));
  std::vector<int> sent;
  for (const auto& g : h.sink.Snapshot()) sent.insert(sent.end(), g.items.begin(), g.items.end());
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<int>{1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 9})) << "refused once, then taken";
}

// With a durable next consumer a lone caller is answered without waiting
// for the timer (an hour here) or for a full batch: nobody else can add to
// what it waits for. Its next batch goes out in a send of its own.
TEST(BatchProcessorTest, DurableNextConsumerDoesNotHoldALoneCaller) {
  struct Case {
    std::string name;
    std::string yaml;
    std::vector<int> items;
    std::vector<std::vector<int>> sends;  // after both calls
  };
  const std::vector<Case> cases = {
      {"one shard", "timeout: 1h", {1, 2}, {{1, 2}, {1, 2}}},
      {"split by the largest size",
       "timeout: 1h\nsend_batch_size: 3\nsend_batch_max_size: 3",
       {1, 2, 3, 4, 5},
       {{1, 2, 3}, {4, 5}, {1, 2, 3}, {4, 5}}},
      {"a shard per tenant", "timeout: 1h\nmetadata_keys: [tenant]", {7}, {{7}, {7}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness<tlog::Logs> h(c.yaml, {}, {}, "", true);
    ASSERT_TRUE(h.proc->Start(Context::Background(), nullptr).ok());
    std::mutex mu;
    std::condition_variable cv;
    int answered = 0;
    std::thread caller([&] {
      for (int i = 0; i < 2; ++i) {
        Error err = h.Consume(c.items);
        EXPECT_FALSE(err) << err.Message();
        std::lock_guard lock(mu);
        ++answered;
        cv.notify_all();
      }
    });
    bool both = false;
    {
      std::unique_lock lock(mu);
      both = cv.wait_for(lock, 30s, [&] { return answered == 2; });
    }
    EXPECT_TRUE(both) << "answered " << answered << " of 2 calls before the timer";
    std::vector<std::vector<int>> sent;
    for (const auto& g : h.sink.Snapshot()) sent.push_back(g.items);
    EXPECT_EQ(sent, c.sends);
    ASSERT_TRUE(h.proc->Shutdown(Context::Background()).ok());  // answers a held caller, if any
    caller.join();
  }
}

// Without a durable next consumer the caller does not wait: it is answered
// while the sink still holds the batch.
TEST(BatchProcessorTest, CallerDoesNotWaitWithoutADurableNextConsumer) {
  Harness<tlog::Logs> h("timeout: 0s");
  h.sink.hold = true;
  ASSERT_TRUE(h.proc->Start(Context::Background(), nullptr).ok());
  ASSERT_TRUE(h.Consume({1}).ok());
  ASSERT_TRUE(h.sink.WaitHolding());
  ASSERT_TRUE(h.Consume({2}).ok());  // answered while the first send is held
  h.sink.Release();
  ASSERT_TRUE(h.sink.WaitFor(2));
}

// Outgoing batches carry only the shard's client metadata: nothing at all
// without metadata_keys, the configured keys (lower-cased) with their values
// otherwise; callers that differ in those values never share a batch.
TEST(BatchProcessorTest, ShardsByClientMetadata) {
  auto with = [](std::map<std::string, std::vector<std::string>> md) {
    client::Info info;
    info.addr = client::Addr{"tcp", "10.0.0.1:5"};
    info.metadata = client::NewMetadata(std::move(md));
    return client::NewContext(Context::Background(), info);
  };
  {
    Harness<tlog::Logs> h("timeout: 1h");
    ASSERT_TRUE(h.Consume({1}, with({{"tenant", {"a"}}})).ok());
    ASSERT_TRUE(h.proc->Start(Context::Background(), nullptr).ok());
    ASSERT_TRUE(h.proc->Shutdown(Context::Background()).ok());
    auto got = h.sink.Snapshot();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].metadata.empty());
    EXPECT_FALSE(got[0].has_addr);
    EXPECT_FALSE(got[0].has_auth);
    EXPECT_EQ(h.meters->Collect()["tessark_processor_batch_metadata_cardinality"], 1);
  }
  Harness<tlog::Logs> h("timeout: 1h\nmetadata_keys: [Tenant, zone]");
  ASSERT_TRUE(h.proc->Start(Context::Background(), nullptr).ok());
  ASSERT_TRUE(h.Consume({1}, with({{"Tenant", {"a"}}})).ok());
  ASSERT_TRUE(h.Consume({2}, with({{"tenant", {"b"}}, {"other", {"x"}}})).ok());
  ASSERT_TRUE(h.Consume({3}).ok());
  ASSERT_TRUE(h.Consume({4}, with({{"TENANT", {"a"}}})).ok());
  ASSERT_TRUE(h.Consume({5}, with({{"tenant", {}}})).ok());  // same as absent
  ASSERT_TRUE(h.Consume({6}, with({{"tenant", {"a", "b"}}})).ok());
  EXPECT_EQ(h.meters->Collect()["tessark_processor_batch_metadata_cardinality"], 4);
  ASSERT_TRUE(h.proc->Shutdown(Context::Background()).ok());
  std::map<std::vector<std::string>, std::vector<int>> by_tenant;
  for (const auto& g : h.sink.Snapshot()) {
    ASSERT_EQ(g.metadata.size(), 2u);
    EXPECT_EQ(g.metadata.at("zone"), std::vector<std::string>{});
    EXPECT_FALSE(g.has_addr);
    EXPECT_TRUE(by_tenant.emplace(g.metadata.at("tenant"), g.items).second);
  }
  using V = std::vector<std::string>;
  EXPECT_EQ(by_tenant,
            (std::map<V, std::vector<int>>{{V{"a"}, {1, 4}}, {V{"b"}, {2}}, {V{}, {3, 5}}, {V{"a", "b"}, {6}}}));
}

TEST(BatchProcessorTest, CardinalityLimitAndCeiling) {
  auto tenant = [](const std::string& t) {
    client::Info info;
    info.metadata = client::NewMetadata({{"tenant", {t}}});
    return client::NewContext(Context::Background(), info);
  };
  struct Case {
    const char* yaml;
    Options opts;
  };
  const Case cases[] = {
      {"timeout: 1h\nmetadata_keys: [tenant]\nmetadata_cardinality_limit: 2", {}},
      // No configured limit: the built-in ceiling.
      {"timeout: 1h\nmetadata_keys: [tenant]\nmetadata_cardinality_limit: 0", {.shard_ceiling = 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    Harness<tlog::Logs> h(c.yaml, c.opts);
    ASSERT_TRUE(h.proc->Start(Context::Background(), nullptr).ok());
    ASSERT_TRUE(h.Consume({1}, tenant("a")).ok());
    ASSERT_TRUE(h.Consume({2}, tenant("b")).ok());
    for (int i = 0; i < 2; ++i) {
      Error err = h.Consume({3}, tenant("c"));
      EXPECT_TRUE(consumererror::IsPermanent(err));
      EXPECT_EQ(err.Message(), "Permanent error: too many batcher metadata-value combinations");
    }
    ASSERT_TRUE(h.Consume({4}, tenant("a")).ok());
    EXPECT_EQ(h.meters->Collect()["tessark_processor_batch_metadata_cardinality"], 2);
    ASSERT_TRUE(h.proc->Shutdown(Context::Background()).ok());
    std::vector<int> all;
    for (const auto& g : h.sink.Snapshot()) all.insert(all.end(), g.items.begin(), g.items.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<int>{1, 2, 4}));
  }
}

size_t Threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Many shards share a fixed number of worker threads.
TEST(BatchProcessorTest, ShardsDoNotAddThreads) {
  const size_t before = Threads();
  Harness<tlog::Logs> h("timeout: 0s\nmetadata_keys: [tenant]\nmetadata_cardinality_limit: 0", {.workers = 2});
  ASSERT_TRUE(h.proc->Start(Context::Background(), nullptr).ok());
  for (int i = 0; i < 64; ++i) {
    client::Info info;
    info.metadata = client::NewMetadata({{"tenant", {std::to_string(i)}}});
    ASSERT_TRUE(h.Consume({i}, client::NewContext(Context::Background(), info)).ok());
  }
  ASSERT_TRUE(h.sink.WaitFor(64));
  EXPECT_LE(Threads(), before + 2);
  EXPECT_EQ(h.meters->Collect()["tessark_processor_batch_metadata_cardinality"], 64);
}

// An idle shard is removed: the gauge goes down, the limit admits another
// key, and a key that comes back gets a new shard.
TEST(BatchProcessorTest, IdleShardsAreRemoved) {
  for (const char* timeout : {"0s", "1ms"}) {
    SCOPED_TRACE(timeout);
    Harness<tlog::Logs> h(std::string("timeout: ") + timeout +
                              "\nsend_batch_size: 1\nmetadata_keys: [tenant]\nmetadata_cardinality_limit: 1",
                          {.idle_shard_ttl = 1ms});
    auto tenant = [](const std::string& t) {
      client::Info info;
      info.metadata = client::NewMetadata({{"tenant", {t}}});
      return client::NewContext(Context::Background(), info);
    };
    ASSERT_TRUE(h.proc->Start(Context::Background(), nullptr).ok());
    ASSERT_TRUE(h.Consume({1}, tenant("a")).ok());
    ASSERT_TRUE(h.sink.WaitFor(1));
    auto cardinality = [&] { return h.meters->Collect()["tessark_processor_batch_metadata_cardinality"]; };
    for (int i = 0; i < 60000 && cardinality() != 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(cardinality(), 0);
    ASSERT_TRUE(h.Consume({2}, tenant("b")).ok());
    ASSERT_TRUE(h.sink.WaitFor(2));
    for (int i = 0; i < 60000 && cardinality() != 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(h.Consume({3}, tenant("a")).ok());
    ASSERT_TRUE(h.sink.WaitFor(3));
    auto got = h.sink.Snapshot();
    EXPECT_EQ(got[2].metadata.at("tenant"), std::vector<std::string>{"a"});
  }
}

// Producers on many threads into few shards: every item arrives once, and
// each producer's items of one shard arrive in the order they were sent.
TEST(BatchProcessorTest, ConcurrentProducersLoseAndReorderNothing) {
  Harness<tlog::Logs> h("timeout: 1ms\nsend_batch_size: 50\nsend_batch_max_size: 70\nmetadata_keys: [tenant]",
                        {.workers = 3});
  ASSERT_TRUE(h.proc->Start(Context::Background(), nullptr).ok());
  constexpr int kProducers = 8;
  constexpr int kBatches = 300;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      client::Info info;
      info.metadata = client::NewMetadata({{"tenant", {std::to_string(p % 3)}}});
      Context ctx = client::NewContext(Context::Background(), info);
      for (int b = 0; b < kBatches; ++b) {
        const int base = (p * kBatches + b) * 4;
        EXPECT_TRUE(h.Consume({base, base + 1, base + 2, base + 3}, ctx).ok());
      }
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_TRUE(h.proc->Shutdown(Context::Background()).ok());
  std::vector<int> last(kProducers, -1);
  size_t total = 0;
  for (const auto& g : h.sink.Snapshot()) {
    EXPECT_LE(g.items.size(), 70u);
    for (int v : g.items) {
      const int p = v / (kBatches * 4);
      EXPECT_EQ(g.metadata.at("tenant"), std::vector<std::string>{std::to_string(p % 3)});
      EXPECT_GT(v, last[p]);
      last[p] = v;
      ++total;
    }
  }
  EXPECT_EQ(total, static_cast<size_t>(kProducers * kBatches * 4));
}

// Shards go idle between bursts and are removed while other callers keep
// sending to the same keys: every item arrives once, in each producer's
// order, whether a batch lands in the old shard or a new one.
TEST(BatchProcessorTest, IdleRemovalAmidCallersLosesAndReordersNothing) {
  for (const char* timeout : {"0s", "1ms"}) {
    SCOPED_TRACE(timeout);
    Harness<tlog::Logs> h(std::string("timeout: ") + timeout + "\nsend_batch_size: 5\nmetadata_keys: [tenant]",
                          {.workers = 2, .idle_shard_ttl = 1us});
    ASSERT_TRUE(h.proc->Start(Context::Background(), nullptr).ok());
    constexpr int kProducers = 6;
    constexpr int kBatches = 200;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        client::Info info;
        info.metadata = client::NewMetadata({{"tenant", {std::to_string(p % 2)}}});
        Context ctx = client::NewContext(Context::Background(), info);
        for (int b = 0; b < kBatches; ++b) {
          EXPECT_TRUE(h.Consume({p * kBatches + b}, ctx).ok());
          if (b % 10 == p % 10) std::this_thread::sleep_for(3ms);  // long enough for an idle check
        }
      });
    }
    for (auto& t : producers) t.join();
    auto cardinality = [&] { return h.meters->Collect()["tessark_processor_batch_metadata_cardinality"]; };
    for (int i = 0; i < 60000 && cardinality() != 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(cardinality(), 0);
    ASSERT_TRUE(h.proc->Shutdown(Context::Background()).ok());
    std::vector<int> last(kProducers, -1);
    size_t total = 0;
    for (const auto& g : h.sink.Snapshot()) {
      for (int v : g.items) {
        const int p = v / kBatches;
        EXPECT_EQ(g.metadata.at("tenant"), std::vector<std::string>{std::to_string(p % 2)});
        EXPECT_GT(v, last[p]);
        last[p] = v;
        ++total;
      }
    }
    EXPECT_EQ(total, static_cast<size_t>(kProducers * kBatches));
  }
}

TEST(BatchTelemetryTest, InstrumentsNamesUnitsBucketsAndAttribute) {
  Harness<tmetric::Metrics> h("timeout: 1h", {}, {}, "a");
  const std::vector<std::string> names = {
      "tessark_processor_batch_batch_send_size", "tessark_processor_batch_batch_send_size_bytes",
      "tessark_processor_batch_batch_size_trigger_send", "tessark_processor_batch_metadata_cardinality",
      "tessark_processor_batch_timeout_trigger_send"};
  EXPECT_EQ(h.meters->Names(), names);
  struct Want {
    const char* name;
    const char* unit;
    const char* description;
  };
  const Want wants[] = {
      {"tessark_processor_batch_batch_send_size", "{unit}", "Number of units in the batch [Development]"},
      {"tessark_processor_batch_batch_send_size_bytes", "By",
       "Number of bytes in batch that was sent. Only available on detailed level. [Development]"},
      {"tessark_processor_batch_batch_size_trigger_send", "{time}",
       "Number of times the batch was sent due to a size trigger [Development]"},
      {"tessark_processor_batch_metadata_cardinality", "{combination}",
       "Number of distinct metadata value combinations being processed [Development]"},
      {"tessark_processor_batch_timeout_trigger_send", "{time}",
       "Number of times the batch was sent due to a timeout trigger [Development]"},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.name);
    auto inst = h.meters->Get(w.name);
    EXPECT_EQ(inst.meter, "quarnel/batchprocessor");
    EXPECT_EQ(inst.opts.unit, w.unit);
    EXPECT_EQ(inst.opts.description, w.description);
    EXPECT_EQ(inst.opts.attributes,
              (telemetry::AttributeSet{telemetry::KeyValue{"processor", std::string("batch/a")}}));
  }
  EXPECT_EQ(h.meters->Get("tessark_processor_batch_batch_send_size").opts.explicit_bucket_boundaries,
            (std::vector<double>{10,   25,   50,   75,   100,  250,  500,   750,   1000,  2000,  3000,
                                 4000, 5000, 6000, 7000, 8000, 9000, 10000, 20000, 30000, 50000, 100000}));
  std::vector<double> powers;
  for (double p = 128; p <= 16777216; p *= 2) powers.push_back(p);
  EXPECT_EQ(powers.size(), 18u);
  EXPECT_EQ(h.meters->Get("tessark_processor_batch_batch_send_size_bytes").opts.explicit_bucket_boundaries, powers);

  Harness<tlog::Logs> plain("timeout: 1h");
  EXPECT_EQ(plain.meters->Get("tessark_processor_batch_timeout_trigger_send").opts.attributes,
            (telemetry::AttributeSet{telemetry::KeyValue{"processor", std::string("batch")}}));
}

// Three size sends of 8192 points and a final one of 10; the byte sizes are
// the encoded sizes of what was sent, or nothing is computed when their
// histogram is disabled.
TEST(BatchTelemetryTest, RecordsEverySuccessfulSend) {
  for (bool bytes_enabled : {true, false}) {
    SCOPED_TRACE(bytes_enabled);
    std::set<std::string> disabled;
    if (!bytes_enabled) disabled.insert("tessark_processor_batch_batch_send_size_bytes");
    Harness<tmetric::Metrics> h("timeout: 1h\nsend_batch_size: 8192", {}, disabled);
    ASSERT_TRUE(h.proc->Start(Context::Background(), nullptr).ok());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(h.Consume(Range(i * 8192, 8192)).ok());
    ASSERT_TRUE(h.Consume(Range(3 * 8192, 10)).ok());
    ASSERT_TRUE(h.sink.WaitFor(3));
    ASSERT_TRUE(h.proc->Shutdown(Context::Background()).ok());
    EXPECT_EQ(h.Size(), 3);
    EXPECT_EQ(h.Timeout(), 1);
    EXPECT_EQ(h.meters->Values("tessark_processor_batch_batch_send_size"),
              (std::vector<int64_t>{8192, 8192, 8192, 10}));
    std::vector<int64_t> bytes = h.meters->Values("tessark_processor_batch_batch_send_size_bytes");
    if (!bytes_enabled) {
      EXPECT_TRUE(bytes.empty());
      continue;
    }
    ASSERT_EQ(bytes.size(), 4u);
    tmetric::Metrics ten = MakeBatch<tmetric::Metrics>(Range(3 * 8192, 10));
    EXPECT_EQ(bytes[3], consumer::BatchTraits<tmetric::Metrics>::ProtoSize(ten));
    EXPECT_GT(bytes[0], bytes[3]);
  }
}

// The byte size of each send is that of the batch sent: summed from the
// incoming batches when it is all of them, measured again when a cut at
// send_batch_max_size left part of one behind (records of varint bodies of
// different lengths, so a wrong sum shows).
TEST(BatchTelemetryTest, BytesOfEachSendAreThoseOfTheBatchSent) {
  struct Case {
    std::string name;
    std::string yaml;
    std::vector<std::vector<int>> incoming;
    size_t sends;
  };
  const Case cases[] = {
      {"whole batches",
       "timeout: 1h\nsend_batch_size: 5",
       {std::vector<int>{1, 300}, std::vector<int>{70000, 5, 1 << 25}, std::vector<int>{2, 3, 4, 1 << 14},
        std::vector<int>{9, 1 << 28}},
       2},
      {"cut at the maximum",
       "timeout: 1h\nsend_batch_size: 5\nsend_batch_max_size: 5",
       {std::vector<int>{1, 300, 70000, 5, 1 << 25, 7, 1 << 21}, std::vector<int>{2, 3, 1 << 14},
        std::vector<int>{9, 1 << 28, 11, 12, 13}},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness<tlog::Logs> h(c.yaml);
    ASSERT_TRUE(h.proc->Start(Context::Background(), nullptr).ok());
    for (const auto& in : c.incoming) ASSERT_TRUE(h.Consume(in).ok());
    ASSERT_TRUE(h.sink.WaitFor(c.sends));
    ASSERT_TRUE(h.proc->Shutdown(Context::Background()).ok());
    std::vector<int64_t> want;
    for (const auto& got : h.sink.Snapshot()) want.push_back(got.bytes);
    EXPECT_GE(want.size(), c.sends);
    EXPECT_EQ(h.meters->Values("tessark_processor_batch_batch_send_size_bytes"), want);
  }
}

// The cardinality callback is withdrawn when the processor goes, and a
// collection after that does not reach it.
TEST(BatchTelemetryTest, CallbackWithdrawnWithTheProcessor) {
  auto meters = std::make_shared<TestMeters>();
  {
    Harness<tlog::Logs> h("timeout: 1h");
    meters = h.meters;
    EXPECT_EQ(meters->live, 1);
  }
  EXPECT_EQ(meters->live, 0);
  EXPECT_TRUE(meters->Collect().empty());
}

}  // namespace
}  // namespace quarnel::batchprocessor
