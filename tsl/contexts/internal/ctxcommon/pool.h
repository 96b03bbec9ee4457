// The pool of a context's records: the shared concurrency-safe object pool
// (internal/base/object_pool.h) making records with their default
// constructor and keeping at most a fixed number idle, so a burst of work
// leaves no unbounded memory behind.
#pragma once

#include <cstddef>
#include <memory>

#include "internal/base/object_pool.h"

namespace quarnel::tsl::ctxcommon {

template <class T>
class Pool : public ObjectPool<T> {
 public:
  static constexpr size_t kDefaultMaxIdle = 256;
  explicit Pool(size_t max_idle = kDefaultMaxIdle) : ObjectPool<T>([] { return std::make_unique<T>(); }, max_idle) {}
};

}  // namespace quarnel::tsl::ctxcommon
