/*
 * Feeds NFS statistics text to the client and server parsers and compares the records, or the
 * exact error text, with what is expected. Most tests go through Client or Server, which wrap a
 * string in an in-memory reader. Two hand-written readers cover what a string cannot: a read that
 * fails midway and lines split over many reads. The last test goes through real files in a scratch
 * directory and then the host's own, so its final checks depend on the machine it runs on.
 */
#include "receiver/hostmetricsreceiver/internal/scraper/nfsscraper/nfs_stats.h"

#include <gtest/gtest.h>

#include <fstream>

#include "internal/base/io.h"
#include "internal/base/testing/tempdir.h"

namespace quarnel::nfsscraper {
namespace {

// A view without a copy, so the text must outlive the reader made from it.
std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The reader and the text may be gone when the result is used: the names in the records point into
// the constant tables.
Result<NfsStats> Client(std::string_view text) {
  SpanReader r(Bytes(text));
  return ParseNfsStats(r);
}
Result<NfsdStats> Server(std::string_view text) {
  SpanReader r(Bytes(text));
  return ParseNfsdStats(r);
}

// The values of a well-formed call line: the declared count, then that many consecutive numbers.
// Counts(3) is "3 1 2 3", so the counter at position p is first + p.
std::string Counts(size_t n, uint64_t first = 1) {
  std::string s = std::to_string(n);
  for (size_t i = 0; i < n; ++i) s += " " + std::to_string(first + i);
  return s;
}

// As a kernel with client and server in use prints them.
constexpr std::string_view kClientFile =
    "net 18628 0 18628 6\n"
    "rpc 4329785 0 4338291\n"
    "proc3 22 0 1061909 262966 88849 131086 0 54021 15 32 5 0 0 67 0 0 0 1 2 25 3 4 5\n"
    "proc4 69 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30 31 32 33 34 35 36 "
    "37 38 39 40 41 42 43 44 45 46 47 48 49 50 51 52 53 54 55 56 57 58 59 60 61 62 63 64 65 66 67 68\n";

// The 22 and 69 after the keys are declared counts, not counters, so position 0 is the number
// after them. On the proc4 line each counter equals its position, which makes a shift by one show
// up as a wrong value.
TEST(NfsStatsTest, ClientFile) {
  Result<NfsStats> r = Client(kClientFile);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_TRUE(r->nfs_net_stats);
  EXPECT_EQ(*r->nfs_net_stats, (NfsNetStats{18628, 0, 18628, 6}));
  ASSERT_TRUE(r->nfs_rpc_stats);
  EXPECT_EQ(*r->nfs_rpc_stats, (NfsRPCStats{4329785, 0, 4338291}));
  ASSERT_EQ(r->nfs_v3_procedure_stats.size(), 22u);
  EXPECT_EQ(r->nfs_v3_procedure_stats[1], (CallStats{3, "GETATTR", 1061909}));
  EXPECT_EQ(r->nfs_v3_procedure_stats[21], (CallStats{3, "COMMIT", 5}));
  ASSERT_EQ(r->nfs_v4_operation_stats.size(), 69u);
  EXPECT_EQ(r->nfs_v4_operation_stats[0], (CallStats{4, "NULL", 0}));
  EXPECT_EQ(r->nfs_v4_operation_stats[68], (CallStats{4, "READ_PLUS", 68}));
}

TEST(NfsStatsTest, ServerFile) {
  // The first line ends in CRLF: if the carriage return stayed on the last field, "1024" would not
  // convert. The fh and th lines carry more values than their records keep, and "ra" and
  // "wdeleg_getattr" have no record. Counts(22).substr(3) cuts off the leading "22 " that the
  // literal before it already supplies.
  std::string text =
      "rc 0 6 1024\r\n"
      "fh 3 0 0 0 0\n"
      "io 8192 16384\n"
      "th 8 0 0.000 0.000 0.000\n"
      "ra 32 0 0 0 0 0 0 0 0 0 0 0\n"
      "net 1030 5 1025 7\n"
      "rpc 1024 1 2 3 4\n"
      "proc3 22 " +
      Counts(22).substr(3) + "\nproc4 2 2 1022\nproc4ops " + Counts(80) + "\nwdeleg_getattr 0\n";
  Result<NfsdStats> r = Server(text);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r->nfsd_repcache_stats, (NfsdRepcacheStats{0, 6, 1024}));
  EXPECT_EQ(*r->nfsd_fh_stats, (NfsdFhStats{3}));
  EXPECT_EQ(*r->nfsd_io_stats, (NfsdIoStats{8192, 16384}));
  EXPECT_EQ(*r->nfsd_thread_stats, (NfsdThreadStats{8}));
  EXPECT_EQ(*r->nfsd_net_stats, (NfsdNetStats{1030, 5, 1025, 7}));
  EXPECT_EQ(*r->nfsd_rpc_stats, (NfsdRPCStats{1024, 1, 2, 3, 4}));
  ASSERT_EQ(r->nfsd_v3_procedure_stats.size(), 22u);
  EXPECT_EQ(r->nfsd_v4_procedure_stats, (std::vector<CallStats>{{4, "NULL", 2}, {4, "COMPOUND", 1022}}));
  // 80 counters, 76 names: the four past the table are dropped.
  ASSERT_EQ(r->nfsd_v4_operation_stats.size(), 76u);
  // Counts begins at 1, so position 0 holds 1 and position 75, the last with a name, holds 76.
  EXPECT_EQ(r->nfsd_v4_operation_stats[0], (CallStats{4, "UNUSED_IGNORE0", 1}));
  EXPECT_EQ(r->nfsd_v4_operation_stats[75], (CallStats{4, "REMOVEXATTR", 76}));
}

TEST(NfsStatsTest, EmptyFileAndUnknownKeys) {
  Result<NfsStats> c = Client("");
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE(c->nfs_net_stats);
  EXPECT_FALSE(c->nfs_rpc_stats);
  EXPECT_TRUE(c->nfs_v3_procedure_stats.empty());
  EXPECT_TRUE(c->nfs_v4_operation_stats.empty());
  // Neither "x" nor "-1" converts to uint64, so success here proves that the values of an unknown
  // key are not converted.
  Result<NfsdStats> s = Server("ra x y z\nwdeleg_getattr -1\n");
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_FALSE(s->nfsd_repcache_stats);
  EXPECT_TRUE(s->nfsd_v4_operation_stats.empty());
  // The last line needs no newline; a repeated key replaces the member.
  c = Client("net 1 2 3 4\nnet 5 6 7 8");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c->nfs_net_stats, (NfsNetStats{5, 6, 7, 8}));
}

TEST(NfsStatsTest, CallLineCounts) {
  // Fewer counters than names is valid too: 40 counters use the first 40 of the 76 names, and the
  // last one gets the name at position 39.
  Result<NfsdStats> s = Server("proc4ops " + Counts(40) + "\n");
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(s->nfsd_v4_operation_stats.size(), 40u);
  EXPECT_EQ(s->nfsd_v4_operation_stats[39].nfs_call_name, "RELEASE_LOCKOWNER");
  // The RPC minimum is a lower bound; values after the third are ignored.
  Result<NfsStats> c = Client("rpc 1 2 3 4 5\n");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c->nfs_rpc_stats, (NfsRPCStats{1, 2, 3}));
}

// Pins the complete message of each fault. A line is checked in a fixed order: at least two
// fields, then conversion, then the handler of its key.
TEST(NfsStatsTest, FileErrors) {
  struct Case {
    bool server;
    std::string text;
    std::string want;
  };
  const std::string c = "/proc/net/rpc/nfs";
  const std::string d = "/proc/net/rpc/nfsd";
  // A blank line is a fault, quoted as read, so the message for three spaces ends in three spaces.
  // "fh 1 2 x" fails although only the first value is kept, since the whole line is converted
  // first. 18446744073709551616 is one more than the largest uint64. "proc3 0" has its two fields
  // but yields a single value, so it gets past the field check and fails in the call line parser.
  const Case cases[] = {
      {false, "net 1 2 3 4\n\nrpc 1 2 3\n", "Invalid line (<2 fields) in " + c + ": "},
      {true, "rc 1 2 3\n   \n", "Invalid line (<2 fields) in " + d + ":    "},
      {false, "proc3\n", "Invalid line (<2 fields) in " + c + ": proc3"},
      {true, "fh 1 2 x\n",
       "error parsing line to Uint64 in " + d +
           ": fh 1 2 x: failed to convert string 'x' to uint64: parsing \"x\": invalid syntax"},
      {false, "net 18446744073709551616 0 0 0\n",
       "error parsing line to Uint64 in " + c +
           ": net 18446744073709551616 0 0 0: failed to convert string '18446744073709551616' to uint64: parsing "
           "\"18446744073709551616\": value out of range"},
      {false, "net -1 0 0 0\n",
       "error parsing line to Uint64 in " + c +
           ": net -1 0 0 0: failed to convert string '-1' to uint64: parsing \"-1\": invalid syntax"},
      {false, "net 1 2 3\n",
       "error parsing line in " + c + ": net 1 2 3: parsing nfs client network stats: unexpected field count"},
      {false, "rpc 1 2\n",
       "error parsing line in " + c + ": rpc 1 2: parsing nfs client RPC stats: unexpected field count: 2"},
      {true, "rpc 1 2 3 4\n",
       "error parsing line in " + d + ": rpc 1 2 3 4: parsing nfs server RPC stats: unexpected field count: 4"},
      {true, "rc 1 2\n",
       "error parsing line in " + d + ": rc 1 2: parsing nfs server repcache stats: unexpected field count"},
      {true, "io 1\n", "error parsing line in " + d + ": io 1: parsing nfs server io stats: unexpected field count"},
      {true, "net 1\n",
       "error parsing line in " + d + ": net 1: parsing nfs server network stats: unexpected field count"},
      {false, "proc3 22 " + Counts(21).substr(3) + "\n",
       "error parsing line in " + c + ": proc3 22 " + Counts(21).substr(3) +
           ": parsing nfs stats: unexpected field count"},
      {true, "proc3 0\n", "error parsing line in " + d + ": proc3 0: found empty stats line"},
  };
  for (const Case& k : cases) {
    Error err = k.server ? Server(k.text).error() : Client(k.text).error();
    EXPECT_EQ(err.Message(), k.want) << k.text;
  }
  // th parses only its first value.
  Result<NfsdStats> th = Server("th 8 0 0.000 1.5\n");
  ASSERT_TRUE(th.ok());
  EXPECT_EQ(th->nfsd_thread_stats->threads, 8u);
}

// Gives one complete, valid line and then an error, so a test can tell that a line already parsed
// does not save the record. The first read needs a buffer of at least 12 bytes, the length of the
// line.
class FailingReader final : public Reader {
 public:
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (sent_) return Error::New("input/output error");
    sent_ = true;
    std::string_view s = "net 1 2 3 4\n";
    std::copy(s.begin(), s.end(), buf.begin());
    return s.size();
  }

 private:
  bool sent_ = false;
};

// Hands out one byte per read, so every line crosses reads.
class ByteReader final : public Reader {
 public:
  explicit ByteReader(std::string_view text) : text_(text) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    // Zero bytes mark the end of the input. The buffer must not be empty, as one byte is stored
    // unconditionally.
    if (pos_ == text_.size()) return size_t{0};
    buf[0] = static_cast<uint8_t>(text_[pos_++]);
    return size_t{1};
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

TEST(NfsStatsTest, LinesAcrossReads) {
  // Turns each line end into CRLF. With one byte per read the two characters arrive separately, so
  // the carriage return has to be removed from the assembled line, not from the chunk read.
  std::string crlf;
  for (char c : kClientFile) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  ByteReader r(crlf);
  Result<NfsStats> got = ParseNfsStats(r);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  Result<NfsStats> want = Client(kClientFile);
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(got->nfs_net_stats, want->nfs_net_stats);
  EXPECT_EQ(got->nfs_rpc_stats, want->nfs_rpc_stats);
  EXPECT_EQ(got->nfs_v3_procedure_stats, want->nfs_v3_procedure_stats);
  EXPECT_EQ(got->nfs_v4_operation_stats, want->nfs_v4_operation_stats);
}

TEST(NfsStatsTest, ReadErrors) {
  FailingReader r;
  EXPECT_EQ(ParseNfsStats(r).error().Message(), "error scanning nfs client stats: input/output error");
  // A second reader is needed because sent_ stays set: the first would now fail at once, without
  // giving its line.
  FailingReader r2;
  EXPECT_EQ(ParseNfsdStats(r2).error().Message(), "error scanning nfs server stats: input/output error");

  // A line fits with its line end in 64 KiB.
  std::string fits = "x " + std::string(kMaxLineSize - 3, '1') + "\n";
  EXPECT_TRUE(Client(fits).ok());
  // One digit more makes 65537 bytes.
  std::string too_long = "x " + std::string(kMaxLineSize - 2, '1') + "\n";
  EXPECT_EQ(Client(too_long).error().Message(), "error scanning nfs client stats: token too long");
  // Without its newline the long line is exactly 65536 bytes and is still refused, so an
  // unterminated last line must be shorter than the limit. The valid rc line before it does not
  // help.
  EXPECT_EQ(Server("rc 1 2 3\n" + too_long.substr(0, too_long.size() - 1)).error().Message(),
            "error scanning nfs server stats: token too long");
}

TEST(NfsStatsTest, ConversionAndCallLineFunctions) {
  std::vector<std::string_view> f = {"0", "18446744073709551615", "7"};
  Result<std::vector<uint64_t>> v = ParseStringsToUint64s(f);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, (std::vector<uint64_t>{0, 18446744073709551615u, 7}));
  // Conversion stops at the first bad field, so the message names the empty string and not "x".
  std::vector<std::string_view> bad = {"1", "", "x"};
  EXPECT_EQ(ParseStringsToUint64s(bad).error().Message(),
            "failed to convert string '' to uint64: parsing \"\": invalid syntax");

  std::vector<uint64_t> one = {1};
  EXPECT_EQ(ParseNfsCallStats(3, kNfsV3ProcedureNames, one).error().Message(), "found empty stats line");
  // The declared count 1 matches the single counter 5; the second name of the table is left
  // without an entry.
  std::vector<uint64_t> short_list = {1, 5};
  Result<std::vector<CallStats>> calls = ParseNfsCallStats(4, kNfsdV4ProcedureNames, short_list);
  ASSERT_TRUE(calls.ok());
  EXPECT_EQ(*calls, (std::vector<CallStats>{{4, "NULL", 5}}));
}

// Counters get their names by position alone, so a name missing or added in a table would mislabel
// all that follow it. The checks at a few positions catch such a shift.
TEST(NfsStatsTest, Tables) {
  EXPECT_EQ(kNfsV3ProcedureNames[17], "READDIRPLUS");
  EXPECT_EQ(kNfsV4OperationNames[38], "EXCHANGE_ID");
  EXPECT_EQ(kNfsdV4OperationNames[3], "ACCESS");
  EXPECT_EQ(kNfsdV4OperationNames[53], "SEQUENCE");
  for (const auto* table : {&kNfsV3ProcedureNames}) {
    for (std::string_view name : *table) EXPECT_FALSE(name.empty());
  }
  // An array with too few initializers still compiles and fills up with empty names; these loops
  // catch that.
  for (std::string_view name : kNfsV4OperationNames) EXPECT_FALSE(name.empty());
  for (std::string_view name : kNfsdV4OperationNames) EXPECT_FALSE(name.empty());
}

TEST(NfsStatsTest, ReadersOpenTheFile) {
  fstest::TempDir dir;
  // A missing file (no NFS client or server) is no record and no error.
  Result<std::optional<NfsStats>> none = GetOSNfsStats(dir.Path() + "/nfs");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  Result<std::optional<NfsdStats>> none_d = GetOSNfsdStats(dir.Path() + "/nfsd");
  ASSERT_TRUE(none_d.ok());
  EXPECT_FALSE(none_d->has_value());

  // The temporary stream is flushed and closed at the end of the statement, so the reader sees the
  // complete text.
  std::ofstream(dir.Path() + "/nfs") << kClientFile;
  Result<std::optional<NfsStats>> some = GetOSNfsStats(dir.Path() + "/nfs");
  ASSERT_TRUE(some.ok());
  ASSERT_TRUE(some->has_value());
  EXPECT_EQ((*some)->nfs_v3_procedure_stats.size(), 22u);

  // The file lies in the scratch directory, yet the message below names the kernel's path.
  std::ofstream(dir.Path() + "/nfsd") << "th x\n";
  Result<std::optional<NfsdStats>> bad = GetOSNfsdStats(dir.Path() + "/nfsd");
  EXPECT_EQ(bad.error().Message(),
            "error parsing line to Uint64 in /proc/net/rpc/nfsd: th x: failed to convert string 'x' to uint64: "
            "parsing \"x\": invalid syntax");

  // This host's own files, when it has them, parse.
  Result<std::optional<NfsStats>> own = GetOSNfsStats();
  EXPECT_TRUE(own.ok()) << own.error().Message();
  Result<std::optional<NfsdStats>> own_d = GetOSNfsdStats();
  EXPECT_TRUE(own_d.ok()) << own_d.error().Message();
}

}  // namespace
}  // namespace quarnel::nfsscraper
