/*
 * Tests the identifier and UUID converters, mostly by evaluating statements with a parser that
 * holds the five factories and comparing the printed result or error. Calls to BytesToID check
 * which errors a failure wraps, which the printed text cannot show. The remaining tests cover the
 * form and order of UUIDs, the notice logged for an experimental function, and the refusal of a
 * wrong argument record.
 */
#include "tsl/tslfuncs/ids.h"

#include <gtest/gtest.h>

#include "internal/base/plain.h"
#include "tsl/tslfuncs/eval_testing.h"

namespace quarnel::tsl::tslfuncs {
namespace {

using testing::Eval;
using testing::K;

std::vector<FactoryPtr<K>> IdFactories() {
  return {NewTraceIDFactory<K>(), NewSpanIDFactory<K>(), NewProfileIDFactory<K>(), NewUUIDFactory<K>(),
          NewUUIDv7Factory<K>()};
}

// The start of an expected error tells when it arose: "bind:" while the statement was built,
// "run:" while it was evaluated. A literal argument fails at bind, so the cases that want a run
// error from fixed text build it with Concat.
TEST(IdentifierConverters, BytesAndHexText) {
  Parser<K> p = testing::MakeParser(IdFactories());
  struct Case {
    std::string text;
    std::string want;
  };
  const std::string trace = "<tcommon.TraceID> 0102030405060708090a0b0c0d0e0f10";
  // The shared middle of the messages; a case adds the stage and converter name before it and the
  // lengths or the bad byte after it.
  const std::string len = "could not decode ID: invalid length: expected ";
  const std::string hex = "could not decode ID: invalid hex: invalid byte: ";
  const std::vector<Case> cases = {
      // 16 raw bytes, or their 32 hexadecimal digits in either case.
      {"TraceID(0x0102030405060708090a0b0c0d0e0f10)", trace},
      {R"(TraceID("0102030405060708090a0b0c0d0e0f10"))", trace},
      {R"(TraceID("0102030405060708090A0B0C0D0E0F10"))", trace},
      {R"(TraceID(Concat("0102030405060708", "090a0b0c0d0e0f10")))", trace},
      // The all-zero identifier is a result like any other (the empty ID,
      // written as no digits).
      {R"(TraceID("00000000000000000000000000000000"))", "<tcommon.TraceID> "},
      {"SpanID(0x0102030405060708)", "<tcommon.SpanID> 0102030405060708"},
      {R"(SpanID("a1B2c3D4e5F60718"))", "<tcommon.SpanID> a1b2c3d4e5f60718"},
      // An Int attribute reaches the getter as its 8 bytes, most significant first.
      {R"(SpanID(attributes["i"]))", "<tcommon.SpanID> 0000000000000007"},
      {R"(ProfileID("0102030405060708090a0b0c0d0e0f10"))", "<tprofile.ProfileID> 0102030405060708090a0b0c0d0e0f10"},
      // 16 bytes for a span ID are hexadecimal text, never raw bytes.
      {R"(SpanID(Concat("0123456789abcde", "z")))", "run: SpanID: " + hex + "U+007A 'z'"},
      {R"(TraceID(Concat("0102030405060708090a0b0c0d0e0f1", " ")))", "run: TraceID: " + hex + "U+0020 ' '"},
      // Other lengths; an absent value has no bytes.
      {R"(TraceID(attributes["missing"]))", "run: TraceID: " + len + "16 or 32 bytes, got 0"},
      {R"(SpanID(attributes["b"]))", "run: SpanID: " + len + "8 or 16 bytes, got 2"},
      {R"(ProfileID(Concat("ab", "c")))", "run: ProfileID: " + len + "16 or 32 bytes, got 3"},
      // A constant is converted when the statement is built.
      {R"(TraceID("abcde"))", "bind: 1:1: couldn't create function: TraceID: " + len + "16 or 32 bytes, got 5"},
      {R"(SpanID("0123456789abcdeg"))", "bind: 1:1: couldn't create function: SpanID: " + hex + "U+0067 'g'"},
      {R"(TraceID(Fail()))",
       "run: error getting value in tsl.StandardByteSliceLikeGetter[testing.LogContext]: "
       "converter failed"},
  };
  for (const Case& c : cases) EXPECT_EQ(Eval(p, c.text), c.want) << c.text;
}

TEST(IdentifierConverters, DecodingErrorsWrapTheirCauses) {
  // An empty span has length 0, which is neither 16 nor 32.
  Result<Val> bad_len = idfuncs::BytesToID(idfuncs::IdKind::kTrace, {});
  ASSERT_FALSE(bad_len.ok());
  EXPECT_TRUE(Is(bad_len.error(), ErrInvalidIDLength()));
  EXPECT_TRUE(Is(bad_len.error(), ErrCouldNotDecodeID()));
  EXPECT_FALSE(Is(bad_len.error(), ErrInvalidIDHex()));
  // Sixteen characters are twice a span ID's 8 bytes, so the text passes the length check and
  // fails on its first digit.
  const std::string text(16, 'x');
  Result<Val> bad_hex = idfuncs::BytesToID(
      idfuncs::IdKind::kSpan, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  ASSERT_FALSE(bad_hex.ok());
  EXPECT_TRUE(Is(bad_hex.error(), ErrInvalidIDHex()));
  EXPECT_TRUE(Is(bad_hex.error(), ErrCouldNotDecodeID()));
  EXPECT_EQ(ErrInvalidIDLength().Message(), "could not decode ID: invalid length");
  EXPECT_EQ(ErrInvalidIDHex().Message(), "could not decode ID: invalid hex");
}

// Accepts 32 lower-case digits in groups of 8, 4, 4, 4 and 12. Index 14 holds the version digit;
// index 19 holds the variant, whose top two bits are 10, hence 8, 9, a or b.
bool IsCanonicalUuid(const std::string& s, char version) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Refuses both a missing dash and one in the wrong place.
    if (dash != (s[i] == '-')) return false;
    if (!dash && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  }
  return s[14] == version && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

TEST(IdentifierConverters, UuidsAreCanonicalAndVersion7Increases) {
  Parser<K> p = testing::MakeParser(IdFactories());
  // Starts empty, which sorts before any text, so the first comparison in the loop holds.
  std::string last;
  std::set<std::string> v4;
  for (int i = 0; i < 200; ++i) {
    std::string a = Eval(p, "UUID()");
    // Eval prints a string within quotes: 36 characters and 2 quotes. The substr below takes the
    // quotes off.
    ASSERT_EQ(a.size(), 38u) << a;
    EXPECT_TRUE(IsCanonicalUuid(a.substr(1, 36), '4')) << a;
    v4.insert(a);
    // Many calls fall within one millisecond; each is still greater.
    std::string b = Eval(p, "UUIDv7()");
    ASSERT_EQ(b.size(), 38u) << b;
    EXPECT_TRUE(IsCanonicalUuid(b.substr(1, 36), '7')) << b;
    // Comparing text is enough: the dashes stand at fixed places and the digits 0-9 sort before
    // a-f in ASCII, so text order is the order of the UUID's bytes.
    EXPECT_LT(last, b);
    last = b;
  }
  // The set drops duplicates, so 200 entries mean that no random UUID came twice.
  EXPECT_EQ(v4.size(), 200u);
}

// An experimental function parses without being enabled first; its use shows up as one log entry
// that names it.
TEST(IdentifierConverters, ProfileIDIsExperimentalWithoutAGate) {
  auto observer = std::make_shared<ObserverCore>(Level::Info);
  Parser<K> p = testing::MakeParser(IdFactories(), Logger(observer));
  EXPECT_TRUE(NewProfileIDFactory<K>()->Experimental());
  EXPECT_FALSE(NewTraceIDFactory<K>()->Experimental());
  EXPECT_TRUE(p.ParseValueExpression(R"(ProfileID("0102030405060708090a0b0c0d0e0f10"))").ok());
  auto logged = observer->All();
  // Five factories are registered and one is experimental, so a single entry listing just
  // ProfileID is expected.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].entry.message,
            "TSL configuration uses experimental functions that are not covered by stability guarantees; their "
            "names, arguments, and behavior may change or be removed");
  ASSERT_EQ(logged[0].fields.size(), 1u);
  EXPECT_EQ(ToJson(logged[0].fields[0].value), R"(["ProfileID"])");
}

TEST(IdentifierConverters, RefuseAnotherArgumentRecord) {
  // The parameter name matches but its type is StringGetter, not ByteSliceLikeGetter, so this
  // shows that the type is compared too.
  for (const auto& f : {NewTraceIDFactory<K>(), NewSpanIDFactory<K>(), NewProfileIDFactory<K>()}) {
    EXPECT_EQ(testing::CreateWith(f, {{"Target", "StringGetter"}}),
              f->Name() + "Factory args must be of type *" + f->Name() + "Arguments");
  }
  // The generators are made with no parameter list at all, which reads back as null.
  EXPECT_EQ(NewUUIDFactory<K>()->Params(), nullptr);
  EXPECT_EQ(NewUUIDv7Factory<K>()->Params(), nullptr);
}

}  // namespace
}  // namespace quarnel::tsl::tslfuncs
