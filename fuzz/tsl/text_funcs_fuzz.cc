// The string and case converters' text work on arbitrary bytes: Split (the
// pieces joined again give the target), Substring (in range, and with
// utf8_safe no piece of a character at either end), Trim, Format with
// arbitrary verbs over values taken from the input, and the case rules
// (camel case writes only ASCII letters and digits; lower-casing upper-cased
// ASCII gives the lower-cased text).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tsl/tslfuncs/case.h"
#include "tsl/tslfuncs/strings.h"

namespace {

using quarnel::tsl::Val;
using quarnel::tsl::ValKind;
namespace tf = quarnel::tsl::tslfuncs;

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

void CheckSplit(std::string_view target, std::string_view delim) {
  Val v = tf::SplitText(target, delim);
  if (v.Kind() != ValKind::TypedList) std::abort();
  std::string joined;
  const std::vector<std::string>& pieces = v.AsTypedList().strings;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) joined += delim;
    joined += pieces[i];
  }
  if (joined != target) std::abort();
  if (delim.empty() && !target.empty() && pieces.size() > target.size()) std::abort();
}

void CheckSubstring(std::string_view target, int64_t start, int64_t length) {
  for (bool safe : {false, true}) {
    quarnel::Result<Val> r = tf::SubstringOf(target, start, length, safe);
    if (!r.ok()) {
      if (start + length <= static_cast<int64_t>(target.size())) std::abort();
      continue;
    }
    std::string_view got = r->AsStr();
    if (static_cast<int64_t>(got.size()) > length) std::abort();
    if (!safe && static_cast<int64_t>(got.size()) != length) std::abort();
    if (safe && !got.empty() && IsContinuation(got.front())) std::abort();
    size_t end = static_cast<size_t>(got.data() - target.data()) + got.size();
    if (safe && end < target.size() && IsContinuation(target[end]) && !got.empty()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 3, size - 3);
  // The first bytes choose where the input is cut and the substring range.
  size_t cut = in.empty() ? 0 : data[0] % (in.size() + 1);
  std::string_view a = in.substr(0, cut);
  std::string_view b = in.substr(cut);
  CheckSplit(b, a.substr(0, 4));
  CheckSubstring(in, data[1] % (in.size() + 2), 1 + data[2] % (in.size() + 1));
  Val trimmed = tf::TrimSet(b, a.substr(0, 8));
  if (trimmed.AsStr().size() > b.size()) std::abort();
  // Format: the head as the template, values of several kinds from the rest.
  std::vector<Val> values = {Val::Str(b),
                             Val::Int(static_cast<int64_t>(size) - 1000),
                             Val::Float(data[1] / 7.0),
                             Val::Bool(data[2] & 1),
                             Val(),
                             Val::BytesCopy({data, size < 8 ? size : 8}),
                             Val::OfList({Val::Int(data[0]), Val::Str(a)})};
  values.resize(data[2] % (values.size() + 1));
  (void)tf::FormatValues(a, values);
  for (char c : tf::ToCamelText(in)) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) std::abort();
  }
  if (tf::ToSnakeText(in).size() > 2 * in.size()) std::abort();
  std::string lower = tf::ToLowerText(in);
  (void)tf::ToUpperText(lower);
  bool ascii = true;
  for (char c : in) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii && (lower.size() != in.size() || tf::ToLowerText(tf::ToUpperText(in)) != lower)) std::abort();
  return 0;
}
