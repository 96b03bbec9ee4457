/*
 * Checks the protobuf and JSON forms of the identifiers on fixed inputs, including what an
 * identifier holds after a failed decode. An Error counts as true when it carries a failure, so
 * EXPECT_FALSE on a decode means success.
 */
#include "tdata/internal/ids.h"

#include <gtest/gtest.h>

namespace quarnel::tdata {
namespace {

TEST(WireIDTest, Protobuf) {
  TraceID id;
  EXPECT_EQ(id.SizeProto(), 0);
  // Four bytes longer than a TraceID, so the 0xAA filler shows which bytes a write touched: 16
  // bytes ending at index 19 start at index 4.
  std::vector<uint8_t> buf(20, 0xAA);
  EXPECT_EQ(id.MarshalProto(buf), 0);
  EXPECT_EQ(buf[19], 0xAA);

  std::vector<uint8_t> payload(16);
  for (int i = 0; i < 16; ++i) payload[i] = static_cast<uint8_t>(i + 1);
  EXPECT_FALSE(id.UnmarshalProto(payload));
  EXPECT_EQ(id.SizeProto(), 16);
  EXPECT_EQ(id.MarshalProto(buf), 16);
  EXPECT_EQ(buf[3], 0xAA);  // written at the end of the buffer
  EXPECT_EQ(buf[4], 1);
  EXPECT_EQ(buf[19], 16);

  // 8 bytes would suit a SpanID, but the length must match the type's own N.
  Error err = id.UnmarshalProto(std::vector<uint8_t>(8, 1));
  EXPECT_EQ(err.Message(), "unmarshal: invalid TraceID length");
  EXPECT_EQ(id.bytes[0], 1);  // unchanged
  EXPECT_FALSE(id.UnmarshalProto({}));
  EXPECT_TRUE(id.IsEmpty());

  SpanID span;
  EXPECT_EQ(span.UnmarshalProto(std::vector<uint8_t>(16, 1)).Message(), "unmarshal: invalid SpanID length");
  ProfileID prof;
  EXPECT_EQ(prof.UnmarshalProto(std::vector<uint8_t>(3, 1)).Message(), "unmarshal: invalid ProfileID length");
}

TEST(WireIDTest, JsonDecoding) {
  const std::string hex32 = "0102030405060708090a0b0c0d0e0f10";
  struct Case {
    std::string name, input, error;
  } cases[] = {
      {"empty", "", ""},
      {"lower", hex32, ""},
      {"upper", "0102030405060708090A0B0C0D0E0F10", ""},
      {"31 digits", hex32.substr(0, 31), "invalid identifier: length mismatch"},
      {"34 digits", hex32 + "00", "invalid identifier: length mismatch"},
      {"33 digits", hex32 + "1", "invalid identifier: odd length hex string"},
      {"bad digit", "0102030405060708090a0b0c0d0e0fg0", "invalid identifier: invalid hex byte U+0067 'g'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TraceID id;
    // Starting from non-zero bytes, the empty input passes only if decoding clears the identifier.
    id.bytes.fill(0xFF);
    Error err = id.UnmarshalJSON(c.input);
    EXPECT_EQ(err.Message(), c.error);
    if (c.error.empty() && !c.input.empty()) {
      EXPECT_EQ(id.bytes[15], 0x10);
    }
    if (c.input.empty()) {
      EXPECT_TRUE(id.IsEmpty());
    }
  }
  // Bytes decoded before a bad digit stay.
  TraceID id;
  // The 'g' is the low digit of byte 8: bytes 0 to 7 are stored by then, and byte 8 keeps the zero
  // from the initial clearing.
  EXPECT_TRUE(id.UnmarshalJSON("01020304050607080g0a0b0c0d0e0f10"));
  EXPECT_EQ(id.bytes[7], 8);
  EXPECT_EQ(id.bytes[8], 0);
}

TEST(WireIDTest, JsonEncoding) {
  SpanID id;
  // Values from 0xA0 up give each byte a letter digit, which pins the lower case.
  for (int i = 0; i < 8; ++i) id.bytes[i] = static_cast<uint8_t>(0xA0 + i);
  std::string out;
  id.MarshalJSON(out);
  EXPECT_EQ(out, "\"a0a1a2a3a4a5a6a7\"");
}

}  // namespace
}  // namespace quarnel::tdata
