/*
 * Runs the receiver end to end on temporary files: each tailing test writes a log file, creates
 * the receiver through NewFactory, starts it, waits until Sink has enough records, shuts it down
 * and then compares. Sink is filled by the receiver's consumer callback and polled by the test, so
 * its mutex guards the vectors. Gates and, where a test configures operators, the builtin
 * operators are registered before the configuration is decoded. The tests cover the defaults,
 * plain lines, batching with and without an operator, and header metadata.
 */
#include "receiver/filelogreceiver/factory.h"

#include <gtest/gtest.h>

#include <mutex>

#include "cfgmap/codec.h"
#include "cfgmap/yaml.h"
#include "lumbra/fileconsumer/fakes_test.h"
#include "lumbra/internal/metadata/metadata.h"
#include "lumbra/operator/builtin/builtin.h"

namespace quarnel::filelogreceiver {
namespace {

// A host without extensions, enough to start a receiver that has no `storage` configured.
class NoHost final : public component::Host {
 public:
  component::Extensions GetExtensions() const override { return {}; }
};

// Collects what the receiver emits. The bodies and attributes vectors run in parallel, one element
// per record, while batch_sizes has one element per ConsumeLogs call.
struct Sink {
  std::mutex mu;
  std::vector<std::string> bodies;
  std::vector<Plain::Map> attributes;
  std::vector<int64_t> batch_sizes;
  // The callback keeps a pointer to this Sink, so the Sink must outlive the receiver; the tests
  // declare it first for that reason.
  consumer::ConsumerPtr<tlog::Logs> Consumer() {
    return *consumer::NewLogs([this](const Context&, tlog::Logs ld) {
      std::lock_guard lock(mu);
      // Taken per call, before the records are flattened, because the batch boundaries cannot be
      // recovered from bodies afterwards.
      batch_sizes.push_back(ld.LogRecordCount());
      for (int i = 0; i < ld.ResourceLogs().Len(); ++i) {
        auto rl = ld.ResourceLogs().At(i);
        for (int j = 0; j < rl.ScopeLogs().Len(); ++j) {
          auto sl = rl.ScopeLogs().At(j);
          EXPECT_EQ(std::string(sl.Scope().Name()), "quarnel/receiver/filelogreceiver");
          for (int k = 0; k < sl.LogRecords().Len(); ++k) {
            bodies.emplace_back(sl.LogRecords().At(k).Body().Str());
            attributes.push_back(sl.LogRecords().At(k).Attributes().AsRaw());
          }
        }
      }
      return Error();
    });
  }
  // Locks because the tests poll it while the receiver may still be delivering.
  size_t Count() {
    std::lock_guard lock(mu);
    return bodies.size();
  }
};

TEST(FileLogReceiverTest, FactoryShapeAndDefaults) {
  auto f = NewFactory();
  EXPECT_EQ(f->Type().String(), "file_log");
  EXPECT_EQ(f->LogsStability(), component::StabilityLevel::Beta);
  EXPECT_EQ(f->DeprecatedAlias().String(), "filelog");
  auto cfg = f->CreateDefaultConfig();
  const FileLogConfig* c = component::RecordOf<FileLogConfig>(cfg);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->input_config.ID(), "file_input");
  // With this default, lines already in a file at start are not read, which is why the tailing
  // tests below set `beginning`.
  EXPECT_EQ(c->input_config.consumer.start_at, "end");
  EXPECT_TRUE(c->base_config.operators.empty());
  EXPECT_FALSE(c->base_config.storage.has_value());
}

TEST(FileLogReceiverTest, TailsAFileIntoLogs) {
  lumbra::metadata::RegisterGates();
  const fstest::TempDir tmp("fileconsumer");
  const std::string& dir = tmp.Path();
  // Written before Start, so the test depends on start_at being `beginning`.
  fileconsumer::testing::WriteFile(dir + "/app.log", "first line\nsecond line\n");
  auto f = NewFactory();
  FileLogConfig cfg;
  cfg.input_config.consumer.criteria.include = {dir + "/*.log"};
  cfg.input_config.consumer.start_at = "beginning";
  // A short poll interval keeps the wait below small.
  cfg.input_config.consumer.poll_interval = std::chrono::milliseconds(10);
  Sink sink;
  component::CreateSettings set;
  ASSERT_TRUE(set.id.UnmarshalText("file_log").ok());
  auto rcv = f->CreateLogs(Context::Background(), set, component::NewConfig(std::move(cfg)), sink.Consumer());
  ASSERT_TRUE(rcv.ok()) << rcv.error().Message();
  ASSERT_TRUE((*rcv)->Start(Context::Background(), std::make_shared<NoHost>()).ok());
  // Waits at most 500 x 10 ms, about 5 seconds. If the records do not come, the loop ends and the
  // comparison below fails instead of the test hanging.
  for (int i = 0; i < 500 && sink.Count() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE((*rcv)->Shutdown(Context::Background()).ok());
  // The lock is needed to read the vectors directly; Count must not be called while it is held,
  // since it takes the same non-recursive mutex.
  std::lock_guard lock(sink.mu);
  EXPECT_EQ(sink.bodies, (std::vector<std::string>{"first line", "second line"}));
}

// Without operators full batches of lines go into the logs straight from the
// tokens; with one (here a noop) they go through entries. Both give the same
// records in the same batches (the last, short one goes through entries in
// both).
TEST(FileLogReceiverTest, LinesGiveTheSameBatchesWithAndWithoutEntries) {
  lumbra::metadata::RegisterGates();
  // Makes the `noop` operator type known before the YAML that names it is decoded.
  builtin::RegisterOperators();
  struct Run {
    std::vector<std::string> bodies;
    std::vector<Plain::Map> attributes;
    std::vector<int64_t> batch_sizes;
  };
  // Performs one complete run with its own directory, factory and Sink, so that the two modes
  // share no files or records. The checks inside are EXPECT ones because ASSERT needs a function
  // returning void, and this lambda returns a Run.
  auto run = [](bool through_entries, bool record_fields) {
    const fstest::TempDir tmp("fileconsumer");
    std::string text;
    for (int i = 0; i < 250; ++i) text += "line " + std::to_string(i) + "\n";
    fileconsumer::testing::WriteFile(tmp.Path() + "/app.log", text);
    auto f = NewFactory();
    // Starts from the factory's defaults and decodes YAML over them, so the operator list takes
    // the same path as a user's configuration.
    component::ConfigPtr cfg = f->CreateDefaultConfig();
    std::string yaml = "include: ['" + tmp.Path() + "/*.log']\nstart_at: beginning\npoll_interval: 10ms\n";
    if (record_fields) yaml += "include_file_record_number: true\ninclude_file_record_offset: true\n";
    if (through_entries) yaml += "operators:\n  - type: noop\n";
    Result<cfgmap::Value> v = cfgmap::ParseYAML(yaml);
    EXPECT_TRUE(v.ok());
    EXPECT_FALSE(cfgmap::Conf::NewFromStringMap(v->map()).Unmarshal(cfg.get()));
    Sink sink;
    component::CreateSettings set;
    EXPECT_TRUE(set.id.UnmarshalText("file_log").ok());
    auto rcv = f->CreateLogs(Context::Background(), set, cfg, sink.Consumer());
    EXPECT_TRUE(rcv.ok());
    EXPECT_TRUE((*rcv)->Start(Context::Background(), std::make_shared<NoHost>()).ok());
    for (int i = 0; i < 500 && sink.Count() < 250; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE((*rcv)->Shutdown(Context::Background()).ok());
    std::lock_guard lock(sink.mu);
    // Copies the vectors while the lock is held; the Sink ends with this call.
    return Run{sink.bodies, sink.attributes, sink.batch_sizes};
  };
  // The comparison is repeated with the two record fields on, since each adds an attribute that
  // both paths have to fill in alike.
  for (bool record_fields : {false, true}) {
    SCOPED_TRACE(record_fields ? "with record numbers and offsets" : "file name only");
    Run plain = run(false, record_fields);
    Run entries = run(true, record_fields);
    // Checked first, so that two equally incomplete runs cannot pass as equal and the index 1
    // below is valid.
    ASSERT_EQ(plain.bodies.size(), 250u);
    EXPECT_EQ(plain.bodies.front(), "line 0");
    EXPECT_EQ(plain.bodies, entries.bodies);
    EXPECT_EQ(plain.attributes, entries.attributes);
    EXPECT_EQ(plain.batch_sizes, entries.batch_sizes);
    EXPECT_EQ(plain.attributes[1].at("log.file.name"), Plain("app.log"));
    if (record_fields) {
      // Record numbers start at 1, so the element at index 1 has number 2.
      EXPECT_EQ(plain.attributes[1].at("log.file.record_number"), Plain::Signed(Plain::Kind::Int64, 2));
      EXPECT_EQ(plain.attributes[1].at("log.file.record_offset"), Plain::Signed(Plain::Kind::Int64, 7));
    }
  }
}

// Header lines become attributes of the records that follow instead of records of their own. The
// regex turns `#Software: edge` into key=Software and value=edge, and the move operator then
// renames value to header_value.
TEST(FileLogReceiverTest, HeaderSectionFromConfiguration) {
  lumbra::metadata::RegisterGates();
  builtin::RegisterOperators();
  const fstest::TempDir tmp("fileconsumer");
  const std::string& dir = tmp.Path();
  fileconsumer::testing::WriteFile(dir + "/app.log", "#Version: 1.0\n#Software: edge\nGET /a 200\n");
  auto f = NewFactory();
  component::ConfigPtr cfg = f->CreateDefaultConfig();
  std::string yaml = "include: ['" + dir + "/*.log']\n" +
                     "start_at: beginning\n"
                     "poll_interval: 10ms\n"
                     "header:\n"
                     "  pattern: '^#'\n"
                     "  metadata_operators:\n"
                     "    - type: regex_parser\n"
                     "      regex: '^#(?P<key>[A-Za-z]+): (?P<value>.*)$'\n"
                     "    - type: move\n"
                     "      from: attributes.value\n"
                     "      to: attributes.header_value\n";
  Result<cfgmap::Value> v = cfgmap::ParseYAML(yaml);
  ASSERT_TRUE(v.ok()) << v.error().Message();
  Error err = cfgmap::Conf::NewFromStringMap(v->map()).Unmarshal(cfg.get());
  ASSERT_FALSE(err) << err.Message();
  // Decoding alone does not run the validation, so it is called here before the receiver is
  // created.
  err = cfgmap::Validate(*cfg);
  ASSERT_FALSE(err) << err.Message();
  Sink sink;
  component::CreateSettings set;
  ASSERT_TRUE(set.id.UnmarshalText("file_log").ok());
  auto rcv = f->CreateLogs(Context::Background(), set, cfg, sink.Consumer());
  ASSERT_TRUE(rcv.ok()) << rcv.error().Message();
  ASSERT_TRUE((*rcv)->Start(Context::Background(), std::make_shared<NoHost>()).ok());
  // One record is enough: of the three lines in the file, two match the header pattern `^#`.
  for (int i = 0; i < 500 && sink.Count() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE((*rcv)->Shutdown(Context::Background()).ok());
  std::lock_guard lock(sink.mu);
  // Also proves that neither header line came through as a record.
  ASSERT_EQ(sink.bodies, std::vector<std::string>{"GET /a 200"});
  // The later header line wins for the keys both set.
  EXPECT_EQ(sink.attributes[0].at("key"), Plain("Software"));
  // Found under the new name, so the operators ran in their configured order: move needs the value
  // that regex_parser produced.
  EXPECT_EQ(sink.attributes[0].at("header_value"), Plain("edge"));
  EXPECT_EQ(sink.attributes[0].at("log.file.name"), Plain("app.log"));
}

}  // namespace
}  // namespace quarnel::filelogreceiver
