#include "internal/docker/decode.h"

#include <gtest/gtest.h>

namespace quarnel::docker {
namespace {

TEST(ObjectFramerTest, SplitsConcatenatedObjects) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> want;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"{\"a\":1}{\"b\":2}\n"}, {"{\"a\":1}", "{\"b\":2}"}, ""},
      {{"{\"a\":", "[1,{\"x\":", "2}]}", "\n\n {}"}, {"{\"a\":[1,{\"x\":2}]}", "{}"}, ""},
      {{"{\"s\":\"}{\\\"\"}"}, {"{\"s\":\"}{\\\"\"}"}, ""},  // braces and an escaped quote in a string
      {{"{\"a\":1} x"}, {"{\"a\":1}"}, "unexpected \"x\" between objects"},
      {{"{\"a\":\"12345\"}"}, {}, "object larger than 10 bytes"},
      {{"{\"a\":1"}, {}, ""},  // waiting for the rest
  };
  for (const Case& c : cases) {
    ObjectFramer f(10 * (c.err.find("larger") == std::string::npos ? 100 : 1));
    std::vector<std::string> got;
    Error err;
    for (const std::string& chunk : c.chunks) {
      err = f.Feed(chunk, [&](std::string_view o) { got.emplace_back(o); });
      if (err) break;
    }
    EXPECT_EQ(got, c.want) << c.chunks[0];
    EXPECT_EQ(err.Message(), c.err) << c.chunks[0];
  }
}

TEST(DecodeTest, DocumentsAndTheirFaults) {
  Result<EventMessage> e = DecodeEvent(
      R"({"Type":"container","Action":"start","Actor":{"ID":"abc","Attributes":{}},"time":1,"timeNano":1000000001})");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->action, "start");
  EXPECT_EQ(e->actor_id, "abc");
  EXPECT_EQ(e->time_nano, 1000000001);

  Result<ContainerJSON> c = DecodeInspect(R"({"Id":"x","State":{"Status":"running","Running":true},"Config":null})");
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c->state->running);
  EXPECT_FALSE(c->state->health.has_value());
  EXPECT_FALSE(c->host_config.has_value());

  // Fields of another type count as absent.
  Result<StatsJSON> s = DecodeStats(
      R"({"cpu_stats":{"cpu_usage":{"total_usage":"many","percpu_usage":[1,"x",3]},"online_cpus":-1},"networks":[1]})");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->cpu_stats.cpu_usage.total_usage, 0u);
  EXPECT_EQ(s->cpu_stats.cpu_usage.percpu_usage, (std::vector<uint64_t>{1, 0, 3}));
  EXPECT_EQ(s->cpu_stats.online_cpus, 0u);
  EXPECT_TRUE(s->networks.empty());

  EXPECT_EQ(DecodeStats("[1]").error().Message(), "invalid stats document: not an object");
  EXPECT_TRUE(DecodeInspect("{").error().Message().starts_with("invalid inspect document: "));
  EXPECT_EQ(DecodeContainerList("{}").error().Message(), "invalid container list document: not an array");
}

}  // namespace
}  // namespace quarnel::docker
