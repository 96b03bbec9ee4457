/*
 * Checks the exemplar accessors with one table of writes and a list of name lookups. Each table
 * row starts from a new exemplar holding the double 2.5, makes one SetField call, then compares
 * the error text and one field read through GetField.
 */
#include "tsl/contexts/internal/ctxexemplar/fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarnel::tsl::ctxexemplar {
namespace {

TEST(ExemplarFieldsTest, Table) {
  struct Case {
    std::string name;
    Field f;
    Val v;
    std::string err;
    // May differ from the field written. That is how a row shows that writing an int makes the
    // double read 0, or that raw and text identifiers share one value.
    Field read;
    std::string want;
  };
  // The small bytes check that each byte prints as two digits, and 0xff that the letters are lower
  // case.
  const tcommon::TraceID tid({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0xff});
  // In the row for a bad span id, "01020304050607" fills offsets 0 to 13, so the first "z" is
  // reported at offset 14.
  const std::vector<Case> cases = {
      {"double of an int", Field::DoubleValue, Val::Int(1), "expects float64 but got int64", Field::DoubleValue, "2.5"},
      {"double makes it hold a double", Field::DoubleValue, Val::Float(1), "", Field::IntValue, "0"},
      {"int over a double", Field::IntValue, Val::Int(4), "", Field::DoubleValue, "0"},
      {"int read back", Field::IntValue, Val::Int(-4), "", Field::IntValue, "-4"},
      {"int of nil", Field::IntValue, Val(), "setting a value to nil is not supported", Field::DoubleValue, "2.5"},
      {"unix nanos of -1", Field::TimeUnixNano, Val::Int(-1), "", Field::TimeUnixNano, "-1"},
      {"time", Field::Time, Val::OfTime(Time::FromUnixNano(1500)), "", Field::TimeUnixNano, "1500"},
      {"time of an int", Field::Time, Val::Int(1), "expects time but got int64", Field::TimeUnixNano, "0"},
      {"trace id", Field::TraceID, Val::OfTraceID(tid), "", Field::TraceIDString, "0102030405060708090a0b0c0d0e0fff"},
      {"all-zero trace id text", Field::TraceID, Val::OfTraceID(tcommon::TraceID()), "", Field::TraceIDString,
       "00000000000000000000000000000000"},
      {"trace id of a text", Field::TraceID, Val::Str("01"), "expects tcommon.TraceID but got string",
       Field::TraceIDString, "00000000000000000000000000000000"},
      {"trace id text, upper case", Field::TraceIDString, Val::Str("0102030405060708090A0B0C0D0E0FFF"), "",
       Field::TraceID, "0102030405060708090a0b0c0d0e0fff"},
      {"trace id text too short", Field::TraceIDString, Val::Str("0102"), "trace ids must be 32 hex characters",
       Field::TraceIDString, "00000000000000000000000000000000"},
      {"span id text not hex", Field::SpanIDString, Val::Str("01020304050607zz"),
       "invalid hexadecimal character \"z\" at offset 14", Field::SpanIDString, "0000000000000000"},
      {"span id text of an int", Field::SpanIDString, Val::Int(1), "expects string but got int64", Field::SpanIDString,
       "0000000000000000"},
      {"span id of a trace id", Field::SpanID, Val::OfTraceID(tid), "expects tcommon.SpanID but got tcommon.TraceID",
       Field::SpanIDString, "0000000000000000"},
  };
  for (const Case& c : cases) {
    // The exemplar is a view into this list, so the list has to live until the last read of the
    // row.
    tdata::Owned<tmetric::ExemplarSlice> list = tmetric::NewExemplarSlice();
    tmetric::Exemplar e = list->AppendEmpty();
    // A failed int write must still read 2.5 from the double, which proves that the held kind did
    // not change.
    e.SetDoubleValue(2.5);
    Error err = SetField(c.f, e, c.v);
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.name;
    EXPECT_EQ(GetField(c.read, e).String(), c.want) << c.name;
  }
}

TEST(ExemplarFieldsTest, Names) {
  EXPECT_EQ(FieldByName("int_value"), Field::IntValue);
  EXPECT_EQ(FieldByName("value"), std::nullopt);
  // The map has no Field; its path is built separately in PathGetSetter.
  EXPECT_EQ(FieldByName("filtered_attributes"), std::nullopt);
  EXPECT_EQ(SubField(Field::TraceID, "string"), Field::TraceIDString);
  EXPECT_EQ(SubField(Field::SpanID, "string"), Field::SpanIDString);
  EXPECT_EQ(SubField(Field::SpanID, "hex"), std::nullopt);
  // `string` is accepted only below an identifier.
  EXPECT_EQ(SubField(Field::Time, "string"), std::nullopt);
}

}  // namespace
}  // namespace quarnel::tsl::ctxexemplar
