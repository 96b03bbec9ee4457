/*
 * Checks the UUID code against an independent reader, a known layout example, concurrent use and a
 * table of texts. The Python comparison is skipped when the interpreter cannot be run; the other
 * tests need nothing outside the process.
 */
#include "tsl/tslfuncs/internal/uuid/uuid.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/testing/command.h"

namespace quarnel::tsl::uuid {
namespace {

// Python's uuid module reads each text: prints version, variant and its own
// text form.
std::vector<std::string> PythonReads(const std::vector<std::string>& texts, std::string& skip) {
  std::string cmd =
      "/usr/bin/python3 -c 'import sys, uuid\n"
      "for a in sys.argv[1:]:\n"
      "    u = uuid.UUID(a)\n"
      "    print(u.version, u.variant == uuid.RFC_4122, str(u))' ";
  // The texts hold only hexadecimal digits and hyphens, so they need no shell quoting.
  for (const std::string& t : texts) cmd += t + " ";
  std::string out;
  // Error output is folded into out, so the skip message carries the reason for the failure.
  if (quarnel::proctest::RunCommand(cmd + "2>&1", out) != 0) {
    skip = "/usr/bin/python3 failed: " + out;
    return {};
  }
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(UuidTest, PythonReadsWhatWeWrite) {
  std::vector<std::string> texts;
  std::vector<std::string> want;
  for (int i = 0; i < 8; ++i) {
    Uuid u;
    ASSERT_TRUE(NewV4(u).ok());
    texts.push_back(Format(u));
    // Python prints its own lower-case canonical text, so an equal line confirms Format as well as
    // the version and variant bits.
    want.push_back("4 True " + texts.back());
    ASSERT_TRUE(NewV7(u).ok());
    texts.push_back(Format(u));
    want.push_back("7 True " + texts.back());
  }
  std::string skip;
  std::vector<std::string> got = PythonReads(texts, skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_EQ(got, want);
}

TEST(UuidTest, V7LayoutPutsTimeFirstAndKeepsTheRandomBits) {
  // 0x017F22E279B0 ms (2022-02-22T19:22:22Z, RFC 9562's example), fraction
  // 0xCC3, random 0x18C4DC0C0C07398F with the variant set.
  const uint64_t t = 0x017F22E279B0ull << 12 | 0xCC3;
  // The first random byte 0x18 shows up as 98 in the text because the variant bits are set over
  // it.
  const Uuid u = LayoutV7(t, {0x18, 0xC4, 0xDC, 0x0C, 0x0C, 0x07, 0x39, 0x8F});
  EXPECT_EQ(Format(u), "017f22e2-79b0-7cc3-98c4-dc0c0c07398f");
  EXPECT_EQ(TimeOfV7(u), t);
}

TEST(UuidTest, V7IsStrictlyIncreasingAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 5000;
  // Sized before the threads start: each thread appends only to its own inner vector, so no lock
  // is needed.
  std::vector<std::vector<uint64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&seen, i] {
      for (int j = 0; j < kEach; ++j) {
        Uuid u;
        if (NewV7(u).ok()) seen[i].push_back(TimeOfV7(u));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::vector<uint64_t> all;
  for (const auto& s : seen) {
    // A failed NewV7 adds nothing in the worker and shows up here as a short list.
    ASSERT_EQ(s.size(), static_cast<size_t>(kEach));
    for (size_t j = 1; j < s.size(); ++j) ASSERT_LT(s[j - 1], s[j]);
    all.insert(all.end(), s.begin(), s.end());
  }
  // The check within each list cannot see a value given to two threads; after sorting all 20000
  // values, such a pair would be neighbours.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a time value was handed out twice";
  // Texts of successive values sort the same way.
  Uuid a;
  Uuid b;
  ASSERT_TRUE(NewV7(a).ok());
  ASSERT_TRUE(NewV7(b).ok());
  // Plain string comparison follows time because the fields have fixed width and '0' to '9' come
  // before 'a' to 'f' in ASCII.
  EXPECT_LT(Format(a), Format(b));
}

TEST(UuidTest, ParseTable) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  // The refused texts lack the hyphens, are one character short or long, have a wrong separator,
  // hold a digit outside hexadecimal, or are empty.
  const std::vector<Case> cases = {
      {"017f22e2-79b0-7cc3-98c4-dc0c0c07398f", true},   {"017F22E2-79B0-7CC3-98C4-DC0C0C07398F", true},
      {"017f22e279b07cc398c4dc0c0c07398f", false},      {"017f22e2-79b0-7cc3-98c4-dc0c0c07398", false},
      {"017f22e2-79b0-7cc3-98c4-dc0c0c07398fa", false}, {"017f22e2_79b0-7cc3-98c4-dc0c0c07398f", false},
      {"017f22e2-79b0-7cc3-98c4-dc0c0c07398g", false},  {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Parse(c.text).has_value(), c.ok) << c.text;
  EXPECT_EQ(Format(*Parse("017F22E2-79B0-7CC3-98C4-DC0C0C07398F")), "017f22e2-79b0-7cc3-98c4-dc0c0c07398f");
}

}  // namespace
}  // namespace quarnel::tsl::uuid
