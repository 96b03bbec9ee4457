/*
 * Replaces a quoted literal in a field by its content, following the quoting rules of Go. Unquote
 * checks the outer quotes, copies back-quoted text almost as it is, and otherwise calls ReadChar
 * until the closing quote. ReadChar shortens the view it is given, so what is left over tells
 * Unquote whether the literal ended where the text does. A syntax error leaves the field as it
 * was, because it is set only after a full parse.
 */
#include "lumbra/operator/transformer/unquote/unquote.h"

#include "internal/base/hex.h"
#include "internal/base/utf8.h"
#include "lumbra/operator/transformer/sanitizeutf8/sanitizeutf8.h"

namespace quarnel::transformer::unquote {

namespace {

// Reads one character or escape of a literal quoted by `quote` from the
// front of *s into out. False on a syntax error.
bool ReadChar(std::string_view* s, char quote, std::string& out) {
  // Needs at least one byte in *s, which the loop in Unquote checks before each call.
  char c = (*s)[0];
  if (c == quote || c == '\n') return false;
  if (static_cast<unsigned char>(c) >= 0x80) {
    uint32_t cp = 0;
    size_t n = sanitizeutf8::DecodeRune(*s, &cp);
    // An invalid byte is no syntax error: it becomes U+FFFD, one mark for each byte, and reading
    // goes on behind it.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      s->remove_prefix(1);
    } else {
      out.append(s->substr(0, n));
      s->remove_prefix(n);
    }
    return true;
  }
  if (c != '\\') {
    out.push_back(c);
    s->remove_prefix(1);
    return true;
  }
  if (s->size() < 2) return false;
  char e = (*s)[1];
  s->remove_prefix(2);
  switch (e) {
    case 'a': out.push_back('\a'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'v': out.push_back('\v'); return true;
    case '\\': out.push_back('\\'); return true;
    case '\'':
    case '"':
      // Only the quote that surrounds the literal may be escaped, so \' fails inside double
      // quotes.
      if (e != quote) return false;
      out.push_back(e);
      return true;
    case 'x':
    case 'u':
    case 'U': {
      // Exactly this many digits are read, and eight of them just fill the 32 bits of v.
      size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (s->size() < n) return false;
      uint32_t v = 0;
      for (size_t i = 0; i < n; ++i) {
        int d = HexDigitValue((*s)[i]);
        if (d < 0) return false;
        v = (v << 4) | static_cast<uint32_t>(d);
      }
      s->remove_prefix(n);
      if (e == 'x') {
        out.push_back(static_cast<char>(v));
        return true;
      }
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
      AppendUtf8(out, v);
      return true;
    }
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7': {
      // An octal escape needs three digits, the first being e. \101 gives 1, then 8, then 65, the
      // letter A; \400 gives 256, which doesn't fit a byte and is refused.
      uint32_t v = static_cast<uint32_t>(e - '0');
      if (s->size() < 2) return false;
      for (size_t i = 0; i < 2; ++i) {
        char d = (*s)[i];
        if (d < '0' || d > '7') return false;
        v = v * 8 + static_cast<uint32_t>(d - '0');
      }
      s->remove_prefix(2);
      if (v > 255) return false;
      out.push_back(static_cast<char>(v));
      return true;
    }
    default: return false;
  }
}

}  // namespace

Result<std::string> Unquote(std::string_view s) {
  const Error syntax = Error::New("invalid syntax");
  // A lone quote would otherwise pass as both ends, and the length of content below would wrap
  // around.
  if (s.size() < 2) return syntax;
  char quote = s[0];
  if (quote != s.back()) return syntax;
  std::string_view content = s.substr(1, s.size() - 2);
  if (quote == '`') {
    if (content.find('`') != std::string_view::npos) return syntax;
    std::string out;
    out.reserve(content.size());
    for (char c : content) {
      // Backslashes have no meaning between back quotes; only carriage returns are dropped.
      if (c != '\r') out.push_back(c);
    }
    return out;
  }
  if (quote != '"' && quote != '\'') return syntax;
  std::string out;
  out.reserve(content.size());
  // The closing quote stays in rest, since the loop stops on it and the check after the loop looks
  // for it.
  std::string_view rest = s.substr(1);
  while (!rest.empty() && rest[0] != quote) {
    if (!ReadChar(&rest, quote, out)) return syntax;
    // Single quotes hold at most one character or escape: 'ab' leaves b' in rest and fails below.
    if (quote == '\'') break;
  }
  // The closing quote must end the text.
  if (rest.size() != 1 || rest[0] != quote) return syntax;
  return out;
}

Result<operators::OperatorPtr> Config::Build(const component::TelemetrySettings& settings) const {
  auto op = std::make_shared<Transformer>();
  if (Error err = op->Init(transformer, settings)) return err;
  // There is no default field here, so an empty one stops the build.
  if (field.IsEmpty()) return Error::New("unquote: missing required field 'field'");
  op->field_ = field;
  return operators::OperatorPtr(op);
}

Error Transformer::UnquoteField(entry::Entry& e) const {
  entry::Value* v = field_.Get(e);
  // An absent field is no error, and the entry stays as it is.
  if (v == nullptr) return {};
  const std::string* text = v->AsString();
  if (text == nullptr) return Errorf("type {} cannot be unquoted", v->TypeName());
  auto got = Unquote(*text);
  if (!got.ok()) return got.error();
  return field_.Set(e, std::move(got).value());
}

// The entry of an `operators` list the configuration reference shows; its
// test decodes and builds it.
constexpr std::string_view kExample = R"(type: unquote
field: body.message
)";

void Register() {
  operators::Register(
      "unquote", [] { return std::make_unique<Config>(); }, kExample);
}

}  // namespace quarnel::transformer::unquote
