/*
 * Checks how the errors of a scrape combine: text, partial mark and failed count. A table drives
 * Combine through mixes of Add and AddPartial; the later tests look at the structure of the
 * result, which its text cannot show, and at the search for partial errors through wrappers.
 */
#include "scraper/scrapererror/scrapererror.h"

#include <gtest/gtest.h>

namespace quarnel::scrapererror {
namespace {

TEST(ScrapeErrorsTest, Combine) {
  const Error first = Error::New("err1");
  const Error second = Error::New("err2");
  const Error third = Error::New("err3");
  struct Case {
    std::string name;
    std::function<void(ScrapeErrors&)> fill;
    std::string text;
    bool partial;
    // Compared only when partial is true, since a plain result carries no count.
    int64_t failed;
  };
  const std::vector<Case> cases = {
      {"empty", [](ScrapeErrors&) {}, "", false, 0},
      {"two plain", [&](ScrapeErrors& e) { e.Add(first), e.Add(second); }, "err1; err2", false, 0},
      {"partial then plain", [&](ScrapeErrors& e) { e.AddPartial(3, first), e.Add(second); }, "err1; err2", true, 3},
      {"partial of zero", [&](ScrapeErrors& e) { e.AddPartial(0, first); }, "err1", true, 0},
      {"partials add up", [&](ScrapeErrors& e) { e.AddPartial(2, first), e.AddPartial(5, second); }, "err1; err2", true,
       7},
      {"combined member flattened",
       [&](ScrapeErrors& e) {
         e.Add(Join({first, second}, kErrorListSeparator)), e.Add(third);
       },
       "err1; err2; err3", false, 0},
      {"partial added plainly counts nothing",
       [&](ScrapeErrors& e) { e.Add(NewPartialScrapeError(first, 4)), e.Add(second); }, "err1; err2", true, 0},
      {"absent errors skipped", [&](ScrapeErrors& e) { e.Add(Error()), e.Add(first), e.Add(Error()); }, "err1", false,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh collector per case keeps errors and counts from carrying over.
    ScrapeErrors errs;
    c.fill(errs);
    Error got = errs.Combine();
    EXPECT_EQ(got.Message(), c.text);
    EXPECT_EQ(IsPartialScrapeError(got), c.partial);
    if (c.partial) {
      // The outermost node is the partial error carrying the accumulated count.
      const auto* p = dynamic_cast<const PartialScrapeError*>(got.get());
      // Stops the test here on a null p, before the next line dereferences it.
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->Failed(), c.failed);
    }
  }
}

TEST(ScrapeErrorsTest, SingleErrorsStayThemselves) {
  const Error plain = Error::New("plain");
  ScrapeErrors one;
  one.Add(plain);
  // One plain error must come back as itself, with no wrapper around it.
  EXPECT_TRUE(one.Combine() == plain);

  ScrapeErrors partial;
  partial.AddPartial(2, plain);
  Error got = partial.Combine();
  EXPECT_EQ(got.Message(), "plain");
  EXPECT_EQ(As<PartialScrapeError>(got)->Failed(), 2);
  // The original error stays reachable through two partial layers, one from AddPartial and one
  // from Combine.
  EXPECT_TRUE(Is(got, plain));
  // It wraps the partial error that AddPartial made.
  std::vector<Error> inner = got.get()->Unwrap();
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_NE(dynamic_cast<const PartialScrapeError*>(inner[0].get()), nullptr);

  ScrapeErrors three;
  // Nested or flat, the text would be "a; b; c", so the children are counted: flattening gives 3,
  // nesting would give 2.
  three.Add(Join({Error::New("a"), Error::New("b")}, kErrorListSeparator));
  three.Add(Error::New("c"));
  EXPECT_EQ(three.Combine().get()->Unwrap().size(), 3u);  // flat, not nested
}

TEST(ScrapeErrorsTest, PartialFoundThroughWrapsAndJoins) {
  Error partial = NewPartialScrapeError(Error::New("disk"), 2);
  EXPECT_TRUE(IsPartialScrapeError(partial));
  EXPECT_TRUE(IsPartialScrapeError(Errorf("cpu: {}", partial)));
  EXPECT_TRUE(IsPartialScrapeError(Join({Error::New("x"), partial})));
  EXPECT_FALSE(IsPartialScrapeError(Error::New("disk")));
  // Combine depends on this: its list may hold absent errors, which must not make the result
  // partial.
  EXPECT_FALSE(IsPartialScrapeError(Error()));
}

}  // namespace
}  // namespace quarnel::scrapererror
