// The bound on the size of the values statements make.
//
// A statement can make a value far larger than what it read (a text joined
// with itself again and again), so every value a path is set to, and the
// values the fast-growing functions build, are measured against a limit the
// caller puts into the request's context; past it the statement fails with
// "value of N bytes exceeds the limit of M bytes set by <setting>" and the
// statement's error mode decides what follows. Without a limit in the
// context the default one applies.
//
//   Context run = WithValueLimit(ctx, {.bytes = cfg.max_value_size, .setting = "max_value_size"});
//   if (Error err = CheckValueSize(ctx, v)) return err;
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarnel::tsl {

class Val;

inline constexpr int64_t kDefaultMaxValueSize = int64_t{64} << 20;  // 64 MiB

struct ValueLimit {
  int64_t bytes = kDefaultMaxValueSize;
  // What sets the limit, as messages name it (static text; empty: the
  // default limit).
  std::string_view setting{};
};

// The context with `limit` for the statements run under it.
Context WithValueLimit(const Context& ctx, ValueLimit limit);
// The limit a context carries, else the default one.
ValueLimit ValueLimitOf(const Context& ctx);

// The size of a value as the limit counts it: texts and bytes by their
// length, every other scalar as 8 bytes, a map or list as the sum of its
// keys and elements and 8 bytes per entry. Counting stops once past `stop`.
int64_t ValueSize(const Val& v, int64_t stop);

// The error of a value of `n` bytes past the context's limit; none within it.
Error CheckValueSize(const Context& ctx, int64_t n);
Error CheckValueSize(const Context& ctx, const Val& v);

}  // namespace quarnel::tsl
