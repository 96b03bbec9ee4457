/*
 * Prepares a private broker node, runs it beside its own epmd, and sends requests to its
 * management API with curl. Start chooses ports and node name, writes the configuration, enables
 * the plugin and only then calls Run; the user is added last, because rabbitmqctl needs a running
 * node. The broker and its command-line tools all get their environment from Env, so they agree on
 * files and epmd port. Restart goes through Run again with the same ports and files.
 */
#include "tests/testservers/rabbitmq.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/testing/ports.h"

namespace quarnel::testservers {
namespace {

constexpr const char* kBin = "/usr/lib/rabbitmq/bin/";
constexpr const char* kEpmd = "/usr/bin/epmd";
constexpr const char* kCurl = "/usr/bin/curl";

std::string Bin(const char* name) { return std::string(kBin) + name; }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::string RabbitMq::SkipReason() {
  return std::string("RabbitMQ is not installed (") + kBin + "rabbitmq-server, " + kEpmd + " and " + kCurl +
         "; packages rabbitmq-server, curl)";
}

bool RabbitMq::Installed() {
  return Executable(Bin("rabbitmq-server")) && Executable(Bin("rabbitmqctl")) && Executable(kEpmd) && Executable(kCurl);
}

// The result is the front of a command line: env sets the variables and then executes whatever the
// caller appends, keeping the same pid.
std::vector<std::string> RabbitMq::Env() const {
  return {"/usr/bin/env",
          "HOME=" + (dir_ / "home"),
          "RABBITMQ_CONF_ENV_FILE=" + (dir_ / "rabbitmq-env.conf"),
          "ERL_EPMD_ADDRESS=127.0.0.1",
          "ERL_EPMD_PORT=" + std::to_string(epmd_port_),
          "LANG=C.UTF-8"};
}

std::unique_ptr<RabbitMq> RabbitMq::Start() {
  if (!Installed()) return nullptr;
  // From here on an early return destroys mq, and its destructor kills whatever was already
  // started.
  std::unique_ptr<RabbitMq> mq(new RabbitMq());
  const std::string dir = mq->dir_.Path();
  for (const char* sub : {"home", "mnesia", "log"}) std::filesystem::create_directories(mq->dir_ / sub);
  mq->amqp_port_ = nettest::FreeLoopbackPort();
  mq->dist_port_ = nettest::FreeLoopbackPort();
  mq->mgmt_port_ = nettest::FreeLoopbackPort();
  mq->epmd_port_ = nettest::FreeLoopbackPort();
  // Pid and port keep nodes of parallel tests apart: pid 4312 with management port 40123 gives
  // quarnel-4312-40123@localhost.
  mq->node_ = "quarnel-" + std::to_string(::getpid()) + "-" + std::to_string(mq->mgmt_port_) + "@localhost";
  {
    // Both streams live in this inner block so that they are flushed and closed before the
    // ownership change and before any tool reads the files.
    std::ofstream env(mq->dir_ / "rabbitmq-env.conf");
    env << "NODENAME=" << mq->node_ << "\n"
        << "NODE_IP_ADDRESS=127.0.0.1\n"
        << "NODE_PORT=" << mq->amqp_port_ << "\n"
        << "DIST_PORT=" << mq->dist_port_ << "\n"
        << "MNESIA_BASE=" << (mq->dir_ / "mnesia") << "\n"
        << "LOG_BASE=" << (mq->dir_ / "log") << "\n"
        << "ENABLED_PLUGINS_FILE=" << (mq->dir_ / "enabled_plugins") << "\n"
        << "CONFIG_FILE=" << (mq->dir_ / "rabbitmq.conf") << "\n"
        << "SERVER_ADDITIONAL_ERL_ARGS=\"-kernel inet_dist_use_interface {127,0,0,1}\"\n"
        << "CTL_ERL_ARGS=\"-kernel inet_dist_use_interface {127,0,0,1}\"\n";
    std::ofstream conf(mq->dir_ / "rabbitmq.conf");
    conf << "listeners.tcp.default = 127.0.0.1:" << mq->amqp_port_ << "\n"
         << "management.tcp.ip = 127.0.0.1\n"
         << "management.tcp.port = " << mq->mgmt_port_ << "\n"
         << "collect_statistics_interval = 500\n"
         << "log.console = false\n";
  }
  // Must follow the writing of the files, since the broker changes them as nobody. Without root
  // the chown fails and the result is ignored: the broker then runs as the user who made them.
  RunToEnd({"/bin/chown", "-R", "nobody:nogroup", dir}, "/dev/null", false);
  const std::string log = mq->dir_ / "setup.log";
  std::vector<std::string> plugins = mq->Env();
  // --offline edits the enabled plugins file without contacting a node, as none runs yet.
  plugins.insert(plugins.end(), {Bin("rabbitmq-plugins"), "--offline", "enable", "rabbitmq_management"});
  if (!RunToEnd(plugins, log, true)) {
    PrintServerLog(log);
    return nullptr;
  }
  if (!mq->Run()) {
    PrintServerLog(log);
    PrintServerLog(mq->dir_ / "server.log");
    return nullptr;
  }
  auto ctl = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = mq->Env();
    argv.push_back(Bin("rabbitmqctl"));
    argv.push_back("-n");
    argv.push_back(mq->node_);
    argv.insert(argv.end(), args.begin(), args.end());
    return RunToEnd(argv, log, true);
  };
  // The order matters: tags and permissions can only be set on a user that exists, and || stops at
  // the first failure.
  if (!ctl({"add_user", kUser, kPassword}) || !ctl({"set_user_tags", kUser, "monitoring"}) ||
      !ctl({"set_permissions", "-p", "/", kUser, ".*", ".*", ".*"})) {
    PrintServerLog(log);
    return nullptr;
  }
  return mq;
}

bool RabbitMq::Run() {
  // Restart kills only the broker, so epmd is normally still running and keeps its port; starting
  // a second one there would fail.
  if (!epmd_.Running() &&
      !epmd_.Start({kEpmd, "-port", std::to_string(epmd_port_), "-address", "127.0.0.1"}, dir_ / "epmd.log", true)) {
    return false;
  }
  // Waits up to 10 s for epmd, where the broker registers its node name. Running out of tries is
  // not reported here; the loop below returns false when it finds the port closed.
  for (int i = 0; i < 100 && !PortOpen(epmd_port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<std::string> argv = Env();
  argv.push_back(Bin("rabbitmq-server"));
  if (!broker_.Start(argv, dir_ / "server.log", true)) return false;
  // Three minutes: a loaded machine boots the broker slowly. The management
  // listener opens last, once the broker is up.
  for (int i = 0; i < 1800; ++i) {
    if (PortOpen(mgmt_port_)) return true;
    // Without epmd the node cannot come up, so this ends the wait early instead of using the full
    // three minutes.
    if (!PortOpen(epmd_port_)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

bool RabbitMq::Restart() {
  broker_.Kill();
  return Run();
}

std::string RabbitMq::Endpoint() const { return "http://127.0.0.1:" + std::to_string(mgmt_port_); }

std::string RabbitMq::Api(const std::string& method, const std::string& path, const std::string& body, bool* ok) const {
  const std::string out = dir_ / "api.out";
  // A successful request may have no body and leave no file, so the last answer is removed first
  // or it would be returned again. As all requests share this file, calls must not overlap.
  std::filesystem::remove(out);
  std::vector<std::string> argv{
      kCurl, "-sS", "-f", "-o", out, "-X", method, "-u", std::string(kUser) + ":" + kPassword, "--max-time", "10"};
  if (!body.empty()) {
    argv.insert(argv.end(), {"-H", "content-type: application/json", "-d", body});
  }
  argv.push_back(Endpoint() + path);
  const bool done = RunToEnd(argv, dir_ / "api.log", false);
  if (ok != nullptr) *ok = done;
  return done ? ReadFile(out) : std::string();
}

}  // namespace quarnel::testservers
