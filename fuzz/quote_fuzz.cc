// Quoting must accept any bytes and produce text whose every byte is
// printable ASCII or part of valid UTF-8, starting and ending with a quote.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/plain.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string q = quarnel::Quote(in);
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') std::abort();
  for (unsigned char c : q) {
    if (c < 0x20 || c == 0x7f) std::abort();
  }
  std::string j;
  quarnel::AppendJsonString(j, in);
  for (unsigned char c : j) {
    if (c < 0x20) std::abort();
  }
  return 0;
}
