/*
 * Turns a container's stats sample and its inspected description into data points, and emits them
 * under a resource that describes the container. RecordContainerStats drives this: it records the
 * sample's groups, then the description's values, adds the container to the state tally and emits
 * last, since the emit assigns what was recorded to that resource. A failed uptime or CPU limit is
 * reported without stopping the rest. ContainerResources keeps built resources between scrapes,
 * and its ForgetUnused closes a scrape by dropping those not asked for. RecordStateCounts is for
 * after the last container, when the tally is complete.
 */
#include "receiver/dockerstatsreceiver/record.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <unordered_map>
#include <vector>

#include "internal/base/ascii.h"
#include "scraper/scrapererror/scrapererror.h"
#include "tdata/tmetric/metrics.h"

namespace quarnel::dockerstatsreceiver {

namespace {

using MB = metadata::MetricsBuilder;
using MemoryRecorder = void (MB::*)(tcommon::Timestamp, int64_t);
using BlkioRecorder = void (MB::*)(tcommon::Timestamp, int64_t, std::string_view, std::string_view, std::string_view);

// The recorders take signed values while the engine's counters are unsigned. The bits are kept, so
// values up to 2^63 - 1 pass unchanged and 2^64 - 1 would become -1.
int64_t I(uint64_t v) { return static_cast<int64_t>(v); }

using MemoryConfig = metadatagen::MetricConfig metadata::MetricsConfig::*;

// Pairs a statistic's name with two member pointers, so that one loop can test the setting and
// call the recorder for each row. Both pointers of a row must belong to the same metric; the
// compiler does not check that.
struct MemoryEntry {
  std::string_view name;
  MemoryRecorder record;
  MemoryConfig config;
};

// The memory statistics that have a metric of their own, by name, sorted
// like the sample's statistics, with the metric's settings.
constexpr MemoryEntry kMemoryRecorders[] = {
    {"active_anon", &MB::RecordContainerMemoryActiveAnonDataPoint,
     &metadata::MetricsConfig::container_memory_active_anon},
    {"active_file", &MB::RecordContainerMemoryActiveFileDataPoint,
     &metadata::MetricsConfig::container_memory_active_file},
    {"anon", &MB::RecordContainerMemoryAnonDataPoint, &metadata::MetricsConfig::container_memory_anon},
    {"cache", &MB::RecordContainerMemoryCacheDataPoint, &metadata::MetricsConfig::container_memory_cache},
    {"dirty", &MB::RecordContainerMemoryDirtyDataPoint, &metadata::MetricsConfig::container_memory_dirty},
    {"file", &MB::RecordContainerMemoryFileDataPoint, &metadata::MetricsConfig::container_memory_file},
    {"hierarchical_memory_limit", &MB::RecordContainerMemoryHierarchicalMemoryLimitDataPoint,
     &metadata::MetricsConfig::container_memory_hierarchical_memory_limit},
    {"hierarchical_memsw_limit", &MB::RecordContainerMemoryHierarchicalMemswLimitDataPoint,
     &metadata::MetricsConfig::container_memory_hierarchical_memsw_limit},
    {"inactive_anon", &MB::RecordContainerMemoryInactiveAnonDataPoint,
     &metadata::MetricsConfig::container_memory_inactive_anon},
    {"inactive_file", &MB::RecordContainerMemoryInactiveFileDataPoint,
     &metadata::MetricsConfig::container_memory_inactive_file},
    {"mapped_file", &MB::RecordContainerMemoryMappedFileDataPoint,
     &metadata::MetricsConfig::container_memory_mapped_file},
    {"pgfault", &MB::RecordContainerMemoryPgfaultDataPoint, &metadata::MetricsConfig::container_memory_pgfault},
    {"pgmajfault", &MB::RecordContainerMemoryPgmajfaultDataPoint,
     &metadata::MetricsConfig::container_memory_pgmajfault},
    {"pgpgin", &MB::RecordContainerMemoryPgpginDataPoint, &metadata::MetricsConfig::container_memory_pgpgin},
    {"pgpgout", &MB::RecordContainerMemoryPgpgoutDataPoint, &metadata::MetricsConfig::container_memory_pgpgout},
    {"rss", &MB::RecordContainerMemoryRssDataPoint, &metadata::MetricsConfig::container_memory_rss},
    {"rss_huge", &MB::RecordContainerMemoryRssHugeDataPoint, &metadata::MetricsConfig::container_memory_rss_huge},
    {"total_active_anon", &MB::RecordContainerMemoryTotalActiveAnonDataPoint,
     &metadata::MetricsConfig::container_memory_total_active_anon},
    {"total_active_file", &MB::RecordContainerMemoryTotalActiveFileDataPoint,
     &metadata::MetricsConfig::container_memory_total_active_file},
    {"total_cache", &MB::RecordContainerMemoryTotalCacheDataPoint,
     &metadata::MetricsConfig::container_memory_total_cache},
    {"total_dirty", &MB::RecordContainerMemoryTotalDirtyDataPoint,
     &metadata::MetricsConfig::container_memory_total_dirty},
    {"total_inactive_anon", &MB::RecordContainerMemoryTotalInactiveAnonDataPoint,
     &metadata::MetricsConfig::container_memory_total_inactive_anon},
    {"total_inactive_file", &MB::RecordContainerMemoryTotalInactiveFileDataPoint,
     &metadata::MetricsConfig::container_memory_total_inactive_file},
    {"total_mapped_file", &MB::RecordContainerMemoryTotalMappedFileDataPoint,
     &metadata::MetricsConfig::container_memory_total_mapped_file},
    {"total_pgfault", &MB::RecordContainerMemoryTotalPgfaultDataPoint,
     &metadata::MetricsConfig::container_memory_total_pgfault},
    {"total_pgmajfault", &MB::RecordContainerMemoryTotalPgmajfaultDataPoint,
     &metadata::MetricsConfig::container_memory_total_pgmajfault},
    {"total_pgpgin", &MB::RecordContainerMemoryTotalPgpginDataPoint,
     &metadata::MetricsConfig::container_memory_total_pgpgin},
    {"total_pgpgout", &MB::RecordContainerMemoryTotalPgpgoutDataPoint,
     &metadata::MetricsConfig::container_memory_total_pgpgout},
    {"total_rss", &MB::RecordContainerMemoryTotalRssDataPoint, &metadata::MetricsConfig::container_memory_total_rss},
    {"total_rss_huge", &MB::RecordContainerMemoryTotalRssHugeDataPoint,
     &metadata::MetricsConfig::container_memory_total_rss_huge},
    {"total_unevictable", &MB::RecordContainerMemoryTotalUnevictableDataPoint,
     &metadata::MetricsConfig::container_memory_total_unevictable},
    {"total_writeback", &MB::RecordContainerMemoryTotalWritebackDataPoint,
     &metadata::MetricsConfig::container_memory_total_writeback},
    {"unevictable", &MB::RecordContainerMemoryUnevictableDataPoint,
     &metadata::MetricsConfig::container_memory_unevictable},
    {"writeback", &MB::RecordContainerMemoryWritebackDataPoint, &metadata::MetricsConfig::container_memory_writeback},
};

// RecordMemoryMetrics walks the table and the sample in one forward pass. A row out of order would
// be searched for behind the current position and silently missed, so the order is enforced at
// compile time.
static_assert(std::is_sorted(std::begin(kMemoryRecorders), std::end(kMemoryRecorders),
                             [](const MemoryEntry& a, const MemoryEntry& b) { return a.name < b.name; }));

// The counters are passed on as they are; the utilization is derived from the difference between
// this sample and the previous one, which the sample carries as precpu_stats.
void RecordCPUMetrics(MB& mb, tcommon::Timestamp now, const docker::StatsJSON& s) {
  const docker::CPUStats& c = s.cpu_stats;
  mb.RecordContainerCPUUsageSystemDataPoint(now, I(c.system_cpu_usage));
  mb.RecordContainerCPUUsageTotalDataPoint(now, I(c.cpu_usage.total_usage));
  mb.RecordContainerCPUUsageKernelmodeDataPoint(now, I(c.cpu_usage.usage_in_kernelmode));
  mb.RecordContainerCPUUsageUsermodeDataPoint(now, I(c.cpu_usage.usage_in_usermode));
  mb.RecordContainerCPUThrottlingDataThrottledPeriodsDataPoint(now, I(c.throttling_data.throttled_periods));
  mb.RecordContainerCPUThrottlingDataPeriodsDataPoint(now, I(c.throttling_data.periods));
  mb.RecordContainerCPUThrottlingDataThrottledTimeDataPoint(now, I(c.throttling_data.throttled_time));
  // Subtracting as doubles lets a counter that went backwards give a negative delta, which the
  // test below turns into 0; unsigned subtraction would wrap to a huge positive number.
  const double cpu_delta = static_cast<double>(c.cpu_usage.total_usage) -
                           static_cast<double>(s.precpu_stats.cpu_usage.total_usage);
  const double system_delta = static_cast<double>(c.system_cpu_usage) -
                              static_cast<double>(s.precpu_stats.system_cpu_usage);
  double cpus = c.online_cpus;
  // When the sample gives no online count, the length of the per-CPU list stands in, for the
  // utilization only.
  if (c.online_cpus == 0) cpus = static_cast<double>(c.cpu_usage.percpu_usage.size());
  // The share of the system's CPU time, scaled so that one full CPU is 100. A CPU delta of 50 over
  // a system delta of 400 on 4 CPUs gives 50 / 400 * 4 * 100 = 50. Requiring a positive system
  // delta also rules out a division by zero.
  const double utilization = cpu_delta > 0 && system_delta > 0 ? cpu_delta / system_delta * cpus * 100 : 0;
  mb.RecordContainerCPUUtilizationDataPoint(now, utilization);
  mb.RecordContainerCPULogicalCountDataPoint(now, c.online_cpus);
  if (!mb.Config().metrics.container_cpu_usage_percpu.enabled) return;  // no core names to make
  for (size_t i = 0; i < c.cpu_usage.percpu_usage.size(); ++i) {
    mb.RecordContainerCPUUsagePercpuDataPoint(now, I(c.cpu_usage.percpu_usage[i]), "cpu" + std::to_string(i));
  }
}

// Reports usage without the inactive file cache, then the limit, the percentage and the enabled
// counters from the sample's statistics list.
void RecordMemoryMetrics(MB& mb, tcommon::Timestamp now, const docker::MemoryStats& m) {
  uint64_t usage = m.usage;
  const uint64_t* total_inactive = docker::Stat(m, "total_inactive_file");
  // total_inactive_file is preferred. It must be below the usage, or the unsigned subtraction
  // would wrap; if it is missing or too large, inactive_file is tried under the same condition.
  // With usage 100 and total_inactive_file 30 the result is 70; with neither usable it stays 100.
  if (total_inactive != nullptr && *total_inactive < m.usage) {
    usage = m.usage - *total_inactive;
  } else {
    const uint64_t* inactive = docker::Stat(m, "inactive_file");
    const uint64_t v = inactive == nullptr ? 0 : *inactive;
    if (v < m.usage) usage = m.usage - v;
  }
  mb.RecordContainerMemoryUsageTotalDataPoint(now, I(usage));
  mb.RecordContainerMemoryUsageLimitDataPoint(now, I(m.limit));
  // Uses the reduced usage from above, not the raw one. A limit of 0 gives 0 percent instead of a
  // division by zero.
  const double percent = m.limit == 0 ? 0 : static_cast<double>(usage) / static_cast<double>(m.limit) * 100;
  mb.RecordContainerMemoryPercentDataPoint(now, percent);
  mb.RecordContainerMemoryUsageMaxDataPoint(now, I(m.max_usage));
  mb.RecordContainerMemoryFailsDataPoint(now, I(m.failcnt));
  // The enabled counters only (two by default): each found by a search from
  // the one before, both lists being sorted.
  const metadata::MetricsConfig& config = mb.Config().metrics;
  // The iterator only moves forward and is shared by all rows. Disabled rows leave it where it is,
  // which is fine because the next search starts from there.
  auto it = m.stats.begin();
  for (const MemoryEntry& entry : kMemoryRecorders) {
    if (!(config.*(entry.config)).enabled) continue;
    it = std::lower_bound(it, m.stats.end(), entry.name, [](const auto& e, std::string_view n) { return e.first < n; });
    // The remaining rows have greater names still, so none of them can be found either.
    if (it == m.stats.end()) break;
    // The search stops at the first name not less than the row's, which may be a different one
    // when the sample lacks this statistic. The iterator then stays put, as that name may match a
    // later row.
    if (it->first == entry.name) (mb.*(entry.record))(now, I(it->second));
  }
}

// Records one data point for each entry of a block I/O list, with the device's major and minor
// numbers as text and the operation in lower case, so "Read" becomes "read".
void RecordSingleBlkioStat(MB& mb, tcommon::Timestamp now, const std::vector<docker::BlkioEntry>& entries,
                           BlkioRecorder record, const metadatagen::AttributeMetricConfig& config) {
  if (!config.enabled) return;  // no attribute texts to make
  // A 64-bit integer needs at most 20 characters, so std::to_chars cannot run out of room in 24
  // and its error code needs no check.
  char major[24];
  char minor[24];
  // std::to_chars writes no terminating NUL, so the returned end pointers give the views their
  // length. The buffers are reused, so a view is good only until the next entry.
  for (const docker::BlkioEntry& e : entries) {
    const char* major_end = std::to_chars(major, major + sizeof(major), e.major).ptr;
    const char* minor_end = std::to_chars(minor, minor + sizeof(minor), e.minor).ptr;
    (mb.*record)(now, I(e.value), std::string_view(major, major_end - major),
                 std::string_view(minor, minor_end - minor), AsciiLower(e.op));
  }
}

// Each call pairs a list of the sample with its recorder and its settings. All three have to name
// the same metric: a mismatched setting would switch the wrong metric on or off.
void RecordBlkioMetrics(MB& mb, tcommon::Timestamp now, const docker::BlkioStats& b) {
  const metadata::MetricsConfig& m = mb.Config().metrics;
  RecordSingleBlkioStat(mb, now, b.io_merged_recursive, &MB::RecordContainerBlockioIoMergedRecursiveDataPoint,
                        m.container_blockio_io_merged_recursive);
  RecordSingleBlkioStat(mb, now, b.io_queue_recursive, &MB::RecordContainerBlockioIoQueuedRecursiveDataPoint,
                        m.container_blockio_io_queued_recursive);
  RecordSingleBlkioStat(mb, now, b.io_service_bytes_recursive,
                        &MB::RecordContainerBlockioIoServiceBytesRecursiveDataPoint,
                        m.container_blockio_io_service_bytes_recursive);
  RecordSingleBlkioStat(mb, now, b.io_service_time_recursive,
                        &MB::RecordContainerBlockioIoServiceTimeRecursiveDataPoint,
                        m.container_blockio_io_service_time_recursive);
  RecordSingleBlkioStat(mb, now, b.io_serviced_recursive, &MB::RecordContainerBlockioIoServicedRecursiveDataPoint,
                        m.container_blockio_io_serviced_recursive);
  RecordSingleBlkioStat(mb, now, b.io_time_recursive, &MB::RecordContainerBlockioIoTimeRecursiveDataPoint,
                        m.container_blockio_io_time_recursive);
  RecordSingleBlkioStat(mb, now, b.io_wait_time_recursive, &MB::RecordContainerBlockioIoWaitTimeRecursiveDataPoint,
                        m.container_blockio_io_wait_time_recursive);
  RecordSingleBlkioStat(mb, now, b.sectors_recursive, &MB::RecordContainerBlockioSectorsRecursiveDataPoint,
                        m.container_blockio_sectors_recursive);
}

// Each metric gets one data point per interface, told apart by the interface name. A sample
// without networks records nothing.
void RecordNetworkMetrics(MB& mb, tcommon::Timestamp now, const docker::StatsJSON& s) {
  for (const auto& [name, n] : s.networks) {
    mb.RecordContainerNetworkIoUsageRxBytesDataPoint(now, I(n.rx_bytes), name);
    mb.RecordContainerNetworkIoUsageTxBytesDataPoint(now, I(n.tx_bytes), name);
    mb.RecordContainerNetworkIoUsageRxDroppedDataPoint(now, I(n.rx_dropped), name);
    mb.RecordContainerNetworkIoUsageTxDroppedDataPoint(now, I(n.tx_dropped), name);
    mb.RecordContainerNetworkIoUsageRxPacketsDataPoint(now, I(n.rx_packets), name);
    mb.RecordContainerNetworkIoUsageTxPacketsDataPoint(now, I(n.tx_packets), name);
    mb.RecordContainerNetworkIoUsageRxErrorsDataPoint(now, I(n.rx_errors), name);
    mb.RecordContainerNetworkIoUsageTxErrorsDataPoint(now, I(n.tx_errors), name);
  }
}

// A current count of 0 is taken as no data and drops the limit too. A limit of 0 drops just the
// limit, so current 5 with limit 0 records the count alone.
void RecordPidsMetrics(MB& mb, tcommon::Timestamp now, const docker::PidsStats& p) {
  if (p.current == 0) return;
  mb.RecordContainerPidsCountDataPoint(now, I(p.current));
  if (p.limit != 0) mb.RecordContainerPidsLimitDataPoint(now, I(p.limit));
}

// Days from 1970-01-01 to a date of the Gregorian calendar, negative before it. The arithmetic
// counts years from March, which puts the leap day at the end of the year. For 1970-01-01: y
// becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: year -1
  // falls in era -1 with yoe 399, which keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the March-based year: (153 * n + 2) / 5 is the number of days before the n-th month
  // after March. March 1 gives 0 and January 1 gives 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  return era * 146097 + doe - 719468;
}

// "2006-01-02T15:04:05[.fraction](Z|±hh:mm)" as Unix nanoseconds.
Result<int64_t> ParseRFC3339(std::string_view t) {
  auto bad = [&] { return Errorf("parsing time {} as RFC 3339: invalid format", Quote(t)); };
  // Reads exactly len digits at pos. It checks the bounds itself and takes no sign or space, so
  // callers may pass a position past the end and get false.
  auto num = [&](size_t pos, size_t len, int64_t& out) {
    if (pos + len > t.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      out = out * 10 + (t[i] - '0');
    }
    return true;
  };
  int64_t y, mo, d, h, mi, s;
  // The length comes first: the shortest valid text, such as "2006-01-02T15:04:05Z", has 20
  // characters, so the fixed positions that follow are all inside the text.
  if (t.size() < 20 || !num(0, 4, y) || t[4] != '-' || !num(5, 2, mo) || t[7] != '-' || !num(8, 2, d) ||
      (t[10] != 'T' && t[10] != 't') || !num(11, 2, h) || t[13] != ':' || !num(14, 2, mi) || t[16] != ':' ||
      !num(17, 2, s)) {
    return bad();
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return bad();
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
      // Digits after the ninth are below a nanosecond. They are consumed but dropped, which
      // truncates the value and keeps frac from overflowing.
      if (digits < 9) frac = frac * 10 + (t[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad();
    // Scales a short fraction up to nanoseconds: ".25" reads as 25 with two digits, and seven
    // multiplications by 10 give 250000000.
    for (int i = digits; i < 9; ++i) frac *= 10;
  }
  int64_t offset = 0;
  if (pos < t.size() && (t[pos] == 'Z' || t[pos] == 'z')) {
    ++pos;
  } else if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) {
    int64_t oh, om;
    // The index is tested before the colon is read, because the text may end right after the hour
    // digits.
    if (!num(pos + 1, 2, oh) || pos + 3 >= t.size() || t[pos + 3] != ':' || !num(pos + 4, 2, om)) return bad();
    if (oh > 23 || om > 59) return bad();
    // Seconds ahead of UTC, subtracted below to get back to UTC: "+02:00" is 7200 and "-05:30" is
    // -19800. The sign is read before pos moves over the six characters of the offset.
    offset = (oh * 3600 + om * 60) * (t[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  // Anything left after the zone makes the whole text invalid.
  if (pos != t.size()) return bad();
  const int64_t secs = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - offset;
  return secs * 1000000000 + frac;
}

// Records the uptime, the time between the container's start and the scrape. A start time that
// cannot be parsed gives a partial error that counts one lost metric.
Error RecordBaseMetrics(MB& mb, int64_t now, const docker::ContainerJSON& c) {
  // A description without a state gives an empty text, which the parser refuses, so it ends in the
  // same error as a malformed time.
  const std::string_view started = c.state ? std::string_view(c.state->started_at) : std::string_view();
  Result<int64_t> start = ParseRFC3339(started);
  if (!start.ok()) {
    return scrapererror::NewPartialScrapeError(
        Errorf("error retrieving container.uptime from Container.State.StartedAt: {}", start.error()), 1);
  }
  const int64_t uptime = now - *start;
  // A start at or after the scrape's time, as with differing clocks, records nothing and is not an
  // error.
  if (uptime > 0) {
    // Whole seconds and the remainder are converted apart, so the nanosecond total is not rounded
    // to a double first. 1500000000 ns becomes 1 + 0.5 = 1.5 s.
    mb.RecordContainerUptimeDataPoint(
        tcommon::Timestamp(static_cast<uint64_t>(now)),
        static_cast<double>(uptime / 1000000000) + static_cast<double>(uptime % 1000000000) / 1e9);
  }
  return {};
}

// Records the CPU shares first, so they are kept even when the limit turns out to be unreadable.
Error RecordHostConfigMetrics(MB& mb, tcommon::Timestamp now, const docker::ContainerJSON& c) {
  // Stands in for a missing host config, so the code below needs no null checks.
  static const docker::HostConfig kNoHostConfig;
  const docker::HostConfig& hc = c.host_config ? *c.host_config : kNoHostConfig;
  mb.RecordContainerCPUSharesDataPoint(now, hc.cpu_shares);
  Result<double> limit = CalculateCPULimit(hc);
  if (!limit.ok()) {
    return scrapererror::NewPartialScrapeError(Errorf("error retrieving container.cpu.limit: {}", limit.error()), 1);
  }
  // 0 is CalculateCPULimit's answer for no limit set, so no data point is written for it.
  if (*limit > 0) mb.RecordContainerCPULimitDataPoint(now, *limit);
  return {};
}

// Records one data point per known health state, 1 for the current one and 0 for the others. A
// healthy container gives starting 0, healthy 1 and unhealthy 0.
void RecordContainerHealthMetrics(MB& mb, tcommon::Timestamp now, const docker::ContainerJSON& c) {
  if (!c.state || !c.state->health) return;
  using H = metadata::AttributeContainerStateHealthState;
  const std::string& status = c.state->health->status;
  // For any other text all the points would be 0, so nothing is recorded at all.
  if (status != "healthy" && status != "starting" && status != "unhealthy") return;
  for (H h : {H::kStarting, H::kHealthy, H::kUnhealthy}) {
    mb.RecordContainerStateHealthStatusDataPoint(now, metadata::String(h) == status ? 1 : 0, h);
  }
}

std::string JoinCmd(const std::vector<std::string>& cmd) {
  std::string out;
  for (size_t i = 0; i < cmd.size(); ++i) {
    if (i > 0) out += ' ';
    out += cmd[i];
  }
  return out;
}

// Builds the resource attributes from the description, then adds the configured environment
// variables and labels under their mapped keys. Those come after Emit because their keys come from
// the configuration and have no setter on the builder.
tdata::Owned<tcommon::Resource> BuildContainerResource(const MB& mb, const docker::ContainerJSON& c,
                                                       const docker::EnvMap* env, const LabelMappings& mappings) {
  metadata::ResourceBuilder rb = mb.NewResourceBuilder();
  rb.SetContainerRuntime("docker");
  rb.SetContainerHostname(c.config.hostname);
  rb.SetContainerID(c.id);
  rb.SetContainerImageName(c.config.image);
  // The engine reports names with a leading slash; "/web" becomes "web". Only one slash is
  // removed.
  rb.SetContainerName(std::string_view(c.name).starts_with('/') ? std::string_view(c.name).substr(1) : c.name);
  rb.SetContainerImageID(c.image);
  rb.SetContainerCommandLine(JoinCmd(c.config.cmd));
  tdata::Owned<tcommon::Resource> resource = rb.Emit();
  if (mappings.env_vars != nullptr && env != nullptr) {
    for (const auto& [name, key] : *mappings.env_vars) {
      // A variable that is missing or empty adds no attribute; labels below are treated the same
      // way.
      auto it = env->find(name);
      if (it != env->end() && !it->second.empty()) resource->Attributes().PutStr(key, it->second);
    }
  }
  if (mappings.container_labels != nullptr) {
    for (const auto& [name, key] : *mappings.container_labels) {
      auto it = c.config.labels.find(name);
      if (it != c.config.labels.end() && !it->second.empty()) resource->Attributes().PutStr(key, it->second);
    }
  }
  return resource;
}

}  // namespace

// Counts the CPUs of a cpuset list by adding up its comma-separated parts: "0-2,5" gives 3 + 1 =
// 4. A range bound that is not a number fails the whole text.
Result<double> ParseCPUSet(std::string_view cpuset) {
  double count = 0;
  size_t start = 0;
  for (;;) {
    const size_t comma = cpuset.find(',', start);
    const std::string_view part = cpuset.substr(start, comma == std::string_view::npos ? comma : comma - start);
    // The part split at its dashes: one piece counts one CPU, two a range,
    // more count nothing.
    std::string_view pieces[2];
    size_t n_pieces = 0;
    for (size_t p = 0;;) {
      const size_t dash = part.find('-', p);
      // Only the first two pieces are stored, but all are counted, so that "1-2-3" is told apart
      // from a range without writing past the array.
      if (n_pieces < 2) pieces[n_pieces] = part.substr(p, dash == std::string_view::npos ? dash : dash - p);
      ++n_pieces;
      if (dash == std::string_view::npos) break;
      p = dash + 1;
    }
    if (n_pieces == 1) {
      count += 1;
    } else if (n_pieces == 2) {
      int64_t bounds[2] = {0, 0};
      for (int i = 0; i < 2; ++i) {
        std::string_view digits = pieces[i];
        // std::from_chars accepts no leading plus sign, so one is removed here; the error message
        // still quotes the piece as written.
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bounds[i]);
        // The end pointer must reach the end of the piece: "2x" parses as 2 but leaves the x, and
        // is refused.
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
          const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
          return Errorf("invalid -cpuset-cpus value: parsing {}: {}", Quote(pieces[i]), why);
        }
      }
      // Both ends of a range belong to it, hence the 1: "0-3" is 3 - 0 + 1 = 4 CPUs.
      count += static_cast<double>(bounds[1]) - static_cast<double>(bounds[0]) + 1;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return count;
}

// The limit in CPUs, from the first setting present: nano CPUs, then the cpuset, then the quota.
// nano_cpus of 1500000000 gives 1.5 even if a cpuset is set as well. With none of them the result
// is 0.
Result<double> CalculateCPULimit(const docker::HostConfig& hc) {
  if (hc.nano_cpus > 0) return static_cast<double>(hc.nano_cpus) / 1e9;
  if (!hc.cpuset_cpus.empty()) return ParseCPUSet(hc.cpuset_cpus);
  if (hc.cpu_quota > 0) {
    // A period of 0 means the kernel's default of 100000 microseconds, so a quota of 50000 alone
    // gives 0.5 CPUs.
    const int64_t period = hc.cpu_period == 0 ? 100000 : hc.cpu_period;
    return static_cast<double>(hc.cpu_quota) / static_cast<double>(period);
  }
  return 0.0;
}

// Records and emits one container. The error, if there is one, covers only the metrics that could
// not be derived; the others are emitted and the container is counted all the same. Without a
// resources store, the resource is built for this call alone.
Error RecordContainerStats(MB& mb, int64_t now_unix_nano, const docker::StatsJSON& stats,
                           const docker::Container& container, const LabelMappings& mappings, StateCounts& counts,
                           ContainerResources* resources) {
  const tcommon::Timestamp now(static_cast<uint64_t>(now_unix_nano));
  static const docker::ContainerJSON kNoDescription;
  // An empty description replaces a missing one, so the sample's metrics still go out; the uptime
  // then fails to parse and is reported.
  const docker::ContainerJSON& c = container.inspect ? *container.inspect : kNoDescription;
  RecordCPUMetrics(mb, now, stats);
  RecordMemoryMetrics(mb, now, stats.memory_stats);
  RecordBlkioMetrics(mb, now, stats.blkio_stats);
  RecordNetworkMetrics(mb, now, stats);
  RecordPidsMetrics(mb, now, stats.pids_stats);
  std::vector<Error> errs;
  if (Error err = RecordBaseMetrics(mb, now_unix_nano, c)) errs.push_back(std::move(err));
  if (Error err = RecordHostConfigMetrics(mb, now, c)) errs.push_back(std::move(err));
  mb.RecordContainerRestartsDataPoint(now, c.restart_count);
  RecordContainerHealthMetrics(mb, now, c);

  const std::string_view state = c.state ? std::string_view(c.state->status) : std::string_view();
  // Looked up by view, so a string is allocated only for the first container in each state.
  auto count = counts.find(state);
  if (count == counts.end()) count = counts.emplace(std::string(state), 0).first;
  ++count->second;
  // The store uses the description's address as its key, so a container without a description
  // cannot be kept and takes the other branch.
  if (resources != nullptr && container.inspect != nullptr) {
    mb.EmitForResource({metadatagen::WithKeptResource(resources->Of(mb, container, mappings))});
  } else {
    // This local owns the resource and has to live until the emit below it has returned.
    tdata::Owned<tcommon::Resource> resource = BuildContainerResource(mb, c, container.env_map.get(), mappings);
    mb.EmitForResource({metadata::WithResource(*resource)});
  }
  if (errs.empty()) return {};
  return Join(errs, "; ");
}

// The kept resources and the two ways to find them: by position through the cursor, or by the
// description's address through the index. The index must give each entry's position in the list,
// so whatever moves entries has to rebuild it.
struct ContainerResources::Entries {
  struct Entry {
    std::shared_ptr<const docker::ContainerJSON> inspect;  // keeps the key's address from being reused
    tcommon::Resource resource;                            // in `store`
    // Set when the entry is asked for and cleared by ForgetUnused, so it tells whether the current
    // scrape needed the entry.
    bool used = false;
  };
  // In the order first asked for: a scrape that asks in the same order as
  // the one before finds each at the cursor, without a lookup.
  std::vector<Entry> list;
  std::unordered_map<const docker::ContainerJSON*, size_t> index;
  // The position the next request is expected to match, one past the entry returned last.
  size_t cursor = 0;
  // Every kept resource lives in this one tree, each under an entry of its
  // own (a resource tree each would take an arena chunk each, mostly
  // empty). A batch holds the chunks it borrows from; the tree is built
  // again, with the listed resources only, when forgotten ones outnumber
  // them.
  tmetric::Metrics store = tmetric::NewMetrics();
  // Resources appended to the tree since it was last built, including those of entries already
  // dropped from the list.
  size_t stored = 0;

  // Copies the listed resources into a new tree and points the entries at the copies. List
  // positions do not change.
  void Compact() {
    tmetric::Metrics fresh = tmetric::NewMetrics();
    for (Entry& e : list) {
      tcommon::Resource r = fresh.ResourceMetrics().AppendEmpty().Resource();
      e.resource.CopyTo(r);
      e.resource = r;
    }
    // Replaced only after the loop, since the copies are read from the old tree.
    store = fresh;
    stored = list.size();
  }
};

// The special members are defined here because Entries is complete only in this file, and
// destroying the pointer to it needs the full type. A moved-from object has no entries and must
// not be used until it is assigned again.
ContainerResources::ContainerResources() : entries_(std::make_unique<Entries>()) {}
ContainerResources::~ContainerResources() = default;
ContainerResources::ContainerResources(ContainerResources&&) noexcept = default;
ContainerResources& ContainerResources::operator=(ContainerResources&&) noexcept = default;

const tcommon::Resource& ContainerResources::Of(const MB& mb, const docker::Container& container,
                                                const LabelMappings& mappings) {
  Entries& es = *entries_;
  const docker::ContainerJSON* key = container.inspect.get();
  size_t at = es.cursor;
  // The cursor may stand past the end, and after a container was added or left out it may stand at
  // another's entry; the index settles both cases.
  if (at >= es.list.size() || es.list[at].inspect.get() != key) {
    auto it = es.index.find(key);
    if (it != es.index.end()) {
      at = it->second;
    } else {
      at = es.list.size();
      tcommon::Resource kept = es.store.ResourceMetrics().AppendEmpty().Resource();
      BuildContainerResource(mb, *container.inspect, container.env_map.get(), mappings)->CopyTo(kept);
      ++es.stored;
      es.list.push_back({.inspect = container.inspect, .resource = kept});
      es.index.emplace(key, at);
    }
  }
  // Moving on from the entry found, not from the old cursor, brings the following requests back in
  // step after one mismatch.
  es.cursor = at + 1;
  es.list[at].used = true;
  return es.list[at].resource;
}

// Ends a scrape: entries not asked for since the last call are dropped. It has to run after all of
// the scrape's requests; called halfway, it would drop resources still to be asked for, which
// would then be built again.
void ContainerResources::ForgetUnused() {
  Entries& es = *entries_;
  std::erase_if(es.list, [](const Entries::Entry& e) { return !e.used; });
  // Forgotten resources stay in the tree until they outnumber the listed ones. With 4 listed, 8
  // stored are left alone and 9 cause a rebuild, which spares a copy of the tree for each
  // container that goes away.
  if (es.stored > 2 * es.list.size()) es.Compact();
  // Erasing shifted the entries that follow, so the old positions are wrong and the index is
  // filled anew.
  es.index.clear();
  for (size_t i = 0; i < es.list.size(); ++i) {
    es.list[i].used = false;
    es.index.emplace(es.list[i].inspect.get(), i);
  }
  // The next scrape starts again at the first entry.
  es.cursor = 0;
}

size_t ContainerResources::Size() const { return entries_->list.size(); }

// Records one data point per state in the tally, with the number of containers as its value.
// States that no container was in are absent from the tally and get none. Emitting is left to the
// caller.
void RecordStateCounts(MB& mb, int64_t now_unix_nano, const StateCounts& counts) {
  const tcommon::Timestamp now(static_cast<uint64_t>(now_unix_nano));
  for (const auto& [state, n] : counts) {
    mb.RecordContainerStateStatusDataPoint(now, n, metadata::AttributeContainerStateStatusFromText(state));
  }
}

}  // namespace quarnel::dockerstatsreceiver
