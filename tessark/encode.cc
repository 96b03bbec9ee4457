#include "tessark/encode.h"

#include <fmt/format.h>

#include <cmath>

#include "cfgmap/yaml.h"

namespace quarnel::tessark {
namespace {

void QuoteJSON(std::string_view s, std::string& out) { AppendJsonString(out, s, kJsonWebStyle); }

Error WriteJSON(const Plain& v, const JSONOptions& opts, int depth, std::string& out) {
  auto newline = [&](int d) {
    if (opts.indent == 0) return;
    out += '\n';
    out.append(static_cast<size_t>(d * opts.indent), ' ');
  };
  switch (v.kind()) {
    case Plain::Kind::Null: out += "null"; return {};
    case Plain::Kind::Bool: out += v.AsBool() ? "true" : "false"; return {};
    case Plain::Kind::String: QuoteJSON(v.AsString(), out); return {};
    case Plain::Kind::List: {
      const Plain::List& l = v.AsList();
      if (l.empty()) {
        out += "[]";
        return {};
      }
      out += '[';
      for (size_t i = 0; i < l.size(); ++i) {
        if (i > 0) out += ',';
        newline(depth + 1);
        if (Error err = WriteJSON(l[i], opts, depth + 1, out)) return err;
      }
      newline(depth);
      out += ']';
      return {};
    }
    case Plain::Kind::Map: {
      const Plain::Map& m = v.AsMap();
      if (m.empty()) {
        out += "{}";
        return {};
      }
      out += '{';
      bool first = true;
      for (const auto& [k, child] : m) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        QuoteJSON(k, out);
        out += opts.indent == 0 ? ":" : ": ";
        if (Error err = WriteJSON(child, opts, depth + 1, out)) return err;
      }
      newline(depth);
      out += '}';
      return {};
    }
    default: break;
  }
  if (v.IsSigned()) {
    out += fmt::format("{}", v.AsInt());
  } else if (v.IsUnsigned()) {
    out += fmt::format("{}", v.AsUint());
  } else if (v.IsFloat()) {
    double d = v.AsFloat();
    if (!std::isfinite(d)) {
      std::string text = std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
      if (!opts.non_finite_as_text) return Errorf("json: unsupported value: {}", text);
      QuoteJSON(text, out);
    } else {
      out += fmt::format("{}", d);
    }
  } else if (v.kind() == Plain::Kind::Bytes) {
    const Plain::Bytes& b = v.AsBytes();
    QuoteJSON(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), out);
  } else {
    QuoteJSON(v.TypeName(), out);
  }
  return {};
}

// A text is written plain when the YAML reader gives back exactly that text.
bool PlainSafe(const std::string& s) {
  if (s.empty() || s.find('\n') != std::string::npos || s.front() == ' ' || s.back() == ' ') return false;
  Result<cfgmap::Value> v = cfgmap::ParseYAML(s);
  return v.ok() && v->IsString() && v->scalar().AsString() == s;
}

void YAMLText(const std::string& s, std::string& out) {
  if (PlainSafe(s)) {
    out += s;
  } else {
    QuoteJSON(s, out);
  }
}

std::string YAMLScalar(const Plain& v) {
  if (v.IsString()) {
    std::string out;
    YAMLText(v.AsString(), out);
    return out;
  }
  if (v.IsNull()) return "null";
  if (v.IsFloat()) {
    double d = v.AsFloat();
    if (std::isnan(d)) return ".nan";
    if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  }
  if (v.IsMap()) return "{}";
  if (v.IsList()) return "[]";
  Result<std::string> j = EncodeJSON(v);
  return j.ok() ? *j : std::string();
}

bool IsBlock(const Plain& v) { return (v.IsMap() && !v.AsMap().empty()) || (v.IsList() && !v.AsList().empty()); }

void WriteYAML(const Plain& v, int indent, std::string& out);

// Writes the entries of a non-empty block at indent; the first line's
// indentation is already written when `inline_first` is set.
void WriteYAMLBlock(const Plain& v, int indent, bool inline_first, std::string& out) {
  bool first = true;
  auto pad = [&] {
    if (!(first && inline_first)) out.append(static_cast<size_t>(indent), ' ');
    first = false;
  };
  if (v.IsMap()) {
    for (const auto& [k, child] : v.AsMap()) {
      pad();
      YAMLText(k, out);
      out += ':';
      if (IsBlock(child)) {
        out += '\n';
        WriteYAMLBlock(child, indent + 4, false, out);
      } else {
        out += ' ';
        out += YAMLScalar(child);
        out += '\n';
      }
    }
    return;
  }
  for (const Plain& child : v.AsList()) {
    pad();
    out += "- ";
    if (IsBlock(child)) {
      WriteYAMLBlock(child, indent + 2, true, out);
    } else {
      out += YAMLScalar(child);
      out += '\n';
    }
  }
}

void WriteYAML(const Plain& v, int indent, std::string& out) {
  if (IsBlock(v)) {
    WriteYAMLBlock(v, indent, false, out);
  } else {
    out += YAMLScalar(v);
    out += '\n';
  }
}

}  // namespace

Result<std::string> EncodeJSON(const Plain& value, const JSONOptions& opts) {
  std::string out;
  if (Error err = WriteJSON(value, opts, 0, out)) return err;
  return out;
}

std::string EncodeYAML(const Plain& value) {
  std::string out;
  WriteYAML(value, 0, out);
  return out;
}

}  // namespace quarnel::tessark
