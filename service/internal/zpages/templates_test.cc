/*
 * Renders the zpages writers into strings and checks the markup they produce. Render turns a
 * writer call into a page, and a small reader (Between, Hrefs, ParseQuery, Rows) takes links and
 * table cells back out of it. The reader works by plain substring search, so it fits the fixed
 * markup of these writers and not HTML in general. The last test swaps the process log sink and
 * writes to a stream that refuses data.
 */
#include "service/internal/zpages/templates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <string_view>

#include "internal/base/log.h"

namespace quarnel::service::zpages {
namespace {

using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using Writer = std::function<void(std::ostream&)>;

std::string Render(const Writer& write) {
  std::ostringstream out;
  write(out);
  return out.str();
}

// --- a tiny reader of the generated markup -------------------------------

std::string Unescape(std::string s) {
  static const std::pair<std::string, std::string> kEntities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&#34;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  std::string out;
  // One left-to-right pass whose output is not scanned again, so an escaped entity loses one level
  // only: "&amp;lt;" matches "&amp;" first, then "lt;" is copied, giving "&lt;" and not "<".
  for (std::size_t i = 0; i < s.size();) {
    bool matched = false;
    for (const auto& [entity, text] : kEntities) {
      if (s.compare(i, entity.size(), entity) == 0) {
        out += text;
        i += entity.size();
        matched = true;
        break;
      }
    }
    if (!matched) out += s[i++];
  }
  return out;
}

std::string PercentDecode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A plus sign means a space in a query string, so a literal plus must arrive as %2B to
    // survive.
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      // Both hex digits must exist: for "%2F", i is 0 and 2 < 3 holds, giving "/". A shorter tail
      // such as "%2" is copied literally.
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The text between `open` and the next `close`, for every occurrence.
std::vector<std::string> Between(const std::string& text, const std::string& open, const std::string& close) {
  std::vector<std::string> out;
  // The search resumes after the closing text, so matches never overlap. With open "[" and close
  // "]", "[a][b" yields "a" alone, because the unclosed piece ends the loop.
  for (std::size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
    at += open.size();
    const std::size_t end = text.find(close, at);
    if (end == std::string::npos) break;
    out.push_back(text.substr(at, end - at));
    at = end + close.size();
  }
  return out;
}

// Every href of the page, entity-decoded.
std::vector<std::string> Hrefs(const std::string& page) {
  std::vector<std::string> out;
  // Entities are decoded before any query parsing, because the separators between parameters are
  // written as "&amp;" in the page.
  for (const std::string& h : Between(page, "<a href=\"", "\"")) out.push_back(Unescape(h));
  return out;
}

// Parses the query of a "?a=b&c=d" link the way an HTTP server does.
std::map<std::string, std::string> ParseQuery(const std::string& href) {
  std::map<std::string, std::string> out;
  EXPECT_EQ(href.rfind('?', 0), 0u) << href;
  std::stringstream ss(href.substr(1));
  std::string part;
  // Splitting on "&" comes before percent-decoding, so an encoded %26 stays inside its value. A
  // part with no "=" becomes a key with an empty value, and a repeated key keeps the last one.
  while (std::getline(ss, part, '&')) {
    const auto eq = part.find('=');
    out[PercentDecode(part.substr(0, eq))] = eq == std::string::npos ? "" : PercentDecode(part.substr(eq + 1));
  }
  return out;
}

struct Row {
  std::string open;                // the <tr ...> tag
  std::vector<std::string> cells;  // inner markup of each <td>
};

// Splits "<tag attrs>inner" pieces: the opening tag and the inner markup.
std::pair<std::string, std::string> SplitOpenTag(const std::string& piece) {
  const std::size_t gt = piece.find('>');
  return {piece.substr(0, gt + 1), piece.substr(gt + 1)};
}

std::vector<Row> Rows(const std::string& page) {
  std::vector<Row> rows;
  for (const std::string& tr : Between(page, "<tr", "</tr>")) {
    // Between drops the opening text it searches for, so it is put back here to give the row its
    // full tag, attributes included. Cells do not need that, as only their inner markup is kept.
    auto [open, body] = SplitOpenTag("<tr" + tr);
    Row row{open, {}};
    for (const std::string& td : Between(body, "<td", "</td>")) {
      row.cells.push_back(SplitOpenTag(td).second);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

bool Shaded(const Row& r) { return r.open.find("#eee") != std::string::npos; }

// --- escaping ---------------------------------------------------------------

const std::string kEvil = "<script>alert(\"x&y\")</script>";
const std::string kEvilHtml = "&lt;script&gt;alert(&#34;x&amp;y&#34;)&lt;/script&gt;";
// Holds no character that HTML escaping would change, so it appears unaltered inside the href.
const std::string kEvilQuery = "%3Cscript%3Ealert%28%22x%26y%22%29%3C%2Fscript%3E";

TEST(Writers, EscapeEveryTextTheyPrint) {
  struct Case {
    const char* name;
    Writer write;
    bool in_link;  // the text also lands in a link's query string
  };
  const Case cases[] = {
      {"page title", [](std::ostream& w) { WriteHTMLPageHeader(w, {kEvil}); }, false},
      {"component name",
       [](std::ostream& w) {
         WriteHTMLComponentHeader(w, {kEvil, "", false});
       },
       false},
      {"linked component name",
       [](std::ostream& w) {
         WriteHTMLComponentHeader(w, {kEvil, "pipelinez", true});
       },
       false},
      {"extension name", [](std::ostream& w) { WriteHTMLExtensionsSummaryTable(w, {{{kEvil}}}); }, true},
      {"pipeline name",
       [](std::ostream& w) {
         // The receiver "r" is there to produce a link, since the pipeline name enters a query
         // string only through its components' links; its own cell is plain text.
         WriteHTMLPipelinesSummaryTable(w, {{{kEvil, "traces", false, {"r"}, {}, {}}}});
       },
       true},
      {"input type",
       [](std::ostream& w) {
         WriteHTMLPipelinesSummaryTable(w, {{{"p", kEvil, false, {}, {}, {}}}});
       },
       false},
      {"receiver",
       [](std::ostream& w) {
         WriteHTMLPipelinesSummaryTable(w, {{{"p", "logs", false, {kEvil}, {}, {}}}});
       },
       true},
      {"processor",
       [](std::ostream& w) {
         WriteHTMLPipelinesSummaryTable(w, {{{"p", "logs", false, {}, {kEvil}, {}}}});
       },
       true},
      {"exporter",
       [](std::ostream& w) {
         WriteHTMLPipelinesSummaryTable(w, {{{"p", "logs", false, {}, {}, {kEvil}}}});
       },
       true},
      {"properties name",
       [](std::ostream& w) {
         WriteHTMLPropertiesTable(w, {kEvil, {}});
       },
       false},
      {"property key",
       [](std::ostream& w) {
         WriteHTMLPropertiesTable(w, {"Build", {{kEvil, "v"}}});
       },
       false},
      {"property value",
       [](std::ostream& w) {
         WriteHTMLPropertiesTable(w, {"Build", {{"k", kEvil}}});
       },
       false},
      {"gate id",
       [](std::ostream& w) {
         WriteHTMLFeaturesTable(w, {{{kEvil, true, "", "", "", "", ""}}});
       },
       false},
      {"gate description",
       [](std::ostream& w) {
         WriteHTMLFeaturesTable(w, {{{"g", true, kEvil, "", "", "", ""}}});
       },
       false},
      {"gate stage",
       [](std::ostream& w) {
         WriteHTMLFeaturesTable(w, {{{"g", true, "", kEvil, "", "", ""}}});
       },
       false},
      {"gate versions",
       [](std::ostream& w) {
         WriteHTMLFeaturesTable(w, {{{"g", true, "", "", kEvil, kEvil, ""}}});
       },
       false},
      {"gate reference",
       [](std::ostream& w) {
         WriteHTMLFeaturesTable(w, {{{"g", true, "", "", "", "", kEvil}}});
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string page = Render(c.write);
    // The closing bracket matters: the page header has a script element of its own, but with
    // attributes, so this search passes over it.
    EXPECT_THAT(page, Not(HasSubstr("<script>")));
    EXPECT_THAT(page, Not(HasSubstr("alert(\"")));
    // Absence of the raw text would also hold if a writer dropped the value, so the escaped form
    // must be present.
    EXPECT_THAT(page, HasSubstr(kEvilHtml));
    if (c.in_link) {
      EXPECT_THAT(page, HasSubstr(kEvilQuery));
    }
  }
}

// Takes each name through encoding and back. If "&" were left raw, the name
// "a&zcomponentkind=exporter" would parse as two parameters, and a raw "+" would come back as a
// space. Whole maps are compared, so a stray extra parameter fails too.
TEST(Writers, QueryValuesSurviveTheServersQueryParsing) {
  const std::vector<std::string> names = {
      "traces/2",  "a&zcomponentkind=exporter", "x=y", "plus+sign", "hash#frag", "with space", "100%", "caf\xC3\xA9",
      "quote\"'<>"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    auto ext = Hrefs(Render([&](std::ostream& w) { WriteHTMLExtensionsSummaryTable(w, {{{name}}}); }));
    ASSERT_EQ(ext.size(), 1u);
    EXPECT_EQ(ParseQuery(ext[0]), (std::map<std::string, std::string>{{"zextensionname", name}}));

    auto links = Hrefs(Render([&](std::ostream& w) {
      WriteHTMLPipelinesSummaryTable(w, {{{name, "traces", true, {name}, {name}, {name}}}});
    }));
    ASSERT_EQ(links.size(), 3u);
    const char* kinds[] = {"receiver", "processor", "exporter"};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(ParseQuery(links[i]),
                (std::map<std::string, std::string>{
                    {"zpipelinename", name}, {"zcomponentname", name}, {"zcomponentkind", kinds[i]}}));
    }
  }
}

TEST(ComponentHeader, PlainOrLinkedName) {
  EXPECT_EQ(Render([](std::ostream& w) {
              WriteHTMLComponentHeader(w, {"Pipelines", "pipelinez", false});
            }),
            "<h6>Pipelines</h6>\n");
  EXPECT_EQ(Render([](std::ostream& w) {
              WriteHTMLComponentHeader(w, {"Pipelines", "pipelinez", true});
            }),
            "<h6><a href=\"pipelinez\">Pipelines</a></h6>\n");
}

// A target with a scheme outside the allowed ones becomes "#", whatever its letter case and
// despite a leading space or an inner tab, which browsers strip before reading the scheme. Other
// targets keep their URL characters, with unfit ones percent-encoded: in "%2Fkept%zz" the valid
// escape %2F stays and the stray percent sign becomes %25.
TEST(ComponentHeader, LinkTargetsAreMadeSafe) {
  struct Case {
    std::string endpoint;
    std::string href;  // as written in the page
  };
  const Case cases[] = {
      {"pipelinez", "pipelinez"},
      {"../featurez?a=1&b=2", "../featurez?a=1&amp;b=2"},
      {"https://example.com/x#top", "https://example.com/x#top"},
      {"HTTP://example.com", "HTTP://example.com"},
      {"javascript:alert(1)", "#"},
      {"JavaScript:alert(1)", "#"},
      {" javascript:alert(1)", "#"},
      {"java\tscript:alert(1)", "#"},
      {"data:text/html,<b>x</b>", "#"},
      {"a b\"c<d>", "a%20b%22c%3Cd%3E"},
      {"%2Fkept%zz", "%2Fkept%25zz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    const std::string page = Render([&](std::ostream& w) { WriteHTMLComponentHeader(w, {"n", c.endpoint, true}); });
    EXPECT_EQ(page, "<h6><a href=\"" + c.href + "\">n</a></h6>\n");
  }
}

// --- structure ---------------------------------------------------------------

TEST(PageHeaderAndFooter, FrameTheDocument) {
  const std::string head = Render([](std::ostream& w) { WriteHTMLPageHeader(w, {"Extensions"}); });
  EXPECT_THAT(head, HasSubstr("<html lang=\"en\">"));
  EXPECT_THAT(head, HasSubstr("<meta charset=\"utf-8\">"));
  EXPECT_THAT(head, HasSubstr("<title>Extensions</title>"));
  EXPECT_THAT(head, ContainsRegex("<link rel=\"shortcut icon\" href=\"https://"));
  EXPECT_THAT(head, ContainsRegex("<link rel=\"stylesheet\" href=\"https://[^\"]*icon"));
  EXPECT_THAT(head, ContainsRegex("<script defer src=\"https://[^\"]*material"));
  // The header stops right after the heading with the body still open, so a page needs the header,
  // then its tables, then the footer that closes both elements.
  EXPECT_THAT(head, ContainsRegex("<body>\n<h2>Extensions</h2>\n$"));
  EXPECT_EQ(Render([](std::ostream& w) { WriteHTMLPageFooter(w); }), "</body>\n</html>\n");
}

TEST(ExtensionsTable, OneCentredLinkPerRowAlternatelyShaded) {
  // An empty table has no rows at all, because this table has no title row. For the same reason
  // shading starts on the first entry.
  EXPECT_THAT(Rows(Render([](std::ostream& w) { WriteHTMLExtensionsSummaryTable(w, {}); })), IsEmpty());

  const std::string page = Render([](std::ostream& w) {
    WriteHTMLExtensionsSummaryTable(w, {{{"health_check"}, {"opamp"}, {"zpages"}}});
  });
  EXPECT_THAT(page, HasSubstr("border-spacing: 0"));
  auto rows = Rows(page);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(std::vector<bool>({Shaded(rows[0]), Shaded(rows[1]), Shaded(rows[2])}),
            std::vector<bool>({true, false, true}));
  EXPECT_THAT(rows[1].cells, ElementsAre("<a href=\"?zextensionname=opamp\">opamp</a>"));
  // The alignment is checked on the raw page because Rows discards the attributes of each cell.
  EXPECT_THAT(page, HasSubstr("<td style=\"text-align: center;\"><a href=\"?zextensionname=opamp\">"));
}

// Stands in a cell of its own between two columns, so n columns make 2n - 1 cells: 11 for the six
// pipeline columns, 13 for the seven feature gate columns.
const std::string kSpacer = "&nbsp;&nbsp;|&nbsp;&nbsp;";

TEST(PipelinesTable, TitlesRowsAndComponentCells) {
  const std::string page = Render([](std::ostream& w) {
    WriteHTMLPipelinesSummaryTable(
        w, {{{"logs", "logs", false, {"file_log", "journald"}, {}, {"otlp_http"}},
             {"traces/2", "traces", true, {"otlp"}, {"batch", "attributes/x"}, {"otlp_http", "count (connector)"}}}});
  });
  auto rows = Rows(page);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_THAT(rows[0].cells,
              ElementsAre("<b>FullName</b>", kSpacer, "<b>InputType</b>", kSpacer, "<b>MutatesData</b>", kSpacer,
                          "<b>Receivers</b>", kSpacer, "<b>Processors</b>", kSpacer, "<b>Exporters</b>"));
  EXPECT_FALSE(Shaded(rows[0]));
  EXPECT_TRUE(Shaded(rows[1]));
  EXPECT_FALSE(Shaded(rows[2]));

  // Text of each cell with the links reduced to their text.
  auto text = [](std::string cell) {
    // Each round replaces the first remaining anchor with its bracketed text, so the loop ends
    // when none is left. The first ">" after the anchor starts is the end of its tag, as a ">"
    // within a query value is percent-encoded.
    for (std::size_t at; (at = cell.find("<a ")) != std::string::npos;) {
      const std::size_t gt = cell.find('>', at), end = cell.find("</a>", gt);
      cell = cell.substr(0, at) + "[" + cell.substr(gt + 1, end - gt - 1) + "]" + cell.substr(end + 4);
    }
    return cell;
  };
  const Row& logs = rows[1];
  ASSERT_EQ(logs.cells.size(), 11u);
  EXPECT_EQ(logs.cells[0], "logs");
  EXPECT_EQ(logs.cells[2], "logs");
  EXPECT_EQ(logs.cells[4], "false");
  EXPECT_EQ(text(logs.cells[6]), "[file_log]<br>\n[journald]<br>\n");
  EXPECT_EQ(text(logs.cells[8]), "&rarr;\n");  // no processors: a single arrow
  EXPECT_EQ(text(logs.cells[10]), "[otlp_http]<br>\n");
  for (int i : {1, 3, 5, 7, 9}) EXPECT_EQ(logs.cells[i], kSpacer) << i;

  const Row& traces = rows[2];
  ASSERT_EQ(traces.cells.size(), 11u);
  EXPECT_EQ(traces.cells[4], "true");
  // An arrow precedes each processor and one more follows the last, so n processors give n + 1
  // arrows: three here for two.
  EXPECT_EQ(text(traces.cells[8]), "&rarr;\n[batch]\n&rarr;\n[attributes/x]\n&rarr;\n");
  EXPECT_EQ(text(traces.cells[10]), "[otlp_http]<br>\n[count (connector)]<br>\n");
  EXPECT_THAT(page, HasSubstr("<a href=\"?zpipelinename=traces%2F2&amp;zcomponentname=batch&amp;"
                              "zcomponentkind=processor\">batch</a>"));
}

TEST(PropertiesTable, BoldNameThenKeyValueRows) {
  const std::string page = Render([](std::ostream& w) {
    WriteHTMLPropertiesTable(w,
                             {"Build Info", {{"Command", "quarnel-agent"}, {"Description", "d"}, {"Version", "1.0"}}});
  });
  EXPECT_EQ(page.rfind("<b>Build Info:</b>\n<table", 0), 0u);
  auto rows = Rows(page);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(std::vector<bool>({Shaded(rows[0]), Shaded(rows[1]), Shaded(rows[2])}),
            std::vector<bool>({true, false, true}));
  EXPECT_THAT(rows[0].cells, ElementsAre("<b>Command</b>", kSpacer, "quarnel-agent"));
  EXPECT_THAT(rows[2].cells, ElementsAre("<b>Version</b>", kSpacer, "1.0"));
}

TEST(FeaturesTable, TitlesAndOneRowPerGate) {
  const std::string page = Render([](std::ostream& w) {
    WriteHTMLFeaturesTable(w, {{{"a.b", true, "desc", "Beta", "v0.1.0", "", "https://example.com/1"},
                                {"c.d", false, "other", "Alpha", "v0.2.0", "v0.9.0", ""}}});
  });
  auto rows = Rows(page);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_THAT(rows[0].cells, ElementsAre("<b>ID</b>", kSpacer, "<b>Enabled</b>", kSpacer, "<b>Description</b>", kSpacer,
                                         "<b>Stage</b>", kSpacer, "<b>From Version</b>", kSpacer, "<b>To Version</b>",
                                         kSpacer, "<b>Reference URL</b>"));
  // An empty version or reference leaves an empty cell instead of removing it, which keeps the
  // later columns aligned.
  EXPECT_THAT(rows[1].cells, ElementsAre("a.b", kSpacer, "true", kSpacer, "desc", kSpacer, "Beta", kSpacer, "v0.1.0",
                                         kSpacer, "", kSpacer, "https://example.com/1"));
  EXPECT_THAT(rows[2].cells, ElementsAre("c.d", kSpacer, "false", kSpacer, "other", kSpacer, "Alpha", kSpacer, "v0.2.0",
                                         kSpacer, "v0.9.0", kSpacer, ""));
  EXPECT_TRUE(Shaded(rows[1]));
  EXPECT_FALSE(Shaded(rows[2]));
}

// --- failures ------------------------------------------------------------------

// Captures what is written to the process-wide plain log while alive.
class CaptureStderr {
 public:
  // The sink captures this, so the object must stay where it is while installed. SetProcessLogSink
  // hands back the sink it replaces, which old_ keeps for the destructor to reinstate.
  CaptureStderr() : old_(SetProcessLogSink([this](std::string_view line) { buf_ += line; })) {}
  ~CaptureStderr() { SetProcessLogSink(std::move(old_)); }
  std::string str() const { return buf_; }

 private:
  // Declared before old_ so that it already exists when the initializer of old_ installs the sink
  // that appends to it.
  std::string buf_;
  ProcessLogSink old_;
};

// A stream buffer whose every write fails, like a connection the client has
// closed.
class RefusingBuf : public std::streambuf {
 protected:
  // No put area is ever set, so single characters come here and longer runs go to xsputn;
  // end-of-file from one and a count of 0 from the other both make the stream record a failure.
  int_type overflow(int_type) override { return traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

TEST(Writers, RefusedWriteIsLoggedNotReported) {
  // MatchesRegex covers the whole captured text, and the message part cannot cross a line end, so
  // exactly one log line is accepted per refused page.
  const auto line = ::testing::MatchesRegex(
      "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} zpages: executing template: [^\n]+\n");
  {
    RefusingBuf buf;
    std::ostream out(&buf);
    CaptureStderr err;
    WriteHTMLPageHeader(out, {"t"});
    EXPECT_THAT(err.str(), line);
  }
  {
    // A stream set to throw: the writer still returns normally.
    RefusingBuf buf;
    std::ostream out(&buf);
    // With this mask the stream throws as soon as badbit is set, so the writer has to absorb an
    // exception and not just a failed state.
    out.exceptions(std::ios::badbit);
    CaptureStderr err;
    EXPECT_NO_THROW(WriteHTMLPropertiesTable(out, {"n", {{"k", "v"}}}));
    EXPECT_THAT(err.str(), line);
  }
  {
    std::ostringstream ok;
    CaptureStderr err;
    WriteHTMLPageFooter(ok);
    EXPECT_EQ(err.str(), "");
  }
}

}  // namespace
}  // namespace quarnel::service::zpages
