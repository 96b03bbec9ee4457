/*
 * Checks the hint functions from the bottom up: the choice of a close word, the sentences built on
 * it, the paths hints gain on their way up an error tree, and the caret under a line of source
 * text. The expected strings are written out whole, so a change in spacing, order or punctuation
 * fails here. The tests share no state, and the tree tests build their errors from the leaf
 * outwards, as nested callers would.
 */
#include "internal/base/hint.h"

#include <gtest/gtest.h>

namespace quarnel {
namespace {

// The cases sit on both sides of each limit. "cpuu" passes by its one edit, not as a prefix,
// because "cpu" is shorter than the four letters the prefix rule asks for; "collection" passes by
// that rule alone.
TEST(ClosestWord, SuggestsOnlyWhatIsClose) {
  const std::vector<std::string> keys = {"collection_interval", "initial_delay", "timeout", "endpoint", "cpu", "disk"};
  struct Case {
    const char* given;
    const char* want;
  } cases[] = {
      {"colection_interval", "collection_interval"},  // a letter left out
      {"collection_intervall", "collection_interval"},
      {"endpoit", "endpoint"},
      {"ednpoint", "endpoint"},               // two letters swapped count once
      {"collection", "collection_interval"},  // cut short
      {"cpuu", "cpu"},
      {"timeuot", "timeout"},
      {"zzz", ""},       // nothing close
      {"memory", ""},    // nothing close
      {"dsik", "disk"},  // a swap in a short word
      {"cxx", ""},       // two edits are too many for a three-letter word
      {"timeout", ""},   // the key itself is no misspelling
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ClosestWord(c.given, keys), c.want) << c.given;
}

TEST(SuggestOrList, SuggestsOrListsSorted) {
  // One close candidate replaces the whole list, so "tls" is not mentioned.
  EXPECT_EQ(SuggestOrList("endpoit", {"tls", "endpoint"}, "accepted keys"), "did you mean `endpoint`?");
  // The repeated "tls" appears once, after "endpoint", which shows both the sorting and the
  // dropping of repeats.
  EXPECT_EQ(SuggestOrList("zzz", {"tls", "endpoint", "tls"}, "accepted keys"), "accepted keys: endpoint, tls");
  EXPECT_EQ(SuggestOrList("zzz", {}, "accepted keys"), "");
  // Unlike SuggestOrList, the list follows the suggestion and keeps the order given: "resource"
  // stays ahead of "log".
  EXPECT_EQ(SuggestAndList("logg", {"resource", "scope", "log"}, "accepted contexts"),
            "did you mean `log`? accepted contexts: resource, scope, log");
  EXPECT_EQ(SuggestAndList("xyz", {"resource", "scope", "log"}, "accepted contexts"),
            "accepted contexts: resource, scope, log");
}

// The end of a refusal of a value outside a fixed set: the values in their
// order, after the one meant when one is close.
TEST(AcceptedValues, ListsInOrderAfterTheCloseOne) {
  const std::vector<std::string> modes = {"ignore", "silent", "propagate"};
  EXPECT_EQ(AcceptedValues("ignor", modes), "(did you mean `ignore`? accepted: ignore, silent, propagate)");
  EXPECT_EQ(AcceptedValues("verbose", modes), "(accepted: ignore, silent, propagate)");
  // An empty value is close to nothing, so the list stands without a suggestion.
  EXPECT_EQ(AcceptedValues("", modes), "(accepted: ignore, silent, propagate)");
  // The tail joins the list as one more item, after a comma.
  EXPECT_EQ(AcceptedValues("brotli", {"gzip", "none"}, "or empty"), "(accepted: gzip, none, or empty)");
  // Five letters allow two edits, and "sytem" needs one to become "system".
  EXPECT_EQ(DidYouMean("sytem", {"env", "system"}), "did you mean `system`?");
  EXPECT_EQ(DidYouMean("zzz", {"env", "system"}), "");
}

TEST(Hints, PathsGrowThroughPrefixesAndTextsStay) {
  // The hint is made with an empty path, so the path printed at the end consists of prefixes
  // alone.
  const Error leaf = WithHint(Error::New("time: invalid duration \"fast\""), "", "value \"fast\" is not a duration");
  const Error keyed = Error::Make<KeyPrefixError>("'collection_interval' " + leaf.Message(), "collection_interval",
                                                  leaf);
  // WithKeyPrefix keeps the message, which is why "host_metrics" appears in the hint's path but
  // not in the text expected of top. The Errorf layer does the reverse: it adds text and no path.
  const Error mid = Errorf("error reading: {}", WithKeyPrefix("host_metrics", keyed));
  const Error top = Error::Make<KeyPrefixError>("'receivers' " + mid.Message(), "receivers", mid);
  EXPECT_EQ(top.Message(), "'receivers' error reading: 'collection_interval' time: invalid duration \"fast\"");
  // The wrappers leave the original error reachable, so a test for its identity still succeeds
  // from the top.
  EXPECT_TRUE(Is(top, leaf));
  EXPECT_EQ(HintsOf(top),
            std::vector<std::string>{"receivers::host_metrics::collection_interval: value \"fast\" is not a duration"});
  EXPECT_EQ(MessageWithHints(top),
            top.Message() + "\n  receivers::host_metrics::collection_interval: value \"fast\" is not a duration");
}

TEST(Hints, EveryMemberOfAJoinKeepsItsOwnPathAndRepeatsAreDropped) {
  const Error a = WithHints(Error::New("a"), {{"x", "first"}, {"y", "second"}});
  const Error b = WithHint(Error::New("b"), "", "no path");
  // The same error a hangs under two keys. Its hints are listed once for each, since the full
  // paths differ, and b's hint takes neither prefix.
  const Error joined = Join(
      {Error::Make<KeyPrefixError>("p: a", "p", a), Error::Make<KeyPrefixError>("q: a", "q", a), b});
  EXPECT_EQ(HintsOf(joined),
            (std::vector<std::string>{"p::x: first", "p::y: second", "q::x: first", "q::y: second", "no path"}));
  // Here a appears twice with no key between, so the lines are identical and the second pair is
  // dropped.
  EXPECT_EQ(HintsOf(Errorf("again: {}; {}", a, a)), (std::vector<std::string>{"x: first", "y: second"}));
  // Two indents add up: TextWithCaret puts 4 blanks before the line and MessageWithHints 2 more.
  // The caret follows 9 blanks, those 6 and 3 for the offset.
  EXPECT_EQ(MessageWithHints(WithHint(Error::New("m"), "k", "bad" + TextWithCaret("f(x", 3))),
            "m\n  k: bad\n      f(x\n         ^");
  EXPECT_TRUE(HintsOf(Error::New("plain")).empty());
  EXPECT_EQ(MessageWithHints(Error::New("plain")), "plain");
  // Hinting a null error must not turn success into a failure.
  EXPECT_FALSE(WithHint(Error(), "x", "y"));
}

// Offset 1 of "a\nbc(d" is the newline itself, and the caret then stands just past the "a" of the
// line it ends.
TEST(TextWithCaret, PointsAtTheOffsetOnItsLine) {
  struct Case {
    const char* text;
    size_t offset;
    const char* want;
  } cases[] = {
      {"set(x, 1", 8, "\n    set(x, 1\n            ^"},
      {"set(x, 1", 0, "\n    set(x, 1\n    ^"},
      {"a\nbc(d", 4, "\n    bc(d\n      ^"},
      {"a\nbc(d", 1, "\n    a\n     ^"},
      {"\tx(", 2, "\n    \tx(\n    \t ^"},  // tabs kept so the caret lines up
      {"ab", 99, "\n    ab\n      ^"},      // past the end: at the end
  };
  for (const Case& c : cases) EXPECT_EQ(TextWithCaret(c.text, c.offset), c.want) << c.text << " @" << c.offset;
}

}  // namespace
}  // namespace quarnel
