// RFC 4648 base64 with the standard alphabet: the padded encoding, and one
// decoder whose rules each format sets (which alphabets, whether padding
// may be left out, whether the unused bits of the last symbol must be 0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel {

std::string Base64Encode(const uint8_t* data, size_t n);
std::string Base64Encode(std::string_view bytes);

struct Base64Rules {
  // Also take "-" and "_" for 62 and 63 (the URL alphabet), mixed freely
  // with the standard one.
  bool url_alphabet_too = false;
  // Take text without its padding. Padding that is there must still end a
  // whole group of four, with at most two "=".
  bool padding_optional = false;
  // Refuse a last symbol whose bits past the final byte are not 0 (so each
  // byte string has one encoding).
  bool canonical = false;
};

// The bytes of text; nullopt for a symbol out of the alphabets, "=" other
// than at the end of the last group of four, a lone symbol in the last
// group, or what the rules refuse.
std::optional<std::string> Base64Decode(std::string_view text, Base64Rules rules = {});
// The same into out (its old contents replaced); false where the above
// gives nullopt.
bool Base64Decode(std::string_view text, Base64Rules rules, std::vector<uint8_t>& out);

}  // namespace quarnel
