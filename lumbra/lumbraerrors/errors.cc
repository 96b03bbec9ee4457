#include "lumbra/lumbraerrors/errors.h"

#include <cstdint>

namespace quarnel::lumbraerrors {

namespace {

void AddPairs(ErrorDetails& details, std::initializer_list<std::string_view> key_values) {
  const std::string_view* kv = key_values.begin();
  for (size_t i = 0; i + 1 < key_values.size(); i += 2) details.insert_or_assign(std::string(kv[i]), kv[i + 1]);
}

// Appends s as a JSON string: <, > and & as \u escapes, invalid UTF-8 as
// U+FFFD.
void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&':
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xf]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // Multi-byte sequence: validate and copy, else U+FFFD for one byte.
    size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    bool ok = len != 0 && c <= 0xf4 && i + len <= s.size();
    uint32_t cp = len == 2 ? c & 0x1f : len == 3 ? c & 0x0f : c & 0x07;
    for (size_t k = 1; ok && k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
               (len == 4 && (cp < 0x10000 || cp > 0x10ffff)))) {
      ok = false;
    }
    if (ok && (cp == 0x2028 || cp == 0x2029)) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += len;
    } else if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  out.push_back('"');
}

}  // namespace

std::string AgentError::Message() const {
  if (details_->empty()) return description_;
  std::string out = description_;
  out += ": {";
  bool first = true;
  for (const auto& [k, v] : *details_) {
    if (!first) out.push_back(',');
    first = false;
    AppendJsonString(out, k);
    out.push_back(':');
    AppendJsonString(out, v);
  }
  out.push_back('}');
  return out;
}

void AgentError::AddDetails(std::initializer_list<std::string_view> key_values) const {
  AddPairs(*details_, key_values);
}

Fields AgentError::LogFields() const {
  Fields out;
  out.push_back({"description", description_});
  if (!suggestion_.empty()) out.push_back({"suggestion", suggestion_});
  if (!details_->empty()) {
    Plain::Map m;
    for (const auto& [k, v] : *details_) m.emplace(k, v);
    out.push_back({"details", std::move(m)});
  }
  return out;
}

Error NewError(std::string description, std::string suggestion, std::initializer_list<std::string_view> key_values) {
  auto details = std::make_shared<ErrorDetails>();
  AddPairs(*details, key_values);
  return Error::Make<AgentError>(std::move(description), std::move(suggestion), std::move(details));
}

Error WithDetails(const Error& err, std::initializer_list<std::string_view> key_values) {
  if (const AgentError* found = As<AgentError>(err)) {
    found->AddDetails(key_values);
    return Error::Make<AgentError>(*found);
  }
  return NewError(err.Message(), {}, key_values);
}

}  // namespace quarnel::lumbraerrors
