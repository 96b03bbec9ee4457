#include "internal/base/base64.h"

#include <gtest/gtest.h>

namespace quarnel {
namespace {

TEST(Base64, EncodesWithPadding) {
  const uint8_t data[] = {'f', 'o', 'o', 'b', 'a', 'r'};
  const char* expected[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
  for (size_t n = 0; n <= 6; ++n) EXPECT_EQ(Base64Encode(data, n), expected[n]);
  EXPECT_EQ(Base64Encode(std::string_view("foob")), "Zm9vYg==");
}

// Every byte value, at every length of the last group, back as it went in,
// padded under every rule set and unpadded where padding may be left out.
TEST(Base64, RoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (const Base64Rules rules : {Base64Rules{}, Base64Rules{.url_alphabet_too = true, .padding_optional = true},
                                  Base64Rules{.padding_optional = true, .canonical = true}}) {
    for (size_t n = 0; n <= 6; ++n) {
      const std::string in = all.substr(0, 250 + n);
      const std::string enc = Base64Encode(in);
      EXPECT_EQ(Base64Decode(enc, rules), in) << n;
      std::vector<uint8_t> bytes{1, 2, 3};
      ASSERT_TRUE(Base64Decode(enc, rules, bytes)) << n;
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), in) << n;
      const std::string unpadded = enc.substr(0, enc.find('='));
      EXPECT_EQ(Base64Decode(unpadded, rules).has_value(), rules.padding_optional || unpadded == enc) << n;
    }
  }
}

TEST(Base64, RulesTable) {
  const Base64Rules strict{};
  const Base64Rules json{.url_alphabet_too = true, .padding_optional = true};
  const Base64Rules binary{.padding_optional = true, .canonical = true};
  struct Case {
    const char* text;
    std::optional<std::string> strict, json, binary;
  } cases[] = {
      {"", "", "", ""},
      {"Zm9vYg==", "foob", "foob", "foob"},
      {"Zm9vYmE=", "fooba", "fooba", "fooba"},
      {"Zm9vYg", std::nullopt, "foob", "foob"},
      {"Zm9vYmE", std::nullopt, "fooba", "fooba"},
      // a lone symbol in the last group makes no byte
      {"Zm9vY", std::nullopt, std::nullopt, std::nullopt},
      {"Zm9vY===", std::nullopt, std::nullopt, std::nullopt},
      // padding that does not close a whole group of four
      {"Zg=", std::nullopt, std::nullopt, std::nullopt},
      {"Zm9vYg=", std::nullopt, std::nullopt, std::nullopt},
      {"Zm9vYg===", std::nullopt, std::nullopt, std::nullopt},
      {"====", std::nullopt, std::nullopt, std::nullopt},
      // "=" anywhere else
      {"Zg=a", std::nullopt, std::nullopt, std::nullopt},
      {"Zg==Zg==", std::nullopt, std::nullopt, std::nullopt},
      {"Z=g=", std::nullopt, std::nullopt, std::nullopt},
      // the URL alphabet, alone or mixed with the standard one
      {"-_8=", std::nullopt, "\xfb\xff", std::nullopt},
      {"+/-_", std::nullopt, "\xfb\xff\xbf", std::nullopt},
      {"+/8=", "\xfb\xff", "\xfb\xff", "\xfb\xff"},
      // unused bits set in the last symbol: refused only where one encoding is asked for
      {"Zm9vYh==", "foob", "foob", std::nullopt},
      {"Zm9vYmF=", "fooba", "fooba", std::nullopt},
      {"Zm9v!", std::nullopt, std::nullopt, std::nullopt},
      {"Zm 9v", std::nullopt, std::nullopt, std::nullopt},
      {"Zm9v\n", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Decode(c.text, strict), c.strict) << "strict " << c.text;
    EXPECT_EQ(Base64Decode(c.text, json), c.json) << "json " << c.text;
    EXPECT_EQ(Base64Decode(c.text, binary), c.binary) << "binary " << c.text;
    std::vector<uint8_t> out;
    EXPECT_EQ(Base64Decode(c.text, json, out), c.json.has_value()) << c.text;
  }
}

}  // namespace
}  // namespace quarnel
