// Runs the built launcher as a real program: it must replace its own process
// with the stand-in, passing the expected arguments and the environment
// unchanged, or fail with one clear line and status 1.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "launcher/test_util.h"

namespace quarnel::launcher {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::golden;
using testing::makeDir;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

struct Outcome {
  pid_t pid = -1;
  int status = -1;  // exit status, or 128 + signal
  std::string err;  // standard error
};

struct RunOptions {
  std::string cwd = {};
  bool unprivileged = false;  // run as "nobody" when the test runs as root
};

Outcome runProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, const RunOptions& opts = {}) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const bool drop = opts.unprivileged && ::geteuid() == 0;

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  Outcome out;
  out.pid = ::fork();
  if (out.pid < 0) throw std::runtime_error("fork");
  if (out.pid == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, STDOUT_FILENO);
    ::dup2(pipefd[1], STDERR_FILENO);
    if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) ::_exit(120);
    if (drop && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
      ::_exit(121);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(122);
  }
  ::close(pipefd[1]);
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.err.append(buf, static_cast<size_t>(n));
  }
  ::close(pipefd[0]);
  int status = 0;
  while (::waitpid(out.pid, &status, 0) < 0 && errno == EINTR) {
  }
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return out;
}

// What the stand-in recorded about the program it became.
struct Record {
  pid_t pid = -1;
  std::string exe;
  std::vector<std::string> argv;
  std::vector<std::string> env;
};

Record readRecord(const std::string& path) {
  const std::string raw = readFile(path);
  std::vector<std::string> f;
  for (size_t start = 0; start < raw.size();) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) throw std::runtime_error("truncated record");
    f.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  Record r;
  size_t i = 0;
  auto take = [&]() -> const std::string& {
    if (i >= f.size()) throw std::runtime_error("short record");
    return f[i++];
  };
  if (take() != "pid") throw std::runtime_error("bad record");
  r.pid = std::stoi(take());
  if (take() != "exe") throw std::runtime_error("bad record");
  r.exe = take();
  if (take() != "argv") throw std::runtime_error("bad record");
  for (int n = std::stoi(take()); n > 0; --n) r.argv.push_back(take());
  if (take() != "env") throw std::runtime_error("bad record");
  for (int n = std::stoi(take()); n > 0; --n) r.env.push_back(take());
  return r;
}

void copyExecutable(const std::string& from, const std::string& to) {
  std::filesystem::create_directories(std::filesystem::path(to).parent_path());
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  ::chmod(to.c_str(), 0755);
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// An installation: the launcher with stand-ins for the agent and the
// supervisor beside it, configuration and profile directories.
class LauncherRun : public ::testing::Test {
 protected:
  void SetUp() override {
    copyExecutable(LAUNCHER_BIN, launcher);
    copyExecutable(STANDIN_BIN, agent);
    copyExecutable(STANDIN_BIN, supervisor);
    copyExecutable(STANDIN_BIN, tools + "/quarnel-standin");
    writeFile(conf + "/b.yaml", "b: 1\n");
    writeFile(conf + "/a.yaml", "a: 1\n");
    writeFile(conf + "/c.yml", "c: 1\n");
    writeFile(profiles + "/base.yaml", "");
    writeFile(profiles + "/web.yaml", "");
    writeFile(profiles + "/db.yaml", "");
  }

  // The environment every run gets, and the variables of one case.
  std::vector<std::string> environment(const std::vector<std::string>& extra) const {
    std::vector<std::string> env = {
        "STANDIN_RECORD=" + record,
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "QUARNEL_INGEST_KEY=secret-token",
        "ODD=a=b=c",
        "EMPTY=",
        "MULTI=line1\nline2",
        "QUARNEL_CONF_DIR=" + conf,
        "QUARNEL_PROFILE_DIR=" + profiles,
        "QUARNEL_DATA_DIR=" + data,
    };
    // A variable of the case replaces the one of the same name.
    for (const auto& e : extra) {
      const std::string name = e.substr(0, e.find('=') + 1);
      auto same = std::find_if(env.begin(), env.end(),
                               [&](const std::string& x) { return x.starts_with(name); });
      if (same != env.end()) {
        *same = e;
      } else {
        env.push_back(e);
      }
    }
    return env;
  }

  Outcome launch(const std::vector<std::string>& extraEnv, const std::vector<std::string>& args = {},
                 const RunOptions& opts = {}) {
    return runProgram(launcher, args, environment(extraEnv), opts);
  }

  // Checks a failed start: status 1, exactly one line, nothing started.
  void expectFailure(const Outcome& out, const std::string& message) {
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.err, "quarnel-agent-launch: " + message + "\n");
    EXPECT_FALSE(std::filesystem::exists(record)) << "a program was started";
  }

  TempDir tmp;
  std::string install = tmp / "opt/bin";
  std::string launcher = install + "/quarnel-agent-launch";
  std::string agent = install + "/quarnel-agent";
  std::string supervisor = install + "/quarnel-agent-supervisor";
  std::string tools = tmp / "tools";
  std::string conf = tmp / "conf.d";
  std::string profiles = tmp / "profiles";
  std::string data = tmp / "data";
  std::string record = tmp / "record";
};

TEST_F(LauncherRun, EnvironmentsToProgramAndArguments) {
  const std::string sup = "--config=" + data + "/supervisor/supervisor.yaml";
  const std::vector<std::string> dirFiles = {"--config=file:" + conf + "/a.yaml",
                                             "--config=file:" + conf + "/b.yaml"};
  auto plain = [&](std::string argv0, std::vector<std::string> more = {}) {
    std::vector<std::string> v{argv0};
    v.insert(v.end(), dirFiles.begin(), dirFiles.end());
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::vector<std::string> args;
    std::string exe;  // the file that runs
    std::vector<std::string> argv;
  };
  const std::vector<Case> cases = {
      {"directory only", {}, {}, agent, plain(agent)},
      {"profiles and own arguments",
       {"QUARNEL_PROFILES=web, db"},
       {"--set=processors::batch::timeout=2s", "extra arg"},
       agent,
       plain(agent, {"--config=file:" + profiles + "/base.yaml", "--config=file:" + profiles + "/web.yaml",
                     "--config=file:" + profiles + "/db.yaml", "--set=processors::batch::timeout=2s",
                     "extra arg"})},
      {"fleet TRUE", {"QUARNEL_FLEET=TRUE"}, {"--set=a=1"}, supervisor, {supervisor, sup, "--set=a=1"}},
      {"fleet Yes", {"QUARNEL_FLEET=Yes"}, {}, supervisor, {supervisor, sup}},
      {"fleet ' 1' is plain", {"QUARNEL_FLEET= 1"}, {}, agent, plain(agent)},
      {"fleet on is plain", {"QUARNEL_FLEET=on"}, {}, agent, plain(agent)},
      {"fleet y is plain", {"QUARNEL_FLEET=y"}, {}, agent, plain(agent)},
      {"agent given", {"QUARNEL_AGENT_BIN=" + std::string(STANDIN_BIN)}, {}, STANDIN_BIN,
       plain(STANDIN_BIN)},
      {"blank agent means sibling", {"QUARNEL_AGENT_BIN= \t"}, {}, agent, plain(agent)},
      {"agent by bare name in PATH",
       {"QUARNEL_AGENT_BIN=quarnel-standin", "PATH=/nonexistent:" + tools},
       {"-x"},
       tools + "/quarnel-standin",
       plain("quarnel-standin", {"-x"})},
      {"supervisor given",
       {"QUARNEL_FLEET=1", "QUARNEL_SUPERVISOR_BIN=" + tools + "/quarnel-standin"},
       {},
       tools + "/quarnel-standin",
       {tools + "/quarnel-standin", sup}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(record);
    const auto env = environment(c.env);
    Outcome out = runProgram(launcher, c.args, env);
    ASSERT_EQ(out.status, 42) << out.err;  // the stand-in's status
    EXPECT_EQ(out.err, "");
    Record r = readRecord(record);
    EXPECT_EQ(r.pid, out.pid) << "the launcher must become the program, not start a child";
    EXPECT_EQ(r.exe, c.exe);
    EXPECT_THAT(r.argv, ElementsAreArray(c.argv));
    EXPECT_THAT(r.env, ElementsAreArray(env)) << "environment must pass unchanged";
  }
}

TEST_F(LauncherRun, FleetModeLeavesTheSupervisorFileInPlace) {
  Outcome out = launch({"QUARNEL_FLEET=true", "QUARNEL_PROFILES=web",
                        "QUARNEL_ENDPOINT=http://127.0.0.1:4320/", "QUARNEL_FLEET_LABELS=env=prod"});
  ASSERT_EQ(out.status, 42) << out.err;
  const std::string file = data + "/supervisor/supervisor.yaml";
  const std::string text = readFile(file);
  EXPECT_EQ(text, testing::substitute(golden("supervisor_fleet_run.yaml"),
                                      {{"AGENT", agent}, {"CONF", conf}, {"PROFILES", profiles}, {"DATA", data}}));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("secret-token")));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_THAT(entries(data + "/supervisor"), ElementsAre("supervisor.yaml"));

  // A second start rewrites it from the current environment.
  out = launch({"QUARNEL_FLEET=true", "QUARNEL_ENDPOINT=https://127.0.0.1"});
  ASSERT_EQ(out.status, 42) << out.err;
  EXPECT_THAT(readFile(file), HasSubstr("endpoint: \"wss://127.0.0.1/v1/opamp\"\n"));
  EXPECT_THAT(readFile(file), ::testing::Not(HasSubstr("web.yaml")));
  EXPECT_THAT(entries(data + "/supervisor"), ElementsAre("supervisor.yaml"));
}

TEST_F(LauncherRun, ConfigurationErrors) {
  const std::string empty = tmp / "empty";
  makeDir(empty);
  expectFailure(launch({"QUARNEL_CONF_DIR=" + empty}),
                "no configuration: put profiles in " + empty + " or set QUARNEL_PROFILES");
  // Checked in fleet mode as well, before anything is written.
  expectFailure(launch({"QUARNEL_CONF_DIR=" + empty, "QUARNEL_FLEET=1"}),
                "no configuration: put profiles in " + empty + " or set QUARNEL_PROFILES");
  EXPECT_FALSE(std::filesystem::exists(data));

  std::filesystem::remove(profiles + "/db.yaml");
  expectFailure(launch({"QUARNEL_PROFILES=web, db"}),
                "config file: stat " + profiles + "/db.yaml: no such file or directory");
  expectFailure(launch({"QUARNEL_PROFILES=web,v1.2,db"}), "invalid profile name \"v1.2\"");
  expectFailure(launch({"QUARNEL_PROFILES=../x"}), "invalid profile name \"../x\"");
}

TEST_F(LauncherRun, NothingFoundInTheDefaultDirectory) {
  if (std::filesystem::exists(std::string(kDefaultConfDir)))
    GTEST_SKIP() << kDefaultConfDir << " exists on this machine";
  auto env = environment({});
  std::erase_if(env, [](const std::string& e) { return e.starts_with("QUARNEL_CONF_DIR="); });
  Outcome out = runProgram(launcher, {}, env);
  expectFailure(out,
                "no configuration: put profiles in /etc/quarnel-agent/conf.d or set QUARNEL_PROFILES");
}

TEST_F(LauncherRun, MissingAgentBinary) {
  const std::string missing = install + "/nope";
  expectFailure(launch({"QUARNEL_AGENT_BIN=" + missing}),
                "exec: \"" + missing + "\": stat " + missing + ": no such file or directory");

  // Without QUARNEL_AGENT_BIN the agent is expected beside the launcher.
  std::filesystem::remove(agent);
  expectFailure(launch({}), "exec: \"" + agent + "\": stat " + agent + ": no such file or directory");

  expectFailure(launch({"QUARNEL_AGENT_BIN=quarnel-nope", "PATH=" + tools}),
                "exec: \"quarnel-nope\": executable file not found in $PATH");

  // Found only through a relative entry of PATH: refused.
  expectFailure(launch({"QUARNEL_AGENT_BIN=quarnel-standin", "PATH=.:" + tools}, {}, {.cwd = tools}),
                "exec: \"quarnel-standin\": cannot run executable found relative to current directory");

  const std::string garbage = tools + "/garbage";
  writeFile(garbage, "not a program\x01\x02", 0755);
  expectFailure(launch({"QUARNEL_AGENT_BIN=" + garbage}),
                "exec: \"" + garbage + "\": exec format error");
}

TEST_F(LauncherRun, MissingSupervisorBinaryAfterTheFileIsWritten) {
  const std::string missing = install + "/no-supervisor";
  expectFailure(launch({"QUARNEL_FLEET=yes", "QUARNEL_SUPERVISOR_BIN=" + missing}),
                "exec: \"" + missing + "\": stat " + missing + ": no such file or directory");
  EXPECT_THAT(entries(data + "/supervisor"), ElementsAre("supervisor.yaml"));
  EXPECT_THAT(readFile(data + "/supervisor/supervisor.yaml"),
              HasSubstr("  executable: \"" + agent + "\"\n"));

  std::filesystem::remove(supervisor);
  expectFailure(launch({"QUARNEL_FLEET=yes"}),
                "exec: \"" + supervisor + "\": stat " + supervisor + ": no such file or directory");
}

TEST_F(LauncherRun, UnwritableDataDirectory) {
  // The data directory is a file.
  writeFile(data, "");
  expectFailure(launch({"QUARNEL_FLEET=1"}), "mkdir " + data + ": not a directory");
  std::filesystem::remove(data);

  // The supervisor directory cannot be created.
  makeDir(data, 0555);
  expectFailure(launch({"QUARNEL_FLEET=1"}, {}, {.unprivileged = true}),
                "mkdir " + data + "/supervisor: permission denied");
  EXPECT_TRUE(entries(data).empty());

  // The supervisor directory exists but cannot be written: the previous file
  // stays whole and no temporary file is left.
  ::chmod(data.c_str(), 0755);
  const std::string storage = data + "/supervisor";
  writeFile(storage + "/supervisor.yaml", "previous\n", 0644);
  ::chmod(storage.c_str(), 0555);
  expectFailure(launch({"QUARNEL_FLEET=1"}, {}, {.unprivileged = true}),
                "create temporary file for " + storage + "/supervisor.yaml: permission denied");
  EXPECT_THAT(entries(storage), ElementsAre("supervisor.yaml"));
  EXPECT_EQ(readFile(storage + "/supervisor.yaml"), "previous\n");

  // The file's place is taken by a directory.
  ::chmod(storage.c_str(), 0755);
  std::filesystem::remove(storage + "/supervisor.yaml");
  makeDir(storage + "/supervisor.yaml");
  Outcome out = launch({"QUARNEL_FLEET=1"});
  EXPECT_EQ(out.status, 1);
  EXPECT_THAT(out.err, ::testing::StartsWith("quarnel-agent-launch: rename "));
  EXPECT_THAT(out.err, ::testing::EndsWith(storage + "/supervisor.yaml: is a directory\n"));
  EXPECT_FALSE(std::filesystem::exists(record));
  EXPECT_THAT(entries(storage), ElementsAre("supervisor.yaml"));
}

TEST_F(LauncherRun, HostileEnvironmentGivesOneLineAndCreatesNothing) {
  expectFailure(launch({"QUARNEL_PROFILES=web,db\nquarnel-agent-launch: forged"}),
                "config file: stat \"" + profiles +
                    "/db\\nquarnel-agent-launch: forged.yaml\": no such file or directory");

  std::string deep = data;
  for (int i = 0; i < 20000; ++i) deep += "/a";
  expectFailure(launch({"QUARNEL_FLEET=1", "QUARNEL_DATA_DIR=" + deep}),
                "mkdir " + deep + "/supervisor: file name too long");
  EXPECT_FALSE(std::filesystem::exists(data));
}

TEST_F(LauncherRun, SupervisorFileLinkIsNotFollowed) {
  const std::string victim = tmp / "victim";
  writeFile(victim, "precious\n", 0644);
  makeDir(data + "/supervisor", 0700);
  const std::string file = data + "/supervisor/supervisor.yaml";
  ASSERT_EQ(::symlink(victim.c_str(), file.c_str()), 0);
  Outcome out = launch({"QUARNEL_FLEET=1"});
  ASSERT_EQ(out.status, 42) << out.err;
  EXPECT_EQ(readFile(victim), "precious\n");
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace quarnel::launcher
