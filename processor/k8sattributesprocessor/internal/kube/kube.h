// The metadata cache of the Kubernetes attributes processor: pod
// identifiers, the records of pods, containers, namespaces, nodes and
// workloads, and the `Client` interface through which the processor reads
// them. Records are immutable once stored; lookups hand out shared
// references that stay valid after the entry is replaced or removed.
//
//   PodIdentifier id{{PodIdentifierAttributeFromResourceAttribute("k8s.pod.uid", uid)}};
//   if (std::shared_ptr<const Pod> pod = client->GetPod(id)) ...
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "processor/k8sattributesprocessor/internal/kube/rules.h"

namespace quarnel::k8sattributesprocessor::kube {

// One piece of evidence about a pod: where the value comes from, and the value.
struct PodIdentifierAttribute {
  AssociationSource source{};
  std::string value{};
  friend bool operator==(const PodIdentifierAttribute&, const PodIdentifierAttribute&) = default;
};

PodIdentifierAttribute PodIdentifierAttributeFromSource(AssociationSource source, std::string value);
PodIdentifierAttribute PodIdentifierAttributeFromResourceAttribute(std::string key, std::string value);

// Four slots, one per source of an association, in the sources' order.
inline constexpr size_t kMaxSources = 4;
struct PodIdentifier {
  std::array<PodIdentifierAttribute, kMaxSources> slots{};
  friend bool operator==(const PodIdentifier&, const PodIdentifier&) = default;
  // The first slot has a source kind.
  bool IsNotEmpty() const { return !slots[0].source.from.empty(); }
};

// Not noexcept on purpose: the standard library's hash tables then keep
// each entry's hash, so a lookup compares hashes instead of rehashing the
// twelve texts of every entry in its bucket.
struct PodIdentifierHash {
  size_t operator()(const PodIdentifier& id) const;
};

// The identifier whose first slot is resource_attribute k8s.pod.uid = uid.
PodIdentifier PodUIDIdentifier(std::string uid);

using Attributes = std::map<std::string, std::string, std::less<>>;

// A text in the space of one pointer: up to seven bytes held in place,
// longer ones in a block of their own (the length, then the bytes), or in
// a block shared by every text made by Shared from the same bytes (texts
// that many records repeat: node names, owners' UIDs). The cache holds many
// pod records whose texts are short, empty or repeated, where a std::string
// takes four pointers' room.
class CompactText {
 public:
  CompactText() = default;
  CompactText(std::string_view s);                                         // NOLINT(google-explicit-constructor)
  CompactText(const std::string& s) : CompactText(std::string_view(s)) {}  // NOLINT(google-explicit-constructor)
  CompactText(const char* s) : CompactText(std::string_view(s)) {}         // NOLINT(google-explicit-constructor)
  CompactText(const CompactText& other);
  CompactText& operator=(const CompactText& other);
  CompactText(CompactText&& other) noexcept : bits_(std::exchange(other.bits_, 0)) {}
  CompactText& operator=(CompactText&& other) noexcept;
  ~CompactText();

  // The text of s held in the one block of those bytes that all holders
  // share (counted; the last holder frees it).
  static CompactText Shared(std::string_view s);

  std::string_view View() const;
  std::string Str() const { return std::string(View()); }
  operator std::string_view() const { return View(); }  // NOLINT(google-explicit-constructor)
  bool empty() const { return bits_ == 0; }             // NOLINT(readability-identifier-naming): std's names
  size_t size() const { return View().size(); }         // NOLINT(readability-identifier-naming)
  friend bool operator==(const CompactText& a, const CompactText& b) { return a.View() == b.View(); }
  friend bool operator==(const CompactText& a, std::string_view b) { return a.View() == b; }
  friend bool operator==(const CompactText& a, const std::string& b) { return a.View() == b; }
  friend bool operator==(const CompactText& a, const char* b) { return a.View() == b; }
  friend std::ostream& operator<<(std::ostream& os, const CompactText& t);

 private:
  // 0: empty; low bit set: in place (the length in bits 1-3, the bytes
  // from the second byte on); bit 1 set: a shared block's address with
  // that bit; else the own block's address.
  uint64_t bits_ = 0;
};

// A pod's attributes as the cache keeps them: one block holding an entry
// per attribute (offsets and lengths, sorted by key: the order of
// Attributes) and the texts; keys that the extraction itself sets
// ("k8s.pod.name", ...) are not copied but point into a table of their own.
// Immutable once made; copies have blocks of their own.
class PodAttributes {
 public:
  using value_type = std::pair<std::string_view, std::string_view>;
  struct Entry {
    uint32_t key_at, key_size, value_at, value_size;  // key_at with the top bit: an index into the key table
  };
  class const_iterator {  // NOLINT(readability-identifier-naming): the standard's name
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = PodAttributes::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = value_type;
    struct Arrow {
      value_type pair;
      const value_type* operator->() const { return &pair; }
    };

    const_iterator() = default;
    const_iterator(const PodAttributes* owner, const Entry* at) : owner_(owner), at_(at) {}
    value_type operator*() const { return owner_->Decode(*at_); }
    Arrow operator->() const { return {owner_->Decode(*at_)}; }
    value_type operator[](difference_type n) const { return owner_->Decode(at_[n]); }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++at_;
      return old;
    }
    const_iterator& operator--() {
      --at_;
      return *this;
    }
    const_iterator operator--(int) {
      const_iterator old = *this;
      --at_;
      return old;
    }
    const_iterator& operator+=(difference_type n) {
      at_ += n;
      return *this;
    }
    const_iterator& operator-=(difference_type n) {
      at_ -= n;
      return *this;
    }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) { return a.at_ - b.at_; }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.at_ <=> b.at_; }

   private:
    const PodAttributes* owner_ = nullptr;
    const Entry* at_ = nullptr;
  };

  PodAttributes() = default;
  PodAttributes(const Attributes& attrs);  // NOLINT(google-explicit-constructor)
  // The first of equal keys wins, as in a map.
  PodAttributes(std::initializer_list<std::pair<std::string_view, std::string_view>> attrs);
  PodAttributes(const PodAttributes& other);
  PodAttributes& operator=(const PodAttributes& other);
  PodAttributes(PodAttributes&& other) noexcept
      : block_(std::move(other.block_)), size_(std::exchange(other.size_, 0)) {}
  PodAttributes& operator=(PodAttributes&& other) noexcept {
    block_ = std::move(other.block_);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  const_iterator begin() const { return {this, Entries()}; }
  const_iterator end() const { return {this, Entries() + size_}; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const_iterator find(std::string_view key) const;  // NOLINT(readability-identifier-naming): std::map's name
  // The value of key; throws std::out_of_range when absent.
  std::string_view at(std::string_view key) const;  // NOLINT(readability-identifier-naming): std::map's name

 private:
  template <class It>
  void Fill(It first, It last);
  const Entry* Entries() const { return block_ ? std::launder(reinterpret_cast<const Entry*>(block_.get())) : nullptr; }
  value_type Decode(const Entry& e) const;

  std::unique_ptr<std::byte[]> block_;  // the entries, then the texts
  size_t size_ = 0;
};

// A small map kept as one vector sorted by key (a pod has a few
// containers): the interface of std::map that the cache uses.
template <class V>
class SortedVectorMap {
 public:
  using value_type = std::pair<CompactText, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  SortedVectorMap() = default;
  SortedVectorMap(std::initializer_list<value_type> init) {
    for (const value_type& e : init) emplace(e.first, e.second);
  }

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void reserve(size_t n) { entries_.reserve(n); }  // NOLINT(readability-identifier-naming): std's names

  iterator find(std::string_view key) {  // NOLINT(readability-identifier-naming)
    auto it = LowerBound(key);
    return it != entries_.end() && it->first == key ? it : entries_.end();
  }
  const_iterator find(std::string_view key) const {  // NOLINT(readability-identifier-naming)
    return const_cast<SortedVectorMap*>(this)->find(key);
  }
  size_t count(std::string_view key) const { return find(key) == end() ? 0 : 1; }  // NOLINT
  // Throws std::out_of_range when absent.
  const V& at(std::string_view key) const {  // NOLINT(readability-identifier-naming)
    auto it = find(key);
    if (it == end()) throw std::out_of_range("no entry " + std::string(key));
    return it->second;
  }
  V& operator[](std::string_view key) { return emplace(key, V{}).first->second; }
  // Inserts unless the key is there; the entry and whether it was inserted.
  std::pair<iterator, bool> emplace(std::string_view key, V value) {  // NOLINT(readability-identifier-naming)
    auto it = LowerBound(key);
    if (it != entries_.end() && it->first == key) return {it, false};
    return {entries_.emplace(it, CompactText(key), std::move(value)), true};
  }
  size_t erase(std::string_view key) {  // NOLINT(readability-identifier-naming)
    auto it = find(key);
    if (it == entries_.end()) return 0;
    entries_.erase(it);
    return 1;
  }

 private:
  iterator LowerBound(std::string_view key) {
    return std::lower_bound(entries_.begin(), entries_.end(), key,
                            [](const value_type& e, std::string_view k) { return e.first.View() < k; });
  }

  std::vector<value_type> entries_;
};

struct ContainerStatus {
  std::string container_id{};
  std::string image_repo_digest{};
  friend bool operator==(const ContainerStatus&, const ContainerStatus&) = default;
};

struct Container {
  std::string name{};
  std::string image_name{};
  std::string image_tag{};
  std::vector<std::string> image_tags{};
  std::string service_instance_id{};
  std::string service_version{};
  std::map<int64_t, ContainerStatus> statuses{};  // by restart count
  friend bool operator==(const Container&, const Container&) = default;
};

struct PodContainers {
  SortedVectorMap<std::shared_ptr<const Container>> by_id{};
  SortedVectorMap<std::shared_ptr<const Container>> by_name{};
};

struct Pod {
  CompactText name{};
  CompactText address{};
  CompactText pod_uid{};
  PodAttributes attributes{};
  std::optional<std::chrono::system_clock::time_point> start_time{};
  bool ignore = false;
  bool host_network = false;
  CompactText namespace_name{};
  CompactText node_name{};
  CompactText deployment_uid{};
  CompactText replica_set_uid{};
  CompactText stateful_set_uid{};
  CompactText daemon_set_uid{};
  CompactText job_uid{};
  CompactText cron_job_uid{};
  PodContainers containers{};
};

struct Namespace {
  std::string name{};
  std::string namespace_uid{};
  Attributes attributes{};
  std::string start_time{};  // the creation time, RFC 3339
};

struct Node {
  std::string name{};
  std::string node_uid{};
  Attributes attributes{};
};

// Deployments, stateful sets, daemon sets and cron jobs.
struct Workload {
  std::string name{};
  std::string uid{};
  Attributes attributes{};
};
using Deployment = Workload;
using StatefulSet = Workload;
using DaemonSet = Workload;
using CronJob = Workload;

struct Job {
  std::string name{};
  std::string uid{};
  Attributes attributes{};
  CronJob cron_job{};  // name and UID of the controlling cron job
};

struct ReplicaSet {
  std::string name{};
  std::string namespace_name{};
  std::string uid{};
  Deployment deployment{};  // name and UID of the controlling deployment
  Attributes attributes{};
};

// The cache as the processor reads it. A lookup gives null when nothing is
// cached under the key (and, for pods, when the pod is ignored).
class Client {
 public:
  virtual ~Client() = default;
  virtual std::shared_ptr<const CronJob> GetCronJob(std::string_view uid) const = 0;
  virtual std::shared_ptr<const DaemonSet> GetDaemonSet(std::string_view uid) const = 0;
  virtual std::shared_ptr<const Deployment> GetDeployment(std::string_view uid) const = 0;
  virtual std::shared_ptr<const Job> GetJob(std::string_view uid) const = 0;
  virtual std::shared_ptr<const Namespace> GetNamespace(std::string_view name) const = 0;
  virtual std::shared_ptr<const Node> GetNode(std::string_view name) const = 0;
  virtual std::shared_ptr<const Pod> GetPod(const PodIdentifier& id) const = 0;
  virtual std::shared_ptr<const ReplicaSet> GetReplicaSet(std::string_view uid) const = 0;
  virtual std::shared_ptr<const StatefulSet> GetStatefulSet(std::string_view uid) const = 0;
  virtual Error Start() = 0;
  virtual void Stop() = 0;
};

}  // namespace quarnel::k8sattributesprocessor::kube
