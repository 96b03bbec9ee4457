// Header lines read from real files through the manager.
#include <gtest/gtest.h>

#include <zlib.h>
#include <optional>

#include "featuregate/registry.h"
#include "featuregate/testing/gate.h"
#include "lumbra/fileconsumer/config.h"
#include "lumbra/fileconsumer/fakes_test.h"
#include "lumbra/fileconsumer/internal/metadata/metadata.h"
#include "lumbra/fileconsumer/manager.h"
#include "lumbra/operator/builtin/builtin.h"

namespace quarnel::fileconsumer {
namespace {

using testing::AppendFile;
using testing::MemPersister;
using testing::Sink;
using testing::WriteFile;

// Header lines "# key=value ..." become attributes through a regex parser
// (which takes the text after "# ") and a key-value parser.
Config HeaderConfigFor(const std::string& include, const std::string& pattern = "^#") {
  metadata::RegisterGates();
  builtin::RegisterOperators();
  Config c = Config::NewDefault();
  c.criteria.include = {include};
  // A header is refused together with start_at "end", so the default can't stay.
  c.start_at = "beginning";
  c.poll_interval = std::chrono::hours(1);  // polled by hand
  c.fingerprint_size.bytes = 16;
  HeaderConfig h;
  h.pattern = pattern;
  operators::Config strip;
  // For "# format=v2 host=web1" the attribute pairs becomes "format=v2 host=web1". An Error
  // converts to true on failure, hence EXPECT_FALSE for success.
  EXPECT_FALSE(strip.UnmarshalYAML("type: regex_parser\nregex: '^# ?(?P<pairs>.*)$'\n"));
  operators::Config kv;
  EXPECT_FALSE(kv.UnmarshalYAML("type: key_value_parser\nparse_from: attributes.pairs\n"));
  operators::Config drop;
  EXPECT_FALSE(drop.UnmarshalYAML("type: remove\nfield: attributes.pairs\n"));
  // The order matters: strip creates pairs, kv reads it, and drop removes it once it has been
  // split into attributes.
  h.metadata_operators = {strip, kv, drop};
  c.header = h;
  return c;
}

// Owns one manager and the sink it writes to. The sink is declared before m and so is destroyed
// after it, which the callback's pointer to the sink needs. The persister is only borrowed and
// must outlive the Rig.
struct Rig {
  Sink sink;
  std::unique_ptr<Manager> m;
  explicit Rig(const Config& c, MemPersister* p) {
    auto built = c.Build(component::TelemetrySettings{}, sink.Callback());
    EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error().Message());
    m = std::move(built).value();
    EXPECT_FALSE(m->Start(p));
  }
  void Poll() { m->Poll(Context::Background()); }
  ~Rig() { m->Stop(); }
};

// Gives a marker text for a missing or non-text attribute, so that a comparison fails with a
// readable value instead of following a null pointer.
std::string Attr(const entry::Map& m, std::string_view key) {
  const entry::Value* v = m.Find(key);
  if (v == nullptr) return "<absent>";
  const std::string* text = v->AsString();
  return text ? *text : "<not a text>";
}

TEST(HeaderFilesTest, HeaderAttributesOnEveryLineHeaderNeverEmitted) {
  const fstest::TempDir tmp("fileconsumer");
  const std::string& dir = tmp.Path();
  MemPersister p;
  Rig rig(HeaderConfigFor(dir + "/*.log"), &p);
  // Only header lines so far: nothing is emitted.
  WriteFile(dir + "/a.log", "# format=v2 host=web1\n# host=web2\n");
  rig.Poll();
  EXPECT_EQ(rig.sink.Count(), 0u);
  // The first line that does not match the pattern ends the header. From then on a line with "#"
  // is content and is emitted.
  AppendFile(dir + "/a.log", "GET /a 200\n# not a header any more\n");
  rig.Poll();
  AppendFile(dir + "/a.log", "GET /b 404\n");
  rig.Poll();
  ASSERT_EQ(rig.sink.Tokens(), (std::vector<std::string>{"GET /a 200", "# not a header any more", "GET /b 404"}));
  // The tokens came from two separate polls, so this also shows that the attributes stay with the
  // file between polls.
  for (const auto& call : rig.sink.calls) {
    EXPECT_EQ(Attr(call.attributes, "format"), "v2");
    EXPECT_EQ(Attr(call.attributes, "host"), "web2");  // the later header line wins
    EXPECT_EQ(Attr(call.attributes, "log.file.name"), "a.log");
    EXPECT_EQ(Attr(call.attributes, "pairs"), "<absent>");
  }
}

TEST(HeaderFilesTest, FilesWithoutHeaderOrEndedByAnEmptyLine) {
  const fstest::TempDir tmp("fileconsumer");
  const std::string& dir = tmp.Path();
  MemPersister p;
  Rig rig(HeaderConfigFor(dir + "/*.log"), &p);
  WriteFile(dir + "/plain.log", "first line of plain\nsecond line\n");
  // The empty line does not match "^#", so it ends the header and is itself emitted as an empty
  // token. With the last line and the two of plain.log that makes four tokens.
  WriteFile(dir + "/empty.log", "# format=v3\n\n# after the empty line\n");
  rig.Poll();
  ASSERT_TRUE(rig.sink.WaitFor(4));
  // Keyed by token, because the order in which the two files arrive is not fixed.
  std::map<std::string, std::string> format_of;
  for (const auto& call : rig.sink.calls) {
    for (const auto& tok : call.tokens) format_of[tok] = Attr(call.attributes, "format");
  }
  EXPECT_EQ(format_of, (std::map<std::string, std::string>{{"first line of plain", "<absent>"},
                                                           {"second line", "<absent>"},
                                                           {"", "v3"},
                                                           {"# after the empty line", "v3"}}));
}

TEST(HeaderFilesTest, HeaderStateSurvivesARestart) {
  const fstest::TempDir tmp("fileconsumer");
  const std::string& dir = tmp.Path();
  std::string log = dir + "/a.log";
  MemPersister p;
  {
    // Leaving each block stops the manager, while p lives on outside and carries the state to the
    // next Rig.
    Rig rig(HeaderConfigFor(log), &p);
    // These 12 bytes are fewer than the 16 of the fingerprint, so the next manager has to
    // recognise the file after it has grown past its stored prefix.
    WriteFile(log, "# format=v1\n");
    rig.Poll();  // the header is still open at the end of the file
  }
  {
    Rig rig(HeaderConfigFor(log), &p);
    AppendFile(log, "# host=h1\nline 1\n");
    rig.Poll();  // the header continues where it stopped, then ends
    ASSERT_EQ(rig.sink.Tokens(), std::vector<std::string>{"line 1"});
  }
  {
    Rig rig(HeaderConfigFor(log), &p);
    AppendFile(log, "# host=other\nline 2\n");
    rig.Poll();  // finalized: no header processing, the stored attributes stay
    ASSERT_EQ(rig.sink.Tokens(), (std::vector<std::string>{"# host=other", "line 2"}));
    // Each Rig has a new Sink, so these calls belong to the third run alone. The values format=v1
    // and host=h1 were read in two different earlier runs and can only come from the persister.
    for (const auto& call : rig.sink.calls) {
      EXPECT_EQ(Attr(call.attributes, "format"), "v1");
      EXPECT_EQ(Attr(call.attributes, "host"), "h1");
    }
  }
}

TEST(HeaderFilesTest, FileRewrittenFromTheStartHasItsHeaderReadAgain) {
  const fstest::TempDir tmp("fileconsumer");
  const std::string& dir = tmp.Path();
  std::string log = dir + "/a.log";
  MemPersister p;
  Rig rig(HeaderConfigFor(log), &p);
  WriteFile(log, "# run=first-run-id\nold line\n");
  rig.Poll();
  // The first 16 bytes change from "# run=first-run-" to "# run=second-run", which makes this a
  // different file to the consumer. Its length would not give that away: it grows from 28 to 29
  // bytes.
  WriteFile(log, "# run=second-run-id\nnew line\n");  // truncated and written again
  rig.Poll();
  ASSERT_EQ(rig.sink.Tokens(), (std::vector<std::string>{"old line", "new line"}));
  // Each poll brought one content line, so call 0 belongs to the old text and call 1 to the new.
  EXPECT_EQ(Attr(rig.sink.calls[0].attributes, "run"), "first-run-id");
  EXPECT_EQ(Attr(rig.sink.calls[1].attributes, "run"), "second-run-id");
}

TEST(HeaderFilesTest, CompressedFileHeaderThenContent) {
  const fstest::TempDir tmp("fileconsumer");
  const std::string& dir = tmp.Path();
  std::string gz = dir + "/a.log.gz";
  gzFile out = gzopen(gz.c_str(), "wb");
  std::string text = "# format=gz1\n# host=h9\nfirst\nsecond\n";
  gzwrite(out, text.data(), static_cast<unsigned>(text.size()));
  // Closing writes out what zlib still buffers and the gzip trailer; before that the file is
  // incomplete and must not be polled.
  gzclose(out);
  Config c = HeaderConfigFor(dir + "/*.gz");
  c.compression = "gzip";
  MemPersister p;
  Rig rig(c, &p);
  rig.Poll();
  ASSERT_EQ(rig.sink.Tokens(), (std::vector<std::string>{"first", "second"}));
  // Both header lines must be in place by the first call, since the header is read before any
  // content is emitted.
  EXPECT_EQ(Attr(rig.sink.calls[0].attributes, "format"), "gz1");
  EXPECT_EQ(Attr(rig.sink.calls[0].attributes, "host"), "h9");
}

TEST(HeaderFilesTest, ConfigurationChecks) {
  Config c = HeaderConfigFor("/tmp/*.log");
  // The unchanged settings pass, so each failure below comes from the one thing altered.
  EXPECT_FALSE(c.Validate());

  Sink sink;
  std::optional<featuregate::testing::ScopedGate> scoped_gate;
  scoped_gate.emplace("filelog.allowHeaderMetadataParsing", false);
  Error gated = c.Validate();
  // Build runs while the gate is still off and must give the same error as Validate.
  auto built = c.Build(component::TelemetrySettings{}, sink.Callback());
  // The gate has to be back on here, or the checks below could report it instead of their own
  // errors.
  scoped_gate.reset();
  EXPECT_EQ(gated.Message(), "'header' requires feature gate 'filelog.allowHeaderMetadataParsing'");
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().Message(), gated.Message());

  Config at_end = c;
  at_end.start_at = "end";
  EXPECT_EQ(at_end.Validate().Message(), "'header' cannot be specified with 'start_at: end'");

  Config no_ops = c;
  // Only the operators are cleared; the pattern stays valid, so the error can be about nothing
  // else.
  no_ops.header->metadata_operators.clear();
  EXPECT_EQ(no_ops.Validate().Message(),
            "invalid config for 'header': at least one operator must be specified for `metadata_operators`");
}

}  // namespace
}  // namespace quarnel::fileconsumer
