/*
 * Turns a checkpoint into its stored JSON text and back. ParseCheckpoint walks the object's fields
 * once and takes the known keys in whichever order they come; other keys are skipped, and a known
 * key with a value of the wrong type fails the whole parse. FormatCheckpoint writes only the newer
 * key for the sequence number.
 */
#include "receiver/azureeventhubreceiver/internal/checkpoint.h"

#include <simdjson.h>

#include <optional>

#include "internal/base/kept.h"

namespace quarnel::azureeventhubreceiver {

Result<Checkpoint> ParseCheckpoint(std::string_view json) {
  namespace od = simdjson::ondemand;
  thread_local Kept<od::parser> kept;
  auto parser = kept.Take();
  // simdjson may read past the end of its input, so the text is copied into a buffer with padding.
  simdjson::padded_string padded(json);
  od::document doc;
  Checkpoint c;
  std::optional<int64_t> seq, old_seq;
  auto fail = [](simdjson::error_code code) { return Errorf("checkpoint: {}", simdjson::error_message(code)); };
  if (auto err = parser->iterate(padded).get(doc)) return fail(err);
  od::object obj;
  if (auto err = doc.get_object().get(obj)) return fail(err);
  for (auto field : obj) {
    std::string_view key;
    if (auto err = field.unescaped_key().get(key)) return fail(err);
    od::value v;
    if (auto err = field.value().get(v)) return fail(err);
    if (key == "offset") {
      std::string_view s;
      if (auto err = v.get_string().get(s)) return fail(err);
      c.offset = s;
    } else if (key == "sequenceNumber" || key == "seqNumber") {
      int64_t n = 0;
      if (auto err = v.get_int64().get(n)) return fail(err);
      (key == "seqNumber" ? old_seq : seq) = n;
    }
  }
  // With neither key the number is 0, not the struct's -1; {"seqNumber":5,"sequenceNumber":9}
  // gives 5 in either order.
  c.sequence_number = old_seq ? *old_seq : seq.value_or(0);
  return c;
}

namespace {

// A JSON string literal: quote, backslash and control characters escaped.
void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      out.append("\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

}  // namespace

std::string FormatCheckpoint(const Checkpoint& c) {
  std::string out = "{\"offset\":";
  AppendJsonString(out, c.offset);
  out += ",\"sequenceNumber\":" + std::to_string(c.sequence_number) + "}";
  return out;
}

}  // namespace quarnel::azureeventhubreceiver
