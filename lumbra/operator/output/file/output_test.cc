/*
 * Runs the file output against real files in a temporary directory and compares their full
 * contents. The fixture builds an operator from a configuration, and each test then drives it
 * through Start, Process or ProcessBatch, and Stop before reading the file back. Build errors and
 * an open error are checked as well.
 */
#include "lumbra/operator/output/file/output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/testing/tempdir.h"

namespace quarnel::file {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class FileOutputTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = (dir_ / "out.log").string(); }

  // An empty format selects JSON. A failed build is recorded and gives a null pointer, since a
  // fatal assertion can't be used in a function that returns a value.
  operators::OperatorPtr Make(std::string format) {
    Config cfg;
    cfg.path = path_;
    cfg.format = std::move(format);
    auto op = cfg.Build({});
    EXPECT_TRUE(op.ok()) << op.error().Message();
    return op.ok() ? op.value() : nullptr;
  }

  // Must be declared before dir_, which is initialized from it; members are initialized in
  // declaration order.
  const fstest::TempDir tmp_{"lumbra_file"};
  const std::filesystem::path dir_ = tmp_.Path();
  std::string path_;
};

entry::EntryPtr Line(entry::Value body) {
  entry::EntryPtr e = entry::New();
  e->body = std::move(body);
  return e;
}

TEST_F(FileOutputTest, AppendsAndCreatesPrivately) {
  {
    std::ofstream existing(path_);
    existing << "old\n";
  }
  auto op = Make("{{.Body}}");
  ASSERT_TRUE(op->Start(nullptr).ok());
  ASSERT_TRUE(op->Process(Context::Background(), Line("a<b")).ok());
  ASSERT_TRUE(op->Process(Context::Background(), Line("c")).ok());
  ASSERT_TRUE(op->Stop().ok());
  // The old line survives, and the two bodies run together because the template has no newline.
  EXPECT_EQ(ReadAll(path_), "old\na<bc");

  std::filesystem::remove(path_);
  // The mask has to be set before Start, which creates the file. With 022 a file created as 0666
  // would end up as 0644, so the check for 0600 below depends on the mode passed to open.
  mode_t old_mask = ::umask(022);
  auto json = Make("");
  ASSERT_TRUE(json->Start(nullptr).ok());
  ::umask(old_mask);
  entry::EntryPtr e = Line("x<y");
  // Cleared so that the expected JSON can hold a fixed time, the epoch.
  e->observed_timestamp = {};
  ASSERT_TRUE(json->Process(Context::Background(), std::move(e)).ok());
  ASSERT_TRUE(json->Stop().ok());
  EXPECT_EQ(ReadAll(path_),
            "{\"observed_timestamp\":\"1970-01-01T00:00:00Z\",\"timestamp\":\"1970-01-01T00:00:00Z\","
            "\"body\":\"x<y\",\"severity\":0,\"scope_name\":\"\"}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FileOutputTest, BatchGoesOnAfterAFailure) {
  auto op = Make("{{.Body.msg}}\n");
  ASSERT_TRUE(op->Start(nullptr).ok());
  std::vector<entry::EntryPtr> batch;
  batch.push_back(Line(entry::Map{{"msg", "one"}}));
  // A string body has no key msg, so this entry fails between two good ones. Its message must be
  // the whole joined error, and the others must keep their order in the file.
  batch.push_back(Line("not a map"));
  batch.push_back(Line(entry::Map{{"msg", "three"}}));
  Error err = op->ProcessBatch(Context::Background(), std::move(batch));
  EXPECT_EQ(err.Message(), "template: file:1: can't evaluate field msg in type string");
  ASSERT_TRUE(op->Stop().ok());
  EXPECT_EQ(ReadAll(path_), "one\nthree\n");
}

TEST_F(FileOutputTest, BuildErrorsAndIdentity) {
  Config cfg;
  EXPECT_EQ(cfg.ID(), "file_output");
  EXPECT_EQ(cfg.Build({}).error().Message(), "must provide a path to output to");
  cfg.path = path_;
  cfg.format = "{{.Body";
  EXPECT_EQ(cfg.Build({}).error().Message(), "template: file:1: unclosed action");
  cfg.format = "{{.Nope}}";
  EXPECT_EQ(cfg.Build({}).error().Message(), "template: file:1: can't evaluate field Nope in type entry.Entry");

  Config bad_dir;
  bad_dir.path = (dir_ / "missing" / "x.log").string();
  auto op = bad_dir.Build({});
  // The missing directory doesn't matter to Build; it shows up when Start opens the file.
  ASSERT_TRUE(op.ok());
  EXPECT_TRUE(op.value()->Start(nullptr).Message().starts_with("open ")) << op.value()->Start(nullptr).Message();
  Register();
  EXPECT_NE(operators::DefaultRegistry().Lookup("file_output"), nullptr);
}

}  // namespace
}  // namespace quarnel::file
