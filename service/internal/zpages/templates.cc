/*
 * Builds the HTML fragments of the diagnostic pages. Each writer puts its markup together in a
 * string, passing text from its data through Html, and hands it to Emit, which writes it in one go
 * and logs a failure instead of reporting it to the caller. Values that end up in links are first
 * encoded for the URL and then escaped for the attribute. A page is the header, any number of
 * fragments and the footer, in that order, since the header opens the body that the footer closes.
 */
#include "service/internal/zpages/templates.h"

#include <fmt/format.h>

#include <exception>
#include <ostream>
#include <string_view>

#include "internal/base/log.h"
#include "internal/base/query_escape.h"

namespace quarnel::service::zpages {
namespace {

// Outside resources of the page head; the pages work without them.
constexpr std::string_view kSiteIcon = "https://quarnel.io/favicon.ico";
constexpr std::string_view kIconFont = "https://fonts.googleapis.com/icon?family=Material+Icons";
constexpr std::string_view kMaterialStyle = "https://code.getmdl.io/1.3.0/material.blue_grey-indigo.min.css";
constexpr std::string_view kMaterialScript = "https://code.getmdl.io/1.3.0/material.min.js";

constexpr std::string_view kTable = "<table style=\"border-spacing: 0;\">\n";
// A cell of its own, so header and data rows must place it alike to keep the columns aligned.
constexpr std::string_view kSpacer = "<td>&nbsp;&nbsp;|&nbsp;&nbsp;</td>\n";
// Leaves the cell open; the code that appends it adds the content and the closing tag.
constexpr std::string_view kCentred = "<td style=\"text-align: center;\">";

// Text for element content and for double-quoted attribute values.
std::string Html(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // One pass over the input, so the "&" of an entity just written is not escaped again: "a<b"
  // becomes "a&lt;b".
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;  // U+FFFD
      default: out += c;
    }
  }
  return out;
}

// Spelled out in ASCII ranges, so the result does not depend on the locale as that of std::isalnum
// does.
bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The byte must be unsigned, or values above 0x7F could index the digits with a negative number.
// 0x20 splits into 2 and 0 and gives "%20"; 0xE9 gives "%E9".
void PercentEncode(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// A value inside a query string: everything but the unreserved characters
// is percent-encoded, so "&", "=", "#", "/" and "+" come back unchanged
// from query parsing.
std::string Query(std::string_view s) { return PercentEscape(s); }

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A whole link target: only relative targets and the schemes http, https and
// mailto pass; any other is replaced by "#". Bytes that may not appear in a
// URL are percent-encoded, existing escapes are kept.
std::string LinkTarget(std::string_view s) {
  // A colon ends a scheme only if it comes before any "/", "?" or "#". "a/b:c" stops at the slash
  // and counts as relative, while ":x" has an empty scheme and becomes "#".
  const std::size_t end = s.find_first_of(":/?#");
  if (end != std::string_view::npos && s[end] == ':') {
    std::string scheme;
    // Schemes are case-insensitive, so "HTTP" has to compare equal to "http".
    for (char c : s.substr(0, end)) {
      scheme += static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    }
    if (scheme != "http" && scheme != "https" && scheme != "mailto") return "#";
  }
  // "%" is left out because it needs the check below. "&" and "'" pass unchanged, so the result
  // still has to go through Html before it enters an attribute.
  static constexpr std::string_view kAllowed = "!#$&'()*+,-./:;=?@[]_~";
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (IsAlnum(c) || kAllowed.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else if (c == '%' && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2])) {
      // Only the "%" is copied; its two digits follow as ordinary characters in the next rounds.
      // "%2F" stays as it is, but in "a%2" the escape is cut short, so the result is "a%252".
      out += '%';
    } else {
      PercentEncode(out, c);
    }
  }
  return out;
}

std::string_view Bool(bool b) { return b ? "true" : "false"; }

// Shades every other row, starting with index 0. The views point to literals and so never dangle.
std::string_view RowStart(std::size_t index) {
  return index % 2 == 0 ? "<tr style=\"background: #eee;\">\n" : "<tr>\n";
}

void ReportFailure(std::string_view error) { PrintProcessLog(fmt::format("zpages: executing template: {}", error)); }

// Writes the finished markup in one piece.
void Emit(std::ostream& w, const std::string& markup) {
  // A stream reports trouble by its state or, if set up so, by throwing; both end in the log and
  // the caller continues.
  try {
    w.write(markup.data(), static_cast<std::streamsize>(markup.size()));
    if (!w) ReportFailure("the output stream refused the write");
  } catch (const std::exception& e) {
    ReportFailure(e.what());
  }
}

// The link starts with "?", so it reopens the current page with another query. Pipeline
// "traces/in" becomes "traces%2Fin" in the target but stays readable in the text. kind is inserted
// as it is, so pass plain literals as the callers below do.
std::string ComponentLink(std::string_view pipeline, std::string_view name, std::string_view kind) {
  return fmt::format("<a href=\"?zpipelinename={}&amp;zcomponentname={}&amp;zcomponentkind={}\">{}</a>",
                     Html(Query(pipeline)), Html(Query(name)), kind, Html(name));
}

}  // namespace

void WriteHTMLPageHeader(std::ostream& w, const HeaderData& data) {
  // Escaped once and used twice, for the document title and the heading.
  const std::string title = Html(data.title);
  Emit(w, fmt::format("<!DOCTYPE html>\n"
                      "<html lang=\"en\">\n"
                      "<head>\n"
                      "<meta charset=\"utf-8\">\n"
                      "<title>{0}</title>\n"
                      "<link rel=\"shortcut icon\" href=\"{1}\">\n"
                      "<link rel=\"stylesheet\" href=\"{2}\">\n"
                      "<link rel=\"stylesheet\" href=\"{3}\">\n"
                      "<script defer src=\"{4}\"></script>\n"
                      "</head>\n"
                      "<body>\n"
                      "<h2>{0}</h2>\n",
                      title, Html(kSiteIcon), Html(kIconFont), Html(kMaterialStyle), Html(kMaterialScript)));
}

void WriteHTMLPageFooter(std::ostream& w) { Emit(w, "</body>\n</html>\n"); }

void WriteHTMLComponentHeader(std::ostream& w, const ComponentHeaderData& data) {
  // Without link the endpoint is ignored and the name appears as plain text.
  if (data.link) {
    Emit(w,
         fmt::format("<h6><a href=\"{}\">{}</a></h6>\n", Html(LinkTarget(data.component_endpoint)), Html(data.name)));
  } else {
    Emit(w, fmt::format("<h6>{}</h6>\n", Html(data.name)));
  }
}

void WriteHTMLExtensionsSummaryTable(std::ostream& w, const SummaryExtensionsTableData& data) {
  // With no rows this still writes a complete, empty table.
  std::string out(kTable);
  for (std::size_t i = 0; i < data.rows.size(); ++i) {
    const std::string& name = data.rows[i].full_name;
    out += RowStart(i);
    out += kCentred;
    out += fmt::format("<a href=\"?zextensionname={}\">{}</a></td>\n", Html(Query(name)), Html(name));
    out += "</tr>\n";
  }
  out += "</table>\n";
  Emit(w, out);
}

void WriteHTMLPipelinesSummaryTable(std::ostream& w, const SummaryPipelinesTableData& data) {
  std::string out(kTable);
  out += "<tr>\n";
  // Puts a spacer before each title but the first. Six titles and five spacers make 11 cells, the
  // same number as in the data rows below; a new column has to be added in both places.
  bool first = true;
  for (std::string_view title : {"FullName", "InputType", "MutatesData", "Receivers", "Processors", "Exporters"}) {
    if (!first) out += kSpacer;
    first = false;
    out += fmt::format("<td><b>{}</b></td>\n", title);
  }
  out += "</tr>\n";
  for (std::size_t i = 0; i < data.rows.size(); ++i) {
    const SummaryPipelinesTableRowData& row = data.rows[i];
    out += RowStart(i);
    out += fmt::format("<td>{}</td>\n", Html(row.full_name));
    out += kSpacer;
    out += fmt::format("<td>{}</td>\n", Html(row.input_type));
    out += kSpacer;
    out += fmt::format("<td>{}</td>\n", Bool(row.mutates_data));
    out += kSpacer;
    out += kCentred;
    // An ID that occurs in several pipelines gets a distinct link in each row, because the link
    // carries the row's pipeline name.
    for (const std::string& r : row.receivers) {
      out += ComponentLink(row.full_name, r, "receiver") + "<br>\n";
    }
    out += "</td>\n";
    out += kSpacer;
    out += kCentred;
    // An arrow leads in and one follows each processor, so two processors read as arrow, first,
    // arrow, second, arrow, and a pipeline without any shows a single arrow.
    out += "&rarr;\n";
    for (const std::string& p : row.processors) {
      out += ComponentLink(row.full_name, p, "processor") + "\n&rarr;\n";
    }
    out += "</td>\n";
    out += kSpacer;
    out += kCentred;
    for (const std::string& e : row.exporters) {
      out += ComponentLink(row.full_name, e, "exporter") + "<br>\n";
    }
    out += "</td>\n";
    out += "</tr>\n";
  }
  out += "</table>\n";
  Emit(w, out);
}

void WriteHTMLPropertiesTable(std::ostream& w, const PropertiesTableData& data) {
  std::string out = fmt::format("<b>{}:</b>\n", Html(data.name));
  out += kTable;
  for (std::size_t i = 0; i < data.properties.size(); ++i) {
    // Rows keep the order of the given pairs, and a repeated key gets a row each time.
    const auto& [key, value] = data.properties[i];
    out += RowStart(i);
    out += kCentred;
    out += fmt::format("<b>{}</b></td>\n", Html(key));
    out += kSpacer;
    out += kCentred;
    out += fmt::format("{}</td>\n", Html(value));
    out += "</tr>\n";
  }
  out += "</table>\n";
  Emit(w, out);
}

void WriteHTMLFeaturesTable(std::ostream& w, const FeatureGateTableData& data) {
  std::string out(kTable);
  out += "<tr>\n";
  bool first = true;
  for (std::string_view title :
       {"ID", "Enabled", "Description", "Stage", "From Version", "To Version", "Reference URL"}) {
    if (!first) out += kSpacer;
    first = false;
    out += fmt::format("<td><b>{}</b></td>\n", title);
  }
  out += "</tr>\n";
  for (std::size_t i = 0; i < data.rows.size(); ++i) {
    const FeatureGateTableRowData& row = data.rows[i];
    out += RowStart(i);
    out += fmt::format("<td>{}</td>\n", Html(row.id));
    out += kSpacer;
    out += fmt::format("<td>{}</td>\n", Bool(row.enabled));
    // The order must match the titles from "Description" on. Pointers avoid copying the strings,
    // and each value, the reference URL included, is shown as escaped text and not as a link.
    for (const std::string* cell :
         {&row.description, &row.stage, &row.from_version, &row.to_version, &row.reference_url}) {
      out += kSpacer;
      out += fmt::format("<td>{}</td>\n", Html(*cell));
    }
    out += "</tr>\n";
  }
  out += "</table>\n";
  Emit(w, out);
}

}  // namespace quarnel::service::zpages
