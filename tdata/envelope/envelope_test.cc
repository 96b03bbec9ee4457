/*
 * Checks the bytes that the Marshal functions store for a telemetry batch plus its request
 * context, and what the Unmarshal functions give back from them. Some tests go through the writer
 * and compare the context or batch that returns; others assemble protobuf bytes by hand with Len,
 * Str and Cat, so the reader also meets input that the writer tests do not produce. In both cases
 * the layout is a five-byte version header, field 3 with the batch and field 2 with the request
 * context. Logs carry most of the cases, and the other signals get shorter checks.
 */
#include "tdata/envelope/envelope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "client/client.h"
#include "tdata/tlog/marshal.h"
#include "tdata/tmetric/marshal.h"
#include "tdata/tprofile/profiles.h"
#include "tdata/ttrace/traces.h"

namespace quarnel::envelope {
namespace {

using Bytes = std::vector<uint8_t>;

// Joins the parts in the order given, so the field order in a test's expression is the field order
// on the wire.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// One length-delimited field with a one-byte tag.
Bytes Len(uint8_t tag, const Bytes& payload) {
  // The length is written as a single byte, which is a valid varint only up to 127, so payloads
  // must stay below 128 bytes. A tag is the field number times 8 plus the wire type: 0x12 is field
  // 2, length-delimited. Len(0x0A, {10, 0, 0, 1}) gives 0A 04 0A 00 00 01.
  Bytes out{tag, static_cast<uint8_t>(payload.size())};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
// Takes the characters without a terminator: Str(0x0A, "n") is 0A 01 6E.
Bytes Str(uint8_t tag, std::string_view s) { return Len(tag, Bytes(s.begin(), s.end())); }

// Field 1 as a fixed32 (tag 0x0D) with the little-endian value 1.
// NonEnvelopeInputIsTheInvalidFormatError shows that a value of 2 here is refused.
const Bytes kHeader = {0x0D, 0x01, 0x00, 0x00, 0x00};
// An envelope of an empty logs batch around the given request context.
Bytes EnvelopeWith(const Bytes& request_context) { return Cat({kHeader, {0x1A, 0x00}, Len(0x12, request_context)}); }

// Both IDs are non-zero, which a span context needs to be stored at all. Trace state and the
// remote flag are left unset; the exact 44-byte layout below depends on that, so tests that want
// them set them on their own copy.
SpanContext ValidSpan() {
  SpanContext sc;
  sc.trace_id = tcommon::TraceID({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  sc.span_id = tcommon::SpanID({21, 22, 23, 24, 25, 26, 27, 28});
  sc.trace_flags = 1;
  return sc;
}

// Two records under one resource and one scope. RepeatedDataFieldsAccumulate relies on the count
// of two and on the encoding staying under 128 bytes, so longer texts or more records here can
// stop that test.
tlog::Logs SomeLogs() {
  tlog::Logs logs = tlog::NewLogs();
  auto rl = logs.ResourceLogs().AppendEmpty();
  rl.Resource().Attributes().PutStr("service.name", "checkout");
  auto recs = rl.ScopeLogs().AppendEmpty().LogRecords();
  recs.AppendEmpty().Body().SetStr("first");
  recs.AppendEmpty().Body().SetStr("second");
  return logs;
}

// Both length-delimited fields are written even when empty: 5 header bytes, then 1A 00 and 12 00,
// make 9. On the way back a missing span context or client shows as a null pointer, not as a
// zeroed value.
TEST(EnvelopeTest, EmptyBatchWithoutContextIsNineBytesAndReadsBackEmpty) {
  const Bytes b = MarshalLogs(Context::Background(), tlog::NewLogs());
  EXPECT_EQ(b, (Bytes{0x0D, 0x01, 0x00, 0x00, 0x00, 0x1A, 0x00, 0x12, 0x00}));
  auto back = UnmarshalLogs(b);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->batch.LogRecordCount(), 0);
  EXPECT_EQ(back->batch.ResourceLogs().Len(), 0);
  EXPECT_EQ(SpanContextFromContext(back->ctx), nullptr);
  EXPECT_EQ(back->ctx.Value<client::Info>(), nullptr);
}

// Inside the span context the flags (field 3) come first, then the span ID (2), then the trace ID
// (1). The lengths follow from that: 5 bytes of flags, 2 + 8 of span ID and 2 + 16 of trace ID are
// 33 (0x21), and its own tag and length make 35 (0x23). With 5 header bytes, 2 for the empty batch
// and 2 for the context's tag and length, the total is 44.
TEST(EnvelopeTest, SpanContextIsStoredInDescendingFieldOrder) {
  const SpanContext sc = ValidSpan();
  const Bytes b = MarshalLogs(ContextWithSpanContext(Context::Background(), sc), tlog::NewLogs());
  const Bytes want = Cat({kHeader,
                          {0x1A, 0x00, 0x12, 0x23, 0x0A, 0x21, 0x1D, 0x01, 0x00, 0x00, 0x00, 0x12, 0x08},
                          Bytes(sc.span_id.Bytes().begin(), sc.span_id.Bytes().end()),
                          {0x0A, 0x10},
                          Bytes(sc.trace_id.Bytes().begin(), sc.trace_id.Bytes().end())});
  ASSERT_EQ(b.size(), 44U);
  EXPECT_EQ(b, want);
  auto back = UnmarshalLogs(b);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  ASSERT_NE(SpanContextFromContext(back->ctx), nullptr);
  EXPECT_EQ(*SpanContextFromContext(back->ctx), sc);
}

// One zero ID is enough to drop the whole span context. Trace state and the remote flag are set so
// that the test also shows they do not keep it alive.
TEST(EnvelopeTest, SpanContextWithAZeroIdIsNotStored) {
  for (bool zero_trace : {true, false}) {
    SpanContext sc = ValidSpan();
    sc.trace_state = "a=1";
    sc.remote = true;
    if (zero_trace) {
      sc.trace_id = tcommon::TraceID();
    } else {
      sc.span_id = tcommon::SpanID();
    }
    auto back = UnmarshalLogs(MarshalLogs(ContextWithSpanContext(Context::Background(), sc), tlog::NewLogs()));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(SpanContextFromContext(back->ctx), nullptr) << zero_trace;
  }
}

TEST(EnvelopeTest, FullContextAndBatchRoundTrip) {
  SpanContext sc = ValidSpan();
  sc.trace_state = "vendor=x, other@sys=y";
  sc.remote = true;
  sc.trace_flags = 3;
  Context ctx = ContextWithSpanContext(Context::Background(), sc);
  // Stands for authentication data on the incoming request. It is non-null going in, so the null
  // auth checked after reading shows that the envelope does not carry it.
  struct FakeAuth : client::AuthData {
    std::optional<Plain> GetAttribute(std::string_view) const override { return std::nullopt; }
    std::vector<std::string> GetAttributeNames() const override { return {"secret"}; }
  };
  ctx = client::NewContext(
      ctx, client::Info{.addr = client::Addr{.network = "tcp", .address = "[fe80::1%eth0]:4317"},
                        .auth = std::make_shared<FakeAuth>(),
                        .metadata = client::NewMetadata({{"X-Tenant", {"a"}}, {"multi", {"1", "2"}}, {"none", {}}})});
  const tlog::Logs logs = SomeLogs();
  // Key names match without regard to case in either direction: "x-tenant" picks "X-Tenant", and
  // "Multi" picks "multi".
  auto back = UnmarshalLogs(MarshalLogs(ctx, logs, {.metadata_keys = {"x-tenant", "Multi", "none"}}));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  // The batches are compared by their protobuf encoding, which covers the resource, scope and
  // record content in one check.
  EXPECT_EQ(tlog::ProtoMarshaler().MarshalLogs(back->batch).value(), tlog::ProtoMarshaler().MarshalLogs(logs).value());
  ASSERT_NE(SpanContextFromContext(back->ctx), nullptr);
  sc.trace_state = "vendor=x,other@sys=y";  // canonical form
  EXPECT_EQ(*SpanContextFromContext(back->ctx), sc);
  const client::Info info = client::FromContext(back->ctx);
  EXPECT_EQ(info.metadata.Get("x-tenant"), std::vector<std::string>{"a"});
  EXPECT_EQ(info.metadata.Get("multi"), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(info.metadata.Get("none").empty());
  const auto keys = info.metadata.Keys();
  // Three keys, so "none" survives as a key with an empty value list instead of vanishing.
  EXPECT_EQ(keys.size(), 3U);
  EXPECT_EQ(info.auth, nullptr);
  ASSERT_TRUE(info.addr.has_value());
  EXPECT_EQ(*info.addr, (client::Addr{.network = "tcp", .address = "[fe80::1%eth0]:4317"}));
}

// Compares uint8_t with char after integer promotion, so needles should be plain ASCII: where char
// is signed, a byte above 0x7F would not compare equal to itself.
bool Contains(const Bytes& haystack, std::string_view needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Only the named metadata keys are stored, and never a credential header.
TEST(EnvelopeTest, StoresOnlyTheNamedMetadataKeysAndNoCredentials) {
  // All four credential values contain "secret", so one byte search finds a leak from any of them,
  // whatever its key.
  const Context ctx = client::NewContext(
      Context::Background(),
      client::Info{.addr = client::Addr{.network = "tcp", .address = "10.0.0.1:4318"},
                   .auth = nullptr,
                   .metadata = client::NewMetadata({{"Authorization", {"Bearer secret-token"}},
                                                    {"cookie", {"session=secret-cookie"}},
                                                    {"Proxy-Authorization", {"Basic secret-proxy"}},
                                                    {"Set-Cookie", {"id=secret-set"}},
                                                    {"X-Tenant", {"acme"}},
                                                    {"x-other", {"unlisted-value"}}})});
  struct Case {
    std::string name;
    std::vector<std::string> keys;
    // Expected metadata after reading, with keys in lower case as the reader returns them.
    std::map<std::string, std::vector<std::string>> want;
  };
  const Case cases[] = {
      {"no keys named: no metadata", {}, {}},
      {"a named key in any case", {"x-TENANT"}, {{"x-tenant", {"acme"}}}},
      {"credential headers named too are still left out",
       {"x-tenant", "AUTHORIZATION", "Cookie", "proxy-authorization", "set-cookie"},
       {{"x-tenant", {"acme"}}}},
      {"a named key the request lacks", {"x-absent", "x-other"}, {{"x-other", {"unlisted-value"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes b = MarshalLogs(ctx, SomeLogs(), {.metadata_keys = c.keys});
    // Searches the stored bytes and not just the decoded result, since a credential could be in
    // the envelope without the reader showing it.
    for (const char* secret : {"secret", "Bearer", "session="}) EXPECT_FALSE(Contains(b, secret)) << secret;
    // Also proves that Contains finds a metadata value when one is stored, so the negative checks
    // above mean something.
    EXPECT_EQ(Contains(b, "unlisted-value"), c.want.contains("x-other"));
    auto back = UnmarshalLogs(b);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    const client::Info info = client::FromContext(back->ctx);
    // Collected into a map, so the order in which Keys() lists them does not matter.
    std::map<std::string, std::vector<std::string>> got;
    for (const auto& key : info.metadata.Keys()) got[key] = info.metadata.Get(key);
    EXPECT_EQ(got, c.want);
    ASSERT_TRUE(info.addr.has_value());  // the address is kept whatever the keys
    EXPECT_EQ(info.addr->address, "10.0.0.1:4318");
  }
  // The other signals share the writer.
  const Options keys{.metadata_keys = {"x-tenant", "authorization"}};
  // The batches are empty, so "acme" can come only from the request context.
  for (const Bytes& b :
       {MarshalMetrics(ctx, tmetric::NewMetrics(), keys), MarshalTraces(ctx, ttrace::NewTraces(), keys),
        MarshalProfiles(ctx, tprofile::NewProfiles(), keys)}) {
    EXPECT_FALSE(Contains(b, "secret"));
    EXPECT_TRUE(Contains(b, "acme"));
  }
}

// An envelope stored before the writer left keys out still reads back with
// every entry it holds.
TEST(EnvelopeTest, OlderEnvelopesWithMoreKeysReadBackWhole) {
  // One metadata entry: field 2 of the request context, holding the key as field 1 and, as field
  // 2, a value whose own field 1 is a string. For "x-tenant" and "acme" that is 10 + 8 = 18 bytes
  // of content, 20 with tag and length.
  auto entry = [](std::string_view key, std::string_view value) {
    return Len(0x12, Cat({Str(0x0A, key), Len(0x12, Str(0x0A, value))}));
  };
  // The key selection belongs to the writer. The reader applies no such filter, so "authorization"
  // comes back here although MarshalLogs would leave it out.
  auto back = UnmarshalLogs(EnvelopeWith(Cat({entry("x-tenant", "acme"), entry("authorization", "Bearer t")})));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  const client::Info info = client::FromContext(back->ctx);
  EXPECT_EQ(info.metadata.Keys().size(), 2U);
  EXPECT_EQ(info.metadata.Get("x-tenant"), std::vector<std::string>{"acme"});
  EXPECT_EQ(info.metadata.Get("authorization"), std::vector<std::string>{"Bearer t"});
}

TEST(EnvelopeTest, ClientAddressesOfEachKindRoundTrip) {
  const std::vector<client::Addr> addrs = {
      {.network = "tcp", .address = "127.0.0.1:4318"},
      {.network = "udp", .address = "[::1]:53"},
      {.network = "unix", .address = "/run/agent.sock"},
      {.network = "ip", .address = "10.0.0.7"},
  };
  for (const auto& a : addrs) {
    Context ctx = client::NewContext(Context::Background(), client::Info{.addr = a, .auth = nullptr, .metadata = {}});
    auto back = UnmarshalLogs(MarshalLogs(ctx, tlog::NewLogs()));
    ASSERT_TRUE(back.ok());
    // Looks the value up by pointer, because a null result tells "no client information" apart
    // from an empty Info. Here the address alone, without metadata, is enough to bring an Info
    // back.
    const auto* info = back->ctx.Value<client::Info>();
    ASSERT_NE(info, nullptr) << a.address;
    ASSERT_TRUE(info->addr.has_value()) << a.address;
    EXPECT_EQ(*info->addr, a);
  }
  // A host name is not an address of the four kinds: nothing is stored, and
  // with no metadata either, no client information comes back at all.
  Context ctx = client::NewContext(
      Context::Background(),
      client::Info{
          .addr = client::Addr{.network = "tcp", .address = "example.com:80"}, .auth = nullptr, .metadata = {}});
  auto back = UnmarshalLogs(MarshalLogs(ctx, tlog::NewLogs()));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->ctx.Value<client::Info>(), nullptr);
}

// In order: no bytes, a header one byte short, bytes that open with tag 0x0A instead of the
// version field, and a version of 2. Such input gets one fixed error without a signal prefix,
// which callers can recognise with Is.
TEST(EnvelopeTest, NonEnvelopeInputIsTheInvalidFormatError) {
  const std::vector<Bytes> inputs = {
      {}, {0x0D, 0x01, 0x00, 0x00}, {0x0A, 0x02, 0x0A, 0x00}, {0x0D, 0x02, 0x00, 0x00, 0x00, 0x1A, 0x00}};
  for (const auto& in : inputs) {
    auto r = UnmarshalLogs(in);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Is(r.error(), ErrInvalidFormat())) << r.error().Message();
    EXPECT_EQ(r.error().Message(), "invalid request payload format");
  }
}

// Once the header is accepted, a decoding failure names the signal and the cause and is no longer
// ErrInvalidFormat. A caller that tries another format on ErrInvalidFormat would therefore not do
// so for a damaged envelope.
TEST(EnvelopeTest, DamagedEnvelopesAreReportedWithTheReason) {
  struct Case {
    const char* name;
    Bytes in;
    std::string want;
  };
  // Span context (field 1 of the request context) with a trace ID one byte short of 16. The
  // parentheses in Bytes(15, 7) matter: they make 15 bytes of value 7, where braces would make two
  // bytes.
  const Bytes trace15 = Len(0x0A, Len(0x0A, Bytes(15, 7)));
  // In the first case the header is good and field 1 turns up again at the end as a varint (0x08),
  // so the fields after the header are type-checked too. The tag 0x2D in the last case is field 5
  // with wire type 5, a fixed32.
  const std::vector<Case> cases = {
      {"version as varint", Cat({kHeader, {0x1A, 0x00, 0x12, 0x00, 0x08, 0x01}}),
       "failed to unmarshal logs request: proto: wrong wireType = 0 for field FormatVersion"},
      {"trace ID of 15 bytes", EnvelopeWith(trace15),
       "failed to unmarshal logs request: unmarshal: invalid TraceID length"},
      {"span ID of 3 bytes", EnvelopeWith(Len(0x0A, Len(0x12, Bytes(3, 1)))),
       "failed to unmarshal logs request: unmarshal: invalid SpanID length"},
      {"remote as fixed32", EnvelopeWith(Len(0x0A, {0x2D, 1, 0, 0, 0})),
       "failed to unmarshal logs request: proto: wrong wireType = 5 for field Remote"},
  };
  for (const auto& c : cases) {
    auto r = UnmarshalLogs(c.in);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
    EXPECT_FALSE(Is(r.error(), ErrInvalidFormat())) << c.name;
  }
  // Input that ends inside a field.
  auto r = UnmarshalMetrics(Cat({kHeader, {0x1A, 0x05, 0x0A}}));
  // Field 3 announces 5 bytes and 1 follows. Only the prefix is compared, which shows that the
  // error names the signal that was asked for.
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Message().starts_with("failed to unmarshal metrics request: ")) << r.error().Message();
}

TEST(EnvelopeTest, ReaderMapsWhatItCanAndSkipsTheRest) {
  // Metadata: an integer value (skipped), an array of a string and an
  // integer (the integer reads as ""), an upper-case key (lower-cased).
  const Bytes int_entry = Cat({Str(0x0A, "n"), Len(0x12, {0x18, 0x05})});
  const Bytes arr_entry = Cat(
      {Str(0x0A, "Mixed"), Len(0x12, Len(0x2A, Cat({Len(0x0A, Str(0x0A, "s")), Len(0x0A, {0x18, 0x07})})))});
  // Span context: flags 0x1FF, a repeated trace-state key, an unknown field 9.
  const Bytes span = Cat({Bytes{0x48, 0x01}, Str(0x22, "a=1,a=2"), Bytes{0x1D, 0xFF, 0x01, 0x00, 0x00},
                          Len(0x12, Bytes(8, 2)), Len(0x0A, Bytes(16, 3))});
  // Both an IP and a TCP member: the last one wins. An unknown field 15.
  const Bytes tcp = Cat({Bytes{0x10, 0x50}, Len(0x0A, {127, 0, 0, 1})});
  // The parts add up to 104 bytes, which still fits the one-byte length that EnvelopeWith writes;
  // up to 23 more can be added.
  const Bytes rc = Cat({Len(0x1A, Len(0x0A, {10, 0, 0, 1})), Len(0x22, tcp), Str(0x7A, "ignored"), Len(0x12, int_entry),
                        Len(0x12, arr_entry), Len(0x0A, span)});
  auto back = UnmarshalLogs(EnvelopeWith(rc));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  const SpanContext* sc = SpanContextFromContext(back->ctx);
  ASSERT_NE(sc, nullptr);
  // Flags keep the low eight bits: 0x1FF reads as 0xFF.
  EXPECT_EQ(sc->trace_flags, 0xFF);
  // The repeated key makes the whole trace state invalid, so it is dropped, while the IDs and
  // flags of the same span context are kept.
  EXPECT_EQ(sc->trace_state, "");
  EXPECT_FALSE(sc->remote);
  const client::Info info = client::FromContext(back->ctx);
  // The integer entry "n" leaves no key behind, not even one with an empty list.
  EXPECT_EQ(info.metadata.Keys(), std::vector<std::string>{"mixed"});
  EXPECT_EQ(info.metadata.Get("mixed"), (std::vector<std::string>{"s", ""}));
  ASSERT_TRUE(info.addr.has_value());
  EXPECT_EQ(*info.addr, (client::Addr{.network = "tcp", .address = "127.0.0.1:80"}));
}

TEST(EnvelopeTest, RepeatedDataFieldsAccumulate) {
  const Bytes one = tlog::ProtoMarshaler().MarshalLogs(SomeLogs()).value();
  const Bytes in = Cat({kHeader, Len(0x1A, one), Len(0x1A, one), {0x12, 0x00}});
  // Len can write only a one-byte length, so this stops the test before it decodes bytes that
  // would no longer be well formed.
  ASSERT_LT(one.size(), 128U);
  auto back = UnmarshalLogs(in);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  // Two occurrences of field 3 with two records apiece: the second is appended and does not
  // replace the first.
  EXPECT_EQ(back->batch.LogRecordCount(), 4);
}

// An empty optional means the text is invalid, while "" is a valid empty state. Blanks around
// members are trimmed and empty members skipped, but a repeated key, an upper-case key, an empty
// value, a member without "=" or a second "=" in a value rejects the whole text.
TEST(EnvelopeTest, TraceStateParsing) {
  const std::map<std::string, std::optional<std::string>> cases = {
      {"", ""},
      {"a=1", "a=1"},
      {" a=1 ,, b@c=2\t", "a=1,b@c=2"},
      {"a=1,a=2", std::nullopt},
      {"A=1", std::nullopt},
      {"a=", std::nullopt},
      {"a=x,y", std::nullopt},
      {"a=b=c", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ParseTraceState(in), want) << in;
  std::string many;
  // Builds k0=v to k32=v: 33 distinct and well-formed members, so the count is the reason for the
  // refusal. W3C Trace Context allows 32.
  for (int i = 0; i < 33; ++i) many += (i ? "," : "") + std::string("k") + std::to_string(i) + "=v";
  EXPECT_EQ(ParseTraceState(many), std::nullopt);
}

// Uses one integer sum point, so the comparison covers a metric with actual data and not just an
// empty batch.
TEST(EnvelopeTest, MetricsBatchRoundTrips) {
  tmetric::Metrics md = tmetric::NewMetrics();
  auto m = md.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty().Metrics().AppendEmpty();
  m.SetName("requests");
  m.SetEmptySum().DataPoints().AppendEmpty().SetIntValue(7);
  auto back = UnmarshalMetrics(MarshalMetrics(Context::Background(), md));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(tmetric::ProtoMarshaler().MarshalMetrics(back->batch).value(),
            tmetric::ProtoMarshaler().MarshalMetrics(md).value());
}

}  // namespace
}  // namespace quarnel::envelope
