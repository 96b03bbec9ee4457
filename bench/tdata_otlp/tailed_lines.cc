/*
 * Builds benchmark text from integers alone, so the same argument gives the same bytes on each
 * run. A seed is mixed into raw bytes, the bytes become hexadecimal digits, and the digits are cut
 * into the 8-4-4-4-12 groups of a UUID. The log line seeds that UUID with its own index and
 * carries it as the request id. No state is kept between calls.
 */
#include "bench/tdata_otlp/tailed_lines.h"

#include <cstdio>

namespace quarnel::otlpbench {

std::string Id(int n, uint64_t seed) {
  std::string s(n, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
  for (int i = 0; i < n; ++i) {
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    s[i] = static_cast<char>(x >> 56);
  }
  return s;
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // Reading as unsigned char keeps bytes above 0x7f from giving a negative index; the byte 0xAF
  // becomes "af".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string Uuid(uint64_t seed) {
  std::string h = Hex(Id(16, seed));
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string TailedLine(int i) {
  static const char* const kLevels[] = {"INFO ", "INFO ", "INFO ", "DEBUG", "WARN "};
  static const char* const kFiller[] = {" cart=",     " region=eu-west-1", " cache=hit",
                                        " attempt=1", " tenant=acme",      " build=2.14.1"};
  char head[160];
  std::snprintf(head, sizeof head,
                "2024-05-01T12:%02d:%02d.%03dZ %s [http-nio-8080-exec-%d] c.e.checkout.OrderService : ", i / 600,
                i / 10 % 60, i * 37 % 1000, kLevels[i % 5], 1 + i % 16);
  std::string line = head;
  line += "order ord-" + std::to_string(100000 + i) + " placed by customer " + std::to_string(70000 + i * 13 % 5000) +
          " with " + std::to_string(1 + i % 4) + " items, total " + std::to_string(10 + i % 90) + "." +
          std::to_string(10 + i % 89) + " EUR, payment authorised in " + std::to_string(20 + i % 180) +
          " ms; request_id=" + Uuid(i);
  // For i = 10 the target is 280 + 70 % 41 = 309 bytes. Filler is appended until the line is at
  // least that long, then resize cuts the last piece to fit.
  size_t target = 280 + static_cast<size_t>(i * 7 % 41);
  for (int k = 0; line.size() < target; ++k) line += kFiller[(i + k) % 6];
  line.resize(target);
  return line;
}

}  // namespace quarnel::otlpbench
