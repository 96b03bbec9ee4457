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

// The memory counters' names live in the decoded sample, not in the
// parser: they stay after the next decode and in copies that outlive the
// sample, unsorted input included.
TEST(DecodeTest, MemoryCounterNamesOutliveTheParseAndTheSample) {
  MemoryStats copy;
  {
    Result<StatsJSON> s = DecodeStats(R"({"memory_stats":{"stats":{"total_inactive_file":3,"cache":1,"cache":2}}})");
    ASSERT_TRUE(s.ok()) << s.error().Message();
    ASSERT_TRUE(DecodeStats(R"({"memory_stats":{"stats":{"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx":9}}})").ok());
    copy = s->memory_stats;
  }
  EXPECT_EQ(copy.stats, (std::vector<std::pair<std::string_view, uint64_t>>{{"cache", 2}, {"total_inactive_file", 3}}));
  ASSERT_NE(Stat(copy, "total_inactive_file"), nullptr);
  EXPECT_EQ(*Stat(copy, "total_inactive_file"), 3u);
}

// Text with room for the parser's padding is read in place: the same
// sample, and the same refusal of a broken document, as through a copy.
TEST(DecodeTest, TextWithRoomIsDecodedInPlaceAlike) {
  for (std::string doc :
       {std::string(R"({"id":"c1","memory_stats":{"usage":7,"stats":{"rss":5}},"networks":{"eth0":{"rx_bytes":3}}})"),
        std::string(R"({"id":"c1","memory_stats":{"usage":7)")}) {
    Result<StatsJSON> copied = DecodeStats(doc);
    doc.reserve(doc.size() + 256);
    Result<StatsJSON> in_place = DecodeStats(doc, doc.capacity());
    ASSERT_EQ(copied.ok(), in_place.ok()) << doc;
    if (!copied.ok()) {
      EXPECT_EQ(copied.error().Message(), in_place.error().Message());
      continue;
    }
    EXPECT_EQ(in_place->id, "c1");
    EXPECT_EQ(in_place->memory_stats.usage, 7u);
    EXPECT_EQ(in_place->memory_stats.stats, copied->memory_stats.stats);
    ASSERT_EQ(in_place->networks.size(), 1u);
    EXPECT_EQ(in_place->networks[0].second.rx_bytes, 3u);
  }
}

// A sample decoded again holds exactly what a fresh decode gives, whatever
// it held before: nothing left over from the earlier document.
TEST(DecodeTest, DecodingIntoAnEarlierSampleEqualsAFreshDecode) {
  const std::vector<std::string> docs = {
      R"({"id":"c1","name":"/web","read":"2026-01-01T00:00:00Z","pids_stats":{"current":4,"limit":9},)"
      R"("cpu_stats":{"cpu_usage":{"total_usage":10,"percpu_usage":[1,2,3,4],"usage_in_kernelmode":2},)"
      R"("system_cpu_usage":99,"online_cpus":4,"throttling_data":{"periods":3}},)"
      R"("precpu_stats":{"cpu_usage":{"percpu_usage":[5]},"system_cpu_usage":9},)"
      R"("memory_stats":{"usage":50,"limit":100,"failcnt":1,"stats":{"cache":7,"rss":6,"total_inactive_file":2}},)"
      R"("blkio_stats":{"io_service_bytes_recursive":[{"major":8,"minor":0,"op":"Read","value":5},)"
      R"({"major":8,"minor":0,"op":"Write","value":6}],"sectors_recursive":[{"op":"Total","value":1}]},)"
      R"("networks":{"eth0":{"rx_bytes":3,"tx_errors":1},"eth1":{"tx_bytes":4}}})",
      // Other lists, keys given twice, unsorted counters.
      R"({"id":"a-much-longer-identifier-than-the-first-one","memory_stats":{"stats":{"zeta":1,"alpha":2,)"
      R"("alpha":3}},"memory_stats":{"max_usage":8,"stats":{"swap":4}},"cpu_stats":{"online_cpus":2},)"
      R"("cpu_stats":{"cpu_usage":{"percpu_usage":[7,8]}},"blkio_stats":{"io_time_recursive":[{"value":2}]},)"
      R"("networks":{"veth":{"rx_dropped":5}}})",
      // Fields of other types, and nothing at all.
      R"({"id":7,"cpu_stats":[1],"memory_stats":{"stats":[]},"blkio_stats":{"io_service_bytes_recursive":{}},)"
      R"("networks":null,"pids_stats":"x"})",
      "{}",
  };
  for (const std::string& first : docs) {
    for (const std::string& second : docs) {
      StatsJSON s;
      ASSERT_FALSE(DecodeStatsInto(first, 0, s)) << first;
      ASSERT_FALSE(DecodeStatsInto(second, 0, s)) << second;
      Result<StatsJSON> fresh = DecodeStats(second);
      ASSERT_TRUE(fresh.ok()) << second;
      EXPECT_TRUE(s == *fresh) << first << "\nthen\n" << second;
    }
  }

  // A refused document leaves the sample as it was, with the same error.
  StatsJSON s;
  ASSERT_FALSE(DecodeStatsInto(docs[0], 0, s));
  const StatsJSON held = s;
  for (const char* broken : {R"({"id":"c2","memory_stats":{"usage":7)", "[1]", ""}) {
    Error err = DecodeStatsInto(broken, 0, s);
    EXPECT_EQ(err.Message(), DecodeStats(broken).error().Message()) << broken;
    EXPECT_TRUE(s == held) << broken;
  }

  // A copy keeps its counter names when the sample is decoded again.
  const MemoryStats copy = s.memory_stats;
  ASSERT_FALSE(
      DecodeStatsInto(R"({"memory_stats":{"stats":{"xxxxx":1,"yyyyyyyyyy":2,"zzzzzzzzzzzzzzzzzz":3}}})", 0, s));
  EXPECT_EQ(copy.stats,
            (std::vector<std::pair<std::string_view, uint64_t>>{{"cache", 7}, {"rss", 6}, {"total_inactive_file", 2}}));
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

  // Any order of fields; memory counters sorted by name, the last of equal
  // names kept; nested objects of another type read as zero.
  s = DecodeStats(R"({"pids_stats":{"limit":9,"current":4},"memory_stats":{"stats":{"rss":5,"cache":7,"rss":6,)"
                  R"("bad":"x","active_anon":1},"limit":100,"usage":50},"name":"/web","networks":{"eth1":)"
                  R"({"tx_dropped":2,"rx_bytes":3,"rx_":4},"eth0":{"rx_bytes":8}},"blkio_stats":{)"
                  R"("sectors_recursive":[{"op":"Read","value":11,"major":8,"minor":1},7],)"
                  R"("io_time_recursive":null},"precpu_stats":{"throttling_data":{"throttled_time":12}},)"
                  R"("cpu_stats":{"throttling_data":5,"online_cpus":4}})");
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(s->name, "/web");
  EXPECT_EQ(s->pids_stats.current, 4u);
  EXPECT_EQ(s->pids_stats.limit, 9u);
  EXPECT_EQ(s->memory_stats.usage, 50u);
  EXPECT_EQ(s->memory_stats.limit, 100u);
  EXPECT_EQ(s->memory_stats.stats,
            (std::vector<std::pair<std::string_view, uint64_t>>{{"active_anon", 1}, {"cache", 7}, {"rss", 6}}));
  ASSERT_NE(Stat(s->memory_stats, "rss"), nullptr);
  EXPECT_EQ(*Stat(s->memory_stats, "rss"), 6u);
  EXPECT_EQ(Stat(s->memory_stats, "bad"), nullptr);
  EXPECT_EQ(Stat(s->memory_stats, "zzz"), nullptr);
  ASSERT_EQ(s->networks.size(), 2u);  // in document order
  EXPECT_EQ(s->networks[0].first, "eth1");
  EXPECT_EQ(s->networks[0].second.tx_dropped, 2u);
  EXPECT_EQ(s->networks[0].second.rx_bytes, 3u);
  EXPECT_EQ(s->networks[1].second.rx_bytes, 8u);
  ASSERT_EQ(s->blkio_stats.sectors_recursive.size(), 1u);
  EXPECT_EQ(s->blkio_stats.sectors_recursive[0].op, "Read");
  EXPECT_EQ(s->blkio_stats.sectors_recursive[0].major, 8u);
  EXPECT_EQ(s->blkio_stats.sectors_recursive[0].minor, 1u);
  EXPECT_EQ(s->blkio_stats.sectors_recursive[0].value, 11u);
  EXPECT_TRUE(s->blkio_stats.io_time_recursive.empty());
  EXPECT_EQ(s->precpu_stats.throttling_data.throttled_time, 12u);
  EXPECT_EQ(s->cpu_stats.throttling_data.throttled_time, 0u);
  EXPECT_EQ(s->cpu_stats.online_cpus, 4u);

  EXPECT_EQ(DecodeStats("[1]").error().Message(), "invalid stats document: not an object");
  EXPECT_TRUE(DecodeInspect("{").error().Message().starts_with("invalid inspect document: "));
  EXPECT_EQ(DecodeContainerList("{}").error().Message(), "invalid container list document: not an array");
}

}  // namespace
}  // namespace quarnel::docker
