/*
 * Covers header parsing at three levels: what Config::New refuses and how its split function cuts
 * lines, what a Reader does with a run of lines, and how the one-entry output behaves by itself.
 * The operators are real built-in ones configured from YAML, so pipelines are built and run as in
 * normal use. Tests that expect nothing to arrive shorten the wait, since only a deadline ends it
 * there.
 */
#include "lumbra/fileconsumer/internal/header/header.h"

#include <gtest/gtest.h>

#include "lumbra/operator/builtin/builtin.h"

namespace quarnel::fileconsumer::header {
namespace {

operators::Config Op(std::string_view yaml) {
  // Called from each use of Op, so the built-in types are registered before the YAML naming one of
  // them is decoded, whichever test runs first.
  builtin::RegisterOperators();
  operators::Config c;
  Error err = c.UnmarshalYAML(yaml);
  EXPECT_FALSE(err) << err.Message();
  return c;
}

// Header lines "key=value key2=value2" become attributes.
std::vector<operators::Config> KeyValueOps() { return {Op("type: key_value_parser\n")}; }

// On failure this records the error and returns null instead of aborting, so callers assert on the
// result before using it.
ConfigPtr MustConfig(const std::string& pattern, std::vector<operators::Config> ops) {
  auto c = Config::New(component::TelemetrySettings{}, pattern, ops, split::Encoding::Utf8());
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().Message());
  return c.ok() ? *c : nullptr;
}

TEST(HeaderConfigTest, RefusesWhatCannotWork) {
  struct Case {
    std::string name;
    std::string pattern;
    std::vector<operators::Config> ops;
    bool encoding;
    std::string want;
  };
  std::vector<Case> cases = {
      // the operator list is checked before the pattern
      {"no operators", "(", {}, true, "at least one operator must be specified for `metadata_operators`"},
      {"no encoding", "^#", KeyValueOps(), false, "encoding must be specified"},
      {"filter",
       "^#",
       {Op("type: filter\nexpr: 'true'\n")},
       true,
       "operator of type filter is not allowed in `metadata_operators`"},
      {"output",
       "^#",
       {Op("type: stdout\n")},
       true,
       "operator 'stdout' in `metadata_operators` does not propagate entries"},
      {"bad pattern", "(", KeyValueOps(), true, "failed to compile `pattern`: "},
      {"bad operator",
       "^#",
       {Op("type: key_value_parser\ndelimiter: ''\n")},
       true,
       "failed to build pipelines: delimiter is a required parameter"},
  };
  for (const Case& c : cases) {
    // Stays without a value for the "no encoding" row, which is what Config::New tests for.
    std::optional<split::Encoding> enc;
    if (c.encoding) enc = split::Encoding::Utf8();
    auto got = Config::New(component::TelemetrySettings{}, c.pattern, c.ops, enc);
    ASSERT_FALSE(got.ok()) << c.name;
    // Only the beginning is compared, because the text that follows "failed to compile `pattern`:
    // " comes from RE2.
    EXPECT_EQ(got.error().Message().substr(0, c.want.size()), c.want) << c.name << ": " << got.error().Message();
  }
}

TEST(HeaderConfigTest, SplitCutsLinesAndTrimsLineBreaks) {
  ConfigPtr cfg = MustConfig("", KeyValueOps());
  ASSERT_NE(cfg, nullptr);
  const split::SplitFunc& f = cfg->SplitFunc();
  split::Answer a = f("a=1\r\nrest", false);
  ASSERT_TRUE(a.token);
  EXPECT_EQ(*a.token, "a=1");
  // Three bytes of text plus "\r\n": the break is missing from the token but still consumed.
  EXPECT_EQ(a.advance, 5u);
  a = f("\n", false);  // an empty line is a token
  // Trimming leaves a token that is present but empty, which is different from having no token and
  // needing more data.
  ASSERT_TRUE(a.token);
  EXPECT_EQ(*a.token, "");
  a = f("no newline yet", true);  // never flushed at the end
  EXPECT_FALSE(a.token);
  EXPECT_EQ(a.advance, 0u);
}

TEST(HeaderReaderTest, HeaderLinesBecomeAttributesLaterLineWins) {
  ConfigPtr cfg = MustConfig("^[a-z]+=", KeyValueOps());
  ASSERT_NE(cfg, nullptr);
  auto r = Reader::New(component::TelemetrySettings{}, cfg);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  entry::Map attrs;
  attrs.Put("log.file.name", entry::Value("app.log"));
  Context ctx = Context::Background();
  EXPECT_FALSE((*r)->Process(ctx, "format=v1 host=web1", attrs));
  // Overwrites format from the line before, while host, which this line does not mention, keeps
  // its value.
  EXPECT_FALSE((*r)->Process(ctx, "format=v2", attrs));
  // Starts with capitals and has no "=", so the pattern fails and the map keeps what the two
  // header lines gave it.
  Error end = (*r)->Process(ctx, "GET /index.html 200", attrs);
  EXPECT_TRUE(Is(end, ErrEndOfHeader())) << end.Message();

  entry::Map want;
  want.Put("log.file.name", entry::Value("app.log"));
  want.Put("format", entry::Value("v2"));
  want.Put("host", entry::Value("web1"));
  EXPECT_EQ(attrs, want);
  EXPECT_FALSE((*r)->Stop());
}

TEST(HeaderReaderTest, LineThatNeverReachesTheEndFailsAndDoesNotLeakIntoTheNext) {
  // The parser drops lines it cannot parse; the wait for such a line is
  // bounded and the next line gets its own entry.
  auto built = Config::New(component::TelemetrySettings{}, "^#",
                           {Op("type: regex_parser\nregex: '^#(?P<k>[a-z]+)$'\non_error: drop_quiet\n")},
                           split::Encoding::Utf8());
  ASSERT_TRUE(built.ok()) << built.error().Message();
  // New hands out a pointer to const, but the object behind it was created non-const, so changing
  // it through this cast is well defined.
  auto cfg = std::const_pointer_cast<Config>(*built);
  // The unparsable line below uses up the whole wait, which would be one second by default.
  cfg->SetEntryWait(std::chrono::milliseconds(50));
  auto r = Reader::New(component::TelemetrySettings{}, cfg);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  entry::Map attrs;
  Error err = (*r)->Process(Context::Background(), "#not parsable!", attrs);
  EXPECT_EQ(err.Message(), "wait for header entry: wait for entry: context deadline exceeded");
  EXPECT_EQ(attrs.size(), 0u);
  // The same reader is used again on purpose: a timed-out line must leave its pipeline running and
  // its slot free.
  EXPECT_FALSE((*r)->Process(Context::Background(), "#good", attrs));
  const entry::Value* k = attrs.Find("k");
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(*k, entry::Value("good"));
}

TEST(HeaderPipelineOutputTest, HoldsOneEntryAndDropsTheRest) {
  PipelineOutput out(component::TelemetrySettings{});
  EXPECT_EQ(out.ID(), "header_log_emitter");
  EXPECT_TRUE(out.CanProcess());
  EXPECT_FALSE(out.CanOutput());
  Context ctx = Context::Background();
  // Nothing takes the first entry out between the two calls, so the second finds the slot full.
  // Process reports no error for either, so the drop is silent to the operator before it.
  for (const char* body : {"first", "second"}) {
    entry::EntryPtr e = entry::New();
    e->body = entry::Value(body);
    EXPECT_FALSE(out.Process(ctx, std::move(e)));
  }
  auto got = out.WaitForEntry(ctx);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)->body, entry::Value("first"));
  // The first entry has been taken and the second was dropped, so the slot is empty. The
  // background context has no deadline, and waiting on it here would never return.
  auto [short_ctx, cancel] = ctx.WithTimeout(std::chrono::milliseconds(20));
  auto none = out.WaitForEntry(short_ctx);
  cancel();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "wait for entry: context deadline exceeded");
}

}  // namespace
}  // namespace quarnel::fileconsumer::header
