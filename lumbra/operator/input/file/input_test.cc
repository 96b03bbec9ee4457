/*
 * Builds the operator from a config, calls EmitBatch with hand-made tokens and checks what reaches
 * fake outputs; no log file is read. Collect keeps entries, while PlainCollect can also take or
 * decline plain batches. The entry tests go through Rig and never call Start, whereas the plain
 * batch test does, because Start is what sets the operator's plain output. The batches share one
 * shape: three tokens with the middle one empty, so that skipped tokens and shifted numbers show.
 */
#include "lumbra/operator/input/file/input.h"

#include <gtest/gtest.h>

#include "lumbra/fileconsumer/fakes_test.h"
#include "lumbra/fileconsumer/internal/metadata/metadata.h"

namespace quarnel::fileinput {
namespace {

// Keeps what reaches it.
class Collect final : public helper::OutputOperator {
 public:
  Error Process(const Context&, entry::EntryPtr e) override {
    std::lock_guard lock(mu);
    got.push_back(std::move(e));
    return {};
  }
  // Hands on entry by entry and lets Process take the lock; locking here as well would deadlock,
  // since std::mutex is not recursive.
  Error ProcessBatch(const Context& ctx, std::vector<entry::EntryPtr> entries) override {
    for (auto& e : entries) (void)Process(ctx, std::move(e));
    return {};
  }
  std::mutex mu;
  std::vector<entry::EntryPtr> got;
};

// Holds an operator wired to a Collect, built from a copy of the config whose include pattern and
// output are replaced here. The operator is not started, so what reaches the collector comes from
// the test's own EmitBatch calls.
struct Rig {
  std::shared_ptr<Input> in;
  std::shared_ptr<Collect> out = std::make_shared<Collect>();
  explicit Rig(Config cfg) {
    fileconsumer::metadata::RegisterGates();
    cfg.consumer.criteria.include = {"/tmp/never-matches-*.log"};
    cfg.input.output = {"out"};
    (void)out->Init(helper::NewOutputConfig("out", "collect"), component::TelemetrySettings{});
    auto op = cfg.Build(component::TelemetrySettings{});
    // EXPECT rather than ASSERT, because the fatal macros return from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(op.ok()) << op.error().Message();
    in = std::static_pointer_cast<Input>(*op);
    EXPECT_TRUE(in->SetOutputs({out}).ok());
  }
};

TEST(FileInputTest, EntriesCarryBodyAttributesRecordNumbersAndOffsets) {
  Config cfg;
  cfg.consumer.include_file_record_number = true;
  cfg.consumer.include_file_record_offset = true;
  // Uses the same key as the file's attribute below, so the test shows which of the two values
  // ends up in the entry.
  cfg.input.attributer.attributes["log.file.name"] = helper::ExprStringConfig("configured");
  Rig rig(cfg);
  entry::Map attrs;
  attrs.Put("log.file.name", "a.log");
  std::vector<std::string_view> tokens = {"first", "", "third"};
  // One more offset than tokens: token i starts at offsets[i], and the last value is the end.
  // "first" plus its newline takes 6 bytes, giving 106, the empty line gives 107, and "third" ends
  // at 113.
  std::vector<int64_t> offsets = {100, 106, 107, 113};
  // The 10 is the number of the last token, so the three tokens have the numbers 10 - 3 + 1 = 8,
  // then 9 and 10.
  ASSERT_TRUE(rig.in->EmitBatch(Context::Background(), tokens, attrs, 10, offsets).ok());
  ASSERT_EQ(rig.out->got.size(), 2u);  // the empty token gives no entry but keeps its number
  const entry::Entry& a = *rig.out->got[0];
  const entry::Entry& c = *rig.out->got[1];
  EXPECT_EQ(*a.body.AsString(), "first");
  EXPECT_EQ(*a.Attributes()->Find("log.file.name")->AsString(), "a.log");  // file attribute wins
  EXPECT_EQ(*a.Attributes()->Find("log.file.record_number"), entry::Value(int64_t{8}));
  EXPECT_EQ(*c.Attributes()->Find("log.file.record_number"), entry::Value(int64_t{10}));
  EXPECT_EQ(*a.Attributes()->Find("log.file.record_offset"), entry::Value(int64_t{100}));
  EXPECT_EQ(*c.Attributes()->Find("log.file.record_offset"), entry::Value(int64_t{107}));
}

TEST(FileInputTest, NopEncodingGivesByteBodies) {
  Config cfg;
  cfg.consumer.encoding = "nop";
  Rig rig(cfg);
  std::vector<std::string_view> tokens = {"raw"};
  std::vector<int64_t> offsets = {0, 3};
  ASSERT_TRUE(rig.in->EmitBatch(Context::Background(), tokens, {}, 1, offsets).ok());
  ASSERT_EQ(rig.out->got.size(), 1u);
  EXPECT_EQ(rig.out->got[0]->body, entry::Value(entry::Bytes{"raw"}));
  EXPECT_FALSE(rig.out->got[0]->Attributes()->Find("log.file.record_number"));
}

// An output that takes plain batches when told to, keeping what it saw.
class PlainCollect final : public helper::OutputOperator, public helper::PlainBatchOutput {
 public:
  // Owned copies of what a plain batch held, so that the checks after EmitBatch do not depend on
  // the memory the batch pointed to.
  struct Seen {
    std::vector<std::string> bodies;
    bool bytes_body = false;
    entry::Map attributes;
    std::vector<std::pair<std::string, std::vector<int64_t>>> columns;
  };
  explicit PlainCollect(bool accept) : accept_(accept) {}
  Error Process(const Context&, entry::EntryPtr e) override {
    entries.push_back(std::move(e));
    return {};
  }
  Error ProcessBatch(const Context& ctx, std::vector<entry::EntryPtr> es) override {
    for (auto& e : es) (void)Process(ctx, std::move(e));
    return {};
  }
  // Notes the offer before deciding, which lets a test tell a declined batch from one that was
  // never offered. An empty optional declines and makes the operator write entries instead.
  std::optional<Error> WritePlain(const Context&, const helper::PlainBatch& b) override {
    offered = true;
    if (!accept_) return std::nullopt;
    Seen s{.bodies = {b.bodies.begin(), b.bodies.end()}, .bytes_body = b.bytes_body, .attributes = {}, .columns = {}};
    if (b.attributes != nullptr) s.attributes = *b.attributes;
    for (const auto& c : b.columns)
      s.columns.emplace_back(std::string(c.key), std::vector(c.values.begin(), c.values.end()));
    plain.push_back(std::move(s));
    // An optional holding a success. Writing `return {}` here would give an empty optional, which
    // means declined.
    return Error();
  }
  bool offered = false;
  std::vector<Seen> plain;
  std::vector<entry::EntryPtr> entries;

 private:
  bool accept_;
};

// When the tokens go to the output as a plain batch, and what that batch
// holds; every other case writes the entries of the tokens instead.
TEST(FileInputTest, PlainBatchesOnlyWhereEntriesWouldCarryNothingMore) {
  using Columns = std::vector<std::pair<std::string, std::vector<int64_t>>>;
  // The defaults describe a batch that is offered and taken as plain, so a row names just what
  // differs from that.
  struct Case {
    std::string name;
    std::function<void(Config&)> configure;
    bool accept = true;
    entry::Map attributes{{"log.file.name", "a.log"}};
    std::vector<int64_t> offsets{100, 106, 107, 113};
    bool plain = true;    // a plain batch reached the output
    bool offered = true;  // the output was asked
    Columns columns{};    // of the plain batch
    bool bytes_body = false;
  };
  // Columns hold a value for each token, the empty one included: numbers 8, 9, 10 and the start
  // offsets 100, 106, 107 without the end 113.
  const std::vector<Case> cases = {
      {.name = "plain texts", .configure = [](Config&) {}},
      {.name = "record numbers and offsets",
       .configure =
           [](Config& c) {
             c.consumer.include_file_record_number = true;
             c.consumer.include_file_record_offset = true;
           },
       .columns = {{"log.file.record_number", {8, 9, 10}}, {"log.file.record_offset", {100, 106, 107}}}},
      {.name = "nop encoding", .configure = [](Config& c) { c.consumer.encoding = "nop"; }, .bytes_body = true},
      {.name = "configured attribute",
       .configure = [](Config& c) { c.input.attributer.attributes["k"] = helper::ExprStringConfig("v"); },
       .plain = false,
       .offered = false},
      {.name = "configured resource",
       .configure = [](Config& c) { c.input.identifier.resource["k"] = helper::ExprStringConfig("v"); },
       .plain = false,
       .offered = false},
      {.name = "output declines", .configure = [](Config&) {}, .accept = false, .plain = false},
      {.name = "a file attribute has the record number's key",
       .configure = [](Config& c) { c.consumer.include_file_record_number = true; },
       .attributes = {{"log.file.record_number", "x"}},
       .plain = false,
       .offered = false},
      {.name = "offsets do not cover the tokens",
       .configure = [](Config& c) { c.consumer.include_file_record_offset = true; },
       .offsets = {100},
       .plain = false,
       .offered = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fileconsumer::metadata::RegisterGates();
    Config cfg;
    cfg.consumer.criteria.include = {"/tmp/never-matches-*.log"};
    cfg.input.output = {"out"};
    c.configure(cfg);
    auto out = std::make_shared<PlainCollect>(c.accept);
    (void)out->Init(helper::NewOutputConfig("out", "collect"), component::TelemetrySettings{});
    auto op = cfg.Build(component::TelemetrySettings{});
    ASSERT_TRUE(op.ok()) << op.error().Message();
    auto in = std::static_pointer_cast<Input>(*op);
    ASSERT_TRUE(in->SetOutputs({out}).ok());
    // Needed before EmitBatch, as the operator looks for an output that takes plain batches in
    // Start. The null persister means that no state is kept.
    ASSERT_TRUE(in->Start(nullptr).ok());
    std::vector<std::string_view> tokens = {"first", "", "third"};
    ASSERT_TRUE(in->EmitBatch(Context::Background(), tokens, c.attributes, 10, c.offsets).ok());
    ASSERT_TRUE(in->Stop().ok());
    EXPECT_EQ(out->offered, c.offered);
    // The fallback gives two entries because the empty token is skipped, while a plain batch keeps
    // all three bodies so that they stay aligned with the columns.
    if (!c.plain) {
      EXPECT_TRUE(out->plain.empty());
      EXPECT_EQ(out->entries.size(), 2u);  // the entries instead
      continue;
    }
    ASSERT_EQ(out->plain.size(), 1u);
    EXPECT_TRUE(out->entries.empty());
    const PlainCollect::Seen& seen = out->plain[0];
    EXPECT_EQ(seen.bodies, (std::vector<std::string>{"first", "", "third"}));
    EXPECT_EQ(seen.bytes_body, c.bytes_body);
    EXPECT_EQ(seen.attributes, c.attributes);
    EXPECT_EQ(seen.columns, c.columns);
  }
}

// Registers the operator and checks the defaults through the registry's own factory, so that both
// the registration and the values a user gets without settings are covered.
TEST(FileInputTest, DefaultsAndRegistration) {
  Register();
  const auto* ctor = operators::DefaultRegistry().Lookup("file_input");
  ASSERT_NE(ctor, nullptr);
  auto b = (*ctor)();
  EXPECT_EQ(b->ID(), "file_input");
  const auto* cfg = dynamic_cast<const Config*>(b.get());
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(cfg->consumer.poll_interval, std::chrono::milliseconds(200));
  EXPECT_EQ(cfg->consumer.max_concurrent_files, 1024);
  EXPECT_EQ(cfg->consumer.start_at, "end");
  EXPECT_EQ(cfg->consumer.max_log_size.bytes, 1048576);
  EXPECT_TRUE(cfg->consumer.resolver.include_file_name);
  // An unknown encoding fails when the consumer is built.
  Config bad;
  bad.consumer.criteria.include = {"/tmp/x"};
  bad.consumer.encoding = "no-such-charset";
  EXPECT_FALSE(bad.Build(component::TelemetrySettings{}).ok());
  // The example entry of the configuration reference decodes and builds.
  Error example = operators::CheckExample("file_input", component::TelemetrySettings{});
  // An Error converts to true when it holds a failure, so false is the success case here.
  EXPECT_FALSE(example) << example.Message();
}

}  // namespace
}  // namespace quarnel::fileinput
