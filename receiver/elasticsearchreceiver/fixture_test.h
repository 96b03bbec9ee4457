// A loopback double of an Elasticsearch node for the receiver's tests: it
// answers the REST requests the receiver makes with the recorded answers of
// one version's shape (testdata/<shape>/), records every request and lets a
// test replace the answer to a path.
#pragma once

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "config/confighttp/client_test_server.h"

namespace quarnel::elasticsearchreceiver::testing {

inline std::string ReadFixture(std::string_view shape, std::string_view file) {
  std::ifstream in(std::string(ES_TESTDATA_DIR) + "/" + std::string(shape) + "/" + std::string(file));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The recorded answer's file for a request path (the query cut off).
inline std::string FixtureFor(std::string_view path) {
  if (path == "/" || path.empty()) return "root.json";
  if (path == "/_cluster/health") return "health.json";
  if (path.starts_with("/_cluster/stats/")) return "cluster_stats.json";
  if (path == "/_cluster/state/master_node") return "master_node.json";
  if (path == "/_nodes/_local/") return "nodes_local.json";
  if (path.starts_with("/_nodes/") && path.find("/stats/") != std::string_view::npos) return "node_stats.json";
  if (path.starts_with("/_nodes/")) return "nodes.json";
  if (path.find("/_stats/") != std::string_view::npos) return "index_stats.json";
  return "";
}

class FakeNode {
 public:
  // port 0: a free one; else that port (a node started again where one stopped).
  explicit FakeNode(std::string shape, std::string prefix = "", int port = 0)
      : shape_(std::move(shape)),
        prefix_(std::move(prefix)),
        server_(confighttp::testing::TestServer::Options{
            .handler = [this](const confighttp::testing::Recorded& r) { return Answer(r); }, .port = port}) {}

  int Port() const { return server_.Port(); }
  std::string Endpoint() const { return server_.URL(prefix_.empty() ? "" : prefix_); }
  std::vector<confighttp::testing::Recorded> Requests() const { return server_.Requests(); }
  std::vector<std::string> Paths() const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) out.push_back(r.target);
    return out;
  }
  // Answers path (after the prefix) with reply from now on.
  void Override(std::string path, confighttp::testing::Reply reply) {
    std::lock_guard lock(mu_);
    overrides_[std::move(path)] = std::move(reply);
  }
  void ClearOverrides() {
    std::lock_guard lock(mu_);
    overrides_.clear();
  }
  const std::string& Shape() const { return shape_; }

 private:
  confighttp::testing::Reply Answer(const confighttp::testing::Recorded& r) {
    std::string path = r.target.substr(0, r.target.find('?'));
    if (!prefix_.empty() && path.starts_with(prefix_)) path = "/" + path.substr(prefix_.size());
    {
      std::lock_guard lock(mu_);
      if (auto it = overrides_.find(path); it != overrides_.end()) return it->second;
    }
    std::string file = FixtureFor(path);
    if (file.empty()) return {.status = 404, .body = R"({"error":"no handler"})"};
    return {.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = ReadFixture(shape_, file)};
  }

  std::string shape_;
  std::string prefix_;
  std::mutex mu_;
  std::map<std::string, confighttp::testing::Reply> overrides_;
  confighttp::testing::TestServer server_;
};

}  // namespace quarnel::elasticsearchreceiver::testing
