/*
 * Sends a batch through the stdout operator into a temporary file and compares the exact bytes,
 * then checks that the operator refuses outputs and can be registered.
 */
#include "lumbra/operator/output/stdout/output.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace quarnel::stdoutput {
namespace {

TEST(StdoutOutputTest, WritesEscapedJsonLines) {
  std::FILE* tmp = std::tmpfile();
  ASSERT_NE(tmp, nullptr);
  SetWriter(tmp);
  Config cfg;
  EXPECT_EQ(cfg.ID(), "stdout");
  auto op = cfg.Build({});
  ASSERT_TRUE(op.ok());
  std::vector<entry::EntryPtr> batch;
  for (const char* body : {"a<b", "c"}) {
    entry::EntryPtr e = entry::New();
    e->observed_timestamp = {};
    e->body = body;
    batch.push_back(std::move(e));
  }
  ASSERT_TRUE(op.value()->ProcessBatch(Context::Background(), std::move(batch)).ok());
  // Undone before tmp is closed, since the writer is process-wide and would otherwise keep
  // pointing at a closed stream.
  SetWriter(nullptr);
  std::rewind(tmp);
  char buf[1024] = {};
  // Each entry was flushed, so the rewound file can be read in full.
  size_t n = std::fread(buf, 1, sizeof buf - 1, tmp);
  std::fclose(tmp);
  EXPECT_EQ(std::string(buf, n),
            "{\"observed_timestamp\":\"1970-01-01T00:00:00Z\",\"timestamp\":\"1970-01-01T00:00:00Z\","
            "\"body\":\"a\\u003cb\",\"severity\":0,\"scope_name\":\"\"}\n"
            "{\"observed_timestamp\":\"1970-01-01T00:00:00Z\",\"timestamp\":\"1970-01-01T00:00:00Z\","
            "\"body\":\"c\",\"severity\":0,\"scope_name\":\"\"}\n");
  // An output ends a pipeline, so even an empty list of outputs is refused.
  EXPECT_EQ(op.value()->SetOutputs({}).Message(), "Operator can not output, but is attempting to set an output.");
  Register();
  EXPECT_NE(operators::DefaultRegistry().Lookup("stdout"), nullptr);
}

}  // namespace
}  // namespace quarnel::stdoutput
