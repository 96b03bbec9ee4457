// An indexed set of readers or records, looked up by fingerprint: exact
// match, or the longest stored fingerprint that the given one starts with.
// Elements are owned (unique pointers); a match removes and returns one.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "lumbra/fileconsumer/internal/fingerprint/fingerprint.h"

namespace quarnel::fileconsumer::fileset {

// T answers GetFingerprint(); elements are held as unique_ptr<T>.
template <typename T>
class Fileset {
 public:
  using Ptr = std::unique_ptr<T>;

  explicit Fileset(size_t capacity = 0) {
    readers_.reserve(capacity);
    positions_.reserve(capacity);
  }

  size_t Len() const { return readers_.size(); }
  std::vector<Ptr>& Get() { return readers_; }
  const std::vector<Ptr>& Get() const { return readers_; }

  // The empty position is added first because Index writes positions_[i] without growing the
  // vector.
  void Add(Ptr e) {
    readers_.push_back(std::move(e));
    positions_.push_back({});
    Index(readers_.size() - 1);
  }

  Result<Ptr> Pop() {
    if (readers_.empty()) return Error::New("pop() on empty Fileset");
    return RemoveIndex(readers_.size() - 1);
  }

  // Gives null for an index out of range. The last element takes the freed place, so indexes a
  // caller holds can change meaning.
  Ptr RemoveAt(size_t i) {
    if (i >= readers_.size()) return nullptr;
    return RemoveIndex(i);
  }

  void Reset() {
    readers_.clear();
    positions_.clear();
    buckets_.clear();
    lengths_.clear();
  }

  // Needed when fingerprints change while their elements are in the set, as the buckets keep the
  // text seen at indexing time. positions_ must still have one entry per reader.
  void Reindex() {
    buckets_.clear();
    lengths_.clear();
    for (size_t i = 0; i < readers_.size(); ++i) Index(i);
  }

  // The bucket narrows the search by stored text, and the element's current fingerprint is
  // compared again, since it may have changed after indexing.
  Ptr MatchEqual(const fingerprint::FingerprintPtr& fp) {
    if (!fp || fp->Len() == 0) return nullptr;
    auto lit = buckets_.find(fp->Len());
    if (lit == buckets_.end()) return nullptr;
    auto bit = lit->second.find(fp->Key());
    if (bit == lit->second.end()) return nullptr;
    std::vector<size_t>& idx = bit->second;
    for (size_t k = idx.size(); k-- > 0;) {
      const auto& got = readers_[idx[k]]->GetFingerprint();
      if (got && got->Equal(*fp)) return RemoveIndex(idx[k]);
    }
    return nullptr;
  }

  Ptr MatchStartsWith(const fingerprint::FingerprintPtr& fp) {
    if (!fp || fp->Len() == 0) return nullptr;
    const std::string& key = fp->Key();
    // With "ab" and "abcd" stored, a lookup of "abcdef" tries length 4 first and takes "abcd".
    for (size_t len : lengths_) {  // longest first
      if (len > key.size()) continue;
      auto& by_text = buckets_[len];
      auto bit = by_text.find(key.substr(0, len));
      if (bit == by_text.end()) continue;
      std::vector<size_t>& idx = bit->second;
      for (size_t k = idx.size(); k-- > 0;) {
        const auto& got = readers_[idx[k]]->GetFingerprint();
        // Returns at once, because RemoveIndex alters the bucket being walked.
        if (got && fp->StartsWith(*got)) return RemoveIndex(idx[k]);
      }
    }
    return nullptr;
  }

 private:
  // Where an element sits in its bucket; a null bucket marks one without a usable fingerprint,
  // which lookups cannot find.
  struct Pos {
    std::vector<size_t>* bucket = nullptr;
    size_t idx = 0;
  };

  void Index(size_t i) {
    const auto& fp = readers_[i]->GetFingerprint();
    if (!fp || fp->Len() == 0) {
      positions_[i] = {};
      return;
    }
    auto [lit, fresh] = buckets_.try_emplace(fp->Len());
    if (fresh) {
      lengths_.push_back(fp->Len());
      std::sort(lengths_.begin(), lengths_.end(), std::greater<>());
    }
    std::vector<size_t>& bucket = lit->second[fp->Key()];
    bucket.push_back(i);
    positions_[i] = {&bucket, bucket.size() - 1};
  }

  // Removes without shifting: the last entry fills the gap in the bucket, then the last reader
  // fills the gap in readers_. The bucket comes from positions_, so this works even if the
  // fingerprint has changed.
  Ptr RemoveIndex(size_t i) {
    Pos p = positions_[i];
    if (p.bucket != nullptr) {
      std::vector<size_t>& b = *p.bucket;
      size_t moved = b.back();
      b[p.idx] = moved;
      b.pop_back();
      // Must precede the copy of positions_[last] below, as the moved entry may belong to that
      // last reader.
      if (moved != i) positions_[moved].idx = p.idx;
    }
    size_t last = readers_.size() - 1;
    Ptr out = std::move(readers_[i]);
    if (i != last) {
      readers_[i] = std::move(readers_[last]);
      positions_[i] = positions_[last];
      // The relocated reader's bucket entry still holds its old index. Removing 0 from three
      // readers puts reader 2 at 0, so its entry changes from 2 to 0.
      if (positions_[i].bucket != nullptr) (*positions_[i].bucket)[positions_[i].idx] = i;
    }
    readers_.pop_back();
    positions_.pop_back();
    return out;
  }

  std::vector<Ptr> readers_;
  std::vector<Pos> positions_;
  // Length → text → element indices. Node-based maps keep bucket addresses
  // stable while others are added.
  std::unordered_map<size_t, std::unordered_map<std::string, std::vector<size_t>>> buckets_;
  std::vector<size_t> lengths_;  // longest first
};

}  // namespace quarnel::fileconsumer::fileset
