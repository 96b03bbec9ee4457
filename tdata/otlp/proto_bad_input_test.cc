// The protobuf decoder on malformed and hostile input: every case is an
// error that names what was wrong; nothing crashes, recurses without bound,
// or allocates from a count or length that the input declares.

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "opentelemetry/proto/common/v1/common.pb.h"
#include "opentelemetry/proto/logs/v1/logs.pb.h"
#include "opentelemetry/proto/metrics/v1/metrics.pb.h"
#include "tdata/otlp/codec.h"
#include "tdata/otlp/codec_test_support.h"

namespace quarnel::tdata::otlp {
namespace {

namespace pb = google::protobuf;

// Gives every record type the same signature, so that one table can hold parsers of different
// records. The decoded record dies on return and only the error survives.
template <class Rec>
Error DecodeInto(const std::string& bytes) {
  Rec rec;
  return UnmarshalProto(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), rec);
}

// The decoder under test and an empty libprotobuf message of the same type. The unique_ptr makes a
// Parser move-only, while a braced vector initialiser copies its elements, so the case table holds
// functions that make a Parser and not the Parser itself.
struct Parser {
  std::function<Error(const std::string&)> ours;
  std::unique_ptr<pb::Message> oracle;
};

Parser LogRecordParser() {
  return {DecodeInto<LogRecord>, std::make_unique<opentelemetry::proto::logs::v1::LogRecord>()};
}
Parser RequestParser() {
  return {DecodeInto<ExportLogsServiceRequest>,
          std::make_unique<opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest>()};
}
Parser HistogramPointParser() {
  return {DecodeInto<HistogramDataPoint>, std::make_unique<opentelemetry::proto::metrics::v1::HistogramDataPoint>()};
}
Parser BucketsParser() {
  return {DecodeInto<ExponentialHistogramDataPointBuckets>,
          std::make_unique<opentelemetry::proto::metrics::v1::ExponentialHistogramDataPoint::Buckets>()};
}

TEST(ProtoBadInput, EachFaultIsAnErrorThatNamesIt) {
  struct Case {
    const char* name;
    std::function<Parser()> parser;
    // Input that contains a zero byte must be built with an explicit length: from a plain literal
    // the string would end at the first zero.
    std::string bytes;
    std::string want;
    // False for the ids of a wrong length: to libprotobuf they are bytes fields, which take any
    // length, so only our decoder refuses them.
    bool oracle_rejects = true;
  };
  // Ten bytes that all have the continuation bit set, so the varint is still open when an 11th
  // byte follows.
  const std::string ten_ff(10, '\xff');
  // A tag is field number << 3 | wire type: 0x1a is field 3, length-delimited. The tag ff ff ff ff
  // 7f is 2^35 - 1, and shifted right by 3 it gives field 4294967295. Literals are split before
  // "ab" because a hex escape would swallow those letters as digits. In "nested length past its
  // parent" five bytes do follow the inner length, but only one lies inside the 3-byte parent, so
  // the check must use the parent's end and not the buffer's.
  std::vector<Case> cases = {
      {"truncated tag", LogRecordParser, "\x80", "proto: LogRecord: truncated varint in field tag"},
      {"tag past 32 bits", LogRecordParser, "\xff\xff\xff\xff\x7f",
       "proto: LogRecord: invalid field number 4294967295"},
      {"field number 0", LogRecordParser, std::string("\x00\x01", 2), "proto: LogRecord: invalid field number 0"},
      {"over-long field number 0", LogRecordParser, std::string("\x80\x00\x01", 3),
       "proto: LogRecord: invalid field number 0"},
      {"truncated varint value", LogRecordParser, "\x10\x80", "proto: LogRecord: field 2: truncated varint"},
      {"varint of 11 bytes", LogRecordParser, "\x10" + ten_ff + "\x01",
       "proto: LogRecord: field 2: malformed varint (more than 10 bytes)"},
      {"length past the end", LogRecordParser,
       "\x1a\x05"
       "ab",
       "proto: LogRecord: field 3: length 5 past end of input (2 bytes left)"},
      {"huge declared length", LogRecordParser, "\x1a\xff\xff\xff\xff\xff\xff\xff\xff\x7f",
       "proto: LogRecord: field 3: length 9223372036854775807 past end of input (0 bytes left)"},
      {"huge length of an unknown field", LogRecordParser, "\xf2\x07\xff\xff\xff\xff\x0f",
       "proto: LogRecord: field 126: length 4294967295 past end of input (0 bytes left)"},
      {"truncated fixed64", LogRecordParser, "\x09\x01\x02", "proto: LogRecord: field 1: truncated fixed64"},
      {"truncated fixed32", LogRecordParser, "\x45\x01", "proto: LogRecord: field 8: truncated fixed32"},
      {"wire type 6", LogRecordParser, "\x0e", "proto: LogRecord: field 1: invalid wire type 6"},
      {"wire type 7", LogRecordParser, "\x7f", "proto: LogRecord: field 15: invalid wire type 7"},
      {"end group without a group", LogRecordParser, "\x0c",
       "proto: LogRecord: field 1: end-group tag without a group"},
      {"unterminated group", LogRecordParser, "\x6b\x08\x01", "proto: LogRecord: field 13: unterminated group"},
      {"group closed by another field", LogRecordParser, "\x6b\x74",
       "proto: LogRecord: field 13: group ended by end-group tag of field 14"},
      {"trace id of 3 bytes", LogRecordParser,
       "\x4a\x03"
       "abc",
       "proto: LogRecord: field 9: unmarshal: invalid TraceID length", false},
      {"span id of 16 bytes", LogRecordParser, "\x52\x10" + std::string(16, 'a'),
       "proto: LogRecord: field 10: unmarshal: invalid SpanID length", false},
      {"error inside a nested record", RequestParser, "\x0a\x02\x1a\x05",
       "proto: ResourceLogs: field 3: length 5 past end of input (0 bytes left)"},
      {"nested length past its parent", RequestParser, std::string("\x0a\x03\x12\x05\x00\x00\x00\x00\x00", 9),
       "proto: ResourceLogs: field 2: length 5 past end of input (1 bytes left)"},
      {"packed fixed64 of 3 bytes", HistogramPointParser,
       "\x32\x03"
       "abc",
       "proto: HistogramDataPoint: field 6: packed fixed64 payload of 3 bytes is not a multiple of 8"},
      {"packed doubles past the end", HistogramPointParser, "\x3a\xff\xff\xff\x0f",
       "proto: HistogramDataPoint: field 7: length 33554431 past end of input (0 bytes left)"},
      {"truncated varint in a packed list", BucketsParser, "\x12\x01\x80",
       "proto: ExponentialHistogramDataPointBuckets: field 2: truncated varint"},
      {"packed list whose last value is cut", BucketsParser, "\x12\x04\x01\x96\x01\x80",
       "proto: ExponentialHistogramDataPointBuckets: field 2: truncated varint"},
      {"varint of 11 bytes in a packed list", BucketsParser, "\x12\x0c\x01" + ten_ff + "\x01",
       "proto: ExponentialHistogramDataPointBuckets: field 2: malformed varint (more than 10 bytes)"},
      {"packed list cut inside a two-byte value", BucketsParser, "\x12\x03\x96\x01\x96",
       "proto: ExponentialHistogramDataPointBuckets: field 2: truncated varint"},
  };
  for (const auto& c : cases) {
    Parser p = c.parser();
    // Reset comes after the parser is made, and the count is read before the checks, so that
    // neither the oracle nor the assertions add to it.
    testing::AllocCounter::Reset();
    Error err = p.ours(c.bytes);
    size_t allocated = testing::AllocCounter::Bytes();
    EXPECT_EQ(err.Message(), c.want) << c.name;
    // A few small records and the error text; never the declared sizes.
    EXPECT_LT(allocated, 4096u) << c.name;
    EXPECT_EQ(!p.oracle->ParseFromString(c.bytes), c.oracle_rejects) << c.name;
  }
}

// An AnyValue nested `levels` deep through array values (kvlist = false) or
// key-value lists, written back to front.
std::string NestedValue(size_t levels, bool kvlist) {
  // The buffer never grows, so it must cover the worst case. A key-value level writes 6 fixed
  // bytes and three lengths, which leaves 6 bytes for each length; the extra 16 hold the innermost
  // value.
  std::vector<uint8_t> buf(levels * 24 + 16);
  // Start of what is written so far. Since the bytes grow towards the front, buf.size() - at is
  // the size of the finished inner part, which is just the length the next enclosing field needs.
  size_t at = buf.size();
  auto put = [&](const std::string& s) {
    at -= s.size();
    std::copy(s.begin(), s.end(), buf.begin() + static_cast<long>(at));
  };
  // Writes n as a varint, low 7 bits first: 300 becomes ac 02. The bytes are collected in order
  // and put down as one piece, as putting them singly would reverse them.
  auto len = [&](size_t n) {
    std::string v;
    do {
      v.push_back(static_cast<char>((n & 0x7f) | (n > 0x7f ? 0x80 : 0)));
      n >>= 7;
    } while (n != 0);
    put(v);
  };
  // One array level turns these 3 bytes into 0a 03 + 3, then 2a 05 + 5: 7 bytes.
  put("\x0a\x01x");  // innermost: string "x"
  for (size_t i = 0; i < levels; ++i) {
    if (kvlist) {
      len(buf.size() - at);
      put("\x12");  // KeyValue.value
      // The key is put down after the value and so stands before it in the result. That is the
      // field order the encoder must reproduce for the byte comparison in the nesting test.
      put(std::string("\x0a\x01k", 3));
      len(buf.size() - at);
      put("\x0a");  // KeyValueList.values
      len(buf.size() - at);
      put("\x32");  // AnyValue.kvlist_value
    } else {
      len(buf.size() - at);
      put("\x0a");  // ArrayValue.values
      len(buf.size() - at);
      put("\x2a");  // AnyValue.array_value
    }
  }
  return std::string(buf.begin() + static_cast<long>(at), buf.end());
}

// An empty packed fixed64 field on a list that has no elements yet
// (histogram bucket counts, profile sample timestamps) is a legal empty list;
// copying zero bytes into the list's missing storage was undefined behaviour.
TEST(ProtoBadInput, EmptyPackedFixed64OnAnEmptyList) {
  // Six nested fields with lengths 10, 8, 6, 4, 2 and 0; the last, 0x32, is field 6 of a histogram
  // data point. The explicit size keeps the final zero byte.
  const std::string metrics("\x0a\x0a\x12\x08\x12\x06\x4a\x04\x0a\x02\x32\x00", 12);
  opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest pb_metrics;
  ASSERT_TRUE(pb_metrics.ParseFromString(metrics));
  ExportMetricsServiceRequest ours_metrics;
  ASSERT_TRUE(UnmarshalProto(reinterpret_cast<const uint8_t*>(metrics.data()), metrics.size(), ours_metrics).ok());
  std::vector<uint8_t> again = MarshalProto(ours_metrics);
  // Compared with libprotobuf's encoding and not with the input, because an empty packed list is
  // not written again.
  EXPECT_EQ(std::string(again.begin(), again.end()), pb_metrics.SerializeAsString());

  // The same shape for a profile: the innermost 0x2a is field 5 of a sample, with length 0.
  const std::string profiles("\x0a\x08\x12\x06\x12\x04\x12\x02\x2a\x00", 10);
  ExportProfilesServiceRequest ours_profiles;
  EXPECT_TRUE(UnmarshalProto(reinterpret_cast<const uint8_t*>(profiles.data()), profiles.size(), ours_profiles).ok());
}

TEST(ProtoBadInput, NestingIsLimitedLikeLibprotobuf) {
  struct Case {
    size_t levels;
    bool kvlist;
    bool ok;
  };
  // An array level adds two messages (ArrayValue, AnyValue) and a key-value level three
  // (KeyValueList, KeyValue, AnyValue). So 49 array levels make 98 and pass, 51 make 102 and fail;
  // 20 key-value levels make 60, and 40 make 120.
  std::vector<Case> cases = {{20, false, true}, {20, true, true},       {49, false, true},    {51, false, false},
                             {40, true, false}, {100000, false, false}, {100000, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.levels) + (c.kvlist ? " kvlist" : " array"));
    std::string bytes = NestedValue(c.levels, c.kvlist);
    opentelemetry::proto::common::v1::AnyValue oracle;
    EXPECT_EQ(oracle.ParseFromString(bytes), c.ok);
    AnyValue rec;
    testing::AllocCounter::Reset();
    Error err = UnmarshalProto(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), rec);
    // A fixed allowance plus a multiple of the bytes really received, so memory may grow only
    // linearly with the input.
    EXPECT_LT(testing::AllocCounter::Bytes(), 64 * 1024 + 4 * bytes.size());
    if (c.ok) {
      EXPECT_FALSE(err) << err.Message();
      std::vector<uint8_t> again = MarshalProto(rec);
      EXPECT_EQ(std::string(again.begin(), again.end()), bytes);
    } else {
      EXPECT_NE(err.Message().find("nesting deeper than 100 levels"), std::string::npos) << err.Message();
    }
  }
  // Unknown groups nest under the same limit.
  std::string groups(200000, '\x0b');
  // Each 0x0b opens a group of field 1. LogRecord's field 1 is a fixed64, so the group is taken as
  // unknown, and skipping it must count depth too.
  LogRecord rec;
  Error err = UnmarshalProto(reinterpret_cast<const uint8_t*>(groups.data()), groups.size(), rec);
  EXPECT_EQ(err.Message(), "proto: LogRecord: field 1: nesting deeper than 100 levels");
}

// Every prefix, and copies with bytes changed at random, of valid requests:
// decoding either fails with an error or gives a record whose encoding has
// the size that SizeProto reports and reads back the same.
TEST(ProtoBadInput, TruncatedAndCorruptedRequestsNeverCrash) {
  // A fixed seed makes failures repeatable. All rounds share the generator, so an extra draw in
  // one round changes the inputs of the later ones.
  std::mt19937_64 rng(99);
  for (int round = 0; round < 20; ++round) {
    opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest m;
    testing::FillRandom(&m, rng, 4);
    std::string bytes = m.SerializeAsString();
    std::vector<std::string> inputs;
    // The step keeps this to at most 200 prefixes: 1000 bytes give a step of 6 and 167 prefixes,
    // while below 200 bytes each length is tried. The full request is not among them.
    for (size_t n = 0; n < bytes.size(); n += 1 + bytes.size() / 200) inputs.push_back(bytes.substr(0, n));
    // An empty request has no byte to change, and the modulo below would divide by zero.
    for (int k = 0; k < 50 && !bytes.empty(); ++k) {
      std::string c = bytes;
      for (int j = 0; j < 3; ++j) c[rng() % c.size()] = static_cast<char>(rng());
      inputs.push_back(c);
    }
    for (const auto& in : inputs) {
      ExportMetricsServiceRequest rec;
      Error err = UnmarshalProto(reinterpret_cast<const uint8_t*>(in.data()), in.size(), rec);
      if (err) {
        // rfind from position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(err.Message().rfind("proto: ", 0), 0u) << err.Message();
        continue;
      }
      // A corrupted input that still decodes may hold unknown fields or a non-canonical form, so
      // its own bytes are no reference. The first encoding is compared with the encoding of its
      // re-read instead.
      std::vector<uint8_t> out = MarshalProto(rec);
      ASSERT_EQ(SizeProto(rec), out.size());
      ExportMetricsServiceRequest again;
      ASSERT_FALSE(UnmarshalProto(out.data(), out.size(), again));
      std::vector<uint8_t> out2 = MarshalProto(again);
      EXPECT_EQ(out, out2);
    }
  }
}

}  // namespace
}  // namespace quarnel::tdata::otlp
