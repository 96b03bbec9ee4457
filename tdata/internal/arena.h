// Memory for one telemetry tree: bump allocation in refcounted chunks, with
// size-class free lists so that memory a tree gives back is used again.
//
// A Chunk is a refcounted block. An Arena allocates from the chunks it made
// and keeps references on chunks it only holds: a received buffer that texts
// point into, or the chunks of another arena it adopted. Dropping the arena
// drops its references; the memory goes when the last holder does.
//
// Freed blocks go to the free list of their size class (8-byte classes up to
// 128 bytes, then four classes per power of two); an allocation takes from
// its class's list before it bumps. A tree rewritten many times in place
// therefore reserves no more than its largest live size per class plus one
// chunk, however many times it is changed.
//
// Not thread-safe: an arena belongs to one tree, which one thread changes at
// a time. Chunk references are atomic, so chunks may be shared across trees
// owned by different threads.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace quarnel::tdata {

class Chunk {
 public:
  // A chunk of at least `size` usable bytes with one reference. With the
  // pooling gate on, it may come from the calling thread's chunk cache.
  static Chunk* Make(size_t size);
  // A chunk holding a copy of `bytes` (at least one byte of room).
  static Chunk* CopyOf(std::span<const uint8_t> bytes);

  uint8_t* Data() { return reinterpret_cast<uint8_t*>(this + 1); }
  size_t Size() const { return size_; }

  void Ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
  // Drops one reference; the last one frees the chunk (or caches it).
  void Unref();
  // Whether the caller's reference is the only one: no tree and no other
  // holder refers to the chunk, and none can until the caller hands it out.
  // What the last other holder wrote is visible to the caller.
  bool Unique() const { return refs_.load(std::memory_order_acquire) == 1; }

  Chunk(const Chunk&) = delete;
  Chunk& operator=(const Chunk&) = delete;

 private:
  explicit Chunk(size_t size) : size_(size) {}
  ~Chunk() = default;
  static void Release(Chunk* c);

  std::atomic<int32_t> refs_{1};
  size_t size_;
};

// Chunks idle in the calling thread's cache (pooling gate on); for tests.
size_t CachedChunkCount();
// Frees the calling thread's cached chunks.
void DrainChunkCache();

// Told by an arena before it takes memory for a chunk of its own: work run
// under a memory budget counts what it takes, and may throw to abandon the
// work (the arena is left as it was).
class ArenaGrowthObserver {
 public:
  virtual void OnGrow(size_t bytes) = 0;

 protected:
  ~ArenaGrowthObserver() = default;
};

class Arena {
 public:
  static constexpr size_t kAlign = 8;
  static constexpr size_t kFirstChunk = 4096;
  static constexpr size_t kMaxChunk = size_t{1} << 20;

  Arena() = default;
  ~Arena() { Clear(); }
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // n bytes aligned to 8, uninitialised. n == 0 gives nullptr. Blocks of
  // the 8-byte classes are served here when their free list or the current
  // chunk has room (the decoders allocate mostly those).
  [[gnu::always_inline]] void* Allocate(size_t n) {
    if (n - 1 < kSmall) {
      const size_t cls = (n - 1) / 8;
      const size_t size = (cls + 1) * 8;
      if (FreeBlock* b = free_[cls]) {
        in_use_ += size;
        free_[cls] = b->next;
        return b;
      }
      if (static_cast<size_t>(end_ - cur_) >= size) {
        in_use_ += size;
        void* p = cur_;
        cur_ += size;
        return p;
      }
    }
    return AllocateSlow(n);
  }
  // Gives back a block from Allocate (or Reallocate) with the size it was
  // asked with; it serves a later allocation of the same size class.
  void Free(void* p, size_t n);
  // Grows or shrinks a block, keeping the first min(old_n, new_n) bytes.
  void* Reallocate(void* p, size_t old_n, size_t new_n);

  // A copy of `s` in this arena (empty: a view of nothing).
  std::string_view CopyText(std::string_view s);

  // Keeps `c` alive as long as this arena (takes a new reference).
  void Hold(Chunk* c);
  // Takes references on every chunk of `other`, so blocks allocated there
  // may be used by this arena's tree, and its heap mark; `other` is left as
  // it was.
  void Adopt(const Arena& other);

  // Bumps from `c` from now on (taking a new reference), as from a chunk it
  // had just made; the chunks it makes later are at least as large (up to
  // kMaxChunk). For memory an earlier tree is done with: a chunk no one else
  // refers to (Chunk::Unique), whose content is of no matter.
  void StartIn(Chunk* c);

  // Drops every chunk reference and forgets the free lists (the heap mark
  // stays).
  void Clear();

  // The heap mark: records of this arena's tree may own heap blocks (texts,
  // list storage or records written without the arena). Without it the
  // tree's teardown visits no record: their blocks go with the chunks. Code
  // that writes into a tree's records without the tree's arena marks it
  // first.
  void NoteHeapBlocks() { heap_blocks_ = true; }
  bool MayHoldHeapBlocks() const { return heap_blocks_; }

  // The observer of the chunks made from now on; null for none.
  void SetGrowthObserver(ArenaGrowthObserver* o) { observer_ = o; }

  // Bytes in the chunks this arena allocated from (not the held ones).
  size_t BytesReserved() const { return reserved_; }
  // Bytes in blocks handed out and not given back (rounded to the classes).
  size_t BytesInUse() const { return in_use_; }
  // Bytes of its chunks used so far: BytesReserved less the room left in
  // the chunk it bumps from (what a tree of the same shape would need).
  size_t BytesBumped() const { return reserved_ - static_cast<size_t>(end_ - cur_); }

  // The size class of an n-byte block, and the size every block of it has.
  static size_t ClassOf(size_t n);
  static size_t ClassSize(size_t cls);
  // ClassSize(ClassOf(n)): what an n-byte block really spans; the 8-byte
  // classes without a call (a constant for a record's size).
  static size_t BlockSize(size_t n) { return n - 1 < kSmall ? (n + 7) / 8 * 8 : ClassSize(ClassOf(n)); }

 private:
  static constexpr size_t kClasses = 16 + 4 * 57;
  struct FreeBlock {
    FreeBlock* next;
  };

  static constexpr size_t kSmall = 128;  // the 8-byte classes: 1..128 bytes

  void* AllocateSlow(size_t n);
  void* Bump(size_t n);
  void AddChunk(Chunk* c);

  uint8_t* cur_ = nullptr;
  uint8_t* end_ = nullptr;
  size_t next_chunk_ = kFirstChunk;
  size_t reserved_ = 0;
  size_t in_use_ = 0;
  bool heap_blocks_ = false;
  ArenaGrowthObserver* observer_ = nullptr;
  std::array<FreeBlock*, kClasses> free_{};
  std::vector<Chunk*> chunks_;
};

}  // namespace quarnel::tdata
