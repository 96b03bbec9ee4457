#include "tdata/internal/arena.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <new>

#include "tdata/internal/pool.h"

namespace quarnel::tdata {

namespace {

// With the pooling gate on, a thread keeps up to kCachedChunks chunks that it
// released last, so the next tree it builds starts without allocating.
constexpr size_t kCachedChunks = 8;

struct ChunkCache {
  std::array<Chunk*, kCachedChunks> chunks{};
  size_t count = 0;
  ~ChunkCache() { Drain(); }
  void Drain() {
    for (size_t i = 0; i < count; ++i) ::operator delete(chunks[i]);
    count = 0;
  }
};

ChunkCache& Cache() {
  thread_local ChunkCache cache;
  return cache;
}

}  // namespace

Chunk* Chunk::Make(size_t size) {
  if (PoolingEnabled()) {
    ChunkCache& cache = Cache();
    for (size_t i = cache.count; i-- > 0;) {
      Chunk* c = cache.chunks[i];
      if (c->size_ >= size) {
        cache.chunks[i] = cache.chunks[--cache.count];
        c->refs_.store(1, std::memory_order_relaxed);
        return c;
      }
    }
  }
  // Through operator new, like every other allocation of the tree, so that
  // allocation counts see chunks too.
  void* mem = ::operator new(sizeof(Chunk) + size);
  return new (mem) Chunk(size);
}

Chunk* Chunk::CopyOf(std::span<const uint8_t> bytes) {
  Chunk* c = Make(bytes.empty() ? 1 : bytes.size());
  if (!bytes.empty()) std::memcpy(c->Data(), bytes.data(), bytes.size());
  return c;
}

void Chunk::Unref() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) Release(this);
}

void Chunk::Release(Chunk* c) {
  if (c->size_ <= Arena::kMaxChunk && PoolingEnabled()) {
    ChunkCache& cache = Cache();
    if (cache.count == kCachedChunks) {
      // Keep the larger ones: evict the smallest if the new one is bigger.
      size_t smallest = 0;
      for (size_t i = 1; i < cache.count; ++i) {
        if (cache.chunks[i]->size_ < cache.chunks[smallest]->size_) smallest = i;
      }
      if (cache.chunks[smallest]->size_ < c->size_) std::swap(cache.chunks[smallest], c);
      ::operator delete(c);
      return;
    }
    cache.chunks[cache.count++] = c;
    return;
  }
  ::operator delete(c);
}

size_t CachedChunkCount() { return Cache().count; }
void DrainChunkCache() { Cache().Drain(); }

size_t Arena::ClassOf(size_t n) {
  if (n <= 128) return n == 0 ? 0 : (n - 1) / 8;
  // n in (2^p, 2^(p+1)]: four classes of 2^(p-2) bytes each.
  const size_t p = std::bit_width(n - 1) - 1;
  const size_t step = size_t{1} << (p - 2);
  const size_t within = (n - (size_t{1} << p) + step - 1) / step - 1;
  return 16 + (p - 7) * 4 + within;
}

size_t Arena::ClassSize(size_t cls) {
  if (cls < 16) return (cls + 1) * 8;
  const size_t k = cls - 16;
  const size_t p = 7 + k / 4;
  return (size_t{1} << p) + (k % 4 + 1) * (size_t{1} << (p - 2));
}

void* Arena::AllocateSlow(size_t n) {
  if (n == 0) return nullptr;
  const size_t cls = ClassOf(n);
  const size_t size = ClassSize(cls);
  if (FreeBlock* b = free_[cls]) {
    in_use_ += size;
    free_[cls] = b->next;
    return b;
  }
  void* p = Bump(size);  // may throw (a growth observer): nothing counted yet
  in_use_ += size;
  return p;
}

void Arena::Free(void* p, size_t n) {
  if (p == nullptr || n == 0) return;
  const size_t cls = ClassOf(n);
  in_use_ -= ClassSize(cls);
  auto* b = static_cast<FreeBlock*>(p);
  b->next = free_[cls];
  free_[cls] = b;
}

void* Arena::Reallocate(void* p, size_t old_n, size_t new_n) {
  if (p != nullptr && old_n != 0 && new_n != 0 && ClassOf(old_n) == ClassOf(new_n)) return p;
  void* q = Allocate(new_n);
  if (p != nullptr && q != nullptr) std::memcpy(q, p, old_n < new_n ? old_n : new_n);
  Free(p, old_n);
  return q;
}

std::string_view Arena::CopyText(std::string_view s) {
  if (s.empty()) return {};
  char* p = static_cast<char*>(Allocate(s.size()));
  std::memcpy(p, s.data(), s.size());
  return {p, s.size()};
}

void* Arena::Bump(size_t size) {
  if (static_cast<size_t>(end_ - cur_) < size) {
    // A block larger than the chunk to come gets a chunk of its own, and the
    // current chunk stays the one to bump from.
    if (size > next_chunk_ / 2) {
      if (observer_ != nullptr) observer_->OnGrow(size);
      Chunk* c = Chunk::Make(size);
      AddChunk(c);
      reserved_ += c->Size();
      return c->Data();
    }
    if (observer_ != nullptr) observer_->OnGrow(next_chunk_);
    Chunk* c = Chunk::Make(next_chunk_);
    AddChunk(c);
    reserved_ += c->Size();
    cur_ = c->Data();
    end_ = cur_ + c->Size();
    if (next_chunk_ < kMaxChunk) next_chunk_ *= 2;
  }
  void* p = cur_;
  cur_ += size;
  return p;
}

void Arena::AddChunk(Chunk* c) {
  if (chunks_.capacity() == 0) chunks_.reserve(8);
  chunks_.push_back(c);
}

void Arena::Hold(Chunk* c) {
  c->Ref();
  AddChunk(c);
}

void Arena::StartIn(Chunk* c) {
  if (observer_ != nullptr) observer_->OnGrow(c->Size());
  Hold(c);
  reserved_ += c->Size();
  cur_ = c->Data();
  end_ = cur_ + c->Size();
  while (next_chunk_ < kMaxChunk && next_chunk_ < c->Size()) next_chunk_ *= 2;
}

void Arena::Adopt(const Arena& other) {
  if (&other == this) return;
  if (other.heap_blocks_) heap_blocks_ = true;
  // A tree that takes records from the same source again holds each chunk once.
  for (Chunk* c : other.chunks_) {
    if (std::find(chunks_.begin(), chunks_.end(), c) == chunks_.end()) Hold(c);
  }
}

void Arena::Clear() {
  for (Chunk* c : chunks_) c->Unref();
  chunks_.clear();
  cur_ = end_ = nullptr;
  next_chunk_ = kFirstChunk;
  reserved_ = 0;
  in_use_ = 0;
  free_.fill(nullptr);
}

}  // namespace quarnel::tdata
