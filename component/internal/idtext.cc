#include "component/internal/idtext.h"

#include <unicode/utf8.h>

#include "internal/base/utf8.h"
#include "internal/icu/icu.h"

namespace quarnel::component::internal {

namespace {

// Decodes the code point at s[i], advancing i; invalid UTF-8 gives U+FFFD.
UChar32 Next(std::string_view s, int32_t& i) {
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
  return c < 0 ? 0xFFFD : c;
}

// Whether a name may hold c (by its Unicode general category); ASCII is
// told without ICU, so that ASCII names never load it.
Result<bool> NameCharAllowed(UChar32 c) {
  if (c < 0x80) {
    // Control characters and space; the math, currency and modifier symbols.
    if (c <= 0x20 || c == 0x7F) return false;
    switch (c) {
      case '+':
      case '<':
      case '=':
      case '>':
      case '|':
      case '~':
      case '$':
      case '^':
      case '`': return false;
      default: return true;
    }
  }
  Result<const icu::Table*> icu = icu::Functions();
  if (!icu.ok()) return icu.error();
  switch ((*icu)->u_charType(c)) {
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL: return false;
    default: return true;
  }
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  // Leading.
  int32_t i = 0;
  while (i < static_cast<int32_t>(s.size())) {
    int32_t j = i;
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), j, static_cast<int32_t>(s.size()), c);
    if (c < 0 || !IsUnicodeSpace(c)) break;
    i = j;
  }
  s.remove_prefix(static_cast<size_t>(i));
  // Trailing.
  int32_t end = static_cast<int32_t>(s.size());
  while (end > 0) {
    // The code point that ends at end: back over at most three continuation
    // bytes, then one valid sequence up to end.
    int32_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<uint8_t>(s[static_cast<size_t>(start)]) & 0xC0) == 0x80) {
      --start;
    }
    int32_t j = start;
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), j, end, c);
    if (c < 0 || j != end || !IsUnicodeSpace(c)) break;
    end = start;
  }
  return s.substr(0, static_cast<size_t>(end));
}

Error CheckName(std::string_view name) {
  if (name.size() > 1024) {
    return Errorf("name {} is longer than 1024 characters ({} characters)", Quote(name), name.size());
  }
  bool ok = !name.empty();
  for (int32_t i = 0; ok && i < static_cast<int32_t>(name.size());) {
    Result<bool> allowed = NameCharAllowed(Next(name, i));
    if (!allowed.ok()) return Errorf("cannot check name {}: {}", Quote(name), allowed.error());
    ok = *allowed;
  }
  if (!ok) return Errorf("invalid character(s) in name {}", Quote(name));
  return {};
}

Error EmptyBeforeSlash(std::string_view text) {
  return Errorf("in {} id: the part before {} should not be empty", Quote(text), "/");
}
Error EmptyAfterSlash(std::string_view text) {
  return Errorf("in {} id: the part after {} should not be empty", Quote(text), "/");
}
Error IDEmpty() { return Error::New("id must not be empty"); }
Error InID(std::string_view part, const Error& err) { return Errorf("in {} id: {}", Quote(part), err); }

std::string AsciiLowerOrEmpty(std::string_view s) {
  std::string out;
  for (int32_t i = 0; i < static_cast<int32_t>(s.size());) {
    UChar32 c = Next(s, i);
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    } else {
      // Some letters beyond ASCII have an ASCII lower case (KELVIN SIGN is k).
      Result<const icu::Table*> icu = icu::Functions();
      if (!icu.ok()) return {};
      c = (*icu)->u_tolower(c);
    }
    if (c > 0x7F) return {};
    out.push_back(static_cast<char>(c));
  }
  return out;
}

}  // namespace quarnel::component::internal
