// The Redis receiver's scrape: each cycle sends "INFO all" through a Client,
// parses the reply's "key:value" lines into an InfoMap, moves the start time
// of every point to the server's start when the server (re)started, records
// every known statistic (two tables: the main one and the sentinel one),
// the per-database keyspace lines, the command statistics and latency
// percentiles, the role and the mode, and emits them under one resource
// (redis.version, server.address, server.port).
//
// Scrape errors: the client's error unchanged, "uptime_in_seconds missing
// from redis info", or the uptime's parse error. Warnings (the cycle goes
// on): "failed to parse info int val", "failed to parse info float val",
// "failed to parse keyspace string" (fields key, val, error).
// Parse errors: "unexpected keyspace pair '%s'", "unexpected latency
// percentiles pair '%s'", and the number parsers' `parsing "%s": invalid
// syntax` / `parsing "%s": value out of range`.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "component/component.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "receiver/redisreceiver/config.h"
#include "receiver/redisreceiver/internal/metadata/metadata.h"
#include "scraper/scraper.h"

namespace quarnel::redisreceiver {

// What the scrape asks of a Redis server.
class Client {
 public:
  virtual ~Client() = default;
  virtual Error Close() = 0;
  // The text between the lines of RetrieveInfo's reply.
  virtual std::string_view Delimiter() const = 0;
  // The reply to "INFO all"; bounded by the client's time-outs and ctx.
  virtual Result<std::string> RetrieveInfo(const Context& ctx) = 0;
};

// The client over this receiver's RESP connection: loads the TLS settings
// (their error is returned unchanged) and warns when a password would go in
// clear to a host other than this machine.
Result<std::shared_ptr<Client>> NewRedisClient(const Config& cfg, const Logger& logger);

// The INFO reply as key/value views into the reply text. A later line with
// the same key replaces the value. Keeps its storage from one Clear to the
// next.
class InfoMap {
 public:
  void Clear();
  void Put(std::string_view key, std::string_view value);
  const std::string_view* Find(std::string_view key) const;
  size_t size() const { return size_; }
  // In the order of their first lines.
  std::span<const std::pair<std::string_view, std::string_view>> Entries() const { return {entries_.data(), size_}; }

 private:
  friend void ParseInfo(std::string_view reply, std::string_view delimiter, InfoMap& out);
  void Grow();
  void Insert(std::string_view key, std::string_view value);
  void ParseCrlf(std::string_view reply);
  std::vector<std::pair<std::string_view, std::string_view>> entries_;  // the first size_ are in use
  size_t size_ = 0;
  std::vector<uint32_t> slots_;  // entry index + 1; 0 is empty
};

// Splits the reply at every delimiter; skips empty lines and those
// beginning with '#'; keeps lines with exactly one ':'.
void ParseInfo(std::string_view reply, std::string_view delimiter, InfoMap& out);

// uptime_in_seconds.
Result<std::chrono::seconds> GetUptimeInSeconds(const InfoMap& info);

struct Keyspace {
  std::string db;
  int64_t keys = 0;
  int64_t expires = 0;
  int64_t avg_ttl = 0;
};
// A "dbN" value: "keys=3,expires=1,avg_ttl=250" (other names ignored).
Result<Keyspace> ParseKeyspaceString(int db, std::string_view value);

// A "latency_percentiles_usec_<cmd>" value: label to microseconds; a repeated
// label keeps the later value.
using Latencies = std::vector<std::pair<std::string_view, double>>;
Result<Latencies> ParseLatencyStats(std::string_view value);

// Signed decimal 64-bit integer: an optional sign and digits only.
Result<int64_t> ParseInt64(std::string_view s);
// A double in its usual text forms.
Result<double> ParseFloat64(std::string_view s);

class RedisScraper {
 public:
  RedisScraper(std::shared_ptr<Client> client, const Config& cfg, ConfigInfo info, const scraper::Settings& set);
  scraper::Scraped<tmetric::Metrics> Scrape(const Context& ctx);
  // Closes the client.
  Error Shutdown();

  // For benchmarks: records an already parsed reply at time now (the
  // restart rule applied) and emits.
  Result<tmetric::Metrics> RecordAndEmit(const InfoMap& info, uint64_t now);

 private:
  enum class Shape : uint8_t { Int, Double, ClusterState };
  struct Recorder;
  static const std::vector<std::pair<std::string_view, Recorder>>& DataPointRecorders();
  static const std::vector<std::pair<std::string_view, Recorder>>& SentinelDataPointRecorders();

  void RecordCommonMetrics(tcommon::Timestamp ts, const InfoMap& info,
                           const std::vector<std::pair<std::string_view, Recorder>>& table);
  void RecordKeyspaceMetrics(tcommon::Timestamp ts, const InfoMap& info);
  void RecordRoleMetrics(tcommon::Timestamp ts, const InfoMap& info);
  void RecordCmdMetrics(tcommon::Timestamp ts, const InfoMap& info);
  void RecordCmdStatsMetrics(tcommon::Timestamp ts, std::string_view cmd, std::string_view value);
  void RecordCmdLatencyMetrics(tcommon::Timestamp ts, std::string_view cmd, std::string_view value);
  void RecordModeMetrics(tcommon::Timestamp ts, std::string_view mode);

  std::shared_ptr<Client> client_;
  std::string delimiter_;
  Logger logger_;
  metadata::MetricsBuilder mb_;
  std::chrono::seconds uptime_{0};
  ConfigInfo config_info_;
  InfoMap info_;  // kept for its storage
  // Whether the command lines are read at all: their metrics are off by
  // default, and their parse is most of a cycle otherwise.
  bool cmd_stats_ = false;
  bool cmd_latency_ = false;
};

// The receiver's scraper over any client (tests give their own).
Result<std::shared_ptr<scraper::Metrics>> NewRedisScraperWithClient(std::shared_ptr<Client> client, const Config& cfg,
                                                                    const component::CreateSettings& set);
Result<std::shared_ptr<scraper::Metrics>> NewRedisScraper(const Config& cfg, const component::CreateSettings& set);

}  // namespace quarnel::redisreceiver
