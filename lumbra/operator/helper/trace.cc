/*
 * Fills an entry's trace id, span id, trace flags and scope name from its fields. The three trace
 * values are hex text that is decoded to raw bytes, each on its own, with failures gathered into
 * one error; the scope name is copied as it is. TraceParser::Validate, which NewTraceParser runs,
 * points unset sources at body fields named after the values, and Parse leaves a value empty when
 * it has no source.
 */
#include "lumbra/operator/helper/trace.h"

#include "internal/base/hex.h"
#include "internal/expr/value.h"
#include "lumbra/lumbraerrors/errors.h"
#include "lumbra/operator/helper/expr.h"

namespace quarnel::helper {

namespace {

// The decoder's text for a byte that is not a hex digit: U+007A 'z'.
Error InvalidByte(char c) {
  // char may be signed, so the byte goes through unsigned char to keep values from 0x80 up
  // positive; 0xE9 then prints as U+00E9.
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return Errorf("encoding/hex: invalid byte: U+{:04X} '{}'", u, c);
  return Errorf("encoding/hex: invalid byte: U+{:04X}", u);
}

Result<std::string> DecodeHex(std::string_view s) {
  std::string out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    int hi = HexDigitValue(s[i]);
    int lo = HexDigitValue(s[i + 1]);
    if (hi < 0) return InvalidByte(s[i]);
    if (lo < 0) return InvalidByte(s[i + 1]);
    out += static_cast<char>(hi * 16 + lo);
  }
  if (s.size() % 2 == 1) {
    // A bad last character is reported ahead of the odd length: abc gives the length error, while
    // abz names z.
    if (HexDigitValue(s.back()) < 0) return InvalidByte(s.back());
    return Error::New("encoding/hex: odd length hex string");
  }
  return out;
}

// The value in its default text form.
std::string TextOf(const entry::Value& v) {
  if (const std::string* s = v.AsString()) return *s;
  return expr::Format(ToExprValue(v));
}

// Fills gaps and leaves a configured source alone, so running it twice changes nothing.
void Default(std::optional<TraceParser::FieldConfig>& c, const char* key) {
  if (!c) c.emplace();
  if (!c->parse_from) c->parse_from = entry::NewBodyField({key});
}

}  // namespace

TraceParser NewTraceParser() {
  TraceParser p;
  (void)p.Validate();  // never fails
  return p;
}

Error TraceParser::Validate() {
  Default(trace_id, "trace_id");
  Default(span_id, "span_id");
  Default(trace_flags, "trace_flags");
  return {};
}

Error TraceParser::Parse(entry::Entry& e) const {
  Error err;
  auto one = [&](const std::optional<FieldConfig>& c, std::string entry::Entry::*dest, const char* name) {
    std::string bytes;
    if (c && c->parse_from) {
      if (const entry::Value* v = c->parse_from->Get(e)) {
        auto decoded = DecodeHex(TextOf(*v));
        if (decoded.ok()) {
          bytes = std::move(decoded).value();
        } else {
          std::string text = decoded.error().Message();
          // The first failure creates the error and later ones add their detail to it, so one bad
          // value does not stop the others.
          err = err ? lumbraerrors::WithDetails(err, {name, text})
                    : lumbraerrors::NewError("Error decoding traces for logs", "", {name, text});
        }
      }
    }
    // Reached after failures too: a missing field or a failed decode clears the old value.
    e.*dest = std::move(bytes);
  };
  one(trace_id, &entry::Entry::trace_id, "trace_id");
  one(span_id, &entry::Entry::span_id, "span_id");
  one(trace_flags, &entry::Entry::trace_flags, "trace_flags");
  return err;
}

Error ScopeNameParser::Parse(entry::Entry& e) const {
  entry::Value* v = parse_from.Get(e);
  if (v == nullptr) {
    return lumbraerrors::NewError("log entry does not have the expected parse_from field",
                                  "ensure that all entries forwarded to this parser contain the parse_from field",
                                  {"parse_from", parse_from.String()});
  }
  // Just a string sets scope_name; for another kind the entry keeps its old scope name and the
  // caller gets an error.
  if (const std::string* s = v->AsString()) {
    e.scope_name = *s;
    return {};
  }
  entry::Value copy = *v;
  if (Error err = parse_from.Set(e, std::move(copy)))
    return Errorf("parse_from field does not contain a string: {}", err);
  return lumbraerrors::NewError("parse_from field does not contain a string",
                                "ensure that all entries forwarded to this parser contain a string in the parse_from "
                                "field",
                                {"parse_from", parse_from.String()});
}

}  // namespace quarnel::helper
