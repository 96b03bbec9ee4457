/*
 * Checks the hash functions in two ways: Murmur3 and FNV-1a against published values written into
 * the tests, and the cryptographic and XXH3 digests against Python's own results. For the second,
 * generated inputs go to a temporary file in hexadecimal, a script prints one line of digests per
 * input, and the test builds the same line and compares by index. Where the Python run is not
 * possible, that comparison is skipped with the reason instead of failing.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/testing/command.h"
#include "internal/hash/digest.h"
#include "internal/hash/fnv.h"
#include "internal/hash/murmur3.h"

namespace quarnel::hash {
namespace {

// The published MurmurHash3 x86 32-bit vectors.
TEST(Murmur3Test, X86_32MatchesPublishedVectors) {
  struct Case {
    std::string data;
    uint32_t seed;
    uint32_t want;
  };
  // The runs of "a" with one seed cover tails of 0, 3, 2 and 1 bytes after the 4-byte blocks. The
  // four zero bytes are built with an explicit length, as a plain literal would end at the first
  // of them.
  const std::vector<Case> cases = {
      {"", 0, 0},
      {"", 1, 0x514E28B7},
      {"", 0xffffffff, 0x81F16F39},
      {std::string(4, '\0'), 0, 0x2362F9DE},
      {"aaaa", 0x9747b28c, 0x5A97808A},
      {"aaa", 0x9747b28c, 0x283E0130},
      {"aa", 0x9747b28c, 0x5D211726},
      {"a", 0x9747b28c, 0x7FA09EA6},
      {"abcd", 0x9747b28c, 0xF0478627},
      {"abc", 0x9747b28c, 0xC84A62DD},
      {"Hello, world!", 0x9747b28c, 0x24884CBA},
      {"The quick brown fox jumps over the lazy dog", 0x9747b28c, 0x2FA826CD},
      {"The quick brown fox jumps over the lazy dog", 0, 0x2E4FF723},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Murmur3Hash32(c.data, c.seed), c.want) << c.data << " seed " << c.seed;
  }
}

TEST(Murmur3Test, X64_128MatchesPublishedVectors) {
  // With seed 0 and no data the state is zero throughout, and the final mix maps zero to zero.
  EXPECT_EQ(Murmur3Hash128("", 0), (Hash128{0, 0}));
  // The published digest, written h1 then h2 with each half least
  // significant byte first.
  EXPECT_EQ(Murmur3Hex128("The quick brown fox jumps over the lazy dog"), "6c1b07bc7bbc4be347939ac4a93c437a");
  // The published halves of "hello" as numbers, and their spelling.
  EXPECT_EQ(Murmur3Hash128("hello"), (Hash128{0xcbd8a7b341bd9b02ull, 0x5b1e906a48ae1d19ull}));
  // Each half is reversed by bytes on its own: 0xcbd8a7b341bd9b02 is spelled 029bbd41b3a7d8cb, and
  // h1 still comes before h2.
  EXPECT_EQ(Murmur3Hex128("hello"), "029bbd41b3a7d8cb191dae486a901e5b");
}

TEST(Murmur3Test, HexSpellsTheNumberLeastSignificantByteFirst) {
  // The 32-bit hash of "a" with seed 0 is 0x3c2569b2.
  EXPECT_EQ(Murmur3Hash32("a"), 0x3c2569b2u);
  EXPECT_EQ(Murmur3Hex("a"), "b269253c");
}

TEST(FnvTest, MatchesThePublishedVectors) {
  // No byte is mixed in for an empty input, so the result is the offset basis itself.
  EXPECT_EQ(Fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(Fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(Fnv1a64("foobar"), 0x85944171f73967e8ull);
  EXPECT_EQ(Fnv1a32(""), 0x811c9dc5u);
  EXPECT_EQ(Fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(Fnv1a32("foobar"), 0xbf9cf968u);
  // Streaming over pieces equals hashing the whole.
  EXPECT_EQ(Fnv1a64(Fnv1a64("foo"), "bar"), Fnv1a64("foobar"));
}

// Inputs for the oracle comparison: every length across the block and tail
// boundaries of each algorithm, in bytes of every value.
std::vector<std::string> OracleInputs() {
  std::vector<std::string> inputs;
  uint32_t x = 12345;
  // Lengths up to 260 pass the 64-byte blocks of MD5, SHA-1 and SHA-256, the 128-byte blocks of
  // SHA-512, and the 240 bytes after which XXH3 changes to its long-input method.
  for (size_t n = 0; n <= 260; ++n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
      // A linear congruential generator with a fixed start: unsigned overflow wraps, so each run
      // gets the same inputs and a failure can be repeated.
      x = x * 1103515245u + 12345u;
      // Bits 16 to 23 are taken because the lowest bits of such a generator repeat after short
      // periods.
      s.push_back(static_cast<char>(x >> 16));
    }
    inputs.push_back(s);
  }
  inputs.push_back(std::string(100000, 'x'));
  return inputs;
}

// Runs Python's hashlib and python3-xxhash over the inputs (one hexadecimal
// line each) and returns, per input, the line "md5 sha1 sha256 sha512 xxh3
// xxh128".
std::vector<std::string> PythonDigests(const std::vector<std::string>& inputs, std::string& skip) {
  // The empty input is written as a blank line, which fromhex turns into zero bytes, so it still
  // yields a line of output and the indexes stay aligned. A missing xxhash module exits with 3,
  // which leads to the skip.
  const char* script =
      "import sys, hashlib\n"
      "try:\n"
      "    import xxhash\n"
      "except ImportError:\n"
      "    print('no xxhash'); sys.exit(3)\n"
      "for line in open(sys.argv[1]):\n"
      "    b = bytes.fromhex(line.strip())\n"
      "    print(hashlib.md5(b).hexdigest(), hashlib.sha1(b).hexdigest(), hashlib.sha256(b).hexdigest(),\n"
      "          hashlib.sha512(b).hexdigest(), xxhash.xxh3_64(b).hexdigest(), xxhash.xxh3_128(b).hexdigest())\n";
  // mkdtemp replaces the X characters in place, so this must be a writable array; dir points into
  // it.
  char dir_template[] = "/tmp/hash_test_XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) {
    skip = "cannot make a temporary directory";
    return {};
  }
  const std::string script_path = std::string(dir) + "/oracle.py";
  const std::string input_path = std::string(dir) + "/inputs";
  FILE* f = std::fopen(script_path.c_str(), "w");
  std::fputs(script, f);
  std::fclose(f);
  f = std::fopen(input_path.c_str(), "w");
  for (const std::string& s : inputs) std::fprintf(f, "%s\n", LowerHex(s).c_str());
  std::fclose(f);
  std::vector<std::string> lines;
  std::string out;
  // Standard error is merged into the output so that the skip reason can show what Python
  // complained about.
  if (proctest::RunCommand("/usr/bin/python3 " + script_path + " " + input_path + " 2>&1", out) == 0) {
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  } else {
    skip = "/usr/bin/python3 with python3-xxhash is needed: " + out;
  }
  // Both files go before the directory, as rmdir refuses one that is not empty.
  std::remove(script_path.c_str());
  std::remove(input_path.c_str());
  ::rmdir(dir);
  return lines;
}

TEST(DigestTest, MatchesHashlibAndXxhash) {
  // Stops here if libcrypto cannot be loaded, since the cryptographic digests would then all be
  // empty strings.
  ASSERT_TRUE(LoadDigests().ok()) << LoadDigests().Message();
  const std::vector<std::string> inputs = OracleInputs();
  std::string skip;
  const std::vector<std::string> want = PythonDigests(inputs, skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  // Must be fatal: the loop indexes want by the positions of inputs.
  ASSERT_EQ(want.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string& s = inputs[i];
    // The order and the single spaces must match the script's print call.
    const std::string got = CryptoDigestHex(CryptoDigest::kMd5, s) + " " + CryptoDigestHex(CryptoDigest::kSha1, s) +
                            " " + CryptoDigestHex(CryptoDigest::kSha256, s) + " " +
                            CryptoDigestHex(CryptoDigest::kSha512, s) + " " + Xxh3Hex(s) + " " + Xxh128Hex(s);
    EXPECT_EQ(got, want[i]) << "input of " << s.size() << " bytes";
  }
}

// An empty result from CryptoDigestBytes means failure, so an empty input has to give a real
// digest.
TEST(DigestTest, EmptyInputIsHashedNotRefused) {
  EXPECT_EQ(CryptoDigestHex(CryptoDigest::kSha256, ""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Xxh3Hex("").size(), 16u);
  EXPECT_EQ(Xxh128Hex("").size(), 32u);
  EXPECT_EQ(Murmur3Hex(""), "00000000");
}

}  // namespace
}  // namespace quarnel::hash
