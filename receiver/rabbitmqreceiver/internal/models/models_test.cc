/*
 * Feeds literal JSON answers to the decoders and compares the records they fill with expected
 * values. Three tests cover accepted answers of queues, nodes, exchanges and the cluster name; the
 * last covers refused ones and checks the error text and the emptied list. No broker is involved
 * and the tests share no state.
 */
#include "receiver/rabbitmqreceiver/internal/models/models.h"

#include <gtest/gtest.h>

namespace quarnel::rabbitmqreceiver::models {
namespace {

TEST(ModelsTest, QueueFieldsAndStatistics) {
  std::string body = R"([
    {"name": "q1", "node": "n@h", "vhost": "/", "consumers": 2, "messages_unacknowledged": 3,
     "messages_ready": 4, "durable": true, "arguments": {"x": [1, {"y": null}]},
     "message_stats": {"ack": 12.9, "publish": 7, "deliver": "many", "ack_details": {"rate": 0.5},
                       "deliver_no_ack": 800, "deliver_no_ack_details": {"rate": 1.5},
                       "drop_unroutable": 18446744073709551616, "publish": 8}},
    null,
    {"n\u0061me": "q\u00e9", "message_stats": null, "consumers": null}
  ] trailing words)";
  std::vector<Queue> qs;
  Error err = DecodeQueues(body, qs);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(qs.size(), 2u);  // the null element is skipped
  EXPECT_EQ(qs[0].name, "q1");
  EXPECT_EQ(qs[0].node, "n@h");
  EXPECT_EQ(qs[0].vhost, "/");
  EXPECT_EQ(qs[0].consumers, 2);
  EXPECT_EQ(qs[0].unacknowledged_messages, 3);
  EXPECT_EQ(qs[0].ready_messages, 4);
  const MessageStats& s = qs[0].message_stats;
  ASSERT_NE(s.Find("ack"), nullptr);
  // StatValue equality compares the alternative held as well as the number, so an integer 12 or 13
  // here would fail.
  EXPECT_EQ(*s.Find("ack"), StatValue(12.9));
  EXPECT_EQ(*s.Find("publish"), StatValue(int64_t{8}));  // the last of two
  EXPECT_EQ(*s.Find("deliver"), StatValue(NotNumber{}));
  ASSERT_NE(s.Find("deliver_no_ack"), nullptr);
  EXPECT_EQ(*s.Find("deliver_no_ack"), StatValue(int64_t{800}));
  EXPECT_EQ(s.Find("ack_details"), nullptr);  // not read by the scrape, not kept
  // This number is 2^64, past the signed 64-bit range, so it is held as a double; a power of two
  // is exact there, which lets the test use equality.
  EXPECT_EQ(*s.Find("drop_unroutable"), StatValue(18446744073709551616.0));
  EXPECT_EQ(s.Find("get"), nullptr);
  // The five are ack, publish, deliver, deliver_no_ack and drop_unroutable: publish counts once
  // though given twice, and deliver counts though its value is not a number.
  EXPECT_EQ(s.values.size(), 5u);
  EXPECT_EQ(qs[1].name, "q\xc3\xa9");
  EXPECT_TRUE(qs[1].message_stats.values.empty());
  EXPECT_EQ(qs[1].consumers, 0);
}

TEST(ModelsTest, NodeRatesAreFlatKeys) {
  std::string body = R"([{"name": "rabbit@h", "mem_used": 100, "mem_used_details": {"rate": 2.5},
    "fd_used_details.rate": 0.25, "disk_free_alarm": true, "mem_alarm": false, "io_read_avg_time": 3,
    "mnesia_ram_tx_count": 9, "mnesia_ram_tx_count_details.rate": 1.5, "queue_deleted_details.rate": -1}])";
  std::vector<Node> ns;
  ASSERT_FALSE(DecodeNodes(body, ns));
  ASSERT_EQ(ns.size(), 1u);
  EXPECT_EQ(ns[0].name, "rabbit@h");
  EXPECT_EQ(ns[0].mem_used, 100);
  EXPECT_EQ(ns[0].mem_used_rate, 0.0);  // a nested object is not the flat key
  EXPECT_EQ(ns[0].fd_used_rate, 0.25);
  EXPECT_TRUE(ns[0].disk_free_alarm);
  EXPECT_FALSE(ns[0].mem_alarm);
  // The answer writes 3 without a fraction, and a double field takes it.
  EXPECT_EQ(ns[0].io_read_avg_time, 3.0);
  EXPECT_EQ(ns[0].mnesia_ram_tx_count, 9);
  EXPECT_EQ(ns[0].mnesia_ram_tx_rate, 1.5);
  EXPECT_EQ(ns[0].queue_deleted_rate, -1.0);
}

TEST(ModelsTest, ExchangeAndClusterName) {
  std::string body = R"([{"name": "amq.topic", "vhost": "/", "type": "topic",
                          "message_stats": {"publish_in": 5, "publish_out": 6, "publish_in_details": {}}},
                         {"name": "", "type": "direct"}])";
  std::vector<Exchange> es;
  ASSERT_FALSE(DecodeExchanges(body, es));
  ASSERT_EQ(es.size(), 2u);
  EXPECT_EQ(es[0].type, "topic");
  EXPECT_EQ(es[0].message_stats.publish_in, 5);
  EXPECT_EQ(es[0].message_stats.publish_out, 6);
  // The second exchange has no message_stats at all, so the nested record stays at zero.
  EXPECT_EQ(es[1].message_stats.publish_in, 0);
  std::string name = R"({"name": "rabbit@cluster"})";
  ClusterName cn;
  ASSERT_FALSE(DecodeClusterName(name, cn));
  EXPECT_EQ(cn.name, "rabbit@cluster");
}

// Each answer fails as a whole and names what could not be read.
TEST(ModelsTest, RefusedAnswers) {
  // The consumers rows go just past what an integer field takes: 9223372036854775808 is 2^63, one
  // above the largest signed 64-bit value.
  const struct {
    std::string body;
    std::string want;  // part of the error
  } cases[] = {
      {R"({"name": "q"})", "expected an array"},
      {R"([{"consumers": 1.5}])", "\"consumers\""},
      {R"([{"consumers": 9223372036854775808}])", "\"consumers\""},
      {R"([{"consumers": "1"}])", "\"consumers\""},
      {R"([{"name": 5}])", "\"name\""},
      {R"([{"message_stats": [1]}])", "\"message_stats\""},
      {R"([7])", "expected an object"},
      {R"([{"name": "a"}, tru])", "json: "},
      {R"([{"name": "q")", "json: "},
      {"", "json: "},
  };
  for (const auto& c : cases) {
    // The decoder takes a non-const reference and the table is const, so it gets a copy; c.body
    // stays intact for the failure messages.
    std::string body = c.body;
    std::vector<Queue> qs;
    Error err = DecodeQueues(body, qs);
    ASSERT_TRUE(err) << c.body;
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << c.body << ": " << err.Message();
    // This matters most for the row whose first element is readable and whose second is "tru": the
    // record already read must not remain in the list.
    EXPECT_TRUE(qs.empty()) << c.body;
  }
  // A flag takes true or false, so the number 1 is refused.
  std::string node = R"([{"disk_free_alarm": 1}])";
  std::vector<Node> ns;
  EXPECT_TRUE(DecodeNodes(node, ns));
  std::string exchange = R"([{"message_stats": {"publish_in": 0.5}}])";
  std::vector<Exchange> es;
  EXPECT_TRUE(DecodeExchanges(exchange, es));
}

}  // namespace
}  // namespace quarnel::rabbitmqreceiver::models
