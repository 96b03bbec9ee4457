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
  Error ProcessBatch(const Context& ctx, std::vector<entry::EntryPtr> entries) override {
    for (auto& e : entries) (void)Process(ctx, std::move(e));
    return {};
  }
  std::mutex mu;
  std::vector<entry::EntryPtr> got;
};

struct Rig {
  std::shared_ptr<Input> in;
  std::shared_ptr<Collect> out = std::make_shared<Collect>();
  explicit Rig(Config cfg) {
    fileconsumer::metadata::RegisterGates();
    cfg.consumer.criteria.include = {"/tmp/never-matches-*.log"};
    cfg.input.output = {"out"};
    (void)out->Init(helper::NewOutputConfig("out", "collect"), component::TelemetrySettings{});
    auto op = cfg.Build(component::TelemetrySettings{});
    EXPECT_TRUE(op.ok()) << op.error().Message();
    in = std::static_pointer_cast<Input>(*op);
    EXPECT_TRUE(in->SetOutputs({out}).ok());
  }
};

TEST(FileInputTest, EntriesCarryBodyAttributesRecordNumbersAndOffsets) {
  Config cfg;
  cfg.consumer.include_file_record_number = true;
  cfg.consumer.include_file_record_offset = true;
  cfg.input.attributer.attributes["log.file.name"] = helper::ExprStringConfig("configured");
  Rig rig(cfg);
  entry::Map attrs;
  attrs.Put("log.file.name", "a.log");
  std::vector<std::string> tokens = {"first", "", "third"};
  std::vector<int64_t> offsets = {100, 106, 107, 113};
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
  std::vector<std::string> tokens = {"raw"};
  std::vector<int64_t> offsets = {0, 3};
  ASSERT_TRUE(rig.in->EmitBatch(Context::Background(), tokens, {}, 1, offsets).ok());
  ASSERT_EQ(rig.out->got.size(), 1u);
  EXPECT_EQ(rig.out->got[0]->body, entry::Value(entry::Bytes{"raw"}));
  EXPECT_FALSE(rig.out->got[0]->Attributes()->Find("log.file.record_number"));
}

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
}

}  // namespace
}  // namespace quarnel::fileinput
