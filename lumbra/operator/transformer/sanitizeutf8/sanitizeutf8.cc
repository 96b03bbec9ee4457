/*
 * Decodes UTF-8 by hand to find invalid bytes in a text field and replace them. DecodeRune judges
 * one character at a time; ValidUTF8 and ToValidUTF8 both walk the text with it, so they agree on
 * what is invalid. Sanitize checks first and writes the field only if something needs replacing.
 */
#include "lumbra/operator/transformer/sanitizeutf8/sanitizeutf8.h"

namespace quarnel::transformer::sanitizeutf8 {

namespace {

bool Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

size_t DecodeRune(std::string_view s, uint32_t* cp) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) {
    *cp = c0;
    return 1;
  }
  size_t n = 0;
  uint32_t v = 0;
  uint32_t min = 0;
  // 0xC0 and 0xC1 could only start overlong forms, and bytes above 0xF4 only values beyond the
  // Unicode range, so both fall through to 0.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2;
    v = c0 & 0x1F;
    min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3;
    v = c0 & 0x0F;
    min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4;
    v = c0 & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if (!Continuation(b(i))) return 0;
    v = (v << 6) | (b(i) & 0x3F);
  }
  // The lead byte alone can't rule out each bad value: E0 80 80 gives 0, below min; ED A0 80 gives
  // 0xD800, a surrogate; F4 90 80 80 gives 0x110000.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  uint32_t cp = 0;
  while (i < s.size()) {
    size_t n = DecodeRune(s.substr(i), &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  bool in_run = false;
  size_t i = 0;
  uint32_t cp = 0;
  while (i < s.size()) {
    size_t n = DecodeRune(s.substr(i), &cp);
    if (n == 0) {
      // Invalid input advances by one byte, so decoding can resume at the next valid character.
      // The flag keeps the following bad bytes from adding more marks.
      if (!in_run) out += "\xEF\xBF\xBD";
      in_run = true;
      ++i;
      continue;
    }
    in_run = false;
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

Result<operators::OperatorPtr> Config::Build(const component::TelemetrySettings& settings) const {
  auto op = std::make_shared<Transformer>();
  if (Error err = op->Init(transformer, settings)) return Errorf("failed to build transformer config: {}", err);
  op->field_ = field.IsEmpty() ? entry::NewBodyField() : field;
  return operators::OperatorPtr(op);
}

Error Transformer::Sanitize(entry::Entry& e) const {
  entry::Value* v = field_.Get(e);
  // An entry without the field passes unchanged, while a value that is not text is an error.
  if (v == nullptr) return {};
  const std::string* text = v->AsString();
  if (text == nullptr) return Errorf("field '{}' is not a string, got {}", field_.String(), v->TypeName());
  if (ValidUTF8(*text)) return {};
  if (Error err = field_.Set(e, ToValidUTF8(*text))) return Errorf("failed to set field {}: {}", field_.String(), err);
  return {};
}

// The entry of an `operators` list the configuration reference shows; its
// test decodes and builds it.
constexpr std::string_view kExample = R"(type: sanitize_utf8
field: body
)";

void Register() {
  operators::Register(
      "sanitize_utf8", [] { return std::make_unique<Config>(); }, kExample);
}

}  // namespace quarnel::transformer::sanitizeutf8
