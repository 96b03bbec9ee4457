// librdkafka's mock Kafka cluster on loopback, for tests (Debian has no
// broker): brokers, topics with messages, brokers down and up. Header-only;
// the test links librdkafka itself (the agent never does).
//
//   testservers::KafkaMock mock(3);
//   mock.CreateTopic("orders", 3, 2);
//   mock.Produce("orders", 1, 5);          // partition 1's end offset is 5
//   cfg.brokers = {mock.Bootstraps()};
#pragma once

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <stdexcept>
#include <string>

namespace quarnel::testservers {

class KafkaMock {
 public:
  explicit KafkaMock(int brokers) {
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "log_level", "0", err, sizeof err);
    handle_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    if (handle_ == nullptr) throw std::runtime_error(err);
    cluster_ = rd_kafka_mock_cluster_new(handle_, brokers);
    if (cluster_ == nullptr) throw std::runtime_error("cannot start the mock cluster");
  }
  ~KafkaMock() {
    rd_kafka_mock_cluster_destroy(cluster_);
    rd_kafka_destroy(handle_);
  }
  KafkaMock(const KafkaMock&) = delete;
  KafkaMock& operator=(const KafkaMock&) = delete;

  std::string Bootstraps() const { return rd_kafka_mock_cluster_bootstraps(cluster_); }
  rd_kafka_mock_cluster_t* Cluster() const { return cluster_; }

  void CreateTopic(const std::string& name, int partitions, int replicas) {
    if (rd_kafka_mock_topic_create(cluster_, name.c_str(), partitions, replicas) != RD_KAFKA_RESP_ERR_NO_ERROR) {
      throw std::runtime_error("cannot create topic " + name);
    }
  }
  void SetBrokerDown(int32_t id) { rd_kafka_mock_broker_set_down(cluster_, id); }
  void SetBrokerUp(int32_t id) { rd_kafka_mock_broker_set_up(cluster_, id); }

  // Writes n one-byte messages to a partition and waits for them.
  void Produce(const std::string& topic, int32_t partition, int n) {
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", Bootstraps().c_str(), err, sizeof err);
    rd_kafka_conf_set(conf, "log_level", "0", err, sizeof err);
    rd_kafka_t* p = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    rd_kafka_topic_t* t = rd_kafka_topic_new(p, topic.c_str(), nullptr);
    char payload[] = "m";
    for (int i = 0; i < n; ++i) rd_kafka_produce(t, partition, RD_KAFKA_MSG_F_COPY, payload, 1, nullptr, 0, nullptr);
    rd_kafka_flush(p, 10000);
    rd_kafka_topic_destroy(t);
    rd_kafka_destroy(p);
  }

 private:
  rd_kafka_t* handle_ = nullptr;
  rd_kafka_mock_cluster_t* cluster_ = nullptr;
};

}  // namespace quarnel::testservers
