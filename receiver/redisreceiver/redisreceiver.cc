/*
 * Turns the text reply of a Redis INFO command into metrics, once per scrape. NewRedisScraper
 * builds the client and wraps a RedisScraper in two callbacks, one for scraping and one for
 * shutdown. On a scrape, ParseInfo splits the reply into an InfoMap, a hash table of string views,
 * and RecordAndEmit feeds that map through fixed key tables and a few special parsers into the
 * metrics builder. The views borrow from the reply string, so the reply has to outlive the map's
 * use, and Scrape clears the map before the reply goes away. The uptime kept from the previous
 * scrape is what reveals a server restart. Shutdown drops the client, after which a scrape yields
 * an error.
 */
#include "receiver/redisreceiver/redisreceiver.h"

#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <functional>

#include "config/configtls/configtls.h"
#include "internal/base/loopback.h"
#include "receiver/redisreceiver/internal/resp/resp.h"
#include "scraper/scraperhelper/controller.h"
#include "tdata/tmetric/metrics.h"

namespace quarnel::redisreceiver {

namespace {

using metadata::MetricsBuilder;

// Returns a view into s, not a copy. For " a b " b is 1 and e is 3, so the result is the three
// characters "a b"; inner blanks stay.
std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  // A blank or empty s has no first non-space; without this return, e - b + 1 would be computed
  // from npos.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// Calls fn for every piece of s between separators (an empty s is one empty
// piece).
template <class Fn>
void ForEachPiece(std::string_view s, char sep, Fn&& fn) {
  // "a,,b" yields "a", "" and "b", and a trailing separator yields a last empty piece. fn has no
  // way to stop the loop, so callers that hit an error must ignore the pieces that follow.
  while (true) {
    size_t at = s.find(sep);
    if (at == std::string_view::npos) {
      fn(s);
      return;
    }
    fn(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
}

// Ties the INFO command to the line ending its reply uses: the scraper takes Delimiter() once at
// construction and splits the replies of RetrieveInfo with it.
class RedisClient final : public Client {
 public:
  explicit RedisClient(resp::Options opts) : client_(std::move(opts)) {}
  Error Close() override { return client_.Close(); }
  std::string_view Delimiter() const override { return "\r\n"; }
  Result<std::string> RetrieveInfo(const Context& ctx) override {
    // "all" asks for more than the default sections, among them the per-command statistics that
    // RecordCmdMetrics looks for.
    static constexpr std::string_view kArgs[] = {"info", "all"};
    return client_.Do(ctx, kArgs);
  }

 private:
  resp::Client client_;
};

// Uses the wall clock rather than a steady one because the result serves as a metric timestamp and
// as the base for the server's start time, both counted from the Unix epoch.
uint64_t NowUnixNanos() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace

// Fails only when the TLS settings can't be loaded. A successful load may still hold a null
// context, which means a connection without TLS.
Result<std::shared_ptr<Client>> NewRedisClient(const Config& cfg, const Logger& logger) {
  Result<std::shared_ptr<configtls::TLSContext>> tls = cfg.tls.LoadTLSConfig();
  if (!tls.ok()) return tls.error();
  resp::Options opts{.addr = cfg.addr, .username = cfg.username, .password = std::string(cfg.password), .tls = *tls};
  // The warning needs both a password and no TLS context. opts holds its own copy of the TLS
  // pointer, so *tls is still valid to test here.
  if (*tls == nullptr && !opts.password.empty()) {
    Result<std::pair<std::string, std::string>> hp = SplitHostPort(cfg.addr.endpoint);
    const bool unix_socket = cfg.addr.transport.String().starts_with("unix");
    // Unix sockets and loopback hosts keep the password on this machine, so they get no warning.
    // An endpoint that can't be split into host and port counts as remote and does get one.
    if (!unix_socket && (!hp.ok() || !IsLoopbackHost(hp->first))) {
      logger.Warn("The Redis password is sent in clear over plain TCP; set tls to encrypt it",
                  {{"endpoint", cfg.addr.endpoint}});
    }
  }
  return std::shared_ptr<Client>(std::make_shared<RedisClient>(std::move(opts)));
}

// InfoMap: open addressing over the entries, linear probing, at most half
// full. The hash reads a key's first and last eight bytes (all of a shorter
// key's) and its length, mixed by one multiply: INFO keys differ at one end
// or the other ("cmdstat_get", "db3"), and a collision costs only a probe.
namespace {

// Equal keys must hash alike, but different keys may collide: Insert and Find compare the full key
// before they accept a slot. The value depends on the machine's byte order and is only good inside
// the process.
[[gnu::always_inline]] inline uint64_t KeyHash(std::string_view k) {
  const char* d = k.data();
  const size_t n = k.size();
  uint64_t a = 0, b = 0;
  // The two reads overlap for keys shorter than 16 bytes, so up to that length each byte takes
  // part. In longer keys the middle is ignored. memcpy is used because a key can start at any
  // address.
  if (n >= 8) {
    std::memcpy(&a, d, 8);
    std::memcpy(&b, d + n - 8, 8);
  } else if (n >= 4) {
    uint32_t x = 0, y = 0;
    std::memcpy(&x, d, 4);
    std::memcpy(&y, d + n - 4, 4);
    a = x;
    b = y;
  } else if (n > 0) {
    // For one to three bytes the indexes 0, n / 2 and n - 1 cover the whole key without reading
    // past it: "db3" gives 'd', 'b' and '3', and a one-byte key repeats its byte.
    a = static_cast<uint64_t>(static_cast<unsigned char>(d[0])) |
        static_cast<uint64_t>(static_cast<unsigned char>(d[n / 2])) << 8 |
        static_cast<uint64_t>(static_cast<unsigned char>(d[n - 1])) << 16;
  }
  // The rotation keeps a and b from cancelling out when both ends are the same, as they are for an
  // eight-byte key. The shift by 56 leaves just the low eight bits of the length.
  const uint64_t h = (a ^ std::rotl(b, 29) ^ (static_cast<uint64_t>(n) << 56)) * 0x9E3779B97F4A7C15ull;
  // Callers mask off the low bits, while a multiply mixes best into the high ones, so the upper
  // half is folded down.
  return h ^ (h >> 32);
}

}  // namespace

// Keeps the memory of both arrays for the next parse. Entries past size_ still hold old views, but
// with all slots at 0 no lookup can reach them.
void InfoMap::Clear() {
  size_ = 0;
  std::fill(slots_.begin(), slots_.end(), 0);
}

// Doubles the table, starting at 64 slots, which keeps the slot count a power of two as the "&
// mask" probing requires. entries_ is resized to half of that, so pointers handed out by Find may
// be invalid afterwards.
[[gnu::noinline]] void InfoMap::Grow() {
  slots_.assign(std::max<size_t>(64, slots_.size() * 2), 0);
  entries_.resize(slots_.size() / 2);
  const size_t mask = slots_.size() - 1;
  // Positions depend on the mask, so each live entry is placed again. The keys are already
  // distinct, so finding a free slot is enough and no key comparison is needed.
  for (size_t i = 0; i < size_; ++i) {
    size_t h = KeyHash(entries_[i].first) & mask;
    while (slots_[h] != 0) h = (h + 1) & mask;
    // A slot holds the entry's index plus one, which leaves 0 free to mean empty.
    slots_[h] = static_cast<uint32_t>(i + 1);
  }
}

// Put's body, inlined into the parse. Grow keeps room in entries_ for as
// many entries as the table may hold.
[[gnu::always_inline]] inline void InfoMap::Insert(std::string_view key, std::string_view value) {
  // With 64 slots the 32nd entry fits (64 > 64 is false) and the 33rd grows the table to 128. This
  // also covers the first insert into a table with no slots, and it must run before the mask is
  // taken. Staying half empty is what guarantees that the probe loops end.
  if ((size_ + 1) * 2 > slots_.size()) Grow();
  const size_t mask = slots_.size() - 1;
  size_t h = KeyHash(key) & mask;
  while (uint32_t s = slots_[h]) {
    // A repeated key overwrites the value in place, so the last line of the reply wins and the
    // entry keeps its original position.
    if (entries_[s - 1].first == key) {
      entries_[s - 1].second = value;
      return;
    }
    h = (h + 1) & mask;
  }
  // size_ is raised first, so the slot below receives index plus one: the first entry, at index 0,
  // is stored as 1.
  entries_[size_++] = {key, value};
  slots_[h] = static_cast<uint32_t>(size_);
}

// An out-of-line entry point for the generic path of ParseInfo; ParseCrlf calls Insert directly.
void InfoMap::Put(std::string_view key, std::string_view value) { Insert(key, value); }

// Returns null for an absent key. The pointer refers to storage inside the map, so use it before
// the next insert or Clear.
const std::string_view* InfoMap::Find(std::string_view key) const {
  // Before the first insert there are no slots; size() - 1 would wrap around and the probe would
  // read outside the array.
  if (slots_.empty()) return nullptr;
  const size_t mask = slots_.size() - 1;
  size_t h = KeyHash(key) & mask;
  // Entries are not removed one by one, so an empty slot proves that the key is absent.
  while (uint32_t s = slots_[h]) {
    if (entries_[s - 1].first == key) return &entries_[s - 1].second;
    h = (h + 1) & mask;
  }
  return nullptr;
}

// The common delimiter, "\r\n", in one pass over the reply, 64 bytes at a
// time: a mask of its '\n' bytes and one of its ':' bytes. A '\n' after a
// '\r' ends a line (any other is part of it); the line's colons are the
// colon bits before it that no earlier line took.
namespace {

// Bit k of each mask stands for byte k of one 64-byte block, so the lowest set bit is the earliest
// match in the text.
struct BlockMasks {
  uint64_t newlines = 0;
  uint64_t colons = 0;
};

// Reads 16 bytes from any alignment and sets bit k where q[k] equals the byte repeated in c. The
// result is 64 bits wide so that Masks can shift it by up to 48.
[[gnu::always_inline]] inline uint64_t Mask16(const char* q, __m128i c) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
  return static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, c)));
}

// Reads exactly 64 bytes from q, so the caller must have that many available. The match at q[35],
// for example, is bit 3 of the third group and lands in bit 3 + 32 = 35.
[[gnu::always_inline]] inline BlockMasks Masks(const char* q) {
  const __m128i newline = _mm_set1_epi8('\n');
  const __m128i colon = _mm_set1_epi8(':');
  return {.newlines = Mask16(q, newline) | Mask16(q + 16, newline) << 16 | Mask16(q + 32, newline) << 32 |
                      Mask16(q + 48, newline) << 48,
          .colons = Mask16(q, colon) | Mask16(q + 16, colon) << 16 | Mask16(q + 32, colon) << 32 |
                    Mask16(q + 48, colon) << 48};
}

}  // namespace

// Applies the same line rules as the generic path in ParseInfo: a line counts only if it has
// exactly one ':' and doesn't start with '#'. Lines may span blocks, which is why start, colon and
// colons live outside the block step. For "a:1\r\nb:2" the newline is bit 4 and the colons are
// bits 1 and 6; bit 1 closes the first line as "a" = "1", and bit 6 is left for the second.
[[gnu::flatten]] void InfoMap::ParseCrlf(std::string_view reply) {
  const char* const p = reply.data();
  const size_t n = reply.size();
  size_t start = 0;     // the line's first byte
  size_t colon = 0;     // its first ':', when colons > 0
  unsigned colons = 0;  // how many it has: 0, 1, or 2 for two or more
  // bits: colons at base + bit that belong to the line.
  auto add_colons = [&](uint64_t bits, size_t base) {
    if (bits == 0) return;
    // Only the first colon's position is kept, and it may have been found in an earlier block, so
    // a later block must not replace it.
    if (colons == 0) colon = base + static_cast<size_t>(std::countr_zero(bits));
    // bits & (bits - 1) clears the lowest set bit, so a nonzero rest means at least two colons.
    // The count stops at 2 because anything above one rejects the line in the same way.
    colons = std::min(2u, colons + 1 + ((bits & (bits - 1)) != 0 ? 1 : 0));
  };
  auto end_line = [&](size_t end) {
    // Testing the count first also guards the read of p[start]: a line with a colon has at least
    // one byte, whereas an empty line at the end of the reply has start equal to n.
    if (colons == 1 && p[start] != '#') {
      Insert(std::string_view(p + start, colon - start), std::string_view(p + colon + 1, end - colon - 1));
    }
  };
  auto block = [&](BlockMasks m, size_t base) {
    while (m.newlines != 0) {
      const int bit = std::countr_zero(m.newlines);
      const size_t i = base + static_cast<size_t>(bit);
      // i > start keeps the look-back inside the current line and avoids reading p[-1] when the
      // reply begins with '\n'. The '\r' may sit in the previous block, so it is read from the
      // text and not from a mask.
      if (i > start && p[i - 1] == '\r') {
        // Selects the bits below the newline: for bit 4 this is 0b1111. Bits of earlier lines in
        // this block were already cleared from m.colons, so what remains belongs to this line.
        const uint64_t before = (uint64_t{1} << bit) - 1;
        add_colons(m.colons & before, base);
        m.colons &= ~before;
        // The line ends at the '\r', at i - 1, so the value doesn't include it.
        end_line(i - 1);
        start = i + 1;
        colons = 0;
      }
      // Drops the newline just handled, also when it had no '\r' before it; without this the loop
      // would not end.
      m.newlines &= m.newlines - 1;
    }
    // Colons after the last line end belong to a line that continues in the next block or runs to
    // the end of the reply.
    add_colons(m.colons, base);
  };
  size_t base = 0;
  // Only full blocks are loaded straight from the reply, since Masks would otherwise read past its
  // end. A 150-byte reply takes two such blocks and leaves 22 bytes for the padded copy.
  for (; base + 64 <= n; base += 64) block(Masks(p + base), base);
  if (base < n) {
    // The last bytes, zero-padded: zeros are neither '\n' nor ':'.
    alignas(16) char rest[64] = {};
    std::memcpy(rest, p + base, n - base);
    block(Masks(rest), base);
  }
  // Closes a last line that has no "\r\n". If the reply did end with one, colons is 0 here and
  // nothing is added.
  end_line(n);
}

// Replaces the contents of out. Its keys and values are views into reply, which must stay alive
// and unchanged while out is read.
void ParseInfo(std::string_view reply, std::string_view delimiter, InfoMap& out) {
  out.Clear();
  if (delimiter == "\r\n") {
    out.ParseCrlf(reply);
    return;
  }
  // Lines with no ':' or with more than one are skipped silently, as are blank lines and '#'
  // section headings. "a:" is kept with an empty value.
  auto line_fn = [&out](std::string_view line) {
    if (line.empty() || line[0] == '#') return;
    const void* c = std::memchr(line.data(), ':', line.size());
    if (c == nullptr) return;
    const size_t at = static_cast<size_t>(static_cast<const char*>(c) - line.data());
    std::string_view value = line.substr(at + 1);
    if (std::memchr(value.data(), ':', value.size()) != nullptr) return;
    out.Put(line.substr(0, at), value);
  };
  // An empty delimiter would match at start each time without moving it forward, so the loop below
  // would not end; the whole reply is taken as one line instead.
  if (delimiter.empty()) {
    line_fn(reply);
    return;
  }
  size_t start = 0;
  while (true) {
    size_t at = reply.find(delimiter, start);
    if (at == std::string_view::npos) {
      line_fn(reply.substr(start));
      return;
    }
    line_fn(reply.substr(start, at - start));
    start = at + delimiter.size();
  }
}

// The whole string must be a decimal number: "42" gives 42, while "", "42 " and "4x" are syntax
// errors. Messages quote s as it was passed in.
Result<int64_t> ParseInt64(std::string_view s) {
  std::string_view digits = s;
  // std::from_chars takes a leading '-' but not a '+', so one '+' is removed first: "+12" gives
  // 12.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.starts_with('-') && digits.size() > 1 && digits[1] == '+') digits = {};
  int64_t v = 0;
  const char* end = digits.data() + digits.size();
  auto [p, ec] = std::from_chars(digits.data(), end, v);
  // Syntax is tested before range. from_chars moves p past all the digits even when the value
  // doesn't fit, so "99999999999999999999" is reported as out of range and the same digits
  // followed by "x" as bad syntax.
  if (digits.empty() || p != end || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return Errorf("parsing {}: invalid syntax", Quote(s));
  }
  if (ec == std::errc::result_out_of_range) return Errorf("parsing {}: value out of range", Quote(s));
  return v;
}

// Follows the same steps as ParseInt64 for a floating-point value. from_chars ignores the locale,
// so the decimal point is '.' whatever the process has set.
Result<double> ParseFloat64(std::string_view s) {
  std::string_view t = s;
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.starts_with('-') && t.size() > 1 && t[1] == '+') t = {};
  double v = 0;
  const char* end = t.data() + t.size();
  auto [p, ec] = std::from_chars(t.data(), end, v);
  if (t.empty() || p != end || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return Errorf("parsing {}: invalid syntax", Quote(s));
  }
  if (ec == std::errc::result_out_of_range) return Errorf("parsing {}: value out of range", Quote(s));
  return v;
}

// A missing or malformed uptime is an error here, not a skipped metric, and RecordAndEmit then
// gives up the whole scrape: without it neither a restart nor a start time can be worked out.
Result<std::chrono::seconds> GetUptimeInSeconds(const InfoMap& info) {
  const std::string_view* v = info.Find("uptime_in_seconds");
  if (v == nullptr) return Error::New("uptime_in_seconds missing from redis info");
  Result<int64_t> n = ParseInt64(*v);
  if (!n.ok()) return n.error();
  return std::chrono::seconds(*n);
}

// Parses a value such as "keys=3,expires=1,avg_ttl=0". Fields that don't appear stay at the
// defaults of Keyspace, and a repeated field takes its last value. An empty value is one empty
// piece and therefore an error.
Result<Keyspace> ParseKeyspaceString(int db, std::string_view value) {
  Keyspace ks{.db = std::to_string(db)};
  Error err;
  ForEachPiece(value, ',', [&](std::string_view piece) {
    // ForEachPiece runs on after a failure, so this test keeps the first error from being
    // overwritten.
    if (err) return;
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos || piece.find('=', eq + 1) != std::string_view::npos) {
      err = Errorf("unexpected keyspace pair '{}'", piece);
      return;
    }
    const std::string_view name = piece.substr(0, eq);
    int64_t* dst = name == "keys"      ? &ks.keys
                   : name == "expires" ? &ks.expires
                   : name == "avg_ttl" ? &ks.avg_ttl
                                       : nullptr;
    // Other field names are passed over before their number is parsed, so a new field with a
    // non-integer value doesn't spoil the known ones. It must still have the name=value form.
    if (dst == nullptr) return;
    Result<int64_t> n = ParseInt64(piece.substr(eq + 1));
    if (!n.ok()) {
      err = n.error();
      return;
    }
    *dst = *n;
  });
  if (err) return err;
  return ks;
}

// Parses a value such as "p50=1.003,p99=2.007" into label and number pairs in the order they
// appear. One bad pair discards the whole list, and a blank value is an error because it forms one
// pair without '='.
Result<Latencies> ParseLatencyStats(std::string_view value) {
  Latencies out;
  Error err;
  ForEachPiece(Trim(value), ',', [&](std::string_view piece) {
    if (err) return;
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos || piece.find('=', eq + 1) != std::string_view::npos) {
      err = Errorf("unexpected latency percentiles pair '{}'", piece);
      return;
    }
    Result<double> v = ParseFloat64(piece.substr(eq + 1));
    if (!v.ok()) {
      err = v.error();
      return;
    }
    const std::string_view label = piece.substr(0, eq);
    // A repeated label updates the earlier pair, so the caller doesn't record two points for one
    // percentile. A linear search is enough for a handful of labels.
    for (auto& [l, x] : out) {
      if (l == label) {
        x = *v;
        return;
      }
    }
    out.emplace_back(label, *v);
  });
  if (err) return err;
  return out;
}

// Says how one INFO value is parsed and where it goes. shape decides which pointer
// RecordCommonMetrics calls, without a null test: Int needs int_fn, Double needs double_fn, and
// ClusterState uses neither.
struct RedisScraper::Recorder {
  Shape shape = Shape::Int;
  void (*int_fn)(MetricsBuilder&, tcommon::Timestamp, int64_t) = nullptr;
  void (*double_fn)(MetricsBuilder&, tcommon::Timestamp, double) = nullptr;
};

// Builds one table row for an integer metric. The lambda captures nothing, so it converts to the
// plain function pointer that Recorder stores.
#define QUARNEL_REDIS_INT(key, method)                                                                               \
  {                                                                                                                  \
    key, Recorder {                                                                                                  \
      .shape = Shape::Int, .int_fn = [](MetricsBuilder& mb, tcommon::Timestamp ts, int64_t v) { mb.method(ts, v); }, \
    }                                                                                                                \
  }
// CPU times share one metric and differ only in the state attribute, so the row fixes the state
// instead of a method name. The values are fractional, hence Shape::Double.
#define QUARNEL_REDIS_CPU(key, state)                                                                \
  {                                                                                                  \
    key, Recorder {                                                                                  \
      .shape = Shape::Double, .double_fn = [](MetricsBuilder& mb, tcommon::Timestamp ts, double v) { \
        mb.RecordRedisCPUTimeDataPoint(ts, v, metadata::AttributeState::state);                      \
      }                                                                                              \
    }                                                                                                \
  }

// The table is built on the first call and shared by all scrapers afterwards. To add a plain
// metric, add a row: its key must match the INFO field exactly, and its shape must match the form
// of the value.
const std::vector<std::pair<std::string_view, RedisScraper::Recorder>>& RedisScraper::DataPointRecorders() {
  using metadata::AttributeRedisPubsubChannelState;
  using metadata::AttributeRedisPubsubPatternState;
  static const std::vector<std::pair<std::string_view, Recorder>> kTable = {
      QUARNEL_REDIS_INT("blocked_clients", RecordRedisClientsBlockedDataPoint),
      QUARNEL_REDIS_INT("client_recent_max_input_buffer", RecordRedisClientsMaxInputBufferDataPoint),
      QUARNEL_REDIS_INT("client_recent_max_output_buffer", RecordRedisClientsMaxOutputBufferDataPoint),
      QUARNEL_REDIS_INT("cluster_enabled", RecordRedisClusterClusterEnabledDataPoint),
      QUARNEL_REDIS_INT("connected_clients", RecordRedisClientsConnectedDataPoint),
      QUARNEL_REDIS_INT("connected_slaves", RecordRedisSlavesConnectedDataPoint),
      QUARNEL_REDIS_INT("evicted_keys", RecordRedisKeysEvictedDataPoint),
      QUARNEL_REDIS_INT("expired_keys", RecordRedisKeysExpiredDataPoint),
      QUARNEL_REDIS_INT("instantaneous_ops_per_sec", RecordRedisCommandsDataPoint),
      QUARNEL_REDIS_INT("keyspace_hits", RecordRedisKeyspaceHitsDataPoint),
      QUARNEL_REDIS_INT("keyspace_misses", RecordRedisKeyspaceMissesDataPoint),
      QUARNEL_REDIS_INT("latest_fork_usec", RecordRedisLatestForkDataPoint),
      QUARNEL_REDIS_INT("master_repl_offset", RecordRedisReplicationOffsetDataPoint),
      QUARNEL_REDIS_INT("maxmemory", RecordRedisMaxmemoryDataPoint),
      {"mem_fragmentation_ratio",
       Recorder{.shape = Shape::Double,
                .double_fn = [](MetricsBuilder& mb, tcommon::Timestamp ts,
                                double v) { mb.RecordRedisMemoryFragmentationRatioDataPoint(ts, v); }}},
      QUARNEL_REDIS_INT("rdb_changes_since_last_save", RecordRedisRdbChangesSinceLastSaveDataPoint),
      QUARNEL_REDIS_INT("rejected_connections", RecordRedisConnectionsRejectedDataPoint),
      QUARNEL_REDIS_INT("repl_backlog_first_byte_offset", RecordRedisReplicationBacklogFirstByteOffsetDataPoint),
      QUARNEL_REDIS_INT("slave_repl_offset", RecordRedisReplicationReplicaOffsetDataPoint),
      QUARNEL_REDIS_INT("total_commands_processed", RecordRedisCommandsProcessedDataPoint),
      QUARNEL_REDIS_INT("total_connections_received", RecordRedisConnectionsReceivedDataPoint),
      QUARNEL_REDIS_INT("total_net_input_bytes", RecordRedisNetInputDataPoint),
      QUARNEL_REDIS_INT("total_net_output_bytes", RecordRedisNetOutputDataPoint),
      QUARNEL_REDIS_INT("tracking_total_keys", RecordRedisTrackingTotalKeysDataPoint),
      QUARNEL_REDIS_INT("uptime_in_seconds", RecordRedisUptimeDataPoint),
      QUARNEL_REDIS_CPU("used_cpu_sys", kSys),
      QUARNEL_REDIS_CPU("used_cpu_sys_children", kSysChildren),
      QUARNEL_REDIS_CPU("used_cpu_sys_main_thread", kSysMainThread),
      QUARNEL_REDIS_CPU("used_cpu_user", kUser),
      QUARNEL_REDIS_CPU("used_cpu_user_children", kUserChildren),
      QUARNEL_REDIS_CPU("used_cpu_user_main_thread", kUserMainThread),
      QUARNEL_REDIS_INT("used_memory", RecordRedisMemoryUsedDataPoint),
      QUARNEL_REDIS_INT("used_memory_lua", RecordRedisMemoryLuaDataPoint),
      QUARNEL_REDIS_INT("used_memory_overhead", RecordRedisMemoryUsedMemoryOverheadDataPoint),
      QUARNEL_REDIS_INT("used_memory_peak", RecordRedisMemoryPeakDataPoint),
      QUARNEL_REDIS_INT("used_memory_rss", RecordRedisMemoryRssDataPoint),
      QUARNEL_REDIS_INT("used_memory_startup", RecordRedisMemoryUsedMemoryStartupDataPoint),
      {"cluster_state", Recorder{.shape = Shape::ClusterState}},
      QUARNEL_REDIS_INT("cluster_slots_assigned", RecordRedisClusterSlotsAssignedDataPoint),
      QUARNEL_REDIS_INT("cluster_slots_ok", RecordRedisClusterSlotsOkDataPoint),
      QUARNEL_REDIS_INT("cluster_slots_pfail", RecordRedisClusterSlotsPfailDataPoint),
      QUARNEL_REDIS_INT("cluster_slots_fail", RecordRedisClusterSlotsFailDataPoint),
      QUARNEL_REDIS_INT("cluster_known_nodes", RecordRedisClusterKnownNodesDataPoint),
      QUARNEL_REDIS_INT("node_count", RecordRedisClusterNodeCountDataPoint),
      QUARNEL_REDIS_INT("cluster_uptime", RecordRedisClusterUptimeDataPoint),
      QUARNEL_REDIS_INT("node_uptime", RecordRedisClusterNodeUptimeDataPoint),
      QUARNEL_REDIS_INT("cluster_stats_messages_sent", RecordRedisClusterStatsMessagesSentDataPoint),
      QUARNEL_REDIS_INT("cluster_stats_messages_received", RecordRedisClusterStatsMessagesReceivedDataPoint),
      QUARNEL_REDIS_INT("links_buffer_limit_exceeded.count", RecordRedisClusterLinksBufferLimitExceededCountDataPoint),
      {"pubsub_channels", Recorder{.shape = Shape::Int,
                                   .int_fn =
                                       [](MetricsBuilder& mb, tcommon::Timestamp ts, int64_t v) {
                                         // Channels and shard channels go to the same metric and
                                         // are told apart by the state attribute, so these rows
                                         // can't use the integer macro.
                                         mb.RecordRedisPubsubChannelStatusDataPoint(
                                             ts, v, AttributeRedisPubsubChannelState::kActive);
                                       }}},
      QUARNEL_REDIS_INT("pubsub_clients", RecordRedisPubsubConnectionCountDataPoint),
      {"pubsub_patterns", Recorder{.shape = Shape::Int,
                                   .int_fn =
                                       [](MetricsBuilder& mb, tcommon::Timestamp ts, int64_t v) {
                                         mb.RecordRedisPubsubPatternStatusDataPoint(
                                             ts, v, AttributeRedisPubsubPatternState::kActive);
                                       }}},
      {"pubsub_shardchannels", Recorder{.shape = Shape::Int,
                                        .int_fn =
                                            [](MetricsBuilder& mb, tcommon::Timestamp ts, int64_t v) {
                                              mb.RecordRedisPubsubChannelStatusDataPoint(
                                                  ts, v, AttributeRedisPubsubChannelState::kShard);
                                            }}},
  };
  return kTable;
}

// Kept apart from the main table but run on each scrape as well: a server that isn't a sentinel
// doesn't report these keys, and missing keys are skipped.
const std::vector<std::pair<std::string_view, RedisScraper::Recorder>>& RedisScraper::SentinelDataPointRecorders() {
  static const std::vector<std::pair<std::string_view, Recorder>> kTable = {
      QUARNEL_REDIS_INT("sentinel_masters", RecordRedisSentinelMastersDataPoint),
      QUARNEL_REDIS_INT("sentinel_tilt_since_seconds", RecordRedisSentinelTiltSinceSecondsDataPoint),
      QUARNEL_REDIS_INT("sentinel_total_tilt", RecordRedisSentinelTotalTiltDataPoint),
      QUARNEL_REDIS_INT("sentinel_running_scripts", RecordRedisSentinelRunningScriptsDataPoint),
      QUARNEL_REDIS_INT("sentinel_scripts_queue_length", RecordRedisSentinelScriptsQueueLengthDataPoint),
      QUARNEL_REDIS_INT("sentinel_simulate_failure_flags", RecordRedisSentinelSimulateFailureFlagsDataPoint),
  };
  return kTable;
}

#undef QUARNEL_REDIS_INT
#undef QUARNEL_REDIS_CPU

// The initializers read the member client_, not the parameter, which has already been moved from.
// This relies on client_ being declared before delimiter_. With a null client the delimiter falls
// back to "\r\n", and scrapes report the client as closed.
RedisScraper::RedisScraper(std::shared_ptr<Client> client, const Config& cfg, ConfigInfo info,
                           const scraper::Settings& set)
    : client_(std::move(client)),
      delimiter_(client_ != nullptr ? std::string(client_->Delimiter()) : std::string("\r\n")),
      logger_(set.telemetry.logger),
      mb_(cfg.metrics_builder, set),
      config_info_(std::move(info)),
      cmd_stats_(cfg.metrics_builder.metrics.redis_cmd_calls.enabled ||
                 cfg.metrics_builder.metrics.redis_cmd_usec.enabled),
      cmd_latency_(cfg.metrics_builder.metrics.redis_cmd_latency.enabled) {}

// Can be called again: the client is dropped even if Close fails, and a later call finds null and
// returns no error.
Error RedisScraper::Shutdown() {
  if (client_ == nullptr) return {};
  Error err = client_->Close();
  client_.reset();
  return err;
}

// info_ is a member so that its arrays are reused from one scrape to the next, although its
// contents are valid only within a single call.
scraper::Scraped<tmetric::Metrics> RedisScraper::Scrape(const Context& ctx) {
  if (client_ == nullptr) return {{}, Error::New("redis: the client is closed")};
  Result<std::string> reply = client_->RetrieveInfo(ctx);
  if (!reply.ok()) return {{}, reply.error()};
  ParseInfo(*reply, delimiter_, info_);
  Result<tmetric::Metrics> m = RecordAndEmit(info_, NowUnixNanos());
  // Runs before the result is checked, so the error path doesn't leave views to a destroyed reply
  // behind either.
  info_.Clear();  // its views point into the reply
  if (!m.ok()) return {{}, m.error()};
  return {std::move(*m), {}};
}

// now is in nanoseconds since the Unix epoch, and all points of one scrape carry it as their
// timestamp. Only the uptime is required; other missing fields leave out a metric or fall back to
// "unknown".
Result<tmetric::Metrics> RedisScraper::RecordAndEmit(const InfoMap& info, uint64_t now) {
  Result<std::chrono::seconds> uptime = GetUptimeInSeconds(info);
  if (!uptime.ok()) return uptime.error();
  mb_.BeginScrape();
  // A stored 0 means no uptime has been seen yet, and a smaller value than last time means the
  // server restarted. With uptimes of 40, 100 and 5 seconds in turn, the first and third scrapes
  // reset the start time and the second keeps it.
  if (uptime_.count() == 0 || *uptime < uptime_) {
    const int64_t back = std::chrono::duration_cast<std::chrono::nanoseconds>(*uptime).count();
    // The subtraction is signed so that an uptime reaching back before the epoch gives a negative
    // number, which is then raised to 0 instead of wrapping to a huge start time. At 1000 s with
    // an uptime of 40 s the start is 960 s.
    const int64_t start = static_cast<int64_t>(now) - back;
    mb_.Reset({metadata::WithStartTime(static_cast<uint64_t>(std::max<int64_t>(start, 0)))});
  }
  // Updated only after the comparison above, which needs the value from the previous scrape.
  uptime_ = *uptime;
  const tcommon::Timestamp ts(now);
  const std::string_view* mode = info.Find("redis_mode");
  RecordCommonMetrics(ts, info, DataPointRecorders());
  RecordCommonMetrics(ts, info, SentinelDataPointRecorders());
  RecordKeyspaceMetrics(ts, info);
  RecordRoleMetrics(ts, info);
  RecordCmdMetrics(ts, info);
  RecordModeMetrics(ts, mode != nullptr ? *mode : std::string_view("unknown"));
  metadata::ResourceBuilder rb = mb_.NewResourceBuilder();
  const std::string_view* version = info.Find("redis_version");
  rb.SetRedisVersion(version != nullptr ? *version : std::string_view("unknown"));
  rb.SetServerAddress(config_info_.address);
  rb.SetServerPort(config_info_.port);
  // Held in a local so that the resource stays alive through the Emit call that refers to it.
  tdata::Owned<tcommon::Resource> res = rb.Emit();
  return mb_.Emit({metadata::WithResource(*res)});
}

void RedisScraper::RecordCommonMetrics(tcommon::Timestamp ts, const InfoMap& info,
                                       const std::vector<std::pair<std::string_view, Recorder>>& table) {
  for (const auto& [key, rec] : table) {
    const std::string_view* val = info.Find(key);
    // Which fields appear depends on the server's version, mode and settings, so a missing key is
    // normal and isn't logged.
    if (val == nullptr) continue;
    switch (rec.shape) {
      case Shape::Int: {
        Result<int64_t> n = ParseInt64(*val);
        if (!n.ok()) {
          logger_.Warn("failed to parse info int val",
                       {{"key", std::string(key)}, {"val", std::string(*val)}, ErrorField(n.error())});
          // Continues with the next table row, so one unreadable value costs one metric and not
          // the scrape.
          continue;
        }
        rec.int_fn(mb_, ts, *n);
        break;
      }
      case Shape::Double: {
        Result<double> d = ParseFloat64(*val);
        if (!d.ok()) {
          logger_.Warn("failed to parse info float val",
                       {{"key", std::string(key)}, {"val", std::string(*val)}, ErrorField(d.error())});
          continue;
        }
        rec.double_fn(mb_, ts, *d);
        break;
      }
      case Shape::ClusterState:
        // 1 for a cluster that is "ok", 0 for any other state ("fail").
        if (*val == "ok") {
          mb_.RecordRedisClusterStateDataPoint(ts, 1, metadata::AttributeClusterState::kOk);
        } else {
          mb_.RecordRedisClusterStateDataPoint(ts, 0, metadata::AttributeClusterState::kFail);
        }
        break;
    }
  }
}

// Looks up db0 to db15 by name; databases with higher numbers are not read. A database missing
// from the reply produces no points.
void RedisScraper::RecordKeyspaceMetrics(tcommon::Timestamp ts, const InfoMap& info) {
  char key[8] = "db";
  for (int db = 0; db <= 15; ++db) {
    // to_chars writes no terminating zero, so the key's length comes from end: db 12 gives "db12"
    // with length 4. The "db" prefix stays in place and only the digits are rewritten.
    auto [end, ec] = std::to_chars(key + 2, key + sizeof key, db);
    (void)ec;  // two digits always fit
    const std::string_view k(key, static_cast<size_t>(end - key));
    const std::string_view* val = info.Find(k);
    if (val == nullptr) continue;
    Result<Keyspace> ks = ParseKeyspaceString(db, *val);
    if (!ks.ok()) {
      logger_.Warn("failed to parse keyspace string",
                   {{"key", std::string(k)}, {"val", std::string(*val)}, ErrorField(ks.error())});
      continue;
    }
    mb_.RecordRedisDbKeysDataPoint(ts, ks->keys, ks->db);
    mb_.RecordRedisDbExpiresDataPoint(ts, ks->expires, ks->db);
    mb_.RecordRedisDbAvgTTLDataPoint(ts, ks->avg_ttl, ks->db);
  }
}

// The role is carried by the attribute and the value is a constant 1. Any role other than "master"
// is recorded as a replica.
void RedisScraper::RecordRoleMetrics(tcommon::Timestamp ts, const InfoMap& info) {
  const std::string_view* role = info.Find("role");
  if (role == nullptr) return;
  mb_.RecordRedisRoleDataPoint(
      ts, 1, *role == "master" ? metadata::AttributeRole::kPrimary : metadata::AttributeRole::kReplica);
}

// Command names aren't known in advance, so this scans the map's entries instead of looking keys
// up. The part after the prefix becomes the command: "cmdstat_get" is recorded as "get".
void RedisScraper::RecordCmdMetrics(tcommon::Timestamp ts, const InfoMap& info) {
  constexpr std::string_view kCmdStat = "cmdstat_";
  constexpr std::string_view kLatency = "latency_percentiles_usec_";
  if (!cmd_stats_ && !cmd_latency_) return;  // every record would be dropped
  for (const auto& [key, val] : info.Entries()) {
    if (key.starts_with(kCmdStat)) {
      if (cmd_stats_) RecordCmdStatsMetrics(ts, key.substr(kCmdStat.size()), val);
    } else if (key.starts_with(kLatency)) {
      if (cmd_latency_) RecordCmdLatencyMetrics(ts, key.substr(kLatency.size()), val);
    }
  }
}

// From "calls=3,usec=20,usec_per_call=6.67" this records 3 calls and 20 usec. Names are compared
// whole, so usec_per_call is passed over. Unlike the keyspace parser, a malformed piece is skipped
// without a log entry and the others still count.
void RedisScraper::RecordCmdStatsMetrics(tcommon::Timestamp ts, std::string_view cmd, std::string_view value) {
  ForEachPiece(Trim(value), ',', [&](std::string_view piece) {
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return;
    const std::string_view name = piece.substr(0, eq);
    const bool usec = name == "usec";
    if (!usec && name != "calls") return;
    std::string_view num = piece.substr(eq + 1);
    // Cuts the number at a second '=', so "calls=3=4" counts as 3. With no second '=' find returns
    // npos and substr keeps everything.
    num = num.substr(0, num.find('='));
    Result<int64_t> n = ParseInt64(num);
    if (!n.ok()) return;
    if (usec) {
      mb_.RecordRedisCmdUsecDataPoint(ts, *n, cmd);
    } else {
      mb_.RecordRedisCmdCallsDataPoint(ts, *n, cmd);
    }
  });
}

// Values arrive in microseconds and are recorded in seconds, so 250 becomes 0.00025. If the list
// doesn't parse, the command gets no latency points and nothing is logged.
void RedisScraper::RecordCmdLatencyMetrics(tcommon::Timestamp ts, std::string_view cmd, std::string_view value) {
  Result<Latencies> lat = ParseLatencyStats(value);
  if (!lat.ok()) return;
  for (const auto& [label, usec] : *lat) {
    const metadata::AttributePercentile p = metadata::AttributePercentileFromText(label);
    // A label that maps to 0 has no matching percentile attribute, so only that point is dropped.
    if (static_cast<int>(p) == 0) continue;
    mb_.RecordRedisCmdLatencyDataPoint(ts, usec / 1e6, cmd, p);
  }
}

// Records a constant 1 with the mode as attribute. A mode text that maps to 0 yields no point.
void RedisScraper::RecordModeMetrics(tcommon::Timestamp ts, std::string_view mode) {
  const metadata::AttributeMode m = metadata::AttributeModeFromText(mode);
  if (static_cast<int>(m) == 0) return;
  mb_.RecordRedisModeDataPoint(ts, 1, m);
}

// Takes over the client in both outcomes: it goes to the scraper on success and is closed if the
// configuration gives no usable address information.
Result<std::shared_ptr<scraper::Metrics>> NewRedisScraperWithClient(std::shared_ptr<Client> client, const Config& cfg,
                                                                    const component::CreateSettings& set) {
  Result<ConfigInfo> info = NewConfigInfo(cfg);
  if (!info.ok()) {
    if (client != nullptr) (void)client->Close();  // nothing made here outlives the failure
    return info.error();
  }
  auto s = std::make_shared<RedisScraper>(std::move(client), cfg, std::move(*info),
                                          scraperhelper::GetSettings(component::MustNewType(metadata::kType), set));
  // Both callbacks hold a shared pointer to the scraper, so it lives as long as either of them
  // does. Shutdown closes the client but leaves the scraper in place for a late scrape, which then
  // gets an error.
  return scraper::NewMetrics([s](const Context& ctx) { return s->Scrape(ctx); },
                             {.shutdown = {[s](const Context&) { return s->Shutdown(); }}});
}

// The client is made first, and its failure is returned before any scraper exists. After the move,
// closing it is up to the function called here.
Result<std::shared_ptr<scraper::Metrics>> NewRedisScraper(const Config& cfg, const component::CreateSettings& set) {
  Result<std::shared_ptr<Client>> client = NewRedisClient(cfg, set.telemetry.logger);
  if (!client.ok()) return client.error();
  return NewRedisScraperWithClient(std::move(*client), cfg, set);
}

}  // namespace quarnel::redisreceiver
