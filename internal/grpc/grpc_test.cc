// The gRPC layer over in-memory streams: framing, trailers, metadata,
// dispatch, compression and limits. Status details are checked against
// libprotobuf's google.rpc.Status.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/configgrpc/compressor.h"
#include "google/rpc/status.pb.h"
#include "internal/base/misuse.h"
#include "internal/grpc/framing.h"
#include "internal/grpc/metadata.h"
#include "internal/grpc/otlp.h"
#include "internal/grpc/server.h"
#include "internal/grpc/status.h"
#include "internal/grpc/stream.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "tdata/tlog/tlogotlp/export.h"

namespace quarnel::grpc {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string Text(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

// Writes the prefix by hand, independent of MessagePrefix, so reader tests do not lean on the
// encoder. It also takes flags that EncodeMessage does not produce, such as 2. The shifts run 24,
// 16, 8, 0: a 6-byte message gets length bytes 0, 0, 0, 6.
std::vector<uint8_t> Frame(std::string_view msg, uint8_t flag = 0) {
  std::string out(5, '\0');
  out[0] = static_cast<char>(flag);
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<char>(msg.size() >> (24 - 8 * i));
  out.append(msg);
  return Bytes(out);
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The messages of a response body (uncompressed or gzip).
std::vector<std::string> Messages(const std::vector<uint8_t>& body, std::shared_ptr<configgrpc::Compressor> dec = {}) {
  BytesReader r(body);
  // The 1 GiB limit is far above the bodies used here, so a read in this helper does not fail on
  // size.
  MessageReader mr(r, {.decompressor = std::move(dec), .max_size = 1 << 30});
  std::vector<std::string> out;
  for (;;) {
    auto m = mr.Next();
    EXPECT_TRUE(m.ok()) << m.error().Message();
    // EXPECT_TRUE records a failure but does not return, so the loop must leave by itself. A
    // failed reader keeps answering with errors, and without this break the loop would not end.
    // The messages read so far are still returned.
    if (!m.ok() || !*m) break;
    out.push_back(Text(**m));
  }
  return out;
}

// --- statuses ---------------------------------------------------------------

TEST(StatusTest, DetailsEncodingMatchesLibprotobuf) {
  // The explicit length 3 keeps the leading zero byte; built from the bare literal, the string
  // would be empty. The second detail has an empty value, to show that the entry itself is not
  // dropped.
  Status st{Code::PermissionDenied,
            "denied: ümlaut",
            {{"type.googleapis.com/a.B", std::string("\x00\x01\xff", 3)}, {"t/c", ""}}};
  google::rpc::Status pb;
  ASSERT_TRUE(pb.ParseFromString(EncodeStatusProto(st)));
  EXPECT_EQ(pb.code(), 7);
  EXPECT_EQ(pb.message(), "denied: ümlaut");
  ASSERT_EQ(pb.details_size(), 2);
  EXPECT_EQ(pb.details(0).type_url(), "type.googleapis.com/a.B");
  EXPECT_EQ(pb.details(0).value(), std::string("\x00\x01\xff", 3));
  EXPECT_EQ(pb.details(1).type_url(), "t/c");

  // And back: libprotobuf's bytes decode to the same status.
  Status back;
  ASSERT_TRUE(DecodeStatusProto(pb.SerializeAsString(), back));
  EXPECT_EQ(back, st);

  // A code outside the table (negative int32) survives both ways.
  pb.set_code(-5);
  // Protobuf writes a negative int32 as a ten-byte varint, sign-extended to 64 bits, so the
  // decoder has to accept the full length and narrow the result to get -5 back.
  ASSERT_TRUE(DecodeStatusProto(pb.SerializeAsString(), back));
  EXPECT_EQ(static_cast<int32_t>(back.code), -5);
  ASSERT_TRUE(pb.ParseFromString(EncodeStatusProto(back)));
  EXPECT_EQ(pb.code(), -5);

  // Each input breaks off before the bytes it announces; in the first, a length of 5 is followed
  // by a single byte. None of the literals contains a zero byte, so they arrive whole.
  EXPECT_FALSE(DecodeStatusProto("\x1a\x05\x0a", back)) << "truncated detail";
  EXPECT_FALSE(DecodeStatusProto("\x08", back)) << "truncated varint";
  EXPECT_FALSE(DecodeStatusProto("\x12\x01", back)) << "message shorter than its length";
}

TEST(StatusTest, FromError) {
  Error top = StatusErrorOf(Status{Code::NotFound, "gone", {{"u", "v"}}});
  // The wrapped error must stay reachable behind the new text: the "wrapped" case below can take
  // NotFound and the details only from top, while its message is the complete outer text.
  Error wrapped = Errorf("lookup failed: {}", top);
  struct Case {
    const char* name;
    Error err;
    Status want;
  } cases[] = {
      {"none", Error(), {}},
      {"top", top, {Code::NotFound, "gone", {{"u", "v"}}}},
      {"wrapped keeps code and details, takes the whole text",
       wrapped,
       {Code::NotFound, "lookup failed: gone", {{"u", "v"}}}},
      {"canceled", Errorf("stopped: {}", Context::Canceled()), {Code::Canceled, "stopped: context canceled", {}}},
      {"deadline", Context::DeadlineExceeded(), {Code::DeadlineExceeded, "context deadline exceeded", {}}},
      {"plain", Error::New("boom"), {Code::Unknown, "boom", {}}},
  };
  for (const Case& c : cases) EXPECT_EQ(StatusFromError(c.err), c.want) << c.name;
  EXPECT_FALSE(StatusErrorOf(Code::OK, "ignored")) << "OK is no error";
  // The export handlers' status errors are the same type.
  EXPECT_EQ(tdata::otlp::GRPCCodeOf(wrapped), 5);
}

TEST(StatusTest, CodeFromHTTPStatus) {
  struct Case {
    int http;
    Code code;
  } cases[] = {{400, Code::Internal},      {401, Code::Unauthenticated}, {403, Code::PermissionDenied},
               {404, Code::Unimplemented}, {429, Code::Unavailable},     {502, Code::Unavailable},
               {503, Code::Unavailable},   {504, Code::Unavailable},     {500, Code::Unknown},
               {200, Code::Unknown}};
  // HTTP 200 maps to Unknown and not to OK, so a bare HTTP success is not taken for a successful
  // call. 500 gives Unknown as well.
  for (const Case& c : cases) EXPECT_EQ(CodeFromHTTPStatus(c.http), c.code) << c.http;
  EXPECT_EQ(CodeName(Code::ResourceExhausted), "RESOURCE_EXHAUSTED");
  // 16 is the highest code gRPC defines, so 17 has no name and falls back to its number.
  EXPECT_EQ(CodeName(static_cast<Code>(17)), "Code(17)");
}

TEST(StatusTest, GRPCMessageEncoding) {
  struct Case {
    std::string text, wire;
  } cases[] = {
      {"", ""},        {"plain text ~!", "plain text ~!"},     {"100%", "100%25"}, {"a\nb\tc", "a%0Ab%09c"},
      {"é", "%C3%A9"}, {std::string("\x7f\x00", 2), "%7F%00"},
  };
  // Each pair is checked in both directions. Escaping works on bytes, not characters: é is two
  // bytes in UTF-8 and becomes two escapes. Space and ~ pass unchanged, while 0x7f, control bytes
  // and the percent sign itself are escaped.
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeGRPCMessage(c.text), c.wire) << c.text;
    EXPECT_EQ(DecodeGRPCMessage(c.wire), c.text) << c.wire;
  }
  // Malformed escapes stay as they are.
  for (std::string_view w : {"%", "%4", "%zz", "50%-off", "%%41"}) {
    // In "%%41" the first percent sign is not followed by two hex digits and stays. Decoding
    // resumes at the very next character, where %41 is a valid escape for A, hence "%A". The other
    // inputs hold no valid escape and come back unchanged.
    std::string want = w == "%%41" ? "%A" : std::string(w);
    EXPECT_EQ(DecodeGRPCMessage(w), want) << w;
  }
}

// --- metadata ---------------------------------------------------------------

TEST(MetadataTest, Base64) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (size_t n = 0; n <= 6; ++n) {
    // Lengths 0 to 6 cover each remainder modulo 3, and with it each padding form. The slice ends
    // at byte 249: n = 2 takes bytes 248 and 249, so the input has high bits set.
    std::string in = all.substr(250 - n, n);
    std::string enc = Base64Encode(in);
    EXPECT_EQ(enc.size() % 4, 0u);
    EXPECT_EQ(Base64Decode(enc, kBinaryValueBase64), in) << n;
    // Without padding, find returns npos and substr keeps the whole text, so this also works for
    // lengths 0, 3 and 6.
    std::string unpadded = enc.substr(0, enc.find('='));
    EXPECT_EQ(Base64Decode(unpadded, kBinaryValueBase64), in) << "unpadded " << n;
  }
  EXPECT_EQ(Base64Encode("foob"), "Zm9vYg==");
  // Decoding is strict. Five characters leave one over, which carries 6 bits and cannot form a
  // byte. "Zm9vYh==" differs from the valid "Zm9vYg==" only in bits that padding leaves unused,
  // and those must be zero. The last two have data after the padding and characters of the URL
  // alphabet.
  for (std::string_view bad : {"Zm9vY", "Zm9v!", "Zm9vYh==", "Zg=a", "-_8="}) {
    EXPECT_EQ(Base64Decode(bad, kBinaryValueBase64), std::nullopt) << bad;
  }
}

TEST(MetadataTest, Timeout) {
  struct Case {
    const char* text;
    std::optional<std::chrono::nanoseconds> want;
  } cases[] = {
      {"1S", 1s},
      {"100m", 100ms},
      {"5u", 5us},
      {"7n", 7ns},
      {"2M", 2min},
      {"1H", 1h},
      {"99999999H", std::chrono::nanoseconds::max()},  // beyond the clock: saturates
      {"2562047H", std::chrono::hours(2562047)},
      {"00000001S", 1s},
      {"0n", 0ns},
      {"", std::nullopt},
      {"S", std::nullopt},
      {"123456789S", std::nullopt},
      {"10x", std::nullopt},
      {"-1S", std::nullopt},
      {"1.5S", std::nullopt},
      {"10s", std::nullopt},
  };
  // At most eight digits are allowed, so 99999999H parses and 123456789S does not. Units are
  // case-sensitive: M is minutes, m milliseconds, and a lowercase s is rejected. 2562047 is the
  // largest number of whole hours that 64-bit nanoseconds can hold, which is why 99999999H
  // saturates.
  for (const Case& c : cases) EXPECT_EQ(ParseTimeout(c.text), c.want) << c.text;

  // The values lie on both sides of the digit limit: 99999999ns still fits in nanoseconds, while
  // 100000000ns has nine digits and needs a coarser unit.
  for (std::chrono::nanoseconds d : std::vector<std::chrono::nanoseconds>{
           1ns, 1500ns, 100ms, 123456789012ns, 99999999ns, 100000000ns, std::chrono::hours(1000)}) {
    std::string enc = EncodeTimeout(d);
    auto back = ParseTimeout(enc);
    ASSERT_TRUE(back) << enc;
    EXPECT_GE(*back, d) << enc << " must not shorten the deadline";
    // Eight digits and the unit letter.
    EXPECT_LE(enc.size(), 9u) << enc;
  }
  EXPECT_EQ(EncodeTimeout(1500ns), "1500n");
  // In microseconds the value would still have nine digits (123456789), so milliseconds are used,
  // and 123456.789 is rounded up to 123457. Rounding down would let the deadline pass too early.
  EXPECT_EQ(EncodeTimeout(123456789012ns), "123457m");
}

TEST(MetadataTest, FromAndToHeaders) {
  HeaderList h{{":method", "POST"},
               {":path", "/a.B/C"},
               {":authority", "example.com:4317"},
               {"content-type", "application/grpc"},
               {"te", "trailers"},
               {"grpc-timeout", "1S"},
               {"grpc-encoding", "gzip"},
               {"x-tenant", "a"},
               {"x-tenant", "b"},
               {"trace-bin", Base64Encode(std::string("\x00\xff", 2))},
               {"multi-bin", "AQ==, Ag"}};
  Result<Metadata> md = MetadataFromHeaders(h);
  ASSERT_TRUE(md.ok()) << md.error().Message();
  // Of the pseudo-headers only :authority becomes metadata; content-type, te, grpc-timeout and
  // grpc-encoding belong to the protocol and are left out. Repeated fields collect in order. A
  // single -bin field may hold several values split by commas, each decoded by itself, with or
  // without padding.
  Metadata want{{":authority", {"example.com:4317"}},
                {"x-tenant", {"a", "b"}},
                {"trace-bin", {std::string("\x00\xff", 2)}},
                {"multi-bin", {"\x01", "\x02"}}};
  EXPECT_EQ(*md, want);

  Result<Metadata> bad = MetadataFromHeaders({{"key-bin", "not base64!"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Message(), HasSubstr("\"key-bin\""));

  HeaderList out;
  // HTTP/2 requires lowercase field names, so X-Up is lowered. Names owned by the protocol are
  // dropped; otherwise a handler's metadata could put a second grpc-status or content-type next to
  // the real one. Binary values go out padded.
  AppendMetadataHeaders({{"X-Up", {"v"}},
                         {"data-bin", {std::string("\xfb\xff", 2)}},
                         {":path", {"/x"}},
                         {"grpc-status", {"0"}},
                         {"te", {"x"}},
                         {"content-type", {"x"}}},
                        out);
  EXPECT_THAT(out, ElementsAre(HeaderField{"x-up", "v"}, HeaderField{"data-bin", "+/8="}));
}

// --- framing ----------------------------------------------------------------

TEST(FramingTest, ReaderErrors) {
  auto gzip = configgrpc::Compressors().Get("gzip");
  // The size cases show that the limit is applied to the announced length: "huge announcement" has
  // no payload at all, yet it is reported as too large and not as truncated.
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    std::shared_ptr<configgrpc::Compressor> dec;
    int64_t max;
    Code code;
    const char* text;
  } cases[] = {
      {"truncated prefix", {0, 0, 0}, nullptr, 100, Code::Internal, "request ended inside a message"},
      {"truncated payload", {0, 0, 0, 0, 9, 'a'}, nullptr, 100, Code::Internal, "request ended inside a message"},
      {"announced above the limit", Frame("abcdef"), nullptr, 5, Code::ResourceExhausted,
       "received message larger than max (6 vs. 5)"},
      {"huge announcement",
       {0, 0xff, 0xff, 0xff, 0xff},
       nullptr,
       kDefaultMaxRecvMsgSize,
       Code::ResourceExhausted,
       "received message larger than max (4294967295 vs. 4194304)"},
      {"bad flag", Frame("x", 2), nullptr, 100, Code::Internal, "invalid message flag 2"},
      {"compressed without encoding", Frame("x", 1), nullptr, 100, Code::Internal,
       "compressed message without a message encoding"},
      {"not gzip", Frame("plain", 1), gzip, 100, Code::Internal, "failed to decompress the message"},
  };
  for (Case& c : cases) {
    BytesReader r(c.body);
    MessageReader mr(r, {.decompressor = c.dec, .max_size = c.max});
    auto m = mr.Next();
    ASSERT_FALSE(m.ok()) << c.name;
    Status st = StatusFromError(m.error());
    EXPECT_EQ(st.code, c.code) << c.name;
    // A substring match, because a decompression failure goes on with the text of the decompressor
    // itself.
    EXPECT_THAT(st.message, HasSubstr(c.text)) << c.name;
    EXPECT_FALSE(mr.Next().ok()) << c.name << ": the reader stays failed";
  }
}

TEST(FramingTest, CompressedMessagesEveryEncoding) {
  configgrpc::RegisterDefaultCompressors();
  // Larger than the 16384-byte buffer Next decompresses into: 200000 bytes take at least 13 rounds
  // of that loop.
  std::string big(200000, 'q');
  for (const char* name : {"gzip", "zstd", "snappy"}) {
    auto c = configgrpc::Compressors().Get(name);
    ASSERT_NE(c, nullptr) << name;
    std::vector<uint8_t> body;
    // The empty message in the middle must come back as a message of its own and not be taken for
    // the end of the stream.
    for (std::string_view msg : {std::string_view("first"), std::string_view(), std::string_view(big)}) {
      auto f = EncodeMessage(Bytes(msg), c.get());
      ASSERT_TRUE(f.ok()) << name;
      EXPECT_EQ((*f)[0], 1) << name;
      body.insert(body.end(), f->begin(), f->end());
    }
    // An uncompressed frame may sit among compressed ones.
    auto plain = EncodeMessage(Bytes("raw"), nullptr);
    ASSERT_TRUE(plain.ok());
    body.insert(body.end(), plain->begin(), plain->end());
    // "raw" has flag 0, so Next returns its payload without using the decompressor it was given.
    EXPECT_THAT(Messages(body, c), ElementsAre("first", "", big, "raw")) << name;

    // The limit holds after decompression: 200000 bytes from a small frame.
    auto one = EncodeMessage(Bytes(big), c.get());
    ASSERT_TRUE(one.ok());
    // Makes sure that the frame itself passes the limit of 20000. The failure below can then only
    // come from the check made while decompressing, not from the one on the announced length.
    ASSERT_LT(one->size(), 20000u) << name;
    BytesReader r(*one);
    MessageReader mr(r, {.decompressor = c, .max_size = 20000});
    auto m = mr.Next();
    ASSERT_FALSE(m.ok()) << name;
    EXPECT_EQ(StatusFromError(m.error()).code, Code::ResourceExhausted) << name;
  }
}

// --- server -----------------------------------------------------------------

HeaderList Request(std::string path, HeaderList extra = {}) {
  // HTTPErrors overwrites entries 0 (:method) and 4 (content-type) by position, so a new field
  // must go behind them. Extra fields are appended last.
  HeaderList h{{":method", "POST"},
               {":scheme", "http"},
               {":path", std::move(path)},
               {":authority", "localhost:4317"},
               {"content-type", "application/grpc"},
               {"te", "trailers"}};
  h.insert(h.end(), extra.begin(), extra.end());
  return h;
}

// Runs calls against a demo service over in-memory streams. A test first changes opts_ if it needs
// to, then calls Build, then Call; Call dereferences server_, which is null before Build. The
// handlers capture the fixture and read fail_ when they run, so a test can set it between calls
// without building again.
class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    configgrpc::RegisterDefaultCompressors();
    opts_.compressors = LookupIn(configgrpc::Compressors());
  }

  // Builds the server from opts_ with a demo service.
  Server& Build() {
    // Replaces an earlier server, so a test can change opts_ and build a second time.
    server_ = std::make_unique<Server>(opts_);
    ServiceDesc d{.service_name = "demo.Echo", .methods = {}, .streams = {}};
    d.methods.push_back({"Say", [](const Context&, std::span<const uint8_t> req) -> Result<std::vector<uint8_t>> {
                           return std::vector<uint8_t>(req.begin(), req.end());
                         }});
    // Fail attaches header and trailer metadata before it returns fail_, which shows how metadata
    // travels with an error. The trailer value is given as raw bytes; the base64 form is left to
    // the layer.
    d.methods.push_back({"Fail", [this](const Context& ctx, std::span<const uint8_t>) -> Result<std::vector<uint8_t>> {
                           seen_ctx_ = ctx;
                           if (Error err = SetHeader(ctx, {{"h-key", {"hv"}}})) return err;
                           if (Error err = SetTrailer(ctx, {{"t-bin", {std::string("\x00\x01", 2)}}})) return err;
                           return fail_;
                         }});
    d.methods.push_back({"Look", [this](const Context& ctx, std::span<const uint8_t>) -> Result<std::vector<uint8_t>> {
                           seen_ctx_ = ctx;
                           return std::vector<uint8_t>{};
                         }});
    // Count sends the request text with 0, 1 and 2 appended, then returns fail_: an empty error
    // ends the call with success, a set one fails it after three messages are out. A failed send
    // leaves the loop at once.
    d.streams.push_back({.stream_name = "Count",
                         .handler = ServerStreamingHandler(
                             [this](const Context&, std::span<const uint8_t> req, ServerStream& out) -> Error {
                               for (int i = 0; i < 3; ++i) {
                                 std::string m = Text({req.begin(), req.end()}) + std::to_string(i);
                                 if (Error err = out.SendMsg(Bytes(m))) return err;
                               }
                               return fail_;
                             }),
                         .server_streams = true,
                         .client_streams = false});
    server_->RegisterService(std::move(d));
    return *server_;
  }

  MemoryStream Call(HeaderList headers, std::vector<uint8_t> body, Context ctx = Context::Background()) {
    MemoryStream s(std::move(headers), std::move(body), std::move(ctx));
    // The call is over when HandleStream returns, so the tests inspect the stream without waiting.
    server_->HandleStream(s);
    EXPECT_TRUE(s.Ended());
    return s;
  }

  ServerOptions opts_;
  std::unique_ptr<Server> server_;
  Error fail_;
  // Set by Fail and Look, and kept after the call so that a test can check the metadata, peer,
  // deadline and values the handler saw.
  std::optional<Context> seen_ctx_;
};

TEST_F(ServerTest, UnaryEcho) {
  Build();
  MemoryStream s = Call(Request("/demo.Echo/Say", {{"grpc-accept-encoding", "gzip"}}), Frame("hello"));
  ASSERT_FALSE(s.EndedWithHeaders());
  EXPECT_THAT(s.Headers(),
              ::testing::IsSupersetOf({HeaderField{":status", "200"}, HeaderField{"content-type", "application/grpc"},
                                       HeaderField{"grpc-accept-encoding", "gzip,snappy,zstd"}}));
  // HTTP/2 wants pseudo-headers ahead of regular fields. The superset match above ignores order,
  // so the position is checked separately.
  EXPECT_EQ(s.Headers().front(), (HeaderField{":status", "200"}));
  // The client offered gzip in grpc-accept-encoding, but that alone does not turn compression on;
  // the encoding of the request does, as CompressedCall shows.
  EXPECT_EQ(s.Find("grpc-encoding"), "") << "an uncompressed request gets an uncompressed answer";
  EXPECT_THAT(Messages(s.data()), ElementsAre("hello"));
  // An exact match: a successful call has no grpc-message field.
  EXPECT_THAT(s.Trailers(), ElementsAre(HeaderField{"grpc-status", "0"}));
}

TEST_F(ServerTest, TrailersOnlyAnswers) {
  Build();
  struct Case {
    const char* name;
    HeaderList headers;
    std::vector<uint8_t> body;
    Code code;
    const char* message;
  } cases[] = {
      {"unknown service", Request("/demo.Other/Say"), Frame("x"), Code::Unimplemented, "unknown service demo.Other"},
      {"unknown method", Request("/demo.Echo/Shout"), Frame("x"), Code::Unimplemented,
       "unknown method Shout for service demo.Echo"},
      {"malformed path", Request("demo.Echo/Say"), Frame("x"), Code::Unimplemented,
       "malformed method name: \"demo.Echo/Say\""},
      {"unknown encoding", Request("/demo.Echo/Say", {{"grpc-encoding", "br"}}), Frame("x", 1), Code::Unimplemented,
       "unsupported message encoding \"br\""},
      {"malformed timeout", Request("/demo.Echo/Say", {{"grpc-timeout", "soon"}}), Frame("x"), Code::Internal,
       "malformed grpc-timeout \"soon\""},
      {"malformed binary metadata", Request("/demo.Echo/Say", {{"k-bin", "%%%"}}), Frame("x"), Code::Internal,
       "malformed binary metadata \"k-bin\": \"%%%\""},
      {"expired deadline", Request("/demo.Echo/Say", {{"grpc-timeout", "0n"}}), Frame("x"), Code::DeadlineExceeded,
       "context deadline exceeded"},
      {"no message", Request("/demo.Echo/Say"), {}, Code::Internal, "the request has no message"},
      {"two messages", Request("/demo.Echo/Say"), Concat({Frame("a"), Frame("b")}), Code::Internal,
       "more than one request message for a unary method"},
      {"truncated message",
       Request("/demo.Echo/Say"),
       {0, 0, 0, 0, 4, 'a'},
       Code::Internal,
       "request ended inside a message"},
      {"too large", Request("/demo.Echo/Say"), Frame(std::string(kDefaultMaxRecvMsgSize + 1, 'x')),
       Code::ResourceExhausted, "received message larger than max (4194305 vs. 4194304)"},
  };
  // All these calls fail before anything is sent, so the status travels in the one header block
  // that also ends the stream. The HTTP status stays 200, as the failure belongs to the RPC and
  // not to HTTP. In "two messages" the first is valid, yet no data goes out: the server looks for
  // a second before it answers.
  for (Case& c : cases) {
    MemoryStream s = Call(c.headers, c.body);
    EXPECT_TRUE(s.EndedWithHeaders()) << c.name;
    EXPECT_TRUE(s.data().empty()) << c.name;
    EXPECT_EQ(s.Find(":status"), "200") << c.name;
    EXPECT_EQ(s.Find("content-type"), "application/grpc") << c.name;
    EXPECT_EQ(s.Find("grpc-status"), std::to_string(static_cast<int>(c.code))) << c.name;
    // The field is percent-encoded on the wire, so it is decoded before the comparison; the
    // message quoting "%%%" would not match otherwise.
    EXPECT_EQ(DecodeGRPCMessage(s.Find("grpc-message")), c.message) << c.name;
  }
}

TEST_F(ServerTest, HTTPErrors) {
  Build();
  HeaderList get = Request("/demo.Echo/Say");
  get[0].value = "GET";
  HeaderList json = Request("/demo.Echo/Say");
  json[4].value = "application/json";
  HeaderList prefix_only = Request("/demo.Echo/Say");
  // Starts with the served type but is no subtype of it, so a bare prefix comparison would wrongly
  // accept it. The "+proto" form further down must pass.
  prefix_only[4].value = "application/grpcx";
  struct Case {
    const char* name;
    HeaderList headers;
    std::string status;
  } cases[] = {{"method", get, "405"}, {"content type", json, "415"}, {"content type prefix", prefix_only, "415"}};
  for (Case& c : cases) {
    MemoryStream s = Call(c.headers, Frame("x"));
    EXPECT_TRUE(s.EndedWithHeaders()) << c.name;
    EXPECT_EQ(s.Find(":status"), c.status) << c.name;
    // The HTTP error also carries a gRPC status, 13 (Internal), for clients that look only there.
    EXPECT_EQ(s.Find("grpc-status"), "13") << c.name;
  }
  // Subtypes of the gRPC content type are served.
  HeaderList proto = Request("/demo.Echo/Say");
  proto[4].value = "application/grpc+proto";
  EXPECT_EQ(Call(proto, Frame("x")).Find("grpc-status"), "0");
}

TEST_F(ServerTest, StatusWithDetailsAndMetadata) {
  Build();
  // The inner status supplies code 9 and the detail, the outer error the text. Despite its
  // wording, "ignored" does appear in the message that is sent.
  fail_ = Errorf("while failing: {}", StatusErrorOf(Status{Code::FailedPrecondition, "ignored", {{"t/x", "v"}}}));
  // "AAE" comes in without padding and is accepted; the handler's trailer holds the same two bytes
  // and goes out padded, as "AAE=".
  MemoryStream s = Call(Request("/demo.Echo/Fail", {{"x-in", "1"}, {"d-bin", "AAE"}}), Frame("x"));
  ASSERT_TRUE(s.EndedWithHeaders()) << "nothing was sent before the error";
  EXPECT_EQ(s.Find("grpc-status"), "9");
  EXPECT_EQ(s.Find("grpc-message"), "while failing: ignored");
  EXPECT_EQ(s.Find("h-key"), "hv") << "header metadata joins a trailers-only answer";
  EXPECT_EQ(s.Find("t-bin"), "AAE=");
  google::rpc::Status pb;
  // This field holds the complete status message, so code and text are sent twice, and both copies
  // must agree.
  std::optional<std::string> raw = Base64Decode(s.Find("grpc-status-details-bin"), kBinaryValueBase64);
  ASSERT_TRUE(raw);
  ASSERT_TRUE(pb.ParseFromString(*raw));
  EXPECT_EQ(pb.code(), 9);
  EXPECT_EQ(pb.message(), "while failing: ignored");
  ASSERT_EQ(pb.details_size(), 1);
  EXPECT_EQ(pb.details(0).type_url(), "t/x");

  // The handler saw the metadata (binary decoded) and the peer.
  ASSERT_TRUE(seen_ctx_);
  const Metadata* md = IncomingMetadata(*seen_ctx_);
  ASSERT_NE(md, nullptr);
  EXPECT_EQ(md->at("x-in"), std::vector<std::string>{"1"});
  EXPECT_EQ(md->at("d-bin"), std::vector<std::string>{std::string("\x00\x01", 2)});
  EXPECT_EQ(md->at(":authority"), std::vector<std::string>{"localhost:4317"});
  ASSERT_NE(PeerFromContext(*seen_ctx_), nullptr);
  // The address comes from the stream, as no request header carries it.
  EXPECT_EQ(PeerFromContext(*seen_ctx_)->address, "127.0.0.1:40000");

  // A non-ASCII message is percent-encoded; a plain error answers Unknown.
  fail_ = Error::New("kaputt: ü 100%");
  MemoryStream u = Call(Request("/demo.Echo/Fail"), Frame("x"));
  EXPECT_EQ(u.Find("grpc-status"), "2");
  // The two bytes of ü and the percent sign are escaped, spaces are not.
  EXPECT_EQ(u.Find("grpc-message"), "kaputt: %C3%BC 100%25");
  EXPECT_EQ(u.Find("grpc-status-details-bin"), "");
}

TEST_F(ServerTest, DeadlineFromTimeout) {
  Build();
  auto before = Context::Clock::now();
  MemoryStream s = Call(Request("/demo.Echo/Look", {{"grpc-timeout", "5M"}}), Frame("x"));
  EXPECT_EQ(s.Find("grpc-status"), "0");
  ASSERT_TRUE(seen_ctx_ && seen_ctx_->Deadline());
  // The server adds the timeout to its own clock at some moment during the call. That moment lies
  // between the two clock readings, so the deadline must lie between them plus five minutes,
  // however slow the machine is.
  EXPECT_GE(*seen_ctx_->Deadline(), before + 5min);
  EXPECT_LE(*seen_ctx_->Deadline(), Context::Clock::now() + 5min);

  // The stream's own cancellation reaches the call.
  auto [ctx, cancel] = Context::Background().WithCancel();
  // Cancelled before the call starts, so a valid request to a working method still ends with 1
  // (Canceled).
  cancel();
  MemoryStream c = Call(Request("/demo.Echo/Say"), Frame("x"), ctx);
  EXPECT_EQ(c.Find("grpc-status"), "1");
}

TEST_F(ServerTest, CompressedCall) {
  Build();
  for (const char* name : {"gzip", "zstd", "snappy"}) {
    auto c = configgrpc::Compressors().Get(name);
    auto f = EncodeMessage(Bytes("squeeze me"), c.get());
    ASSERT_TRUE(f.ok());
    MemoryStream s = Call(Request("/demo.Echo/Say", {{"grpc-encoding", name}}), *f);
    EXPECT_EQ(s.Find("grpc-status"), "0") << name << ": " << s.Find("grpc-message");
    EXPECT_EQ(s.Find("grpc-encoding"), name);
    ASSERT_FALSE(s.data().empty());
    // The first body byte is the flag of the first frame; the ASSERT before it keeps the index in
    // range.
    EXPECT_EQ(s.data()[0], 1) << name << ": the answer is compressed too";
    EXPECT_THAT(Messages(s.data(), c), ElementsAre("squeeze me")) << name;
  }
  // "identity" is no compression; a flagged frame with it fails.
  MemoryStream id = Call(Request("/demo.Echo/Say", {{"grpc-encoding", "identity"}}), Frame("x", 1));
  // With "identity" the reader gets no decompressor, and a frame flagged as compressed is then an
  // Internal error (13).
  EXPECT_EQ(id.Find("grpc-status"), "13");
}

TEST_F(ServerTest, MaxReceiveSize) {
  // Has to be set before Build, which passes opts_ to the server's constructor.
  opts_.max_recv_msg_size = 4;
  Build();
  // The limit is inclusive: four bytes pass with a maximum of 4, five end with 8
  // (ResourceExhausted).
  EXPECT_EQ(Call(Request("/demo.Echo/Say"), Frame("four")).Find("grpc-status"), "0");
  MemoryStream s = Call(Request("/demo.Echo/Say"), Frame("fives"));
  EXPECT_EQ(s.Find("grpc-status"), "8");
  EXPECT_EQ(s.Find("grpc-message"), "received message larger than max (5 vs. 4)");
}

TEST_F(ServerTest, InterceptorsRunInOrder) {
  std::vector<std::string> trace;
  auto tag = [&trace](std::string name) {
    // The name is captured by value because the parameter is gone once tag returns. The trace is
    // captured by reference, so it has to outlive the calls.
    return [&trace, name](const Context& ctx, std::span<const uint8_t> req, const UnaryServerInfo& info,
                          const UnaryHandler& next) -> Result<std::vector<uint8_t>> {
      trace.push_back(name + " " + info.full_method);
      // Returns without calling next, which ends the chain here: neither later interceptors nor
      // the handler run.
      if (name == "stop") return StatusErrorOf(Code::PermissionDenied, "stopped");
      Result<std::vector<uint8_t>> r = next(ctx.WithValue(name), req);
      trace.push_back(name + " done");
      return r;
    };
  };
  opts_.unary_interceptors = {tag("outer"), tag("inner")};
  Build();
  MemoryStream s = Call(Request("/demo.Echo/Look"), Frame("x"));
  EXPECT_EQ(s.Find("grpc-status"), "0");
  EXPECT_THAT(trace, ElementsAre("outer /demo.Echo/Look", "inner /demo.Echo/Look", "inner done", "outer done"));
  ASSERT_TRUE(seen_ctx_);
  // Both interceptors store a std::string, and the lookup goes by type, so the value added last
  // hides the outer one.
  EXPECT_EQ(*seen_ctx_->Value<std::string>(), "inner") << "the handler gets the innermost context";

  trace.clear();
  opts_.unary_interceptors = {tag("outer"), tag("stop"), tag("never")};
  Build();
  MemoryStream st = Call(Request("/demo.Echo/Say"), Frame("x"));
  EXPECT_EQ(st.Find("grpc-status"), "7");
  // "never" leaves no entry, while "outer done" is still there: the outer interceptor gets the
  // refusal as an ordinary result from next and runs to its end.
  EXPECT_THAT(trace, ElementsAre("outer /demo.Echo/Say", "stop /demo.Echo/Say", "outer done"));
}

TEST_F(ServerTest, ServerStreaming) {
  std::vector<std::string> trace;
  opts_.stream_interceptors = {[&trace](ServerStream& s, const StreamServerInfo& info, const StreamHandler& next) {
    trace.push_back(info.full_method + (info.is_server_stream ? " server" : "") +
                    (info.is_client_stream ? " client" : ""));
    return next(s);
  }};
  Build();
  MemoryStream s = Call(Request("/demo.Echo/Count"), Frame("n"));
  EXPECT_THAT(Messages(s.data()), ElementsAre("n0", "n1", "n2"));
  EXPECT_THAT(s.Trailers(), ElementsAre(HeaderField{"grpc-status", "0"}));
  // A single entry for three messages: the interceptor wraps the whole call, not each send. The
  // flags it sees are those Count was registered with.
  EXPECT_THAT(trace, ElementsAre("/demo.Echo/Count server"));

  // An error after messages went out ends with trailers, keeping the data.
  fail_ = StatusErrorOf(Code::Aborted, "enough");
  MemoryStream f = Call(Request("/demo.Echo/Count"), Frame("m"));
  // The headers left with the first message, so the error can only be reported in trailers. The
  // three messages stay readable.
  EXPECT_FALSE(f.EndedWithHeaders());
  EXPECT_THAT(Messages(f.data()), ElementsAre("m0", "m1", "m2"));
  EXPECT_THAT(f.Trailers(), ElementsAre(HeaderField{"grpc-status", "10"}, HeaderField{"grpc-message", "enough"}));

  MemoryStream two = Call(Request("/demo.Echo/Count"), Concat({Frame("a"), Frame("b")}));
  // fail_ still holds Aborted (10) from the call above. The answer is 13 and no data went out, so
  // the second request message was rejected before the handler sent anything.
  EXPECT_EQ(two.Find("grpc-status"), "13");
  EXPECT_TRUE(two.data().empty());
}

// A transport whose sends fail: the server stops sending at the first
// failure and ends the call without touching the stream again.
class BrokenStream final : public Stream {
 public:
  explicit BrokenStream(HeaderList h, std::vector<uint8_t> body) : h_(std::move(h)), body_(std::move(body)) {}
  const HeaderList& RequestHeaders() const override { return h_; }
  Reader& RequestBody() override { return body_; }
  Error SendHeaders(const HeaderList&, bool) override { return Record("headers"); }
  Error SendData(std::span<const uint8_t>) override { return Record("data"); }
  Error SendTrailers(const HeaderList&) override { return Record("trailers"); }
  Context StreamContext() const override { return Context::Background(); }
  Peer RemotePeer() const override { return {}; }
  std::vector<std::string> calls;

 private:
  // Logs each send but fails only the data, so the headers succeed and the first message is where
  // the transport breaks.
  Error Record(std::string what) {
    calls.push_back(what);
    return what == "data" ? Error::New("connection reset") : Error();
  }
  HeaderList h_;
  BytesReader body_;
};

TEST_F(ServerTest, SendFailureEndsTheCall) {
  Build();
  BrokenStream s(Request("/demo.Echo/Count"), Frame("x"));
  server_->HandleStream(s);
  // Count would send three messages. One "data" entry and no "trailers" show that the failed send
  // ended both the handler's loop and the call.
  EXPECT_THAT(s.calls, ElementsAre("headers", "data"));
}

TEST_F(ServerTest, DuplicateServiceIsMisuse) {
  Build();
  try {
    // Build has already registered this name. The name alone causes the clash, even though this
    // service has no methods.
    server_->RegisterService({.service_name = "demo.Echo", .methods = {}, .streams = {}});
    FAIL() << "no exception";
  } catch (const MisuseError& e) {
    EXPECT_STREQ(e.what(), "gRPC service demo.Echo registered twice");
  }
}

// The OTLP export handlers served through the layer.
class LogsServer : public tlogotlp::UnimplementedGRPCServer {
 public:
  Error answer;
  std::string tenant;
  tlogotlp::ExportResult Export(const Context& ctx, const tlogotlp::ExportRequest& req) override {
    if (const Metadata* md = IncomingMetadata(ctx); md != nullptr && md->contains("x-tenant")) {
      tenant = md->at("x-tenant").front();
    }
    auto resp = tlogotlp::NewExportResponse();
    resp.PartialSuccess().SetRejectedLogRecords(req.Logs().LogRecordCount());
    return {resp, answer};
  }
};

TEST_F(ServerTest, ServesOTLPExportHandlers) {
  Build();
  auto logs = std::make_shared<LogsServer>();
  auto registry = std::make_shared<tdata::otlp::GRPCServiceRegistry>();
  tlogotlp::RegisterGRPCServer(*registry, logs);
  const std::string kService = "opentelemetry.proto.collector.logs.v1.LogsService";
  RegisterOTLPServices(*server_, registry, {kService});

  // Request and response go through libprotobuf's generated classes, which checks the handlers'
  // own encoding against a second implementation.
  opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest req;
  auto* sl = req.add_resource_logs()->add_scope_logs();
  sl->add_log_records()->mutable_body()->set_string_value("a");
  sl->add_log_records()->mutable_body()->set_string_value("b");
  MemoryStream s = Call(Request("/" + kService + "/Export", {{"x-tenant", "t1"}}), Frame(req.SerializeAsString()));
  EXPECT_EQ(s.Find("grpc-status"), "0") << s.Find("grpc-message");
  std::vector<std::string> msgs = Messages(s.data());
  ASSERT_EQ(msgs.size(), 1u);
  opentelemetry::proto::collector::logs::v1::ExportLogsServiceResponse resp;
  ASSERT_TRUE(resp.ParseFromString(msgs[0]));
  // The two records added above, counted by the handler.
  EXPECT_EQ(resp.partial_success().rejected_log_records(), 2);
  EXPECT_EQ(logs->tenant, "t1");

  // Takes effect without registering again, because the registry holds the same handler object. 14
  // is Unavailable.
  logs->answer = tdata::otlp::GRPCStatus(14, "pipeline busy");
  MemoryStream busy = Call(Request("/" + kService + "/Export"), Frame(req.SerializeAsString()));
  EXPECT_EQ(busy.Find("grpc-status"), "14");
  EXPECT_EQ(busy.Find("grpc-message"), "pipeline busy");

  // The frame is well formed but its payload is no valid request, so the error, 13, comes from
  // decoding the message and not from framing.
  MemoryStream garbage = Call(Request("/" + kService + "/Export"), Frame("\xff\xff"));
  EXPECT_EQ(garbage.Find("grpc-status"), "13");

  try {
    // An unknown service name is reported at registration, before any call could reach it.
    RegisterOTLPServices(*server_, registry, {"no.Such"});
    FAIL() << "no exception";
  } catch (const MisuseError& e) {
    EXPECT_STREQ(e.what(), "gRPC service no.Such is not in the registry");
  }
}

}  // namespace
}  // namespace quarnel::grpc
