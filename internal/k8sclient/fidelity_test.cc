// The fake API server read by independent clients (kubectl and the Python
// cluster client): it answers in the shapes real clients expect, so what
// this client's tests see of it is what a cluster would send.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/k8sclient/decode.h"
#include "internal/k8sclient/k8stest/fake_server.h"

namespace quarnel::k8sclient {
namespace {

using Json = nlohmann::json;

std::string PodNamed(std::string_view ns, std::string_view name) {
  return k8stest::PodFixture({.ns = std::string(ns), .name = std::string(name)});
}

// Runs a shell command; its standard output, and its exit status.
std::pair<std::string, int> RunShell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  // A command that could not be started is reported as -1, as is one ended by a signal below.
  if (p == nullptr) return {"", -1};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  // pclose waits for the command and gives a wait status, not an exit code, so the code has to be
  // unpacked.
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Runs the check in a shell with its output discarded. A program that is not installed makes the
// shell exit with a nonzero status, so the caller can skip its test.
bool HasProgram(const std::string& check) { return std::system((check + " >/dev/null 2>&1").c_str()) == 0; }

// Puts five pods in one namespace and one in another, then one object of each other kind. The
// counts and names expected in both tests depend on this set.
void Populate(k8stest::FakeServer& api) {
  for (int i = 0; i < 5; ++i) api.Put("pods", PodNamed("shop", "web-" + std::to_string(i)));
  api.Put("pods", PodNamed("other", "db-0"));
  api.Put("nodes", k8stest::ReadTestdata("node.json"));
  api.Put("namespaces", k8stest::ReadTestdata("namespace.json"));
  api.Put("apps/replicasets", k8stest::ReadTestdata("replicaset.json"));
  api.Put("apps/deployments", k8stest::ReadTestdata("deployment.json"));
}

TEST(FidelityTest, KubectlGetAndWatch) {
  // Skips rather than fails, so the other tests can run on a machine without the tool.
  if (!HasProgram("kubectl version --client")) GTEST_SKIP() << "kubectl is not installed (scripts/setup.sh)";
  k8stest::FakeServer api;
  Populate(api);
  // HOME points to a directory that does not exist, so that the settings and caches of whoever
  // runs the test cannot change the outcome.
  std::string kubectl = "HOME=/nonexistent kubectl --kubeconfig " + api.WriteKubeconfig() + " ";
  auto [out, rc] = RunShell(kubectl + "get pods -A -o Json 2>&1");
  ASSERT_EQ(rc, 0) << out;
  Json list = Json::parse(out);
  std::vector<std::string> names;
  for (const Json& p : list["items"])
    names.push_back(p["metadata"]["namespace"].get<std::string>() + "/" + p["metadata"]["name"].get<std::string>());
  // The expected order is by namespace and then by name: other/db-0 comes first although it was
  // put after the web pods.
  EXPECT_EQ(names, (std::vector<std::string>{"other/db-0", "shop/web-0", "shop/web-1", "shop/web-2", "shop/web-3",
                                             "shop/web-4"}));
  // Item 1 is shop/web-0, the first pod after the one in the other namespace.
  EXPECT_EQ(list["items"][1]["status"]["containerStatuses"][0]["restartCount"], 1);

  // The single quotes keep the shell from touching the braces of the jsonpath expression.
  auto [node, node_rc] = RunShell(kubectl + "get node worker-3 -o jsonpath='{.status.allocatable.cpu}' 2>&1");
  ASSERT_EQ(node_rc, 0) << node;
  EXPECT_EQ(node, "3920m");

  // A watch: kubectl lists, then watches from the list's version; the
  // changes made meanwhile arrive as events.
  std::string events_file = "/tmp/k8s_kubectl_watch_" + std::to_string(getpid()) + ".json";
  std::string kubeconfig = api.WriteKubeconfig();
  // kubectl is started with fork and exec, not through RunShell, because a watch does not end by
  // itself: the test needs the process id to stop it, and has to change the pods while it runs.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Both streams are redirected before the exec, so kubectl inherits them and its events land in
    // the file the parent polls.
    FILE* out_file = std::freopen(events_file.c_str(), "w", stdout);
    FILE* err_file = std::freopen("/dev/null", "w", stderr);
    if (out_file == nullptr || err_file == nullptr) _exit(127);
    setenv("HOME", "/nonexistent", 1);
    execlp("kubectl", "kubectl", "--kubeconfig", kubeconfig.c_str(), "get", "pods", "-n", "shop", "--watch",
           "--output-watch-events", "-o", "json", static_cast<char*>(nullptr));
    // Reached only if the exec failed. _exit ends the child at once, without running the exit
    // handlers or flushing the buffers it inherited from the test process.
    _exit(127);
  }
  // Waits up to 10 seconds (200 times 50 ms) for the watch to open. Changes made earlier could
  // become part of kubectl's first list and never arrive as events.
  for (int i = 0; i < 200 && api.OpenWatches() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // An EXPECT and not an ASSERT: returning here would leave the kubectl process running.
  EXPECT_GE(api.OpenWatches(), 1);
  api.Put("pods", PodNamed("shop", "web-5"));
  api.Delete("pods", "shop", "web-1");
  std::vector<std::string> seen;
  // Each round reads the whole file again with a new framer, because kubectl may be in the middle
  // of writing an event. The framer simply holds back an incomplete one, and the next round sees
  // it whole.
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(events_file);
    std::stringstream ss;
    ss << in.rdbuf();
    EventFramer framer({});
    framer.Feed(ss.str());
    // Cleared because the file is read from its start each time; otherwise events would be counted
    // twice.
    seen.clear();
    for (;;) {
      Result<std::optional<std::string>> frame = framer.Next();
      if (!frame.ok() || !*frame) break;
      Json ev = Json::parse(**frame);
      seen.push_back(ev["type"].get<std::string>() + " " + ev["object"]["metadata"]["name"].get<std::string>());
    }
    // Seven events are due: one ADDED for each of the five listed pods, then ADDED web-5 and
    // DELETED web-1.
    if (seen.size() >= 7) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGTERM);
  int status = 0;
  // Reaps the child, and makes sure it has stopped writing before the file is removed.
  waitpid(pid, &status, 0);
  std::remove(events_file.c_str());
  // Asserted only after the cleanup, so a failure leaves neither a process nor a file behind.
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen[0], "ADDED web-0");
  EXPECT_EQ(seen[5], "ADDED web-5");
  EXPECT_EQ(seen[6], "DELETED web-1");
}

TEST(FidelityTest, PythonClientModelsDecodeTheAnswers) {
  const std::string python = "/usr/bin/python3";
  if (!HasProgram(python + " -c 'import kubernetes'")) {
    GTEST_SKIP() << "python3-kubernetes is not installed (scripts/setup.sh)";
  }
  k8stest::FakeServer api;
  Populate(api);
  // Taken after the setup and before the two changes, so a watch that starts from this version
  // sees those changes and none of the objects put earlier.
  int64_t rv = api.ResourceVersion();
  api.Put("pods", PodNamed("shop", "web-5"));
  api.Delete("pods", "shop", "web-1");
  // Without the variable, the script is looked for relative to the working directory.
  const char* root = std::getenv("QUARNEL_SOURCE_DIR");
  std::string script = std::string(root != nullptr ? root : ".") + "/internal/k8sclient/k8stest/python_client.py";
  auto [out, rc] = RunShell(python + " " + script + " " + api.URL() + " " + api.CAFile() + " test-token " +
                            std::to_string(rv) + " 2>&1");
  ASSERT_EQ(rc, 0) << out;
  Json got = Json::parse(out);
  // This is the state after both changes: web-1 is gone and web-5 is there.
  EXPECT_EQ(got["pods"], Json({"other/db-0", "shop/web-0", "shop/web-2", "shop/web-3", "shop/web-4", "shop/web-5"}));
  // nlohmann reads a braced list as an object when each element is a pair that starts with a
  // string, and otherwise as an array. So the outer list is an object, while {1, 0} is an array
  // with the restarts of two containers.
  EXPECT_EQ(got["pod"], Json({{"owner", "ReplicaSet"},
                              {"managed", 2},
                              {"restarts", {1, 0}},
                              {"last_reason", "OOMKilled"},
                              {"cpu_limit", "500m"},
                              {"ip", "10.244.3.17"},
                              {"started", "2026-12-20T08:14:03+00:00"}}));
  EXPECT_EQ(got["node"], Json({{"name", "worker-3"}, {"ready", {"True"}}, {"allocatable_cpu", "3920m"}}));
  EXPECT_EQ(got["replicaset"], Json({{"owner", "checkout"}, {"ready", 3}}));
  EXPECT_EQ(got["deployment"], Json({{"strategy", "RollingUpdate"}, {"available", 3}}));
  EXPECT_EQ(got["namespaces"], Json({"kube-system"}));
  // The events come in the order of the changes, and nothing from Populate is among them.
  EXPECT_EQ(got["events"], Json({"ADDED web-5", "DELETED web-1"}));
}

}  // namespace
}  // namespace quarnel::k8sclient
