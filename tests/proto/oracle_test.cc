// Checks that the libprotobuf oracle built from our OTLP .proto files puts the
// agreed bytes on the wire: field numbers, wire types (fixed64 vs varint,
// sfixed64, sint32 zigzag, packed fixed64), oneof grouping, explicit presence
// and JSON key names. Expected bytes are worked out by hand from the
// protobuf encoding rules, never produced by the code under test.

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "google/rpc/status.pb.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/profiles/v1development/profiles_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "opentelemetry/proto/common/v1/common.pb.h"
#include "opentelemetry/proto/logs/v1/logs.pb.h"
#include "opentelemetry/proto/metrics/v1/metrics.pb.h"
#include "opentelemetry/proto/profiles/v1development/profiles.pb.h"
#include "opentelemetry/proto/trace/v1/trace.pb.h"

namespace {

namespace common = opentelemetry::proto::common::v1;
namespace logs = opentelemetry::proto::logs::v1;
namespace trace = opentelemetry::proto::trace::v1;
namespace metrics = opentelemetry::proto::metrics::v1;
namespace profiles = opentelemetry::proto::profiles::v1development;
namespace collogs = opentelemetry::proto::collector::logs::v1;
namespace coltrace = opentelemetry::proto::collector::trace::v1;
namespace colmetrics = opentelemetry::proto::collector::metrics::v1;
namespace colprofiles = opentelemetry::proto::collector::profiles::v1development;

using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

// "0a 01 6b" -> the three bytes. Whitespace is ignored.
std::string Bytes(const std::string& hex) {
  // Spaces are removed first, so pairs may be grouped in any way. Each pair becomes one byte: "ac"
  // gives 172. A lone last digit is ignored, and an empty string gives no bytes.
  std::string digits;
  for (char c : hex) {
    if (!std::isspace(static_cast<unsigned char>(c))) digits.push_back(c);
  }
  std::string out;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Lower-case hex with a space between bytes, for readable failure output.
std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // unsigned char matters: a signed byte of 0x80 or more would shift to a negative index. 0xac
  // splits into 10 and 12, printed as "ac".
  for (unsigned char b : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

// The C++ serializer writes known fields in ascending number order whatever order the setters ran
// in, which is what lets the tests compare whole encodings.
std::string Encode(const Message& m) {
  std::string out;
  EXPECT_TRUE(m.SerializeToString(&out));
  return out;
}

// Normalises the expected hex through Bytes() so spacing and case do not matter.
#define EXPECT_WIRE(msg, hex) EXPECT_EQ(Hex(Encode(msg)), Hex(Bytes(hex)))

// The default options print no whitespace and leave out unset fields, so the expected fragments
// can be written compactly.
std::string Json(const Message& m) {
  google::protobuf::util::JsonPrintOptions opts;
  opts.always_print_enums_as_ints = true;  // OTLP/JSON writes enums as integers.
  std::string out;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(m, &out, opts).ok());
  return out;
}

TEST(ProtoOracleLogs, LogRecordUsesFixedWidthTimesAndFlags) {
  logs::LogRecord r;
  // Eight different bytes make the byte order visible: little-endian puts 08 first.
  r.set_time_unix_nano(0x0102030405060708ULL);
  r.set_severity_number(logs::SEVERITY_NUMBER_INFO);
  r.mutable_body()->set_string_value("hi");
  r.set_flags(1);
  r.set_observed_time_unix_nano(1);
  r.set_event_name("e");

  // A tag is the field number shifted left by 3 plus the wire type. Field 1 as fixed64 gives 1 * 8
  // + 1 = 09, field 8 as fixed32 gives 8 * 8 + 5 = 69 = 45 hex, and field 5 with a length gives 5
  // * 8 + 2 = 2a.
  EXPECT_WIRE(r,
              "09 08 07 06 05 04 03 02 01"   // 1 time_unix_nano, fixed64 LE
              "10 09"                        // 2 severity_number = INFO
              "2a 04 0a 02 68 69"            // 5 body { string_value "hi" }
              "45 01 00 00 00"               // 8 flags, fixed32
              "59 01 00 00 00 00 00 00 00"   // 11 observed_time_unix_nano, fixed64
              "62 01 65");                   // 12 event_name

  // trace_id (9) and span_id (10) are plain bytes; zero-valued scalars vanish.
  logs::LogRecord ids;
  ids.set_trace_id(Bytes("000102030405060708090a0b0c0d0e0f"));
  ids.set_span_id(Bytes("1011121314151617"));
  // Setting a field without explicit presence to its default is the same as never setting it, so
  // no byte for it may follow the two ids.
  ids.set_dropped_attributes_count(0);
  EXPECT_WIRE(ids,
              "4a 10 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f"
              "52 08 10 11 12 13 14 15 16 17");
}

TEST(ProtoOracleLogs, HandEncodedLogRecordDecodes) {
  // Fields out of order, reserved field 4 present, time written twice (last wins).
  const std::string wire = Bytes(
      "59 02 00 00 00 00 00 00 00"  // 11 observed_time = 2
      "22 01 78"                    // 4 reserved: skipped
      "09 05 00 00 00 00 00 00 00"  // 1 time = 5
      "09 07 00 00 00 00 00 00 00"  // 1 time = 7
      "10 11"                       // 2 severity = ERROR (17)
      "1a 03 45 52 52");            // 3 severity_text "ERR"
  logs::LogRecord r;
  // The reserved field's tag 22 carries wire type 2, so the parser can read its length, 1, and
  // step over the content without knowing the field.
  ASSERT_TRUE(r.ParseFromString(wire));
  EXPECT_EQ(r.time_unix_nano(), 7u);
  EXPECT_EQ(r.observed_time_unix_nano(), 2u);
  EXPECT_EQ(r.severity_number(), logs::SEVERITY_NUMBER_ERROR);
  EXPECT_EQ(r.severity_text(), "ERR");
  // Message fields track presence, and field 5 never arrived.
  EXPECT_FALSE(r.has_body());
}

TEST(ProtoOracleCommon, KeyValueWithAnyValueMembers) {
  // The fill functions are plain pointers, which works because the lambdas capture nothing.
  // value_hex starts with tag 12 and the length of the whole AnyValue.
  struct Case {
    const char* name;
    void (*fill)(common::AnyValue*);
    const char* value_hex;  // encoding of KeyValue.value (field 2)
  };
  // In the -1 row the length 0b is 11: tag 18 plus ten varint bytes. The nested rows count
  // outwards: in "array", 0a 02 18 01 is 4 bytes, and tag 2a with its length makes 6. The double
  // 1.5 is 3ff8000000000000 in hex, so its last two bytes on the wire are f8 3f.
  const std::vector<Case> cases = {
      // int64 varint: -1 sign-extends to 10 bytes.
      {"int -1", [](common::AnyValue* v) { v->set_int_value(-1); },
       "12 0b 18 ff ff ff ff ff ff ff ff ff 01"},
      // oneof members are written even when they hold the default.
      {"int 0", [](common::AnyValue* v) { v->set_int_value(0); }, "12 02 18 00"},
      {"empty string", [](common::AnyValue* v) { v->set_string_value(""); }, "12 02 0a 00"},
      {"bool", [](common::AnyValue* v) { v->set_bool_value(true); }, "12 02 10 01"},
      {"double 1.5", [](common::AnyValue* v) { v->set_double_value(1.5); },
       "12 09 21 00 00 00 00 00 00 f8 3f"},
      {"bytes", [](common::AnyValue* v) { v->set_bytes_value("\x01"); }, "12 03 3a 01 01"},
      {"strindex", [](common::AnyValue* v) { v->set_string_value_strindex(3); }, "12 02 40 03"},
      {"array", [](common::AnyValue* v) { v->mutable_array_value()->add_values()->set_int_value(1); },
       "12 06 2a 04 0a 02 18 01"},
      {"kvlist", [](common::AnyValue* v) { v->mutable_kvlist_value()->add_values()->set_key("a"); },
       "12 07 32 05 0a 03 0a 01 61"},
      // A set but empty value is still written.
      {"empty value", [](common::AnyValue* v) { v->Clear(); }, "12 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::KeyValue kv;
    kv.set_key("k");
    // mutable_value() already marks the value as present before fill runs, which is why a cleared
    // value still yields 12 00.
    c.fill(kv.mutable_value());
    EXPECT_WIRE(kv, std::string("0a 01 6b ") + c.value_hex);
  }

  common::KeyValue by_index;
  by_index.set_key_strindex(-1);  // int32 varint, negative -> 10 bytes
  // The int32 is sign-extended to 64 bits first: nine bytes of ff carry 63 one-bits, and the final
  // 01 carries the last one.
  EXPECT_WIRE(by_index, "18 ff ff ff ff ff ff ff ff ff 01");
}

// Every oneof member belongs to its group: when two members of one group
// arrive, only the later one is set. Pairs run round each group so every
// member is seen both first and second.
TEST(ProtoOracleCommon, OneofGroups) {
  struct Member {
    int number;
    const char* hex;
  };
  struct Group {
    const char* name;
    // Refers to the generated default instance, which has static lifetime, so the table can mix
    // message types without copying them.
    const Message& prototype;
    std::vector<Member> members;
  };
  const std::vector<Group> groups = {
      {"AnyValue.value", common::AnyValue::default_instance(),
       {{1, "0a 01 61"}, {2, "10 01"}, {3, "18 05"}, {4, "21 00 00 00 00 00 00 f8 3f"},
        {5, "2a 00"}, {6, "32 00"}, {7, "3a 01 01"}, {8, "40 03"}}},
      {"Metric.data", metrics::Metric::default_instance(),
       {{5, "2a 00"}, {7, "3a 00"}, {9, "4a 00"}, {10, "52 00"}, {11, "5a 00"}}},
      {"NumberDataPoint.value", metrics::NumberDataPoint::default_instance(),
       {{4, "21 00 00 00 00 00 00 f8 3f"}, {6, "31 fe ff ff ff ff ff ff ff"}}},
      {"Exemplar.value", metrics::Exemplar::default_instance(),
       {{3, "19 00 00 00 00 00 00 f8 3f"}, {6, "31 fe ff ff ff ff ff ff ff"}}},
  };
  for (const auto& g : groups) {
    for (size_t i = 0; i < g.members.size(); ++i) {
      const Member& first = g.members[i];
      // The index wraps round: with eight members, the last pair is member 8 followed by member 1.
      const Member& second = g.members[(i + 1) % g.members.size()];
      SCOPED_TRACE(std::string(g.name) + ": " + std::to_string(first.number) + " then " +
                   std::to_string(second.number));
      // New() makes an empty message of the prototype's own type and hands over ownership.
      std::unique_ptr<Message> m(g.prototype.New());
      // Joining two encodings is the same as merging the messages, so the parser sees both members
      // in this order.
      ASSERT_TRUE(m->ParseFromString(Bytes(first.hex) + Bytes(second.hex)));
      const auto* d = m->GetDescriptor();
      const auto* r = m->GetReflection();
      // The descriptors must be known to exist before HasField uses them. This also catches a
      // member number that the schema does not have.
      ASSERT_NE(d->FindFieldByNumber(first.number), nullptr);
      ASSERT_NE(d->FindFieldByNumber(second.number), nullptr);
      // For a oneof member HasField looks at which case is active, so an empty submessage such as
      // 2a 00 counts as set.
      EXPECT_TRUE(r->HasField(*m, d->FindFieldByNumber(second.number)));
      EXPECT_FALSE(r->HasField(*m, d->FindFieldByNumber(first.number)));
    }
  }

  // The same rule through the generated accessors: the double in field 4 arrives first, then the
  // sfixed64 in field 6 replaces it.
  metrics::NumberDataPoint p;
  ASSERT_TRUE(p.ParseFromString(Bytes("21 00 00 00 00 00 00 f8 3f 31 fe ff ff ff ff ff ff ff")));
  EXPECT_EQ(p.value_case(), metrics::NumberDataPoint::kAsInt);
  EXPECT_EQ(p.as_int(), -2);
}

TEST(ProtoOracleTrace, SpanFieldNumbersAndWireTypes) {
  trace::Span s;
  s.set_trace_id(Bytes("0102030405060708090a0b0c0d0e0f10"));
  s.set_span_id(Bytes("1112131415161718"));
  s.set_name("s");
  s.set_kind(trace::Span::SPAN_KIND_SERVER);
  s.set_start_time_unix_nano(1);
  s.set_end_time_unix_nano(2);
  // status is field 15, so its tag 7a is the highest that fits in one byte with this wire type.
  s.mutable_status()->set_code(trace::Status::STATUS_CODE_ERROR);
  // Field 16 needs a two-byte tag: 16 * 8 + 5 = 133, written as the varint 85 01. The value 0x301
  // follows as 01 03 00 00.
  s.set_flags(0x301);

  EXPECT_WIRE(s,
              "0a 10 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10"  // 1 trace_id
              "12 08 11 12 13 14 15 16 17 18"                          // 2 span_id
              "2a 01 73"                                               // 5 name
              "30 02"                                                  // 6 kind = SERVER
              "39 01 00 00 00 00 00 00 00"                             // 7 start, fixed64
              "41 02 00 00 00 00 00 00 00"                             // 8 end, fixed64
              "7a 02 18 02"                                            // 15 status { code = ERROR }
              "85 01 01 03 00 00");                                    // 16 flags, fixed32

  trace::Span root;
  root.set_parent_span_id(Bytes("0102030405060708"));
  root.mutable_status();  // set but empty: tag + 00
  // Links are added before events here, yet field 11 comes before field 13 on the wire.
  auto* link = root.add_links();
  // A link's flags are fixed32 like the span's own: tag 35 is 6 * 8 + 5, and 0x100 becomes 00 01
  // 00 00, five bytes in all.
  link->set_flags(0x100);
  auto* event = root.add_events();
  event->set_time_unix_nano(3);
  EXPECT_WIRE(root,
              "22 08 01 02 03 04 05 06 07 08"        // 4 parent_span_id
              "5a 09 09 03 00 00 00 00 00 00 00"     // 11 events { time fixed64 }
              "6a 05 35 00 01 00 00"                 // 13 links { 6 flags fixed32 }
              "7a 00");                              // 15 status, empty
}

TEST(ProtoOracleMetrics, NumberDataPointValueOneof) {
  struct Case {
    const char* name;
    void (*fill)(metrics::NumberDataPoint*);
    const char* hex;
  };
  // Both members are eight bytes wide, so the tag alone tells them apart: 31 is field 6, 21 is
  // field 4. sfixed64 stores plain two's complement without zigzag, so -2 starts with fe.
  const std::vector<Case> cases = {
      {"as_int -2 is sfixed64", [](metrics::NumberDataPoint* p) { p->set_as_int(-2); },
       "31 fe ff ff ff ff ff ff ff"},
      {"as_int 0 is still written", [](metrics::NumberDataPoint* p) { p->set_as_int(0); },
       "31 00 00 00 00 00 00 00 00"},
      {"as_double 1.5", [](metrics::NumberDataPoint* p) { p->set_as_double(1.5); },
       "21 00 00 00 00 00 00 f8 3f"},
      {"as_double 0 is still written", [](metrics::NumberDataPoint* p) { p->set_as_double(0); },
       "21 00 00 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    metrics::NumberDataPoint p;
    p.set_time_unix_nano(0x10);
    c.fill(&p);
    // These flags are a uint32 varint, 40 01, unlike the fixed32 flags of log records and spans.
    p.set_flags(1);
    p.add_attributes()->set_key("a");
    // protoc writes ascending field numbers: 3, value (4 or 6), 7, 8.
    std::string hex = std::string("19 10 00 00 00 00 00 00 00 ") + c.hex + " 3a 03 0a 01 61 40 01";
    EXPECT_WIRE(p, hex);
  }

  // Here span_id is field 4 and trace_id field 5, so the span id comes first, the reverse of a log
  // record. The setters run in the opposite order to show that it does not matter.
  metrics::Exemplar e;
  e.set_as_int(-2);
  e.set_span_id(Bytes("0102030405060708"));
  e.set_trace_id(Bytes("0102030405060708090a0b0c0d0e0f10"));
  EXPECT_WIRE(e,
              "22 08 01 02 03 04 05 06 07 08"                          // 4 span_id
              "2a 10 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10"  // 5 trace_id
              "31 fe ff ff ff ff ff ff ff");                           // 6 as_int sfixed64
}

TEST(ProtoOracleMetrics, HistogramWireTraps) {
  metrics::HistogramDataPoint h;
  h.set_count(2);
  h.set_sum(0);  // optional: written although zero
  // Two fixed64 elements share one tag and the length 10 hex, which is 2 * 8 = 16 bytes.
  h.add_bucket_counts(1);
  h.add_bucket_counts(1);
  h.add_explicit_bounds(1.0);
  EXPECT_WIRE(h,
              "21 02 00 00 00 00 00 00 00"  // 4 count, fixed64
              "29 00 00 00 00 00 00 00 00"  // 5 sum = 0.0, explicit presence
              "32 10 01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00"  // 6 packed fixed64
              "3a 08 00 00 00 00 00 00 f0 3f");                        // 7 packed double
  // min and max have explicit presence too, so one that was never set differs from a recorded
  // zero.
  EXPECT_FALSE(h.has_min());
  EXPECT_FALSE(h.has_max());

  metrics::ExponentialHistogramDataPoint x;
  // sint32 zigzag maps a negative n to -2n - 1, so -1 becomes 1 and -2 becomes 3. A plain int32
  // would take ten bytes for either.
  x.set_scale(-1);  // zigzag -> 1
  x.set_zero_count(1);
  x.mutable_positive()->set_offset(-2);  // zigzag -> 3
  // Repeated elements are kept even when zero, so the list stays 00, ac 02. 300 splits into its
  // low seven bits, 2c, with the continuation bit added to give ac, and 300 >> 7 = 2. These
  // buckets are varints, while those of the plain histogram are fixed64.
  x.mutable_positive()->add_bucket_counts(0);
  x.mutable_positive()->add_bucket_counts(300);
  x.set_max(0);
  EXPECT_WIRE(x,
              "30 01"                               // 6 scale, sint32
              "39 01 00 00 00 00 00 00 00"          // 7 zero_count, fixed64
              "42 07 08 03 12 03 00 ac 02"          // 8 positive { offset, packed uint64 varint }
              "69 00 00 00 00 00 00 00 00");        // 13 max, explicit presence

  // Unpacked and split packed forms decode to the same list.
  metrics::HistogramDataPoint split;
  // Tag 31 is field 6 with wire type 1, a single element; tag 32 is the same field with wire type
  // 2, a packed run. A parser has to accept both and append in order of arrival.
  ASSERT_TRUE(split.ParseFromString(Bytes("31 05 00 00 00 00 00 00 00"            // unpacked element
                                          "32 08 06 00 00 00 00 00 00 00")));    // packed chunk
  // Fatal on a mismatch, since the index reads below need two elements.
  ASSERT_EQ(split.bucket_counts_size(), 2);
  EXPECT_EQ(split.bucket_counts(0), 5u);
  EXPECT_EQ(split.bucket_counts(1), 6u);
}

TEST(ProtoOracleProfiles, SampleAndProfileWireTypes) {
  profiles::Sample s;
  // A packed list has a tag and a byte length even for one element: 22 0a announces the ten varint
  // bytes of -1.
  s.add_values(-1);                  // packed int64 varint
  s.add_timestamps_unix_nano(5);     // packed fixed64
  s.set_stack_index(1);
  EXPECT_WIRE(s,
              "08 01"
              "22 0a ff ff ff ff ff ff ff ff ff 01"
              "2a 08 05 00 00 00 00 00 00 00");

  profiles::Profile p;
  p.set_time_unix_nano(1);   // fixed64
  p.set_duration_nano(300);  // uint64 varint
  // Not repeated, so the ten bytes follow tag 30 directly, without the length that the packed
  // values in Sample have.
  p.set_period(-1);
  // Field 11 is packed: tag 5a, a length of 1 and the varint 2.
  p.add_attribute_indices(2);
  EXPECT_WIRE(p,
              "19 01 00 00 00 00 00 00 00"
              "20 ac 02"
              "30 ff ff ff ff ff ff ff ff ff 01"
              "5a 01 02");
}

TEST(ProtoOracleCollector, PartialSuccessPresence) {
  collogs::ExportLogsServiceResponse full;
  EXPECT_EQ(Encode(full), "");  // full success: nothing written

  collogs::ExportLogsServiceResponse warn;
  // Calling the mutable accessor is enough to mark the submessage present, so a tag with length 0
  // is written.
  warn.mutable_partial_success();
  EXPECT_WIRE(warn, "0a 00");

  collogs::ExportLogsServiceResponse parsed;
  ASSERT_TRUE(parsed.ParseFromString(Bytes("0a 00")));
  // The reading side has to keep the difference between an empty partial success and none at all.
  EXPECT_TRUE(parsed.has_partial_success());

  coltrace::ExportTraceServiceResponse t;
  t.mutable_partial_success()->set_rejected_spans(2);
  t.mutable_partial_success()->set_error_message("x");
  // The inner length 05 covers 08 02 for the count and 12 01 78 for the message.
  EXPECT_WIRE(t, "0a 05 08 02 12 01 78");

  colmetrics::ExportMetricsServiceResponse m;
  m.mutable_partial_success()->set_rejected_data_points(-1);  // int64 varint
  // Length 0b is 11: one tag byte plus the ten bytes of a negative int64.
  EXPECT_WIRE(m, "0a 0b 08 ff ff ff ff ff ff ff ff ff 01");

  colprofiles::ExportProfilesServiceResponse p;
  p.mutable_partial_success()->set_rejected_profiles(1);
  EXPECT_WIRE(p, "0a 02 08 01");
}

// Each export request parses back from its own encoding, and the same bytes
// parse as the matching *Data storage message and re-encode identically.
template <typename Request, typename Data>
void ExpectRoundTrip(const Request& req) {
  const std::string wire = Encode(req);
  // An empty encoding parses as any message, so the checks below would pass without testing
  // anything. A failed ASSERT leaves this helper, while the calling test goes on.
  ASSERT_FALSE(wire.empty());
  Request back;
  ASSERT_TRUE(back.ParseFromString(wire));
  EXPECT_TRUE(MessageDifferencer::Equals(req, back));
  Data data;
  ASSERT_TRUE(data.ParseFromString(wire));
  // Unknown fields are kept and written out again, so matching bytes alone would not show that the
  // storage message lacks a top-level field. This check does.
  EXPECT_TRUE(data.GetReflection()->GetUnknownFields(data).empty());
  EXPECT_EQ(Hex(Encode(data)), Hex(wire));
}

TEST(ProtoOracleCollector, ExportRequestsRoundTrip) {
  collogs::ExportLogsServiceRequest lr;
  auto* rl = lr.add_resource_logs();
  rl->mutable_resource()->add_attributes()->set_key("service.name");
  rl->set_schema_url("u");
  auto* rec = rl->add_scope_logs()->add_log_records();
  rec->set_time_unix_nano(1544712660300000000ULL);
  // Goes through body, list, entry and value, so the round trip covers nested lengths. The entry's
  // key stays empty and is not written.
  rec->mutable_body()->mutable_kvlist_value()->add_values()->mutable_value()->set_double_value(637.704);
  ExpectRoundTrip<collogs::ExportLogsServiceRequest, logs::LogsData>(lr);

  coltrace::ExportTraceServiceRequest tr;
  auto* span = tr.add_resource_spans()->add_scope_spans()->add_spans();
  span->set_trace_id(std::string(16, '\x5b'));
  // Sets all 32 bits, so a flags field that lost its high bits would fail the comparison.
  span->set_flags(0xFFFFFFFFu);
  span->add_links()->set_trace_state("a=b");
  ExpectRoundTrip<coltrace::ExportTraceServiceRequest, trace::TracesData>(tr);

  colmetrics::ExportMetricsServiceRequest mr;
  auto* metric = mr.add_resource_metrics()->add_scope_metrics()->add_metrics();
  metric->set_name("m");
  auto* sum = metric->mutable_sum();
  sum->set_aggregation_temporality(metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
  sum->set_is_monotonic(true);
  // A negative value in the sfixed64 member, three repeated levels below the request.
  sum->add_data_points()->set_as_int(-5);
  ExpectRoundTrip<colmetrics::ExportMetricsServiceRequest, metrics::MetricsData>(mr);

  colprofiles::ExportProfilesServiceRequest pr;
  auto* dict = pr.mutable_dictionary();
  // Entry 0 is the empty string, which puts "cpu" at index 1, the value used by key_strindex and
  // type_strindex below. For the encoder the indices are plain integers, and nothing in this test
  // resolves them.
  dict->add_string_table("");
  dict->add_string_table("cpu");
  dict->add_mapping_table()->set_memory_start(0x400000);
  auto* loc = dict->add_location_table();
  loc->set_address(0xdeadbeef);
  auto* line = loc->add_lines();
  line->set_function_index(1);
  line->set_line(42);
  dict->add_function_table()->set_start_line(7);
  dict->add_link_table()->set_span_id(std::string(8, '\x01'));
  auto* attr = dict->add_attribute_table();
  attr->set_key_strindex(1);
  attr->mutable_value()->set_int_value(3);
  dict->add_stack_table()->add_location_indices(1);
  auto* prof = pr.add_resource_profiles()->add_scope_profiles()->add_profiles();
  prof->mutable_sample_type()->set_type_strindex(1);
  prof->set_profile_id(std::string(16, '\x02'));
  prof->set_original_payload_format("pprof");
  // The length is passed explicitly because the first byte is zero and would end a C string at
  // once.
  prof->set_original_payload("\x00\x01", 2);
  auto* sample = prof->add_samples();
  sample->add_values(10);
  sample->add_timestamps_unix_nano(99);
  ExpectRoundTrip<colprofiles::ExportProfilesServiceRequest, profiles::ProfilesData>(pr);

  // Reserved field 1000 on a resource envelope is skipped, not an error.
  logs::ResourceLogs with_reserved;
  // 1a 01 75 is schema_url "u". The tag of field 1000 is 1000 * 8 + 2 = 8002: its low seven bits,
  // 42 hex, with the continuation bit give c2, and 8002 >> 7 = 62 gives 3e. The 00 after it is an
  // empty length.
  ASSERT_TRUE(with_reserved.ParseFromString(Bytes("1a 01 75 c2 3e 00")));
  EXPECT_EQ(with_reserved.schema_url(), "u");
  EXPECT_EQ(with_reserved.scope_logs_size(), 0);
}

TEST(ProtoOracleRpc, StatusEncoding) {
  google::rpc::Status st;
  st.set_code(3);
  st.set_message("bad");
  auto* d = st.add_details();
  // Binary encoding treats the type URL and value of an Any as an ordinary string and bytes, so
  // "t" need not name a real type. Together they take 3 + 3 = 6 bytes, the 06 after tag 1a.
  d->set_type_url("t");
  d->set_value("\x01");
  EXPECT_WIRE(st, "08 03 12 03 62 61 64 1a 06 0a 01 74 12 01 01");
}

// The standard JSON mapping: lowerCamelCase keys and 64-bit integers as
// decimal strings, both as in OTLP/JSON. OTLP/JSON differs in writing
// traceId/spanId as hex (the oracle writes base64); only key names are
// compared for those.
TEST(ProtoOracleJson, LowerCamelCaseKeys) {
  logs::LogRecord r;
  r.set_time_unix_nano(1544712660300000000ULL);
  r.set_observed_time_unix_nano(1);
  r.set_severity_number(logs::SEVERITY_NUMBER_INFO2);
  r.set_trace_id(std::string(16, '\x01'));
  r.set_span_id(std::string(8, '\x01'));
  r.set_dropped_attributes_count(1);
  r.set_event_name("e");
  const std::string lj = Json(r);
  // Fragments are searched for instead of comparing the whole text, which leaves the encoding of
  // the ids open. Quoted digits mark 64-bit fields, while the 32-bit count and the enum appear as
  // bare numbers.
  for (const char* want : {"\"timeUnixNano\":\"1544712660300000000\"", "\"observedTimeUnixNano\":\"1\"",
                           "\"severityNumber\":10", "\"traceId\":", "\"spanId\":",
                           "\"droppedAttributesCount\":1", "\"eventName\":\"e\""}) {
    EXPECT_NE(lj.find(want), std::string::npos) << want << " in " << lj;
  }
  // Guards against output that keeps the field names of the .proto file.
  EXPECT_EQ(lj.find("time_unix_nano"), std::string::npos) << lj;

  trace::Span s;
  s.set_parent_span_id(std::string(8, '\x01'));
  s.set_start_time_unix_nano(1);
  s.set_dropped_events_count(1);
  s.set_kind(trace::Span::SPAN_KIND_SERVER);
  const std::string sj = Json(s);
  for (const char* want : {"\"parentSpanId\":", "\"startTimeUnixNano\":\"1\"", "\"droppedEventsCount\":1",
                           "\"kind\":2"}) {
    EXPECT_NE(sj.find(want), std::string::npos) << want << " in " << sj;
  }

  metrics::Metric m;
  auto* eh = m.mutable_exponential_histogram();
  eh->set_aggregation_temporality(metrics::AGGREGATION_TEMPORALITY_DELTA);
  auto* xp = eh->add_data_points();
  xp->set_zero_count(1);
  // Zigzag belongs to the binary format only; in JSON the offset is the plain number 1.
  xp->mutable_positive()->set_offset(1);
  xp->mutable_positive()->add_bucket_counts(0);
  xp->mutable_positive()->add_bucket_counts(2);
  // sum has explicit presence, so a zero that was set is printed, just as it is written on the
  // wire.
  xp->set_sum(0);
  const std::string mj = Json(m);
  for (const char* want : {"\"exponentialHistogram\":", "\"aggregationTemporality\":1", "\"dataPoints\":",
                           "\"zeroCount\":\"1\"", "\"positive\":{\"offset\":1,\"bucketCounts\":[\"0\",\"2\"]}",
                           "\"sum\":0"}) {
    EXPECT_NE(mj.find(want), std::string::npos) << want << " in " << mj;
  }

  metrics::NumberDataPoint p;
  p.set_as_int(0);
  // A oneof member is printed even at zero, and as a 64-bit integer it becomes the string "0".
  EXPECT_NE(Json(p).find("\"asInt\":\"0\""), std::string::npos) << Json(p);

  collogs::ExportLogsServiceResponse resp;
  resp.mutable_partial_success();
  // The whole text is compared here, so a set but empty submessage has to appear as {} and nothing
  // else may be printed.
  EXPECT_EQ(Json(resp), "{\"partialSuccess\":{}}");

  common::AnyValue v;
  v.set_string_value_strindex(1);
  // The index is a 32-bit integer, so it is printed without quotes.
  EXPECT_EQ(Json(v), "{\"stringValueStrindex\":1}");
}

}  // namespace
