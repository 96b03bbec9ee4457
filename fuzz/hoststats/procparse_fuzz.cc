// One host statistics parser on any input, the one named by kFuzzedParser,
// which each target defines (one target per parser, so each keeps its own
// corpus; this file is compiled once for all of them). Every
// parse ends with a record, a partial record and an error, or an error; the
// checks below hold for every input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/io.h"
#include "internal/hoststats/procparse/diskstats.h"
#include "internal/hoststats/procparse/mountinfo.h"
#include "internal/hoststats/procparse/netdev.h"
#include "internal/hoststats/procparse/nettcp.h"
#include "internal/hoststats/procparse/passwd.h"
#include "internal/hoststats/procparse/process.h"
#include "receiver/hostmetricsreceiver/internal/scraper/nfsscraper/nfs_stats.h"

extern const char* const kFuzzedParser;

namespace {

using namespace quarnel;
using namespace quarnel::procparse;

#define QUARNEL_CHECK(cond)    \
  do {                         \
    if (!(cond)) std::abort(); \
  } while (0)

size_t Lines(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += c == '\n';
  return n + 1;
}

void Parse(std::string_view text) {
  const std::string_view parser = kFuzzedParser;
  if (parser == "diskstats") {
    std::vector<DiskCounters> out;
    (void)ParseDiskstats(text, out);  // any outcome is fine; the record must be sound
    QUARNEL_CHECK(out.size() <= Lines(text));
    for (const auto& d : out) QUARNEL_CHECK(!d.name.empty());
  } else if (parser == "netdev") {
    std::vector<InterfaceCounters> out;
    (void)ParseNetDev(text, out);  // as above
    QUARNEL_CHECK(out.size() <= Lines(text));
  } else if (parser == "conntrack") {
    Result<int64_t> v = ParseConntrackValue(text, "nf_conntrack_count");
    if (v.ok()) QUARNEL_CHECK(*v >= INT32_MIN && *v <= INT32_MAX);
  } else if (parser == "nettcp") {
    TcpStateCounts counts;
    (void)ParseNetTcp(text, counts);  // as above
    QUARNEL_CHECK(counts.Total() <= Lines(text));
  } else if (parser == "sockdiag") {
    // A netlink dump in one buffer: each socket record takes at least a
    // message header and a record.
    TcpStateCounts counts;
    (void)SockDiagCounter(counts).Add(text);  // any outcome is fine
    QUARNEL_CHECK(counts.Total() <= text.size() / 88);
  } else if (parser == "mountinfo") {
    std::vector<MountEntry> out;
    (void)ParseMountinfo(text, out);  // as above
    QUARNEL_CHECK(out.size() <= Lines(text));
    for (const auto& m : out) QUARNEL_CHECK(!m.options.empty() && (m.options[0] == "rw" || m.options[0] == "ro"));
  } else if (parser == "proc_stat") {
    Result<ProcStat> st = ParseProcStat(text);
    if (st.ok()) QUARNEL_CHECK(st->comm.size() <= text.size());
  } else if (parser == "proc_status") {
    ProcStatus st;
    (void)ParseProcStatus(text, st);  // as above
    QUARNEL_CHECK(st.name.size() <= text.size());
  } else if (parser == "proc_io") {
    ProcIo io;
    (void)ParseProcIo(text, io);  // as above
  } else if (parser == "proc_cmdline") {
    std::vector<std::string> args = ParseCmdline(text);
    // Joined with NUL bytes the arguments give the text back, up to the final NUL.
    std::string joined;
    for (size_t i = 0; i < args.size(); ++i) joined += (i ? std::string(1, '\0') : std::string()) + args[i];
    std::string_view want = text;
    if (!want.empty() && want.back() == '\0') want.remove_suffix(1);
    QUARNEL_CHECK(joined == want);
  } else if (parser == "proc_limits") {
    std::vector<ProcLimit> out;
    (void)ParseProcLimits(text, out);  // as above
    for (const auto& l : out) QUARNEL_CHECK(l.resource >= 0 && l.resource < 16);
  } else if (parser == "passwd") {
    std::unordered_map<uint32_t, std::string> users;
    (void)ParsePasswd(text, users);  // as above
    for (const auto& [uid, name] : users) QUARNEL_CHECK(!name.empty() && name.find(':') == std::string::npos);
  } else if (parser == "nfs_stats") {
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    SpanReader client(bytes);
    Result<nfsscraper::NfsStats> c = nfsscraper::ParseNfsStats(client);
    if (c.ok()) QUARNEL_CHECK(c->nfs_v4_operation_stats.size() <= nfsscraper::kNfsV4OperationNames.size());
    SpanReader server(bytes);
    Result<nfsscraper::NfsdStats> s = nfsscraper::ParseNfsdStats(server);
    if (s.ok()) QUARNEL_CHECK(s->nfsd_v4_operation_stats.size() <= nfsscraper::kNfsdV4OperationNames.size());
  } else {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
