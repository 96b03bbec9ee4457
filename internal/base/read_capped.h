// Reading a stream whole into a text, up to a cap, at no more memory than
// the cap at the peak:
//
//   std::string body;
//   Error err = ReadAllCapped(*resp.body, body, size_t{256} << 20);  // "read limit exceeded" past it
//   err = ReadPrefix(*resp.body, head, 4096);                         // the first 4 KiB, the rest unread
//
// Growing by doubling from any size, a buffer's last move copies nearly the
// cap into twice the room while the old one is still held: twice the cap at
// the peak for an answer refused. Here the room grows in steps of cap / 2^k
// (the first of at least 64 KiB), so the last step reaches the cap itself
// from half of it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/base/io.h"

namespace quarnel {

inline Error ReadAllCapped(Reader& src, std::string& out, size_t max) {
  out.clear();
  size_t step = max;  // rounded up, so that step * 2^k reaches max
  while (step / 2 >= (size_t{1} << 16)) step = (step + 1) / 2;
  uint8_t buf[65536];
  for (;;) {
    Result<size_t> n = src.Read(buf);
    if (!n.ok()) return n.error();
    if (*n == 0) return {};
    const size_t need = out.size() + *n;
    if (need > max) return Error::New("read limit exceeded");
    if (need > out.capacity()) {
      size_t room = step;
      while (room < need) room *= 2;
      out.reserve(std::min(room, max));
    }
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// Reads at most limit bytes of src into out (all of a shorter stream).
inline Error ReadPrefix(Reader& src, std::string& out, size_t limit) {
  out.clear();
  uint8_t buf[4096];
  while (out.size() < limit) {
    const size_t want = std::min(sizeof buf, limit - out.size());
    Result<size_t> n = src.Read(std::span<uint8_t>(buf, want));
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  return {};
}

}  // namespace quarnel
