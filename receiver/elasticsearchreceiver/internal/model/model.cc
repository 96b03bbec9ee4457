/*
 * Decodes the JSON answers of the REST API into the model's records with simdjson. Each record
 * lists its keys once in a Schema table, and the Read overloads walk the parsed tree through these
 * tables, while Failure gathers the path to a bad value on the way out. Most answers are parsed
 * whole by DecodeDocument. The index statistics are instead walked as text: each value is parsed
 * alone, and of each index only its place in the body is kept. IndexList therefore holds the body
 * and parses an entry again when it is asked for.
 */
#include "receiver/elasticsearchreceiver/internal/model/model.h"

#include <simdjson.h>

#include <array>
#include <cstring>
#include <memory>
#include <span>

#include "internal/base/json_extent.h"
#include "internal/base/kept.h"

namespace quarnel::elasticsearchreceiver::model {

namespace {

namespace dom = simdjson::dom;
using simdjson::error_code;

// Where a value of the wrong type sat, built from the inside out while the
// failure returns.
struct Failure {
  // Dotted, outermost key first. A bad name inside node abc of a Nodes answer is built in three
  // steps as the calls return: name, then abc.name, then nodes.abc.name.
  std::string path;
  void Prepend(std::string_view key) { path = path.empty() ? std::string(key) : std::string(key) + "." + path; }
};

// One key of a record and how its value is read: every record declares its
// keys once, in Schema<T>::kKeys.
template <class T>
struct Key {
  // A view, not a copy, so it must point at text that outlives the table; the tables below use
  // string literals.
  std::string_view name;
  // A plain function pointer, so that a table of keys for members of different types can still be
  // one constexpr array.
  error_code (*read)(dom::element, T&, Failure&);
};

// Left without a definition on purpose of the Record check: a type counts as a record only once a
// specialization gives it kKeys.
template <class T>
struct Schema;

template <class>
struct MemberOf;
// Takes the record type out of a pointer to member: for &NodeInfo::name, Owner is NodeInfo.
template <class C, class F>
struct MemberOf<F C::*> {
  using Owner = C;
};

// Holds for types that have a key table. It limits the object-reading overload of Read to them, so
// that numbers, strings, Keyed and optional members go to their own overloads.
template <class T>
concept Record = requires {
  Schema<T>::kKeys;
};

// A null leaves out as it was, the same result as a key that is absent; all the Read overloads
// keep this rule. Only integers fit: 1.5 fails with a type error, and an integer above the int64_t
// maximum fails as out of range.
error_code Read(dom::element v, int64_t& out, Failure&) {
  if (v.is_null()) return simdjson::SUCCESS;
  return v.get(out);
}

// Whole numbers are accepted here too, so 3 is read as 3.0.
error_code Read(dom::element v, double& out, Failure&) {
  if (v.is_null()) return simdjson::SUCCESS;
  return v.get(out);
}

// The text is copied out because the view points into the parser's own buffer, which the next
// parse on that parser reuses.
error_code Read(dom::element v, std::string& out, Failure&) {
  if (v.is_null()) return simdjson::SUCCESS;
  std::string_view s;
  if (error_code ec = v.get(s)) return ec;
  out.assign(s);
  return simdjson::SUCCESS;
}

// Declared ahead of its definition because records and the two wrappers below contain each other:
// a Keyed or optional value may be a record, whose members may again be Keyed or optional.
template <Record T>
error_code Read(dom::element v, T& out, Failure& fail);

// Reads an object whose keys are data, such as node ids, into entries in document order. A key
// that occurs twice gives two entries, and a null value gives an entry with a default T.
template <class T>
error_code Read(dom::element v, Keyed<T>& out, Failure& fail) {
  if (v.is_null()) return simdjson::SUCCESS;
  dom::object obj;
  if (error_code ec = v.get(obj)) return ec;
  out.reserve(obj.size());
  for (dom::key_value_pair kv : obj) {
    // The entry is appended before its value is read, so after a failure the last entry may be
    // only partly filled. Callers must go by the returned error, not by what out holds.
    auto& [name, value] = out.emplace_back(std::string(kv.key), T{});
    if (error_code ec = Read(kv.value, value, fail)) {
      fail.Prepend(name);
      return ec;
    }
  }
  return simdjson::SUCCESS;
}

// Lets a caller tell an absent part from an empty one: null leaves the optional as it was, while
// an empty object engages it with default members. emplace also drops an earlier value, so a
// repeated key that is not null starts afresh.
template <class T>
error_code Read(dom::element v, std::optional<T>& out, Failure& fail) {
  if (v.is_null()) return simdjson::SUCCESS;
  return Read(v, out.emplace(), fail);
}

// Looks up each key of the object in the record's table. Keys without a table entry are skipped
// whatever their type, and members without a key in the answer keep their defaults. If a key is
// repeated, a later number or string replaces the earlier one, whereas a nested record is merged
// member by member.
template <Record T>
error_code Read(dom::element v, T& out, Failure& fail) {
  if (v.is_null()) return simdjson::SUCCESS;
  dom::object obj;
  if (error_code ec = v.get(obj)) return ec;
  for (dom::key_value_pair kv : obj) {
    for (const Key<T>& k : Schema<T>::kKeys) {
      // Lengths are compared first, so memcmp runs only on names of equal size. The match is
      // exact, including case.
      if (k.name.size() != kv.key.size() || std::memcmp(k.name.data(), kv.key.data(), k.name.size()) != 0) continue;
      if (error_code ec = k.read(kv.value, out, fail)) {
        // Each level adds just its own key as the error passes through, so nothing is spent on
        // paths while the reading succeeds.
        fail.Prepend(k.name);
        return ec;
      }
      // The key has been handled, and no later table entry needs to be tried for it.
      break;
    }
  }
  return simdjson::SUCCESS;
}

// Gives each member a function of the one signature that Key::read wants. The member pointer is a
// template argument, so the type of rec.*M selects the Read overload at compile time.
template <auto M>
error_code ReadMember(dom::element v, typename MemberOf<decltype(M)>::Owner& rec, Failure& fail) {
  return Read(v, rec.*M, fail);
}

// Makes a table entry from a member pointer and its JSON key. K<&NodeInfo::name>("name") yields a
// Key<NodeInfo> with that name and ReadMember<&NodeInfo::name>. As the record type comes from the
// pointer, a member of an unrelated record does not compile in another's table.
template <auto M>
constexpr Key<typename MemberOf<decltype(M)>::Owner> K(std::string_view name) {
  return {name, &ReadMember<M>};
}

// Defines the table of one record. It is variadic because the entries are separated by commas; T
// itself must therefore be written without a comma outside parentheses. It has to be used at
// namespace scope, as it opens a specialization.
#define QUARNEL_ES_SCHEMA(T, ...)                    \
  template <>                                        \
  struct Schema<T> {                                 \
    static constexpr Key<T> kKeys[] = {__VA_ARGS__}; \
  };

using Indices = NodeStatsNodesInfoIndices;
using Node = NodeStatsNodesInfo;

// In the tables from here on, inner records come before the records that hold them. Keep that
// order: a nested type must already have its Schema when the reading of its holder is
// instantiated. The quoted key is what the answer is matched against and may differ from the
// member's name, as with one_minute, which is read from "1m". A key that matches nothing is no
// error; its member just keeps the default.
QUARNEL_ES_SCHEMA(ClusterMetadataResponse::Version, K<&ClusterMetadataResponse::Version::number>("number"))
QUARNEL_ES_SCHEMA(ClusterMetadataResponse, K<&ClusterMetadataResponse::cluster_name>("cluster_name"),
                  K<&ClusterMetadataResponse::cluster_uuid>("cluster_uuid"),
                  K<&ClusterMetadataResponse::version>("version"))
QUARNEL_ES_SCHEMA(NodeInfo, K<&NodeInfo::name>("name"), K<&NodeInfo::version>("version"))
QUARNEL_ES_SCHEMA(Nodes, K<&Nodes::cluster_name>("cluster_name"), K<&Nodes::nodes>("nodes"))
QUARNEL_ES_SCHEMA(ClusterHealth, K<&ClusterHealth::cluster_name>("cluster_name"),
                  K<&ClusterHealth::active_shards>("active_shards"),
                  K<&ClusterHealth::active_primary_shards>("active_primary_shards"),
                  K<&ClusterHealth::relocating_shards>("relocating_shards"),
                  K<&ClusterHealth::initializing_shards>("initializing_shards"),
                  K<&ClusterHealth::unassigned_shards>("unassigned_shards"),
                  K<&ClusterHealth::delayed_unassigned_shards>("delayed_unassigned_shards"),
                  K<&ClusterHealth::number_of_nodes>("number_of_nodes"),
                  K<&ClusterHealth::number_of_data_nodes>("number_of_data_nodes"),
                  K<&ClusterHealth::number_of_pending_tasks>("number_of_pending_tasks"),
                  K<&ClusterHealth::number_of_in_flight_fetch>("number_of_in_flight_fetch"),
                  K<&ClusterHealth::status>("status"))
QUARNEL_ES_SCHEMA(Evictions, K<&Evictions::evictions>("evictions"))
QUARNEL_ES_SCHEMA(ClusterStats::Indices, K<&ClusterStats::Indices::fielddata>("fielddata"),
                  K<&ClusterStats::Indices::query_cache>("query_cache"))
QUARNEL_ES_SCHEMA(ClusterStats::HeapUsed, K<&ClusterStats::HeapUsed::heap_used_in_bytes>("heap_used_in_bytes"))
QUARNEL_ES_SCHEMA(ClusterStats::JVM, K<&ClusterStats::JVM::mem>("mem"))
QUARNEL_ES_SCHEMA(ClusterStats::NodesPart, K<&ClusterStats::NodesPart::jvm>("jvm"))
QUARNEL_ES_SCHEMA(ClusterStats, K<&ClusterStats::cluster_name>("cluster_name"), K<&ClusterStats::indices>("indices"),
                  K<&ClusterStats::nodes>("nodes"))

QUARNEL_ES_SCHEMA(Indices::Store, K<&Indices::Store::size_in_bytes>("size_in_bytes"),
                  K<&Indices::Store::total_data_set_size_in_bytes>("total_data_set_size_in_bytes"),
                  K<&Indices::Store::reserved_in_bytes>("reserved_in_bytes"))
QUARNEL_ES_SCHEMA(Indices::Docs, K<&Indices::Docs::count>("count"), K<&Indices::Docs::deleted>("deleted"))
QUARNEL_ES_SCHEMA(Indices::Indexing, K<&Indices::Indexing::index_total>("index_total"),
                  K<&Indices::Indexing::index_time_in_millis>("index_time_in_millis"),
                  K<&Indices::Indexing::delete_total>("delete_total"),
                  K<&Indices::Indexing::delete_time_in_millis>("delete_time_in_millis"))
QUARNEL_ES_SCHEMA(Indices::Get, K<&Indices::Get::total>("total"), K<&Indices::Get::time_in_millis>("time_in_millis"),
                  K<&Indices::Get::exists_total>("exists_total"),
                  K<&Indices::Get::exists_time_in_millis>("exists_time_in_millis"),
                  K<&Indices::Get::missing_total>("missing_total"),
                  K<&Indices::Get::missing_time_in_millis>("missing_time_in_millis"))
QUARNEL_ES_SCHEMA(Indices::Search, K<&Indices::Search::query_current>("query_current"),
                  K<&Indices::Search::query_total>("query_total"),
                  K<&Indices::Search::query_time_in_millis>("query_time_in_millis"),
                  K<&Indices::Search::fetch_total>("fetch_total"),
                  K<&Indices::Search::fetch_time_in_millis>("fetch_time_in_millis"),
                  K<&Indices::Search::scroll_total>("scroll_total"),
                  K<&Indices::Search::scroll_time_in_millis>("scroll_time_in_millis"),
                  K<&Indices::Search::suggest_total>("suggest_total"),
                  K<&Indices::Search::suggest_time_in_millis>("suggest_time_in_millis"))
QUARNEL_ES_SCHEMA(Indices::Merges, K<&Indices::Merges::total>("total"),
                  K<&Indices::Merges::total_time_in_millis>("total_time_in_millis"),
                  K<&Indices::Merges::current>("current"),
                  K<&Indices::Merges::total_size_in_bytes>("total_size_in_bytes"),
                  K<&Indices::Merges::total_docs>("total_docs"))
QUARNEL_ES_SCHEMA(Indices::Operation, K<&Indices::Operation::total>("total"),
                  K<&Indices::Operation::total_time_in_millis>("total_time_in_millis"))
QUARNEL_ES_SCHEMA(Indices::Cache, K<&Indices::Cache::total_count>("total_count"),
                  K<&Indices::Cache::hit_count>("hit_count"), K<&Indices::Cache::miss_count>("miss_count"),
                  K<&Indices::Cache::evictions>("evictions"), K<&Indices::Cache::cache_size>("cache_size"),
                  K<&Indices::Cache::cache_count>("cache_count"),
                  K<&Indices::Cache::memory_size_in_bytes>("memory_size_in_bytes"),
                  K<&Indices::Cache::memory_size>("memory_size"))
QUARNEL_ES_SCHEMA(Indices::Translog, K<&Indices::Translog::operations>("operations"),
                  K<&Indices::Translog::size_in_bytes>("size_in_bytes"),
                  K<&Indices::Translog::uncommitted_size_in_bytes>("uncommitted_size_in_bytes"))
QUARNEL_ES_SCHEMA(Indices::RequestCache, K<&Indices::RequestCache::memory_size_in_bytes>("memory_size_in_bytes"),
                  K<&Indices::RequestCache::evictions>("evictions"), K<&Indices::RequestCache::hit_count>("hit_count"),
                  K<&Indices::RequestCache::miss_count>("miss_count"))
QUARNEL_ES_SCHEMA(Indices::Segments, K<&Indices::Segments::count>("count"),
                  K<&Indices::Segments::doc_values_memory_in_bytes>("doc_values_memory_in_bytes"),
                  K<&Indices::Segments::index_writer_memory_in_bytes>("index_writer_memory_in_bytes"),
                  K<&Indices::Segments::memory_in_bytes>("memory_in_bytes"),
                  K<&Indices::Segments::terms_memory_in_bytes>("terms_memory_in_bytes"),
                  K<&Indices::Segments::fixed_bit_set_memory_in_bytes>("fixed_bit_set_memory_in_bytes"))
QUARNEL_ES_SCHEMA(Indices::ShardStats, K<&Indices::ShardStats::total_count>("total_count"))
QUARNEL_ES_SCHEMA(Indices::Mappings, K<&Indices::Mappings::total_count>("total_count"),
                  K<&Indices::Mappings::total_estimated_overhead_in_bytes>("total_estimated_overhead_in_bytes"))
QUARNEL_ES_SCHEMA(Indices, K<&Indices::store>("store"), K<&Indices::docs>("docs"), K<&Indices::indexing>("indexing"),
                  K<&Indices::get>("get"), K<&Indices::search>("search"), K<&Indices::merges>("merges"),
                  K<&Indices::refresh>("refresh"), K<&Indices::flush>("flush"), K<&Indices::warmer>("warmer"),
                  K<&Indices::query_cache>("query_cache"), K<&Indices::fielddata>("fielddata"),
                  K<&Indices::translog>("translog"), K<&Indices::request_cache>("request_cache"),
                  K<&Indices::segments>("segments"), K<&Indices::shard_stats>("shard_stats"),
                  K<&Indices::mappings>("mappings"))

QUARNEL_ES_SCHEMA(JVMInfo::Pool, K<&JVMInfo::Pool::used_in_bytes>("used_in_bytes"),
                  K<&JVMInfo::Pool::max_in_bytes>("max_in_bytes"))
QUARNEL_ES_SCHEMA(JVMInfo::Pools, K<&JVMInfo::Pools::young>("young"), K<&JVMInfo::Pools::survivor>("survivor"),
                  K<&JVMInfo::Pools::old>("old"))
QUARNEL_ES_SCHEMA(JVMInfo::Mem, K<&JVMInfo::Mem::heap_used_in_bytes>("heap_used_in_bytes"),
                  K<&JVMInfo::Mem::non_heap_used_in_bytes>("non_heap_used_in_bytes"),
                  K<&JVMInfo::Mem::heap_max_in_bytes>("heap_max_in_bytes"),
                  K<&JVMInfo::Mem::heap_committed_in_bytes>("heap_committed_in_bytes"),
                  K<&JVMInfo::Mem::heap_used_percent>("heap_used_percent"),
                  K<&JVMInfo::Mem::non_heap_committed_in_bytes>("non_heap_committed_in_bytes"),
                  K<&JVMInfo::Mem::pools>("pools"))
QUARNEL_ES_SCHEMA(JVMInfo::Threads, K<&JVMInfo::Threads::peak_count>("peak_count"),
                  K<&JVMInfo::Threads::count>("count"))
QUARNEL_ES_SCHEMA(JVMInfo::Collector, K<&JVMInfo::Collector::collection_count>("collection_count"),
                  K<&JVMInfo::Collector::collection_time_in_millis>("collection_time_in_millis"))
QUARNEL_ES_SCHEMA(JVMInfo::Collectors, K<&JVMInfo::Collectors::young>("young"), K<&JVMInfo::Collectors::old>("old"))
QUARNEL_ES_SCHEMA(JVMInfo::GC, K<&JVMInfo::GC::collectors>("collectors"))
QUARNEL_ES_SCHEMA(JVMInfo::Classes, K<&JVMInfo::Classes::current_loaded_count>("current_loaded_count"))
QUARNEL_ES_SCHEMA(JVMInfo, K<&JVMInfo::uptime_in_millis>("uptime_in_millis"), K<&JVMInfo::mem>("mem"),
                  K<&JVMInfo::threads>("threads"), K<&JVMInfo::gc>("gc"), K<&JVMInfo::classes>("classes"))

QUARNEL_ES_SCHEMA(Node::Process::CPU, K<&Node::Process::CPU::percent>("percent"),
                  K<&Node::Process::CPU::total_in_millis>("total_in_millis"))
QUARNEL_ES_SCHEMA(Node::Process::Mem, K<&Node::Process::Mem::total_virtual>("total_virtual"),
                  K<&Node::Process::Mem::total_virtual_in_bytes>("total_virtual_in_bytes"))
QUARNEL_ES_SCHEMA(Node::Process, K<&Node::Process::open_file_descriptors>("open_file_descriptors"),
                  K<&Node::Process::max_file_descriptors_count>("max_file_descriptors_count"),
                  K<&Node::Process::cpu>("cpu"), K<&Node::Process::mem>("mem"))
QUARNEL_ES_SCHEMA(Node::ThreadPool, K<&Node::ThreadPool::threads>("threads"), K<&Node::ThreadPool::active>("active"),
                  K<&Node::ThreadPool::queue>("queue"), K<&Node::ThreadPool::completed>("completed"),
                  K<&Node::ThreadPool::rejected>("rejected"))
QUARNEL_ES_SCHEMA(Node::Transport, K<&Node::Transport::server_open>("server_open"),
                  K<&Node::Transport::rx_size_in_bytes>("rx_size_in_bytes"),
                  K<&Node::Transport::tx_size_in_bytes>("tx_size_in_bytes"))
QUARNEL_ES_SCHEMA(Node::HTTP, K<&Node::HTTP::current_open>("current_open"))
QUARNEL_ES_SCHEMA(Node::Breaker, K<&Node::Breaker::limit_size_in_bytes>("limit_size_in_bytes"),
                  K<&Node::Breaker::limit_size>("limit_size"),
                  K<&Node::Breaker::estimated_size_in_bytes>("estimated_size_in_bytes"),
                  K<&Node::Breaker::estimated_size>("estimated_size"), K<&Node::Breaker::overhead>("overhead"),
                  K<&Node::Breaker::tripped>("tripped"))
QUARNEL_ES_SCHEMA(Node::FS::Total, K<&Node::FS::Total::available_in_bytes>("available_in_bytes"),
                  K<&Node::FS::Total::total_in_bytes>("total_in_bytes"),
                  K<&Node::FS::Total::free_in_bytes>("free_in_bytes"))
QUARNEL_ES_SCHEMA(Node::FS::IOTotal, K<&Node::FS::IOTotal::operations>("operations"),
                  K<&Node::FS::IOTotal::read_operations>("read_operations"),
                  K<&Node::FS::IOTotal::write_operations>("write_operations"),
                  K<&Node::FS::IOTotal::read_kilobytes>("read_kilobytes"),
                  K<&Node::FS::IOTotal::write_kilobytes>("write_kilobytes"))
QUARNEL_ES_SCHEMA(Node::FS::IOStats, K<&Node::FS::IOStats::total>("total"))
QUARNEL_ES_SCHEMA(Node::FS, K<&Node::FS::total>("total"), K<&Node::FS::io_stats>("io_stats"))
QUARNEL_ES_SCHEMA(Node::OS::LoadAverage, K<&Node::OS::LoadAverage::one_minute>("1m"),
                  K<&Node::OS::LoadAverage::five_minutes>("5m"), K<&Node::OS::LoadAverage::fifteen_minutes>("15m"))
QUARNEL_ES_SCHEMA(Node::OS::CPU, K<&Node::OS::CPU::percent>("percent"), K<&Node::OS::CPU::load_average>("load_average"))
QUARNEL_ES_SCHEMA(Node::OS::Mem, K<&Node::OS::Mem::total_in_bytes>("total_in_bytes"),
                  K<&Node::OS::Mem::free_in_bytes>("free_in_bytes"), K<&Node::OS::Mem::used_in_bytes>("used_in_bytes"))
QUARNEL_ES_SCHEMA(Node::OS, K<&Node::OS::timestamp>("timestamp"), K<&Node::OS::cpu>("cpu"), K<&Node::OS::mem>("mem"))
using Pressure = Node::IndexingPressure;
// Bytes and Totals share five key names, yet each needs its own table, because a member pointer is
// tied to the struct it comes from. Totals adds the two rejection counts.
QUARNEL_ES_SCHEMA(
    Pressure::Bytes,
    K<&Pressure::Bytes::combined_coordinating_and_primary_in_bytes>("combined_coordinating_and_primary_in_bytes"),
    K<&Pressure::Bytes::coordinating_in_bytes>("coordinating_in_bytes"),
    K<&Pressure::Bytes::primary_in_bytes>("primary_in_bytes"),
    K<&Pressure::Bytes::replica_in_bytes>("replica_in_bytes"), K<&Pressure::Bytes::all_in_bytes>("all_in_bytes"))
QUARNEL_ES_SCHEMA(
    Pressure::Totals,
    K<&Pressure::Totals::combined_coordinating_and_primary_in_bytes>("combined_coordinating_and_primary_in_bytes"),
    K<&Pressure::Totals::coordinating_in_bytes>("coordinating_in_bytes"),
    K<&Pressure::Totals::primary_in_bytes>("primary_in_bytes"),
    K<&Pressure::Totals::replica_in_bytes>("replica_in_bytes"), K<&Pressure::Totals::all_in_bytes>("all_in_bytes"),
    K<&Pressure::Totals::primary_rejections>("primary_rejections"),
    K<&Pressure::Totals::replica_rejections>("replica_rejections"))
QUARNEL_ES_SCHEMA(Pressure::Memory, K<&Pressure::Memory::current>("current"), K<&Pressure::Memory::total>("total"),
                  K<&Pressure::Memory::limit_in_bytes>("limit_in_bytes"))
QUARNEL_ES_SCHEMA(Pressure, K<&Pressure::memory>("memory"))
using Discovery = Node::Discovery;
// The times under StateUpdate end in _time_millis, without the _in_ that the other time keys have.
// A key spelled after the other pattern would compile and silently leave its member at the
// default.
QUARNEL_ES_SCHEMA(Discovery::Queue, K<&Discovery::Queue::total>("total"), K<&Discovery::Queue::pending>("pending"),
                  K<&Discovery::Queue::committed>("committed"))
QUARNEL_ES_SCHEMA(Discovery::Serialized, K<&Discovery::Serialized::count>("count"),
                  K<&Discovery::Serialized::uncompressed_size_in_bytes>("uncompressed_size_in_bytes"),
                  K<&Discovery::Serialized::compressed_size_in_bytes>("compressed_size_in_bytes"))
QUARNEL_ES_SCHEMA(Discovery::Published, K<&Discovery::Published::full_states>("full_states"),
                  K<&Discovery::Published::incompatible_diffs>("incompatible_diffs"),
                  K<&Discovery::Published::compatible_diffs>("compatible_diffs"))
QUARNEL_ES_SCHEMA(Discovery::StateUpdate, K<&Discovery::StateUpdate::count>("count"),
                  K<&Discovery::StateUpdate::computation_time_millis>("computation_time_millis"),
                  K<&Discovery::StateUpdate::publication_time_millis>("publication_time_millis"),
                  K<&Discovery::StateUpdate::context_construction_time_millis>("context_construction_time_millis"),
                  K<&Discovery::StateUpdate::commit_time_millis>("commit_time_millis"),
                  K<&Discovery::StateUpdate::completion_time_millis>("completion_time_millis"),
                  K<&Discovery::StateUpdate::master_apply_time_millis>("master_apply_time_millis"),
                  K<&Discovery::StateUpdate::notification_time_millis>("notification_time_millis"))
QUARNEL_ES_SCHEMA(Discovery, K<&Discovery::cluster_state_queue>("cluster_state_queue"),
                  K<&Discovery::serialized_cluster_states>("serialized_cluster_states"),
                  K<&Discovery::published_cluster_states>("published_cluster_states"),
                  K<&Discovery::cluster_state_update>("cluster_state_update"))
QUARNEL_ES_SCHEMA(Node::Ingest::Totals, K<&Node::Ingest::Totals::count>("count"),
                  K<&Node::Ingest::Totals::time_in_millis>("time_in_millis"),
                  K<&Node::Ingest::Totals::current>("current"), K<&Node::Ingest::Totals::failed>("failed"))
QUARNEL_ES_SCHEMA(Node::Ingest, K<&Node::Ingest::total>("total"), K<&Node::Ingest::pipelines>("pipelines"))
QUARNEL_ES_SCHEMA(Node::Script, K<&Node::Script::compilations>("compilations"),
                  K<&Node::Script::cache_evictions>("cache_evictions"),
                  K<&Node::Script::compilation_limit_triggered>("compilation_limit_triggered"))
QUARNEL_ES_SCHEMA(Node, K<&Node::timestamp>("timestamp"), K<&Node::name>("name"), K<&Node::indices>("indices"),
                  K<&Node::process>("process"), K<&Node::jvm>("jvm"), K<&Node::thread_pool>("thread_pool"),
                  K<&Node::transport>("transport"), K<&Node::http>("http"), K<&Node::breakers>("breakers"),
                  K<&Node::fs>("fs"), K<&Node::os>("os"), K<&Node::indexing_pressure>("indexing_pressure"),
                  K<&Node::discovery>("discovery"), K<&Node::ingest>("ingest"), K<&Node::script>("script"))
QUARNEL_ES_SCHEMA(NodeStats, K<&NodeStats::cluster_name>("cluster_name"), K<&NodeStats::nodes>("nodes"))
QUARNEL_ES_SCHEMA(IndexStatsIndexInfo, K<&IndexStatsIndexInfo::primaries>("primaries"),
                  K<&IndexStatsIndexInfo::total>("total"))
QUARNEL_ES_SCHEMA(MasterNodeResponse, K<&MasterNodeResponse::master_node>("master_node"))

#undef QUARNEL_ES_SCHEMA

template <Record T>
Error DecodeDocument(std::string_view body, T& out, std::string_view what) {
  // One holder per thread, and per record type as this is a template, so threads do not share a
  // parser.
  thread_local Kept<dom::parser> kept;
  // Held until the function returns, because root and everything reached from it point into the
  // parser's memory. Read must be finished before the parser is given back.
  auto parser = kept.Take();
  Error result;
  dom::element root;
  // With its default arguments parse makes a padded copy of the input, so body needs no spare
  // bytes after its end.
  if (error_code ec = parser->parse(body.data(), body.size()).get(root)) {
    result = Errorf("invalid {} response: {}", what, simdjson::error_message(ec));
  } else if (!root.is_object()) {
    // Checked here because Read treats null as nothing to read: a body of just null would
    // otherwise decode as a success with every member at its default.
    result = Errorf("invalid {} response: not a JSON object", what);
  } else {
    Failure fail;
    if (error_code ec = Read(root, out, fail)) {
      // For a cluster health answer whose active_shards is a string, the message ends in: at
      // "active_shards". Members read before the failure stay set in out.
      result = Errorf("invalid {} response: {} at \"{}\"", what, simdjson::error_message(ec), fail.path);
    }
  }
  return result;
}

// The index statistics answer read piece by piece. Its structure (the
// top-level object, the "indices" object, their keys and separators) is
// followed by quotes and brackets alone; every value in it is parsed on its
// own, so the whole answer is checked as one parse would check it.

// The parser of the pieces, of one answer's reading or one index's.
using PieceUse = Kept<dom::parser>::Use;
// Unlike the holder in DecodeDocument this one is shared by all uses on a thread: the walk over an
// answer, KeyText, and the later reading of single entries.
PieceUse PieceParser() {
  thread_local Kept<dom::parser> kept;
  return kept.Take();
}

// `out` holds while `parser` is in use.
error_code ParsePiece(const PieceUse& parser, std::string_view piece, dom::element& out) {
  // Each parse on a parser invalidates the elements of the one before, so a piece must be read
  // completely before the next is parsed with the same parser. The padded copy that parse makes
  // matters here, as a piece usually sits in the middle of the body.
  return parser->parse(piece.data(), piece.size()).get(out);
}

// The key of a span as text: its bytes, or, when it holds an escape, the
// string a parse of it gives.
std::string KeyText(std::string_view body, const IndexList::Span& s) {
  // The common case needs no parser at all.
  if (!s.key_escaped) return std::string(body.substr(s.key_at, s.key_len));
  // Asks for a parser of its own rather than taking the caller's, since a parse here would
  // invalidate an element the caller may still hold.
  const PieceUse parser = PieceParser();
  dom::element e;
  std::string_view text;
  // The span leaves out the quotes, so one byte is added on each side to make a complete JSON
  // string. With key_at 10 and key_len 4, the six bytes from offset 9 are parsed.
  if (ParsePiece(parser, body.substr(s.key_at - 1, s.key_len + 2), e) != simdjson::SUCCESS || e.get(text)) return {};
  return std::string(text);
}

// Why the piecewise reading failed: a malformed structure, or a value that
// failed (its message made).
struct PieceFailure {
  // Set when quotes, brackets or separators do not fit together. The caller then makes the message
  // with MalformedIndexStats, and err is left empty.
  bool malformed = false;
  // Empty together with malformed being false means success.
  Error err{};
};
// Names the bare true in the returns below.
constexpr bool kMalformed = true;

// One member of an object at b[i]: its key's span and its value's extent;
// i moves past the value. False when the member is not well formed.
bool NextMember(std::string_view b, size_t& i, IndexList::Span& s) {
  // Also refuses a trailing comma: after the comma in {"a":1,} the next byte is the closing brace,
  // not a quote.
  if (i >= b.size() || b[i] != '"') return false;
  const size_t key_end = JsonValueEnd(b, i);
  if (key_end >= b.size()) return false;  // unfinished, or nothing after it
  s.key_at = i + 1;
  // key_end is one past the closing quote, so both quotes are taken off. In {"ab":1} the key
  // starts at i = 1 and key_end is 5, which gives key_at 2 and key_len 2.
  s.key_len = key_end - i - 2;
  // Noted now so that KeyText can tell later, without looking again, whether the bytes are already
  // the text.
  s.key_escaped = b.substr(s.key_at, s.key_len).find('\\') != std::string_view::npos;
  i = SkipJsonSpace(b, key_end);
  if (i >= b.size() || b[i] != ':') return false;
  i = SkipJsonSpace(b, i + 1);
  const size_t value_end = JsonValueEnd(b, i);
  // A value that reaches the end of the text cannot be right, as at least the closing brace of its
  // object must follow.
  if (value_end >= b.size()) return false;
  // Offsets are counted from the start of b. Spans that are kept must therefore come from a walk
  // over the whole body, not over a cut-out part of it.
  s.value_at = i;
  s.value_len = value_end - i;
  i = value_end;
  return true;
}

// Walks the members of the object at b[i] ('{'), calling each(span) on
// every one; i moves past the object.
template <class Each>
PieceFailure ForEachMember(std::string_view b, size_t& i, Each each) {
  i = SkipJsonSpace(b, i + 1);
  // The empty object is settled here, because the loop below demands a member on each round.
  if (i < b.size() && b[i] == '}') {
    ++i;
    return {};
  }
  for (;;) {
    IndexList::Span s;
    if (!NextMember(b, i, s)) return {kMalformed, {}};
    // An error from each ends the walk at once. Members are handed over as they are found, so each
    // may have acted on several of them before a fault further on is noticed.
    if (Error err = each(s)) return {false, std::move(err)};
    i = SkipJsonSpace(b, i);
    if (i >= b.size()) return {kMalformed, {}};
    if (b[i] == '}') {
      ++i;
      return {};
    }
    if (b[i] != ',') return {kMalformed, {}};
    // After a comma the loop goes back to NextMember, which insists on another key.
    i = SkipJsonSpace(b, i + 1);
  }
}

// Expects a finished path: the caller must have prepended the outer keys already.
Error ValueFailure(std::string_view what, error_code ec, const Failure& fail) {
  return Errorf("invalid {} response: {} at \"{}\"", what, simdjson::error_message(ec), fail.path);
}

// Walks the top-level members and, inside "indices", the member of each index. A top-level "_all"
// is read into out.all, each index is checked and its span added to out.indices, and other members
// are parsed and dropped.
PieceFailure ReadIndexStatsPieces(std::string_view b, IndexStats& out) {
  constexpr std::string_view kWhat = "index stats";
  // Checked over the whole text at once, since the walk itself looks only at structure and not
  // every key goes through a parser.
  if (!simdjson::validate_utf8(b.data(), b.size())) {
    return {false, Errorf("invalid {} response: {}", kWhat, simdjson::error_message(simdjson::UTF8_ERROR))};
  }
  size_t i = SkipJsonSpace(b, 0);
  if (i >= b.size() || b[i] != '{') return {kMalformed, {}};
  const PieceUse parser = PieceParser();  // its room given back when the answer is read
  // The callback can return only an Error, so a malformed inner object is passed to the outer
  // level through this flag.
  bool inner_malformed = false;
  PieceFailure f = ForEachMember(b, i, [&](const IndexList::Span& top) -> Error {
    // Taken as text rather than raw bytes, so that a key written with escapes still compares equal
    // below.
    const std::string key = KeyText(b, top);
    const std::string_view value = b.substr(top.value_at, top.value_len);
    if (key == "indices" && value.front() == '{') {
      // The inner walk has its own position and runs on b itself, not on value, so the entry spans
      // are offsets into the whole body, as IndexList needs them. The outer position is already
      // past this value.
      size_t j = top.value_at;
      PieceFailure inner = ForEachMember(b, j, [&](const IndexList::Span& entry) -> Error {
        dom::element e;
        if (error_code ec = ParsePiece(parser, b.substr(entry.value_at, entry.value_len), e)) {
          return Errorf("invalid {} response: {}", kWhat, simdjson::error_message(ec));
        }
        // Read only to check the types and then thrown away. This way a bad entry fails the
        // decoding, while memory holds a span for each index instead of its full set of figures.
        IndexStatsIndexInfo scratch;
        Failure fail;
        if (error_code ec = Read(e, scratch, fail)) {
          // From the inside out: primaries.docs.count becomes my-index.primaries.docs.count and
          // then indices.my-index.primaries.docs.count.
          fail.Prepend(KeyText(b, entry));
          fail.Prepend("indices");
          return ValueFailure(kWhat, ec, fail);
        }
        // Reached only by entries that passed both the parse and the type check;
        // IndexList::operator[] relies on that when it drops its own read error.
        out.indices.Add(entry);
        return {};
      });
      inner_malformed = inner.malformed;
      // This text does not reach the caller, because the flag is tested first after the walk.
      if (inner.malformed) return Error::New("malformed indices");  // ends the walk; reported below
      return std::move(inner.err);
    }
    // Members that nothing reads are parsed as well, so broken JSON inside one of them still fails
    // the answer.
    dom::element e;
    if (error_code ec = ParsePiece(parser, value, e)) {
      return Errorf("invalid {} response: {}", kWhat, simdjson::error_message(ec));
    }
    Failure fail;
    error_code ec = simdjson::SUCCESS;
    if (key == "_all") {
      ec = Read(e, out.all, fail);
    } else if (key == "indices" && !e.is_null()) {
      // "indices" as an object was handled above and null counts as no indices, so what arrives
      // here is a list, number, string or boolean.
      ec = simdjson::INCORRECT_TYPE;
    }
    if (ec) {
      fail.Prepend(key);
      return ValueFailure(kWhat, ec, fail);
    }
    return {};
  });
  // Must come before the test of f, whose err holds the placeholder in this case.
  if (inner_malformed) return {kMalformed, {}};
  if (f.malformed || f.err) return f;
  // i stands just past the closing brace, and only white space may follow it.
  if (SkipJsonSpace(b, i) != b.size()) return {kMalformed, {}};
  return {};
}

// Answers up to this size whose structure the piecewise reading refuses
// are parsed whole, for the parser's own account of the fault; a larger one
// fails without it, which would cost many times its bytes.
constexpr size_t kWholeParseRetryBytes = size_t{1} << 20;

// Makes the message for an answer the walk refused. An empty body, for instance, is parsed again
// here and gets the parser's own error.
Error MalformedIndexStats(std::string_view body) {
  if (body.size() <= kWholeParseRetryBytes) {
    // A local parser rather than a kept one, so the memory for this rare second parse is freed on
    // return.
    dom::parser parser;
    dom::element root;
    if (error_code ec = parser.parse(body.data(), body.size()).get(root)) {
      return Errorf("invalid index stats response: {}", simdjson::error_message(ec));
    }
    if (!root.is_object()) return Error::New("invalid index stats response: not a JSON object");
  }
  // Reached by bodies over the limit, and by smaller ones in which the whole parse finds no fault
  // to report.
  return Errorf("invalid index stats response: {}", simdjson::error_message(simdjson::TAPE_ERROR));
}

}  // namespace

// Parses the entry anew on each call and returns it by value, so a caller that needs it more than
// once should keep the result. i must be below the number of spans; it is not checked here.
IndexList::value_type IndexList::operator[](size_t i) const {
  const Span& s = spans_[i];
  // The key is turned into text before the parser for the value is taken, so the two uses do not
  // overlap.
  value_type out{KeyText(*body_, s), IndexStatsIndexInfo{}};
  const PieceUse parser = PieceParser();
  dom::element e;
  Failure fail;
  if (ParsePiece(parser, std::string_view(*body_).substr(s.value_at, s.value_len), e) == simdjson::SUCCESS) {
    (void)Read(e, out.second, fail);  // checked when the answer was decoded
  }
  return out;
}

// Takes the body over, because the spans in out.indices mean nothing without that exact text.
// After an error out may already hold _all or some of the indices.
Error DecodeKeeping(std::string body, IndexStats& out) {
  // Shared and const: the list can keep the text after this function returns, and the offsets into
  // it stay right because it cannot change.
  auto held = std::make_shared<const std::string>(std::move(body));
  out.indices.Hold(held);
  PieceFailure f = ReadIndexStatsPieces(*held, out);
  // Tested before err, which is empty for a malformed answer and would look like success.
  if (f.malformed) return MalformedIndexStats(*held);
  return std::move(f.err);
}

// Copies the body, since the list must own its text beyond this call. A caller that can give its
// string away avoids the copy with DecodeKeeping.
Error Decode(std::string_view body, IndexStats& out) { return DecodeKeeping(std::string(body), out); }

// The type of out picks the overload, and the last argument is only the name used in messages, as
// in: invalid root response.
Error Decode(std::string_view body, ClusterMetadataResponse& out) { return DecodeDocument(body, out, "root"); }
Error Decode(std::string_view body, Nodes& out) { return DecodeDocument(body, out, "nodes"); }
Error Decode(std::string_view body, NodeStats& out) { return DecodeDocument(body, out, "node stats"); }
Error Decode(std::string_view body, ClusterHealth& out) { return DecodeDocument(body, out, "cluster health"); }
Error Decode(std::string_view body, ClusterStats& out) { return DecodeDocument(body, out, "cluster stats"); }
Error Decode(std::string_view body, MasterNodeResponse& out) { return DecodeDocument(body, out, "master node"); }

}  // namespace quarnel::elasticsearchreceiver::model
