/*
 * Feeds literal file texts and hand-built netlink buffers to the parsers and compares the parsed
 * values with expected ones. Most inputs are small imitations of a kernel table, mixing ordinary
 * lines with odd or damaged ones, so a test sees both what is kept and what is reported. Error
 * texts are largely compared whole, which makes the wording, the line numbers and the order of the
 * reports part of the contract. An Error converts to true when it holds a failure, so
 * ASSERT_FALSE(err) asserts success. The parsers fill an output argument or return a Result, and
 * an output may hold good entries even though an error came back with it.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "internal/hoststats/procparse/diskstats.h"
#include "internal/hoststats/procparse/mountinfo.h"
#include "internal/hoststats/procparse/netdev.h"
#include "internal/hoststats/procparse/nettcp.h"
#include "internal/hoststats/procparse/passwd.h"
#include "internal/hoststats/procparse/process.h"
#include "internal/hoststats/procparse/text.h"

namespace quarnel::procparse {
namespace {

// Pins the line between the two failures: kRange is for well-formed digits that do not fit,
// kSyntax for text that is not a plain number. The unsigned parser takes digits alone, so a sign,
// a blank, a fraction or an empty string is kSyntax; 18446744073709551615 still fits and the next
// integer is kRange.
TEST(NumbersTest, Decimal) {
  struct Case {
    std::string_view in;
    NumberStatus want;
    uint64_t value;
  };
  const Case cases[] = {
      {"0", NumberStatus::kOk, 0},
      {"18446744073709551615", NumberStatus::kOk, UINT64_MAX},
      {"18446744073709551616", NumberStatus::kRange, 0},
      {"99999999999999999999999", NumberStatus::kRange, 0},
      {"", NumberStatus::kSyntax, 0},
      {"-1", NumberStatus::kSyntax, 0},
      {"+1", NumberStatus::kSyntax, 0},
      {"1.5", NumberStatus::kSyntax, 0},
      {" 1", NumberStatus::kSyntax, 0},
  };
  for (const Case& c : cases) {
    uint64_t v = 0;
    EXPECT_EQ(ParseUint64(c.in, v), c.want) << c.in;
    // The value is compared after success alone; the zeros in the failing rows are filler and
    // promise nothing about what v holds then.
    if (c.want == NumberStatus::kOk) {
      EXPECT_EQ(v, c.value) << c.in;
    }
  }
  int64_t s = 0;
  // The negative range reaches one further than the positive one: 9223372036854775808 is accepted
  // with a minus sign and out of range without it. Code that parses the magnitude into an int64_t
  // and then negates it would fail here.
  EXPECT_EQ(ParseInt64("-9223372036854775808", s), NumberStatus::kOk);
  EXPECT_EQ(s, INT64_MIN);
  EXPECT_EQ(ParseInt64("9223372036854775808", s), NumberStatus::kRange);
  EXPECT_EQ(ParseInt64("-", s), NumberStatus::kSyntax);
  uint64_t h = 0;
  // Hexadecimal input comes without a prefix, as in the socket tables, so "0x1" stops at the x
  // with kSyntax. Sixteen F digits fill 64 bits; a 1 followed by sixteen zeros needs a 65th bit
  // and gives kRange.
  EXPECT_EQ(ParseHex64("0A", h), NumberStatus::kOk);
  EXPECT_EQ(h, 10u);
  EXPECT_EQ(ParseHex64("FFFFFFFFFFFFFFFF", h), NumberStatus::kOk);
  EXPECT_EQ(ParseHex64("10000000000000000", h), NumberStatus::kRange);
  EXPECT_EQ(ParseHex64("0x1", h), NumberStatus::kSyntax);
}

TEST(LineErrorsTest, KeepsAFewThenCounts) {
  LineErrors errs("/proc/x");
  // Adds eleven errors when kMaxKept is 8: the first eight keep their text and the other three
  // survive as the count in "... and 3 more".
  for (size_t i = 1; i <= LineErrors::kMaxKept + 3; ++i) errs.Add(i, "bad");
  std::string msg = errs.Take().Message();
  // One entry, "/proc/x:1: bad; ", is 16 characters long, so 32 covers exactly the first two and
  // proves their order and separator.
  EXPECT_EQ(msg.substr(0, 32), "/proc/x:1: bad; /proc/x:2: bad; ");
  EXPECT_NE(msg.find("/proc/x:8: bad; ... and 3 more"), std::string::npos) << msg;
  // Take hands the collected errors over and leaves the collector empty, so a second call reports
  // success.
  EXPECT_FALSE(errs.Take());
}

// ---- diskstats

TEST(DiskstatsTest, Devices) {
  // Far longer than usual device names, to show that a name is not cut to a fixed size.
  const std::string long_name(64, 'n');
  // Mixes the line lengths that are accepted: after major, minor and name come 17, 15 or 11
  // counters, or the 4 of an old partition line. Counters after the eleventh are not used.
  const std::string text =
      "   7       0 loop0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
      " 259       0 nvme0n1 226730 61280 22167642 60470 587424 498716 46196784 1264110 0 412556 1416734 0 0 0 0 "
      "45620 92153\n"
      " 259       1 nvme0n1p1 3 0 3 1 0 0 0 0 0 1500 1\n"
      "   8       0 sda 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15\n"
      "   8       1 sda1 10 3 20 6\n"
      " 253       0 " +
      long_name + " 0 0 0 0 0 0 0 0 1 0 0\n";
  std::vector<DiskCounters> out;
  Error err = ParseDiskstats(text, out);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(out.size(), 5u);  // loop0 is all zero
  // The struct pairs read with write values while the file lists all read columns first, so
  // 587424, the fifth counter, is expected second. The in-progress count, ninth in the file, comes
  // last. Sectors become bytes at 512 each; the ull suffix is needed because 22167642 * 512 =
  // 11349832704 overflows an int.
  EXPECT_EQ(out[0], (DiskCounters{"nvme0n1", 226730, 587424, 61280, 498716, 22167642ull * 512, 46196784ull * 512, 60470,
                                  1264110, 412556, 1416734, 0}));
  EXPECT_EQ(out[1].read_bytes, 1536u);  // 3 sectors
  EXPECT_EQ(out[1].io_time, 1500u);
  // Distinct values from 1 up make a swapped column visible: 9 requests in progress end up last,
  // behind the two time values 10 and 11.
  EXPECT_EQ(out[2], (DiskCounters{"sda", 1, 5, 2, 6, 3 * 512, 7 * 512, 4, 8, 10, 11, 9}));
  // An old kernel's partition line: reads, sectors read, writes, sectors written.
  EXPECT_EQ(out[3],
            (DiskCounters{
                .name = "sda1", .read_count = 10, .write_count = 20, .read_bytes = 3 * 512, .write_bytes = 6 * 512}));
  EXPECT_EQ(out[4].name, long_name);
  // A single request in progress is enough to keep a device whose other counters are all zero;
  // loop0, with nothing but zeros, was dropped.
  EXPECT_EQ(out[4].iops_in_progress, 1u);
}

TEST(DiskstatsTest, BadLinesAreSkippedAndNamed) {
  std::vector<DiskCounters> out;
  Error err = ParseDiskstats(
      "   8 0 sda 1 2 3 4 5 6 7 8 9 10 11\n"
      "   8 1 sda1 1 2 3\n"
      "   8 2 sda2 1 x 3 4 5 6 7 8 9 10 11\n"
      "   8 3 sda3 1 2 3 4 5 6 7 8 9 10 11",
      out, "/host/proc/diskstats");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].name, "sda3");
  // Fields are counted from 1 and include major, minor and name, so the x, second among the
  // counters of sda2, is field 5.
  EXPECT_EQ(err.Message(),
            "/host/proc/diskstats:2: expected at least 14 fields, found 6; "
            "/host/proc/diskstats:3: field 5 is not a counter: \"x\"");
}

// ---- net/dev

constexpr std::string_view kNetDevHeader =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier "
    "compressed\n";

TEST(NetDevTest, Interfaces) {
  // The last name touches its first counter, "veth1234567890ab:5", so the name has to be split off
  // at the colon; splitting at blanks would join the two.
  std::string text =
      std::string(kNetDevHeader) +
      "    lo: 1332742064  548322    0    0    0     0          0         0 1332742064  548322    0    0 "
      "   0     0       0          0\n"
      "  eth0: 100 10 1 2 0 0 0 0 200 20 3 4 0 0 0 0\n"
      "veth1234567890ab:5 6 7 8 0 0 0 0 9 10 11 12 0 0 0 0\n";
  std::vector<InterfaceCounters> out;
  Error err = ParseNetDev(text, out);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].name, "lo");
  EXPECT_EQ(out[0].bytes_recv, 1332742064u);
  // Sent comes before received in the struct but after it in the file: bytes sent, 200, is the
  // ninth counter of the line and bytes received, 100, the first. Packets, errors and drops follow
  // in the same sent, received order.
  EXPECT_EQ(out[1], (InterfaceCounters{"eth0", 200, 100, 20, 10, 3, 1, 4, 2}));
  EXPECT_EQ(out[2], (InterfaceCounters{"veth1234567890ab", 9, 5, 10, 6, 11, 7, 12, 8}));

  // The vector is used again, so the three entries above are removed to let the size check below
  // speak for the second input alone.
  out.clear();
  err = ParseNetDev(std::string(kNetDevHeader) +
                        "  eth0: 1 2 3\n  eth1: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 -1\n garbage\n"
                        "  eth2: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16",
                    out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].name, "eth2");
  EXPECT_EQ(err.Message(),
            "/proc/net/dev:3: expected a name and 16 counters, found 3 counters; "
            "/proc/net/dev:4: counter 16 of eth1 is not a number: \"-1\"; /proc/net/dev:5: no interface name");
}

// Blanks around the number are accepted, but it must stand on the first line: "\n5\n" fails
// although a number follows. The upper bound is that of a 32-bit signed integer, even though the
// result is an int64_t: 2147483647 passes and 2147483648 does not.
TEST(ConntrackTest, FirstLineInteger) {
  struct Case {
    std::string_view text;
    int64_t want;  // -1: error
  };
  const Case cases[] = {{"262144\n", 262144}, {" 17 \n", 17}, {"0", 0},      {"2147483647\n", 2147483647},
                        {"2147483648\n", -1}, {"", -1},       {"abc\n", -1}, {"\n5\n", -1}};
  for (const Case& c : cases) {
    Result<int64_t> r = ParseConntrackValue(c.text, "/proc/sys/net/netfilter/nf_conntrack_max");
    if (c.want < 0) {
      ASSERT_FALSE(r.ok()) << c.text;
      // rfind with start position 0 can match at the very beginning only, which makes this a
      // prefix test; whatever the message says after the colon is left open.
      EXPECT_EQ(
          r.error().Message().rfind("/proc/sys/net/netfilter/nf_conntrack_max: no integer on the first line: ", 0), 0u);
    } else {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(*r, c.want);
    }
  }
}

// ---- net/tcp, net/tcp6

TEST(NetTcpTest, CountsByState) {
  // Rows 1 and 2 are the same listener, address and port alike, apart from their inode; row 0
  // listens on another port. Rows 4 and 5 end earlier than the others, so a row must not be
  // refused for missing trailing columns.
  const std::string text =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000:07E8 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 3301 1 0 100 0 0 10 "
      "0\n"
      "   1: 0100007F:0035 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 3302 1 0 100 0 0 10 "
      "0\n"
      "   2: 0100007F:0035 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 3303 1 0 100 0 0 10 "
      "0\n"
      "   3: 0100007F:9C40 0100007F:0035 01 00000000:00000000 00:00000000 00000000  1000        0 3304 1 0 20 4 30 10 "
      "-1\n"
      "   4: 0100007F:9C42 0100007F:0035 06 00000000:00000000 03:00000CD5 00000000     0        0 0 3 0\n"
      "   5: 0100007F:9C44 0100007F:0035 0C 00000000:00000000 00:00000000 00000000     0        0 0 3 0\n";
  TcpStateCounts counts;
  Error err = ParseNetTcp(text, counts);
  ASSERT_FALSE(err) << err.Message();
  // The state column is hexadecimal, so 0A is index 10 here.
  EXPECT_EQ(counts.by_state[10], 2u);  // two listeners on one port count once
  EXPECT_EQ(kTcpStateNames[10], "LISTEN");
  EXPECT_EQ(counts.by_state[1], 1u);
  EXPECT_EQ(counts.by_state[6], 1u);
  // 0C is 12, beyond the named states. Such sockets are gathered at index 0 instead of being
  // dropped, which keeps them in the total.
  EXPECT_EQ(counts.by_state[0], 1u);  // code 0C has no name
  // Six rows less one repeated listener: 2 + 1 + 1 + 1 = 5.
  EXPECT_EQ(counts.Total(), 5u);

  const std::string v6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue\n"
      "   0: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000\n"
      "   1: 0000000000000000FFFF00000100007F:1F90 0000000000000000FFFF00000100007F:D2A4 08 00000000:00000000\n"
      "   2: 0000000000000000FFFF00000100007F:1F90 0000000000000000FFFF0000010000\n"
      "   3: 0000000000000000FFFF00000100007F:1F91 0000000000000000FFFF00000100007F:D2A4 zz 00000000:00000000\n";
  // The same counts go in again and the parser adds to them, so one total can cover both address
  // families: the two listeners from above become three.
  err = ParseNetTcp(v6, counts, "/proc/net/tcp6");
  EXPECT_EQ(counts.by_state[10], 3u);
  EXPECT_EQ(counts.by_state[8], 1u);
  EXPECT_EQ(err.Message(),
            "/proc/net/tcp6:4: not a socket line; /proc/net/tcp6:5: state is not a hexadecimal code: \"zz\"");
}

// Netlink messages of a socket-diagnostics dump, built like the kernel's.
std::string DiagMessage(uint16_t type, const void* body, size_t len) {
  nlmsghdr h{};
  // The length field covers header and body without the padding, whereas the buffer below is
  // NLMSG_SPACE long, rounded up to netlink's alignment. Messages can therefore be joined with +
  // and the next header still starts where a reader looks for it.
  h.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(len));
  h.nlmsg_type = type;
  std::string out(NLMSG_SPACE(len), '\0');
  std::memcpy(out.data(), &h, sizeof(h));
  // The end message has no body and passes nullptr, which memcpy must not be given even for a
  // length of zero.
  if (len > 0) std::memcpy(out.data() + NLMSG_HDRLEN, body, len);
  return out;
}

std::string DiagSocket(uint8_t state, uint16_t sport, uint16_t dport, uint16_t type = SOCK_DIAG_BY_FAMILY) {
  inet_diag_msg m{};
  // Fills the fields that tell sockets apart. Ports and address are in network byte order, as in
  // the kernel's records, while the state is a plain number such as 10 for a listener.
  m.idiag_family = AF_INET;
  m.idiag_state = state;
  m.id.idiag_sport = htons(sport);
  m.id.idiag_dport = htons(dport);
  m.id.idiag_src[0] = htonl(0x7f000001);
  m.idiag_inode = sport;  // differs between otherwise equal sockets
  return DiagMessage(type, &m, sizeof(m));
}

TEST(SockDiagCounterTest, CountsLikeTheTables) {
  TcpStateCounts counts;
  // The counter writes into counts through a reference, so the results are read from counts and
  // not from the counter. It also has to live across the buffers of one dump.
  SockDiagCounter c(counts);
  // Two listeners sharing a port count once, as in net/tcp; the dump may
  // arrive in several buffers, and in the messages of either request form
  // (the one for both families at once answers with its own type).
  Result<bool> done = c.Add(DiagSocket(10, 8080, 0) + DiagSocket(10, 8080, 0) + DiagSocket(1, 40000, 8080));
  ASSERT_TRUE(done.ok()) << done.error().Message();
  // False means that the buffer was fine but the dump has not ended, and the caller should go on
  // with the next one.
  EXPECT_FALSE(*done);
  // The end message turns the result to true. The socket behind it in the same buffer must not be
  // counted, or state 1 would reach 2.
  done = c.Add(DiagSocket(6, 40002, 8080, TCPDIAG_GETSOCK) + DiagSocket(12, 40004, 8080) +
               DiagMessage(NLMSG_DONE, nullptr, 0) + DiagSocket(1, 1, 2));
  ASSERT_TRUE(done.ok()) << done.error().Message();
  EXPECT_TRUE(*done);
  EXPECT_EQ(counts.by_state[10], 1u);
  EXPECT_EQ(counts.by_state[1], 1u);  // nothing after the end is read
  EXPECT_EQ(counts.by_state[6], 1u);
  EXPECT_EQ(counts.by_state[0], 1u);  // code 12 has no name
  // Five sockets precede the end message and two of them are one listener, which leaves 4.
  EXPECT_EQ(counts.Total(), 4u);

  struct Case {
    std::string buffer;
    std::string want;
  };
  // Netlink reports a failure as a negative errno at the start of the error message's body; the
  // expected text is that of the positive value.
  const int eperm = -EPERM;
  const std::string whole = DiagSocket(1, 3, 4);
  // The damaged buffers fail at successive checks. Ten bytes cannot hold the 16-byte header. Eight
  // bytes off the end leave a header that claims 88 bytes with 80 present. The last message is
  // well formed as netlink, but its 4-byte body is too short for an inet_diag_msg.
  const Case bad[] = {
      {DiagMessage(NLMSG_ERROR, &eperm, sizeof(eperm)), "socket diagnostics: dump failed: Operation not permitted"},
      {whole.substr(0, 10), "socket diagnostics: truncated message header"},
      {whole.substr(0, whole.size() - 8), "socket diagnostics: bad message length 88"},
      {DiagMessage(SOCK_DIAG_BY_FAMILY, "abcd", 4), "socket diagnostics: truncated socket record"},
  };
  for (const Case& b : bad) {
    TcpStateCounts n;
    // A new counter for each case keeps one failed dump from influencing the next.
    Result<bool> r = SockDiagCounter(n).Add(b.buffer);
    ASSERT_FALSE(r.ok()) << b.want;
    EXPECT_EQ(r.error().Message(), b.want);
  }
}

// ---- mountinfo

TEST(MountinfoTest, Entries) {
  // A line has six fixed fields, then any number of optional ones (none, one or two here) up to a
  // lone "-", then type, source and file system options. The tmpfs line with two blanks in a row
  // has an empty source, so adjacent blanks must not be merged, or its options would be taken for
  // the device.
  const std::string text =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/root rw,errors=remount-ro\n"
      "30 22 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:9 - cgroup2 cgroup2 rw,nsdelegate\n"
      "41 22 253:0 / /home rw,relatime shared:20 - xfs /dev/mapper/vg0-home rw,attr2,inode64,noquota\n"
      "42 22 8:1 /srv/data /mnt/my\\040data ro,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n"
      "50 22 0:45 / /var/lib/docker/overlay2/abc/merged rw,relatime - overlay overlay "
      "rw,lowerdir=/var/lib/docker/overlay2/l/X:/var/lib/docker/overlay2/l/Y,upperdir=/u,workdir=/w\n"
      "51 22 0:46 / /media/usb rw,relatime master:3 propagate_from:2 - vfat /dev/sdb1 ro,fmask=0022\n"
      "52 22 0:47 / /mnt/tab\\011and\\134back rw - tmpfs  rw,size=1024k\n"
      "53 22 0:48 / /run/user/1000 rw,nosuid,nodev,relatime shared:300 - tmpfs tmpfs rw,size=1632092k,mode=700\n";
  std::vector<MountEntry> out;
  Error err = ParseMountinfo(text, out);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(out.size(), 8u);
  // The options join the mount's own list with that of the file system, without repeating "rw":
  // "rw,relatime" and "rw,errors=remount-ro" give three entries.
  EXPECT_EQ(out[0],
            (MountEntry{22, 1, 8, 1, "/", "/", "ext4", "/dev/root", {"rw", "relatime", "errors=remount-ro"}, false}));
  EXPECT_EQ(out[2].device, "/dev/mapper/vg0-home");
  EXPECT_EQ(out[2].major, 253u);
  // A read-only bind mount of a directory with a space in its name.
  EXPECT_EQ(out[3].mount_point, "/mnt/my data");
  EXPECT_EQ(out[3].root, "/srv/data");
  // The root field is /srv/data and not "/", so just a subdirectory of the file system is visible
  // at this mount point.
  EXPECT_TRUE(out[3].IsBindOfPart());
  EXPECT_TRUE(out[3].repeated_device);  // 8:1 again
  // The first mount of a device is not marked: entry 0 has 8:1 too, but comes before entry 3. Code
  // that skips repeated devices thus keeps one entry per device.
  for (size_t i : {0, 1, 2, 4, 5, 6, 7}) EXPECT_FALSE(out[i].repeated_device) << i;
  EXPECT_FALSE(out[0].IsBindOfPart());
  EXPECT_EQ(out[3].options, (std::vector<std::string>{"ro", "relatime", "errors=remount-ro"}));
  EXPECT_EQ(out[4].fs_type, "overlay");
  EXPECT_EQ(out[4].device, "overlay");
  // Options are split at commas alone; the colon inside lowerdir belongs to the value.
  EXPECT_EQ(out[4].options[2], "lowerdir=/var/lib/docker/overlay2/l/X:/var/lib/docker/overlay2/l/Y");
  // Several optional fields; a read-only file system makes the mount "ro".
  EXPECT_EQ(out[5].fs_type, "vfat");
  // The mount says rw and the file system ro. Read-only on either side wins, and a single "ro"
  // takes the place of both words; entry 3 has the opposite combination and the same outcome.
  EXPECT_EQ(out[5].options, (std::vector<std::string>{"ro", "relatime", "fmask=0022"}));
  // An empty source and escapes.
  EXPECT_EQ(out[6].mount_point, "/mnt/tab\tand\\back");
  EXPECT_EQ(out[6].device, "");
  EXPECT_EQ(out[6].options, (std::vector<std::string>{"rw", "size=1024k"}));
  EXPECT_EQ(out[7].options,
            (std::vector<std::string>{"rw", "nosuid", "nodev", "relatime", "size=1632092k", "mode=700"}));
}

TEST(MountinfoTest, BadLines) {
  std::vector<MountEntry> out;
  Error err = ParseMountinfo(
      "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "23 1 8:1 / /a rw shared:1 ext4 /dev/sda1 rw\n"
      "x 1 8:1 / /b rw - ext4 /dev/sda1 rw\n"
      "25 1 81 / /c rw - ext4 /dev/sda1 rw\n"
      "26 1 8:1 / /d rw -\n"
      "27 1 8:2 / /e rw - ext4 /dev/sda2 rw\n",
      out, "/host/proc/1/mountinfo");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].mount_point, "/e");
  EXPECT_EQ(err.Message(),
            "/host/proc/1/mountinfo:2: expected 6 fields, optional fields, \"-\" and 3 fields; "
            "/host/proc/1/mountinfo:3: mount IDs are not numbers; "
            "/host/proc/1/mountinfo:4: device is not major:minor: \"81\"; "
            "/host/proc/1/mountinfo:5: expected 6 fields, optional fields, \"-\" and 3 fields");
}

// An escape is a backslash with exactly three octal digits whose value fits a byte; anything else
// stays as written. Octal 777 is 511 and is left alone. Decoding is a single pass: "\134040" gives
// a backslash followed by "040", which must not be read as a new escape for a blank.
TEST(MountinfoTest, Unescape) {
  EXPECT_EQ(UnescapeOctal("a\\040b"), "a b");
  EXPECT_EQ(UnescapeOctal("\\012"), "\n");
  EXPECT_EQ(UnescapeOctal("end\\"), "end\\");
  EXPECT_EQ(UnescapeOctal("\\04"), "\\04");
  EXPECT_EQ(UnescapeOctal("\\777"), "\\777");  // not a byte
  EXPECT_EQ(UnescapeOctal("\\134040"), "\\040");
}

// ---- per-process files

TEST(ProcStatTest, Lines) {
  struct Case {
    std::string text;
    int64_t pid;
    std::string comm;
    char state;
  };
  // Continues a line from field 5 on. The values that are checked differ from each other, so
  // reading a neighbouring column shows; 55, the block I/O delay, is field 42.
  const std::string tail =
      " 1 1 0 -1 4194560 98 0 7 0 12 34 0 0 20 0 64 0 1283962 3133440 397 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 "
      "0 17 7 0 0 55 0 0\n";
  // Names with blanks and parentheses rule out splitting the whole line at blanks. In "12 (a) b)
  // (c) Z" the name ends at the last parenthesis, giving "a) b) (c"; stopping at the first would
  // take "b)" for the state. An empty name is valid.
  const Case cases[] = {
      {"2715 (cat) R 2711" + tail, 2715, "cat", 'R'},
      {"10 (tmux: server) S 1" + tail, 10, "tmux: server", 'S'},
      {"11 ((sd-pam)) S 1" + tail, 11, "(sd-pam)", 'S'},
      {"12 (a) b) (c) Z 1" + tail, 12, "a) b) (c", 'Z'},
      {"13 () I 2" + tail, 13, "", 'I'},
  };
  for (const Case& c : cases) {
    Result<ProcStat> r = ParseProcStat(c.text);
    ASSERT_TRUE(r.ok()) << c.text << r.error().Message();
    EXPECT_EQ(r->pid, c.pid);
    EXPECT_EQ(r->comm, c.comm);
    EXPECT_EQ(r->state, c.state);
    EXPECT_EQ(r->minflt, 98u);
    EXPECT_EQ(r->majflt, 7u);
    EXPECT_EQ(r->utime, 12u);
    EXPECT_EQ(r->stime, 34u);
    EXPECT_EQ(r->num_threads, 64);
    EXPECT_EQ(r->starttime, 1283962u);
    EXPECT_EQ(r->vsize, 3133440u);
    EXPECT_EQ(r->rss, 397);
    EXPECT_EQ(r->blkio_ticks, 55u);
  }
  // Older kernels end before delayacct_blkio_ticks.
  Result<ProcStat> old = ParseProcStat("1 (init) S 0 1 1 0 -1 0 1 2 3 4 5 6 7 8 20 0 1 0 9 10 11 12");
  ASSERT_TRUE(old.ok()) << old.error().Message();
  EXPECT_EQ(old->blkio_ticks, 0u);
  EXPECT_EQ(old->ppid, 0);
}

TEST(ProcStatTest, Errors) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The minimum of 22 fields after the name runs from the state to the resident pages, field 24 of
  // the line. Messages about a single field count from the process ID as field 1 and the name as
  // field 2, which puts the -3 at field 12. An empty text already fails at the name.
  const Case cases[] = {
      {"", "/proc/1/stat: no command name in parentheses"},
      {"1 (x", "/proc/1/stat: no command name in parentheses"},
      {"1 (x) S 0 1 1", "/proc/1/stat: expected at least 22 fields after the name, found 4"},
      {"x (x) S 0 1 1 0 -1 0 1 2 3 4 5 6 7 8 20 0 1 0 9 10 11 12", "/proc/1/stat: process ID is not a number"},
      {"1 (x) SS 0 1 1 0 -1 0 1 2 3 4 5 6 7 8 20 0 1 0 9 10 11 12", "/proc/1/stat: state is not one letter: \"SS\""},
      {"1 (x) S 0 1 1 0 -1 0 1 2 -3 4 5 6 7 8 20 0 1 0 9 10 11 12", "/proc/1/stat: field 12 is not a number: \"-3\""},
      {"1 (x) S z 1 1 0 -1 0 1 2 3 4 5 6 7 8 20 0 1 0 9 10 11 12", "/proc/1/stat: field 4 is not a number: \"z\""},
  };
  for (const Case& c : cases) {
    Result<ProcStat> r = ParseProcStat(c.text, "/proc/1/stat");
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

constexpr std::string_view kStatus =
    "Name:\tmy prog\\nx\n"
    "Umask:\t0022\n"
    "State:\tS (sleeping)\n"
    "Tgid:\t4242\n"
    "PPid:\t1\n"
    "Uid:\t1000\t1001\t1002\t1003\n"
    "Gid:\t100\t100\t100\t100\n"
    "VmSize:\t  123456 kB\n"
    "VmRSS:\t    1616 kB\n"
    "Threads:\t12\n"
    "SigQ:\t3/96332\n"
    "voluntary_ctxt_switches:\t150\n"
    "nonvoluntary_ctxt_switches:\t545\n";

TEST(ProcStatusTest, Fields) {
  ProcStatus s;
  Error err = ParseProcStatus(kStatus, s);
  ASSERT_FALSE(err) << err.Message();
  // Umask and Tgid have no place in the struct and are passed over without an error. The sizes are
  // given in kB and stored in bytes, hence the factor 1024, and the escaped newline in the name
  // has become a real one.
  EXPECT_EQ(s, (ProcStatus{"my prog\nx",
                           'S',
                           1,
                           {1000, 1001, 1002, 1003},
                           {100, 100, 100, 100},
                           12,
                           123456 * 1024,
                           1616 * 1024,
                           3,
                           96332,
                           150,
                           545}));

  // A kernel thread and a zombie: no Vm lines.
  ProcStatus k;
  // The name itself holds a colon, so the key ends at the first colon of the line and the rest
  // belongs to the value.
  ASSERT_FALSE(ParseProcStatus("Name:\tkworker/0:1-events\nState:\tI (idle)\nPPid:\t2\nThreads:\t1\n", k));
  EXPECT_EQ(k.name, "kworker/0:1-events");
  EXPECT_EQ(k.vm_rss, 0u);
  ProcStatus z;
  ASSERT_FALSE(ParseProcStatus("Name:\tdefunct\nState:\tZ (zombie)\nPPid:\t77\n", z));
  EXPECT_EQ(z.state, 'Z');
}

TEST(ProcStatusTest, PartialOnErrors) {
  ProcStatus s;
  // Three values are malformed: a word for a number, two user IDs where four are needed, and a
  // SigQ without its slash. The good lines between and after them must still reach the struct.
  Error err = ParseProcStatus("Name:\tx\nPPid:\tone\nUid:\t1 2\nThreads:\t3\nSigQ:\t5\nvoluntary_ctxt_switches:\t9\n",
                              s, "/proc/7/status");
  EXPECT_EQ(s.threads, 3);
  EXPECT_EQ(s.voluntary_ctxt_switches, 9u);
  EXPECT_EQ(err.Message(),
            "/proc/7/status:2: PPid is not understood: \"one\"; /proc/7/status:3: Uid is not understood: \"1 2\"; "
            "/proc/7/status:5: SigQ is not understood: \"5\"");
  ProcStatus empty;
  EXPECT_EQ(ParseProcStatus("", empty, "/proc/7/status").Message(), "/proc/7/status:0: no Name line");
}

TEST(ProcIoTest, Fields) {
  ProcIo io;
  // The keys after the four wanted ones are skipped without complaint.
  ASSERT_FALSE(
      ParseProcIo("rchar: 1\nwchar: 2\nsyscr: 3\nsyscw: 4\nread_bytes: 5\nwrite_bytes: 6\n"
                  "cancelled_write_bytes: 0\n",
                  io));
  EXPECT_EQ(io, (ProcIo{1, 2, 3, 4}));
  ProcIo part;
  // The malformed wchar is the whole message, although syscr and syscw are absent too; the report
  // of missing keys appears when no line was bad, as in the last case.
  EXPECT_EQ(ParseProcIo("rchar: 1\nwchar: x\n", part, "/proc/9/io").Message(),
            "/proc/9/io:2: wchar is not a number: \"x\"");
  EXPECT_EQ(part.rchar, 1u);
  EXPECT_EQ(ParseProcIo("rchar: 1\n", part, "/proc/9/io").Message(),
            "/proc/9/io:0: rchar, wchar, syscr or syscw missing");
}

TEST(CmdlineTest, Arguments) {
  using V = std::vector<std::string>;
  // The length is passed explicitly because a string_view made from a plain literal would end at
  // the first NUL. The 19 bytes include the NUL that ends the last argument, and that one must not
  // produce an extra empty argument.
  EXPECT_EQ(ParseCmdline(std::string_view("/bin/sh\0-c\0echo hi\0", 19)), (V{"/bin/sh", "-c", "echo hi"}));
  EXPECT_EQ(ParseCmdline(""), V{});  // kernel thread, zombie
  EXPECT_EQ(ParseCmdline("nginx: worker process"), (V{"nginx: worker process"}));
  // Two NUL bytes in a row enclose an empty argument, which is kept so that later arguments do not
  // change position. A file of one single NUL, below, yields no argument at all.
  EXPECT_EQ(ParseCmdline(std::string_view("a\0\0b\0", 5)), (V{"a", "", "b"}));
  EXPECT_EQ(ParseCmdline(std::string_view("\0", 1)), (V{}));
}

TEST(ProcLimitsTest, Entries) {
  // Limit names contain blanks and the units may be missing, as for the nice priority, so a line
  // cannot be taken apart by counting words. The header and the unknown limit are skipped
  // silently.
  const std::string text =
      "Limit                     Soft Limit           Hard Limit           Units     \n"
      "Max cpu time              unlimited            unlimited            seconds   \n"
      "Max open files            1024                 524288               files     \n"
      "Max pending signals       96332                96332                signals   \n"
      "Max brand new limit       1                    2                    things    \n"
      "Max nice priority         0                    0                    \n"
      "Max realtime timeout      unlimited            x                    us        \n";
  std::vector<ProcLimit> out;
  Error err = ParseProcLimits(text, out, "/proc/1/limits");
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], (ProcLimit{0, kUnlimited, kUnlimited}));
  // The resource number comes from the limit's name and not from its position: open files, the
  // second entry, is 7.
  EXPECT_EQ(out[1], (ProcLimit{7, 1024, 524288}));
  EXPECT_EQ(out[2], (ProcLimit{kLimitPendingSignals, 96332, 96332}));
  EXPECT_EQ(out[3], (ProcLimit{13, 0, 0}));
  // The soft value of this line is valid, but without a usable hard value no entry is made.
  EXPECT_EQ(err.Message(), "/proc/1/limits:7: Max realtime timeout: expected soft and hard limits");
}

// ---- passwd

TEST(PasswdTest, Names) {
  std::unordered_map<uint32_t, std::string> users;
  // Comment lines, blank lines and the "+" entry are skipped without an error, and neither a
  // carriage return nor a missing final newline spoils a line. User ID 4294967295 is the largest
  // that fits the 32-bit key.
  Error err = ParsePasswd(
      "# local users\n"
      "root:x:0:0:root:/root:/bin/bash\n"
      "\n"
      "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\r\n"
      "toor:x:0:0::/root:/bin/sh\n"
      "+@netgroup::::::\n"
      "broken line\n"
      "nouid:x::0::/:/bin/false\n"
      "big:x:4294967295:0::/:\n"
      "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin",
      users, "/hostfs/etc/passwd");
  // Checked before the lookups below, since operator[] on a map inserts an empty name for an
  // absent key and would change the size.
  EXPECT_EQ(users.size(), 4u);
  EXPECT_EQ(users[0], "root");  // the first line of a user ID wins
  EXPECT_EQ(users[1], "daemon");
  EXPECT_EQ(users[65534], "nobody");
  EXPECT_EQ(users[4294967295u], "big");
  EXPECT_EQ(err.Message(),
            "/hostfs/etc/passwd:7: expected name:password:uid:gid:gecos:home:shell; "
            "/hostfs/etc/passwd:8: no user name or user ID");
}

}  // namespace
}  // namespace quarnel::procparse
