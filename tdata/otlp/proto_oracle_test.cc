// The protobuf codec against libprotobuf: random requests of every signal
// encoded by one side are read by the other into equal messages, and bytes
// in any legal form re-encode to libprotobuf's canonical bytes.

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/profiles/v1development/profiles_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "tdata/internal/pool.h"
#include "tdata/internal/test_support.h"
#include "tdata/otlp/codec.h"
#include "tdata/otlp/codec_test_support.h"
#include "tdata/otlp/wire.h"

namespace quarnel::tdata::otlp {
namespace {

using google::protobuf::util::MessageDifferencer;
using testing::AltEncoding;
using testing::AsString;

namespace collogs = opentelemetry::proto::collector::logs::v1;
namespace coltrace = opentelemetry::proto::collector::trace::v1;
namespace colmetrics = opentelemetry::proto::collector::metrics::v1;
namespace colprofiles = opentelemetry::proto::collector::profiles::v1development;

// Decodes as a batch is decoded: into records, lists and texts on `arena`
// (declared before the record, so that it outlives it).
template <class Rec>
std::unique_ptr<Rec> DecodeOnto(Arena& arena, const std::string& bytes) {
  auto rec = std::make_unique<Rec>();
  Error e = UnmarshalProto(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), *rec, arena);
  EXPECT_FALSE(e) << e.Message();
  return rec;
}

template <class Rec>
std::unique_ptr<Rec> Decode(const std::string& bytes, Error* err = nullptr) {
  auto rec = std::make_unique<Rec>();
  Error e = UnmarshalProto(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), *rec);
  if (err != nullptr) {
    *err = e;
  } else {
    EXPECT_FALSE(e) << e.Message();
  }
  return rec;
}

// One random message of type Msg through both codecs, in every wire form.
template <class Rec, class Msg>
void CheckRoundTrips(uint64_t seed) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  Msg msg;
  testing::FillRandom(&msg, rng);
  testing::DropEmptyEmbedded(&msg);
  const std::string canonical = msg.SerializeAsString();

  // libprotobuf -> ours -> bytes: identical to libprotobuf's own.
  auto rec = Decode<Rec>(canonical);
  std::vector<uint8_t> ours = MarshalProto(*rec);
  EXPECT_EQ(SizeProto(*rec), ours.size());
  ASSERT_EQ(AsString(ours), canonical);

  // ours -> libprotobuf: an equal message.
  Msg back;
  ASSERT_TRUE(back.ParseFromArray(ours.data(), static_cast<int>(ours.size())));
  EXPECT_TRUE(MessageDifferencer::Equals(msg, back));

  // Other legal forms of the same message read the same.
  for (AltEncoding how : {AltEncoding{true, false, false}, AltEncoding{false, true, false},
                          AltEncoding{false, false, true}, AltEncoding{true, true, false}}) {
    std::string alt = testing::SerializeAlt(msg, how);
    Msg check;
    ASSERT_TRUE(check.ParseFromString(alt));  // the oracle agrees it is the same message
    ASSERT_TRUE(MessageDifferencer::Equals(msg, check));
    auto rec2 = Decode<Rec>(alt);
    EXPECT_EQ(AsString(MarshalProto(*rec2)), canonical)
        << "unpacked=" << how.unpacked << " reverse=" << how.reverse << " split=" << how.split_packed;
    Arena arena;
    auto on_arena = DecodeOnto<Rec>(arena, alt);
    EXPECT_EQ(AsString(MarshalProto(*on_arena)), canonical)
        << "on an arena: unpacked=" << how.unpacked << " reverse=" << how.reverse << " split=" << how.split_packed;
  }
  {
    Arena arena;
    auto on_arena = DecodeOnto<Rec>(arena, canonical);
    EXPECT_EQ(AsString(MarshalProto(*on_arena)), canonical) << "on an arena";
  }

  // Unknown fields (all wire types, groups included) are skipped.
  Msg with_unknown = msg;
  testing::AddUnknownFields(&with_unknown, rng);
  auto rec3 = Decode<Rec>(with_unknown.SerializeAsString());
  EXPECT_EQ(AsString(MarshalProto(*rec3)), canonical);
}

class ProtoOracle : public ::testing::TestWithParam<bool> {};

TEST_P(ProtoOracle, RandomLogsRequests) {
  ScopedPooling pooling(GetParam());
  for (uint64_t seed = 1; seed <= 150; ++seed) {
    CheckRoundTrips<ExportLogsServiceRequest, collogs::ExportLogsServiceRequest>(seed);
  }
}

TEST_P(ProtoOracle, RandomTracesRequests) {
  ScopedPooling pooling(GetParam());
  for (uint64_t seed = 1; seed <= 150; ++seed) {
    CheckRoundTrips<ExportTraceServiceRequest, coltrace::ExportTraceServiceRequest>(seed);
  }
}

TEST_P(ProtoOracle, RandomMetricsRequests) {
  ScopedPooling pooling(GetParam());
  for (uint64_t seed = 1; seed <= 150; ++seed) {
    CheckRoundTrips<ExportMetricsServiceRequest, colmetrics::ExportMetricsServiceRequest>(seed);
  }
}

TEST_P(ProtoOracle, RandomProfilesRequests) {
  ScopedPooling pooling(GetParam());
  for (uint64_t seed = 1; seed <= 150; ++seed) {
    CheckRoundTrips<ExportProfilesServiceRequest, colprofiles::ExportProfilesServiceRequest>(seed);
  }
}

TEST_P(ProtoOracle, RandomResponses) {
  ScopedPooling pooling(GetParam());
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    CheckRoundTrips<ExportLogsServiceResponse, collogs::ExportLogsServiceResponse>(seed);
    CheckRoundTrips<ExportTraceServiceResponse, coltrace::ExportTraceServiceResponse>(seed);
    CheckRoundTrips<ExportMetricsServiceResponse, colmetrics::ExportMetricsServiceResponse>(seed);
    CheckRoundTrips<ExportProfilesServiceResponse, colprofiles::ExportProfilesServiceResponse>(seed);
  }
}

INSTANTIATE_TEST_SUITE_P(Pooling, ProtoOracle, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

// The bytes of both encoders: to a new vector, and into a buffer of
// SizeProto bytes. The encoding in the encoder's own buffer, started at no
// size, the exact one, and one too small and too large, must give the
// vector's bytes.
template <class Rec>
std::pair<std::string, std::string> EncodeBoth(const Rec& rec) {
  const size_t size = SizeProto(rec);
  std::vector<uint8_t> exact(size);
  MarshalProto(rec, exact.data(), exact.size());
  std::string ours = AsString(MarshalProto(rec));
  for (size_t expected : {size_t{0}, size, size / 2, 2 * size + 1}) {
    const SharedBytes shared = MarshalProtoShared(rec, expected);
    EXPECT_TRUE(std::string(shared.begin(), shared.end()) == ours) << "started at " << expected << " bytes";
  }
  return {std::move(ours), AsString(exact)};
}

// Both encoders, run `times` in a thread of their own, whose encoder buffer
// starts at its first size. Returns the last bytes of each.
template <class Rec>
std::pair<std::string, std::string> EncodeOnNewThread(const Rec& rec, int times = 1) {
  std::pair<std::string, std::string> out;
  std::thread([&] {
    for (int i = 0; i < times; ++i) out = EncodeBoth(rec);
  }).join();
  return out;
}

// n bytes of text that are not one repeated byte.
std::string PatternedText(size_t n) {
  std::string text(n, 'x');
  for (size_t i = 0; i < text.size(); i += 4093) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

// Random requests merged until they are several times the encoder's first
// buffer: it grows in the middle of records at whatever depth the bytes run
// out, and the bytes stay libprotobuf's.
template <class Rec, class Msg>
void CheckLargerThanFirstBuffer(uint64_t seed) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  Msg msg;
  while (msg.ByteSizeLong() < 5 * wire::Sink::kFirstBytes) {
    Msg part;
    testing::FillRandom(&part, rng);
    msg.MergeFrom(part);
  }
  testing::DropEmptyEmbedded(&msg);
  const std::string canonical = msg.SerializeAsString();
  auto rec = Decode<Rec>(canonical);
  auto [ours, exact] = EncodeOnNewThread(*rec);
  EXPECT_EQ(ours.size(), canonical.size());
  EXPECT_TRUE(ours == canonical) << "first difference at byte "
                                 << std::mismatch(ours.begin(), ours.end(), canonical.begin(), canonical.end()).first -
                                        ours.begin();
  EXPECT_TRUE(exact == canonical);
}

TEST(ProtoEncodeBuffer, RequestsLargerThanTheFirstBuffer) {
  for (uint64_t seed = 1; seed <= 3; ++seed) {
    CheckLargerThanFirstBuffer<ExportLogsServiceRequest, collogs::ExportLogsServiceRequest>(seed);
    CheckLargerThanFirstBuffer<ExportTraceServiceRequest, coltrace::ExportTraceServiceRequest>(seed);
    CheckLargerThanFirstBuffer<ExportMetricsServiceRequest, colmetrics::ExportMetricsServiceRequest>(seed);
    CheckLargerThanFirstBuffer<ExportProfilesServiceRequest, colprofiles::ExportProfilesServiceRequest>(seed);
  }
}

// One text larger than twice the buffer (growing by doubling is not enough),
// and a request past the size a thread keeps for its next encoding, encoded
// again after the buffer was given up.
TEST(ProtoEncodeBuffer, TextsLargerThanTheBufferCanGrowTo) {
  struct Case {
    const char* name;
    size_t body;
    int times;
  };
  for (const Case& c : {Case{"over twice the first buffer", 3 * wire::Sink::kFirstBytes + 7, 1},
                        Case{"over the kept size, twice", wire::Sink::kKeptBytes + 1000, 2}}) {
    SCOPED_TRACE(c.name);
    collogs::ExportLogsServiceRequest msg;
    auto* rl = msg.add_resource_logs();
    auto* attr = rl->mutable_resource()->add_attributes();
    attr->set_key("host.name");
    attr->mutable_value()->set_string_value("h1");
    auto* lr = rl->add_scope_logs()->add_log_records();
    lr->set_time_unix_nano(1700000000000000001u);
    lr->set_severity_text("INFO");
    lr->mutable_body()->set_string_value(PatternedText(c.body));
    lr->add_attributes()->set_key("after");
    const std::string canonical = msg.SerializeAsString();
    auto rec = Decode<ExportLogsServiceRequest>(canonical);
    auto [ours, exact] = EncodeOnNewThread(*rec, c.times);
    EXPECT_TRUE(ours == canonical);
    EXPECT_TRUE(exact == canonical);
  }
}

// One thread's encodings of changing sizes: each starts with room for about
// what the one before took, so a small request after a large one (and a
// large one after a small one) must still come out whole and exact.
TEST(ProtoEncodeBuffer, SizesThatChangeFromOneEncodingToTheNext) {
  const size_t sizes[] = {
      wire::Sink::kKeptBytes + 1000,     10, 3 * wire::Sink::kKeptBytes, 4 * wire::Sink::kFirstBytes,
      3 * wire::Sink::kKeptBytes + 5000, 0,  2 * wire::Sink::kKeptBytes};
  std::vector<std::string> canonical;
  std::vector<std::unique_ptr<ExportLogsServiceRequest>> recs;
  for (size_t n : sizes) {
    collogs::ExportLogsServiceRequest msg;
    auto* lr = msg.add_resource_logs()->add_scope_logs()->add_log_records();
    lr->set_time_unix_nano(1700000000000000001u + n);
    lr->mutable_body()->set_string_value(PatternedText(n));
    canonical.push_back(msg.SerializeAsString());
    recs.push_back(Decode<ExportLogsServiceRequest>(canonical.back()));
  }
  std::vector<std::pair<std::string, std::string>> got(recs.size());
  std::thread([&] {
    for (size_t i = 0; i < recs.size(); ++i) got[i] = EncodeBoth(*recs[i]);
  }).join();
  for (size_t i = 0; i < recs.size(); ++i) {
    SCOPED_TRACE("encoding " + std::to_string(i) + ", body of " + std::to_string(sizes[i]) + " bytes");
    EXPECT_TRUE(got[i].first == canonical[i]);
    EXPECT_TRUE(got[i].second == canonical[i]);
  }
}

// Records built in memory (not decoded) take the same path: an explicit case
// of each presence rule, checked against libprotobuf's reading.
TEST(ProtoPresence, ZeroValuesThatAreStillWritten) {
  HistogramDataPoint hp;
  EXPECT_EQ(SizeProto(hp), 0u);  // no sum, min or max
  hp.Sum = 0;
  hp.metadata[0] |= HistogramDataPoint::kHasSum;
  hp.Max = -0.0;
  hp.metadata[0] |= HistogramDataPoint::kHasMax;
  std::vector<uint8_t> b = MarshalProto(hp);
  opentelemetry::proto::metrics::v1::HistogramDataPoint m;
  ASSERT_TRUE(m.ParseFromArray(b.data(), static_cast<int>(b.size())));
  EXPECT_TRUE(m.has_sum());
  EXPECT_TRUE(m.has_max());
  EXPECT_FALSE(m.has_min());
  EXPECT_EQ(AsString(b), m.SerializeAsString());

  AnyValue v;
  v.Value.emplace<AnyValue::kStringValue>();  // "" is a value, unlike no value
  b = MarshalProto(v);
  EXPECT_EQ(AsString(b), std::string("\x0a\x00", 2));
  v.Value.emplace<AnyValue::kIntValue>(0);
  EXPECT_EQ(AsString(MarshalProto(v)), std::string("\x18\x00", 2));
  v.Value.emplace<AnyValue::kKvlistValue>(NewKeyValueList());
  EXPECT_EQ(AsString(MarshalProto(v)), std::string("\x32\x00", 2));

  // An empty partial success is left out: the response reads as full success.
  ExportLogsServiceResponse resp;
  EXPECT_EQ(SizeProto(resp), 0u);
  resp.PartialSuccess.ErrorMessage = "w";
  b = MarshalProto(resp);
  collogs::ExportLogsServiceResponse mr;
  ASSERT_TRUE(mr.ParseFromArray(b.data(), static_cast<int>(b.size())));
  EXPECT_TRUE(mr.has_partial_success());
  EXPECT_EQ(mr.partial_success().error_message(), "w");
}

// Attribute pairs of every value kind, with keys and texts on both sides of
// the lengths whose prefixes take one byte and of the short copies, in the
// lists of a data point, of a log record and of a map value: the bytes are
// libprotobuf's.
TEST(ProtoAttributes, PairsOfEveryKindAndLengthEncodeAsLibprotobuf) {
  namespace common = opentelemetry::proto::common::v1;
  struct Pair {
    size_t key_len;
    int kind;  // 0 text, 1 bool, 2 int, 3 double, 4 bytes, 5 no value, 6 list, 7 string-table key
    size_t text_len;
    int64_t number;
  };
  const Pair pairs[] = {
      {0, 0, 3, 0},   {1, 0, 0, 0},    {16, 0, 16, 0},       {17, 0, 17, 0},       {32, 0, 32, 0},   {33, 0, 33, 0},
      {5, 0, 125, 0}, {5, 0, 126, 0},  {5, 0, 127, 0},       {5, 0, 300, 0},       {127, 0, 125, 0}, {128, 0, 1, 0},
      {300, 0, 4, 0}, {0, 1, 0, 0},    {8, 1, 0, 1},         {8, 2, 0, 0},         {8, 2, 0, 127},   {8, 2, 0, 128},
      {8, 2, 0, -1},  {127, 2, 0, -1}, {8, 2, 0, INT64_MIN}, {8, 2, 0, INT64_MAX}, {8, 3, 0, 0},     {8, 3, 0, -7},
      {8, 4, 5, 0},   {8, 5, 0, 0},    {0, 5, 0, 0},         {8, 6, 2, 0},         {0, 7, 0, 3},     {8, 7, 2, 300},
  };
  auto fill = [](google::protobuf::RepeatedPtrField<common::KeyValue>* kvs, const Pair& p, size_t i) {
    auto* kv = kvs->Add();
    kv->set_key(std::string(p.key_len, static_cast<char>('a' + i % 26)));
    auto* v = kv->mutable_value();
    std::string text(p.text_len, static_cast<char>('A' + i % 26));
    switch (p.kind) {
      case 0: v->set_string_value(text); break;
      case 1: v->set_bool_value(p.number != 0); break;
      case 2: v->set_int_value(p.number); break;
      case 3: v->set_double_value(static_cast<double>(p.number) / 4); break;
      case 4: v->set_bytes_value(text); break;
      case 5: kv->clear_value(); break;
      case 6:
        v->mutable_array_value()->add_values()->set_string_value(text);
        v->mutable_array_value()->add_values()->set_int_value(-5);
        break;
      default:
        v->set_string_value(text);
        kv->set_key_strindex(static_cast<int32_t>(p.number));
        break;
    }
  };
  for (size_t i = 0; i < std::size(pairs); ++i) {
    SCOPED_TRACE("pair " + std::to_string(i));
    colmetrics::ExportMetricsServiceRequest metrics;
    auto* metric = metrics.add_resource_metrics()->add_scope_metrics()->add_metrics();
    metric->set_name("m");
    fill(metric->mutable_metadata(), pairs[i], i);
    auto* point = metric->mutable_sum()->add_data_points();
    fill(point->mutable_attributes(), pairs[i], i);
    fill(point->mutable_attributes(), pairs[(i + 1) % std::size(pairs)], i + 1);
    const std::string m = metrics.SerializeAsString();
    Arena a1;
    auto metrics_rec = DecodeOnto<ExportMetricsServiceRequest>(a1, m);
    EXPECT_EQ(AsString(MarshalProto(*metrics_rec)), m);
    EXPECT_EQ(SizeProto(*metrics_rec), m.size());
    EXPECT_EQ(AsString(MarshalProto(*Decode<ExportMetricsServiceRequest>(m))), m);

    collogs::ExportLogsServiceRequest logs;
    auto* record = logs.add_resource_logs()->add_scope_logs()->add_log_records();
    fill(record->mutable_attributes(), pairs[i], i);
    fill(record->mutable_body()->mutable_kvlist_value()->mutable_values(), pairs[i], i);
    const std::string l = logs.SerializeAsString();
    Arena a2;
    auto rec = DecodeOnto<ExportLogsServiceRequest>(a2, l);
    EXPECT_EQ(AsString(MarshalProto(*rec)), l);
    EXPECT_EQ(SizeProto(*rec), l.size());
  }
}

// Attribute pairs in other legal forms, and broken ones, in a log record's
// attribute list: read as libprotobuf reads them (or refused where it
// refuses them), with and without an arena.
TEST(ProtoAttributes, PairsInEveryFormDecodeAsLibprotobuf) {
  using namespace std::string_literals;
  const std::string cases[] = {
      "\x0a\x01k\x12\x03\x0a\x01v"s,                                         // the usual form
      "\x0a\x00\x12\x02\x0a\x00"s,                                           // empty key and text
      "\x12\x03\x0a\x01v\x0a\x01k"s,                                         // value before key
      "\x0a\x01k\x12\x03\x0a\x01v\x18\x05"s,                                 // and a string-table key
      "\x0a\x01k\x12\x05\x0a\x01v\x18\x07"s,                                 // two members: the last holds
      "\x0a\x01k\x12\x04\x10\x01\x18\x05"s,                                  // a bool, then an int
      "\x0a\x01k\x12\x04\x18\x05\x10\x00"s,                                  // an int, then a bool
      "\x0a\x01k\x12\x04\x0a\x81\x00v"s,                                     // a text length in two bytes
      "\x0a\x81\x00k\x12\x03\x0a\x01v"s,                                     // a key length in two bytes
      "\x0a\x01k\x12\x81\x00\x0a\x01v"s,                                     // a value length in two bytes
      "\x0a\x01k\x12\x02\x10\x02"s,                                          // a bool of 2
      "\x0a\x01k\x12\x03\x10\x80\x01"s,                                      // a bool in two bytes
      "\x0a\x01k\x12\x0b\x18\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s,      // int -1
      "\x0a\x01k\x12\x09\x21\x00\x00\x00\x00\x00\x00\xf8\x3f"s,              // double 1.5
      "\x0a\x01k\x12\x05\x0a\x01v\x48\x01"s,                                 // an unknown field in the value
      "\x0a\x01k\x12\x03\x0a\x01v\x0a\x01w"s,                                // the key again after the value
      "\x0a\x01k\x12\x00"s,                                                  // an empty value
      "\x0a\x01k"s,                                                          // no value
      "\x0a\x01k\x12\x06\x21\x00\x00\x00\x00\x00"s,                          // a truncated double
      "\x0a\x01k\x12\x0c\x18\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s,  // a varint of 11 bytes
      "\x0a\x01k\x12\x02\x18\x80"s,                                          // a truncated varint
      "\x0a\x01k\x12\x03\x0a\x05v"s,                                         // a text past the value
      "\x0a\x09k\x12\x03\x0a\x01v"s,                                         // a key past the pair
      "\x0a\x01k\x12\x04\x0a\x01v"s,                                         // a value past the pair
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const std::string& pair = cases[i];
    std::string record = "\x32"s + static_cast<char>(pair.size()) + pair;
    std::string scope = "\x12"s + static_cast<char>(record.size()) + record;
    std::string bytes = "\x0a"s + static_cast<char>(scope.size() + 2) + "\x12"s + static_cast<char>(scope.size()) +
                        scope;
    collogs::ExportLogsServiceRequest msg;
    const bool parsed = msg.ParseFromString(bytes);
    testing::DropEmptyEmbedded(&msg);
    msg.DiscardUnknownFields();  // we skip them
    Error heap_err;
    auto heap = Decode<ExportLogsServiceRequest>(bytes, &heap_err);
    Arena arena;  // outlives the record decoded into it
    auto rec = std::make_unique<ExportLogsServiceRequest>();
    Error arena_err = UnmarshalProto(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), *rec, arena);
    ASSERT_EQ(!heap_err, parsed);
    ASSERT_EQ(!arena_err, parsed);
    if (!parsed) continue;
    EXPECT_EQ(AsString(MarshalProto(*heap)), msg.SerializeAsString());
    EXPECT_EQ(AsString(MarshalProto(*rec)), msg.SerializeAsString());
  }
}

TEST(ProtoWireTypes, TrapFieldsAgainstHandWorkedBytes) {
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> encode;
    std::string want;
  };
  std::vector<Case> cases = {
      {"span flags is field 16, fixed32",
       [] {
         Span s;
         s.Flags = 0x301;
         return MarshalProto(s);
       },
       std::string("\x85\x01\x01\x03\x00\x00", 6)},
      {"negative enum takes 10 bytes",
       [] {
         LogRecord l;
         l.SeverityNumber = -1;
         return MarshalProto(l);
       },
       std::string("\x10\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11)},
      {"scale is zigzag",
       [] {
         ExponentialHistogramDataPoint p;
         p.Scale = -2;
         return MarshalProto(p);
       },
       std::string("\x30\x03", 2)},
      {"as_int is sfixed64",
       [] {
         NumberDataPoint p;
         p.Value.emplace<NumberDataPoint::kAsInt>(-2);
         return MarshalProto(p);
       },
       std::string("\x31\xfe\xff\xff\xff\xff\xff\xff\xff", 9)},
      {"explicit bucket counts are packed fixed64",
       [] {
         HistogramDataPoint p;
         p.BucketCounts = {1, 2};
         return MarshalProto(p);
       },
       std::string("\x32\x10\x01\0\0\0\0\0\0\0\x02\0\0\0\0\0\0\0", 18)},
      {"exponential bucket counts are packed varints",
       [] {
         ExponentialHistogramDataPointBuckets b;
         b.Offset = 1;
         b.BucketCounts = {1, 300};
         return MarshalProto(b);
       },
       std::string("\x08\x02\x12\x03\x01\xac\x02", 7)},
      {"duration_nano is a varint, time_unix_nano fixed64",
       [] {
         Profile p;
         p.TimeUnixNano = 1;
         p.DurationNano = 1;
         return MarshalProto(p);
       },
       std::string("\x19\x01\0\0\0\0\0\0\0\x20\x01", 11)},
      {"exemplar writes span_id (4) before trace_id (5)",
       [] {
         Exemplar e;
         e.TraceId.bytes.fill(0x11);
         e.SpanId.bytes.fill(0x22);
         return MarshalProto(e);
       },
       std::string("\x22\x08") + std::string(8, '\x22') + std::string("\x2a\x10") + std::string(16, '\x11')},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> got = c.encode();
    EXPECT_EQ(AsString(got), c.want) << c.name;
  }
}

TEST(ProtoDeprecatedScopes, Field1000IsReadIntoTheDeprecatedListAndWrittenAfterTheSchemaUrl) {
  // ResourceLogs { schema_url: "s"; 1000: ScopeLogs { scope { name: "n" } } }
  const std::string scope_logs("\x0a\x03\x0a\x01n", 5);
  std::string resource_logs = std::string("\xc2\x3e") + char(scope_logs.size()) + scope_logs + "\x1a\x01s";
  std::string req = std::string("\x0a") + char(resource_logs.size()) + resource_logs;

  auto rec = Decode<ExportLogsServiceRequest>(req);
  ASSERT_EQ(rec->ResourceLogs.size(), 1u);
  const ResourceLogs& rl = *rec->ResourceLogs[0];
  EXPECT_TRUE(rl.ScopeLogs.empty());
  ASSERT_EQ(rl.DeprecatedScopeLogs.size(), 1u);
  EXPECT_EQ(rl.DeprecatedScopeLogs[0]->Scope.Name, "n");
  EXPECT_EQ(rl.SchemaUrl, "s");

  std::string want_rl = std::string("\x1a\x01s\xc2\x3e") + char(scope_logs.size()) + scope_logs;
  EXPECT_EQ(AsString(MarshalProto(rl)), want_rl);
  // libprotobuf, which reserves 1000, keeps it as an unknown field.
  collogs::ExportLogsServiceRequest m;
  ASSERT_TRUE(m.ParseFromString(req));
  EXPECT_EQ(m.resource_logs(0).scope_logs_size(), 0);
  EXPECT_EQ(m.resource_logs(0).GetReflection()->GetUnknownFields(m.resource_logs(0)).field_count(), 1);
}

// Protobuf parsers read a known field number with a wire type other than its
// own as an unknown field. We skip it the same way.
TEST(ProtoWireTypes, KnownFieldWithAnotherWireTypeIsSkippedLikeLibprotobuf) {
  struct Case {
    const char* name;
    std::string bytes;  // a LogRecord
  };
  std::vector<Case> cases = {
      {"severity_number (varint) sent as LEN", std::string("\x12\x02\x08\x09", 4)},
      {"time_unix_nano (fixed64) sent as varint", std::string("\x08\x05", 2)},
      {"severity_text (LEN) sent as fixed32", std::string("\x1d\x01\x02\x03\x04", 5)},
      {"flags (fixed32) sent as fixed64", std::string("\x41\x01\0\0\0\0\0\0\0", 9)},
      {"body (message) sent as varint", std::string("\x28\x01", 2)},
      {"attributes sent as a group", std::string("\x33\x08\x01\x34", 4)},
  };
  for (const auto& c : cases) {
    opentelemetry::proto::logs::v1::LogRecord m;
    ASSERT_TRUE(m.ParseFromString(c.bytes)) << c.name;
    ASSERT_EQ(m.GetReflection()->GetUnknownFields(m).field_count(), 1) << c.name;
    LogRecord rec;
    Error err = UnmarshalProto(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), rec);
    EXPECT_FALSE(err) << c.name << ": " << err.Message();
    m.DiscardUnknownFields();
    EXPECT_EQ(AsString(MarshalProto(rec)), m.SerializeAsString()) << c.name;
    EXPECT_EQ(SizeProto(rec), 0u) << c.name;
  }
}

TEST(ProtoMerge, RepeatedOccurrencesFollowProtobufMerging) {
  struct Case {
    const char* name;
    std::string bytes;  // a NumberDataPoint, or an AnyValue inside a KeyValue
  };
  // Compared through libprotobuf: whatever it makes of the bytes, we make too.
  std::vector<Case> cases = {
      {"last scalar wins", std::string("\x11\x01\0\0\0\0\0\0\0\x11\x02\0\0\0\0\0\0\0", 18)},
      {"last one-of member wins", std::string("\x21\0\0\0\0\0\0\xf0\x3f\x31\x05\0\0\0\0\0\0\0", 18)},
      {"repeated fields append", std::string("\x3a\x03\x0a\x01\x61\x3a\x03\x0a\x01\x62", 10)},
      {"exemplars append", std::string("\x2a\x09\x11\x01\0\0\0\0\0\0\0\x2a\x09\x11\x02\0\0\0\0\0\0\0", 22)},
  };
  for (const auto& c : cases) {
    opentelemetry::proto::metrics::v1::NumberDataPoint m;
    ASSERT_TRUE(m.ParseFromString(c.bytes)) << c.name;
    auto rec = Decode<NumberDataPoint>(c.bytes);
    EXPECT_EQ(AsString(MarshalProto(*rec)), m.SerializeAsString()) << c.name;
  }
  // Embedded and one-of messages merge: two partial Resource occurrences and
  // two kvlist occurrences.
  std::vector<std::pair<const char*, std::string>> merges = {
      {"embedded resource merges", std::string("\x0a\x02\x10\x05\x0a\x05\x0a\x03\x0a\x01k", 11)},
  };
  for (const auto& [name, bytes] : merges) {
    opentelemetry::proto::logs::v1::ResourceLogs m;
    ASSERT_TRUE(m.ParseFromString(bytes)) << name;
    auto rec = Decode<ResourceLogs>(bytes);
    EXPECT_EQ(rec->Resource.DroppedAttributesCount, 5u) << name;
    ASSERT_EQ(rec->Resource.Attributes.size(), 1u) << name;
    EXPECT_EQ(AsString(MarshalProto(*rec)), m.SerializeAsString()) << name;
  }
  std::string kv("\x32\x05\x0a\x03\x0a\x01x\x32\x05\x0a\x03\x0a\x01y", 14);
  opentelemetry::proto::common::v1::AnyValue mv;
  ASSERT_TRUE(mv.ParseFromString(kv));
  auto v = Decode<AnyValue>(kv);
  ASSERT_NE(v->GetKvlistValue(), nullptr);
  EXPECT_EQ(v->GetKvlistValue()->Values.size(), 2u);
  EXPECT_EQ(AsString(MarshalProto(*v)), mv.SerializeAsString());
}

TEST(ProtoDecode, AppendsToWhatTheRecordHolds) {
  std::mt19937_64 rng(7);
  collogs::ExportLogsServiceRequest m;
  testing::FillRandom(&m, rng);
  m.add_resource_logs()->set_schema_url("x");
  testing::DropEmptyEmbedded(&m);
  std::string once = m.SerializeAsString();
  auto rec = Decode<ExportLogsServiceRequest>(once);
  Error err = UnmarshalProto(reinterpret_cast<const uint8_t*>(once.data()), once.size(), *rec);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(rec->ResourceLogs.size(), 2 * static_cast<size_t>(m.resource_logs_size()));
  EXPECT_EQ(AsString(MarshalProto(*rec)), once + once);
}

// A record's lists are sized from one count of their fields before the
// first element of any of them. Requests may interleave the lists of a record
// (protobuf merges concatenated messages), and lists may be split packed;
// every list still gets exactly its length, on the arena and off it. The
// count skips runs of one list's short elements at once; a long element
// ends a run.
TEST(ProtoDecode, InterleavedListsAreReservedExactly) {
  namespace trace = opentelemetry::proto::trace::v1;
  namespace profiles = opentelemetry::proto::profiles::v1development;
  std::string span_bytes;
  for (int part = 0; part < 3; ++part) {
    trace::Span s;
    for (int i = 0; i <= part; ++i) {
      auto* kv = s.add_attributes();
      kv->set_key("k" + std::to_string(part) + std::to_string(i));
      kv->mutable_value()->set_int_value(i);
    }
    if (part != 1) s.add_events()->set_name("e" + std::to_string(part));
    s.add_links()->set_trace_state("t" + std::to_string(part));
    span_bytes += s.SerializeAsString();
  }
  std::string dict_bytes;
  for (int part = 0; part < 2; ++part) {
    profiles::ProfilesDictionary d;
    // A text of two-byte length breaks the run of short ones.
    for (int i = 0; i < 3 + part; ++i) d.add_string_table(i == 1 ? std::string(200, 'x') : "s" + std::to_string(i));
    d.add_stack_table()->add_location_indices(part);
    d.add_location_table()->add_lines()->set_function_index(part);
    if (part == 1) d.add_function_table()->set_name_strindex(1);
    dict_bytes += d.SerializeAsString();
  }
  profiles::Sample sample;
  for (int i = 0; i < 5; ++i) sample.add_values(i * 300);  // two-byte values
  sample.add_attribute_indices(1);
  std::string sample_bytes = sample.SerializeAsString() + sample.SerializeAsString();

  for (bool with_arena : {false, true}) {
    SCOPED_TRACE(with_arena ? "on an arena" : "on the heap");
    Arena arena;
    auto decode = [&](auto& rec, const std::string& bytes) {
      const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
      Error e = with_arena ? UnmarshalProto(p, bytes.size(), rec, arena) : UnmarshalProto(p, bytes.size(), rec);
      ASSERT_FALSE(e) << e.Message();
    };
    Span span;
    decode(span, span_bytes);
    ProfilesDictionary dict;
    decode(dict, dict_bytes);
    Sample smp;
    decode(smp, sample_bytes);

    struct Want {
      const char* list;
      size_t size, capacity;
      size_t want;
    };
    for (const Want& w : {
             Want{"span attributes", span.Attributes.size(), span.Attributes.capacity(), 6},
             Want{"span events", span.Events.size(), span.Events.capacity(), 2},
             Want{"span links", span.Links.size(), span.Links.capacity(), 3},
             Want{"string table", dict.StringTable.size(), dict.StringTable.capacity(), 7},
             Want{"stack table", dict.StackTable.size(), dict.StackTable.capacity(), 2},
             Want{"location table", dict.LocationTable.size(), dict.LocationTable.capacity(), 2},
             Want{"function table", dict.FunctionTable.size(), dict.FunctionTable.capacity(), 1},
             Want{"sample values", smp.Values.size(), smp.Values.capacity(), 10},
             Want{"sample attribute indices", smp.AttributeIndices.size(), smp.AttributeIndices.capacity(), 2},
         }) {
      EXPECT_EQ(w.size, w.want) << w.list;
      EXPECT_EQ(w.capacity, w.want) << w.list;
    }
    EXPECT_EQ(AsString(MarshalProto(span)), [&] {
      trace::Span merged;
      EXPECT_TRUE(merged.ParseFromString(span_bytes));
      return merged.SerializeAsString();
    }());
    EXPECT_EQ(AsString(MarshalProto(dict)), [&] {
      profiles::ProfilesDictionary merged;
      EXPECT_TRUE(merged.ParseFromString(dict_bytes));
      return merged.SerializeAsString();
    }());
  }
}

// A field that follows the one before it in number order is reached without
// the switch, and so is a record's first field: a list reached that way is
// still counted by its own tag and reserved exactly.
TEST(ProtoDecode, ListsReachedInFieldOrderAreReservedExactly) {
  namespace profiles = opentelemetry::proto::profiles::v1development;
  profiles::Location loc;
  loc.set_mapping_index(1);  // the lines follow it
  for (int i = 0; i < 3; ++i) loc.add_lines()->set_function_index(i + 1);
  colprofiles::ExportProfilesServiceRequest req;  // the resource entries open it
  for (int i = 0; i < 5; ++i) req.add_resource_profiles()->set_schema_url("s" + std::to_string(i));
  coltrace::ExportTraceServiceRequest traces;
  for (int i = 0; i < 2; ++i) traces.add_resource_spans()->add_scope_spans()->add_spans()->set_name("x");

  for (bool with_arena : {false, true}) {
    SCOPED_TRACE(with_arena ? "on an arena" : "on the heap");
    Arena arena;
    auto decode = [&](auto& rec, const std::string& bytes) {
      const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
      Error e = with_arena ? UnmarshalProto(p, bytes.size(), rec, arena) : UnmarshalProto(p, bytes.size(), rec);
      ASSERT_FALSE(e) << e.Message();
    };
    Location l;
    decode(l, loc.SerializeAsString());
    ExportProfilesServiceRequest r;
    decode(r, req.SerializeAsString());
    ExportTraceServiceRequest t;
    decode(t, traces.SerializeAsString());
    struct Want {
      const char* list;
      size_t size, capacity;
      size_t want;
    };
    for (const Want& w : {
             Want{"location lines", l.Lines.size(), l.Lines.capacity(), 3},
             Want{"resource profiles", r.ResourceProfiles.size(), r.ResourceProfiles.capacity(), 5},
             Want{"resource spans", t.ResourceSpans.size(), t.ResourceSpans.capacity(), 2},
         }) {
      EXPECT_EQ(w.size, w.want) << w.list;
      EXPECT_EQ(w.capacity, w.want) << w.list;
    }
    EXPECT_EQ(AsString(MarshalProto(l)), loc.SerializeAsString());
  }
}

// A sample's lists start in blocks of one run that the profile reserves
// with its samples. Every shape of list must come out right, and each list
// must own its block: growing one after the decode must leave the others
// as they were.
TEST(ProtoDecode, SampleListsOfEveryShapeOwnTheirBlocks) {
  namespace profiles = opentelemetry::proto::profiles::v1development;
  profiles::Profile prof;
  prof.add_samples();  // no lists: its blocks are not taken
  {
    auto* s = prof.add_samples();  // one value each
    s->add_attribute_indices(3);
    s->add_values(4);
    s->add_timestamps_unix_nano(5);
  }
  {
    auto* s = prof.add_samples();  // two of each, two-byte values
    for (int i : {1, 2}) {
      s->add_attribute_indices(i);
      s->add_values(300 * i);
      s->add_timestamps_unix_nano(1700000000000000000ull + i);
    }
  }
  prof.add_samples()->add_values(-1);  // a ten-byte value
  std::string bytes = prof.SerializeAsString();
  {
    profiles::Sample twice;  // a list in two packed fields: the second appends
    twice.add_values(6);
    std::string one = twice.SerializeAsString();
    bytes += "\x12" + std::string(1, static_cast<char>(2 * one.size())) + one + one;
  }
  bytes += "\x12\x04\x10\x07\x20\x08";  // unpacked elements: attribute index 7, value 8
  profiles::Profile want;
  ASSERT_TRUE(want.ParseFromString(bytes));
  ASSERT_EQ(want.samples_size(), 6);

  for (bool with_arena : {false, true}) {
    SCOPED_TRACE(with_arena ? "on an arena" : "on the heap");
    Arena arena;
    Profile got;
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    Error e = with_arena ? UnmarshalProto(p, bytes.size(), got, arena) : UnmarshalProto(p, bytes.size(), got);
    ASSERT_FALSE(e) << e.Message();
    EXPECT_EQ(AsString(MarshalProto(got)), want.SerializeAsString());
    // Each list grows by one value, the way a view appends.
    Arena* a = with_arena ? &arena : nullptr;
    profiles::Profile grown = want;
    for (int i = 0; i < want.samples_size(); ++i) {
      Sample& smp = *got.Samples[i];
      smp.AttributeIndices.push_back(100 + i, a);
      smp.Values.push_back(200 + i, a);
      smp.TimestampsUnixNano.push_back(300 + i, a);
      grown.mutable_samples(i)->add_attribute_indices(100 + i);
      grown.mutable_samples(i)->add_values(200 + i);
      grown.mutable_samples(i)->add_timestamps_unix_nano(300 + i);
    }
    EXPECT_EQ(AsString(MarshalProto(got)), grown.SerializeAsString());
  }
}

TEST(ProtoDecode, NestedRecordsComeFromThePoolsWhenPoolingIsOn) {
  collogs::ExportLogsServiceRequest m;
  for (int i = 0; i < 3; ++i) m.add_resource_logs()->add_scope_logs()->add_log_records()->set_severity_text("t");
  std::string bytes = m.SerializeAsString();
  for (bool on : {false, true}) {
    ScopedPooling pooling(on);
    // Park some log records in the pool, then decode: the pool hands them out
    // only when pooling is on.
    Pool<LogRecord>::Get().Drain();
    {
      ScopedPooling fill(true);
      std::vector<LogRecord*> parked;
      for (int i = 0; i < 3; ++i) parked.push_back(NewLogRecord());
      for (LogRecord* r : parked) DeleteLogRecord(r, true);
    }
    size_t idle = Pool<LogRecord>::Get().IdleCount();
    ASSERT_EQ(idle, 3u);
    auto rec = Decode<ExportLogsServiceRequest>(bytes);
    EXPECT_EQ(Pool<LogRecord>::Get().IdleCount(), on ? 0u : 3u) << "pooling " << on;
    EXPECT_EQ(AsString(MarshalProto(*rec)), bytes);
    Pool<LogRecord>::Get().Drain();
  }
}

}  // namespace
}  // namespace quarnel::tdata::otlp
