/*
 * Checks which bytes become a fingerprint and how two fingerprints compare. The file cases write
 * small samples to a temporary directory and read each through NewFromFile with a limit of 16, raw
 * or decompressed. They also check that the descriptor's position is still 0 afterwards, whether
 * the read worked or failed.
 */
#include "lumbra/fileconsumer/internal/fingerprint/fingerprint.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "lumbra/fileconsumer/fakes_test.h"

namespace quarnel::fileconsumer::fingerprint {
namespace {

TEST(FingerprintTest, FromFile) {
  const fstest::TempDir tmp("fileconsumer");
  const std::string& dir = tmp.Path();
  std::string gz = dir + "/c.gz";
  gzFile out = gzopen(gz.c_str(), "wb");
  gzwrite(out, "decompressed text\n", 18);
  gzclose(out);
  testing::WriteFile(dir + "/empty", "");
  testing::WriteFile(dir + "/short", "abc");
  testing::WriteFile(dir + "/long", std::string(40, 'z'));
  testing::WriteFile(dir + "/magic", "\x1f\x8b");
  struct Case {
    std::string file;
    bool decompress;
    std::string want;
    std::string err;
  };
  // The gzip sample holds 18 decompressed bytes, so the limit of 16 drops the final t and the
  // newline. The two magic bytes alone fail when decompression is on, yet are ordinary content
  // when it is off.
  const std::vector<Case> cases = {
      {"empty", false, "", ""},
      {"short", false, "abc", ""},
      {"long", false, std::string(16, 'z'), ""},
      {"c.gz", true, "decompressed tex", ""},
      {"magic", true, "", "error uncompressing gzip file:"},
      {"magic", false, "\x1f\x8b", ""},
  };
  for (const Case& tc : cases) {
    int fd = ::open((dir + "/" + tc.file).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    auto fp = NewFromFile(fd, tc.file, 16, tc.decompress, Logger());
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0) << "the file's position moved";
    ::close(fd);
    if (!tc.err.empty()) {
      ASSERT_FALSE(fp.ok()) << tc.file;
      EXPECT_TRUE(fp.error().Message().starts_with(tc.err)) << fp.error().Message();
      continue;
    }
    ASSERT_TRUE(fp.ok()) << tc.file << ": " << fp.error().Message();
    EXPECT_EQ((*fp)->Key(), tc.want) << tc.file;
  }
}

TEST(FingerprintTest, EqualAndStartsWith) {
  Fingerprint empty("");
  Fingerprint ab("ab");
  Fingerprint abc("abc");
  EXPECT_TRUE(empty.Equal(Fingerprint("")));
  // An empty fingerprint is a prefix of everything as text, so StartsWith rules it out explicitly;
  // otherwise an empty file would match any other.
  EXPECT_FALSE(abc.StartsWith(empty));
  EXPECT_TRUE(abc.StartsWith(ab));
  EXPECT_TRUE(ab.StartsWith(ab));
  EXPECT_FALSE(ab.StartsWith(abc));
  EXPECT_FALSE(ab.Equal(abc));
}

}  // namespace
}  // namespace quarnel::fileconsumer::fingerprint
