/*
 * Exercises filter sets through CreateFilterSet and Matches: the matching rules, the creation
 * errors, the bounds and eviction of the regexp cache, use from several threads, and decoding of
 * the settings. IsCached and CachedCount look into the cache without marking an entry as asked, so
 * checks placed between calls of Matches don't change what is evicted next.
 */
#include "internal/filter/filterset/filterset.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cfgmap/conf.h"
#include "cfgmap/testing/conf.h"
#include "internal/base/error.h"

namespace quarnel::filterset {
namespace {

// Gives null after recording the failure, so callers assert on the pointer before they dereference
// it.
std::shared_ptr<const FilterSet> MustCreate(const std::vector<std::string>& filters, const Config& cfg) {
  Result<std::shared_ptr<const FilterSet>> fs = CreateFilterSet(filters, cfg);
  EXPECT_TRUE(fs.ok()) << (fs.ok() ? "" : fs.error().Message());
  return fs.ok() ? *fs : nullptr;
}

TEST(FilterSetTest, MatchesByType) {
  struct Case {
    std::string match_type;
    std::vector<std::string> filters;
    std::string text;
    bool want;
  };
  // Regexp filters search, so "a+b" finds "aab" inside "caab", and "loop" matches "/dev/loop1"
  // although "^sd" does not. An empty list matches nothing, not even the empty text; a strict list
  // holding the empty text does match it.
  const Case cases[] = {
      {"regexp", {"foo"}, "xfooy", true},
      {"regexp", {"^foo$"}, "xfooy", false},
      {"regexp", {"^foo$"}, "foo", true},
      {"regexp", {"nvme"}, "nvme0n1p1", true},
      {"regexp", {"^sd", "loop"}, "/dev/loop1", true},
      {"regexp", {}, "", false},
      {"regexp", {}, "anything", false},
      {"regexp", {"a+b"}, "caab", true},
      {"regexp", {"(?i)ETH"}, "eth0", true},
      {"strict", {"Foo"}, "foo", false},
      {"strict", {"Foo"}, "Foo", true},
      {"strict", {"sda"}, "sda1", false},
      {"strict", {}, "", false},
      {"strict", {""}, "", true},
      {"strict", {"a.b"}, "axb", false},
  };
  for (const Case& c : cases) {
    auto fs = MustCreate(c.filters, {.match_type = c.match_type});
    ASSERT_NE(fs, nullptr);
    EXPECT_EQ(fs->Matches(c.text), c.want) << c.match_type << " " << c.text;
  }
}

TEST(FilterSetTest, UnrecognizedMatchType) {
  // Case counts, and the empty type is refused like any other unknown one, since there is no
  // default.
  for (std::string type : {"Strict", "", "xyz", "REGEXP"}) {
    Result<std::shared_ptr<const FilterSet>> fs = CreateFilterSet({"a"}, {.match_type = type});
    ASSERT_FALSE(fs.ok()) << type;
    std::string want = "unrecognized match_type: '";
    want.append(type).append("', valid types are: [regexp strict]");
    EXPECT_EQ(fs.error().Message(), want);
  }
  EXPECT_EQ(NewUnrecognizedMatchTypeError("xyz").Message(),
            "unrecognized match_type: 'xyz', valid types are: [regexp strict]");
}

TEST(FilterSetTest, PatternCompileErrorIsTheEnginesText) {
  // One bad pattern fails the whole set, even after "ok" has compiled.
  Result<std::shared_ptr<const FilterSet>> fs = CreateFilterSet({"ok", "(foo"}, {.match_type = "regexp"});
  ASSERT_FALSE(fs.ok());
  EXPECT_EQ(fs.error().Message(), "missing ): (foo");
  // Back-references are not RE2 syntax.
  fs = CreateFilterSet({"(a)\\1"}, {.match_type = "regexp"});
  ASSERT_FALSE(fs.ok());
  EXPECT_EQ(fs.error().Message(), "invalid escape sequence: \\1");
}

TEST(FilterSetTest, DuplicatePatternsCompileOnce) {
  auto fs = MustCreate({"a", "a", "b", "a"}, {.match_type = "regexp"});
  ASSERT_NE(fs, nullptr);
  // Four filters hold two distinct texts, a and b, and repeats are dropped before they are
  // compiled.
  EXPECT_EQ(ExpressionCount(*fs), 2u);
  EXPECT_TRUE(fs->Matches("b"));
}

TEST(FilterSetTest, CacheSettings) {
  // No cache unless enabled, whatever the size; regexp settings are ignored by strict sets.
  auto off = MustCreate({"x"}, {.match_type = "regexp", .regexp = regexp::Config{.cachemaxnumentries = 5}});
  ASSERT_NE(off, nullptr);
  EXPECT_TRUE(off->Matches("x"));
  EXPECT_FALSE(IsCached(*off, "x"));
  // The size of -1 goes unnoticed here because a strict set is built without looking at the regexp
  // settings; the same settings fail below for a regexp set.
  auto strict = MustCreate({"x"}, {.match_type = "strict", .regexp = regexp::Config{true, -1}});
  ASSERT_NE(strict, nullptr);
  EXPECT_TRUE(strict->Matches("x"));

  Result<std::shared_ptr<const FilterSet>> neg = CreateFilterSet(
      {"x"}, {.match_type = "regexp", .regexp = regexp::Config{true, -1}});
  ASSERT_FALSE(neg.ok());
  EXPECT_EQ(neg.error().Message(), "must provide a positive size");
}

// Two entries fit. Inserting z replaces x, the entry under the hand, which then points at y.
// Asking y marks it, so inserting w clears that mark, moves on and replaces z. An insertion by
// itself does not mark an entry, which is why z has no second chance.
TEST(FilterSetTest, CacheDropsLeastRecentlyUsed) {
  auto fs = MustCreate({"^[xy]$"}, {.match_type = "regexp", .regexp = regexp::Config{true, 2}});
  ASSERT_NE(fs, nullptr);
  EXPECT_TRUE(fs->Matches("x"));
  EXPECT_TRUE(fs->Matches("y"));
  EXPECT_FALSE(fs->Matches("z"));  // negative answers are cached too
  EXPECT_FALSE(IsCached(*fs, "x"));
  EXPECT_TRUE(IsCached(*fs, "y"));
  EXPECT_TRUE(IsCached(*fs, "z"));
  EXPECT_TRUE(fs->Matches("y"));  // refreshes y
  EXPECT_FALSE(fs->Matches("w"));
  EXPECT_TRUE(IsCached(*fs, "y"));
  EXPECT_FALSE(IsCached(*fs, "z"));
  EXPECT_TRUE(IsCached(*fs, "w"));
}

// cachemaxnumentries 0 would otherwise grow with every distinct name seen.
TEST(FilterSetTest, UnlimitedCacheIsBounded) {
  auto fs = MustCreate({"^keep"}, {.match_type = "regexp", .regexp = regexp::Config{true, 0}});
  ASSERT_NE(fs, nullptr);
  // Ten names more than fit: with 10000 entries, name-0 to name-9 are replaced by the last ten,
  // and name-10 becomes the oldest one left.
  const int64_t n = regexp::kDefaultCacheEntries + 10;
  for (int64_t i = 0; i < n; ++i) EXPECT_FALSE(fs->Matches(std::string("name-").append(std::to_string(i))));
  EXPECT_FALSE(IsCached(*fs, "name-0"));
  EXPECT_FALSE(IsCached(*fs, "name-9"));
  EXPECT_TRUE(IsCached(*fs, "name-10"));
  EXPECT_TRUE(IsCached(*fs, "name-" + std::to_string(n - 1)));

  // 4097 bytes, one over the limit for caching. The length affects only the cache: such a text is
  // still matched, as the last check shows with a prefix that the pattern accepts.
  std::string long_text(regexp::kMaxCachedTextSize + 1, 'k');
  EXPECT_FALSE(fs->Matches(long_text));
  EXPECT_FALSE(IsCached(*fs, long_text));
  EXPECT_TRUE(fs->Matches("keep" + long_text));
}

// Every distinct text from telemetry would otherwise stay in the cache.
TEST(FilterSetTest, MillionDistinctTextsStayWithinTheDefaultBound) {
  auto fs = MustCreate({"^keep", "7$"}, {.match_type = "regexp", .regexp = regexp::Config{true, 0}});
  ASSERT_NE(fs, nullptr);
  std::string text;
  int wrong = 0;
  for (int i = 0; i < 1'000'000; ++i) {
    text.assign("service-instance-").append(std::to_string(i));
    // No text starts with "keep", so only "7$" can match, and it does when the number ends in 7.
    // Mistakes are counted and checked once, which avoids a million separate assertions.
    if (fs->Matches(text) != (i % 10 == 7)) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
  // Exactly full: all texts are distinct and short enough to cache, and once the cache is full
  // each insertion replaces one entry.
  EXPECT_EQ(CachedCount(*fs), static_cast<size_t>(regexp::kDefaultCacheEntries));
  EXPECT_TRUE(IsCached(*fs, "service-instance-999999"));
  EXPECT_FALSE(IsCached(*fs, "service-instance-0"));
}

// An entry asked since the last sweep is kept over one that was not.
TEST(FilterSetTest, AskedEntriesOutliveUnaskedOnes) {
  // The slots hold a1, b1, a2 in that order, and asking a1 marks it. For b2 the hand clears the
  // mark of a1, passes on and replaces b1, stopping at a2. For b3 it finds a2 unmarked and
  // replaces it, so a1 stays although its mark is gone.
  auto fs = MustCreate({"^a"}, {.match_type = "regexp", .regexp = regexp::Config{true, 3}});
  ASSERT_NE(fs, nullptr);
  for (const char* t : {"a1", "b1", "a2"}) fs->Matches(t);
  EXPECT_TRUE(fs->Matches("a1"));
  EXPECT_FALSE(fs->Matches("b2"));  // drops b1, the oldest not asked again
  EXPECT_TRUE(IsCached(*fs, "a1"));
  EXPECT_FALSE(IsCached(*fs, "b1"));
  EXPECT_TRUE(IsCached(*fs, "a2"));
  EXPECT_FALSE(fs->Matches("b3"));  // a1 had its second chance; a2 is the oldest now
  EXPECT_FALSE(IsCached(*fs, "a2"));
  EXPECT_EQ(CachedCount(*fs), 3u);
}

// Hits from many tasks at once, while others insert and evict.
TEST(FilterSetTest, ConcurrentHitsAndInsertionsGiveTheSerialAnswers) {
  // 1024 entries hold the 32 repeated texts easily but not the 3000 roaming ones, so insertions
  // keep evicting while other tasks hit.
  auto fs = MustCreate({"^a", "b$"}, {.match_type = "regexp", .regexp = regexp::Config{true, 1024}});
  ASSERT_NE(fs, nullptr);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        // Half the tasks keep to 32 texts (hits), half roam over 3,000.
        int n = t % 2 == 0 ? i % 32 : (i * 7 + t) % 3000;
        // For example, 15 gives "a15b", 10 gives "c10b" and 7 gives "c7"; the first two match and
        // the last does not. The expected answer is read off the text itself, independent of the
        // set.
        std::string s = (n % 3 == 0 ? "a" : "c") + std::to_string(n) + (n % 5 == 0 ? "b" : "");
        bool want = s[0] == 'a' || s.back() == 'b';
        if (fs->Matches(s) != want) ++wrong;
      }
    });
  }
  // Joined before the checks, since the tasks use fs and wrong by reference.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(CachedCount(*fs), 1024u);
}

TEST(FilterSetTest, CachedSetIsSafeAcrossThreads) {
  // Eight entries are fewer than the 20 numbers in use, so entries are replaced all the time and
  // the tasks, shifted by one number each, keep competing for the slots.
  auto fs = MustCreate({"^a", "b$"}, {.match_type = "regexp", .regexp = regexp::Config{true, 8}});
  ASSERT_NE(fs, nullptr);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        std::string s(1, i % 3 == 0 ? 'a' : 'c');
        s.append(std::to_string((i + t) % 20));
        if (i % 5 == 0) s.push_back('b');
        bool want = s[0] == 'a' || s.back() == 'b';
        if (fs->Matches(s) != want) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Stands in for a component that embeds Config. Squashing places match_type and regexp at the top
// level, beside devices, instead of under a key of their own.
struct Holder {
  Config cfg;
  std::vector<std::string> devices;
  static cfgmap::FieldList<Holder> Fields() {
    return {cfgmap::Field(",squash", &Holder::cfg, "Config"), cfgmap::Field("devices", &Holder::devices)};
  }
};

TEST(FilterSetTest, DecodesSquashedSettings) {
  cfgmap::Conf conf = cfgmap::testing::ConfFromYAML(R"(
match_type: regexp
regexp:
  cacheenabled: true
  cachemaxnumentries: 10
devices: [sda, nvme]
)");
  Holder h;
  ASSERT_FALSE(conf.Unmarshal(&h));
  EXPECT_EQ(h.cfg.match_type, "regexp");
  ASSERT_TRUE(h.cfg.regexp.has_value());
  EXPECT_TRUE(h.cfg.regexp->cacheenabled);
  EXPECT_EQ(h.cfg.regexp->cachemaxnumentries, 10);
  EXPECT_EQ(h.devices, (std::vector<std::string>{"sda", "nvme"}));

  // Absent settings decode without error: match_type stays empty and regexp stays unset. An empty
  // type is refused only when a set is created from it.
  Holder bare;
  ASSERT_FALSE(cfgmap::testing::ConfFromYAML("devices: [a]\n").Unmarshal(&bare));
  EXPECT_EQ(bare.cfg.match_type, "");
  EXPECT_FALSE(bare.cfg.regexp.has_value());

  // The key "size" is not among the fields of the regexp settings, and decoding must report it
  // rather than ignore it, even though match_type is strict.
  Holder bad;
  Error err = cfgmap::testing::ConfFromYAML("match_type: strict\nregexp: {cacheenabled: true, size: 1}\n")
                  .Unmarshal(&bad);
  EXPECT_TRUE(err);
}

}  // namespace
}  // namespace quarnel::filterset
