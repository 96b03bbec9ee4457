/*
 * Watches pods and the objects around them, and answers lookups from telemetry threads out of
 * in-memory maps. NewWatchClient picks the informers the rules need, Start registers handlers and
 * runs each informer on a task of its own, and the handlers build immutable records and swap them
 * in under m_. One pod is stored under each of its identifiers; entries of deleted or changed pods
 * wait in a queue until DeleteLoop removes them after a grace period. The compact text, attribute
 * and identifier types at the top keep those records small.
 */
#include "processor/k8sattributesprocessor/internal/kube/watch_client.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <unordered_set>

#include "internal/base/thread.h"

namespace quarnel::k8sattributesprocessor::kube {

using namespace std::chrono_literals;
using metadata::Event;
using metadata::Kind;

namespace {

// The twelve texts of an identifier, in order.
template <class F>
void ForEachText(const PodIdentifier& id, F&& f) {
  // Order matters: hashing, packing and comparison all take the texts by position, so from, name
  // and value must come in this sequence for each slot.
  for (const PodIdentifierAttribute& a : id.slots) {
    f(std::string_view(a.source.from));
    f(std::string_view(a.source.name));
    f(std::string_view(a.value));
  }
}

// The texts of association sources, each packed as one byte.
constexpr std::string_view kPackedSourceTexts[] = {
    "resource_attribute", "connection",         "k8s.pod.uid",  "k8s.pod.ip",
    "k8s.pod.name",       "k8s.namespace.name", "container.id", "host.name",
};
// The eight table texts take the codes 0xE0 to 0xE7. Plain lengths therefore fit in one byte only
// up to 0xDF, or 223.
constexpr unsigned kPackedTextCode = 0xE0;  // a length byte from here: a text of the table
constexpr unsigned kPackedLongText = 0xFF;  // four bytes of length follow

// The same texts from the packed form: a length byte (below 0xE0), a
// table text's byte, or 0xFF and four bytes of length; then the text.
// The texts left out at the end are handed on as empty ones.
template <class F>
void ForEachText(std::string_view packed, F&& f) {
  size_t i = 0;
  size_t texts = 0;
  while (i < packed.size()) {
    // The cast to unsigned char keeps bytes of 0x80 and above from turning into huge sizes through
    // sign extension.
    size_t n = static_cast<unsigned char>(packed[i++]);
    ++texts;
    if (n >= kPackedTextCode && n < kPackedLongText) {
      f(kPackedSourceTexts[n - kPackedTextCode]);
      continue;
    }
    if (n == kPackedLongText) {
      // Reads the length with its lowest byte first, as the PackedIdentifier constructor writes
      // it: 300 is stored as 2C 01 00 00.
      n = 0;
      for (int b = 0; b < 4; ++b) n |= static_cast<size_t>(static_cast<unsigned char>(packed[i++])) << (8 * b);
    }
    f(packed.substr(i, n));
    i += n;
  }
  // Pads to the full number of texts, so a packed identifier takes as many hash steps as the
  // unpacked one it came from. Without this the two hashes would differ and lookups would miss.
  for (; texts < 3 * kMaxSources; ++texts) f(std::string_view());
}

// Depends on order, so the same texts in other slots hash differently. Both overloads of
// PodKeyHash have to go through it.
size_t Mix(size_t h, std::string_view s) { return h * 1000003u ^ std::hash<std::string_view>()(s); }

}  // namespace

// The tag is the byte at the lowest address: the low byte of bits_.
static_assert(std::endian::native == std::endian::little);

namespace {

// A block of CompactText::Shared: its holders, length and bytes.
struct SharedTextBlock {
  // The header is followed directly by the text, so View starts at this + 1. A block is one
  // allocation, without a terminating zero.
  std::atomic<uint32_t> holders;
  uint32_t size;
  std::string_view View() const { return {reinterpret_cast<const char*>(this + 1), size}; }
};
static_assert(alignof(SharedTextBlock) <= 4);

// The shared blocks by their bytes. A holder's copy counts up without the
// lock (the count is not zero while it holds one); taking a block from the
// table and letting go of one are done under the lock, so that a block is
// never handed out while it is being freed.
struct SharedTextTable {
  // Both overloads hash the bytes and not the pointer, so Shared can look a text up before any
  // block exists for it.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
    size_t operator()(const SharedTextBlock* b) const noexcept { return (*this)(b->View()); }
  };
  // Two blocks with equal bytes count as the same element, which keeps the table to one block per
  // text.
  struct Equal {
    using is_transparent = void;
    static std::string_view V(std::string_view s) { return s; }
    static std::string_view V(const SharedTextBlock* b) { return b->View(); }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return V(a) == V(b);
    }
  };
  std::mutex mu;
  std::unordered_set<SharedTextBlock*, Hash, Equal> blocks;
};

SharedTextTable& SharedTexts() {
  static auto* table = new SharedTextTable();  // never destroyed: texts may outlive static destruction
  return *table;
}

// Valid only for bits whose two low bits are 10; clearing that tag gives back the block's address.
SharedTextBlock* SharedBlockOf(uint64_t bits) {
  return reinterpret_cast<SharedTextBlock*>(static_cast<uintptr_t>(bits & ~uint64_t{2}));
}

}  // namespace

// Picks the form by size, and the low bits of bits_ record which: all zero for empty, bit 0 for
// text stored inline, both low bits clear for a private block. Bit 1 alone marks a shared block,
// which only Shared creates.
CompactText::CompactText(std::string_view s) {
  if (s.empty()) return;
  if (s.size() <= 7) {
    // Of the word's eight bytes the lowest holds the tag and length, and seven are left for text.
    // "abc" gives 1 | (3 << 1) = 7 in the low byte and its letters in the next three.
    bits_ = 1u | (static_cast<uint64_t>(s.size()) << 1);
    std::memcpy(reinterpret_cast<char*>(&bits_) + 1, s.data(), s.size());
    return;
  }
  if (s.size() > UINT32_MAX) throw std::length_error("text too long");
  // A private block is a 4-byte length followed by the text. The length is written with memcpy,
  // and View reads it back the same way.
  auto* block = static_cast<char*>(::operator new(4 + s.size()));
  const auto n = static_cast<uint32_t>(s.size());
  std::memcpy(block, &n, 4);
  std::memcpy(block + 4, s.data(), s.size());
  bits_ = reinterpret_cast<uintptr_t>(block);
}

CompactText CompactText::Shared(std::string_view s) {
  // Short text fits in the word itself, so it needs neither the table nor its lock.
  if (s.size() <= 7) return CompactText(s);
  if (s.size() > UINT32_MAX) throw std::length_error("text too long");
  SharedTextTable& t = SharedTexts();
  CompactText out;
  // Held from the search to the insert, so two threads asking for the same new text cannot both
  // add a block.
  std::lock_guard lock(t.mu);
  if (auto it = t.blocks.find(s); it != t.blocks.end()) {
    (*it)->holders.fetch_add(1, std::memory_order_relaxed);
    // A block found in the table still has a holder: the last one removes it under this same lock.
    // Raising the count here therefore cannot revive a block that is being freed.
    out.bits_ = reinterpret_cast<uintptr_t>(*it) | 2u;
    return out;
  }
  void* mem = ::operator new(sizeof(SharedTextBlock) + s.size());
  // The count starts at 1 for the object being returned; the table's own pointer is not counted.
  auto* block = new (mem) SharedTextBlock{{1}, static_cast<uint32_t>(s.size())};
  std::memcpy(reinterpret_cast<char*>(block + 1), s.data(), s.size());
  t.blocks.insert(block);
  out.bits_ = reinterpret_cast<uintptr_t>(block) | 2u;
  return out;
}

// Shared text gains one holder and keeps its address; inline and private text is copied in full.
// The count can go up without the lock because `other` keeps the block alive meanwhile.
CompactText::CompactText(const CompactText& other) {
  if ((other.bits_ & 3u) == 2u) {
    SharedBlockOf(other.bits_)->holders.fetch_add(1, std::memory_order_relaxed);
    bits_ = other.bits_;
    return;
  }
  *this = CompactText(other.View());
}

CompactText& CompactText::operator=(const CompactText& other) {
  // The copy is made in a temporary first, so a failed allocation leaves the old text in place.
  if (this != &other) *this = CompactText(other);
  return *this;
}

CompactText& CompactText::operator=(CompactText&& other) noexcept {
  if (this != &other) {
    // Lets go of the old text before taking over the new bits. The source is set to zero, the
    // empty form, so its destructor frees nothing.
    this->~CompactText();
    bits_ = std::exchange(other.bits_, 0);
  }
  return *this;
}

CompactText::~CompactText() {
  // Empty and inline text own no memory.
  if (bits_ == 0 || (bits_ & 1u) != 0) return;
  if ((bits_ & 2u) == 0) {
    ::operator delete(reinterpret_cast<char*>(static_cast<uintptr_t>(bits_)));
    return;
  }
  SharedTextBlock* block = SharedBlockOf(bits_);
  SharedTextTable& t = SharedTexts();
  // Taken before the count goes down. Otherwise Shared could find the block between its count
  // reaching zero and its removal from the table.
  std::lock_guard lock(t.mu);
  if (block->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Has to come before the block is destroyed, because the table hashes and compares the block's
  // bytes to find it.
  t.blocks.erase(block);
  block->~SharedTextBlock();
  ::operator delete(block);
}

// For inline text the view points into this object, so it ends when the object is moved, assigned
// or destroyed. For the block forms it lasts as long as the block does.
std::string_view CompactText::View() const {
  if (bits_ == 0) return {};
  if ((bits_ & 1u) != 0) return {reinterpret_cast<const char*>(&bits_) + 1, static_cast<size_t>((bits_ >> 1) & 7u)};
  if ((bits_ & 2u) != 0) return SharedBlockOf(bits_)->View();
  const char* block = reinterpret_cast<const char*>(static_cast<uintptr_t>(bits_));
  uint32_t n = 0;
  std::memcpy(&n, block, 4);
  return {block + 4, n};
}

std::ostream& operator<<(std::ostream& os, const CompactText& t) { return os << t.View(); }

namespace {

// The keys the extraction sets: pods' attributes point into this table
// instead of holding copies.
constexpr std::string_view kPodAttributeKeys[] = {
    "k8s.pod.name",       "k8s.pod.uid",          "k8s.pod.ip",          "k8s.pod.start_time",  "k8s.pod.hostname",
    "k8s.namespace.name", "k8s.node.name",        "k8s.deployment.name", "k8s.deployment.uid",  "k8s.replicaset.name",
    "k8s.replicaset.uid", "k8s.statefulset.name", "k8s.statefulset.uid", "k8s.daemonset.name",  "k8s.daemonset.uid",
    "k8s.job.name",       "k8s.job.uid",          "k8s.cronjob.name",    "k8s.cronjob.uid",     "k8s.cluster.uid",
    "service.name",       "service.namespace",    "service.version",     "service.instance.id",
};
// Set in an entry's key_at when the rest is an index into the key table, and clear when it is an
// offset into the block.
constexpr uint32_t kKnownKeyBit = 0x80000000u;

// Gives -1 for a key outside the table, which Fill then stores in the block like a value.
int KnownPodAttributeKey(std::string_view key) {
  for (size_t i = 0; i < std::size(kPodAttributeKeys); ++i) {
    if (kPodAttributeKeys[i] == key) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

// Packs all pairs into one allocation: the Entry array first, then the texts. One pass adds up the
// size and a second one writes. {"k8s.pod.name": "web"} needs an Entry and 3 bytes, while {"team":
// "web"} needs an Entry and 7. The order of the range is kept, and find needs it sorted by key.
template <class It>
void PodAttributes::Fill(It first, It last) {
  const size_t n = static_cast<size_t>(std::distance(first, last));
  size_t total = n * sizeof(Entry);
  for (It it = first; it != last; ++it) {
    if (KnownPodAttributeKey(it->first) < 0) total += it->first.size();
    total += it->second.size();
  }
  // Offsets have to stay below the marker bit; a larger one would be read as an index into the key
  // table.
  if (total > kKnownKeyBit - 1) throw std::length_error("pod attributes too large");
  // The old block goes here while the range is still to be read, so the range must not come from
  // this object. The copy assignment checks for that.
  block_ = n == 0 ? nullptr : std::make_unique<std::byte[]>(total);
  size_ = n;
  std::byte* base = block_.get();
  size_t at = n * sizeof(Entry);
  auto copy = [&](std::string_view s) {
    std::memcpy(base + at, s.data(), s.size());
    at += s.size();
    // `at` has already moved past the text, so subtracting the size gives back the offset where it
    // starts.
    return static_cast<uint32_t>(at - s.size());
  };
  Entry* entry = nullptr;
  for (It it = first; it != last; ++it) {
    const std::string_view k = it->first;
    const std::string_view v = it->second;
    const int known = KnownPodAttributeKey(k);
    // Must mirror the sizing pass: only keys outside the table are copied, or the texts would run
    // past the space counted for them.
    const uint32_t key_at = known >= 0 ? kKnownKeyBit | static_cast<uint32_t>(known) : copy(k);
    const uint32_t value_at = copy(v);
    entry = entry == nullptr ? reinterpret_cast<Entry*>(base) : entry + 1;
    new (entry) Entry{key_at, static_cast<uint32_t>(k.size()), value_at, static_cast<uint32_t>(v.size())};
  }
}

// The returned value view points into the block, and so does the key view unless the key is in the
// static table. Neither may outlive this object. Empty texts give an empty view without using
// their offset.
PodAttributes::value_type PodAttributes::Decode(const Entry& e) const {
  const char* base = reinterpret_cast<const char*>(block_.get());
  std::string_view key = (e.key_at & kKnownKeyBit) != 0 ? kPodAttributeKeys[e.key_at & ~kKnownKeyBit]
                         : e.key_size == 0              ? std::string_view()
                                                        : std::string_view(base + e.key_at, e.key_size);
  std::string_view value = e.value_size == 0 ? std::string_view() : std::string_view(base + e.value_at, e.value_size);
  return {key, value};
}

PodAttributes::PodAttributes(const Attributes& attrs) { Fill(attrs.begin(), attrs.end()); }

PodAttributes::PodAttributes(std::initializer_list<std::pair<std::string_view, std::string_view>> attrs) {
  std::vector<std::pair<std::string_view, std::string_view>> sorted(attrs);
  // A stable sort followed by unique keeps the first of equal keys: {b: 1}, {a: 2}, {b: 3} becomes
  // a = 2, b = 1.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  sorted.erase(
      std::unique(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
      sorted.end());
  Fill(sorted.begin(), sorted.end());
}

PodAttributes::PodAttributes(const PodAttributes& other) { Fill(other.begin(), other.end()); }

PodAttributes& PodAttributes::operator=(const PodAttributes& other) {
  if (this != &other) Fill(other.begin(), other.end());
  return *this;
}

// A binary search, which is why the constructor from a list sorts its pairs before it calls Fill.
PodAttributes::const_iterator PodAttributes::find(std::string_view key) const {
  auto it = std::lower_bound(begin(), end(), key, [](const value_type& e, std::string_view k) { return e.first < k; });
  return it != end() && it->first == key ? it : end();
}

// Throws for an absent key. Use find where the key may be missing.
std::string_view PodAttributes::at(std::string_view key) const {
  auto it = find(key);
  if (it == end()) throw std::out_of_range("no pod attribute " + std::string(key));
  return it->second;
}

PodIdentifierAttribute PodIdentifierAttributeFromSource(AssociationSource source, std::string value) {
  return {std::move(source), std::move(value)};
}

PodIdentifierAttribute PodIdentifierAttributeFromResourceAttribute(std::string key, std::string value) {
  return PodIdentifierAttributeFromSource({.from = std::string(kResourceSource), .name = std::move(key)},
                                          std::move(value));
}

// Fills slot 0 only. AddOrUpdatePod and ForgetPod use this identifier to find the record stored
// earlier for the same pod.
PodIdentifier PodUIDIdentifier(std::string uid) {
  PodIdentifier id;
  id.slots[0] = PodIdentifierAttributeFromResourceAttribute("k8s.pod.uid", std::move(uid));
  return id;
}

// Drops the empty texts at the end and writes the rest in the form ForEachText reads. The UID
// identifier for "abc" becomes E0 E2 03 'a' 'b' 'c', six bytes after the 4-byte size. An empty
// text in the middle stays as a zero length byte to hold its position, as the name of a connection
// does.
PackedIdentifier::PackedIdentifier(const PodIdentifier& id) {
  std::array<std::string_view, 3 * kMaxSources> texts;
  size_t n = 0;
  ForEachText(id, [&](std::string_view s) { texts[n++] = s; });
  while (n > 0 && texts[n - 1].empty()) --n;
  std::array<int, 3 * kMaxSources> codes;
  size_t total = 0;
  for (size_t i = 0; i < n; ++i) {
    codes[i] = -1;
    for (size_t c = 0; c < std::size(kPackedSourceTexts); ++c) {
      if (texts[i] == kPackedSourceTexts[c]) codes[i] = static_cast<int>(c);
    }
    // Has to agree byte for byte with the loop that writes: 1 for a table text, otherwise the text
    // plus 1 byte of length, or plus 5 from 224 bytes on.
    total += codes[i] >= 0 ? 1 : texts[i].size() + (texts[i].size() < kPackedTextCode ? 1 : 5);
  }
  block_ = std::make_unique<char[]>(4 + total);
  const auto size = static_cast<uint32_t>(total);
  std::memcpy(block_.get(), &size, 4);
  char* at = block_.get() + 4;
  for (size_t i = 0; i < n; ++i) {
    const std::string_view s = texts[i];
    if (codes[i] >= 0) {
      *at++ = static_cast<char>(kPackedTextCode + static_cast<unsigned>(codes[i]));
      continue;
    }
    if (s.size() < kPackedTextCode) {
      *at++ = static_cast<char>(s.size());
    } else {
      *at++ = static_cast<char>(kPackedLongText);
      // Lowest byte first, which is the order ForEachText puts them together in.
      for (int b = 0; b < 4; ++b) *at++ = static_cast<char>((s.size() >> (8 * b)) & 0xff);
    }
    if (!s.empty()) std::memcpy(at, s.data(), s.size());
    at += s.size();
  }
}

PackedIdentifier::PackedIdentifier(const PackedIdentifier& other) {
  const std::string_view b = other.Bytes();
  block_ = std::make_unique<char[]>(4 + b.size());
  std::memcpy(block_.get(), other.block_.get(), 4 + b.size());
}

PackedIdentifier& PackedIdentifier::operator=(const PackedIdentifier& other) {
  if (this != &other) *this = PackedIdentifier(other);
  return *this;
}

// Gives the packed texts without the 4-byte size in front, or nothing when there is no block.
std::string_view PackedIdentifier::Bytes() const {
  if (!block_) return {};
  uint32_t size = 0;
  std::memcpy(&size, block_.get(), 4);
  return {block_.get() + 4, size};
}

// Must return the same value as the overload for PackedIdentifier. The pod map stores packed keys
// but is searched with a PodIdentifier, and unequal hashes would look in the wrong bucket.
size_t PodKeyHash::operator()(const PodIdentifier& id) const {
  size_t h = 0;
  ForEachText(id, [&](std::string_view s) { h = Mix(h, s); });
  return h;
}

size_t PodKeyHash::operator()(const PackedIdentifier& id) const {
  size_t h = 0;
  ForEachText(id.Bytes(), [&](std::string_view s) { h = Mix(h, s); });
  return h;
}

// Compares text by text without packing `a`, so a lookup allocates nothing here. The final i == n
// also requires both sides to give the same number of texts.
bool PodKeyEqual::operator()(const PodIdentifier& a, const PackedIdentifier& b) const {
  std::array<std::string_view, 3 * kMaxSources> texts;
  size_t n = 0;
  ForEachText(a, [&](std::string_view s) { texts[n++] = s; });
  size_t i = 0;
  bool equal = true;
  ForEachText(b.Bytes(), [&](std::string_view s) {
    equal = equal && i < n && texts[i] == s;
    ++i;
  });
  return equal && i == n;
}

// For maps keyed by the plain identifier, such as the set of current identifiers in
// StaleIdentifierDeleteRequestsLocked.
size_t PodIdentifierHash::operator()(const PodIdentifier& id) const {
  size_t h = 0;
  auto mix = [&h](std::string_view s) { h = h * 1000003u ^ std::hash<std::string_view>()(s); };
  for (const PodIdentifierAttribute& a : id.slots) {
    mix(a.source.from);
    mix(a.source.name);
    mix(a.value);
  }
  return h;
}

namespace {

// A kind that never had an entry is answered without the lock.
template <class Map>
auto Lookup(ReadMostlyMutex& m, const std::atomic<uint32_t>& filled, Kind kind, const Map& map, std::string_view key) ->
    typename Map::mapped_type {
  // The acquire pairs with the release in HandleUpdate. A set bit means only that an entry was
  // about to be stored, so the map may still lack the key, and that also ends in null.
  if ((filled.load(std::memory_order_acquire) & (1u << static_cast<unsigned>(kind))) == 0) return nullptr;
  ReadMostlyMutex::Shared lock(m);
  auto it = map.find(key);
  // Returns a shared pointer of its own, so the record stays valid after the lock is released,
  // even if a handler replaces or erases the entry.
  return it == map.end() ? nullptr : it->second;
}

// The word handed to ExtractAttributes for an object of this kind, so it has to match the `from`
// word that label and annotation rules use.
constexpr std::string_view KindWord(Kind k) {
  switch (k) {
    case Kind::kCronjob: return "cronjob";
    case Kind::kDaemonset: return "daemonset";
    case Kind::kDeployment: return "deployment";
    case Kind::kJob: return "job";
    case Kind::kNamespace: return "namespace";
    case Kind::kNode: return "node";
    case Kind::kPod: return "pod";
    case Kind::kReplicaset: return "replicaset";
    case Kind::kStatefulset: return "statefulset";
  }
  return "";
}

// Only the ReplicaSet text depends on is_delete; for the other kinds adds, updates and deletes
// share one message.
std::string_view WrongTypeMessage(Kind k, bool is_delete) {
  switch (k) {
    case Kind::kNamespace: return "object received was not of type PartialObjectMetadata for Namespace";
    case Kind::kNode: return "object received was not of type PartialObjectMetadata for Node";
    case Kind::kDeployment: return "object received was not of type PartialObjectMetadata for Deployment";
    case Kind::kStatefulset: return "object received was not of type PartialObjectMetadata for StatefulSet";
    case Kind::kDaemonset: return "object received was not of type PartialObjectMetadata for DaemonSet";
    case Kind::kJob: return "object received was not of type PartialObjectMetadata for Job";
    case Kind::kCronjob: return "object received was not of type PartialObjectMetadata for CronJob";
    case Kind::kReplicaset:
      return is_delete ? "object received was not a ReplicaSet (apps_v1 or PartialObjectMetadata)"
                       : "object received was not PartialObjectMetadata for ReplicaSet add";
    case Kind::kPod: return "object received was not of type api_v1.Pod";
  }
  return "";
}

// Text for error logs about objects of an unexpected type. typeid is applied to a reference to the
// object, so it names the actual type and not the base.
std::string Describe(const k8sclient::ObjectPtr& obj) {
  if (!obj) return "nil";
  const k8sclient::Object& o = *obj;
  return std::string(typeid(o).name()) + " " + o.Key();
}

// The controlling owner of a kind: name and UID.
Workload ControllerOf(const k8sclient::ObjectMeta& obj, std::string_view kind) {
  // Both the kind and the controller flag must match, and the first such owner is taken. With
  // none, the empty Workload says there is no controller.
  for (const auto& o : obj.owner_references) {
    if (o.kind == kind && o.controller) return {.name = o.name, .uid = o.uid, .attributes = {}};
  }
  return {};
}

k8sclient::ObjectPtr Unwrap(const k8sclient::ObjectPtr& obj) {
  // An informer hands over this wrapper when it missed the delete itself and learned of it only
  // from a later listing. The last known object is inside.
  if (const auto* t = dynamic_cast<const k8sclient::DeletedFinalStateUnknown*>(obj.get())) return t->obj;
  return obj;
}

}  // namespace

WatchClient::~WatchClient() {
  {
    // A pod transform under way ends first; later ones build no record.
    std::unique_lock lock(transform_target_->mu);
    // Cleared under the exclusive lock, which waits for transforms holding the shared one. A
    // transform running later sees null and returns the reduced pod instead.
    transform_target_->client = nullptr;
  }
  // Stop is requested before the joins, because the tasks run until their stop token is set.
  stop_.request_stop();
  for (auto& t : tasks_) {
    if (t.joinable()) t.join();
  }
  // Handlers run on the informers' tasks: they end here, before the maps go.
  for (auto& [inf, reg] : registrations_) (void)inf->RemoveEventHandler(reg);
}

std::shared_ptr<const CronJob> WatchClient::GetCronJob(std::string_view uid) const {
  return Lookup(m_, filled_, Kind::kCronjob, cron_jobs_, uid);
}
std::shared_ptr<const DaemonSet> WatchClient::GetDaemonSet(std::string_view uid) const {
  return Lookup(m_, filled_, Kind::kDaemonset, daemon_sets_, uid);
}
std::shared_ptr<const Deployment> WatchClient::GetDeployment(std::string_view uid) const {
  return Lookup(m_, filled_, Kind::kDeployment, deployments_, uid);
}
std::shared_ptr<const Job> WatchClient::GetJob(std::string_view uid) const {
  return Lookup(m_, filled_, Kind::kJob, jobs_, uid);
}
std::shared_ptr<const Namespace> WatchClient::GetNamespace(std::string_view name) const {
  return Lookup(m_, filled_, Kind::kNamespace, namespaces_, name);
}
std::shared_ptr<const Node> WatchClient::GetNode(std::string_view name) const {
  return Lookup(m_, filled_, Kind::kNode, nodes_, name);
}
std::shared_ptr<const ReplicaSet> WatchClient::GetReplicaSet(std::string_view uid) const {
  return Lookup(m_, filled_, Kind::kReplicaset, replica_sets_, uid);
}
std::shared_ptr<const StatefulSet> WatchClient::GetStatefulSet(std::string_view uid) const {
  return Lookup(m_, filled_, Kind::kStatefulset, stateful_sets_, uid);
}

// The shared pointer is copied under the lock, and telemetry is recorded after it is released. An
// ignored pod gives null as well but is not counted as a miss, since the entry was found.
std::shared_ptr<const Pod> WatchClient::GetPod(const PodIdentifier& id) const {
  std::shared_ptr<const Pod> pod;
  {
    ReadMostlyMutex::Shared lock(m_);
    auto it = pods_.find(id);
    if (it != pods_.end()) pod = it->second;
  }
  if (!pod) {
    telemetry_->RecordLookupMiss();
    return nullptr;
  }
  return pod->ignore ? nullptr : pod;
}

// Counts map entries, not distinct pods: a pod stored under three identifiers adds three.
size_t WatchClient::PodCount() const {
  ReadMostlyMutex::Shared lock(m_);
  return pods_.size();
}

size_t WatchClient::DeleteQueueSize() const {
  std::lock_guard lock(delete_mut_);
  return delete_queue_.size();
}

// The pod informer has a member of its own. For the other kinds the slot is null when
// NewWatchClient found no rule that needs them.
InformerPtr WatchClient::InformerOf(Kind kind) const {
  if (kind == Kind::kPod) return informer_;
  return informers_[static_cast<size_t>(kind)];
}

void WatchClient::RecordPodCacheSize() {
  size_t n = 0;
  {
    ReadMostlyMutex::Shared lock(m_);
    n = pods_.size();
  }
  telemetry_->RecordPodCacheSize(static_cast<int64_t>(n));
}

// Pods.

k8sclient::ObjectPtr WatchClient::CachedPodFrom(const PodObject& pod) const {
  // Keeps the finished record and the four fields that identify the object; the rest of the
  // PodObject is dropped when the caller lets go of it.
  auto out = std::make_shared<CachedPod>();
  FillPodRecord(pod, out->record);
  out->ns = pod.ns;
  out->name = pod.name;
  out->uid = pod.uid;
  out->resource_version = pod.resource_version;
  return out;
}

std::shared_ptr<const Pod> WatchClient::RecordOf(const k8sclient::ObjectPtr& obj) const {
  // The returned pointer refers to the record inside the cached object and shares ownership of
  // that object. Nothing is copied, and the record lives on after the informer's store drops the
  // object.
  if (const auto* c = dynamic_cast<const CachedPod*>(obj.get())) return std::shared_ptr<const Pod>(obj, &c->record);
  if (const auto* p = dynamic_cast<const PodObject*>(obj.get())) return PodFromAPI(*p);
  return nullptr;
}

void WatchClient::HandlePodAdd(const k8sclient::ObjectPtr& obj) {
  telemetry_->RecordEvent(Kind::kPod, Event::kAdded);
  if (std::shared_ptr<const Pod> pod = RecordOf(obj)) {
    AddOrUpdatePod(std::move(pod));
  } else {
    logger_.Error(WrongTypeMessage(Kind::kPod, false), {{"received", Describe(obj)}});
  }
  RecordPodCacheSize();
}

// The old object is not needed: AddOrUpdatePod finds the previous record through the pod's UID.
void WatchClient::HandlePodUpdate(const k8sclient::ObjectPtr&, const k8sclient::ObjectPtr& new_obj) {
  telemetry_->RecordEvent(Kind::kPod, Event::kUpdated);
  if (std::shared_ptr<const Pod> pod = RecordOf(new_obj)) {
    AddOrUpdatePod(std::move(pod));
  } else {
    logger_.Error(WrongTypeMessage(Kind::kPod, false), {{"received", Describe(new_obj)}});
  }
  RecordPodCacheSize();
}

// Nothing leaves the map here. ForgetPod queues the entries and DeleteLoopProcessing removes them
// later, so telemetry that arrives shortly after the delete still finds its pod.
void WatchClient::HandlePodDelete(const k8sclient::ObjectPtr& obj) {
  telemetry_->RecordEvent(Kind::kPod, Event::kDeleted);
  k8sclient::ObjectPtr inner = Unwrap(obj);
  if (std::shared_ptr<const Pod> pod = RecordOf(inner)) {
    ForgetPod(*pod);
  } else {
    logger_.Error(WrongTypeMessage(Kind::kPod, true), {{"received", Describe(obj)}});
  }
  RecordPodCacheSize();
}

// Stores the record under each of its identifiers, then queues those the pod had before and has no
// longer. Finding the previous record, replacing entries and picking the stale ones happen under
// one exclusive lock, so no other handler can change the map in between.
void WatchClient::AddOrUpdatePod(std::shared_ptr<const Pod> pod) {
  // Worked out before the lock is taken, which keeps the time readers are blocked short.
  std::vector<PodIdentifier> ids = GetIdentifiersFromAssoc(*pod);
  std::vector<DeleteRequest> stale;
  {
    ReadMostlyMutex::Exclusive lock(m_);
    std::shared_ptr<const Pod> previous;
    const PodIdentifier uid_id = PodUIDIdentifier(pod->pod_uid.Str());
    // The previous record has to be fetched before the loop below overwrites the UID entry.
    if (!pod->pod_uid.empty()) {
      if (auto it = pods_.find(uid_id); it != pods_.end() && it->second->pod_uid == pod->pod_uid) {
        previous = it->second;
      }
    }
    for (const PodIdentifier& id : ids) {
      auto it = pods_.find(id);
      if (it != pods_.end() && it->second->start_time && pod->start_time &&
          *pod->start_time < *it->second->start_time) {
        continue;  // the pod that started later keeps a shared identifier
      }
      if (it != pods_.end()) {
        it->second = pod;
      } else {
        pods_.emplace(PackedIdentifier(id), pod);
      }
    }
    if (previous) {
      // Cleans up only if this record now holds the UID entry. If the loop kept a record with a
      // later start time there, this update is out of date and its identifiers say nothing about
      // what is stale.
      if (auto it = pods_.find(uid_id); it != pods_.end() && it->second == pod) {
        stale = StaleIdentifierDeleteRequestsLocked(*previous, ids);
      }
    }
  }
  // Done after m_ is released, so the queue's lock is not taken inside the map's.
  for (DeleteRequest& r : stale) AppendDeleteQueue(std::move(r.pod), r.id);
}

std::vector<WatchClient::DeleteRequest> WatchClient::StaleIdentifierDeleteRequestsLocked(
    const Pod& previous, const std::vector<PodIdentifier>& ids) const {
  std::unordered_map<PodIdentifier, bool, PodIdentifierHash> current;
  for (const PodIdentifier& id : ids) current.emplace(id, true);
  std::vector<DeleteRequest> out;
  for (const PodIdentifier& id : GetIdentifiersFromAssoc(previous)) {
    if (current.count(id) != 0) continue;
    auto it = pods_.find(id);
    // Skips an identifier that another pod has taken over in the meantime.
    if (it == pods_.end() || it->second->pod_uid != previous.pod_uid) continue;
    out.push_back({.id = id, .pod = it->second, .ts = {}});
  }
  return out;
}

void WatchClient::ForgetPod(const Pod& deleted) {
  std::shared_ptr<const Pod> cached;
  {
    ReadMostlyMutex::Shared lock(m_);
    if (auto it = pods_.find(PodUIDIdentifier(deleted.pod_uid.Str())); it != pods_.end()) cached = it->second;
  }
  // Prefers the cached record, since its identifiers are the ones the map was filled with; the
  // object in the delete event may lack an address it had earlier.
  for (const PodIdentifier& id : GetIdentifiersFromAssoc(cached ? *cached : deleted)) {
    // The map itself, not GetPod: an ignored pod's entries go too.
    std::shared_ptr<const Pod> entry;
    {
      ReadMostlyMutex::Shared lock(m_);
      if (auto it = pods_.find(id); it != pods_.end()) entry = it->second;
    }
    // A shared identifier may already belong to another pod, and that entry has to stay.
    if (entry && entry->pod_uid == deleted.pod_uid) AppendDeleteQueue(entry, id);
  }
}

void WatchClient::AppendDeleteQueue(std::shared_ptr<const Pod> pod, const PodIdentifier& id) {
  std::lock_guard lock(delete_mut_);
  // The time is taken while the lock is held, so the queue stays ordered by age.
  // DeleteLoopProcessing relies on that when it stops at the first request that is too young.
  delete_queue_.push_back({.id = id, .pod = std::move(pod), .ts = std::chrono::steady_clock::now()});
}

// Works in two steps: it cuts the expired requests off the queue under the queue's lock, then
// erases their entries under the map's. With a grace of 120 s, a request is taken by the first
// pass at least 120 s after it was queued.
void WatchClient::DeleteLoopProcessing(std::chrono::nanoseconds grace) {
  const auto now = std::chrono::steady_clock::now();
  std::vector<DeleteRequest> cut;
  {
    std::lock_guard lock(delete_mut_);
    while (!delete_queue_.empty() && delete_queue_.front().ts + grace <= now) {
      cut.push_back(std::move(delete_queue_.front()));
      delete_queue_.pop_front();
    }
  }
  ReadMostlyMutex::Exclusive lock(m_);
  size_t removed = 0;
  for (const DeleteRequest& r : cut) {
    // Compares the record itself, not the UID. If the entry was replaced while the request waited,
    // even by a newer record of the same pod, it stays.
    if (auto it = pods_.find(r.id); it != pods_.end() && it->second == r.pod) {
      pods_.erase(it);
      ++removed;
    }
  }
  if (removed > 0) {
    // Moves what is left into a map built for the remaining size, so that memory from a peak in
    // pods does not stay tied up. The iterators are not used after this.
    PodMap compact(pods_.size());
    for (auto& [k, v] : pods_) compact.emplace(k, std::move(v));
    pods_.swap(compact);
  }
  telemetry_->RecordPodCacheSize(static_cast<int64_t>(pods_.size()));
}

void WatchClient::DeleteLoop(std::stop_token stop, std::chrono::nanoseconds interval, std::chrono::nanoseconds grace) {
  NameThisThread("k8sattr-delete");
  std::mutex mu;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    // The mutex is local because the wait needs one; it protects no data.
    std::unique_lock lock(mu);
    // The predicate is constantly false, so the wait ends only when the interval is over or stop
    // is requested. A stop thus ends the loop at once instead of up to 30 s later.
    if (cv.wait_for(lock, stop, interval, [] { return false; }) || stop.stop_requested()) {
      if (stop.stop_requested()) return;
    }
    lock.unlock();
    DeleteLoopProcessing(grace);
  }
}

// The other kinds.

void WatchClient::HandleAdd(Kind kind, const k8sclient::ObjectPtr& obj) { HandleUpdate(kind, nullptr, obj); }

// Serves adds too: HandleAdd passes a null old object, and that alone decides which event is
// recorded.
void WatchClient::HandleUpdate(Kind kind, const k8sclient::ObjectPtr& old_obj, const k8sclient::ObjectPtr& obj) {
  telemetry_->RecordEvent(kind, old_obj ? Event::kUpdated : Event::kAdded);
  const auto* meta = dynamic_cast<const k8sclient::ObjectMeta*>(obj.get());
  if (meta == nullptr) {
    logger_.Error(WrongTypeMessage(kind, false), {{"received", Describe(obj)}});
    return;
  }
  const std::string_view word = KindWord(kind);
  // Set before the entry is stored, so by the time the entry is in the map Lookup no longer takes
  // its short cut. Within this file the bit is not cleared again, even when a kind's last object
  // goes.
  filled_.fetch_or(1u << static_cast<unsigned>(kind), std::memory_order_release);
  switch (kind) {
    case Kind::kNamespace: {
      // Namespaces and nodes are keyed by name, the other kinds by UID. An object without its key
      // cannot be looked up and is dropped.
      if (meta->name.empty()) return;
      auto rec = std::make_shared<Namespace>(Namespace{.name = meta->name,
                                                       .namespace_uid = meta->uid,
                                                       .attributes = ExtractAttributes(word, *meta),
                                                       .start_time = meta->creation_timestamp});
      // The record is complete before the lock is taken. A reader that holds the old record keeps
      // it unchanged, because the map swaps pointers and does not edit records.
      ReadMostlyMutex::Exclusive lock(m_);
      namespaces_.insert_or_assign(meta->name, std::move(rec));
      return;
    }
    case Kind::kNode: {
      if (meta->name.empty()) return;
      auto rec = std::make_shared<Node>(
          Node{.name = meta->name, .node_uid = meta->uid, .attributes = ExtractAttributes(word, *meta)});
      ReadMostlyMutex::Exclusive lock(m_);
      nodes_.insert_or_assign(meta->name, std::move(rec));
      return;
    }
    case Kind::kJob: {
      if (meta->uid.empty()) return;
      // The controlling CronJob is kept by name and UID, which links a job to its cron job without
      // a further lookup here.
      auto rec = std::make_shared<Job>(Job{.name = meta->name,
                                           .uid = meta->uid,
                                           .attributes = ExtractAttributes(word, *meta),
                                           .cron_job = ControllerOf(*meta, "CronJob")});
      ReadMostlyMutex::Exclusive lock(m_);
      jobs_.insert_or_assign(meta->uid, std::move(rec));
      return;
    }
    case Kind::kReplicaset: {
      if (meta->uid.empty()) return;
      Attributes attrs;
      // This informer also runs for deployment UIDs and deployment rules, where the ReplicaSet
      // serves only as a link to its owner. Attributes are then left empty to save memory.
      if (rules_.ReadsFrom("replicaset")) attrs = ExtractAttributes(word, *meta);
      auto rec = std::make_shared<ReplicaSet>(ReplicaSet{.name = meta->name,
                                                         .namespace_name = meta->ns,
                                                         .uid = meta->uid,
                                                         .deployment = ControllerOf(*meta, "Deployment"),
                                                         .attributes = std::move(attrs)});
      ReadMostlyMutex::Exclusive lock(m_);
      replica_sets_.insert_or_assign(meta->uid, std::move(rec));
      return;
    }
    case Kind::kDeployment:
    case Kind::kStatefulset:
    case Kind::kDaemonset:
    case Kind::kCronjob: {
      if (meta->uid.empty()) return;
      auto rec = std::make_shared<Workload>(
          Workload{.name = meta->name, .uid = meta->uid, .attributes = ExtractAttributes(word, *meta)});
      // These four kinds share one record type, so only the map to write differs.
      auto& map = kind == Kind::kDeployment    ? deployments_
                  : kind == Kind::kStatefulset ? stateful_sets_
                  : kind == Kind::kDaemonset   ? daemon_sets_
                                               : cron_jobs_;
      ReadMostlyMutex::Exclusive lock(m_);
      map.insert_or_assign(meta->uid, std::move(rec));
      return;
    }
    case Kind::kPod: return;
  }
}

// Unlike pods, these entries are erased at once, with no grace period. Records already handed out
// stay valid through their shared pointers.
void WatchClient::HandleDelete(Kind kind, const k8sclient::ObjectPtr& obj) {
  telemetry_->RecordEvent(kind, Event::kDeleted);
  k8sclient::ObjectPtr inner = Unwrap(obj);
  const auto* meta = dynamic_cast<const k8sclient::ObjectMeta*>(inner.get());
  if (meta == nullptr) {
    logger_.Error(WrongTypeMessage(kind, true), {{"received", Describe(obj)}});
    return;
  }
  // Without a UID there is no key to erase by, so the event is only logged.
  if (kind == Kind::kReplicaset && meta->uid.empty()) {
    logger_.Warn("received ReplicaSet delete without UID");
    return;
  }
  ReadMostlyMutex::Exclusive lock(m_);
  switch (kind) {
    case Kind::kNamespace: namespaces_.erase(meta->name); return;
    case Kind::kNode: nodes_.erase(meta->name); return;
    case Kind::kDeployment: deployments_.erase(meta->uid); return;
    case Kind::kStatefulset: stateful_sets_.erase(meta->uid); return;
    case Kind::kDaemonset: daemon_sets_.erase(meta->uid); return;
    case Kind::kJob: jobs_.erase(meta->uid); return;
    case Kind::kCronjob: cron_jobs_.erase(meta->uid); return;
    case Kind::kReplicaset: replica_sets_.erase(meta->uid); return;
    case Kind::kPod: return;
  }
}

// Construction and start.

Result<std::shared_ptr<WatchClient>> NewWatchClient(const ClientArgs& args) {
  if (args.telemetry == nullptr) return Error::New("no telemetry settings");
  auto [tb, terr] = metadata::NewTelemetryBuilder(*args.telemetry);
  if (terr) return terr;
  std::shared_ptr<WatchClient> c(new WatchClient());
  c->telemetry_ = std::move(tb);
  c->logger_ = metadata::LoggerOf(*args.telemetry);
  c->rules_ = args.rules;
  c->filters_ = args.filters;
  c->associations_ = args.associations;
  c->exclude_ = args.exclude;
  c->wait_for_metadata_ = args.wait_for_metadata;
  c->wait_for_metadata_timeout_ = args.wait_for_metadata_timeout;
  c->watch_sync_period_ = args.watch_sync_period;
  c->pod_delete_grace_period_ = args.pod_delete_grace_period;

  ClientBundleMaker bundle = args.client_bundle_maker ? args.client_bundle_maker
                                                      : ClientBundleMaker([](const k8sclient::APIConfig& api) {
                                                          return k8sclient::MakeClient(api);
                                                        });
  Result<ClientPtr> kc = bundle(args.api_config);
  if (!kc.ok()) return kc.error();
  c->kc_ = *kc;

  Result<std::pair<std::string, std::string>> sel = SelectorsFromFilters(args.filters);
  if (!sel.ok()) return sel.error();
  c->logger_.Info("k8s filtering", {{"labelSelector", sel->first}, {"fieldSelector", sel->second}});

  // The period and the logger are captured by value, so the default makers hold no references into
  // args or the client.
  const auto resync = args.watch_sync_period;
  const Logger log = c->logger_;
  PodInformerMaker pods = args.pod_informer_maker;
  if (!pods) {
    pods = [resync, log](ClientPtr cl, const std::string& ns, const std::string& l, const std::string& f) {
      return NewSharedInformer(std::move(cl), ns, l, f, resync, log);
    };
  }
  c->informer_ = pods(c->kc_, args.filters.namespace_name, sel->first, sel->second);
  if (!c->informer_) return Error::New("failed to create Pod informer");

  NamespaceInformerMaker namespaces = args.namespace_informer_maker;
  const ExtractionRules& r = c->rules_;
  if (!namespaces) {
    // A namespace rule needs all namespaces, whereas the cluster UID alone needs only kube-system.
    // If neither is asked for, a no-op informer fills the slot, so the code below has an informer
    // to store either way.
    if (r.ReadsFrom("namespace")) {
      namespaces = [resync, log](ClientPtr cl) { return NewNamespaceSharedInformer(std::move(cl), resync, log); };
    } else if (r.cluster_uid) {
      namespaces = [resync, log](ClientPtr cl) { return NewKubeSystemSharedInformer(std::move(cl), resync, log); };
    } else {
      namespaces = [](ClientPtr) { return InformerPtr(k8sclient::NewNoOpInformer()); };
    }
  }
  // The transform reduces every pod and builds its record before it is
  // stored or handed on: the store and the pod map share the record. It
  // runs on the pod informer's task and holds no reference to the client:
  // a reference released there would end the client on its own task.
  ExtractionRules rules_copy = c->rules_;
  auto target = c->transform_target_;
  if (Error err = c->informer_->SetTransform([rules_copy, target](const k8sclient::ObjectView& v) {
        k8sclient::ObjectPtr reduced = RemoveUnnecessaryPodData(v, rules_copy);
        const auto* pod = dynamic_cast<const PodObject*>(reduced.get());
        if (pod == nullptr) return reduced;
        // Held while the record is built: the destructor takes this lock exclusively before it
        // clears the pointer, so the client cannot go away in the middle.
        std::shared_lock lock(target->mu);
        // The reduced PodObject is still a valid result, as RecordOf accepts it as well as a
        // CachedPod.
        if (target->client == nullptr) return reduced;
        return target->client->CachedPodFrom(*pod);
      })) {
    return err;
  }
  InformerPtr ns_inf = namespaces(c->kc_);
  if (!ns_inf) return Error::New("failed to create Namespace informer");
  c->informers_[static_cast<size_t>(Kind::kNamespace)] = ns_inf;

  const std::string& ns = args.filters.namespace_name;
  // A pod of a Deployment names its ReplicaSet as owner, and only the ReplicaSet names the
  // Deployment, so Deployment UIDs and rules need this informer. A Deployment name alone does not
  // start it; the pod reduction keeps the pod-template-hash label for that case.
  if (r.deployment_uid || r.ReadsFrom("deployment") || r.ReadsFrom("replicaset")) {
    ReplicaSetInformerMaker rs = args.replica_set_informer_maker;
    if (!rs) {
      rs = [resync, log](ClientPtr cl, const std::string& n) {
        return NewReplicaSetSharedInformer(std::move(cl), n, resync, log);
      };
    }
    InformerPtr inf = rs(c->kc_, ns);
    if (!inf) return Error::New("failed to create ReplicaSet informer");
    c->informers_[static_cast<size_t>(Kind::kReplicaset)] = std::move(inf);
  }
  auto set = [&](Kind k, InformerPtr inf) { c->informers_[static_cast<size_t>(k)] = std::move(inf); };
  // Of the informers here, this is the one limited by the node filter. Nodes have no namespace, so
  // the namespace filter is not passed.
  if (r.ReadsFrom("node") || r.node_uid)
    set(Kind::kNode, NewNodeSharedInformer(c->kc_, args.filters.node, resync, log));
  if (r.ReadsFrom("deployment")) set(Kind::kDeployment, NewDeploymentSharedInformer(c->kc_, ns, resync, log));
  if (r.ReadsFrom("statefulset")) set(Kind::kStatefulset, NewStatefulSetSharedInformer(c->kc_, ns, resync, log));
  if (r.ReadsFrom("daemonset")) set(Kind::kDaemonset, NewDaemonSetSharedInformer(c->kc_, ns, resync, log));
  // Needed for cron jobs as well, since a pod reaches its CronJob through the Job that owns it.
  if (r.ReadsFrom("job") || r.cron_job_uid || r.ReadsFrom("cronjob")) {
    set(Kind::kJob, NewJobSharedInformer(c->kc_, ns, resync, log));
  }
  if (r.ReadsFrom("cronjob")) set(Kind::kCronjob, NewCronJobSharedInformer(c->kc_, ns, resync, log));
  return c;
}

Result<std::shared_ptr<Client>> New(const ClientArgs& args) {
  Result<std::shared_ptr<WatchClient>> c = NewWatchClient(args);
  if (!c.ok()) return c.error();
  return std::shared_ptr<Client>(*c);
}

// Gives the other informers up to 5 s to fill their maps before pods are listed, then runs the pod
// informer even if some have not synced. One slow or unreachable kind therefore delays pods but
// does not block them.
void WatchClient::RunInformerWithDependencies(std::stop_token stop, const InformerPtr& informer,
                                              const std::vector<k8sclient::RegistrationPtr>& deps) {
  NameThisThread("k8sattr-pods");
  if (!deps.empty()) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    auto synced = [&] {
      for (const auto& d : deps) {
        if (!d->HasSynced()) return false;
      }
      return true;
    };
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    while (!synced() && std::chrono::steady_clock::now() < deadline && !stop.stop_requested()) {
      // The registrations are polled every 20 ms, as nothing here signals the condition variable.
      // A stop request ends the wait early.
      cv.wait_for(lock, stop, 20ms, [] { return false; });
    }
  }
  if (stop.stop_requested()) return;
  informer->Run(stop);
}

// Handlers are registered before their informer runs, and the other kinds are started before pods.
// The pod task receives their registrations so that it can wait for them. On an error the tasks
// already started keep going until Stop or the destructor ends them.
Error WatchClient::Start() {
  std::stop_token st = stop_.get_token();
  const auto grace = pod_delete_grace_period_;
  tasks_.emplace_back([this, st, grace] { DeleteLoop(st, 30s, grace); });
  std::vector<k8sclient::RegistrationPtr> deps;
  constexpr Kind kOrder[] = {Kind::kReplicaset,  Kind::kNamespace, Kind::kNode, Kind::kDeployment,
                             Kind::kStatefulset, Kind::kDaemonset, Kind::kJob,  Kind::kCronjob};
  for (Kind k : kOrder) {
    InformerPtr inf = informers_[static_cast<size_t>(k)];
    // Kinds that no rule needs have no informer and add nothing to the dependencies.
    if (!inf) continue;
    // The handlers are removed (their tasks joined) before the client goes.
    Result<k8sclient::RegistrationPtr> reg = inf->AddEventHandler({
        .on_add = [this, k](const k8sclient::ObjectPtr& o, bool) { HandleAdd(k, o); },
        .on_update = [this, k](const k8sclient::ObjectPtr& a, const k8sclient::ObjectPtr& b) { HandleUpdate(k, a, b); },
        .on_delete = [this, k](const k8sclient::ObjectPtr& o) { HandleDelete(k, o); },
    });
    if (!reg.ok()) return reg.error();
    registrations_.emplace_back(inf, *reg);
    deps.push_back(*reg);
    // The task holds its own reference to the informer and a copy of the token.
    tasks_.emplace_back([inf, st] {
      NameThisThread("k8sattr-inform");
      inf->Run(st);
    });
  }
  Result<k8sclient::RegistrationPtr> pod_reg = informer_->AddEventHandler({
      .on_add = [this](const k8sclient::ObjectPtr& o, bool) { HandlePodAdd(o); },
      .on_update = [this](const k8sclient::ObjectPtr& a, const k8sclient::ObjectPtr& b) { HandlePodUpdate(a, b); },
      .on_delete = [this](const k8sclient::ObjectPtr& o) { HandlePodDelete(o); },
  });
  if (!pod_reg.ok()) return pod_reg.error();
  registrations_.emplace_back(informer_, *pod_reg);
  tasks_.emplace_back([this, st, inf = informer_, deps] { RunInformerWithDependencies(st, inf, deps); });
  // Waits for the pod handler only. The pod task may first spend up to 5 s waiting for the other
  // kinds, and that time counts against this timeout as well.
  if (wait_for_metadata_) {
    auto [ctx, cancel] = Context::Background().WithTimeout(
        std::chrono::duration_cast<Context::Clock::duration>(wait_for_metadata_timeout_));
    Error err = k8sclient::WaitForCacheSync(ctx, {*pod_reg});
    cancel();
    if (err) return Error::New("failed to wait for caches to sync");
  }
  return {};
}

// Only asks the tasks to end and returns at once. Joining them and removing the handlers is left
// to the destructor.
void WatchClient::Stop() { stop_.request_stop(); }

}  // namespace quarnel::k8sattributesprocessor::kube
