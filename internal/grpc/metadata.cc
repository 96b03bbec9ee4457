/*
 * Converts between HTTP/2 header fields and call metadata, reads and writes timeout values, and
 * keeps a call's metadata and peer in its context. Decoding and checking share one walk over the
 * headers, so both accept the same input. A call's headers are to be checked first and then stored
 * with WithIncomingHeaders, because the later conversion drops errors. That conversion runs once,
 * when IncomingMetadata is first asked.
 */
#include "internal/grpc/metadata.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <limits>
#include <mutex>

namespace quarnel::grpc {

namespace {

bool IsBinaryKey(std::string_view key) { return key.ends_with("-bin"); }

// Wider than IsTransportHeader, which filters the incoming side: "grpc-trace-bin" or ":authority"
// is kept when received but not sent on when the same metadata is appended to outgoing headers.
bool IsReservedKey(std::string_view key) {
  return key.starts_with(':') || key.starts_with("grpc-") || key == "te" || key == "content-type";
}

// Incoming metadata keeps ":authority" (client information reads it) and
// the "grpc-" keys that are not the transport's own.
bool IsTransportHeader(std::string_view key) {
  if (key.starts_with(':')) return key != ":authority";
  return key == "te" || key == "content-type" || key == "grpc-timeout" || key == "grpc-encoding" ||
         key == "grpc-accept-encoding";
}

}  // namespace

// The last character is the unit and the rest the count: "100m" gives n = 100 times 1,000,000 ns,
// which is 100 ms.
std::optional<std::chrono::nanoseconds> ParseTimeout(std::string_view text) {
  // At least one digit and a unit, at most eight digits. The limit keeps n at or below 99,999,999,
  // so the loop below can't overflow.
  if (text.size() < 2 || text.size() > 9) return std::nullopt;
  int64_t n = 0;
  for (char c : text.substr(0, text.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  using std::chrono::nanoseconds;
  int64_t unit_ns = 0;
  switch (text.back()) {
    case 'H': unit_ns = int64_t{3600} * 1'000'000'000; break;
    case 'M': unit_ns = int64_t{60} * 1'000'000'000; break;
    case 'S': unit_ns = 1'000'000'000; break;
    case 'm': unit_ns = 1'000'000; break;
    case 'u': unit_ns = 1'000; break;
    case 'n': unit_ns = 1; break;
    default: return std::nullopt;
  }
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Divides instead of multiplying, to find overflow before it happens. With eight digits only
  // hours can get there: "2562047H" still fits, "2562048H" becomes the maximum.
  if (n > kMax / unit_ns) return nanoseconds(kMax);
  return nanoseconds(n * unit_ns);
}

// Takes the finest unit whose count fits in eight digits. 100,000,001 ns has nine digits, so it
// becomes "100001u", rounded up from 100,000.001. Negative durations count as zero and give "0n".
std::string EncodeTimeout(std::chrono::nanoseconds d) {
  int64_t ns = std::max<int64_t>(d.count(), 0);
  static constexpr std::array<std::pair<int64_t, char>, 6> kUnits = {{{1, 'n'},
                                                                      {1'000, 'u'},
                                                                      {1'000'000, 'm'},
                                                                      {1'000'000'000, 'S'},
                                                                      {60'000'000'000, 'M'},
                                                                      {3'600'000'000'000, 'H'}}};
  constexpr int64_t kMaxDigits = 99'999'999;
  for (auto [unit, c] : kUnits) {
    // Adding the remainder's carry after the division avoids the overflow that ns + unit - 1 could
    // cause near the maximum.
    int64_t v = ns / unit + (ns % unit != 0 ? 1 : 0);  // never shorter than asked
    if (v <= kMaxDigits) return fmt::format("{}{}", v, c);
  }
  return fmt::format("{}H", kMaxDigits);
}

namespace {

// Calls add(name, value) for each metadata entry of headers, binary values
// decoded; the first malformed binary value ends it with an error.
template <class Add>
Error EachMetadata(const HeaderList& headers, Add&& add) {
  for (const HeaderField& h : headers) {
    if (IsTransportHeader(h.name)) continue;
    if (!IsBinaryKey(h.name)) {
      add(h.name, h.value);
      continue;
    }
    // Several binary values may arrive in one header, comma-separated.
    std::string_view rest = h.value;
    // Each part is trimmed of spaces, decoded and added by itself: "AQ==, Ag==" calls add twice,
    // with one byte each time.
    for (;;) {
      size_t comma = rest.find(',');
      std::string_view part = rest.substr(0, comma);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
      std::optional<std::string> decoded = Base64Decode(part, kBinaryValueBase64);
      // Entries before the bad one have already been passed to add, so a caller that collects them
      // must discard the result, as MetadataFromHeaders does.
      if (!decoded) return Errorf("malformed binary metadata {}: {}", Quote(h.name), Quote(h.value));
      add(h.name, std::move(*decoded));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return {};
}

}  // namespace

Result<Metadata> MetadataFromHeaders(const HeaderList& headers) {
  Metadata md;
  if (Error err = EachMetadata(
          headers, [&md](const std::string& name, std::string value) { md[name].push_back(std::move(value)); })) {
    return err;
  }
  return md;
}

// Looks for a binary key first, so that headers without one are accepted without copying or
// decoding values.
Error CheckMetadataHeaders(const HeaderList& headers) {
  for (const HeaderField& h : headers) {
    // Only binary values can be malformed.
    if (!IsTransportHeader(h.name) && IsBinaryKey(h.name)) {
      return EachMetadata(headers, [](const std::string&, const std::string&) {});
    }
  }
  return {};
}

void AppendMetadataHeaders(const Metadata& md, HeaderList& out) {
  for (const auto& [key, values] : md) {
    std::string name = key;
    // Lower-cased before the reserved check, so that "Grpc-Status" or "TE" can't slip past it.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (IsReservedKey(name)) continue;
    for (const std::string& v : values) out.push_back({name, IsBinaryKey(name) ? Base64Encode(v) : v});
  }
}

namespace {

// The call's metadata, held as the header fields it came in until a first
// reader asks for it (most calls never do).
struct IncomingMetadataValue {
  explicit IncomingMetadataValue(HeaderList h) : headers(std::move(h)), from_headers(true) {}
  explicit IncomingMetadataValue(Metadata m) : md(std::move(m)) {}
  // Moved only into the context, before anyone has read it.
  IncomingMetadataValue(IncomingMetadataValue&& o) noexcept
      : headers(std::move(o.headers)), from_headers(o.from_headers), md(std::move(o.md)) {}

  // Concurrent first readers wait in call_once until the map is built. After that md no longer
  // changes, so the returned reference can be read without a lock.
  const Metadata& Get() const {
    std::call_once(once, [this] {
      if (!from_headers) return;
      // Checked when the call came in (CheckMetadataHeaders): no error here.
      (void)EachMetadata(headers,
                         [this](const std::string& name, std::string value) { md[name].push_back(std::move(value)); });
      // The raw fields are released, since md now holds what is needed from them.
      headers = {};
    });
    return md;
  }

  mutable HeaderList headers;
  bool from_headers = false;
  // A once_flag can't be moved, which is why the move constructor is written out and leaves the
  // new object with a fresh flag.
  mutable std::once_flag once;
  mutable Metadata md;
};

}  // namespace

// A call without metadata gives a pointer to an empty map; nullptr means that none was ever
// attached to ctx.
const Metadata* IncomingMetadata(const Context& ctx) {
  const auto* v = ctx.Value<IncomingMetadataValue>();
  return v == nullptr ? nullptr : &v->Get();
}

const Peer* PeerFromContext(const Context& ctx) { return ctx.Value<Peer>(); }

Context WithIncomingMetadata(const Context& ctx, Metadata md) {
  return ctx.WithValue(IncomingMetadataValue(std::move(md)));
}

Context WithIncomingHeaders(const Context& ctx, HeaderList headers) {
  return ctx.WithValue(IncomingMetadataValue(std::move(headers)));
}

Context WithPeer(const Context& ctx, Peer peer) { return ctx.WithValue(std::move(peer)); }

}  // namespace quarnel::grpc
