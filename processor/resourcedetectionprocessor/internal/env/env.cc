#include "processor/resourcedetectionprocessor/internal/env/env.h"

#include <re2/re2.h>

#include <cstdlib>

#include "internal/base/query_escape.h"

namespace quarnel::resourcedetectionprocessor::env {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r' ||
                        s.front() == '\v' || s.front() == '\f')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r' ||
                        s.back() == '\v' || s.back() == '\f')) {
    s.remove_suffix(1);
  }
  return s;
}

const RE2& Pair() {
  static const RE2 re(R"(\s*([[:ascii:]]{1,256}?)\s*=\s*([[:ascii:]]{0,256}?)\s*(?:,|$))");
  return re;
}

// The decoder's complaint about the first bad escape of s.
Error BadEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    std::string_view esc = s.substr(i, 3);
    const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    if (esc.size() < 3 || !hex(esc[1]) || !hex(esc[2])) return Error::New("invalid URL escape " + Quote(esc));
  }
  return Error::New("invalid URL escape");
}

class Detector final : public internal::Detector {
 public:
  Result<internal::Detected> Detect(const Context&) override {
    internal::Detected out;
    const char* v = std::getenv("OTEL_RESOURCE_ATTRIBUTES");
    std::string_view text = Trim(v == nullptr ? "" : v);
    if (text.empty()) {
      const char* old = std::getenv("OTEL_RESOURCE");
      text = Trim(old == nullptr ? "" : old);
    }
    if (text.empty()) return out;
    if (Error err = ParseAttributes(text, out.resource->Attributes())) return err;
    return out;
  }
};

}  // namespace

Error ParseAttributes(std::string_view text, tcommon::Map attrs) {
  const RE2& re = Pair();
  size_t pos = 0;
  bool any = false;
  std::string value;
  Error err;
  while (pos <= text.size()) {
    re2::StringPiece sp[3];
    if (!re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, sp, 3)) break;
    const std::string_view m[3] = {
        {sp[0].data(), sp[0].size()}, {sp[1].data(), sp[1].size()}, {sp[2].data(), sp[2].size()}};
    const size_t begin = static_cast<size_t>(m[0].data() - text.data());
    if (begin != pos) {
      err = Errorf("invalid resource format, invalid text: {}", Quote(text.substr(pos, begin - pos)));
      break;
    }
    any = true;
    if (!QueryUnescape(m[2], value)) {
      err = Errorf("invalid resource format in attribute: {}, err: {}", Quote(m[0]), BadEscape(m[2]));
      break;
    }
    attrs.PutStr(m[1], value);
    pos = begin + m[0].size();
    if (m[0].empty()) ++pos;  // cannot happen (a key has a character); never loop
    if (pos == text.size()) break;
  }
  if (!err && !any) err = Errorf("invalid resource format: {}", Quote(text));
  if (!err && pos < text.size()) err = Errorf("invalid resource format, invalid text: {}", Quote(text.substr(pos)));
  if (err) attrs.Clear();
  return err;
}

Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings&,
                                                        const internal::DetectorConfig&, bool) {
  return std::shared_ptr<internal::Detector>(std::make_shared<Detector>());
}

}  // namespace quarnel::resourcedetectionprocessor::env
