// Test helpers of the OTLP codec: random OTLP messages built with libprotobuf
// reflection, other legal encodings of the same message, encoded bytes as
// text and back, and an allocation counter.
#pragma once

#include <google/protobuf/message.h>

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace quarnel::tdata::otlp::testing {

using google::protobuf::Message;

// Encoded bytes as a text, to compare with libprotobuf's serializations.
inline std::string AsString(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }
// A text's bytes, as the decoders read them.
inline std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Fills `m` with random content: every field kind, one-ofs, unknown enum
// values, identifiers of their proper length, texts with quotes, escapes and
// multi-byte characters. Nested AnyValue lists and maps stop at `max_depth`.
// No NaN (message comparison would see NaN != NaN).
void FillRandom(Message* m, std::mt19937_64& rng, int max_depth = 6);

// Clears embedded messages that are set but empty (outside one-ofs): our
// records hold them inline, and the encoder leaves an empty one out. The
// profiles request's dictionary, which the encoder always writes, is set.
// A summary point's sum of -0.0 becomes +0.0: the encoder leaves out both,
// where libprotobuf writes -0.0.
void DropEmptyEmbedded(Message* m);

// Clears the identifier fields (trace_id, span_id, parent_span_id,
// profile_id), which OTLP/JSON writes in hex where libprotobuf uses base64.
void ClearIds(Message* m);

// Adds unknown fields of every wire type (varint, fixed32, fixed64, bytes,
// group) at random places of the tree.
void AddUnknownFields(Message* m, std::mt19937_64& rng);

struct AltEncoding {
  bool unpacked = false;      // repeated numbers one record per element
  bool reverse = false;       // fields in descending number order
  bool split_packed = false;  // packed numbers in two chunks
};
// The message in another legal wire form, written field by field with
// libprotobuf's wire-format primitives.
std::string SerializeAlt(const Message& m, const AltEncoding& how);

// Bytes requested from operator new on this thread since the last reset,
// and the number of requests.
struct AllocCounter {
  static void Reset();
  static size_t Bytes();
  static size_t Count();
};

}  // namespace quarnel::tdata::otlp::testing
