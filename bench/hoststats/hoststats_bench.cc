// The per-process file parsers (what the process scraper pays per process and
// scrape), and the mount table and TCP socket table parsers at realistic
// sizes. Inputs are built here in the kernel's formats.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/filter/filterset/filterset.h"
#include "internal/hoststats/procparse/mountinfo.h"
#include "internal/hoststats/procparse/nettcp.h"
#include "internal/hoststats/procparse/process.h"

namespace quarnel::procparse {
namespace {

// Times text parsers on fixed or generated input held in memory, so no file access enters the
// figures. The per-process samples are constants describing one java process; the mount and socket
// tables are generated at a requested number of rows before timing starts. Parsers that fill an
// output argument get a new one per iteration, so results never pile up and its construction is
// part of the cost. Both the return value and the output are passed to DoNotOptimize, which keeps
// the parsing from being removed. The last benchmark matches device names against a regexp filter
// set, with and without its cache.
const std::string kStat =
    "1787 (java -Xmx2g) S 1 1787 1787 0 -1 4194560 1205871 0 1377 0 356012 45211 0 0 20 0 71 0 3561 8462151680 "
    "254781 18446744073709551615 94203710488576 94203710490208 140724602541344 0 0 0 0 16781312 16386 0 0 0 17 5 0 "
    "0 211 0 0 94203710504056 94203710504984 94203736563712 140724602545975 140724602546105 140724602546105 "
    "140724602548191 0\n";

// Describes the same process as kStat, and the numbers agree: the 254781 resident pages there, at
// 4 kB each, are the 1019124 kB of VmRSS here. Keep the two in step when editing either. Many of
// the lines hold text or masks rather than sizes, so the parser has to get past them as it would
// in a real file.
const std::string kStatus =
    "Name:\tjava\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t1787\nNgid:\t0\nPid:\t1787\nPPid:\t1\nTracerPid:\t0\n"
    "Uid:\t1000\t1000\t1000\t1000\nGid:\t1000\t1000\t1000\t1000\nFDSize:\t256\nGroups:\t4 24 27 1000 \nNStgid:\t1787\n"
    "NSpid:\t1787\nNSpgid:\t1787\nNSsid:\t1787\nKthread:\t0\nVmPeak:\t 8462152 kB\nVmSize:\t 8263820 kB\nVmLck:\t      "
    " 0 kB\n"
    "VmPin:\t       0 kB\nVmHWM:\t 1019124 kB\nVmRSS:\t 1019124 kB\nRssAnon:\t  990388 kB\nRssFile:\t   28736 kB\n"
    "RssShmem:\t       0 kB\nVmData:\t 1262928 kB\nVmStk:\t     132 kB\nVmExe:\t       4 kB\nVmLib:\t   25324 kB\n"
    "VmPTE:\t    2572 kB\nVmSwap:\t       0 kB\nHugetlbPages:\t       0 kB\nCoreDumping:\t0\nTHP_enabled:\t1\n"
    "untag_mask:\t0xffffffffffffffff\nThreads:\t71\nSigQ:\t0/"
    "96332\nSigPnd:\t0000000000000000\nShdPnd:\t0000000000000000\n"
    "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000003\nSigCgt:\t2000000181005ccc\nCapInh:\t0000000000000000\n"
    "CapPrm:\t0000000000000000\nCapEff:\t0000000000000000\nCapBnd:\t000001ffffffffff\nCapAmb:\t0000000000000000\n"
    "NoNewPrivs:\t0\nSeccomp:\t0\nSeccomp_filters:\t0\nSpeculation_Store_Bypass:\tthread vulnerable\n"
    "SpeculationIndirectBranch:\tconditional enabled\nCpus_allowed:\tffff\nCpus_allowed_list:\t0-15\n"
    "Mems_allowed:\t00000000,00000001\nMems_allowed_list:\t0\nvoluntary_ctxt_switches:\t1524\n"
    "nonvoluntary_ctxt_switches:\t87\n";

const std::string kIo =
    "rchar: 323934931\nwchar: 323929600\nsyscr: 632687\nsyscw: 632675\nread_bytes: 0\nwrite_bytes: 323932160\n"
    "cancelled_write_bytes: 0\n";

// Arguments are separated by NUL bytes, and the last one is followed by a NUL too, as the kernel
// writes them.
constexpr char kCmdlineText[] =
    "/usr/lib/jvm/java-17-openjdk-amd64/bin/java\0-Xmx2g\0-Dlog4j.configurationFile=/etc/app/log4j2.xml\0-jar\0"
    "/opt/app/app.jar\0--spring.profiles.active=prod\0";
// The length is given explicitly because construction from the pointer alone would stop at the
// first NUL and keep only the java path. Subtracting 1 drops the terminator the compiler adds,
// while the NUL written at the end of the text stays.
const std::string kCmdline(kCmdlineText, sizeof kCmdlineText - 1);

// The limit names contain spaces and vary in their number of words, so splitting a row at single
// spaces does not give its columns. The two priority rows have no unit, which makes them shorter
// than the others.
const std::string kLimits =
    "Limit                     Soft Limit           Hard Limit           Units     \n"
    "Max cpu time              unlimited            unlimited            seconds   \n"
    "Max file size             unlimited            unlimited            bytes     \n"
    "Max data size             unlimited            unlimited            bytes     \n"
    "Max stack size            8388608              unlimited            bytes     \n"
    "Max core file size        0                    unlimited            bytes     \n"
    "Max resident set          unlimited            unlimited            bytes     \n"
    "Max processes             96332                96332                processes \n"
    "Max open files            1024                 524288               files     \n"
    "Max locked memory         8388608              8388608              bytes     \n"
    "Max address space         unlimited            unlimited            bytes     \n"
    "Max file locks            unlimited            unlimited            locks     \n"
    "Max pending signals       96332                96332                signals   \n"
    "Max msgqueue size         819200               819200               bytes     \n"
    "Max nice priority         0                    0                    \n"
    "Max realtime priority     0                    0                    \n"
    "Max realtime timeout      unlimited            unlimited            us        \n";

void BM_ProcStat(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ParseProcStat(kStat));
  // Input size times iterations gives a rate in bytes per second, which stays comparable if the
  // sample text changes length.
  state.SetBytesProcessed(int64_t(state.iterations() * kStat.size()));
}
BENCHMARK(BM_ProcStat);

void BM_ProcStatus(benchmark::State& state) {
  for (auto _ : state) {
    // Made anew inside the loop, so no field carries over from the previous parse.
    ProcStatus s;
    benchmark::DoNotOptimize(ParseProcStatus(kStatus, s));
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kStatus.size()));
}
BENCHMARK(BM_ProcStatus);

void BM_ProcIo(benchmark::State& state) {
  for (auto _ : state) {
    ProcIo io;
    benchmark::DoNotOptimize(ParseProcIo(kIo, io));
    benchmark::DoNotOptimize(io);
  }
}
BENCHMARK(BM_ProcIo);

void BM_ProcCmdline(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ParseCmdline(kCmdline));
}
BENCHMARK(BM_ProcCmdline);

void BM_ProcLimits(benchmark::State& state) {
  for (auto _ : state) {
    // Starts empty each time, so the growth of the vector is timed as well and rows do not
    // accumulate across iterations.
    std::vector<ProcLimit> out;
    benchmark::DoNotOptimize(ParseProcLimits(kLimits, out));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ProcLimits);

// Every per-process file of one process, once: the parsing part of one
// process's scrape.
void BM_ProcAllFiles(benchmark::State& state) {
  for (auto _ : state) {
    // The five parsers run one after another in a single iteration, so the time shown is the sum
    // for one process. Multiply it by the number of processes to estimate the parsing share of a
    // scrape.
    benchmark::DoNotOptimize(ParseProcStat(kStat));
    ProcStatus s;
    benchmark::DoNotOptimize(ParseProcStatus(kStatus, s));
    ProcIo io;
    benchmark::DoNotOptimize(ParseProcIo(kIo, io));
    benchmark::DoNotOptimize(ParseCmdline(kCmdline));
    std::vector<ProcLimit> limits;
    benchmark::DoNotOptimize(ParseProcLimits(kLimits, limits));
  }
}
BENCHMARK(BM_ProcAllFiles);

// Builds n mount rows that cycle through four kinds, so a table of 40 has ten of each. The index
// goes into the ids and paths, which keeps the rows distinct: row 1 starts with "101 22 0:51 /
// /run/user/1".
std::string Mountinfo(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    switch (i % 4) {
      case 0:
        // This kind has no optional field before the lone dash, while the other three carry one
        // "shared:" field. The parser therefore has to look for the dash instead of counting
        // columns. The long option list also makes these the longest rows.
        s += std::to_string(100 + i) + " 22 0:" + std::to_string(50 + i) + " / /var/lib/docker/overlay2/" +
             std::to_string(i) +
             "f3c9a1b2d4e5/merged rw,relatime - overlay overlay rw,lowerdir=/var/lib/docker/"
             "overlay2/l/ABCDEFGH:/var/lib/docker/overlay2/l/IJKLMNOP,upperdir=/var/lib/docker/overlay2/" +
             std::to_string(i) + "/diff,workdir=/var/lib/docker/overlay2/" + std::to_string(i) + "/work\n";
        break;
      case 1:
        s += std::to_string(100 + i) + " 22 0:" + std::to_string(50 + i) + " / /run/user/" + std::to_string(i) +
             " rw,nosuid,nodev,relatime shared:300 - tmpfs tmpfs rw,size=1632092k,nr_inodes=408023,mode=700\n";
        break;
      case 2:
        // The doubled backslash puts the four characters \040 into the text, the kernel's escape
        // for a space in a path, so these rows exercise unescaping. The root field is a
        // subdirectory instead of "/", as for a bind mount.
        s += std::to_string(100 + i) + " 22 8:1 /srv/share" + std::to_string(i) + " /mnt/bind\\040" +
             std::to_string(i) + " ro,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n";
        break;
      default:
        s += std::to_string(100 + i) + " 22 253:" + std::to_string(i) + " / /data/" + std::to_string(i) +
             " rw,noatime shared:20 - xfs /dev/mapper/vg0-data" + std::to_string(i) + " rw,attr2,inode64,noquota\n";
    }
  }
  return s;
}

void BM_Mountinfo(benchmark::State& state) {
  // The table is built before the loop, so string building is not timed.
  const std::string text = Mountinfo(int(state.range(0)));
  for (auto _ : state) {
    std::vector<MountEntry> out;
    benchmark::DoNotOptimize(ParseMountinfo(text, out));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}
BENCHMARK(BM_Mountinfo)->Arg(40)->Arg(400);

std::string NetTcp(int n) {
  std::string s = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  char line[256];
  // Six entries, of which three are "01", so about half of the rows share that state. For 100 rows
  // the counts are 51 of "01", 17 of "06", and 16 each of "0A" and "08".
  static const char* kStates[] = {"01", "01", "01", "06", "0A", "08"};
  for (int i = 0; i < n; ++i) {
    // The field widths imitate the kernel's table, with addresses and ports in hex: row 0 has
    // local port 8080, written 1F90. The remainders keep values inside their columns: the address
    // byte stays within two digits, and the remote port stays at or below 59999, within four. A
    // row fits the 256-byte buffer with room to spare.
    std::snprintf(line, sizeof line,
                  "%4d: 0A00020F:%04X 0A0000%02X:%04X %s 00000000:00000000 00:00000000 00000000  1000        0 %d 1 "
                  "0000000000000000 20 4 30 10 -1\n",
                  i, 8080 + i % 7, i % 256, 30000 + i % 30000, kStates[i % 6], 100000 + i);
    s += line;
  }
  return s;
}

void BM_NetTcp(benchmark::State& state) {
  const std::string text = NetTcp(int(state.range(0)));
  for (auto _ : state) {
    // New counts per iteration; otherwise the totals could carry over from one pass to the next.
    TcpStateCounts counts;
    benchmark::DoNotOptimize(ParseNetTcp(text, counts));
    benchmark::DoNotOptimize(counts);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}
// The two sizes show whether the time grows in step with the number of rows.
BENCHMARK(BM_NetTcp)->Arg(100)->Arg(10000);

void BM_FilterSetMatches(benchmark::State& state) {
  filterset::Config cfg{.match_type = "regexp"};
  // Argument 0 leaves the regexp options unset, and argument 1 turns the cache on. The same eight
  // names come round again and again, so the second run mainly shows the cost of repeated lookups.
  if (state.range(0)) cfg.regexp = filterset::regexp::Config{.cacheenabled = true};
  auto fs = filterset::CreateFilterSet({"^loop", "^ram", "^dm-[0-9]+$", "nvme[0-9]+n[0-9]+p[0-9]+"}, cfg);
  // A mix of names that fit a pattern and names that do not: nvme0n1p1 has the partition suffix
  // the last pattern asks for, while nvme0n1 lacks it.
  const std::string names[] = {"sda", "sda1", "nvme0n1", "nvme0n1p1", "loop0", "dm-3", "md127", "sr0"};
  size_t i = 0;
  // The remainder walks through the eight names in turn, so one iteration is one lookup and the
  // time shown is an average over the mix.
  for (auto _ : state) benchmark::DoNotOptimize((*fs)->Matches(names[i++ % 8]));
}
BENCHMARK(BM_FilterSetMatches)->Arg(0)->Arg(1);

}  // namespace
}  // namespace quarnel::procparse
