// Giving the allocator's freed pages back to the system after the process
// let go of a large amount at once (a request of megabytes decoded and
// refused, or encoded and its records dropped).
//
// jemalloc keeps freed pages of each arena for later allocations of that
// arena and returns them only over its decay time, and only while the
// arena is in use: a thread that decoded or encoded one large request and
// then waits (an HTTP worker, an exporter's consumer stuck on a peer that
// never answers) keeps that request's pages resident for good, one
// request's worth per thread. Purging every arena after such a release
// keeps the resident size near what is live.
//
//   FreedMemory::AfterRelease(body_bytes);  // at the end of the request
#pragma once

#include <cstddef>

namespace quarnel {

class FreedMemory {
 public:
  // What counts as a large release: requests smaller than this go through
  // the allocator's caches untouched.
  static constexpr size_t kLargeRelease = size_t{4} << 20;

  // Purges the unused pages of every jemalloc arena; does nothing in a
  // process without jemalloc.
  static void Return();
  // Return() when `bytes` (the size of what was let go, or of the request
  // it came from) is at least kLargeRelease.
  static void AfterRelease(size_t bytes) {
    if (bytes >= kLargeRelease) Return();
  }
};

}  // namespace quarnel
