// Our text parsers against python3-prometheus-client's on the same pages:
// every family, sample, label and value must be read alike.
#include <gtest/gtest.h>

#include <string>

#include "internal/base/testing/tempdir.h"
#include "internal/promengine/textparse/parser.h"
#include "internal/promengine/textparse/testing/oracle.h"

namespace quarnel::promengine::textparse {
namespace {

using testing::OracleCanonical;

// Raw literals keep the page's quotes and backslashes as written. The first line follows the
// opening parenthesis directly, so the page starts with no blank line. This page covers ordinary
// exporter output: exponents, empty label values, and label values with slashes and colons.
constexpr const char* kNodeLike =
    R"(# HELP go_gc_duration_seconds A summary of the pause duration of garbage collection cycles.
# TYPE go_gc_duration_seconds summary
go_gc_duration_seconds{quantile="0"} 2.1e-05
go_gc_duration_seconds{quantile="0.25"} 3.4017e-05
go_gc_duration_seconds{quantile="1"} 0.000401212
go_gc_duration_seconds_sum 0.010416413
go_gc_duration_seconds_count 129
# HELP node_cpu_seconds_total Seconds the CPUs spent in each mode.
# TYPE node_cpu_seconds_total counter
node_cpu_seconds_total{cpu="0",mode="idle"} 1.0938947e+06
node_cpu_seconds_total{cpu="0",mode="iowait"} 1104.6
node_cpu_seconds_total{cpu="1",mode="user"} 14567.89
# HELP node_filesystem_avail_bytes Filesystem space available to non-root users in bytes.
# TYPE node_filesystem_avail_bytes gauge
node_filesystem_avail_bytes{device="/dev/sda1",fstype="ext4",mountpoint="/"} 2.3811473408e+10
node_filesystem_avail_bytes{device="tmpfs",fstype="tmpfs",mountpoint="/run/user/1000"} 8.31791104e+08
# HELP node_network_info Non-numeric data from /sys/class/net/<iface>, value is always 1.
# TYPE node_network_info gauge
node_network_info{address="00:00:00:00:00:00",broadcast="00:00:00:00:00:00",device="lo",duplex="",ifalias="",operstate="unknown"} 1
# HELP node_scrape_collector_success node_exporter: Whether a collector succeeded.
# TYPE node_scrape_collector_success gauge
node_scrape_collector_success{collector="arp"} 1
# HELP process_start_time_seconds Start time of the process since unix epoch in seconds.
# TYPE process_start_time_seconds gauge
process_start_time_seconds 1.70000000012e+09
# HELP promhttp_metric_handler_requests_total Total number of scrapes by HTTP status code.
# TYPE promhttp_metric_handler_requests_total counter
promhttp_metric_handler_requests_total{code="200"} 4
promhttp_metric_handler_requests_total{code="500"} 0
)";

// Covers what the text format leaves loose: blank lines, a plain comment, spaces around label
// parts, a trailing comma, a negative timestamp, and samples with no TYPE or no metadata at all.
// Timestamps here are in milliseconds. The NaN sample can be compared because the results are
// matched as text, where NaN equals itself.
constexpr const char* kTextShapes = R"(# A page with comments, blank lines, histograms and timestamps.

# HELP http_request_duration_seconds A histogram of the request duration.
# TYPE http_request_duration_seconds histogram
http_request_duration_seconds_bucket{le="0.05"} 24054 1395066363000
http_request_duration_seconds_bucket{le="0.1"} 33444 1395066363000
http_request_duration_seconds_bucket{le="+Inf"} 144320 1395066363000
http_request_duration_seconds_sum 53423 1395066363000
http_request_duration_seconds_count 144320 1395066363000
# HELP rpc_duration_seconds A summary of the RPC duration in seconds.
# TYPE rpc_duration_seconds summary
rpc_duration_seconds{quantile="0.01"} 3102
rpc_duration_seconds{quantile="0.99"} NaN
rpc_duration_seconds_sum 1.7560473e+07
rpc_duration_seconds_count 2693
# TYPE untyped_thing untyped
untyped_thing{a="b"} -Inf
metric_without_metadata{  x = "1" , y="2",} +Inf -1395066363000
# HELP only_help Has help and no type.
only_help 12.5e3
)";

// An ordinary literal, since the UTF-8 bytes are given as hex escapes, which a raw literal would
// not translate. Each backslash meant for the page is therefore doubled: `\\n` reaches the parser
// as a backslash and an n. A hex escape takes in every hex digit after it, so the character
// following one must not be such a digit; the `l` after `\xa9` is not.
constexpr const char* kTextEscapes =
    "# HELP esc_total Backslash \\\\, newline \\n, other \\t kept.\n"
    "# TYPE esc_total counter\n"
    "esc_total{path=\"C:\\\\Program Files\\\\x\",msg=\"say \\\"hi\\\"\\nbye\","
    "tab=\"a\\tb\",utf=\"h\xc3\xa9llo \xe2\x82\xac\"} 1\n";

// OpenMetrics is stricter than the text format: the page must end with `# EOF`, and a unit must be
// the suffix of its family's name, as in `process_cpu_seconds`. Timestamps are in seconds, with
// fractions allowed. The two `foo_bucket` lines with a `#` after the value carry exemplars, one
// with a label and a timestamp, one with neither.
constexpr const char* kOpenMetrics = R"(# TYPE acme_http_router_request_seconds summary
# UNIT acme_http_router_request_seconds seconds
# HELP acme_http_router_request_seconds Latency though all of ACME's HTTP request router.
acme_http_router_request_seconds_sum{path="/api/v1",method="GET"} 9036.32
acme_http_router_request_seconds_count{path="/api/v1",method="GET"} 807283.0
acme_http_router_request_seconds_created{path="/api/v1",method="GET"} 1605281325.0
# TYPE go_goroutines gauge
# HELP go_goroutines Number of goroutines that currently exist.
go_goroutines 69
# TYPE process_cpu_seconds counter
# UNIT process_cpu_seconds seconds
# HELP process_cpu_seconds Total user and system CPU time spent in seconds.
process_cpu_seconds_total 4.20072246e+06 1605281326.25
# TYPE foo histogram
foo_bucket{le="0.0"} 0
foo_bucket{le="1e-05"} 0
foo_bucket{le="0.1"} 8 # {id="abc"} 0.054 1520879607.7
foo_bucket{le="1.0"} 11 # {} 0.67
foo_bucket{le="+Inf"} 17
foo_count 17
foo_sum 324789.3
foo_created 1520430000.123
# TYPE build info
build_info{version="2.0.1",revision="\"quoted\" and \\ and\nnewline"} 1
# TYPE feature stateset
feature{feature="a"} 1
feature{feature="b"} 0
# TYPE anything unknown
anything_else 1.5
# EOF
)";

// One page and the format to read it as. `name` becomes part of the test's name, so it must be
// unique in the suite and made of letters, digits and underscores.
struct OracleCase {
  const char* name;
  Format format;
  std::string page;
};

class OracleTest : public ::testing::TestWithParam<OracleCase> {};

TEST_P(OracleTest, SameFamiliesSamplesLabelsAndValues) {
  if (!testing::OracleAvailable()) GTEST_SKIP() << "python3-prometheus-client is not installed";
  const OracleCase& c = GetParam();
  fstest::TempDir dir("textparse-oracle");
  // The oracle is told the format by a short word, our parser by the enum; both must be derived
  // from the same case or the two would read the page by different rules.
  const char* kind = c.format == Format::OpenMetrics ? "om" : "text";
  std::string theirs = OracleCanonical(dir.Path(), kind, c.page);
  // A refusal is reported as text too, so without this check two readers that both refuse the page
  // with the same words would pass as agreeing.
  ASSERT_EQ(theirs.find("ERROR"), std::string::npos) << theirs;
  // Guards against an empty agreement: two results without a single sample could also be equal.
  // The leading newline ties the match to the start of a line, so an "S " inside a label or help
  // text does not count.
  ASSERT_NE(theirs.find("\nS "), std::string::npos) << "the oracle read no samples";
  EXPECT_EQ(testing::Canonical(c.format, c.page), theirs);
}

// The last argument names each case after its `name` field instead of its index, so a failure
// reads as `Pages/OracleTest.SameFamiliesSamplesLabelsAndValues/text_escapes`.
INSTANTIATE_TEST_SUITE_P(Pages, OracleTest,
                         ::testing::Values(OracleCase{"node_like", Format::PrometheusText, kNodeLike},
                                           OracleCase{"text_shapes", Format::PrometheusText, kTextShapes},
                                           OracleCase{"text_escapes", Format::PrometheusText, kTextEscapes},
                                           OracleCase{"openmetrics", Format::OpenMetrics, kOpenMetrics}),
                         [](const auto& info) { return std::string(info.param.name); });

// Pages written by the client library's own exposition: counters with
// exemplars, gauges with units, summaries, histograms, info and stateset.
TEST(Oracle, PagesOfThePythonClient) {
  if (!testing::OracleAvailable()) GTEST_SKIP() << "python3-prometheus-client is not installed";
  fstest::TempDir dir("textparse-oracle");
  for (const char* kind : {"text", "om"}) {
    // The script's `gen` command supplies the page, and the same kind is passed to the oracle
    // below, so the client library reads back what it wrote.
    std::string page = testing::Run(std::string(testing::kPython) + " " + testing::OracleScript() + " gen " + kind);
    // Fatal, so that a script that printed nothing is reported as such and not as a parser
    // difference.
    ASSERT_FALSE(page.empty()) << kind;
    Format format = std::string_view(kind) == "om" ? Format::OpenMetrics : Format::PrometheusText;
    std::string theirs = OracleCanonical(dir.Path(), kind, page);
    ASSERT_EQ(theirs.find("ERROR"), std::string::npos) << theirs;
    // Exemplars are looked for only in the OpenMetrics page. The check makes sure the oracle's
    // result holds one, so that the comparison below really covers them.
    if (format == Format::OpenMetrics) {
      EXPECT_NE(theirs.find(" # {trace_id="), std::string::npos) << theirs;
    }
    EXPECT_EQ(testing::Canonical(format, page), theirs) << page;
  }
}

// Pages both readers refuse.
TEST(Oracle, BothRefuseBrokenPages) {
  if (!testing::OracleAvailable()) GTEST_SKIP() << "python3-prometheus-client is not installed";
  fstest::TempDir dir("textparse-oracle");
  // In order: an unclosed label value, a value that is no number, an unquoted label value, a
  // missing `# EOF`, a sample after `# EOF`, a unit that is not the name's suffix, a trailing
  // comma in the labels, and two spaces before the value. The trailing comma is refused only as
  // OpenMetrics; the text page kTextShapes has one and must be read.
  struct {
    Format format;
    std::string page;
  } cases[] = {
      {Format::PrometheusText, "a{x=\"1} 1\n"},
      {Format::PrometheusText, "a abc\n"},
      {Format::PrometheusText, "a{x=1} 1\n"},
      {Format::OpenMetrics, "a 1\n"},
      {Format::OpenMetrics, "a 1\n# EOF\nb 2\n"},
      {Format::OpenMetrics, "# TYPE a gauge\n# UNIT a seconds\na 1\n# EOF\n"},
      {Format::OpenMetrics, "a{x=\"1\",} 1\n# EOF\n"},
      {Format::OpenMetrics, "a  1\n# EOF\n"},
  };
  for (const auto& c : cases) {
    const char* kind = c.format == Format::OpenMetrics ? "om" : "text";
    std::string theirs = OracleCanonical(dir.Path(), kind, c.page);
    // rfind with position 0 matches only at the start, so this asks whether the result begins with
    // "ERROR". The rest of the message is not compared, as the two readers need not word a refusal
    // alike.
    EXPECT_EQ(theirs.rfind("ERROR", 0), 0u) << c.page << theirs;
    EXPECT_EQ(testing::Canonical(c.format, c.page).rfind("ERROR", 0), 0u) << c.page;
  }
}

// A real page of prometheus-node-exporter, started on loopback.
TEST(Oracle, NodeExporterPage) {
  if (!testing::OracleAvailable()) GTEST_SKIP() << "python3-prometheus-client is not installed";
  // Declared before the fetch and kept to the end of the test. Whether it started decides between
  // running and skipping, so a machine without the exporter does not fail.
  testing::NodeExporter exporter;
  if (!exporter.Started()) GTEST_SKIP() << "prometheus-node-exporter is not installed";
  fstest::TempDir dir("textparse-oracle");
  std::string path = dir.Path() + "/metrics";
  // The page goes to the file at `path`, while the returned string is its Content-Type, so this
  // call must come before the file is read. The Accept value asks for text format 0.0.4, and the
  // check below confirms that plain text came back before it is parsed as such.
  std::string content_type = exporter.Fetch("text/plain;version=0.0.4", path);
  ASSERT_EQ(content_type.rfind("text/plain", 0), 0u) << content_type;
  std::string page = testing::ReadFile(path);
  // Makes sure that the file holds real node metrics, and not an empty or error page on which both
  // readers might agree.
  ASSERT_NE(page.find("node_cpu_seconds_total"), std::string::npos);
  std::string theirs = OracleCanonical(dir.Path(), "text", page);
  ASSERT_EQ(theirs.find("ERROR"), std::string::npos) << theirs;
  // The page changes between scrapes: both read the same bytes.
  EXPECT_EQ(testing::Canonical(Format::PrometheusText, page), theirs);
}

}  // namespace
}  // namespace quarnel::promengine::textparse
