// The records of the RabbitMQ management API as the receiver reads them,
// and their decoders (simdjson on demand).
//
//   std::vector<Queue> queues;
//   if (Error err = DecodeQueues(body, queues)) ...  // body: the answer of /api/queues
//
// Each record is read from one JSON object; its keys are declared once, in
// the record's field table (models.cc). Undeclared keys are ignored; a
// missing key or a null leaves the field at its zero value. An integer
// field takes only a JSON integer within the signed 64-bit range, a double
// any number, a flag true or false; any other value fails the whole answer.
// The node's `*_details.rate` keys are flat member names holding a dot, not
// nested objects. A null element of a list is skipped. Only the first JSON
// value of a body is read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "internal/base/error.h"

namespace quarnel::rabbitmqreceiver::models {

// One value of a queue's message statistics: an integer (the JSON number
// was written as one within range), a double (any other number) or
// something that is not a number.
struct NotNumber {
  friend bool operator==(NotNumber, NotNumber) = default;
};
using StatValue = std::variant<NotNumber, int64_t, double>;

struct MessageStats {
  // The statistics kept, those the scrape records; the answer's others
  // (their rates among them) are skipped unread.
  static constexpr std::array<std::string_view, 5> kKept{"deliver", "deliver_no_ack", "publish", "ack",
                                                         "drop_unroutable"};
  // The values of kKept held in place (no block of their own per queue: a
  // large answer's records stay a fraction of its bytes), each slot marked
  // when its key was given; a key given twice keeps its last value.
  class Values {
   public:
    Values() = default;
    // Entries whose key is not in kKept are dropped.
    Values(std::initializer_list<std::pair<std::string_view, StatValue>> entries);
    size_t size() const;
    bool empty() const { return given_ == 0; }
    // The value under key, or null when it was not given.
    const StatValue* Find(std::string_view key) const;
    void Set(size_t kept_index, StatValue v);

   private:
    std::array<StatValue, kKept.size()> slots_{};
    uint8_t given_ = 0;  // bit i: slots_[i] was given
  };
  Values values{};
  // The value under key, or null.
  const StatValue* Find(std::string_view key) const { return values.Find(key); }
};

struct Queue {
  std::string name{};
  std::string node{};
  std::string vhost{};
  int64_t consumers = 0;
  int64_t unacknowledged_messages = 0;
  int64_t ready_messages = 0;
  MessageStats message_stats{};
};

struct ExchangeMessageStats {
  int64_t publish_in = 0;
  int64_t publish_out = 0;
};

struct Exchange {
  std::string name{};
  std::string vhost{};
  std::string type{};
  ExchangeMessageStats message_stats{};
};

struct ClusterName {
  std::string name{};
};

struct Node {
  std::string name{};
  int64_t disk_free = 0;
  int64_t disk_free_limit = 0;
  bool disk_free_alarm = false;
  int64_t fd_used = 0;
  int64_t fd_total = 0;
  int64_t sockets_used = 0;
  int64_t sockets_total = 0;
  int64_t proc_used = 0;
  int64_t proc_total = 0;
  int64_t mem_used = 0;
  double mem_used_rate = 0;
  int64_t mem_limit = 0;
  bool mem_alarm = false;
  double fd_used_rate = 0;
  double sockets_used_rate = 0;
  double proc_used_rate = 0;
  double disk_free_rate = 0;
  int64_t uptime = 0;
  int64_t run_queue = 0;
  int64_t processors = 0;
  int64_t context_switches = 0;
  double context_switches_rate = 0;
  int64_t gc_num = 0;
  double gc_num_rate = 0;
  int64_t gc_bytes_reclaimed = 0;
  double gc_bytes_reclaimed_rate = 0;
  int64_t io_read_count = 0;
  double io_read_count_rate = 0;
  int64_t io_read_bytes = 0;
  double io_read_bytes_rate = 0;
  double io_read_avg_time = 0;
  double io_read_avg_time_rate = 0;
  int64_t io_write_count = 0;
  double io_write_count_rate = 0;
  int64_t io_write_bytes = 0;
  double io_write_bytes_rate = 0;
  double io_write_avg_time = 0;
  double io_write_avg_time_rate = 0;
  int64_t io_sync_count = 0;
  double io_sync_count_rate = 0;
  double io_sync_avg_time = 0;
  double io_sync_avg_time_rate = 0;
  int64_t io_seek_count = 0;
  double io_seek_count_rate = 0;
  double io_seek_avg_time = 0;
  double io_seek_avg_time_rate = 0;
  int64_t io_reopen_count = 0;
  double io_reopen_count_rate = 0;
  int64_t mnesia_ram_tx_count = 0;
  double mnesia_ram_tx_rate = 0;
  int64_t mnesia_disk_tx_count = 0;
  double mnesia_disk_tx_rate = 0;
  int64_t msg_store_read_count = 0;
  double msg_store_read_rate = 0;
  int64_t msg_store_write_count = 0;
  double msg_store_write_rate = 0;
  int64_t queue_index_write_count = 0;
  double queue_index_write_rate = 0;
  int64_t queue_index_read_count = 0;
  double queue_index_read_rate = 0;
  int64_t connection_created = 0;
  double connection_created_rate = 0;
  int64_t connection_closed = 0;
  double connection_closed_rate = 0;
  int64_t channel_created = 0;
  double channel_created_rate = 0;
  int64_t channel_closed = 0;
  double channel_closed_rate = 0;
  int64_t queue_declared = 0;
  double queue_declared_rate = 0;
  int64_t queue_created = 0;
  double queue_created_rate = 0;
  int64_t queue_deleted = 0;
  double queue_deleted_rate = 0;
};

// Decoders of whole answers. body is the answer as read. A list is read
// element by element, each parsed on its own, so that the parser's memory
// is that of the largest element rather than several times the answer's;
// out is sized once, to the number of elements. On error out holds no
// usable records.
Error DecodeQueues(std::string& body, std::vector<Queue>& out);
Error DecodeNodes(std::string& body, std::vector<Node>& out);
Error DecodeExchanges(std::string& body, std::vector<Exchange>& out);
Error DecodeClusterName(std::string& body, ClusterName& out);

}  // namespace quarnel::rabbitmqreceiver::models
