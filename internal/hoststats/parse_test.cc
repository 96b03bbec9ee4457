/*
 * Feeds literal texts to the parsers and checks fields, counts and error messages, without reading
 * the host's own files. Tables of cases cover damaged stat and swap texts, while the other tests
 * use one or a few short samples. ASSERT guards a result before its value is used, as a failed
 * parse has none. Error messages are compared in full, so a change of wording in a parser has to
 * be made here too.
 */
#include "internal/hoststats/parse.h"

#include <gtest/gtest.h>

namespace quarnel::hoststats {
namespace {

// Builds a stat text with a summary line, n equal CPU lines and the counters. The summary is fixed
// and matches n = 64 for user, system and idle: 64 times 100, 50 and 1000 give 6400, 3200 and
// 64000.
std::string StatWithCPUs(int n) {
  std::string s = "cpu  6400 0 3200 64000 0 0 0 0 0 0\n";
  for (int i = 0; i < n; ++i) {
    s += "cpu" + std::to_string(i) + " 100 1 50 1000 7 3 2 1 9 9\n";
  }
  return s + "intr 1 2 3\nctxt 99\nbtime 1700000000\nprocesses 4242\nprocs_running 3\nprocs_blocked 1\n";
}

TEST(ParseStat, SixtyFourCPUsAndTheCounters) {
  // At 100 ticks per second the 1000 idle ticks become 10 seconds and the 7 iowait ticks 0.07.
  Result<StatFile> st = ParseStat(StatWithCPUs(64), 100);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  ASSERT_EQ(st->cpus.size(), 64u);
  // The last entry shows that the file's order is kept.
  EXPECT_EQ(st->cpus[63].cpu, "cpu63");
  EXPECT_DOUBLE_EQ(st->cpus[0].user, 1.0);
  EXPECT_DOUBLE_EQ(st->cpus[0].idle, 10.0);
  EXPECT_DOUBLE_EQ(st->cpus[0].iowait, 0.07);
  // Steal is the eighth number of the line, so this value also checks the order of the slots.
  EXPECT_DOUBLE_EQ(st->cpus[0].steal, 0.01);
  ASSERT_TRUE(st->total.has_value());
  EXPECT_EQ(st->total->cpu, "cpu-total");
  EXPECT_EQ(st->boot_time, 1700000000u);
  EXPECT_EQ(st->processes, 4242u);
  EXPECT_EQ(st->procs_running, 3u);
  EXPECT_EQ(st->procs_blocked, 1u);
}

// Covers texts cut short, damaged, or longer than the known columns.
TEST(ParseStat, DamagedFiles) {
  struct Case {
    std::string text;
    bool ok;
    // Expected number of per-CPU entries, compared only when the parse succeeds.
    size_t cpus;
  };
  // "cpu0 1 2 3" has four fields with its key, one below the minimum of five. In the last case ten
  // of the twelve numbers are used.
  const Case cases[] = {
      {"", false, 0},
      {"garbage\n\x01\x02", false, 0},
      {"cpu0 1 2 3\n", false, 0},                      // too few fields
      {"cpu0 1 2 x 4\ncpu1 1 2 3 4\n", true, 1},       // a damaged line is skipped
      {"cpu0 1 2 3 4", true, 1},                       // no final line end, old kernel (4 fields)
      {"cpu0 1 2 3 4 5 6 7 8 9 10 11 12\n", true, 1},  // future fields ignored
  };
  for (const Case& c : cases) {
    Result<StatFile> st = ParseStat(c.text, 100);
    // The text is added to the message because the loop gives no other hint of which case failed.
    EXPECT_EQ(st.ok(), c.ok) << c.text;
    if (st.ok()) {
      EXPECT_EQ(st->cpus.size(), c.cpus) << c.text;
    }
  }
}

TEST(ParseMemInfo, WithoutMemAvailableTheEstimateApplies) {
  const MemInfo m = ParseMemInfo(
      "MemTotal:       1000 kB\nMemFree:         100 kB\nBuffers:          10 kB\nCached:          200 kB\n"
      "SReclaimable:     20 kB\nSUnreclaim:        5 kB\nShmem:            3 kB\nDirty:            1 kB\n");
  EXPECT_FALSE(m.has_available);
  EXPECT_EQ(m.total, 1000u * 1024);
  // "Cached" and "SReclaimable" together: 200 + 20 = 220 kB.
  EXPECT_EQ(m.cached, 220u * 1024);
  // Free, buffers and the combined cache make 330 kB, or 337920 bytes. The unreclaimable slab does
  // not count.
  EXPECT_EQ(m.available, (100u + 10 + 220) * 1024);
  EXPECT_EQ(m.slab_unreclaimable, 5u * 1024);
  EXPECT_EQ(m.shared, 3u * 1024);
  EXPECT_EQ(m.dirty, 1024u);
}

TEST(ParseMemInfo, HugePagesAreCountsNotKilobytes) {
  // The last two lines are bad on purpose: one has no colon, the other no number. Neither may
  // disturb the values before them.
  const MemInfo m = ParseMemInfo(
      "MemTotal: 2048 kB\nMemAvailable: 1024 kB\nHugePages_Total:      64\nHugePages_Free:       16\n"
      "HugePages_Rsvd:        4\nHugePages_Surp:        2\nHugepagesize:       2048 kB\nbroken line\nMemFree: x kB\n");
  EXPECT_TRUE(m.has_available);
  // This is the kernel's own figure; the estimate would be 0 here, as free, buffers and cached are
  // all 0.
  EXPECT_EQ(m.available, 1024u * 1024);
  EXPECT_EQ(m.huge_pages_total, 64u);
  EXPECT_EQ(m.huge_pages_free, 16u);
  EXPECT_EQ(m.huge_pages_reserved, 4u);
  EXPECT_EQ(m.huge_pages_surplus, 2u);
  // The one huge page value with a unit, so it is scaled to bytes.
  EXPECT_EQ(m.huge_page_size, 2048u * 1024);
  EXPECT_EQ(m.free, 0u);
}

TEST(ParseLoadAvg, FirstThreeFields) {
  Result<LoadAvg> l = ParseLoadAvg("2.00 1.50 1.00 2/345 6789\n");
  ASSERT_TRUE(l.ok());
  // Exact comparison works because 2.0, 1.5 and 1.0 have exact binary forms.
  EXPECT_EQ(l->load1, 2.0);
  EXPECT_EQ(l->load5, 1.5);
  EXPECT_EQ(l->load15, 1.0);
  // Two fields are too few, even though both are numbers.
  EXPECT_FALSE(ParseLoadAvg("2.00 1.50\n").ok());
  EXPECT_FALSE(ParseLoadAvg("a b c\n").ok());
  EXPECT_FALSE(ParseLoadAvg("").ok());
}

// The kernel's counts as they stand: a count of faults is not a size.
TEST(ParseVMStat, TheKernelsCounts) {
  // The text ends with an unknown counter that has a bad value and a second "pswpin" without one;
  // sin must keep the 1 read earlier.
  const SwapStats s = ParseVMStat(
      "pgpgin 10\npgpgout 20\npswpin 1\npswpout 2\npgfault 100\npgmajfault 6776\npgfree x\npswpin\n");
  EXPECT_EQ(s.pgfault, 100u);
  EXPECT_EQ(s.pgmajfault, 6776u);
  EXPECT_EQ(s.sin, 1u);
  EXPECT_EQ(s.sout, 2u);
  EXPECT_EQ(s.pgin, 10u);
  EXPECT_EQ(s.pgout, 20u);
}

TEST(ParseUptime, WholeSeconds) {
  Result<uint64_t> u = ParseUptime("12345.67 54321.00\n");
  ASSERT_TRUE(u.ok());
  // The fraction is cut off, not rounded: 12345.67 gives 12345.
  EXPECT_EQ(*u, 12345u);
  EXPECT_FALSE(ParseUptime("-1 2\n").ok());
  // "nan" parses as a double, so it is the range check that has to reject it.
  EXPECT_FALSE(ParseUptime("nan 2\n").ok());
}

TEST(ParseCPUInfo, ProcessorsAndFrequencies) {
  // The second processor is number 3, not 1, which shows that the number comes from the line. The
  // blank line between the entries has no meaning to the parser.
  Result<std::vector<CPUInfo>> info = ParseCPUInfo(
      "processor\t: 0\ncpu MHz\t\t: 2400.500\nphysical id\t: 0\ncore id\t\t: 0\n\n"
      "processor\t: 3\ncpu MHz\t\t: 800\nphysical id\t: 0\ncore id\t\t: 1\n");
  ASSERT_TRUE(info.ok()) << info.error().Message();
  ASSERT_EQ(info->size(), 2u);
  EXPECT_EQ((*info)[0].mhz, 2400.5);
  EXPECT_EQ((*info)[1].processor, 3u);
  EXPECT_EQ((*info)[1].core_id, "1");
  EXPECT_EQ(ParseCPUInfo("processor : x\n").error().Message(), "cpuinfo: bad processor number \"x\"");
  EXPECT_EQ(ParseCPUInfo("processor : 0\ncpu MHz : fast\n").error().Message(), "cpuinfo: bad cpu MHz \"fast\"");
}

TEST(ParseCPUInfo, Identification) {
  // The second entry has an unreadable stepping, an empty cache size and no model. None of these
  // is an error, and nothing carries over from the first entry.
  Result<std::vector<CPUInfo>> info = ParseCPUInfo(
      "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 85\n"
      "model name\t: Intel(R) Xeon(R) CPU @ 2.00GHz\nstepping\t: 7\ncache size\t: 39424 KB\n\n"
      "processor\t: 1\nstepping\t: unknown\ncache size\t: \n");
  ASSERT_TRUE(info.ok()) << info.error().Message();
  ASSERT_EQ(info->size(), 2u);
  EXPECT_EQ((*info)[0].vendor_id, "GenuineIntel");
  EXPECT_EQ((*info)[0].family, "6");
  EXPECT_EQ((*info)[0].model, "85");
  // The longer key "model name" must not end up in model, nor the reverse.
  EXPECT_EQ((*info)[0].model_name, "Intel(R) Xeon(R) CPU @ 2.00GHz");
  EXPECT_EQ((*info)[0].stepping, 7);
  EXPECT_EQ((*info)[0].cache_size, 39424);
  EXPECT_EQ((*info)[1].stepping, 0);
  EXPECT_EQ((*info)[1].cache_size, 0);
  EXPECT_EQ((*info)[1].model, "");
}

TEST(ParseSwaps, RowsAndErrors) {
  // The runs of tabs count as one separator each, so this header has five fields.
  const std::string hdr = "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n";
  struct Case {
    std::string text;
    // Empty when the parse should succeed; rows is compared only in that case.
    std::string err;
    size_t rows;
  };
  // The first case is used again after the loop, so it has to stay first. The cases with one good
  // row before a bad one expect an error and no partial result. The last line is 70000 bytes long,
  // above the limit of 65536.
  const Case cases[] = {
      {hdr + "/dev/sda2 partition 1048576 262144 -2\n/swapfile file 0 0 -3\n", "", 2},
      {hdr, "", 0},
      {"Filename Type Size Used\n", "", 0},
      {"", "unexpected end-of-file in \"/proc/swaps\"", 0},
      {"Filename Type Size\n",
       "couldn't parse \"/proc/swaps\": expected ≥4 fields in header but got [Filename Type Size]", 0},
      {"Filename Type Size Use\n", "couldn't parse \"/proc/swaps\": expected \"Use\" to be \"Used\"", 0},
      {"File Type Size Used\n", "couldn't parse \"/proc/swaps\": expected \"File\" to be \"Filename\"", 0},
      {hdr + "/dev/sda2 partition 1048576 262144 -2\n/dev/sdb partition 1\n",
       "couldn't parse \"/proc/swaps\": expected ≥4 fields in row but got [/dev/sdb partition 1]", 0},
      {hdr + "/dev/sda2 partition 1 0 -2\n\n/dev/sdb partition 1 0 -2\n",
       "couldn't parse \"/proc/swaps\": expected ≥4 fields in row but got []", 0},
      {hdr + "/dev/sda2 partition -1 0 -2\n",
       "couldn't parse 'Size' column in \"/proc/swaps\": strconv.ParseUint: parsing \"-1\": invalid syntax", 0},
      {hdr + "/dev/sda2 partition 1 99999999999999999999 -2\n",
       "couldn't parse 'Used' column in \"/proc/swaps\": strconv.ParseUint: parsing \"99999999999999999999\": value "
       "out of range",
       0},
      {hdr + std::string(70000, 'x') + "\n", "couldn't read file \"/proc/swaps\": token too long", 0},
  };
  for (const Case& c : cases) {
    Result<std::vector<PageFileStats>> rows = ParseSwaps(c.text);
    if (!c.err.empty()) {
      // Prints at most 80 characters, since one of the texts is 70000 bytes long.
      ASSERT_FALSE(rows.ok()) << c.text.substr(0, 80);
      EXPECT_EQ(rows.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(rows.ok()) << rows.error().Message();
    ASSERT_EQ(rows->size(), c.rows);
  }
  // 1048576 kB in total are 1073741824 bytes. With 262144 kB used, 786432 kB or 805306368 bytes
  // remain free.
  Result<std::vector<PageFileStats>> rows = ParseSwaps(cases[0].text);
  EXPECT_EQ((*rows)[0].device_name, "/dev/sda2");
  EXPECT_EQ((*rows)[0].used_bytes, 268435456u);
  EXPECT_EQ((*rows)[0].free_bytes, 805306368u);
  EXPECT_EQ((*rows)[0].total_bytes, 1073741824u);
  EXPECT_FALSE((*rows)[0].cached_bytes.has_value());
}

TEST(ParseProcStat, StateLetterAfterTheCommand) {
  EXPECT_EQ(ParseProcStatState("42 (sh) S 1 42"), 'S');
  EXPECT_EQ(ParseProcStatState("42 (a) (b)) Z 1"), 'Z');
  // The command was cut before its closing parenthesis, so no state can be found; in the next case
  // the parenthesis is there but only a blank follows.
  EXPECT_EQ(ParseProcStatState("42 (trunc"), 0);
  EXPECT_EQ(ParseProcStatState("42 (x) "), 0);
  EXPECT_EQ(StatusName('W'), "wait");
  EXPECT_EQ(StatusName('L'), "lock");
  EXPECT_EQ(StatusName('X'), "");
}

}  // namespace
}  // namespace quarnel::hoststats
