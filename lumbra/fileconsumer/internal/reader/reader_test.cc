#include "lumbra/fileconsumer/internal/reader/reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "lumbra/fileconsumer/fakes_test.h"
#include "lumbra/fileconsumer/internal/scanner/scanner.h"
#include "lumbra/lumbraerrors/errors.h"

namespace quarnel::fileconsumer::reader {
namespace {

using testing::AppendFile;
using testing::Sink;
using testing::WriteFile;

struct Rig {
  Sink sink;
  Factory f;
  explicit Rig(int64_t max_log_size = 1 << 20, bool truncate = false) {
    f.from_beginning = true;
    f.max_log_size = max_log_size;
    f.truncate_on_max_log_size = truncate;
    f.split_func = *split::NewlineSplitFunc(split::Encoding::Utf8(), false);
    f.trim_func = trim::Whitespace;
    f.emit_func = sink.Callback();
  }
  ReaderPtr Open(const std::string& path) {
    File file(::open(path.c_str(), O_RDONLY), path);
    auto fp = f.NewFingerprint(file);
    EXPECT_TRUE(fp.ok());
    auto r = f.NewReader(file, *fp);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return std::move(r).value();
  }
};

std::string Lines(int from, int to) {
  std::string s;
  for (int i = from; i < to; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

// The one-call content chain against the wrappers it stands for, nested as
// before: a scanner driven by each over the same input, read a few bytes at
// a time, gives the same tokens, positions and end, and leaves the same
// states in its record (the flush time aside, which is a clock reading).
TEST(ReaderTest, ContentSplitFuncAnswersAsTheNestedWrappers) {
  struct Config {
    std::string name;
    std::chrono::nanoseconds period;
    int64_t max_log_size;
    bool truncate;
  };
  const std::vector<Config> configs = {
      {"split mode", std::chrono::nanoseconds(0), 10, false},
      {"truncate mode", std::chrono::nanoseconds(0), 10, true},
      {"flush at once, split mode", std::chrono::nanoseconds(1), 10, false},
      {"flush at once, truncate mode", std::chrono::nanoseconds(1), 10, true},
      {"flush much later", std::chrono::hours(1), 10, false},
      {"no size bound", std::chrono::nanoseconds(1), 0, false},
  };
  const std::vector<std::string> inputs = {
      "short\nlines\n\nhere\n", "a line of twenty-five b\nnext\n",      "0123456789\n01234567890\nunterminated tail",
      "   \n\n\r\nspaces\r\n",  "one overlong line with no end at all", "",
  };
  struct Run {
    std::vector<std::string> tokens;
    std::vector<int64_t> positions;
    std::string err;
    bool at_eof = false;
    Metadata m;
  };
  auto scan = [](const split::SplitFunc& chain, const std::string& input, size_t chunk, Run& run) {
    size_t at = 0;
    scanner::Scanner s(
        [&](char* buf, size_t n) -> Result<size_t> {
          size_t k = std::min({n, chunk, input.size() - at});
          std::memcpy(buf, input.data() + at, k);
          at += k;
          return k;
        },
        64, 4, 0, chain, false, trim::Whitespace);
    while (s.Scan()) {
      run.tokens.emplace_back(s.Bytes());
      run.positions.push_back(s.Pos());
    }
    run.err = s.Err() ? s.Err().Message() : "";
    run.at_eof = s.AtEOF();
  };
  const split::SplitFunc base = *split::NewlineSplitFunc(split::Encoding::Utf8(), false);
  for (const Config& c : configs) {
    for (const std::string& input : inputs) {
      for (size_t chunk : {size_t{3}, size_t{64}}) {
        SCOPED_TRACE(c.name + ", chunk " + std::to_string(chunk) + ": " + input);
        Run fused, nested;
        scan(ContentSplitFunc(base, fused.m, c.period, c.max_log_size, c.truncate), input, chunk, fused);
        split::SplitFunc chain = tokenlen::Func(&nested.m.token_len_state, base);
        chain = flush::Func(&nested.m.flush_state, chain, c.period);
        if (c.max_log_size > 0) {
          chain = c.truncate ? trim::ToLengthWithTruncate(chain, c.max_log_size, nested.m.truncate_skipping)
                             : trim::ToLength(chain, c.max_log_size);
        }
        scan(chain, input, chunk, nested);
        EXPECT_EQ(fused.tokens, nested.tokens);
        EXPECT_EQ(fused.positions, nested.positions);
        EXPECT_EQ(fused.err, nested.err);
        EXPECT_EQ(fused.at_eof, nested.at_eof);
        EXPECT_EQ(fused.m.token_len_state.minimum_length, nested.m.token_len_state.minimum_length);
        EXPECT_EQ(fused.m.flush_state.last_data_length, nested.m.flush_state.last_data_length);
        EXPECT_EQ(*fused.m.truncate_skipping, *nested.m.truncate_skipping);
      }
    }
  }
}

// Given a clock reading, the chain's forced flush goes by that reading, not
// by the clock: the steps run in order on one record.
TEST(ReaderTest, ContentSplitFuncFlushesByTheGivenReading) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  const std::chrono::system_clock::time_point t0(std::chrono::seconds(1700000000));
  struct Step {
    nanoseconds at;  // the reading, after t0
    std::string data;
    bool at_eof;
    std::optional<std::string> token;
    nanoseconds change;  // LastDataChange afterwards, after t0
    int64_t length;      // LastDataLength afterwards
  };
  const std::vector<Step> steps = {
      {nanoseconds(0), "partial", false, std::nullopt, nanoseconds(0), 7},    // grew
      {milliseconds(500), "partial", true, std::nullopt, nanoseconds(0), 7},  // not more than the period
      {milliseconds(500) + nanoseconds(1), "partial", true, "partial", milliseconds(500) + nanoseconds(1), 0},
      {milliseconds(900), "part", false, std::nullopt, milliseconds(900), 4},      // grew again
      {milliseconds(2000), "part2\nrest", false, "part2", milliseconds(2000), 0},  // a token
  };
  Metadata m;
  std::chrono::system_clock::time_point now = t0;
  split::SplitFunc f = ContentSplitFunc(*split::NewlineSplitFunc(split::Encoding::Utf8(), false), m, milliseconds(500),
                                        0, false, &now);
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& st = steps[i];
    SCOPED_TRACE(i);
    now = t0 + st.at;
    split::Answer a = f(st.data, st.at_eof);
    ASSERT_FALSE(a.err);
    EXPECT_EQ(a.token, st.token);
    EXPECT_EQ(m.flush_state.last_data_change, t0 + st.change);
    EXPECT_EQ(m.flush_state.last_data_length, st.length);
  }
}

TEST(ReaderTest, HandsOnHundredTokensAtATimeAndMovesTheOffset) {
  const fstest::TempDir tmp("fileconsumer");
  const std::string& dir = tmp.Path();
  WriteFile(dir + "/a.log", Lines(0, 250));
  Rig rig;
  auto r = rig.Open(dir + "/a.log");
  r->ReadToEnd(Context::Background());
  ASSERT_EQ(rig.sink.calls.size(), 3u);
  EXPECT_EQ(rig.sink.calls[0].tokens.size(), 100u);
  EXPECT_EQ(rig.sink.calls[2].tokens.size(), 50u);
  EXPECT_EQ(rig.sink.calls[0].last_record_num, 100);
  EXPECT_EQ(rig.sink.calls[1].last_record_num, 200);
  EXPECT_EQ(rig.sink.calls[2].last_record_num, 250);
  EXPECT_EQ(rig.sink.calls[1].tokens[0], "line 100");
  // Offsets: where each token starts; the second batch starts where the first ended.
  EXPECT_EQ(rig.sink.calls[0].offsets[0], 0);
  EXPECT_EQ(rig.sink.calls[0].offsets[1], 7);
  EXPECT_EQ(rig.sink.calls[1].offsets[0], static_cast<int64_t>(Lines(0, 100).size()));
  EXPECT_EQ(r->GetMetadata()->offset, static_cast<int64_t>(Lines(0, 250).size()));
  EXPECT_EQ(rig.sink.calls[0].attributes.Find("log.file.name")->AsString()[0], "a.log");

  // Appended lines are read from the stored offset; an unterminated tail waits.
  AppendFile(dir + "/a.log", "line 250\npartial");
  r->ReadToEnd(Context::Background());
  ASSERT_EQ(rig.sink.calls.size(), 4u);
  EXPECT_EQ(rig.sink.calls[3].tokens, std::vector<std::string>{"line 250"});
  EXPECT_EQ(r->GetMetadata()->record_num, 251);
}

TEST(ReaderTest, OverlongLinesAreSplitOrTruncated) {
  struct Case {
    bool truncate;
    std::vector<std::string> want;
  };
  const std::string longline(25, 'x');
  for (const Case& c : {Case{false, {std::string(10, 'x'), std::string(10, 'x'), std::string(5, 'x'), "next"}},
                        Case{true, {std::string(10, 'x'), "next"}}}) {
    const fstest::TempDir tmp("fileconsumer");
    const std::string& dir = tmp.Path();
    WriteFile(dir + "/a.log", longline + "\nnext\n");
    Rig rig(10, c.truncate);
    auto r = rig.Open(dir + "/a.log");
    r->ReadToEnd(Context::Background());
    EXPECT_EQ(rig.sink.tokens, c.want) << "truncate=" << c.truncate;
  }
}

TEST(ReaderTest, StartsAtTheEndWhenNotFromBeginning) {
  const fstest::TempDir tmp("fileconsumer");
  const std::string& dir = tmp.Path();
  WriteFile(dir + "/a.log", "old 1\nold 2\n");
  Rig rig;
  rig.f.from_beginning = false;
  auto r = rig.Open(dir + "/a.log");
  AppendFile(dir + "/a.log", "new\n");
  r->ReadToEnd(Context::Background());
  EXPECT_EQ(rig.sink.tokens, std::vector<std::string>{"new"});
}

TEST(ReaderTest, CancelledPassKeepsTheOffsetOfTheLastHandOver) {
  const fstest::TempDir tmp("fileconsumer");
  const std::string& dir = tmp.Path();
  WriteFile(dir + "/a.log", Lines(0, 150));
  Rig rig;
  auto [ctx, cancel_pass] = Context::Background().WithCancel();
  auto cancel = cancel_pass;  // a plain variable: lambdas cannot capture a binding everywhere
  rig.f.emit_func = [&, inner = rig.sink.Callback()](const Context& c, std::span<const std::string_view> t,
                                                     const entry::Map& a, int64_t n, std::span<const int64_t> o) {
    cancel();  // the first hand-over ends the pass
    return inner(c, t, a, n, o);
  };
  auto r = rig.Open(dir + "/a.log");
  r->ReadToEnd(ctx);
  EXPECT_EQ(rig.sink.Count(), 100u);
  EXPECT_EQ(r->GetMetadata()->offset, static_cast<int64_t>(Lines(0, 100).size()));
}

// A batch the pipeline did not take (ErrNotTaken) leaves the offset and the
// record count before it and ends the pass, so the next pass (or the next
// start, from the saved record) hands it on again; any other failure of the
// hand-over is logged and the offset moves on past the batch.
TEST(ReaderTest, ABatchNotTakenIsReadAgainByTheNextPass) {
  struct Case {
    std::string name;
    size_t refused_call;  // the hand-over refused (0: the first)
    Error err;
    int64_t offset_after;  // of the first pass
    int64_t records_after;
    std::vector<size_t> second_pass;  // the sizes handed on by the next pass
  };
  const auto size = [](int to) { return static_cast<int64_t>(Lines(0, to).size()); };
  const std::vector<Case> cases{
      {"a full batch not taken", 1, lumbraerrors::ErrNotTaken(), size(100), 100, {100, 50}},
      {"the last batch not taken", 2, lumbraerrors::ErrNotTaken(), size(200), 200, {50}},
      {"the first batch not taken", 0, lumbraerrors::ErrNotTaken(), 0, 0, {100, 100, 50}},
      {"not taken, wrapped", 0, Errorf("consume entries: {}", lumbraerrors::ErrNotTaken()), 0, 0, {100, 100, 50}},
      {"another failure moves on", 1, Error::New("convert tokens: bad"), size(250), 250, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fstest::TempDir tmp("fileconsumer");
    const std::string& dir = tmp.Path();
    WriteFile(dir + "/a.log", Lines(0, 250));
    Rig rig;
    size_t calls = 0;
    bool refusing = true;
    rig.f.emit_func = [&, inner = rig.sink.Callback()](const Context& ctx, std::span<const std::string_view> t,
                                                       const entry::Map& a, int64_t n, std::span<const int64_t> o) {
      if (refusing && calls++ == c.refused_call) return c.err;
      return inner(ctx, t, a, n, o);
    };
    auto r = rig.Open(dir + "/a.log");
    r->ReadToEnd(Context::Background());
    EXPECT_EQ(r->GetMetadata()->offset, c.offset_after);
    EXPECT_EQ(r->GetMetadata()->record_num, c.records_after);
    const size_t first = rig.sink.calls.size();
    refusing = false;
    r->ReadToEnd(Context::Background());
    std::vector<size_t> sizes;
    for (size_t i = first; i < rig.sink.calls.size(); ++i) sizes.push_back(rig.sink.calls[i].tokens.size());
    EXPECT_EQ(sizes, c.second_pass);
    EXPECT_EQ(r->GetMetadata()->offset, size(250));
    EXPECT_EQ(rig.sink.calls.back().last_record_num, 250);  // numbered once, whatever was read again
    if (!c.second_pass.empty()) {
      EXPECT_EQ(rig.sink.calls[first].tokens[0], "line " + std::to_string(c.records_after));
    }
  }
}

// A reader told to hold positions gives its calls the record's held
// positions (a plain file kept after its end only); when a batch is not
// taken after an operator wrote on in it records it held from an earlier
// batch, the offset goes back to where those began.
TEST(ReaderTest, AReaderThatHoldsPositionsGoesBackToAHeldPositionNotTaken) {
  struct Case {
    std::string name;
    bool hold_positions;
    bool delete_at_eof;
    bool given;  // the calls carry the positions
  };
  for (const Case& c : {Case{"held", true, false, true}, Case{"not asked", false, false, false},
                        Case{"deleted at its end", true, true, false}}) {
    SCOPED_TRACE(c.name);
    const fstest::TempDir tmp("fileconsumer");
    const std::string& dir = tmp.Path();
    WriteFile(dir + "/a.log", Lines(0, 150));
    Rig rig;
    rig.f.hold_positions = c.hold_positions;
    rig.f.delete_at_eof = c.delete_at_eof;
    size_t calls = 0;
    bool refusing = true;
    std::vector<bool> given;
    std::shared_ptr<helper::HeldPositions> holds;
    rig.f.emit_func = [&, inner = rig.sink.Callback()](const Context& ctx, std::span<const std::string_view> t,
                                                       const entry::Map& a, int64_t n, std::span<const int64_t> o) {
      std::shared_ptr<helper::HeldPositions> of = helper::HeldPositionsOf(ctx);
      given.push_back(of != nullptr && of == holds);
      // The second batch ends a group that began at line 30 and is not taken.
      if (refusing && calls++ == 1) {
        if (of) of->GoBackTo({.offset = static_cast<int64_t>(Lines(0, 30).size()), .records = 30});
        return lumbraerrors::ErrNotTaken();
      }
      return inner(ctx, t, a, n, o);
    };
    auto r = rig.Open(dir + "/a.log");
    holds = r->GetMetadata()->held_positions;
    r->ReadToEnd(Context::Background());
    EXPECT_EQ(given, std::vector<bool>(2, c.given));
    if (c.delete_at_eof) continue;
    const int64_t back = c.given ? 30 : 100;
    EXPECT_EQ(r->GetMetadata()->offset, static_cast<int64_t>(Lines(0, back).size()));
    EXPECT_EQ(r->GetMetadata()->record_num, back);
    refusing = false;
    const size_t first = rig.sink.calls.size();
    r->ReadToEnd(Context::Background());
    ASSERT_LT(first, rig.sink.calls.size());
    EXPECT_EQ(rig.sink.calls[first].tokens[0], "line " + std::to_string(back));
    EXPECT_EQ(rig.sink.calls.back().last_record_num, 150);
  }
}

std::string Gzip(std::string_view text) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(compressBound(static_cast<uLong>(text.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(ReaderTest, GzipFileReadsOnlyNewlyAppendedMembers) {
  const fstest::TempDir tmp("fileconsumer");
  const std::string& dir = tmp.Path();
  WriteFile(dir + "/a.log.gz", Gzip("one\ntwo\n"));
  Rig rig;
  rig.f.compression = "auto";
  auto r = rig.Open(dir + "/a.log.gz");
  EXPECT_EQ(r->GetMetadata()->file_type, ".gz");
  r->ReadToEnd(Context::Background());
  EXPECT_EQ(rig.sink.tokens, (std::vector<std::string>{"one", "two"}));
  AppendFile(dir + "/a.log.gz", Gzip("three\nfour"));  // unterminated last line: emitted at the end
  r->ReadToEnd(Context::Background());
  EXPECT_EQ(rig.sink.tokens, (std::vector<std::string>{"one", "two", "three", "four"}));
  r->ReadToEnd(Context::Background());
  EXPECT_EQ(rig.sink.Count(), 4u);
}

// A batch the pipeline did not take is read again where the file's
// position cannot stand between two of its batches or the file goes at its
// end: a gzip file's pass starts again where it started (what it took
// before is read twice, nothing lost), and a file deleted once read is
// deleted only once its last batch was taken.
TEST(ReaderTest, ABatchNotTakenOfAGzipOrADeletedFileIsReadAgain) {
  struct Case {
    std::string name;
    bool gzip;
    bool delete_at_eof;
    size_t refused_call;
  };
  const std::vector<Case> cases{
      {"gzip, the second batch not taken", true, false, 1},
      {"gzip, the last batch not taken", true, false, 2},
      {"deleted at its end, the last batch not taken", false, true, 2},
      {"gzip deleted at its end, the last batch not taken", true, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fstest::TempDir tmp("fileconsumer");
    const std::string path = tmp.Path() + "/a.log";
    WriteFile(path, c.gzip ? Gzip(Lines(0, 250)) : Lines(0, 250));
    Rig rig;
    if (c.gzip) rig.f.compression = "auto";
    rig.f.delete_at_eof = c.delete_at_eof;
    size_t calls = 0;
    bool refusing = true;
    rig.f.emit_func = [&, inner = rig.sink.Callback()](const Context& ctx, std::span<const std::string_view> t,
                                                       const entry::Map& a, int64_t n, std::span<const int64_t> o) {
      if (refusing && calls++ == c.refused_call) return lumbraerrors::ErrNotTaken();
      return inner(ctx, t, a, n, o);
    };
    auto r = rig.Open(path);
    r->ReadToEnd(Context::Background());
    EXPECT_TRUE(std::filesystem::exists(path));  // kept until all of it was taken
    refusing = false;
    r->ReadToEnd(Context::Background());
    std::set<std::string> seen(rig.sink.tokens.begin(), rig.sink.tokens.end());
    EXPECT_EQ(seen.size(), 250u);
    for (int i = 0; i < 250; ++i) EXPECT_EQ(seen.count("line " + std::to_string(i)), 1u) << i;
    EXPECT_EQ(std::filesystem::exists(path), !c.delete_at_eof);
    if (c.gzip) {
      const size_t size_after = rig.sink.tokens.size();
      r->ReadToEnd(Context::Background());  // nothing new: nothing read a third time
      EXPECT_EQ(rig.sink.tokens.size(), size_after);
    }
  }
}

TEST(ReaderTest, PlainFileCompressedInPlaceSkipsWhatWasRead) {
  const fstest::TempDir tmp("fileconsumer");
  const std::string& dir = tmp.Path();
  WriteFile(dir + "/a.log", "one\ntwo\n");
  Rig rig;
  rig.f.compression = "auto";
  auto r = rig.Open(dir + "/a.log");
  r->ReadToEnd(Context::Background());
  MetadataPtr m = r->Close();
  // Rotated and compressed with one more line written before.
  WriteFile(dir + "/a.log", Gzip("one\ntwo\nthree\n"));
  File file(::open((dir + "/a.log").c_str(), O_RDONLY), dir + "/a.log");
  auto r2 = rig.f.NewReaderFromMetadata(file, m);
  ASSERT_TRUE(r2.ok());
  (*r2)->ReadToEnd(Context::Background());
  EXPECT_EQ(rig.sink.tokens, (std::vector<std::string>{"one", "two", "three"}));
}

TEST(ReaderTest, DeleteAfterReadRemovesTheFileAtItsEnd) {
  const fstest::TempDir tmp("fileconsumer");
  const std::string& dir = tmp.Path();
  WriteFile(dir + "/a.log", "one\n");
  Rig rig;
  rig.f.delete_at_eof = true;
  auto r = rig.Open(dir + "/a.log");
  r->ReadToEnd(Context::Background());
  EXPECT_EQ(rig.sink.tokens, std::vector<std::string>{"one"});
  EXPECT_FALSE(std::filesystem::exists(dir + "/a.log"));
}

TEST(ReaderTest, FingerprintGrowsWithTheFileAndValidateNoticesReplacement) {
  const fstest::TempDir tmp("fileconsumer");
  const std::string& dir = tmp.Path();
  WriteFile(dir + "/a.log", "ab\n");
  Rig rig;
  rig.f.fingerprint_size = 16;
  auto r = rig.Open(dir + "/a.log");
  EXPECT_EQ(r->GetFingerprint()->Key(), "ab\n");
  AppendFile(dir + "/a.log", "cdefghijklmnopqrstuvwxyz\n");
  r->ReadToEnd(Context::Background());
  EXPECT_EQ(r->GetFingerprint()->Key(), "ab\ncdefghijklmno");
  EXPECT_TRUE(r->Validate());
  WriteFile(dir + "/a.log", "zz\n");  // truncated in place with other content
  EXPECT_FALSE(r->Validate());
}

}  // namespace
}  // namespace quarnel::fileconsumer::reader
