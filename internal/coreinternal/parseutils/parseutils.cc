#include "internal/coreinternal/parseutils/parseutils.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>

#include "internal/base/utf8.h"
#include "internal/coreinternal/parseutils/url.h"

namespace quarnel::parseutils {

namespace {

std::string EncodeRune(char32_t r) {
  std::string out;
  AppendUtf8(out, static_cast<uint32_t>(r));
  return out;
}

// An RFC 4180 reader over a text: records of fields, line by line.
class CSVReader {
 public:
  CSVReader(std::string_view text, std::string delimiter, bool lazy)
      : text_(text), delim_(std::move(delimiter)), lazy_(lazy) {}

  struct Record {
    std::vector<std::string> fields;
    Error err;
  };

  // The next record, or nullopt at the end. A record with an error holds
  // the fields read before it; the rest of its line is dropped.
  std::optional<Record> Read() {
    std::string_view line;
    for (;;) {
      if (!ReadLine(line)) return std::nullopt;
      if (line != "\n") break;  // empty lines give no record
    }
    Record rec;
    const int rec_line = line_no_;
    size_t col = 1;
    for (;;) {
      if (line.empty() || line[0] != '"') {
        size_t i = line.find(delim_);
        std::string_view field = line.substr(0, i);
        if (i == std::string_view::npos && !field.empty() && field.back() == '\n') field.remove_suffix(1);
        if (!lazy_) {
          if (size_t q = field.find('"'); q != std::string_view::npos) {
            rec.err = Error::New(fmt::format("line {}, column {}: bare quote in unquoted field", line_no_, col + q));
            return rec;
          }
        }
        rec.fields.emplace_back(field);
        if (i == std::string_view::npos) return rec;
        line.remove_prefix(i + delim_.size());
        col += i + delim_.size();
        continue;
      }
      // A quoted field.
      line.remove_prefix(1);
      ++col;
      std::string buf;
      for (;;) {
        size_t q = line.find('"');
        if (q != std::string_view::npos) {
          buf.append(line.substr(0, q));
          line.remove_prefix(q + 1);
          col += q + 1;
          if (!line.empty() && line[0] == '"') {
            buf.push_back('"');
            line.remove_prefix(1);
            ++col;
          } else if (line.starts_with(delim_)) {
            line.remove_prefix(delim_.size());
            col += delim_.size();
            rec.fields.push_back(std::move(buf));
            break;
          } else if (line.empty() || line == "\n") {
            rec.fields.push_back(std::move(buf));
            return rec;
          } else if (lazy_) {
            buf.push_back('"');
          } else {
            rec.err = Error::New(
                fmt::format("line {}, column {}: extraneous or missing quote in quoted field", line_no_, col - 1));
            return rec;
          }
        } else if (!line.empty()) {
          // The field goes on over the next line.
          buf.append(line);
          col += line.size();
          if (ReadLine(line)) col = 1;
          else line = {};
        } else {
          // The text ended inside the quotes.
          if (!lazy_) {
            rec.err = Error::New(
                fmt::format("line {}, column {}: extraneous or missing quote in quoted field", rec_line, col));
            return rec;
          }
          rec.fields.push_back(std::move(buf));
          return rec;
        }
      }
    }
  }

 private:
  // The next line with its line feed ("\r\n" read as "\n"); false at the end.
  bool ReadLine(std::string_view& line) {
    if (pos_ >= text_.size()) return false;
    size_t nl = text_.find('\n', pos_);
    size_t end = nl == std::string_view::npos ? text_.size() : nl + 1;
    std::string_view raw = text_.substr(pos_, end - pos_);
    pos_ = end;
    ++line_no_;
    if (raw.size() >= 2 && raw.ends_with("\r\n")) {
      scratch_.assign(raw.substr(0, raw.size() - 2));
      scratch_.push_back('\n');
      line = scratch_;
    } else if (nl == std::string_view::npos && raw.ends_with('\r')) {
      line = raw.substr(0, raw.size() - 1);
    } else {
      line = raw;
    }
    return true;
  }

  std::string_view text_;
  std::string delim_;
  bool lazy_;
  size_t pos_ = 0;
  int line_no_ = 0;
  std::string scratch_;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

Plain QueryPlain(const Values& values) {
  Plain::Map m;
  for (const auto& [k, vs] : values) {
    Plain::List list;
    for (const std::string& v : vs) list.emplace_back(v);
    m.emplace(k, Plain(std::move(list)));
  }
  return Plain(std::move(m));
}

}  // namespace

Result<std::vector<std::string>> ReadCSVRow(std::string_view row, char32_t delimiter, bool lazy_quotes) {
  if (delimiter == U'"' || delimiter == U'\r' || delimiter == U'\n' || delimiter == 0 || delimiter > 0x10FFFF ||
      (delimiter >= 0xD800 && delimiter <= 0xDFFF)) {
    return Error::New("invalid field delimiter");
  }
  CSVReader reader(row, EncodeRune(delimiter), lazy_quotes);
  std::vector<std::vector<std::string>> lines;
  while (std::optional<CSVReader::Record> rec = reader.Read()) {
    if (rec->err && rec->fields.empty()) return Errorf("read csv line: {}", rec->err);
    lines.push_back(std::move(rec->fields));
  }
  if (lines.empty()) return Error::New("no csv lines found");
  std::vector<std::string> out = std::move(lines[0]);
  for (size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string>& line = lines[i];
    if (out.empty()) {
      out = std::move(line);
      continue;
    }
    out.back() += "\n" + line[0];
    for (size_t k = 1; k < line.size(); ++k) out.push_back(std::move(line[k]));
  }
  return out;
}

Result<Plain::Map> MapCSVHeaders(const std::vector<std::string>& headers, const std::vector<std::string>& fields) {
  if (headers.size() != fields.size()) {
    return Error::New(fmt::format("wrong number of fields: expected {}, found {}", headers.size(), fields.size()));
  }
  Plain::Map m;
  for (size_t i = 0; i < headers.size(); ++i) m.insert_or_assign(headers[i], Plain(fields[i]));
  return m;
}

Result<std::vector<std::string>> SplitString(std::string_view text, std::string_view delimiter) {
  std::vector<std::string> pieces;
  std::string current;
  char quote = 0;
  bool escaped = false;
  size_t i = 0;
  while (i < text.size()) {
    if (quote == 0 && !delimiter.empty() && text.substr(i, delimiter.size()) == delimiter) {
      i += delimiter.size();
      if (!current.empty()) {
        pieces.push_back(std::move(current));
        current.clear();
      }
      continue;
    }
    char c = text[i++];
    if (escaped) {
      current.push_back(c);
      escaped = false;
      continue;
    }
    if (quote == 0 && (c == '"' || c == '\'')) {
      quote = c;
      continue;
    }
    if (quote != 0 && c == quote) {
      quote = 0;
      continue;
    }
    current.push_back(c);
    escaped = c == '\\';
  }
  if (quote != 0) return Error::New("never reached the end of a quoted value");
  if (!current.empty()) pieces.push_back(std::move(current));
  return pieces;
}

std::pair<Plain::Map, Error> ParseKeyValuePairs(const std::vector<std::string>& pairs, std::string_view delimiter) {
  Plain::Map m;
  std::vector<Error> errs;
  for (const std::string& pair : pairs) {
    size_t at = delimiter.empty() ? std::string::npos : pair.find(delimiter);
    if (at == std::string::npos) {
      errs.push_back(Error::New(fmt::format("cannot split {} into 2 items, got 1 item(s)", Quote(pair))));
      continue;
    }
    std::string_view p = pair;
    m.insert_or_assign(std::string(Trim(p.substr(0, at))), Plain(std::string(Trim(p.substr(at + delimiter.size())))));
  }
  return {std::move(m), Join(errs, kErrorListSeparator)};
}

Result<Plain::Map> ParseURI(std::string_view text, bool semantic) {
  Plain::Map m;
  if (text.starts_with('?')) {
    auto [values, err] = ParseQuery(text.substr(1));
    if (err) return err;
    if (!values.empty()) m.emplace("query", QueryPlain(values));
    return m;
  }
  if (semantic) {
    Result<URL> u = ParseURL(text);
    if (!u.ok()) return u.error();
    m.emplace("url.original", Plain(u->String()));
    m.emplace("url.domain", Plain(u->Hostname()));
    m.emplace("url.scheme", Plain(u->scheme));
    m.emplace("url.path", Plain(u->path));
    if (std::string port = u->Port(); !port.empty()) {
      int64_t n = 0;
      auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
      if (ec != std::errc() || end != port.data() + port.size()) {
        return Error::New("invalid port " + Quote(port) + ": value out of range");
      }
      m.emplace("url.port", Plain(n));
    }
    if (!u->fragment.empty()) m.emplace("url.fragment", Plain(u->fragment));
    if (u->user) {
      m.emplace("url.user_info", Plain(u->user->String()));
      if (!u->user->username.empty()) m.emplace("url.username", Plain(u->user->username));
      if (u->user->password_set) m.emplace("url.password", Plain(u->user->password));
    }
    if (!u->raw_query.empty()) m.emplace("url.query", Plain(u->raw_query));
    if (size_t dot = u->path.rfind('.'); dot != std::string::npos && dot + 1 < u->path.size()) {
      m.emplace("url.extension", Plain(u->path.substr(dot + 1)));
    }
    return m;
  }
  Result<URL> u = ParseRequestURI(text);
  if (!u.ok()) return u.error();
  if (!u->scheme.empty()) m.emplace("scheme", Plain(u->scheme));
  if (u->user && !u->user->username.empty()) m.emplace("user", Plain(u->user->username));
  if (std::string host = u->Hostname(); !host.empty()) m.emplace("host", Plain(host));
  if (std::string port = u->Port(); !port.empty()) m.emplace("port", Plain(port));
  if (std::string path = u->EscapedPath(); !path.empty()) m.emplace("path", Plain(path));
  auto [values, err] = ParseQuery(u->raw_query);  // a malformed query part is ignored here
  if (!values.empty()) m.emplace("query", QueryPlain(values));
  return m;
}

}  // namespace quarnel::parseutils
