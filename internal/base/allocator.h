// The process's allocator as the agent sees it: jemalloc when the agent
// links it (reached through weak references, so that a process without it
// links and runs), glibc's malloc otherwise. One place for its figures and
// for giving freed pages back.
//
// jemalloc keeps freed pages of each arena for later allocations of that
// arena and returns them only over its decay time, and only while the
// arena is in use: a thread that decoded or encoded one large request and
// then waits (an HTTP worker, an exporter's consumer stuck on a peer that
// never answers) keeps that request's pages resident for good, one
// request's worth per thread. Purging every arena after such a release
// keeps the resident size near what is live.
//
// A purge also takes the freed pages a busy stream is about to reuse: the
// next batch is then built in fresh pages, a page fault each (on one core
// jemalloc has a single arena, so purging only the calling thread's arena
// is the same purge). Callers purge only after a large request let go on
// their own thread: the exporter not after a request whose encoding, made
// on the sending thread, is sent as it is. Measured on the regex log path
// without compression (2027-01-01, bench/logpaths/README.md): 0.53-0.57 of
// RE2 alone's CPU with the purge, 0.65-0.72 without; peak RSS at the
// defaults, where the purge still runs, unchanged.
//
// Smaller releases are left to jemalloc's own decay, which the agent sets
// to a second (main/allocator_settings.cc) instead of its ten.
//
//   allocator::AfterRelease(body_bytes);  // at the end of a request
//   allocator::Figures f = allocator::Read();
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarnel::allocator {

// True when the process runs on jemalloc.
bool IsJemalloc();

struct Figures {
  int64_t in_use = 0;  // bytes in live allocations
  int64_t sys = 0;     // bytes obtained from the operating system
};
// A fresh snapshot: jemalloc's allocated and mapped bytes, else glibc's
// (main arena and mmapped chunks).
Figures Read();

// Gives the unused pages back to the system: every jemalloc arena purged,
// else malloc_trim.
void ReturnFreePages();

// What counts as a large release: requests smaller than this go through
// the allocator's caches untouched.
inline constexpr size_t kLargeRelease = size_t{4} << 20;

// ReturnFreePages() when `bytes` (the size of what was let go, or of the
// request it came from) is at least kLargeRelease.
inline void AfterRelease(size_t bytes) {
  if (bytes >= kLargeRelease) ReturnFreePages();
}

}  // namespace quarnel::allocator
