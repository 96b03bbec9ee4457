/*
 * Packs a telemetry batch together with the request context it arrived in into one protobuf-style
 * buffer, and unpacks it again. Marshal captures span context, chosen metadata and client address
 * in a RequestContext, computes the exact size and fills a Writer of that size. Each size function
 * must therefore agree byte for byte with its write function. Unmarshal checks a fixed header,
 * walks the fields with a Reader, hands the batch bytes to the signal's codec and rebuilds a
 * Context. The record structs are the meeting point of the two directions, and the four signals
 * differ just in their SignalCodec.
 */
#include "tdata/envelope/envelope.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <map>
#include <set>
#include <utility>
#include <variant>

#include "client/client.h"
#include "internal/base/ascii.h"
#include "tdata/otlp/wire.h"
#include "tdata/tlog/marshal.h"
#include "tdata/tmetric/marshal.h"
#include "tdata/tprofile/marshal.h"
#include "tdata/ttrace/marshal.h"

namespace quarnel::envelope {

namespace wire = tdata::otlp::wire;

namespace {

// ------------------------------------------------------------ the records

struct IPAddr {
  // Four or 16 bytes when captured by IPBytes. A record read back may have another length, which
  // IPText handles.
  std::string ip;  // address bytes
  std::string zone;
};
struct PortAddr {  // TCP and UDP endpoints
  std::string ip;
  // Zero is left off the wire, and a missing field reads back as zero.
  int64_t port = 0;
  std::string zone;
};
// Both texts are kept as given, so a network such as "unixgram" comes back unchanged. The TCP and
// UDP records do not keep the network's text.
struct UnixAddr {
  std::string name;
  std::string net;
};
// The two types add nothing to PortAddr. They exist so that the variant can tell the endpoints
// apart and pick the field number and the network name.
struct TCPAddr : PortAddr {};
struct UDPAddr : PortAddr {};

using ClientAddress = std::variant<std::monostate, IPAddr, TCPAddr, UDPAddr, UnixAddr>;

struct StoredSpanContext {
  std::string trace_id;  // 0 or 16 bytes
  std::string span_id;   // 0 or 8 bytes
  // Four bytes wide on the wire, but just the low byte goes into the rebuilt SpanContext.
  uint32_t trace_flags = 0;
  std::string trace_state;
  bool remote = false;
};

// One metadata entry. values is nullopt for a value that is neither a
// string nor an array (the entry is skipped when read back).
struct KeyValue {
  std::string key;
  // When true on a captured entry, values holds exactly one element; the size and write functions
  // read element 0 without checking.
  bool is_string = false;
  std::optional<std::vector<std::string>> values;
};

struct RequestContext {
  std::optional<StoredSpanContext> span_context;
  std::vector<KeyValue> client_metadata;
  ClientAddress address;
};

// ----------------------------------------------------------- forward writer

class Writer {
 public:
  // The buffer gets its final size here and the write calls never grow it or check bounds. Too
  // small a size would write past the end; too large a one would leave zero bytes at the end,
  // since Take returns the whole buffer.
  explicit Writer(size_t n) { buf_.resize(n); }
  void Byte(uint8_t b) { buf_[pos_++] = b; }
  // Writes seven bits at a time, lowest first, with the top bit set on each byte but the last. For
  // 300 the low bits 0x2C become 0xAC, and the remaining 2 ends the number: AC 02.
  void Varint(uint64_t v) {
    while (v >= 0x80) {
      Byte(static_cast<uint8_t>(v | 0x80));
      v >>= 7;
    }
    Byte(static_cast<uint8_t>(v));
  }
  void Fixed32(uint32_t v) {
    std::memcpy(&buf_[pos_], &v, 4);
    pos_ += 4;
  }
  void Raw(const void* p, size_t n) {
    // Empty input may come with a null pointer, and at the end of the buffer pos_ is no valid
    // index, so a zero length must touch neither.
    if (n != 0) std::memcpy(&buf_[pos_], p, n);
    pos_ += n;
  }
  // Announces n bytes of payload; the caller has to write exactly that many next, or the fields
  // after it are misread.
  void Len(uint8_t tag, size_t n) {
    Byte(tag);
    Varint(n);
  }
  void Bytes(uint8_t tag, std::string_view s) {
    Len(tag, s.size());
    Raw(s.data(), s.size());
  }
  std::vector<uint8_t> Take() { return std::move(buf_); }

 private:
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
};

// Size of a whole length-delimited field: tag, length and payload. The tag takes one byte, as the
// field numbers used here are all below 16. For n = 3 this is 1 + 1 + 3 = 5.
size_t LenField(size_t n) { return 1 + wire::LenSize(n); }
// An empty text costs nothing because WriteText leaves the field out; the two must change
// together.
size_t OptText(const std::string& s) { return s.empty() ? 0 : LenField(s.size()); }

// AnyValue{string_value = s}
size_t StringValueSize(const std::string& s) { return 1 + wire::LenSize(s.size()); }

// Needs values to be set, which EncodeContext ensures; an entry read back with nullopt must not
// come here. The string "ab" takes 1 + 1 + 2 = 4 bytes. For the array {"a", "b"} each element
// takes 3 bytes and 5 as a field, so the array has 10 and its own field 12.
size_t KeyValueValueSize(const KeyValue& kv) {
  if (kv.is_string) return StringValueSize((*kv.values)[0]);
  size_t arr = 0;
  for (const auto& v : *kv.values) arr += LenField(StringValueSize(v));
  return LenField(arr);  // AnyValue{array_value = ArrayValue{values...}}
}
size_t KeyValueSize(const KeyValue& kv) { return OptText(kv.key) + LenField(KeyValueValueSize(kv)); }

// The ids are counted even when empty, because the writer emits them unconditionally. Flags cost a
// tag and four bytes, the remote mark a tag and one byte. Ids of 16 and 8 bytes give 18 + 10 = 28,
// and 33 with flags.
size_t SpanContextSize(const StoredSpanContext& sc) {
  size_t n = LenField(sc.trace_id.size()) + LenField(sc.span_id.size());
  if (sc.trace_flags != 0) n += 5;
  n += OptText(sc.trace_state);
  if (sc.remote) n += 2;
  return n;
}

size_t AddressSize(const ClientAddress& a) {
  return std::visit(
      [](const auto& v) -> size_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return 0;
        } else if constexpr (std::is_same_v<T, IPAddr>) {
          return OptText(v.ip) + OptText(v.zone);
        } else if constexpr (std::is_same_v<T, UnixAddr>) {
          return OptText(v.name) + OptText(v.net);
        } else {
          // An IPv4 endpoint with port 4317 and no zone takes 6 bytes for the address and 1 + 2
          // for the port, 9 in total.
          return OptText(v.ip) + (v.port != 0 ? 1 + wire::VarintSize(static_cast<uint64_t>(v.port)) : 0) +
                 OptText(v.zone);
        }
      },
      a);
}

size_t RequestContextSize(const RequestContext& rc) {
  size_t n = 0;
  // Presence goes by the variant's index, not by the size, so an address record with empty fields
  // would still be written as a field of length 0. Index 0 is monostate.
  if (rc.address.index() != 0) n += LenField(AddressSize(rc.address));
  for (const auto& kv : rc.client_metadata) n += LenField(KeyValueSize(kv));
  if (rc.span_context) n += LenField(SpanContextSize(*rc.span_context));
  return n;
}

void WriteText(Writer& w, uint8_t tag, const std::string& s) {
  if (!s.empty()) w.Bytes(tag, s);
}

void WriteKeyValue(Writer& w, const KeyValue& kv) {
  WriteText(w, 0x0A, kv.key);
  w.Len(0x12, KeyValueValueSize(kv));
  if (kv.is_string) {
    w.Bytes(0x0A, (*kv.values)[0]);
    return;
  }
  // The length stands before the elements, so their sizes are added up once more here, by the same
  // formula as in KeyValueValueSize.
  size_t arr = 0;
  for (const auto& v : *kv.values) arr += LenField(StringValueSize(v));
  w.Len(0x2A, arr);
  for (const auto& v : *kv.values) {
    w.Len(0x0A, StringValueSize(v));
    w.Bytes(0x0A, v);
  }
}

void WriteRequestContext(Writer& w, const RequestContext& rc) {
  // Computed once for whichever alternative is held; without an address it is 0 and goes unused.
  // The parts are written from the highest field number down, which the reader accepts because it
  // takes fields in whatever order they come.
  const size_t asize = AddressSize(rc.address);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, IPAddr>) {
          w.Len(0x1A, asize);
          WriteText(w, 0x12, v.zone);
          WriteText(w, 0x0A, v.ip);
        } else if constexpr (std::is_same_v<T, UnixAddr>) {
          // A tag is the field number shifted left by three, plus the wire type: 6 << 3 | 2 =
          // 0x32. The numbers 3 to 6 have to match the cases in ReadRequestContext.
          w.Len(0x32, asize);
          WriteText(w, 0x12, v.net);
          WriteText(w, 0x0A, v.name);
        } else if constexpr (!std::is_same_v<T, std::monostate>) {
          w.Len(std::is_same_v<T, TCPAddr> ? 0x22 : 0x2A, asize);
          WriteText(w, 0x1A, v.zone);
          // Skipped in the same case in which AddressSize counts nothing for the port.
          if (v.port != 0) {
            w.Byte(0x10);
            w.Varint(static_cast<uint64_t>(v.port));
          }
          WriteText(w, 0x0A, v.ip);
        }
      },
      rc.address);
  for (const auto& kv : rc.client_metadata) {
    w.Len(0x12, KeyValueSize(kv));
    WriteKeyValue(w, kv);
  }
  if (rc.span_context) {
    const auto& sc = *rc.span_context;
    w.Len(0x0A, SpanContextSize(sc));
    if (sc.remote) {
      // 0x28 is field 5 as a varint; tag and value together are the two bytes SpanContextSize
      // adds.
      w.Byte(0x28);
      w.Byte(1);
    }
    WriteText(w, 0x22, sc.trace_state);
    if (sc.trace_flags != 0) {
      w.Byte(0x1D);
      w.Fixed32(sc.trace_flags);
    }
    // Uses Bytes and not WriteText, so an empty id still takes its tag and a zero length, as
    // SpanContextSize assumes.
    w.Bytes(0x12, sc.span_id);
    w.Bytes(0x0A, sc.trace_id);
  }
}

// ------------------------------------------------------- capturing context

std::string IPBytes(std::string_view host, std::string& zone) {
  // Returns the raw address, 4 or 16 bytes, or an empty string when the host is not an IP literal.
  // "fe80::1%eth0" gives 16 bytes and the zone "eth0". Without a '%' the zone is not touched, so
  // callers pass in an empty one. The copy also gives inet_pton the terminated string it needs.
  std::string h(host);
  if (auto pct = h.find('%'); pct != std::string::npos) {
    zone = h.substr(pct + 1);
    h.resize(pct);
  }
  std::array<uint8_t, 16> b{};
  if (inet_pton(AF_INET, h.c_str(), b.data()) == 1) return {reinterpret_cast<const char*>(b.data()), 4};
  if (inet_pton(AF_INET6, h.c_str(), b.data()) == 1) return {reinterpret_cast<const char*>(b.data()), 16};
  zone.clear();
  return {};
}

// "host:port" or "[host%zone]:port" into an endpoint; false when the host
// is not an IP literal or the port not a number.
bool ParseEndpoint(std::string_view text, PortAddr& out) {
  // Splits at the last colon, as an IPv6 host has colons of its own: "[fe80::1%eth0]:4317" gives
  // the host "fe80::1%eth0" and the port 4317.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int64_t p = 0;
  // At most five digits are taken, so p stays at or below 99999 and the sum cannot overflow.
  if (port.empty() || port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    p = p * 10 + (c - '0');
  }
  out.ip = IPBytes(host, out.zone);
  // The address may already be cleared in out at this point, so a caller must drop out when the
  // result is false.
  if (out.ip.empty()) return false;
  out.port = p;
  return true;
}

// Goes by the prefix of the network, so "tcp4" and "tcp6" are both stored as TCP and come back as
// "tcp". An address that does not parse, or an unknown network, yields monostate: the batch is
// then stored without an address and no error is raised.
ClientAddress EncodeClientAddress(const std::optional<client::Addr>& addr) {
  if (!addr) return {};
  const std::string_view net = addr->network;
  if (net.starts_with("tcp") || net.starts_with("udp")) {
    PortAddr p;
    if (!ParseEndpoint(addr->address, p)) return {};
    if (net.starts_with("tcp")) return TCPAddr{p};
    return UDPAddr{p};
  }
  if (net.starts_with("unix")) return UnixAddr{.name = addr->address, .net = addr->network};
  if (net.starts_with("ip")) {
    IPAddr ip;
    ip.ip = IPBytes(addr->address, ip.zone);
    if (ip.ip.empty()) return {};
    return ip;
  }
  return {};
}

// Request headers that carry credentials; never written to storage.
bool IsCredentialKey(std::string_view lower_key) {
  // Compares whole names in lower case, so the caller has to lower the key first.
  return lower_key == "authorization" || lower_key == "proxy-authorization" || lower_key == "cookie" ||
         lower_key == "set-cookie";
}

RequestContext EncodeContext(const Context& ctx, const Options& opts) {
  RequestContext rc;
  if (const SpanContext* sc = SpanContextFromContext(ctx); sc != nullptr) {
    // A span context with either id empty is dropped as a whole, its flags and trace state
    // included.
    if (!sc->trace_id.IsEmpty() && !sc->span_id.IsEmpty()) {
      const auto& t = sc->trace_id.Bytes();
      const auto& s = sc->span_id.Bytes();
      rc.span_context = StoredSpanContext{.trace_id = std::string(t.begin(), t.end()),
                                          .span_id = std::string(s.begin(), s.end()),
                                          .trace_flags = sc->trace_flags,
                                          .trace_state = sc->trace_state,
                                          .remote = sc->remote};
    }
  }
  const client::Info info = client::FromContext(ctx);
  // Lowering makes "X-Tenant" and "x-tenant" the same key, and the set merges such duplicates.
  std::set<std::string, std::less<>> kept;
  for (const auto& key : opts.metadata_keys) {
    std::string lower = AsciiLower(key);
    // The check overrides the options: a credential header is not stored even if metadata_keys
    // names it.
    if (!IsCredentialKey(lower)) kept.insert(std::move(lower));
  }
  // Walks what the client sent, so a configured key the client did not send leaves no entry.
  for (const auto& key : info.metadata.Keys()) {  // lower case already
    if (!kept.contains(key)) continue;
    std::vector<std::string> values = info.metadata.Get(key);
    // The count is taken before the values are moved away. One value is stored as a string,
    // another number of them as an array.
    const bool single = values.size() == 1;
    rc.client_metadata.push_back(KeyValue{.key = key, .is_string = single, .values = std::move(values)});
  }
  // The client's auth is not captured; DecodeContext sets it to null.
  rc.address = EncodeClientAddress(info.addr);
  return rc;
}

// -------------------------------------------------------- rebuilding context

std::string IPText(const std::string& ip, const std::string& zone) {
  char buf[INET6_ADDRSTRLEN] = {};
  std::string out;
  if (ip.size() == 4) {
    inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
    out = buf;
  } else if (ip.size() == 16) {
    inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
    out = buf;
  } else {
    // Capturing gives 4 or 16 bytes, so another length can just come from stored data. It is shown
    // instead of rejected: the bytes 01 AB become "?01ab", and no bytes at all "?".
    static constexpr char kHex[] = "0123456789abcdef";
    out = "?";
    for (unsigned char c : ip) {
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  if (!zone.empty()) out += "%" + zone;
  return out;
}

std::optional<client::Addr> DecodeClientAddress(const ClientAddress& a) {
  return std::visit(
      [](const auto& v) -> std::optional<client::Addr> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, IPAddr>) {
          return client::Addr{.network = "ip", .address = IPText(v.ip, v.zone)};
        } else if constexpr (std::is_same_v<T, UnixAddr>) {
          return client::Addr{.network = v.net, .address = v.name};
        } else {
          std::string host = IPText(v.ip, v.zone);
          // A colon marks an IPv6 host, whose brackets keep it apart from the port: "::1" with
          // port 80 becomes "[::1]:80".
          if (host.find(':') != std::string::npos) host = "[" + host + "]";
          return client::Addr{.network = std::is_same_v<T, TCPAddr> ? "tcp" : "udp",
                              .address = host + ":" + std::to_string(v.port)};
        }
      },
      a);
}

Context DecodeContext(const std::optional<RequestContext>& rc) {
  // Builds on a background context, so values and deadlines of the context given to Marshal are
  // not restored beyond what the record holds.
  Context ctx = Context::Background();
  if (!rc) return ctx;
  if (rc->span_context) {
    const auto& s = *rc->span_context;
    SpanContext sc;
    std::array<uint8_t, 16> t{};
    std::array<uint8_t, 8> id{};
    // Copies as many bytes as are stored into fixed arrays, relying on ReadSpanContext to let
    // through nothing but 0 or 16 bytes here and 0 or 8 below. An empty id stays all zeros.
    std::memcpy(t.data(), s.trace_id.data(), s.trace_id.size());
    std::memcpy(id.data(), s.span_id.data(), s.span_id.size());
    sc.trace_id = tcommon::TraceID(t);
    sc.span_id = tcommon::SpanID(id);
    sc.trace_flags = static_cast<uint8_t>(s.trace_flags & 0xFF);
    // A trace state that does not parse becomes empty, and the ids and flags are still kept.
    sc.trace_state = ParseTraceState(s.trace_state).value_or("");
    sc.remote = s.remote;
    ctx = ContextWithSpanContext(ctx, std::move(sc));
  }
  std::map<std::string, std::vector<std::string>> md;
  for (const auto& kv : rc->client_metadata) {
    // The value was neither a string nor an array. Of several entries with the same key the last
    // one wins, since the assignment below replaces the earlier values.
    if (!kv.values) continue;
    md[kv.key] = *kv.values;
  }
  std::optional<client::Addr> addr = DecodeClientAddress(rc->address);
  // With neither metadata nor an address, no client info is attached at all.
  if (md.empty() && !addr) return ctx;
  return client::NewContext(
      ctx, client::Info{.addr = std::move(addr), .auth = nullptr, .metadata = client::NewMetadata(std::move(md))});
}

// ------------------------------------------------------------------ reader

class Reader {
 public:
  // Borrows the bytes without copying them, so the buffer must outlive the reader and the views
  // Len returns. depth is the nesting level, with the outermost message at 0.
  Reader(const uint8_t* p, const uint8_t* end, int depth) : p_(p), end_(end), depth_(depth) {}

  // Runs field(number, wire type, reader) for each field; field returns
  // false to skip it (unknown number). Errors end the walk.
  template <typename F>
  bool Walk(const char* rec, F&& field) {
    // field is an object with two calls. Known gives the name and wire type of a number, or false
    // to have it skipped. Read must consume exactly that field's payload, because the loop expects
    // the next tag right after it; when it returns false, it has set the error first.
    while (p_ < end_) {
      uint32_t tag = 0;
      if (!wire::ReadTag(p_, end_, tag, rec, err_)) return false;
      // The tag 0x1A splits into field 3 and wire type 2.
      const uint32_t num = tag >> 3;
      const uint32_t wt = tag & 7;
      const char* name = nullptr;
      uint32_t want = 0;
      // Fields with unknown numbers are stepped over, so records that carry additional fields can
      // still be read.
      if (!field.Known(num, name, want)) {
        if (!wire::SkipField(p_, end_, num, wt, depth_, rec, err_)) return false;
        continue;
      }
      // A known number with another wire type ends the walk, since its payload could not be read
      // as expected.
      if (wt != want) {
        err_.what = "proto: wrong wireType = " + std::to_string(wt) + " for field " + name;
        return false;
      }
      if (!field.Read(num, *this)) return false;
    }
    return true;
  }

  bool Len(std::string_view& out) {
    size_t n = 0;
    if (!wire::ReadLen(p_, end_, n, "envelope", 0, err_)) return false;
    out = std::string_view(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return true;
  }
  bool Varint(uint64_t& v) {
    const auto st = wire::ReadVarint(p_, end_, v);
    if (st != wire::VarintStatus::kOk) {
      err_.what = wire::VarintProblem(st);
      return false;
    }
    return true;
  }
  bool Fixed32(uint32_t& v) {
    if (end_ - p_ < 4) {
      err_.what = "truncated fixed32";
      return false;
    }
    v = wire::LoadFixed32(p_);
    p_ += 4;
    return true;
  }
  // A reader over a nested message, one level deeper.
  bool Nested(Reader& sub) {
    // Len moves this reader past the nested bytes, so it continues behind them however much sub
    // reads. Whatever sub held before is overwritten, which is why callers pass in an empty
    // placeholder.
    std::string_view s;
    if (!Len(s)) return false;
    // The limit bounds the recursion between ReadAnyValue and ReadArrayValue, where the input
    // decides how deep it goes.
    if (depth_ + 1 > wire::kMaxDepth) {
      err_.what = "nesting too deep";
      return false;
    }
    sub = Reader(reinterpret_cast<const uint8_t*>(s.data()), reinterpret_cast<const uint8_t*>(s.data() + s.size()),
                 depth_ + 1);
    return true;
  }
  // A sub-reader keeps its own error, so it has to be lifted level by level until it reaches the
  // reader Unmarshal asks. Returning false lets a caller fail and return in one statement.
  bool Fail(const Reader& sub) {
    err_.what = sub.err_.what;
    return false;
  }
  bool FailWith(std::string what) {
    err_.what = std::move(what);
    return false;
  }
  const std::string& Error() const { return err_.what; }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
  int depth_;
  wire::DecodeError err_;
};

// Field tables: number → (name, wire type).
struct FieldDef {
  uint32_t num;
  const char* name;
  uint32_t wt;
};

template <size_t N, typename R>
struct Fields {
  // Held by reference; the tables passed in are static, so they outlive this object.
  const std::array<FieldDef, N>& defs;
  R read;
  bool Known(uint32_t num, const char*& name, uint32_t& wt) const {
    for (const auto& d : defs) {
      if (d.num == num) {
        name = d.name;
        wt = d.wt;
        return true;
      }
    }
    return false;
  }
  bool Read(uint32_t num, Reader& r) { return read(num, r); }
};
template <size_t N, typename R>
Fields<N, R> MakeFields(const std::array<FieldDef, N>& defs, R read) {
  return Fields<N, R>{defs, std::move(read)};
}

bool ReadText(Reader& r, std::string& out) {
  std::string_view s;
  if (!r.Len(s)) return false;
  // Copies the text out of the buffer. A repeated field replaces what was read before.
  out.assign(s);
  return true;
}

// OTLP AnyValue, as far as metadata needs it: a string, an array of
// strings (other elements read as ""), or anything else (nullopt).
bool ReadAnyValue(Reader& r, bool& is_string, std::optional<std::vector<std::string>>& out);

bool ReadArrayValue(Reader& r, std::vector<std::string>& out) {
  static constexpr std::array<FieldDef, 1> kDefs{{{1, "values", wire::kLen}}};
  return r.Walk("ArrayValue", MakeFields(kDefs, [&](uint32_t, Reader& rr) {
                  Reader sub(nullptr, nullptr, 0);
                  if (!rr.Nested(sub)) return false;
                  bool is_string = false;
                  std::optional<std::vector<std::string>> v;
                  if (!ReadAnyValue(sub, is_string, v)) return rr.Fail(sub);
                  // An element that is no string still takes its place, so {"a", 7, "b"} reads as
                  // {"a", "", "b"}. A nested array also turns into "".
                  out.push_back(is_string && v ? (*v)[0] : std::string());
                  return true;
                }));
}

bool ReadAnyValue(Reader& r, bool& is_string, std::optional<std::vector<std::string>>& out) {
  // Every member of the one-of; only string (1) and array (5) map.
  static constexpr std::array<FieldDef, 7> kDefs{{{1, "string_value", wire::kLen},
                                                  {2, "bool_value", wire::kVarint},
                                                  {3, "int_value", wire::kVarint},
                                                  {4, "double_value", wire::kI64},
                                                  {5, "array_value", wire::kLen},
                                                  {6, "kvlist_value", wire::kLen},
                                                  {7, "bytes_value", wire::kLen}}};
  return r.Walk("AnyValue", MakeFields(kDefs, [&](uint32_t num, Reader& rr) {
                  // Clears the result before each member, so the last one on the wire decides: a
                  // string followed by an integer ends as nullopt.
                  is_string = false;
                  out.reset();
                  if (num == 1) {
                    std::string s;
                    if (!ReadText(rr, s)) return false;
                    // Set together with a vector of one element, which lets ReadArrayValue take
                    // element 0.
                    is_string = true;
                    out = std::vector<std::string>{std::move(s)};
                    return true;
                  }
                  if (num == 5) {
                    Reader sub(nullptr, nullptr, 0);
                    if (!rr.Nested(sub)) return false;
                    std::vector<std::string> arr;
                    if (!ReadArrayValue(sub, arr)) return rr.Fail(sub);
                    out = std::move(arr);
                    return true;
                  }
                  // The other members are read just to move past them, and out stays nullopt.
                  uint64_t v = 0;
                  std::string_view s;
                  if (num == 2 || num == 3) return rr.Varint(v);
                  if (num == 4) {
                    uint32_t a = 0;
                    // Two reads of four bytes step over the eight bytes of a double; && runs them
                    // in order and stops if the first fails.
                    return rr.Fixed32(a) && rr.Fixed32(a);
                  }
                  return rr.Len(s);
                }));
}

bool ReadKeyValue(Reader& r, KeyValue& kv) {
  static constexpr std::array<FieldDef, 2> kDefs{{{1, "key", wire::kLen}, {2, "value", wire::kLen}}};
  return r.Walk("KeyValue", MakeFields(kDefs, [&](uint32_t num, Reader& rr) {
                  if (num == 1) return ReadText(rr, kv.key);
                  Reader sub(nullptr, nullptr, 0);
                  if (!rr.Nested(sub)) return false;
                  // An AnyValue of length 0 has no members and never clears the result itself.
                  // Without this reset, a repeated value field could keep the values of the
                  // earlier one.
                  kv.values.reset();
                  if (!ReadAnyValue(sub, kv.is_string, kv.values)) return rr.Fail(sub);
                  return true;
                }));
}

bool ReadSpanContext(Reader& r, StoredSpanContext& sc) {
  static constexpr std::array<FieldDef, 5> kDefs{{{1, "TraceID", wire::kLen},
                                                  {2, "SpanID", wire::kLen},
                                                  {3, "TraceFlags", wire::kI32},
                                                  {4, "TraceState", wire::kLen},
                                                  {5, "Remote", wire::kVarint}}};
  return r.Walk(
      "SpanContext", MakeFields(kDefs, [&](uint32_t num, Reader& rr) {
        switch (num) {
          case 1:
          case 2: {
            std::string id;
            if (!ReadText(rr, id)) return false;
            const size_t want = num == 1 ? 16 : 8;
            // DecodeContext copies these ids into arrays of 16 and 8 bytes, so other lengths have
            // to be refused here. Empty is allowed and means a zero id.
            if (!id.empty() && id.size() != want) {
              return rr.FailWith(num == 1 ? "unmarshal: invalid TraceID length" : "unmarshal: invalid SpanID length");
            }
            (num == 1 ? sc.trace_id : sc.span_id) = std::move(id);
            return true;
          }
          // The flags arrive as four bytes; DecodeContext narrows them.
          case 3: return rr.Fixed32(sc.trace_flags);
          case 4: return ReadText(rr, sc.trace_state);
          default: {
            uint64_t v = 0;
            if (!rr.Varint(v)) return false;
            sc.remote = v != 0;
            return true;
          }
        }
      }));
}

template <typename A>
bool ReadPortAddr(Reader& r, A& a) {
  static constexpr std::array<FieldDef, 3> kDefs{
      {{1, "IP", wire::kLen}, {2, "Port", wire::kVarint}, {3, "Zone", wire::kLen}}};
  return r.Walk("Addr", MakeFields(kDefs, [&](uint32_t num, Reader& rr) {
                  if (num == 1) return ReadText(rr, a.ip);
                  if (num == 3) return ReadText(rr, a.zone);
                  uint64_t v = 0;
                  if (!rr.Varint(v)) return false;
                  // Undoes the cast to uint64_t made when the port was written.
                  a.port = static_cast<int64_t>(v);
                  return true;
                }));
}

bool ReadRequestContext(Reader& r, RequestContext& rc) {
  static constexpr std::array<FieldDef, 6> kDefs{{{1, "SpanContext", wire::kLen},
                                                  {2, "ClientMetadata", wire::kLen},
                                                  {3, "IP", wire::kLen},
                                                  {4, "TCP", wire::kLen},
                                                  {5, "UDP", wire::kLen},
                                                  {6, "Unix", wire::kLen}}};
  return r.Walk("RequestContext", MakeFields(kDefs, [&](uint32_t num, Reader& rr) {
                  // All six known fields are nested messages, so the sub-reader is opened once
                  // before the switch.
                  Reader sub(nullptr, nullptr, 0);
                  if (!rr.Nested(sub)) return false;
                  bool ok = true;
                  switch (num) {
                    case 1: {
                      StoredSpanContext sc;
                      ok = ReadSpanContext(sub, sc);
                      // Each part is read into a local and stored when complete. A second span
                      // context replaces the first, whereas metadata entries add up.
                      if (ok) rc.span_context = std::move(sc);
                      break;
                    }
                    case 2: {
                      KeyValue kv;
                      ok = ReadKeyValue(sub, kv);
                      if (ok) rc.client_metadata.push_back(std::move(kv));
                      break;
                    }
                    case 3: {
                      IPAddr a;
                      static constexpr std::array<FieldDef, 2> kIP{{{1, "IP", wire::kLen}, {2, "Zone", wire::kLen}}};
                      ok = sub.Walk("IPAddr", MakeFields(kIP, [&](uint32_t n, Reader& s) {
                                      return ReadText(s, n == 1 ? a.ip : a.zone);
                                    }));
                      // The four address fields share one variant, so if a record holds several,
                      // the last one read remains.
                      if (ok) rc.address = std::move(a);
                      break;
                    }
                    case 4: {
                      TCPAddr a;
                      ok = ReadPortAddr(sub, a);
                      if (ok) rc.address = std::move(a);
                      break;
                    }
                    case 5: {
                      UDPAddr a;
                      ok = ReadPortAddr(sub, a);
                      if (ok) rc.address = std::move(a);
                      break;
                    }
                    // Known lets through the numbers 1 to 6 and no others, so this case is field
                    // 6.
                    default: {
                      UnixAddr a;
                      static constexpr std::array<FieldDef, 2> kUnix{{{1, "Name", wire::kLen}, {2, "Net", wire::kLen}}};
                      ok = sub.Walk("UnixAddr", MakeFields(kUnix, [&](uint32_t n, Reader& s) {
                                      return ReadText(s, n == 1 ? a.name : a.net);
                                    }));
                      if (ok) rc.address = std::move(a);
                      break;
                    }
                  }
                  return ok ? true : rr.Fail(sub);
                }));
}

// ------------------------------------------------------- signal adapters

template <typename B>
struct SignalCodec;

// Each specialization supplies what Marshal and Unmarshal cannot know generically: the codec, the
// name of the data field for wire type errors, and the error text. The {} in kFailed takes the
// cause.
template <>
struct SignalCodec<tlog::Logs> {
  static constexpr const char* kData = "LogsData";
  static constexpr const char* kFailed = "failed to unmarshal logs request: {}";
  static std::vector<uint8_t> Encode(const tlog::Logs& b) { return tlog::ProtoMarshaler().MarshalLogs(b).value(); }
  static Result<tlog::Logs> Decode(std::span<const uint8_t> s) { return tlog::ProtoUnmarshaler().UnmarshalLogs(s); }
};
template <>
struct SignalCodec<tmetric::Metrics> {
  static constexpr const char* kData = "MetricsData";
  static constexpr const char* kFailed = "failed to unmarshal metrics request: {}";
  static std::vector<uint8_t> Encode(const tmetric::Metrics& b) {
    return tmetric::ProtoMarshaler().MarshalMetrics(b).value();
  }
  static Result<tmetric::Metrics> Decode(std::span<const uint8_t> s) {
    return tmetric::ProtoUnmarshaler().UnmarshalMetrics(s);
  }
};
template <>
struct SignalCodec<ttrace::Traces> {
  static constexpr const char* kData = "TracesData";
  static constexpr const char* kFailed = "failed to unmarshal traces request: {}";
  static std::vector<uint8_t> Encode(const ttrace::Traces& b) {
    return ttrace::ProtoMarshaler().MarshalTraces(b).value();
  }
  static Result<ttrace::Traces> Decode(std::span<const uint8_t> s) {
    return ttrace::ProtoUnmarshaler().UnmarshalTraces(s);
  }
};
template <>
struct SignalCodec<tprofile::Profiles> {
  static constexpr const char* kData = "ProfilesData";
  static constexpr const char* kFailed = "failed to unmarshal profiles request: {}";
  static std::vector<uint8_t> Encode(const tprofile::Profiles& b) {
    return tprofile::ProtoMarshaler().MarshalProfiles(b).value();
  }
  static Result<tprofile::Profiles> Decode(std::span<const uint8_t> s) {
    return tprofile::ProtoUnmarshaler().UnmarshalProfiles(s);
  }
};

template <typename B>
std::vector<uint8_t> Marshal(const Context& ctx, const B& batch, const Options& opts) {
  const RequestContext rc = EncodeContext(ctx, opts);
  const std::vector<uint8_t> data = SignalCodec<B>::Encode(batch);
  const size_t rcs = RequestContextSize(rc);
  // Five bytes are the version's tag and its four-byte value. With 10 bytes of data and an empty
  // context the total is 5 + 12 + 2 = 19.
  Writer w(5 + LenField(data.size()) + LenField(rcs));
  // The version has to come first, since Unmarshal looks for exactly these five bytes at the start
  // of the buffer.
  w.Byte(0x0D);
  w.Fixed32(1);
  w.Len(0x1A, data.size());
  w.Raw(data.data(), data.size());
  // Written even when the context is empty, as a field of length 0; it then reads back as a record
  // with nothing in it.
  w.Len(0x12, rcs);
  WriteRequestContext(w, rc);
  return w.Take();
}

template <typename B>
Result<Decoded<B>> Unmarshal(std::span<const uint8_t> buf) {
  // The size is tested first, so the reads after it stay inside the buffer. A buffer without this
  // header gets the sentinel error, while a fault further on gets the signal's "failed to
  // unmarshal" text.
  if (buf.size() < 5 || buf[0] != 0x0D || wire::LoadFixed32(buf.data() + 1) != 1) return ErrInvalidFormat();
  std::optional<RequestContext> rc;
  std::vector<uint8_t> data;  // every occurrence of the data field, in order
  static constexpr std::array<FieldDef, 3> kDefs{
      {{1, "FormatVersion", wire::kI32}, {2, "RequestContext", wire::kLen}, {3, SignalCodec<B>::kData, wire::kLen}}};
  // Starts at byte 0, so the walk meets the version again as field 1 and just steps over it.
  Reader r(buf.data(), buf.data() + buf.size(), 0);
  const bool ok = r.Walk("Request", MakeFields(kDefs, [&](uint32_t num, Reader& rr) {
                           if (num == 1) {
                             uint32_t v = 0;
                             return rr.Fixed32(v);
                           }
                           if (num == 3) {
                             std::string_view s;
                             if (!rr.Len(s)) return false;
                             // Protobuf merges messages whose encodings are joined end to end, so
                             // several data fields decode as one batch.
                             data.insert(data.end(), s.begin(), s.end());
                             return true;
                           }
                           Reader sub(nullptr, nullptr, 0);
                           if (!rr.Nested(sub)) return false;
                           RequestContext next;
                           if (!ReadRequestContext(sub, next)) return rr.Fail(sub);
                           // A later request context replaces the earlier one entirely; the two
                           // are not merged.
                           rc = std::move(next);
                           return true;
                         }));
  if (!ok) return Errorf(fmt::runtime(SignalCodec<B>::kFailed), Error::New(r.Error()));
  // If there was no data field, the codec gets zero bytes.
  Result<B> batch = SignalCodec<B>::Decode(data);
  if (!batch.ok()) return Errorf(fmt::runtime(SignalCodec<B>::kFailed), batch.error());
  return Decoded<B>{.ctx = DecodeContext(rc), .batch = std::move(batch).value()};
}

// ----------------------------------------------------------- trace state

bool IsLcAlpha(char c) { return c >= 'a' && c <= 'z'; }
bool IsKeyChar(char c) {
  return IsLcAlpha(c) || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '*' || c == '/';
}

// Accepts a simple key or the form tenant@system. The limits agree: 241 + 1 + 14 makes 256, the
// cap for a simple key.
bool ValidKey(std::string_view k) {
  if (k.empty()) return false;
  const size_t at = k.find('@');
  if (at == std::string_view::npos) {
    if (k.size() > 256 || !IsLcAlpha(k[0])) return false;
    for (char c : k) {
      if (!IsKeyChar(c)) return false;
    }
    return true;
  }
  const std::string_view tenant = k.substr(0, at);
  const std::string_view system = k.substr(at + 1);
  // A second '@' would end up in system, where IsKeyChar rejects it.
  if (tenant.empty() || tenant.size() > 241 || system.empty() || system.size() > 14) return false;
  // A tenant may begin with a digit, a simple key may not: "1a@b" is valid and "1a" is not.
  if (!IsLcAlpha(tenant[0]) && !(tenant[0] >= '0' && tenant[0] <= '9')) return false;
  if (!IsLcAlpha(system[0])) return false;
  for (char c : tenant) {
    if (!IsKeyChar(c)) return false;
  }
  for (char c : system) {
    if (!IsKeyChar(c)) return false;
  }
  return true;
}

bool ValidValue(std::string_view v) {
  if (v.empty() || v.size() > 256 || v.back() == ' ') return false;
  for (char c : v) {
    // Allows printable ASCII without the two separators. Bytes from 0x80 up fail whether char is
    // signed or not: they are then either negative or above 0x7E. A leading space is allowed, a
    // trailing one was refused above.
    if (c < 0x20 || c > 0x7E || c == ',' || c == '=') return false;
  }
  return true;
}

}  // namespace

// ------------------------------------------------------------- public

Context ContextWithSpanContext(const Context& ctx, SpanContext sc) { return ctx.WithValue(std::move(sc)); }

// EncodeContext takes a null result to mean that there is no span context.
const SpanContext* SpanContextFromContext(const Context& ctx) { return ctx.Value<SpanContext>(); }

// Checks a trace state and returns it in a uniform spelling: "a=1 , ,b=2" becomes "a=1,b=2". One
// bad member rejects the whole text with nullopt, whereas an empty text is valid and gives "".
std::optional<std::string> ParseTraceState(std::string_view text) {
  std::string out;
  std::set<std::string_view> keys;
  size_t members = 0;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    std::string_view m = text.substr(0, comma);
    // Without a further comma, comma + 1 would wrap to 0 and return the same text forever, so the
    // end is handled apart.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    while (!m.empty() && (m.front() == ' ' || m.front() == '\t')) m.remove_prefix(1);
    while (!m.empty() && (m.back() == ' ' || m.back() == '\t')) m.remove_suffix(1);
    // Empty members are passed over and do not count towards the limit.
    if (m.empty()) continue;
    const size_t eq = m.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = m.substr(0, eq);
    const std::string_view value = m.substr(eq + 1);
    // insert comes last, so a key is recorded only once it is known to be valid, and a duplicate
    // rejects the text. The set holds views into the caller's text, which stays in place while
    // text itself is shortened.
    if (!ValidKey(key) || !ValidValue(value) || !keys.insert(key).second) return std::nullopt;
    // The 32nd member is still accepted, the 33rd is not.
    if (++members > 32) return std::nullopt;
    if (!out.empty()) out += ',';
    out.append(m);
  }
  return out;
}

Error ErrInvalidFormat() {
  // Built once, on the first call; later calls return the same sentinel.
  static const Error kErr = Error::Sentinel("invalid request payload format");
  return kErr;
}

std::vector<uint8_t> MarshalLogs(const Context& ctx, const tlog::Logs& ld, const Options& opts) {
  return Marshal(ctx, ld, opts);
}
std::vector<uint8_t> MarshalMetrics(const Context& ctx, const tmetric::Metrics& md, const Options& opts) {
  return Marshal(ctx, md, opts);
}
std::vector<uint8_t> MarshalTraces(const Context& ctx, const ttrace::Traces& td, const Options& opts) {
  return Marshal(ctx, td, opts);
}
std::vector<uint8_t> MarshalProfiles(const Context& ctx, const tprofile::Profiles& pd, const Options& opts) {
  return Marshal(ctx, pd, opts);
}

Result<Decoded<tlog::Logs>> UnmarshalLogs(std::span<const uint8_t> buf) { return Unmarshal<tlog::Logs>(buf); }
Result<Decoded<tmetric::Metrics>> UnmarshalMetrics(std::span<const uint8_t> buf) {
  return Unmarshal<tmetric::Metrics>(buf);
}
Result<Decoded<ttrace::Traces>> UnmarshalTraces(std::span<const uint8_t> buf) { return Unmarshal<ttrace::Traces>(buf); }
Result<Decoded<tprofile::Profiles>> UnmarshalProfiles(std::span<const uint8_t> buf) {
  return Unmarshal<tprofile::Profiles>(buf);
}

}  // namespace quarnel::envelope
