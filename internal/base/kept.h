// What is kept between requests: a parser or buffer that each thread (or a
// decoder used again) holds for its next document, its room reused from one
// to the next, with the room it keeps bounded.
//
// A simdjson parser sized for a document holds its tape, structural indexes
// and string buffer, about 14 bytes per byte of the largest document it
// read, and never shrinks; a buffer keeps its capacity. Kept as they are, a
// thread that read one large request (an HTTP handler, a scraper) holds that
// much for good, mostly never touched, and the memory limiter, which counts
// allocated bytes, sees it as heap in use. Here, once a use ends, a value
// whose room is past kKeptCapacity is replaced by a fresh one: small
// documents keep their parser from one to the next, a large one pays for
// its own room and gives it back. Pools of records (the log entries) hand
// back their values by the same rule (GiveBackRoom).
//
//   thread_local Kept<simdjson::dom::parser> kept;  // or a member
//   auto parser = kept.Take();  // the room is checked when `parser` ends
//   parser->parse(...)          // and what the document holds used in its scope
#pragma once

#include <cstddef>
#include <utility>

namespace quarnel {

// The most room a thread keeps between two uses: the capacity of a parser
// (the bytes of document it is sized for, so about 1.8 MiB held) or the
// bytes of a buffer.
inline constexpr size_t kKeptCapacity = size_t{128} << 10;

// The most an encoder keeps of its last output buffer, which holds its bytes
// and nothing more: about what a parser kept at kKeptCapacity holds. (At
// kKeptCapacity, an encoding of 512 log records, about 150 KB, took 4.5
// times as long: each one in a buffer of its own.)
inline constexpr size_t kKeptBufferBytes = size_t{1} << 20;

// The room a kept value holds, in the unit of kKeptCapacity: its own
// KeptRoom() when it has one (a record of several kept things, which may
// stop counting once past kKeptCapacity), the bytes of a container's
// capacity, or a parser's capacity.
template <class T>
size_t KeptRoom(const T& v) {
  if constexpr (requires { v.KeptRoom(); }) {
    return v.KeptRoom();
  } else if constexpr (requires { typename T::value_type; }) {
    return v.capacity() * sizeof(typename T::value_type);
  } else {
    return v.capacity();
  }
}

// The rule of a kept value, for a value handed back for a later use: one
// whose room is past kKeptCapacity is replaced by a default-made one, so the
// room goes and the value stays. Kept applies it when a use ends; a pool or
// free list applies it to each value given back to it (an entry whose line
// was a megabyte goes in without the megabyte).
template <class T>
void GiveBackRoom(T& value) {
  if (KeptRoom(value) <= kKeptCapacity) return;
  // Moved out and dropped: a string assigned an empty one keeps its room.
  T dropped = std::move(value);
  value = T();
}

// A value kept for its next use: thread_local, or a member of an object
// that is used again (one use at a time).
template <class T>
class Kept {
 public:
  // One use of the kept value. Uses may nest (they share the value); when
  // the outermost ends and the value's room is past kKeptCapacity, the
  // value is replaced by a default-made one.
  class Use {
   public:
    explicit Use(Kept& kept) : kept_(&kept) { ++kept_->uses_; }
    ~Use() {
      if (--kept_->uses_ == 0) GiveBackRoom(kept_->value_);
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    T& operator*() const { return kept_->value_; }
    T* operator->() const { return &kept_->value_; }

   private:
    Kept* kept_;
  };

  [[nodiscard]] Use Take() { return Use(*this); }

  // The value as it stands between uses, for tests.
  const T& Peek() const { return value_; }

 private:
  T value_ = T();
  int uses_ = 0;
};

}  // namespace quarnel
