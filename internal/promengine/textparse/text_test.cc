/*
 * Runs pages in the two text formats, and one protobuf page, through NewParser and checks what
 * Next() yields, then checks ParseFloatText, the stale NaN and ValidUtf8 by themselves. The table
 * tests compare a printed dump of the entries, so one string pins names, labels, values,
 * timestamps and errors at once. The tests after them read the accessors directly, which describe
 * the entry that the latest Next() returned. Names and plain values are views into the page, so a
 * test keeps its page in a string that lives as long as the parser.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <string>

#include "internal/promengine/textparse/parser.h"
#include "internal/promengine/textparse/testing/delimited.h"
#include "internal/promengine/textparse/testing/dump.h"
#include "internal/promengine/textparse/text.h"

namespace quarnel::promengine::textparse {
namespace {

using testing::Dump;

struct PageCase {
  // Becomes the test's name through the lambda at the end of each suite, so it must be unique
  // within the suite and hold letters, digits and underscores alone.
  const char* name;
  Format format;
  std::string page;
  // The dump of the entire page, one line for each entry, closed by "EOF" or by the ERR line at
  // which the parser stopped. It is compared whole, so an extra or missing entry fails the case
  // too.
  std::string want;
};

class PageTest : public ::testing::TestWithParam<PageCase> {};

TEST_P(PageTest, Entries) {
  const PageCase& c = GetParam();
  EXPECT_EQ(Dump(c.format, c.page), c.want);
}

// The dump escapes what it prints, so its backslashes are not the page's. In HELP text and label
// values "\\", "\n" and, in values, "\"" are unescaped, while an unknown escape such as "\t" stays
// as two characters and prints as "\\t". "#HELP" without its blank is an ordinary comment, and
// blank lines yield nothing. The last line of series_forms has no newline and must still be read.
// Within braces, a quoted string with no "=" after it is the metric name.
INSTANTIATE_TEST_SUITE_P(
    Text, PageTest,
    ::testing::Values(PageCase{"metadata_and_comments", Format::PrometheusText,
                               "# HELP go_gc_seconds A summary of \\\\ pauses\\nin GC \\t.\n"
                               "# TYPE go_gc_seconds summary\n"
                               "# a free comment\n"
                               "#HELP\n"
                               "\n"
                               "   \t\n",
                               "HELP go_gc_seconds A summary of \\\\ pauses\\nin GC \\\\t.\n"
                               "TYPE go_gc_seconds summary\n"
                               "COMMENT # a free comment\n"
                               "COMMENT #HELP\n"
                               "EOF\n"},
                      PageCase{"series_forms", Format::PrometheusText,
                               "a 1\n"
                               "b{} 2 1700000000123\n"
                               "c{x=\"1\",y=\"two\",} -3.5e-3\n"
                               "d { x = \"1\" , y=\"\" }\t+Inf   -5\n"
                               "e NaN\n"
                               "f -Inf\n"
                               "g:sub_total 17",
                               "S a{} 1\n"
                               "S b{} 2 @1700000000123\n"
                               "S c{x=\"1\",y=\"two\"} -0.0035000000000000001\n"
                               "S d{x=\"1\",y=\"\"} inf @-5\n"
                               "S e{} nan\n"
                               "S f{} -inf\n"
                               "S g:sub_total{} 17\n"
                               "EOF\n"},
                      PageCase{"label_escapes", Format::PrometheusText,
                               "m{path=\"C:\\\\dir\",q=\"say \\\"hi\\\"\",nl=\"a\\nb\",tab=\"a\\tb\"} 1\n",
                               "S m{path=\"C:\\\\dir\",q=\"say \\\"hi\\\"\",nl=\"a\\nb\",tab=\"a\\\\tb\"} 1\nEOF\n"},
                      PageCase{"quoted_utf8_names", Format::PrometheusText,
                               "# HELP \"http.server.duration\" Time.\n"
                               "# TYPE \"http.server.duration\" gauge\n"
                               "{\"http.server.duration\",\"url.scheme\"=\"https\",code=\"200\"} 0.25\n"
                               "{\"caf\xc3\xa9\"} 1\n",
                               "HELP http.server.duration Time.\n"
                               "TYPE http.server.duration gauge\n"
                               "S http.server.duration{url.scheme=\"https\",code=\"200\"} 0.25\n"
                               "S caf\xc3\xa9{} 1\n"
                               "EOF\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A sample's ct comes from the _created line of its family with the same labels, which stands
// further down the page: the code="200" counter gets 1520872607123 and the code="500" one
// 1520872600000. For a histogram "le" is left out of the match, so both buckets take 1000.5 s as
// ct=1000500 from a _created line without labels. Timestamps are seconds in the page and
// milliseconds in the dump. In histogram_created_ignores_le the page already stops at its UNIT
// line, as "seconds" does not end the name "lat"; column 12 is where the unit starts.
INSTANTIATE_TEST_SUITE_P(
    OpenMetrics, PageTest,
    ::testing::Values(
        PageCase{"counter_with_created_and_exemplar", Format::OpenMetrics,
                 "# TYPE requests counter\n"
                 "# HELP requests Requests \\\"served\\\".\n"
                 "requests_total{code=\"200\"} 17 1520879607.789 # {trace_id=\"4bf92f\"} 0.5 1520879607.7\n"
                 "requests_created{code=\"200\"} 1520872607.123\n"
                 "requests_total{code=\"500\"} 2 1520879607.789\n"
                 "requests_created{code=\"500\"} 1520872600\n"
                 "# EOF\n",
                 "TYPE requests counter\n"
                 "HELP requests Requests \\\"served\\\".\n"
                 "S requests_total{code=\"200\"} 17 @1520879607789 ct=1520872607123 # {trace_id=\"4bf92f\"} 0.5 "
                 "@1520879607700\n"
                 "S requests_created{code=\"200\"} 1520872607.1229999 ct=1520872607123\n"
                 "S requests_total{code=\"500\"} 2 @1520879607789 ct=1520872600000\n"
                 "S requests_created{code=\"500\"} 1520872600 ct=1520872600000\n"
                 "EOF\n"},
        PageCase{"histogram_created_ignores_le", Format::OpenMetrics,
                 "# TYPE lat histogram\n"
                 "# UNIT lat seconds\n"
                 "lat_bucket{le=\"0.5\"} 1\n"
                 "lat_bucket{le=\"+Inf\"} 2 # {} 7\n"
                 "lat_count 2\n"
                 "lat_sum 3\n"
                 "lat_created 1000.5\n"
                 "# TYPE up gauge\n"
                 "up 1\n"
                 "# EOF",
                 "TYPE lat histogram\n"
                 "ERR 2:12 unit \"seconds\" is not a suffix of the family name\n"},
        PageCase{"units_info_stateset", Format::OpenMetrics,
                 "# TYPE lat_seconds histogram\n"
                 "# UNIT lat_seconds seconds\n"
                 "lat_seconds_bucket{le=\"0.5\"} 1\n"
                 "lat_seconds_bucket{le=\"+Inf\"} 2 # {} 7\n"
                 "lat_seconds_count 2\n"
                 "lat_seconds_created 1000.5\n"
                 "# TYPE build info\n"
                 "build_info{version=\"1.2\"} 1\n"
                 "# TYPE state stateset\n"
                 "state{state=\"on\"} 1\n"
                 "state{state=\"off\"} 0\n"
                 "# TYPE pressure gauge\n"
                 "pressure 1\n"
                 "# EOF",
                 "TYPE lat_seconds histogram\n"
                 "UNIT lat_seconds seconds\n"
                 "S lat_seconds_bucket{le=\"0.5\"} 1 ct=1000500\n"
                 "S lat_seconds_bucket{le=\"+Inf\"} 2 ct=1000500 # {} 7\n"
                 "S lat_seconds_count{} 2 ct=1000500\n"
                 "S lat_seconds_created{} 1000.5 ct=1000500\n"
                 "TYPE build info\n"
                 "S build_info{version=\"1.2\"} 1\n"
                 "TYPE state stateset\n"
                 "S state{state=\"on\"} 1\n"
                 "S state{state=\"off\"} 0\n"
                 "TYPE pressure gauge\n"
                 "S pressure{} 1\n"
                 "EOF\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A page that must be refused, with the error and the line:column at which it is reported. Both
// numbers start at 1.
struct ErrorCase {
  const char* name;
  Format format;
  std::string page;
  std::string want_last;  // the ERR line
};

class PageErrorTest : public ::testing::TestWithParam<ErrorCase> {};

// Checks the error twice: as the last line of the dump, where the entries before it do not matter,
// and on a parser driven by hand, to see that the error is final.
TEST_P(PageErrorTest, StopsWithPosition) {
  const ErrorCase& c = GetParam();
  std::string dump = Dump(c.format, c.page);
  // The dump ends in '\n', so the search starts one byte before it and finds the newline that
  // closes the line above. For "S a{} 1\nERR 2:2 ...\n" the tail starts at "ERR". With a single
  // line nothing is found and the tail is the whole dump.
  size_t last = dump.rfind('\n', dump.size() - 2);
  std::string tail = dump.substr(last == std::string::npos ? 0 : last + 1);
  EXPECT_EQ(tail, c.want_last + "\n") << dump;
  // The parser stays at the error.
  auto p = NewParser(c.format, c.page);
  // Eof ends the loop as well, so a page that is wrongly accepted fails the check below instead of
  // looping without end.
  Entry e;
  do e = p->Next();
  while (e != Entry::Invalid && e != Entry::Eof);
  EXPECT_EQ(e, Entry::Invalid);
  // A caller that goes on after an error must not be handed the lines behind it.
  EXPECT_EQ(p->Next(), Entry::Invalid);
}

// The position is where reading could not go on, which may lie past the faulty token: the
// unterminated value in a{x="1} 1 is reported at column 10, the end of the line, and a missing "#
// EOF" just after the last byte. OpenMetrics is the stricter format, refusing the trailing comma,
// the unknown escape, the blank line, the free comment and the quoted name that the Prometheus
// cases above accept. The long exemplar has 8 characters of name and 121 of value, 129 in all, one
// over the bound.
INSTANTIATE_TEST_SUITE_P(
    All, PageErrorTest,
    ::testing::Values(
        ErrorCase{"no_value", Format::PrometheusText, "a 1\nb\n", "ERR 2:2 expected a blank before the value"},
        ErrorCase{"bad_value", Format::PrometheusText, "a 1x\n", "ERR 1:3 invalid value \"1x\""},
        ErrorCase{"nan_payload", Format::PrometheusText, "a nan(12)\n", "ERR 1:3 invalid value \"nan(12)\""},
        ErrorCase{"bad_timestamp", Format::PrometheusText, "a 1 1.5\n", "ERR 1:5 invalid timestamp"},
        ErrorCase{"text_after_timestamp", Format::PrometheusText, "a 1 2 3\n",
                  "ERR 1:7 unexpected text after the timestamp"},
        ErrorCase{"unterminated_value", Format::PrometheusText, "a{x=\"1} 1\n", "ERR 1:10 unterminated quoted string"},
        ErrorCase{"label_without_equals", Format::PrometheusText, "a{x} 1\n",
                  "ERR 1:4 expected \"=\" after a label name"},
        ErrorCase{"label_name_digit", Format::PrometheusText, "a{1x=\"\"} 1\n", "ERR 1:3 expected a label name"},
        ErrorCase{"invalid_utf8_value", Format::PrometheusText, "a{x=\"\xc3\x28\"} 1\n",
                  "ERR 1:5 invalid UTF-8 in label value"},
        ErrorCase{"bad_type", Format::PrometheusText, "# TYPE a stateset\n",
                  "ERR 1:10 invalid metric type \"stateset\""},
        ErrorCase{"om_no_eof", Format::OpenMetrics, "a 1\n", "ERR 1:5 data does not end with \"# EOF\""},
        ErrorCase{"om_data_after_eof", Format::OpenMetrics, "# EOF\na 1\n", "ERR 1:6 unexpected data after \"# EOF\""},
        ErrorCase{"om_blank_line", Format::OpenMetrics, "a 1\n\n# EOF\n", "ERR 2:1 empty line"},
        ErrorCase{"om_free_comment", Format::OpenMetrics, "# hello\n# EOF\n",
                  "ERR 1:1 expected \"# HELP\", \"# TYPE\", \"# UNIT\" or \"# EOF\""},
        ErrorCase{"om_two_spaces", Format::OpenMetrics, "a  1\n# EOF\n", "ERR 1:3 invalid value \"\""},
        ErrorCase{"om_bad_escape", Format::OpenMetrics, "a{x=\"\\t\"} 1\n# EOF\n", "ERR 1:6 invalid escape sequence"},
        ErrorCase{"om_trailing_comma", Format::OpenMetrics, "a{x=\"1\",} 1\n# EOF\n", "ERR 1:9 expected a label name"},
        ErrorCase{"om_untyped_word", Format::OpenMetrics, "# TYPE a untyped\n# EOF\n",
                  "ERR 1:10 invalid metric type \"untyped\""},
        ErrorCase{"om_long_exemplar", Format::OpenMetrics,
                  "a_total 1 # {trace_id=\"" + std::string(121, 'f') + "\"} 1\n# EOF\n",
                  "ERR 1:13 exemplar labels are longer than 128 characters"},
        ErrorCase{"om_quoted_name", Format::OpenMetrics, "{\"a.b\"} 1\n# EOF\n", "ERR 1:1 expected a metric name"}),
    [](const auto& info) { return std::string(info.param.name); });

struct LimitCase {
  const char* name;
  Limits limits;
  // The ERR line expected, or empty when the whole page must be read without an error.
  std::string want_last;
};

class LimitTest : public ::testing::TestWithParam<LimitCase> {};

// The page is long; the parser must stop at the first series over a limit
// rather than read on.
TEST_P(LimitTest, StopsAtTheFirstSeriesOver) {
  const LimitCase& c = GetParam();
  // Each of the first three series adds a label one character longer than the one before, in name
  // and value, so that every limit is first crossed on a known line. With the 1000 plain series
  // behind them the page holds 1003 samples, the figure that samples_exact uses.
  std::string page = "a{x=\"1\"} 1\nb{x=\"1\",yy=\"22\"} 2\nc{x=\"1\",yy=\"22\",zzz=\"333\"} 3\n";
  for (int i = 0; i < 1000; ++i) page += "d" + std::to_string(i) + " 1\n";
  for (Format f : {Format::PrometheusText, Format::OpenMetrics}) {
    std::string p = page + (f == Format::OpenMetrics ? "# EOF\n" : "");
    auto parser = NewParser(f, p, c.limits);
    std::string last;
    size_t series = 0;
    // The page has no metadata or comments, so each entry before Eof or an error is a series and
    // counting entries counts samples.
    for (Entry e = parser->Next(); e != Entry::Eof; e = parser->Next()) {
      if (e == Entry::Invalid) {
        last = testing::DumpEntry(*parser, e);
        break;
      }
      ++series;
    }
    EXPECT_EQ(last, c.want_last) << c.name;
    if (!c.want_last.empty()) {
      // The refusals fall on the second or third line. A larger count would mean that the parser
      // had read on into the long tail before it reported the limit.
      EXPECT_LE(series, 3u);
    }
    // The series refused by a limit was not yielded and does not count.
    EXPECT_EQ(parser->Samples(), series) << c.name;
  }
}

// A limit is the largest count still allowed: 1003 samples pass a limit of 1003, and with a limit
// of 2 the third series is refused at its first column. The metric name counts as a label, so
// label_limit 3 admits b with its two labels and refuses c with three. Label errors point at the
// opening quote of the value: column 21 is that of zzz="333", column 12 that of yy="22".
INSTANTIATE_TEST_SUITE_P(
    All, LimitTest,
    ::testing::Values(LimitCase{"unlimited", Limits{}, ""},
                      LimitCase{"samples", Limits{.sample_limit = 2}, "ERR 3:1 sample limit exceeded (limit 2)"},
                      LimitCase{"samples_exact", Limits{.sample_limit = 1003}, ""},
                      LimitCase{"labels", Limits{.label_limit = 3}, "ERR 3:21 label limit exceeded (limit 3)"},
                      LimitCase{"label_name_length", Limits{.label_name_length_limit = 2},
                                "ERR 3:21 label name length limit exceeded (limit 2)"},
                      LimitCase{"label_value_length", Limits{.label_value_length_limit = 1},
                                "ERR 2:12 label value length limit exceeded (limit 1)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Names and unescaped values are views into the page; escaped values are
// unescaped into the parser's buffer, and every view of a line stays valid
// together.
TEST(TextParser, ViewsPointIntoThePage) {
  std::string page = "metric_name{plain=\"value\",esc=\"a\\\"b\",other=\"x\"} 1\n";
  auto p = NewParser(Format::PrometheusText, page);
  ASSERT_EQ(p->Next(), Entry::Series);
  // True if the view lies wholly within the page's own bytes, which tells a view from a copy with
  // equal text.
  auto inside = [&](std::string_view v) {
    return v.data() >= page.data() && v.data() + v.size() <= page.data() + page.size();
  };
  EXPECT_TRUE(inside(p->MetricName()));
  ASSERT_EQ(p->Labels().size(), 3u);
  EXPECT_TRUE(inside(p->Labels()[0].name));
  EXPECT_TRUE(inside(p->Labels()[0].value));
  // The page spells this value a\"b, so the unescaped a"b is not a run of its bytes and has to
  // live elsewhere.
  EXPECT_FALSE(inside(p->Labels()[1].value));
  EXPECT_EQ(p->Labels()[1].value, "a\"b");
  EXPECT_EQ(p->Labels()[2].value, "x");
}

// A series' text is the page's bytes from its name to the end of its
// labels as written, on the plain lines' path and the general one; every
// other entry, and a protobuf page, has none.
TEST(TextParser, SeriesTextIsThePagesSpelling) {
  struct Case {
    // Used for the trace message and not as a test name, so it may hold blanks and commas.
    const char* name;
    Format format;
    std::string page;
    std::vector<std::string> want;  // of each sample in page order
  };
  // Blanks before the name and after the labels are left out, while those inside, the trailing
  // comma and the escapes stay as they were typed. Value, timestamp and exemplar are not part of
  // the text. The _created line is a series like the others and has a text of its own.
  const Case cases[] = {
      {"plain lines", Format::PrometheusText, "a 1\na{x=\"1\",y=\"2\"} 2\n", {"a", "a{x=\"1\",y=\"2\"}"}},
      {"timestamp, no newline at the end", Format::PrometheusText, "a{x=\"1\"} 1 1600000000000", {"a{x=\"1\"}"}},
      {"blanks and a trailing comma",
       Format::PrometheusText,
       "  a {x = \"1\" ,\ty=\"2\",}  1\n",
       {"a {x = \"1\" ,\ty=\"2\",}"}},
      {"escapes as written",
       Format::PrometheusText,
       "a{x=\"q\\\"\\\\\\n\",y=\"\\q\"} 1\n",
       {"a{x=\"q\\\"\\\\\\n\",y=\"\\q\"}"}},
      {"quoted name", Format::PrometheusText, "{\"a.b\",x=\"1\"} 1\n{\"c\"} 2\n", {"{\"a.b\",x=\"1\"}", "{\"c\"}"}},
      {"empty braces", Format::PrometheusText, "a{} 1\n", {"a{}"}},
      {"metadata between",
       Format::PrometheusText,
       "# HELP a h\n# TYPE a gauge\na 1\n# c\nb{x=\"\"} 2\n",
       {"a", "b{x=\"\"}"}},
      {"openmetrics",
       Format::OpenMetrics,
       "# TYPE a counter\na_total{x=\"1\"} 1 2 # {t=\"1\"} 1\na_created{x=\"1\"} 3\n# EOF\n",
       {"a_total{x=\"1\"}", "a_created{x=\"1\"}"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = NewParser(c.format, c.page);
    std::vector<std::string> got;
    for (Entry e = p->Next(); e != Entry::Eof; e = p->Next()) {
      ASSERT_NE(e, Entry::Invalid) << p->Error().Text();
      // Read before the entry's kind is looked at, so that metadata and comments are checked to
      // have none, even straight after a series that had one.
      const std::string_view text = p->SeriesText();
      if (e != Entry::Series) {
        EXPECT_TRUE(text.empty()) << text;
        continue;
      }
      // Comparing strings alone would let a rebuilt copy pass; the bounds check demands the page's
      // own bytes.
      EXPECT_TRUE(text.data() >= c.page.data() && text.data() + text.size() <= c.page.data() + c.page.size());
      got.emplace_back(text);
    }
    EXPECT_EQ(got, c.want);
  }

  // A protobuf page has no written series to point at, so the name is there but the text is empty.
  io::prometheus::client::MetricFamily fam;
  fam.set_name("a");
  fam.set_type(io::prometheus::client::GAUGE);
  fam.add_metric()->mutable_gauge()->set_value(1);
  const std::string page = testing::Delimited({fam});
  auto p = NewParser(Format::PrometheusProto, page);
  // Passes over the family's metadata to reach its first sample.
  Entry e = p->Next();
  while (e == Entry::Type || e == Entry::Help) e = p->Next();
  ASSERT_EQ(e, Entry::Series);
  EXPECT_EQ(p->MetricName(), "a");
  EXPECT_EQ(p->SeriesText(), "");
}

// Names and values of every length around the scanners' sixteen-byte
// steps, each ended by every kind of byte that ends it, on a last line with
// and without its '\n' (a page that ends in a name or value is refused).
TEST(TextParser, RunsOfEveryLength) {
  // Lengths 1 to 40 take in 15, 16 and 17 as well as 31, 32 and 33, so runs end just before, on
  // and just after the first two step boundaries.
  for (size_t n = 1; n <= 40; ++n) {
    SCOPED_TRACE(n);
    std::string name(n, 'a'), label(n, 'B'), value(n, 'v');
    for (size_t k = 0; k < n; k += 3) name[k] = "az_:09"[k % 6];
    name[0] = 'm';
    // Starts at 1 because a label name may not begin with a digit, and the first byte written here
    // is '9'.
    for (size_t k = 1; k < n; k += 4) label[k] = "_9z"[k % 3];
    // These bytes end a name or have a meaning outside quotes; inside a value they must be read as
    // plain text.
    for (size_t k = 0; k < n; k += 5) value[k] = " :{}=,#"[k % 7];
    for (bool newline : {true, false}) {
      for (Format format : {Format::PrometheusText, Format::OpenMetrics}) {
        // The value is written as two runs of n bytes with an escaped backslash between them, so
        // the first run is ended by a backslash and the second by the closing quote.
        std::string page = name + "{" + label + "=\"" + value + "\\\\" + value + "\"} 1" + (newline ? "\n" : "");
        // OpenMetrics needs a line end before "# EOF", so here both settings of newline give the
        // same page.
        if (format == Format::OpenMetrics) page += newline ? "# EOF\n" : "\n# EOF\n";
        auto p = NewParser(format, page);
        ASSERT_EQ(p->Next(), Entry::Series) << p->Error().Text() << "\n" << page;
        EXPECT_EQ(p->MetricName(), name);
        ASSERT_EQ(p->Labels().size(), 1u);
        EXPECT_EQ(p->Labels()[0].name, label);
        EXPECT_EQ(p->Labels()[0].value, value + "\\" + value);
        EXPECT_EQ(p->Value(), 1);
        EXPECT_EQ(p->Next(), Entry::Eof) << p->Error().Text();
      }
      // Bare names, ended by a blank, and a page cut inside a name or value.
      const std::string bare_page = name + (newline ? " 2\n" : "\t2"), cut = name + "{" + label + "=\"" + value;
      auto bare = NewParser(Format::PrometheusText, bare_page);
      ASSERT_EQ(bare->Next(), Entry::Series) << bare->Error().Text();
      EXPECT_EQ(bare->MetricName(), name);
      EXPECT_EQ(bare->Value(), 2);
      EXPECT_EQ(NewParser(Format::PrometheusText, name)->Next(), Entry::Invalid);
      EXPECT_EQ(NewParser(Format::PrometheusText, cut)->Next(), Entry::Invalid);
    }
    // A byte outside the alphabet ends the name where it stands.
    const std::string bad_page = name + "-x 1\n";
    auto bad = NewParser(Format::PrometheusText, bad_page);
    EXPECT_EQ(bad->Next(), Entry::Invalid);
    // The name fills columns 1 to n, so the '-' stands at n + 1: for n = 1 the page is "m-x 1" and
    // the error is at column 2.
    EXPECT_EQ(bad->Error().column, n + 1);
  }
}

// A long line of many escaped values: the unescaped views must not move as
// the buffer fills.
TEST(TextParser, ManyEscapedValuesStayValid) {
  // Each value holds an escape, so all 200 need room in the buffer. The comma left before the
  // closing brace is allowed in this format.
  std::string page = "m{";
  for (int i = 0; i < 200; ++i) page += "l" + std::to_string(i) + "=\"v\\\\" + std::to_string(i) + "\",";
  page += "} 1\n";
  auto p = NewParser(Format::PrometheusText, page);
  ASSERT_EQ(p->Next(), Entry::Series);
  ASSERT_EQ(p->Labels().size(), 200u);
  // Read after the whole line is parsed: if the buffer had been reallocated while it filled, the
  // views of the first values would now dangle.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(p->Labels()[i].value, "v\\" + std::to_string(i));
}

// Each entry shows only its own views: none of an earlier line, whose
// unescaped text may sit in a buffer that a longer line has since moved.
TEST(TextParser, EntriesShowNoViewOfAnEarlierLine) {
  // Forty values that all need unescaping, many times the text that the HELP line before them puts
  // into the buffer.
  std::string long_values;
  for (int i = 0; i < 40; ++i) long_values += ",l" + std::to_string(i) + "=\"v\\\\" + std::to_string(i) + "\"";
  for (Format f : {Format::PrometheusText, Format::OpenMetrics}) {
    std::string page =
        "# HELP a Help \\\\ \\n.\n"
        "a{x=\"1\"" +
        long_values +
        "} 1\n"
        "# TYPE b gauge\n"
        "b 2\n"
        "# EOF\n";
    // Cuts off the six bytes of "# EOF\n", which ends an OpenMetrics page but has no such meaning
    // in the Prometheus format.
    if (f == Format::PrometheusText) page.resize(page.size() - 6);
    auto p = NewParser(f, page);
    ASSERT_EQ(p->Next(), Entry::Help);
    EXPECT_EQ(p->Text(), "Help \\ \n.");
    ASSERT_EQ(p->Next(), Entry::Series) << p->Error().Text();
    // The label x and the forty added ones. The family name and text of the HELP line must be gone
    // by now, as this series may have moved the buffer they pointed into.
    EXPECT_EQ(p->Labels().size(), 41u);
    EXPECT_EQ(p->FamilyName(), "");
    EXPECT_EQ(p->Text(), "");
    ASSERT_EQ(p->Next(), Entry::Type);
    EXPECT_EQ(p->FamilyName(), "b");
    // A TYPE line sets the family name but has no help text, and the series before it must leave
    // neither name nor labels behind.
    EXPECT_EQ(p->Text(), "");
    EXPECT_EQ(p->MetricName(), "");
    EXPECT_TRUE(p->Labels().empty());
    ASSERT_EQ(p->Next(), Entry::Series);
    EXPECT_EQ(p->MetricName(), "b");
    EXPECT_TRUE(p->Labels().empty());
    EXPECT_EQ(p->FamilyName(), "");
  }
}

// Plain sample lines take a shorter path than the others; a line that
// starts with a blank always takes the general one. Both must read every
// line alike, those the short path takes and those it hands over.
TEST(TextParser, PlainLinesReadAsTheGeneralPathReadsThem) {
  struct Line {
    const char* text;
    bool openmetrics;  // also valid OpenMetrics, with the same meaning
  };
  // Numbers come with few and many digits, with exponents and as words; 9007199254740993 is 2^53 +
  // 1, which no double holds exactly. The lines marked false use spellings such as extra blanks or
  // a trailing comma, or, like the one with a timestamp, would mean something else in OpenMetrics,
  // where timestamps are in seconds.
  const Line lines[] = {
      {"a 1", true},
      {"a -0", true},
      {"a 0.25", true},
      {"a -17.125", true},
      {"a 123456789012345", true},
      {"a 1234567890123456", true},
      {"a 0.000000000000001", true},
      {"a 9007199254740993", true},
      {"a 1.", false},
      {"a 1e3", true},
      {"a -1.5e-7", true},
      {"a +Inf", true},
      {"a NaN", true},
      {"a 1 1700000000123", false},
      {"a  1", false},
      {"a\t1", false},
      {"a 1 ", false},
      {"abcdefghijklmnopqrstuvwxyz_0123456789:sub 2", true},
      {"a{b=\"c\"} 2", true},
      {"a{b=\"\"} 2", true},
      {"a{b=\"c\",} 2", false},
      {"a{b=\"c\", d=\"e\"} 2", false},
      {"a {b=\"c\"} 2", false},
      {"a{b=\"c\"}  2", false},
      {"a{} 2", false},
      {"a{b=\"caf\xc3\xa9\"} 3", true},
      {"a{b=\"x\\\"y\",c=\"z\"} 4", true},
      {"a{b=\"0123456789abcdef0123456789\",c_d=\"/api/v1/items/45\"} 5.5", true},
      {"a{verylonglabelnamepastsixteen=\"host-3.example.org:9100\"} 6", true},
      {"a{\"quoted\"=\"x\"} 7", false},
  };
  for (const Line& l : lines) {
    std::string line = l.text;
    // The general path's reading, with and without a final newline.
    std::string want = Dump(Format::PrometheusText, " " + line + "\n");
    // The added blank is the only difference between the two pages, so a mismatch means that the
    // two paths disagree on this line. Without the newline the line also has to end cleanly at the
    // end of the page.
    EXPECT_EQ(Dump(Format::PrometheusText, line + "\n"), want) << line;
    EXPECT_EQ(Dump(Format::PrometheusText, line), want) << line;
    // Several lines in a row, each after a plain one.
    std::string twice = "p 1\n" + line + "\np 1\n" + line + "\n";
    // Here the line is read between plain ones, which shows whether either path leaves something
    // behind that changes the next line.
    EXPECT_EQ(Dump(Format::PrometheusText, twice),
              Dump(Format::PrometheusText, "p 1\n " + line + "\np 1\n " + line + "\n"))
        << line;
    if (l.openmetrics) {
      // The dump for Prometheus text serves as the expected one, since "# EOF" prints the same
      // closing line as the end of a page.
      EXPECT_EQ(Dump(Format::OpenMetrics, line + "\n# EOF\n"), want) << line;
    }
  }
}

// The created time needs an OpenMetrics page, a family whose type has one, equal labels and a
// _created line before the next family starts. Each case with false breaks one of these, and the
// sample must then show no time at all rather than a wrong one.
TEST(TextParser, CreatedTimestampOnlyInOpenMetricsCounterFamilies) {
  struct Case {
    Format format;
    std::string page;
    bool has;
  } cases[] = {
      {Format::OpenMetrics, "# TYPE c counter\nc_total 1\nc_created 5\n# EOF\n", true},
      {Format::OpenMetrics, "# TYPE c counter\nc_total{a=\"1\"} 1\nc_created{a=\"2\"} 5\n# EOF\n", false},
      {Format::OpenMetrics, "# TYPE g gauge\ng 1\ng_created 5\n# EOF\n", false},
      {Format::OpenMetrics, "# TYPE c counter\nc_total 1\n# TYPE d counter\nc_created 5\n# EOF\n", false},
      {Format::PrometheusText, "# TYPE c counter\nc_total 1\nc_created 5\n", false},
  };
  for (const Case& c : cases) {
    auto p = NewParser(c.format, c.page);
    Entry e;
    while ((e = p->Next()) != Entry::Series) ASSERT_NE(e, Entry::Invalid) << c.page;
    EXPECT_EQ(p->CreatedTimestamp().has_value(), c.has) << c.page;
    if (c.has) {
      // The page gives 5 seconds, the parser milliseconds.
      EXPECT_EQ(*p->CreatedTimestamp(), 5000);
    }
  }
}

// Short decimals take a shortcut; every form must give strtod's double, bit
// for bit, on either side of the shortcut's bounds.
TEST(ParseFloatText, EqualsStrtod) {
  // Pairs such as the 15 and 16 digit integers, or the fractions with 15 and 16 places, differ by
  // one digit so as to stand on both sides of a bound. 1e400 and -1e-400 are out of a double's
  // range and must still be accepted, giving infinity and minus zero as strtod does.
  for (const char* s : {"0",
                        "-0",
                        "+0.5",
                        "0.1",
                        "0.3",
                        "12345.25",
                        "00012.50",
                        "123456789012345",
                        "1234567890123456",
                        "9007199254740993",
                        "12345678.1234567",
                        "1.23456789012345678",
                        "0.000000000000001",
                        "0.0000000000000001",
                        "1e3",
                        "-12.25e-2",
                        "1.",
                        ".5",
                        "4.35",
                        "999999999999999.9",
                        "1e400",
                        "-1e-400"}) {
    double got = 0;
    ASSERT_TRUE(ParseFloatText(s, got)) << s;
    double want = std::strtod(s, nullptr);
    // Compares bits because == holds 0 and -0 equal and would miss a lost sign.
    EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(want)) << s;
  }
  double v;
  // The whole text must be a number. strtod would stop at the first odd byte and return 1 for
  // "1x", and it reads "0x10" as hexadecimal 16.
  for (const char* s : {"", "-", "1x", "1.2.3", "--1", "0x10"}) EXPECT_FALSE(ParseFloatText(s, v)) << s;
}

// A NaN is unequal even to itself, so the marker can be told from other NaNs by its bits alone.
TEST(StaleNaN, BitsArePinnedAndDistinctFromPageNaN) {
  EXPECT_EQ(std::bit_cast<uint64_t>(StaleNaN()), 0x7ff0000000000002ULL);
  EXPECT_TRUE(std::isnan(StaleNaN()));
  EXPECT_TRUE(IsStaleNaN(StaleNaN()));
  // However a page spells NaN, with a sign or in another case, it must not turn into the marker.
  for (const char* page : {"a NaN\n", "a nan\n", "a -NaN\n"}) {
    auto p = NewParser(Format::PrometheusText, page);
    ASSERT_EQ(p->Next(), Entry::Series);
    EXPECT_TRUE(std::isnan(p->Value()));
    EXPECT_FALSE(IsStaleNaN(p->Value())) << page;
  }
  EXPECT_FALSE(IsStaleNaN(std::nan("")));
  EXPECT_FALSE(IsStaleNaN(1.0));
}

// The refused strings are a lead byte with nothing after it, two overlong forms, a surrogate, a
// code point above U+10FFFF, a byte that UTF-8 never uses and a continuation byte on its own. The
// 0xff follows eight ASCII bytes, so a check that takes several bytes at a time must still see
// what comes after a plain block.
TEST(ValidUtf8, RefusesMalformedSequences) {
  struct {
    std::string s;
    bool ok;
  } cases[] = {
      {"plain ascii text longer than eight", true},
      {"caf\xc3\xa9", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xc3", false},
      {"\xc0\xaf", false},
      {"\xe0\x80\xaf", false},
      {"\xed\xa0\x80", false},
      {"\xf4\x90\x80\x80", false},
      {"abcdefgh\xff", false},
      {"\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUtf8(c.s), c.ok) << c.s;
}

}  // namespace
}  // namespace quarnel::promengine::textparse
