// An INFO reply is the server's text: any bytes must parse into a map, and
// a whole cycle over it (every table, the keyspace, command-statistics and
// latency lines, every metric enabled) must record or warn without
// crashing. Every key found must be one of the reply's lines, and the
// parse must agree with a plain split at every "\r\n" (the parser's fast
// path finds the '\n' and ':' bytes of 64-byte blocks, and a line's end
// may fall on any byte of a block).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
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

// The reference: split at every "\r\n", keep lines with one ':' that are
// neither empty nor headers, the last value of a key winning.
std::map<std::string_view, std::string_view> Reference(std::string_view reply) {
  std::map<std::string_view, std::string_view> out;
  while (true) {
    const size_t at = reply.find("\r\n");
    const std::string_view line = reply.substr(0, at);
    if (!line.empty() && line[0] != '#' && std::count(line.begin(), line.end(), ':') == 1) {
      const size_t colon = line.find(':');
      out[line.substr(0, colon)] = line.substr(colon + 1);
    }
    if (at == std::string_view::npos) return out;
    reply.remove_prefix(at + 2);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view reply(reinterpret_cast<const char*>(data), size);
  InfoMap info;
  ParseInfo(reply, "\r\n", info);
  const std::map<std::string_view, std::string_view> want = Reference(reply);
  if (want.size() != info.size()) std::abort();
  for (const auto& [k, v] : want) {
    const std::string_view* got = info.Find(k);
    if (got == nullptr || *got != v) std::abort();
  }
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
