/*
 * Covers the compression names, the levels allowed with them and the decoding of both from a
 * configuration map. Names are tried through UnmarshalText, through the unchecked constructor and
 * through Conf. Error messages are compared in full, so a change of wording or of the order of the
 * names shows up here.
 */
#include "config/configcompression/compression.h"

#include <gtest/gtest.h>

namespace quarnel::configcompression {
namespace {

TEST(CompressionTest, TypeTextAndValidation) {
  for (const char* ok : {"gzip", "zlib", "deflate", "snappy", "x-snappy-framed", "zstd", "lz4", "none", ""}) {
    Type t;
    EXPECT_FALSE(t.UnmarshalText(ok)) << ok;
    EXPECT_EQ(t.String(), ok);
    EXPECT_FALSE(t.Validate()) << ok;
  }
  Type t;
  EXPECT_EQ(t.UnmarshalText("GZIP").Message(),
            "unsupported compression type \"GZIP\" (accepted: gzip, zlib, deflate, snappy, "
            "x-snappy-framed, zstd, lz4, none, or empty)");
  // The constructor stores any text, which is how an unknown name gets as far as Validate.
  EXPECT_EQ(Type("brotli").Validate().Message(),
            "type must be one of [gzip, zlib, deflate, snappy, x-snappy-framed, zstd, lz4, none]");
  EXPECT_FALSE(Type("none").IsCompressed());
  EXPECT_FALSE(Type("").IsCompressed());
  EXPECT_TRUE(Type("lz4").IsCompressed());
}

TEST(CompressionTest, Params) {
  struct Case {
    const char* type;
    Level level;
    bool ok;
  } cases[] = {
      {"zstd", 22, true},     {"zstd", -100, true}, {"gzip", 10, false}, {"gzip", -2, true}, {"zlib", 9, true},
      {"deflate", -3, false}, {"snappy", 1, false}, {"snappy", 0, true}, {"lz4", 0, true},   {"", 3, false},
  };
  // The gzip, zlib and deflate rows sit at or just past the limits -2 and 9; zstd takes 22 and
  // -100 alike, while snappy and the empty name refuse a level other than 0.
  for (const Case& c : cases) {
    Error err = Type(c.type).ValidateParams(CompressionParams{c.level});
    EXPECT_EQ(!err, c.ok) << c.type << " " << c.level;
  }
  EXPECT_EQ(Type("gzip").ValidateParams({10}).Message(),
            "unsupported parameters {Level:10} for compression type \"gzip\"");
}

struct Client {
  Type compression;
  CompressionParams params;
  static cfgmap::FieldList<Client> Fields() {
    return {cfgmap::Field("compression", &Client::compression), cfgmap::Field("compression_params", &Client::params)};
  }
};

TEST(CompressionTest, InConfiguration) {
  Client c;
  ASSERT_FALSE(
      cfgmap::Conf::NewFromStringMap(
          cfgmap::Value::Map{{"compression", "zstd"}, {"compression_params", cfgmap::Value::Map{{"level", 3}}}})
          .Unmarshal(&c));
  EXPECT_EQ(c.compression, Type("zstd"));
  EXPECT_EQ(c.params.level, 3);
  // Decodes again into the same Client; the failure comes back with the key in front of the
  // message from UnmarshalText.
  Error err = cfgmap::Conf::NewFromStringMap(cfgmap::Value::Map{{"compression", "br"}}).Unmarshal(&c);
  EXPECT_EQ(err.Message(),
            "'compression' unsupported compression type \"br\" (accepted: gzip, zlib, deflate, snappy, "
            "x-snappy-framed, zstd, lz4, none, or empty)");
}

}  // namespace
}  // namespace quarnel::configcompression
