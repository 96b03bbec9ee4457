// INFO parsing against a plain split of the same reply into lines.
//
// The reply: every section of a 7.0.15 server's INFO all (the keys it
// prints), 200 commands with a cmdstat_ and a latency_percentiles_usec_
// line each, and two databases: about 40 KB.
//
// BM_SplitLines: memchr for '\n', one string_view per line, nothing kept
// (the baseline). BM_ParseInfo: the receiver's map parse. BM_Cycle: the
// map parse, every record and Emit with the default metrics plus the
// command metrics. BM_TurnAbout runs the three in turn in every iteration,
// each timed on the thread's CPU clock, and reports parse_over_split and
// cycle_over_split (speed ratios: the split's time over the other's).
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstring>
#include <string>

#include "bench/common/cpu_clock.h"
#include "receiver/redisreceiver/redisreceiver.h"
#include "tdata/tmetric/metrics.h"

namespace {

using namespace quarnel;
using namespace quarnel::redisreceiver;

// Joins the fixed sections, then the two per-command sections, then the keyspace. Nothing here is
// random or read from a clock, so the benchmarks work on the same bytes in each run and their
// results can be compared. Adding or changing a line alters the work of all four benchmarks and
// the reply_bytes counter.
std::string MakeReply() {
  std::string r;
  // Taking a string_view lets both the literals and the std::string temporaries of the loops below
  // be passed. append copies the characters at once, so a temporary may die as soon as its call is
  // over.
  auto line = [&r](std::string_view s) {
    r.append(s);
    // Each line ends in CR LF, the last one too. ParseInfo is given the same "\r\n" as its
    // separator and SplitLines looks for '\n' and drops the '\r', so a different ending here must
    // be carried into both.
    r += "\r\n";
  };
  // Entries are whole lines without their ending. One that starts with '#' is a section heading
  // and an empty one becomes the blank line after a section; the empty entry at the end separates
  // Cluster from the Commandstats heading added after the loop. The values mix integers, negative
  // numbers, decimals, percentages, sizes with a unit and plain words, so the parser meets more
  // than digits.
  const char* server[] = {"# Server",
                          "redis_version:7.0.15",
                          "redis_git_sha1:00000000",
                          "redis_git_dirty:0",
                          "redis_build_id:ae4d7c971a948f0",
                          "redis_mode:standalone",
                          "os:Linux 6.1.0-18-amd64 x86_64",
                          "arch_bits:64",
                          "monotonic_clock:POSIX clock_gettime",
                          "multiplexing_api:epoll",
                          "atomicvar_api:c11-builtin",
                          "gcc_version:12.2.0",
                          "process_id:4242",
                          "process_supervised:no",
                          "run_id:6f1c9a0e0c7a4b8d9e2f1a3b5c7d9e0f1a2b3c4d",
                          "tcp_port:6379",
                          "server_time_usec:1767000000000000",
                          "uptime_in_seconds:86400",
                          "uptime_in_days:1",
                          "hz:10",
                          "configured_hz:10",
                          "lru_clock:1234567",
                          "executable:/usr/bin/redis-server",
                          "config_file:/etc/redis/redis.conf",
                          "io_threads_active:0",
                          "",
                          "# Clients",
                          "connected_clients:12",
                          "cluster_connections:0",
                          "maxclients:10000",
                          "client_recent_max_input_buffer:20480",
                          "client_recent_max_output_buffer:0",
                          "blocked_clients:1",
                          "tracking_clients:0",
                          "clients_in_timeout_table:1",
                          "",
                          "# Memory",
                          "used_memory:1253456",
                          "used_memory_human:1.20M",
                          "used_memory_rss:9867264",
                          "used_memory_rss_human:9.41M",
                          "used_memory_peak:1456789",
                          "used_memory_peak_human:1.39M",
                          "used_memory_peak_perc:86.04%",
                          "used_memory_overhead:864520",
                          "used_memory_startup:862072",
                          "used_memory_dataset:388936",
                          "used_memory_dataset_perc:99.38%",
                          "allocator_allocated:1290000",
                          "allocator_active:1560000",
                          "allocator_resident:4300000",
                          "total_system_memory:24000000000",
                          "total_system_memory_human:22.35G",
                          "used_memory_lua:31744",
                          "used_memory_vm_eval:31744",
                          "used_memory_lua_human:31.00K",
                          "used_memory_scripts_eval:0",
                          "number_of_cached_scripts:0",
                          "number_of_functions:0",
                          "number_of_libraries:0",
                          "used_memory_vm_functions:32768",
                          "used_memory_vm_total:64512",
                          "used_memory_vm_total_human:63.00K",
                          "used_memory_functions:184",
                          "used_memory_scripts:184",
                          "used_memory_scripts_human:184B",
                          "maxmemory:0",
                          "maxmemory_human:0B",
                          "maxmemory_policy:noeviction",
                          "allocator_frag_ratio:1.21",
                          "allocator_frag_bytes:270000",
                          "allocator_rss_ratio:2.76",
                          "allocator_rss_bytes:2740000",
                          "rss_overhead_ratio:2.29",
                          "rss_overhead_bytes:5567264",
                          "mem_fragmentation_ratio:7.87",
                          "mem_fragmentation_bytes:8613808",
                          "mem_not_counted_for_evict:0",
                          "mem_replication_backlog:0",
                          "mem_total_replication_buffers:0",
                          "mem_clients_slaves:0",
                          "mem_clients_normal:1800",
                          "mem_cluster_links:0",
                          "mem_aof_buffer:0",
                          "mem_allocator:jemalloc-5.3.0",
                          "active_defrag_running:0",
                          "lazyfree_pending_objects:0",
                          "lazyfreed_objects:0",
                          "",
                          "# Persistence",
                          "loading:0",
                          "async_loading:0",
                          "current_cow_peak:0",
                          "current_cow_size:0",
                          "current_cow_size_age:0",
                          "current_fork_perc:0.00",
                          "current_save_keys_processed:0",
                          "current_save_keys_total:0",
                          "rdb_changes_since_last_save:4711",
                          "rdb_bgsave_in_progress:0",
                          "rdb_last_save_time:1767000000",
                          "rdb_last_bgsave_status:ok",
                          "rdb_last_bgsave_time_sec:-1",
                          "rdb_current_bgsave_time_sec:-1",
                          "rdb_saves:0",
                          "rdb_last_cow_size:0",
                          "rdb_last_load_keys_expired:0",
                          "rdb_last_load_keys_loaded:0",
                          "aof_enabled:0",
                          "aof_rewrite_in_progress:0",
                          "aof_rewrite_scheduled:0",
                          "aof_last_rewrite_time_sec:-1",
                          "aof_current_rewrite_time_sec:-1",
                          "aof_last_bgrewrite_status:ok",
                          "aof_rewrites:0",
                          "aof_rewrites_consecutive_failures:0",
                          "aof_last_write_status:ok",
                          "aof_last_cow_size:0",
                          "module_fork_in_progress:0",
                          "module_fork_last_cow_size:0",
                          "",
                          "# Stats",
                          "total_connections_received:1200",
                          "total_commands_processed:987654",
                          "instantaneous_ops_per_sec:42",
                          "total_net_input_bytes:45678901",
                          "total_net_output_bytes:98765432",
                          "total_net_repl_input_bytes:0",
                          "total_net_repl_output_bytes:0",
                          "instantaneous_input_kbps:1.20",
                          "instantaneous_output_kbps:3.40",
                          "instantaneous_input_repl_kbps:0.00",
                          "instantaneous_output_repl_kbps:0.00",
                          "rejected_connections:0",
                          "sync_full:0",
                          "sync_partial_ok:0",
                          "sync_partial_err:0",
                          "expired_keys:300",
                          "expired_stale_perc:0.00",
                          "expired_time_cap_reached_count:0",
                          "expire_cycle_cpu_milliseconds:12",
                          "evicted_keys:0",
                          "evicted_clients:0",
                          "total_eviction_exceeded_time:0",
                          "current_eviction_exceeded_time:0",
                          "keyspace_hits:5000",
                          "keyspace_misses:700",
                          "pubsub_channels:3",
                          "pubsub_patterns:1",
                          "pubsubshard_channels:0",
                          "latest_fork_usec:0",
                          "total_forks:0",
                          "migrate_cached_sockets:0",
                          "slave_expires_tracked_keys:0",
                          "active_defrag_hits:0",
                          "active_defrag_misses:0",
                          "active_defrag_key_hits:0",
                          "active_defrag_key_misses:0",
                          "total_active_defrag_time:0",
                          "current_active_defrag_time:0",
                          "tracking_total_keys:0",
                          "tracking_total_items:0",
                          "tracking_total_prefixes:0",
                          "unexpected_error_replies:0",
                          "total_error_replies:5",
                          "dump_payload_sanitizations:0",
                          "total_reads_processed:990000",
                          "total_writes_processed:980000",
                          "io_threaded_reads_processed:0",
                          "io_threaded_writes_processed:0",
                          "reply_buffer_shrinks:10",
                          "reply_buffer_expands:5",
                          "",
                          "# Replication",
                          "role:master",
                          "connected_slaves:0",
                          "master_failover_state:no-failover",
                          "master_replid:8d3c7c2f0e2c3a1b4d5e6f708192a3b4c5d6e7f8",
                          "master_replid2:0000000000000000000000000000000000000000",
                          "master_repl_offset:0",
                          "second_repl_offset:-1",
                          "repl_backlog_active:0",
                          "repl_backlog_size:1048576",
                          "repl_backlog_first_byte_offset:0",
                          "repl_backlog_histlen:0",
                          "",
                          "# CPU",
                          "used_cpu_sys:12.345678",
                          "used_cpu_user:23.456789",
                          "used_cpu_sys_children:0.001234",
                          "used_cpu_user_children:0.002345",
                          "used_cpu_sys_main_thread:12.000001",
                          "used_cpu_user_main_thread:23.000002",
                          "",
                          "# Modules",
                          "",
                          "# Errorstats",
                          "errorstat_ERR:count=5",
                          "",
                          "# Cluster",
                          "cluster_enabled:0",
                          ""};
  for (const char* s : server) line(s);
  line("# Commandstats");
  // The index is part of the key, so the 200 keys differ and none replaces another in the map. For
  // i = 2 the line begins cmdstat_command2:calls=1074,usec=5182. Over the loop calls runs from
  // 1000 to 8363 and usec from 5000 to 23109, while usec_per_call is fixed text and not the
  // quotient of the two.
  for (int i = 0; i < 200; ++i) {
    line("cmdstat_command" + std::to_string(i) + ":calls=" + std::to_string(1000 + i * 37) +
         ",usec=" + std::to_string(5000 + i * 91) + ",usec_per_call=4.55,rejected_calls=0,failed_calls=0");
  }
  line("");
  line("# Latencystats");
  // Uses the same 200 command names as the loop above, so each latency line has its cmdstat line.
  // The remainders keep p99 between 3.007 and 9.007 and p99.9 between 10.001 and 22.001, so the
  // percentiles rise within each line: i = 8 gives p50=1.003, p99=4.007 and p99.9=18.001.
  for (int i = 0; i < 200; ++i) {
    line("latency_percentiles_usec_command" + std::to_string(i) + ":p50=1.003,p99=" + std::to_string(3 + i % 7) +
         ".007,p99.9=" + std::to_string(10 + i % 13) + ".001");
  }
  line("");
  line("# Keyspace");
  // The two databases are 0 and 3, with a gap between them, so a database's number can be had only
  // from its key and not from its position in the section.
  line("db0:keys=1000,expires=100,avg_ttl=360000");
  line("db3:keys=50,expires=50,avg_ttl=12000");
  return r;
}

const std::string& TheReply() {
  // A function-local static is built on the first call and kept until the program exits. The
  // benchmarks call TheReply before their loops, so building the text is not timed, and the
  // references they hold stay valid throughout.
  static const std::string r = MakeReply();
  return r;
}

// Walks the reply with start at the first byte of the current line and returns the number of '\n'
// found. For "a\r\nb\r\n" the newlines are at 2 and 5, start goes 0, 3, 6, and the result is 2.
size_t SplitLines(std::string_view r) {
  size_t n = 0, start = 0;
  while (true) {
    // The length is what remains after start. When the text ends in a newline, start finally
    // equals r.size(), the length is 0 and memchr returns null, which ends the loop. Text after
    // the last newline would be left out of the count.
    const void* p = std::memchr(r.data() + start, '\n', r.size() - start);
    if (p == nullptr) break;
    const size_t nl = static_cast<size_t>(static_cast<const char*>(p) - r.data());
    std::string_view l = r.substr(start, nl - start);
    // The view stops before the '\n', so the '\r' is its last character. A blank line of the reply
    // is "\r" here and becomes empty. The empty test comes first because back() on an empty view
    // is undefined, as it would be for a bare "\n".
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    // Since the view is not stored anywhere, the compiler could drop the work of forming and
    // trimming it. This makes it count as used, so the baseline pays for each line.
    benchmark::DoNotOptimize(l);
    ++n;
    // Steps past the newline just found. Starting at nl itself would find the same one again and
    // never end.
    start = nl + 1;
  }
  return n;
}

// with_commands: the command metrics on (600 points), else the defaults.
Config BenchConfig(bool with_commands = true) {
  // Metrics other than the three below keep the values Config gives them. The three are assigned
  // in both cases, so passing false switches them off explicitly and does not rely on their
  // initial setting.
  Config cfg;
  cfg.metrics_builder.metrics.redis_cmd_calls.enabled = with_commands;
  cfg.metrics_builder.metrics.redis_cmd_usec.enabled = with_commands;
  cfg.metrics_builder.metrics.redis_cmd_latency.enabled = with_commands;
  return cfg;
}

void BM_SplitLines(benchmark::State& state) {
  const std::string& r = TheReply();
  // The returned line count goes through DoNotOptimize, so the call cannot be removed as having no
  // effect.
  for (auto _ : state) benchmark::DoNotOptimize(SplitLines(r));
  // Set after the loop, from the number of iterations that ran, and turned by the library into
  // bytes per second. BM_ParseInfo and BM_Cycle also count one reply per iteration, so the
  // throughputs of the three can be set against each other directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.size()));
}
BENCHMARK(BM_SplitLines);

void BM_ParseInfo(benchmark::State& state) {
  const std::string& r = TheReply();
  // Lives outside the loop, so only the first iteration starts with a new map. Later calls get the
  // map as the previous parse left it, and neither its construction nor its destruction is part of
  // an iteration.
  InfoMap m;
  for (auto _ : state) {
    ParseInfo(r, "\r\n", m);
    benchmark::DoNotOptimize(m.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.size()));
}
BENCHMARK(BM_ParseInfo);

// Times a parse followed by recording and emitting, on one scraper that lives through all
// iterations. Building the scraper is not timed, and any state it keeps between calls carries over
// as it would between successive scrapes.
void BM_Cycle(benchmark::State& state) {
  const std::string& r = TheReply();
  // The first argument is null because the loop parses the fixed reply itself and passes the map
  // to RecordAndEmit. BenchConfig() is called with its default, so the command metrics are on.
  RedisScraper s(nullptr, BenchConfig(), {.address = "localhost", .port = "6379"}, scraper::Settings{});
  InfoMap m;
  // Equals the reply's server_time_usec multiplied by 1000, which puts it in nanoseconds.
  uint64_t now = 1'767'000'000'000'000'000u;
  for (auto _ : state) {
    ParseInfo(r, "\r\n", m);
    // The sum is formed before the call, so the first emit already gets a time ten seconds after
    // the start value, and each later one is ten seconds further on. A uint64_t has room for about
    // 1.6 billion such steps before it would wrap.
    Result<tmetric::Metrics> md = s.RecordAndEmit(m, now += 10'000'000'000u);
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.size()));
}
BENCHMARK(BM_Cycle);

// Taking turns within one iteration exposes the three pieces of work to the same changes in clock
// speed and load, which separate benchmarks run one after another would not share. The benchmark's
// argument chooses whether the command metrics are on; it affects only the cycle part.
void BM_TurnAbout(benchmark::State& state) {
  const std::string& r = TheReply();
  RedisScraper s(nullptr, BenchConfig(state.range(0) != 0), {.address = "localhost", .port = "6379"},
                 scraper::Settings{});
  InfoMap m;
  uint64_t now = 1'767'000'000'000'000'000u;
  // Sums of seconds over all iterations. The ratios are taken from these totals at the end, so a
  // single very short or disturbed iteration weighs only as much as its time.
  double split = 0, parse = 0, cycle = 0;
  for (auto _ : state) {
    double t0 = benchutil::ThreadCpuSeconds();
    benchmark::DoNotOptimize(SplitLines(r));
    // Each reading ends one part and starts the next, so the order of the statements decides what
    // is charged to which sum. Code added between two readings is counted in the part it stands
    // in.
    double t1 = benchutil::ThreadCpuSeconds();
    ParseInfo(r, "\r\n", m);
    benchmark::DoNotOptimize(m.size());
    double t2 = benchutil::ThreadCpuSeconds();
    // Parsed a second time so that the cycle's time covers the whole path from text to metrics.
    // The parse before t2 belongs to the parse sum alone.
    ParseInfo(r, "\r\n", m);
    Result<tmetric::Metrics> md = s.RecordAndEmit(m, now += 10'000'000'000u);
    benchmark::DoNotOptimize(md);
    double t3 = benchutil::ThreadCpuSeconds();
    split += t1 - t0;
    parse += t2 - t1;
    cycle += t3 - t2;
  }
  // With 10 ms of splitting and 40 ms of parsing this is 0.25: below 1 means slower than the plain
  // split, and higher is better. The test avoids a division by zero if the clock showed no time
  // for that part.
  state.counters["parse_over_split"] = parse > 0 ? split / parse : 0;
  state.counters["cycle_over_split"] = cycle > 0 ? split / cycle : 0;
  state.counters["reply_bytes"] = static_cast<double>(r.size());
  // Counts the reply once per iteration although it is read three times there, once by the split
  // and twice by ParseInfo. The bytes per second therefore describe a whole turn, not one of its
  // parts.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.size()));
}
// Runs twice, reported as commands:0 and commands:1; the value reaches the function as
// state.range(0).
BENCHMARK(BM_TurnAbout)->ArgName("commands")->Arg(0)->Arg(1);

}  // namespace
