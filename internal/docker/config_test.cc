/*
 * Checks the version rules, the endpoint test, and the decoding and validation of the connection
 * settings. The version tests are tables of input and expected result, where an empty error text
 * stands for success. The config tests decode small YAML texts, so they cover the path from the
 * file's keys to the struct's members as well as the messages a user sees.
 */
#include "internal/docker/config.h"

#include <gtest/gtest.h>

#include "cfgmap/codec.h"
#include "cfgmap/testing/conf.h"

namespace quarnel::docker {
namespace {

TEST(APIVersionTest, Normalises) {
  struct Case {
    std::string_view in, want, err;
  };
  // The accepted rows show how lenient the parser is: blanks around the text and around each part,
  // leading zeros, signs and empty parts all pass. A third part, a letter or a number beyond 64
  // bits does not.
  const std::vector<Case> cases = {
      {"1.44", "1.44", ""},
      {"  1.44\t", "1.44", ""},
      {"1", "1.0", ""},
      {"1.", "1.0", ""},
      {".5", "0.5", ""},
      {".", "0.0", ""},
      {"01.044", "1.44", ""},
      {" 1 . 30 ", "1.30", ""},
      {"+2.-1", "2.-1", ""},
      {"", "", "invalid version \"\""},
      {"   ", "", "invalid version \"\""},
      {"1.44.0", "", "invalid version \"1.44.0\""},
      {"v1.44", "", "invalid version \"v1.44\": parsing \"v1\": invalid syntax"},
      {"1.x", "", "invalid version \"1.x\": parsing \"x\": invalid syntax"},
      {"1.99999999999999999999", "",
       "invalid version \"1.99999999999999999999\": parsing \"99999999999999999999\": value out of range"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = NewAPIVersion(c.in);
    // On this side the error must be absent before the value is read; on the other the whole
    // message is compared, not just its start.
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().Message(), c.err) << c.in;
    }
  }
}

TEST(APIVersionTest, MinimumComparesNumericParts) {
  struct Case {
    std::string_view version, minimum, err;
  };
  // 1.4 is the row that a comparison of text would get wrong, since \"4\" sorts after \"25\".
  // \"2\" passes because its missing minor counts as 0 and the major already decides.
  const std::vector<Case> cases = {
      {"1.25", "1.25", ""},
      {"1.44", "1.25", ""},
      {" 1.30 ", "1.25", ""},
      {"2", "1.25", ""},
      {"1.24", "1.25", "\"api_version\" 1.24 must be at least 1.25"},
      {"1.4", "1.25", "\"api_version\" 1.4 must be at least 1.25"},
      {" 1.4", "1.25", "\"api_version\"  1.4 must be at least 1.25"},  // the text as configured
      {".", "1.25", "\"api_version\" . must be at least 1.25"},
      {"1.25", "1.25.0", ""},
      {"1.2.3", "1.25", "invalid version \"1.2.3\""},
  };
  for (const Case& c : cases) {
    Error err = VersionIsValidAndGTE(c.version, c.minimum);
    // Success is an error with an empty message, so one comparison serves both kinds of row.
    EXPECT_EQ(err.Message(), c.err) << c.version;
  }
}

TEST(ConfigTest, TCPEndpoints) {
  EXPECT_TRUE(IsTCPEndpoint("tcp://localhost:2375"));
  EXPECT_TRUE(IsTCPEndpoint("TCP://localhost:2375"));
  EXPECT_TRUE(IsTCPEndpoint("http://localhost:2375"));
  EXPECT_FALSE(IsTCPEndpoint("https://localhost:2376"));
  EXPECT_FALSE(IsTCPEndpoint(kDefaultEndpoint));
  // A single slash is not enough: the scheme has to match up to and including \"//\".
  EXPECT_FALSE(IsTCPEndpoint("tcp:/x"));
}

TEST(ConfigTest, DecodesBesideOtherKeysAndHintsAtNumericVersions) {
  Config cfg;
  // collection_interval is not a key of Config; decoding must pass over it instead of failing. The
  // version is quoted, which keeps it a string with its trailing zero.
  cfgmap::Conf conf = cfgmap::testing::ConfFromYAML(
      "endpoint: tcp://engine:2375\ncollection_interval: 3s\napi_version: '1.40'\nexcluded_images: [a, '!b']\n"
      "stream_stats: true\ntimeout: 10s\n");
  ASSERT_FALSE(conf.Unmarshal(&cfg));
  EXPECT_EQ(cfg.endpoint, "tcp://engine:2375");
  EXPECT_EQ(cfg.docker_api_version, "1.40");
  EXPECT_EQ(cfg.excluded_images, (std::vector<std::string>{"a", "!b"}));
  EXPECT_TRUE(cfg.stream_stats);
  EXPECT_EQ(cfg.timeout, std::chrono::seconds(10));

  Config numeric;
  // Without quotes the version is a number and does not decode into a string. The hint has to
  // restore the zero that the number lost.
  cfgmap::Conf bad = cfgmap::testing::ConfFromYAML("api_version: 1.40\n");
  Error err = bad.Unmarshal(&numeric);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().ends_with(
      ".\n\nHint: You may want to wrap the 'api_version' value in quotes (api_version: \"1.40\")"))
      << err.Message();

  Config other;
  // A decoding error without a numeric api_version must come through without the hint.
  cfgmap::Conf wrong = cfgmap::testing::ConfFromYAML("stream_stats: [1]\n");
  Error plain = wrong.Unmarshal(&other);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain.Message().find("Hint"), std::string::npos);
}

TEST(ConfigTest, Validates) {
  Config cfg;
  EXPECT_FALSE(cfg.Validate());
  cfg.endpoint = "";
  EXPECT_EQ(cfg.Validate().Message(), "endpoint must be specified");

  Config with_tls;
  // Decoding succeeds although the file does not exist, since certificate files are not opened
  // before Validate.
  cfgmap::Conf conf = cfgmap::testing::ConfFromYAML("tls:\n  ca_file: /nonexistent/ca.pem\n");
  ASSERT_FALSE(conf.Unmarshal(&with_tls));
  Error err = with_tls.Validate();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("invalid tls configuration: ")) << err.Message();
}

}  // namespace
}  // namespace quarnel::docker
