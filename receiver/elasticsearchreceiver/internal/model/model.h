// The answers of the Elasticsearch REST API that the receiver reads: one
// record per request, decoded from its JSON body.
//
//   model::NodeStats stats;
//   if (Error err = model::Decode(body, stats)) ...   // "invalid node stats response: ..."
//
// Keys not listed are ignored, absent keys and JSON null leave a field zero
// (an absent fs.io_stats stays empty); a value of another JSON type, or a
// number that is not a 64-bit integer where one is expected, fails the
// decoding with the path of the value. Objects keyed by name (nodes,
// thread pools, breakers, indices ...) keep the document's order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace quarnel::elasticsearchreceiver::model {

// A JSON object keyed by name, in document order.
template <class T>
using Keyed = std::vector<std::pair<std::string, T>>;

struct ClusterMetadataResponse {
  struct Version {
    std::string number{};
  };
  std::string cluster_name{};
  std::string cluster_uuid{};
  Version version{};
};

struct NodeInfo {
  std::string name{};
  std::string version{};
};

struct Nodes {
  std::string cluster_name{};
  Keyed<NodeInfo> nodes{};
};

struct ClusterHealth {
  std::string cluster_name{};
  int64_t active_shards = 0;
  int64_t active_primary_shards = 0;
  int64_t relocating_shards = 0;
  int64_t initializing_shards = 0;
  int64_t unassigned_shards = 0;
  int64_t delayed_unassigned_shards = 0;
  int64_t number_of_nodes = 0;
  int64_t number_of_data_nodes = 0;
  int64_t number_of_pending_tasks = 0;
  int64_t number_of_in_flight_fetch = 0;
  std::string status{};
};

struct Evictions {
  int64_t evictions = 0;
};

struct ClusterStats {
  struct Indices {
    Evictions fielddata{};
    Evictions query_cache{};
  };
  struct HeapUsed {
    int64_t heap_used_in_bytes = 0;
  };
  struct JVM {
    HeapUsed mem{};
  };
  struct NodesPart {
    JVM jvm{};
  };
  std::string cluster_name{};
  Indices indices{};
  NodesPart nodes{};
};

// The index-level statistics, of a node or of an index.
struct NodeStatsNodesInfoIndices {
  struct Store {
    int64_t size_in_bytes = 0, total_data_set_size_in_bytes = 0, reserved_in_bytes = 0;
  };
  struct Docs {
    int64_t count = 0, deleted = 0;
  };
  struct Indexing {
    int64_t index_total = 0, index_time_in_millis = 0, delete_total = 0, delete_time_in_millis = 0;
  };
  struct Get {
    int64_t total = 0, time_in_millis = 0, exists_total = 0, exists_time_in_millis = 0, missing_total = 0,
            missing_time_in_millis = 0;
  };
  struct Search {
    int64_t query_current = 0, query_total = 0, query_time_in_millis = 0, fetch_total = 0, fetch_time_in_millis = 0,
            scroll_total = 0, scroll_time_in_millis = 0, suggest_total = 0, suggest_time_in_millis = 0;
  };
  struct Merges {
    int64_t total = 0, total_time_in_millis = 0, current = 0, total_size_in_bytes = 0, total_docs = 0;
  };
  struct Operation {
    int64_t total = 0, total_time_in_millis = 0;
  };
  struct Cache {
    int64_t total_count = 0, hit_count = 0, miss_count = 0, evictions = 0, cache_size = 0, cache_count = 0,
            memory_size_in_bytes = 0;
    std::string memory_size{};
  };
  struct Translog {
    int64_t operations = 0, size_in_bytes = 0, uncommitted_size_in_bytes = 0;
  };
  struct RequestCache {
    int64_t memory_size_in_bytes = 0, evictions = 0, hit_count = 0, miss_count = 0;
  };
  struct Segments {
    int64_t count = 0, doc_values_memory_in_bytes = 0, index_writer_memory_in_bytes = 0, memory_in_bytes = 0,
            terms_memory_in_bytes = 0, fixed_bit_set_memory_in_bytes = 0;
  };
  struct ShardStats {
    int64_t total_count = 0;
  };
  struct Mappings {
    int64_t total_count = 0, total_estimated_overhead_in_bytes = 0;
  };
  Store store{};
  Docs docs{};
  Indexing indexing{};
  Get get{};
  Search search{};
  Merges merges{};
  Operation refresh{}, flush{}, warmer{};
  Cache query_cache{}, fielddata{};
  Translog translog{};
  RequestCache request_cache{};
  Segments segments{};
  ShardStats shard_stats{};
  Mappings mappings{};
};

struct JVMInfo {
  struct Pool {
    int64_t used_in_bytes = 0, max_in_bytes = 0;
  };
  struct Pools {
    Pool young{}, survivor{}, old{};
  };
  struct Mem {
    int64_t heap_used_in_bytes = 0, non_heap_used_in_bytes = 0, heap_max_in_bytes = 0, heap_committed_in_bytes = 0,
            heap_used_percent = 0, non_heap_committed_in_bytes = 0;
    Pools pools{};
  };
  struct Threads {
    int64_t peak_count = 0, count = 0;
  };
  struct Collector {
    int64_t collection_count = 0, collection_time_in_millis = 0;
  };
  struct Collectors {
    Collector young{}, old{};
  };
  struct GC {
    Collectors collectors{};
  };
  struct Classes {
    int64_t current_loaded_count = 0;
  };
  int64_t uptime_in_millis = 0;
  Mem mem{};
  Threads threads{};
  GC gc{};
  Classes classes{};
};

// The file-system I/O statistics of a node (NodeStatsNodesInfo::FS).
struct FSIOTotal {
  int64_t operations = 0, read_operations = 0, write_operations = 0, read_kilobytes = 0, write_kilobytes = 0;
};
struct FSIOStats {
  FSIOTotal total{};
};

struct NodeStatsNodesInfo {
  struct Process {
    struct CPU {
      int64_t percent = 0, total_in_millis = 0;
    };
    struct Mem {
      int64_t total_virtual = 0, total_virtual_in_bytes = 0;
    };
    int64_t open_file_descriptors = 0, max_file_descriptors_count = 0;
    CPU cpu{};
    Mem mem{};
  };
  struct ThreadPool {
    int64_t threads = 0, active = 0, queue = 0, completed = 0, rejected = 0;
  };
  struct Transport {
    int64_t server_open = 0, rx_size_in_bytes = 0, tx_size_in_bytes = 0;
  };
  struct HTTP {
    int64_t current_open = 0;
  };
  struct Breaker {
    int64_t limit_size_in_bytes = 0;
    std::string limit_size{};
    int64_t estimated_size_in_bytes = 0;
    std::string estimated_size{};
    double overhead = 0;
    int64_t tripped = 0;
  };
  struct FS {
    struct Total {
      int64_t available_in_bytes = 0, total_in_bytes = 0, free_in_bytes = 0;
    };
    // Declared outside (FSIOStats): clang takes a nested struct with member
    // initialisers for one without a default constructor while the
    // enclosing struct is incomplete, and std::optional of it then fails.
    using IOTotal = FSIOTotal;
    using IOStats = FSIOStats;
    Total total{};
    std::optional<IOStats> io_stats{};
  };
  struct OS {
    struct LoadAverage {
      double one_minute = 0, five_minutes = 0, fifteen_minutes = 0;
    };
    struct CPU {
      int64_t percent = 0;
      LoadAverage load_average{};
    };
    struct Mem {
      int64_t total_in_bytes = 0, free_in_bytes = 0, used_in_bytes = 0;
    };
    int64_t timestamp = 0;
    CPU cpu{};
    Mem mem{};
  };
  struct IndexingPressure {
    struct Bytes {
      int64_t combined_coordinating_and_primary_in_bytes = 0, coordinating_in_bytes = 0, primary_in_bytes = 0,
              replica_in_bytes = 0, all_in_bytes = 0;
    };
    struct Totals {
      int64_t combined_coordinating_and_primary_in_bytes = 0, coordinating_in_bytes = 0, primary_in_bytes = 0,
              replica_in_bytes = 0, all_in_bytes = 0, primary_rejections = 0, replica_rejections = 0;
    };
    struct Memory {
      Bytes current{};
      Totals total{};
      int64_t limit_in_bytes = 0;
    };
    Memory memory{};
  };
  struct Discovery {
    struct Queue {
      int64_t total = 0, pending = 0, committed = 0;
    };
    struct Serialized {
      int64_t count = 0, uncompressed_size_in_bytes = 0, compressed_size_in_bytes = 0;
    };
    struct Published {
      int64_t full_states = 0, incompatible_diffs = 0, compatible_diffs = 0;
    };
    struct StateUpdate {
      int64_t count = 0, computation_time_millis = 0, publication_time_millis = 0, context_construction_time_millis = 0,
              commit_time_millis = 0, completion_time_millis = 0, master_apply_time_millis = 0,
              notification_time_millis = 0;
    };
    Queue cluster_state_queue{};
    Keyed<Serialized> serialized_cluster_states{};
    Published published_cluster_states{};
    Keyed<StateUpdate> cluster_state_update{};
  };
  struct Ingest {
    struct Totals {
      int64_t count = 0, time_in_millis = 0, current = 0, failed = 0;
    };
    Totals total{};
    Keyed<Totals> pipelines{};
  };
  struct Script {
    int64_t compilations = 0, cache_evictions = 0, compilation_limit_triggered = 0;
  };

  int64_t timestamp = 0;
  std::string name{};
  NodeStatsNodesInfoIndices indices{};
  Process process{};
  JVMInfo jvm{};
  Keyed<ThreadPool> thread_pool{};
  Transport transport{};
  HTTP http{};
  Keyed<Breaker> breakers{};
  FS fs{};
  OS os{};
  IndexingPressure indexing_pressure{};
  Discovery discovery{};
  Ingest ingest{};
  Script script{};
};

struct NodeStats {
  std::string cluster_name{};
  Keyed<NodeStatsNodesInfo> nodes{};
};

struct IndexStatsIndexInfo {
  NodeStatsNodesInfoIndices primaries{};
  NodeStatsNodesInfoIndices total{};
};

// The entries of an index statistics answer's "indices", in document
// order, each read from the answer's bytes when it is visited: the list
// holds the answer and where each entry lies in it, not a record per index
// (a record is some 1.4 KB, an entry of a large cluster's answer often less
// than a hundred bytes). Every entry was checked when the answer was
// decoded, so reading one again cannot fail.
class IndexList {
 public:
  using value_type = std::pair<std::string, IndexStatsIndexInfo>;
  // Where one entry's key (its text between the quotes) and value lie.
  struct Span {
    size_t key_at = 0, key_len = 0, value_at = 0, value_len = 0;
    bool key_escaped = false;
  };

  class iterator {  // NOLINT(readability-identifier-naming): the standard's name
   public:
    using value_type = IndexList::value_type;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const IndexList* list, size_t i) : list_(list), i_(i) {}
    value_type operator*() const { return (*list_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      iterator was = *this;
      ++i_;
      return was;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.i_ == b.i_; }

   private:
    const IndexList* list_ = nullptr;
    size_t i_ = 0;
  };

  size_t size() const { return spans_.size(); }
  bool empty() const { return spans_.empty(); }
  // The entry's name and statistics, read anew.
  value_type operator[](size_t i) const;
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, spans_.size()}; }

  // For the decoder: the answer the spans point into, and one more entry.
  void Hold(std::shared_ptr<const std::string> body) { body_ = std::move(body); }
  void Add(const Span& s) { spans_.push_back(s); }
  void Reserve(size_t n) { spans_.reserve(n); }

 private:
  std::shared_ptr<const std::string> body_;
  std::vector<Span> spans_;
};

struct IndexStats {
  IndexStatsIndexInfo all{};  // "_all"
  IndexList indices{};
};

struct MasterNodeResponse {
  std::string master_node{};
};

// Each fills a new record from one answer's body; on an error the record is
// not to be used.
Error Decode(std::string_view body, ClusterMetadataResponse& out);
Error Decode(std::string_view body, Nodes& out);
Error Decode(std::string_view body, NodeStats& out);
Error Decode(std::string_view body, ClusterHealth& out);
Error Decode(std::string_view body, ClusterStats& out);
Error Decode(std::string_view body, IndexStats& out);
// As Decode, keeping body itself for the entries instead of a copy. The
// answer is read piece by piece (each top-level value, and each entry of
// "indices", parsed on its own), so that the parser's memory is that of the
// largest piece rather than many times the answer's.
Error DecodeKeeping(std::string body, IndexStats& out);
Error Decode(std::string_view body, MasterNodeResponse& out);

}  // namespace quarnel::elasticsearchreceiver::model
