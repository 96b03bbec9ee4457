/*
 * Decodes the management API's JSON answers into records with simdjson's on-demand parser. Tables
 * of key and member pointer describe the records, and DecodeObject looks each key up and passes
 * its value to DecodeField. Lists go through DecodeList, which has the array split into elements
 * and each one parsed alone; the cluster name is read as a single object. DecodeFirstValue wraps
 * both and tries again without trailing bytes when the first attempt fails. The body is taken by
 * mutable reference because it may be given more capacity or be cut.
 */
#include "receiver/rabbitmqreceiver/internal/models/models.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <bit>
#include <span>
#include <unordered_map>

#include "internal/base/json_extent.h"

namespace quarnel::rabbitmqreceiver::models {

namespace {

namespace od = simdjson::ondemand;

// The member types a table row may point at. A new type needs an alternative here and its own
// branch in DecodeField, whose last branch takes whatever is left for exchange statistics.
template <class R>
using Member =
    std::variant<std::string R::*, int64_t R::*, double R::*, bool R::*, MessageStats R::*, ExchangeMessageStats R::*>;

// One row of a table: a JSON key and the member it fills. The key is a view, so it has to refer to
// text that outlives the table, as the literals below do.
template <class R>
struct FieldDef {
  std::string_view key;
  Member<R> member;
};

// The field tables: every key of every record, once.
const std::array<FieldDef<Queue>, 7> kQueueFields{{
    {"name", &Queue::name},
    {"node", &Queue::node},
    {"vhost", &Queue::vhost},
    {"consumers", &Queue::consumers},
    {"messages_unacknowledged", &Queue::unacknowledged_messages},
    {"messages_ready", &Queue::ready_messages},
    {"message_stats", &Queue::message_stats},
}};

// Used by DecodeField's last branch for the statistics nested in an exchange.
const std::array<FieldDef<ExchangeMessageStats>, 2> kExchangeStatsFields{{
    {"publish_in", &ExchangeMessageStats::publish_in},
    {"publish_out", &ExchangeMessageStats::publish_out},
}};

const std::array<FieldDef<Exchange>, 4> kExchangeFields{{
    {"name", &Exchange::name},
    {"vhost", &Exchange::vhost},
    {"type", &Exchange::type},
    {"message_stats", &Exchange::message_stats},
}};

const std::array<FieldDef<ClusterName>, 1> kClusterNameFields{{{"name", &ClusterName::name}}};

// The array size has to match the rows: one too small does not compile, while one too large adds
// rows with an empty key and a null member pointer.
const std::array<FieldDef<Node>, 75> kNodeFields{{
    {"name", &Node::name},
    {"disk_free", &Node::disk_free},
    {"disk_free_limit", &Node::disk_free_limit},
    {"disk_free_alarm", &Node::disk_free_alarm},
    {"fd_used", &Node::fd_used},
    {"fd_total", &Node::fd_total},
    {"sockets_used", &Node::sockets_used},
    {"sockets_total", &Node::sockets_total},
    {"proc_used", &Node::proc_used},
    {"proc_total", &Node::proc_total},
    {"mem_used", &Node::mem_used},
    {"mem_used_details.rate", &Node::mem_used_rate},
    {"mem_limit", &Node::mem_limit},
    {"mem_alarm", &Node::mem_alarm},
    {"fd_used_details.rate", &Node::fd_used_rate},
    {"sockets_used_details.rate", &Node::sockets_used_rate},
    {"proc_used_details.rate", &Node::proc_used_rate},
    {"disk_free_details.rate", &Node::disk_free_rate},
    {"uptime", &Node::uptime},
    {"run_queue", &Node::run_queue},
    {"processors", &Node::processors},
    {"context_switches", &Node::context_switches},
    {"context_switches_details.rate", &Node::context_switches_rate},
    {"gc_num", &Node::gc_num},
    {"gc_num_details.rate", &Node::gc_num_rate},
    {"gc_bytes_reclaimed", &Node::gc_bytes_reclaimed},
    {"gc_bytes_reclaimed_details.rate", &Node::gc_bytes_reclaimed_rate},
    {"io_read_count", &Node::io_read_count},
    {"io_read_count_details.rate", &Node::io_read_count_rate},
    {"io_read_bytes", &Node::io_read_bytes},
    {"io_read_bytes_details.rate", &Node::io_read_bytes_rate},
    {"io_read_avg_time", &Node::io_read_avg_time},
    {"io_read_avg_time_details.rate", &Node::io_read_avg_time_rate},
    {"io_write_count", &Node::io_write_count},
    {"io_write_count_details.rate", &Node::io_write_count_rate},
    {"io_write_bytes", &Node::io_write_bytes},
    {"io_write_bytes_details.rate", &Node::io_write_bytes_rate},
    {"io_write_avg_time", &Node::io_write_avg_time},
    {"io_write_avg_time_details.rate", &Node::io_write_avg_time_rate},
    {"io_sync_count", &Node::io_sync_count},
    {"io_sync_count_details.rate", &Node::io_sync_count_rate},
    {"io_sync_avg_time", &Node::io_sync_avg_time},
    {"io_sync_avg_time_details.rate", &Node::io_sync_avg_time_rate},
    {"io_seek_count", &Node::io_seek_count},
    {"io_seek_count_details.rate", &Node::io_seek_count_rate},
    {"io_seek_avg_time", &Node::io_seek_avg_time},
    {"io_seek_avg_time_details.rate", &Node::io_seek_avg_time_rate},
    {"io_reopen_count", &Node::io_reopen_count},
    {"io_reopen_count_details.rate", &Node::io_reopen_count_rate},
    {"mnesia_ram_tx_count", &Node::mnesia_ram_tx_count},
    {"mnesia_ram_tx_count_details.rate", &Node::mnesia_ram_tx_rate},
    {"mnesia_disk_tx_count", &Node::mnesia_disk_tx_count},
    {"mnesia_disk_tx_count_details.rate", &Node::mnesia_disk_tx_rate},
    {"msg_store_read_count", &Node::msg_store_read_count},
    {"msg_store_read_count_details.rate", &Node::msg_store_read_rate},
    {"msg_store_write_count", &Node::msg_store_write_count},
    {"msg_store_write_count_details.rate", &Node::msg_store_write_rate},
    {"queue_index_write_count", &Node::queue_index_write_count},
    {"queue_index_write_count_details.rate", &Node::queue_index_write_rate},
    {"queue_index_read_count", &Node::queue_index_read_count},
    {"queue_index_read_count_details.rate", &Node::queue_index_read_rate},
    {"connection_created", &Node::connection_created},
    {"connection_created_details.rate", &Node::connection_created_rate},
    {"connection_closed", &Node::connection_closed},
    {"connection_closed_details.rate", &Node::connection_closed_rate},
    {"channel_created", &Node::channel_created},
    {"channel_created_details.rate", &Node::channel_created_rate},
    {"channel_closed", &Node::channel_closed},
    {"channel_closed_details.rate", &Node::channel_closed_rate},
    {"queue_declared", &Node::queue_declared},
    {"queue_declared_details.rate", &Node::queue_declared_rate},
    {"queue_created", &Node::queue_created},
    {"queue_created_details.rate", &Node::queue_created_rate},
    {"queue_deleted", &Node::queue_deleted},
    {"queue_deleted_details.rate", &Node::queue_deleted_rate},
}};

// A table's keys by text, made once per table; small tables are searched
// in order (cheaper than hashing the key).
template <class R, size_t N>
const FieldDef<R>* Lookup(const std::array<FieldDef<R>, N>& table, std::string_view key) {
  // The tables of 1, 2, 4 and 7 keys are searched here; the node table with its 75 uses the index.
  if constexpr (N <= 8) {
    for (const FieldDef<R>& f : table) {
      if (f.key == key) return &f;
    }
    return nullptr;
  } else {
    // Built on the first call, which C++ makes safe between threads, and never freed. There is one
    // index for each pair of record type and size, not for each table passed in: a second table
    // with the same pair would be answered from the first one's index.
    static const auto* index = [&] {
      auto* m = new std::unordered_map<std::string_view, const FieldDef<R>*>();
      for (const FieldDef<R>& f : table) m->emplace(f.key, &f);
      return m;
    }();
    auto it = index->find(key);
    return it == index->end() ? nullptr : it->second;
  }
}

// Names the key at fault, as in: json: field "consumers": followed by the parser's own text.
Error FieldError(std::string_view key, simdjson::error_code e) {
  return Errorf("json: field {}: {}", Quote(key), simdjson::error_message(e));
}

Error DecodeStats(od::value v, MessageStats& out) {
  od::object obj;
  if (auto e = v.get_object().get(obj)) return FieldError("message_stats", e);
  for (auto field : obj) {
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return FieldError("message_stats", e);
    od::value val;
    if (auto e = field.value().get(val)) return FieldError(key, e);
    // The position in kKept is also the slot number in Values, so reordering that list moves both
    // together.
    const auto* kept = std::find(MessageStats::kKept.begin(), MessageStats::kKept.end(), key);
    if (kept == MessageStats::kKept.end()) continue;  // skipped by the next field
    od::json_type t;
    if (auto e = val.type().get(t)) return FieldError(key, e);
    // A kept key whose value is a string, null, object or array is still recorded as given, but as
    // NotNumber; it does not fail the answer.
    StatValue s = NotNumber{};
    if (t == od::json_type::number) {
      od::number n;
      if (val.get_number().get(n) == simdjson::SUCCESS) {
        // Integers that fit 64 signed bits stay exact and the rest become doubles: 12 is stored as
        // an integer, 1.5 and 9223372036854775808 as doubles.
        if (n.is_int64()) {
          s = n.get_int64();
        } else {
          s = n.as_double();
        }
      } else {
        // Reached when the number fits none of the parser's 64-bit forms, such as an integer of
        // thirty digits; it is read as a double with the loss of precision that brings.
        double d = 0;
        if (auto e = val.get_double().get(d)) return FieldError(key, e);
        s = d;
      }
    }
    // A key that occurs twice keeps its last value.
    out.values.Set(static_cast<size_t>(kept - MessageStats::kKept.begin()), s);
  }
  return {};
}

// Declared ahead because the two functions call each other: DecodeObject decodes its fields, and
// DecodeField comes back here for a nested object.
template <class R, size_t N>
Error DecodeObject(od::value v, const std::array<FieldDef<R>, N>& table, R& out);

template <class R>
Error DecodeField(const FieldDef<R>& f, od::value v, R& out) {
  // JSON null counts as an absent key: the member keeps its default and no error arises, whatever
  // its type.
  bool null = false;
  if (auto e = v.is_null().get(null)) return FieldError(f.key, e);
  if (null) return {};
  // The visitor is instantiated for each alternative, and the type behind the member pointer
  // selects the branch at compile time.
  return std::visit(
      [&](auto member) -> Error {
        using M = std::remove_reference_t<decltype(out.*member)>;
        M& dst = out.*member;
        if constexpr (std::is_same_v<M, std::string>) {
          std::string_view s;
          if (auto e = v.get_string().get(s)) return FieldError(f.key, e);
          // Copied, because the view points into the parser's buffer, which is reused for the next
          // element.
          dst.assign(s);
        } else if constexpr (std::is_same_v<M, int64_t>) {
          // Only whole numbers pass: for {"consumers": 1.5} this fails, and the error names
          // consumers.
          if (auto e = v.get_int64().get(dst)) return FieldError(f.key, e);
        } else if constexpr (std::is_same_v<M, double>) {
          if (auto e = v.get_double().get(dst)) return FieldError(f.key, e);
        } else if constexpr (std::is_same_v<M, bool>) {
          if (auto e = v.get_bool().get(dst)) return FieldError(f.key, e);
        } else if constexpr (std::is_same_v<M, MessageStats>) {
          return DecodeStats(v, dst);
        } else {
          return DecodeObject(v, kExchangeStatsFields, dst);
        }
        return {};
      },
      f.member);
}

template <class R, size_t N>
Error DecodeObject(od::value v, const std::array<FieldDef<R>, N>& table, R& out) {
  od::object obj;
  if (auto e = v.get_object().get(obj)) return Errorf("json: expected an object: {}", simdjson::error_message(e));
  // On-demand objects are read once, front to back, so each value has to be decoded before the
  // loop steps on. Keys may come in any order, and a repeated one is decoded again over the
  // earlier value.
  for (auto field : obj) {
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return Errorf("json: {}", simdjson::error_message(e));
    const FieldDef<R>* f = Lookup(table, key);
    od::value val;
    if (auto e = field.value().get(val)) return FieldError(key, e);
    if (f == nullptr) continue;  // skipped by the next field
    // The first bad field ends the record, and fields already decoded stay in out; DecodeList
    // discards such half-filled records.
    if (Error err = DecodeField(*f, val, out)) return err;
  }
  return {};
}

// The length of the body's first JSON value with the white space before
// it (what a streaming reader would take); the whole body when that value
// does not end.
size_t FirstValueLength(std::string_view b) {
  const size_t i = SkipJsonSpace(b, 0);
  // An empty body, or one of white space alone, holds no value, so its whole length is returned
  // and the caller does not try again.
  if (i == b.size()) return b.size();
  return std::min(JsonValueEnd(b, i), b.size());
}

// The parser may read a fixed number of bytes past the end of its input, so that much capacity is
// reserved while the size stays the same. Reserving can move the text: take earlier pointers into
// body as invalid, and leave body alone while the returned view is in use.
simdjson::padded_string_view Padded(std::string& body) {
  body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  return simdjson::padded_string_view(body.data(), body.size(), body.capacity());
}

template <class R, size_t N>
Error DecodeWholeDocument(std::string& body, const std::array<FieldDef<R>, N>& table, std::vector<R>& out) {
  od::parser parser;
  od::document doc;
  if (auto e = parser.iterate(Padded(body)).get(doc)) return Errorf("json: {}", simdjson::error_message(e));
  od::array arr;
  if (auto e = doc.get_array().get(arr)) return Errorf("json: expected an array: {}", simdjson::error_message(e));
  for (auto element : arr) {
    od::value v;
    if (auto e = element.get(v)) return Errorf("json: {}", simdjson::error_message(e));
    bool null = false;
    if (auto e = v.is_null().get(null)) return Errorf("json: {}", simdjson::error_message(e));
    if (null) continue;
    // The record is added before it is decoded, so a failure leaves a partial one at the end for
    // the caller to drop.
    if (Error err = DecodeObject(v, table, out.emplace_back())) return err;
  }
  return {};
}

// Decodes the body's first JSON value: the whole body first (the usual
// answer holds nothing else), then, when that fails and bytes follow the
// first value, that value alone.
template <class Decode>
Error DecodeFirstValue(std::string& body, Decode decode) {
  // decode may run twice, so it has to reset its output itself; both callers' lambdas begin by
  // doing so.
  Error err = decode(body);
  if (!err) return err;
  const size_t n = FirstValueLength(body);
  if (n == body.size()) return err;
  // The caller's string itself is shortened. With {"name":"c1"} x the first value is 13 bytes
  // long, so if the first attempt failed the second sees those 13 bytes only.
  body.resize(n);
  return decode(body);
}

// The extent of each element of the top-level array that body starts
// with (after white space), as the separators between them say; false when
// body does not hold one, or its elements are not separated as JSON wants.
// What follows the array is not looked at.
bool SplitArray(std::string_view b, std::vector<std::pair<size_t, size_t>>& elements) {
  size_t i = SkipJsonSpace(b, 0);
  if (i == b.size() || b[i] != '[') return false;
  i = SkipJsonSpace(b, i + 1);
  // An empty array is a success with no elements.
  if (i < b.size() && b[i] == ']') return true;
  // At the top of each round i stands at the start of an element. For [{"a":1}, null] the first
  // runs from 1 to 8, the comma at 8 is passed, the second runs from 10 to 14, and the bracket at
  // 14 ends the loop with (1, 7) and (10, 4).
  for (;;) {
    if (i == b.size()) return false;
    const size_t end = JsonValueEnd(b, i);
    if (end >= b.size()) return false;  // an unfinished element: at least the closing bracket is missing
    elements.emplace_back(i, end - i);
    i = SkipJsonSpace(b, end);
    if (i == b.size()) return false;
    if (b[i] == ']') return true;
    if (b[i] != ',') return false;
    i = SkipJsonSpace(b, i + 1);
  }
}

// Answers up to this size that the element-wise reading refuses are read
// again as one document, for that reader's own account of the fault; a
// larger one fails without it, which would cost several times its bytes.
constexpr size_t kWholeDocumentRetryBytes = size_t{1} << 20;

// Each element parsed on its own, in place in body where the bytes after it
// give the parser's padding, else from a padded copy.
template <class R, size_t N>
Error DecodeElements(std::string& body, const std::array<FieldDef<R>, N>& table, std::vector<R>& out) {
  std::vector<std::pair<size_t, size_t>> elements;
  if (!SplitArray(body, elements)) {
    if (body.size() <= kWholeDocumentRetryBytes) return DecodeWholeDocument(body, table, out);
    // A large body that could not be split gets this general error; the reason is not looked for.
    return Errorf("json: {}", simdjson::error_message(simdjson::TAPE_ERROR));
  }
  size_t objects = 0;
  // Nulls yield no record, so they are left out of the count. Reserving exactly the rest keeps the
  // vector from growing, and from moving its records, while it fills.
  for (const auto& [at, len] : elements) objects += body.compare(at, len, "null") == 0 ? 0 : 1;
  out.reserve(objects);
  // One parser serves all the elements, so its buffers need to fit the largest element and not the
  // whole answer.
  od::parser parser;
  std::string copy;
  for (const auto& [at, len] : elements) {
    if (body.compare(at, len, "null") == 0) continue;
    // Scalars and nested arrays are refused by their first byte, before the parser is started.
    if (body[at] != '{') {
      return Errorf("json: expected an object: {}", simdjson::error_message(simdjson::INCORRECT_TYPE));
    }
    simdjson::padded_string_view in;
    // The text after an element serves as its padding, and so does spare capacity behind the body.
    // Were the padding 64 bytes, an element of 30 at offset 900 in a capacity of 1000 would be
    // parsed in place (100 >= 94), and one at 910 would be copied (90 < 94).
    if (body.capacity() - at >= len + simdjson::SIMDJSON_PADDING) {
      in = simdjson::padded_string_view(body.data() + at, len, body.capacity() - at);
    } else {
      // Needed only close to the end of the body's capacity. The string is reused between
      // elements, and its capacity is raised after the assignment so that the padding counts from
      // this element's length.
      copy.assign(body, at, len);
      copy.reserve(len + simdjson::SIMDJSON_PADDING);
      in = simdjson::padded_string_view(copy.data(), copy.size(), copy.capacity());
    }
    od::document doc;
    if (auto e = parser.iterate(in).get(doc)) return Errorf("json: {}", simdjson::error_message(e));
    od::value v;
    if (auto e = doc.get_value().get(v)) return Errorf("json: expected an object: {}", simdjson::error_message(e));
    if (Error err = DecodeObject(v, table, out.emplace_back())) return err;
  }
  return {};
}

template <class R, size_t N>
Error DecodeList(std::string& body, const std::array<FieldDef<R>, N>& table, std::vector<R>& out) {
  return DecodeFirstValue(body, [&](std::string& b) {
    // Drops what a failed first attempt may have left behind.
    out.clear();
    Error err = DecodeElements(b, table, out);
    // Swapping with an empty vector also gives the memory back, which clear would not do; after an
    // error out is empty.
    if (err) std::vector<R>().swap(out);
    return err;
  });
}

}  // namespace

// Keys outside kKept are dropped without notice, and of a repeated key the last value stays.
MessageStats::Values::Values(std::initializer_list<std::pair<std::string_view, StatValue>> entries) {
  for (const auto& [key, v] : entries) {
    const auto* kept = std::find(kKept.begin(), kKept.end(), key);
    if (kept != kKept.end()) Set(static_cast<size_t>(kept - kKept.begin()), v);
  }
}

// Each given slot has one bit set, so the number of set bits is the number of values.
size_t MessageStats::Values::size() const { return static_cast<size_t>(std::popcount(given_)); }

// Null means that the key is not a kept one or was not given. A value given as something other
// than a number comes back as a pointer to NotNumber, so callers have to check the kind as well.
// The pointer leads into this object and is good only while it lives.
const StatValue* MessageStats::Values::Find(std::string_view key) const {
  const auto* kept = std::find(kKept.begin(), kKept.end(), key);
  if (kept == kKept.end()) return nullptr;
  const auto i = static_cast<size_t>(kept - kKept.begin());
  return (given_ >> i & 1) != 0 ? &slots_[i] : nullptr;
}

void MessageStats::Values::Set(size_t kept_index, StatValue v) {
  slots_[kept_index] = v;
  // Sets the slot's bit: index 3 adds 8, so 1 becomes 9. The mask has eight bits, so a ninth kept
  // key would need a wider type.
  given_ = static_cast<uint8_t>(given_ | 1u << kept_index);
}

// These three differ only in their table. The body may be moved or shortened on the way, so
// callers should not count on its original text afterwards.
Error DecodeQueues(std::string& body, std::vector<Queue>& out) { return DecodeList(body, kQueueFields, out); }
Error DecodeNodes(std::string& body, std::vector<Node>& out) { return DecodeList(body, kNodeFields, out); }
Error DecodeExchanges(std::string& body, std::vector<Exchange>& out) { return DecodeList(body, kExchangeFields, out); }

Error DecodeClusterName(std::string& body, ClusterName& out) {
  return DecodeFirstValue(body, [&](std::string& b) -> Error {
    // Reset here because DecodeFirstValue may call this twice. An object without a name is no
    // error and leaves the default.
    out = {};
    od::parser parser;
    od::document doc;
    if (auto e = parser.iterate(Padded(b)).get(doc)) return Errorf("json: {}", simdjson::error_message(e));
    od::value v;
    if (auto e = doc.get_value().get(v)) return Errorf("json: {}", simdjson::error_message(e));
    return DecodeObject(v, kClusterNameFields, out);
  });
}

}  // namespace quarnel::rabbitmqreceiver::models
