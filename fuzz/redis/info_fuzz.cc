// An INFO reply is the server's text: any bytes must parse into a map, and
// a whole cycle over it (every table, the keyspace, command-statistics and
// latency lines, every metric enabled) must record or warn without
// crashing. Every key found must be one of the reply's lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "receiver/redisreceiver/redisreceiver.h"

namespace {

using namespace quarnel;
using namespace quarnel::redisreceiver;

RedisScraper& Scraper() {
  static RedisScraper* s = [] {
    Config cfg;
    auto& m = cfg.metrics_builder.metrics;
    for (auto* e : {&m.redis_cmd_calls.enabled, &m.redis_cmd_usec.enabled, &m.redis_cmd_latency.enabled,
                    &m.redis_role.enabled, &m.redis_mode.enabled, &m.redis_cluster_state.enabled,
                    &m.redis_pubsub_channel_status.enabled, &m.redis_pubsub_pattern_status.enabled}) {
      *e = true;
    }
    return new RedisScraper(nullptr, cfg, {.address = "localhost", .port = "6379"}, scraper::Settings{});
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view reply(reinterpret_cast<const char*>(data), size);
  InfoMap info;
  ParseInfo(reply, "\r\n", info);
  for (const auto& [k, v] : info.Entries()) {
    if (k.data() < reply.data() || v.data() + v.size() > reply.data() + reply.size()) std::abort();
    if (k.empty() ? false : k[0] == '#') std::abort();
    if (info.Find(k) == nullptr) std::abort();
    if (k.starts_with("db")) (void)ParseKeyspaceString(0, v);
    (void)ParseLatencyStats(v);
  }
  (void)Scraper().RecordAndEmit(info, 1'700'000'000'000'000'000u);
  return 0;
}
