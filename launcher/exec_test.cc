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
using testing::Golden;
using ::testing::HasSubstr;
using testing::MakeDir;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

struct Outcome {
  pid_t pid = -1;
  int status = -1;  // exit status, or 128 + signal
  std::string err;  // standard error
};

struct RunOptions {
  // Left empty, the program runs in the test's own working directory.
  std::string cwd = {};
  bool unprivileged = false;  // run as "nobody" when the test runs as root
};

// Forks, runs the program in the child with exactly the given environment, and collects its
// standard error until that closes. The output is read before the child is waited for: a child
// writing more than the pipe holds would otherwise block while the parent waits for its end.
Outcome RunProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, const RunOptions& opts = {}) {
  // The pointers borrow from the caller's strings, which outlive the exec, and execve does not
  // write through them, hence the casts. Both arrays are built before the fork, so the child has
  // little more to do than system calls.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // Root passes permission checks whatever the mode bits say, so a test expecting "permission
  // denied" has to give up root first. For an ordinary user the option changes nothing.
  const bool drop = opts.unprivileged && ::geteuid() == 0;

  int pipefd[2];
  // Close-on-exec keeps the two pipe descriptors out of the program. The copy that dup2 puts on
  // standard error does not inherit the flag and stays open.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  Outcome out;
  out.pid = ::fork();
  if (out.pid < 0) throw std::runtime_error("fork");
  if (out.pid == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, STDOUT_FILENO);
    ::dup2(pipefd[1], STDERR_FILENO);
    if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) ::_exit(120);
    // Groups go first and the user last, because after setuid the process no longer has the right
    // to change its groups.
    if (drop && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(121);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(122);
  }
  ::close(pipefd[1]);
  char buf[4096];
  // The parent has just closed its own write end; while it stayed open, read would not report the
  // end of the output. Now it returns 0 once the last process holding the pipe as standard error
  // is gone.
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
  // An exit with 42 stays 42, while an end by signal 9 becomes 137.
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

// The record is a run of fields, each ended by a NUL: pid and its number, exe and its path, argv
// and env each with a count and that many values. NUL cannot occur in an argument or variable, so
// empty values and values with newlines, as in EMPTY and MULTI, come back whole.
Record ReadRecord(const std::string& path) {
  const std::string raw = ReadFile(path);
  std::vector<std::string> f;
  for (size_t start = 0; start < raw.size();) {
    size_t end = raw.find('\0', start);
    // Even the last field has its NUL, so a missing one means that the record was cut off.
    if (end == std::string::npos) throw std::runtime_error("truncated record");
    f.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  Record r;
  size_t i = 0;
  // Hands out the next field and throws when there is none, so a count larger than the fields left
  // is an error and not a read past the end. The reference points into f, which no longer grows
  // here.
  auto take = [&]() -> const std::string& {
    if (i >= f.size()) throw std::runtime_error("short record");
    return f[i++];
  };
  if (take() != "pid") throw std::runtime_error("bad record");
  r.pid = std::stoi(take());
  if (take() != "exe") throw std::runtime_error("bad record");
  r.exe = take();
  if (take() != "argv") throw std::runtime_error("bad record");
  // The count is read once, before the loop; a count of 0 takes no values.
  for (int n = std::stoi(take()); n > 0; --n) r.argv.push_back(take());
  if (take() != "env") throw std::runtime_error("bad record");
  for (int n = std::stoi(take()); n > 0; --n) r.env.push_back(take());
  return r;
}

void CopyExecutable(const std::string& from, const std::string& to) {
  std::filesystem::create_directories(std::filesystem::path(to).parent_path());
  // The mode is set separately afterwards, so the copy is executable whatever mode the source had.
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  ::chmod(to.c_str(), 0755);
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  // Directory order is unspecified; sorting lets tests compare the whole list, which also shows up
  // any leftover file.
  std::sort(out.begin(), out.end());
  return out;
}

// An installation: the launcher with stand-ins for the agent and the
// supervisor beside it, configuration and profile directories.
class LauncherRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The launcher is copied rather than run in place because it looks for its agent and
    // supervisor beside itself by default. data_ is deliberately not created: several tests check
    // whether a run made it.
    CopyExecutable(LAUNCHER_BIN, launcher_);
    CopyExecutable(STANDIN_BIN, agent_);
    CopyExecutable(STANDIN_BIN, supervisor_);
    CopyExecutable(STANDIN_BIN, tools_ + "/quarnel-standin");
    // Written out of order and with a .yml file among them: the expected arguments hold a.yaml and
    // then b.yaml, so they show both the sorting and that c.yml is passed over.
    WriteFile(conf_ + "/b.yaml", "b: 1\n");
    WriteFile(conf_ + "/a.yaml", "a: 1\n");
    WriteFile(conf_ + "/c.yml", "c: 1\n");
    WriteFile(profiles_ + "/base.yaml", "");
    WriteFile(profiles_ + "/web.yaml", "");
    WriteFile(profiles_ + "/db.yaml", "");
  }

  // The environment every run gets, and the variables of one case.
  std::vector<std::string> Environment(const std::vector<std::string>& extra) const {
    std::vector<std::string> env = {
        "STANDIN_RECORD=" + record_,
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "QUARNEL_INGEST_KEY=secret-token",
        "ODD=a=b=c",
        "EMPTY=",
        "MULTI=line1\nline2",
        "QUARNEL_CONF_DIR=" + conf_,
        "QUARNEL_PROFILE_DIR=" + profiles_,
        "QUARNEL_DATA_DIR=" + data_,
    };
    // A variable of the case replaces the one of the same name.
    for (const auto& e : extra) {
      // The name keeps its "=", so PATH= does not match a longer name that merely begins with
      // PATH. Entries must have the form NAME=value.
      const std::string name = e.substr(0, e.find('=') + 1);
      auto same = std::find_if(env.begin(), env.end(), [&](const std::string& x) { return x.starts_with(name); });
      // Replacing in place leaves one entry per name and the order unchanged, which matters
      // because the recorded environment is compared element by element.
      if (same != env.end()) {
        *same = e;
      } else {
        env.push_back(e);
      }
    }
    return env;
  }

  Outcome Launch(const std::vector<std::string>& extra_env, const std::vector<std::string>& args = {},
                 const RunOptions& opts = {}) {
    return RunProgram(launcher_, args, Environment(extra_env), opts);
  }

  // Checks a failed start: status 1, exactly one line, nothing started.
  void ExpectFailure(const Outcome& out, const std::string& message) {
    EXPECT_EQ(out.status, 1);
    // Comparing the whole text, newline included, also catches a second line or stray output.
    EXPECT_EQ(out.err, "quarnel-agent-launch: " + message + "\n");
    // Holds just as long as no earlier successful run in the same test left its record behind; the
    // table test removes it before each case.
    EXPECT_FALSE(std::filesystem::exists(record_)) << "a program was started";
  }

  // Must stay the first member: the paths below are built from it in declaration order, and it is
  // destroyed after them.
  TempDir tmp_;
  std::string install_ = tmp_ / "opt/bin";
  std::string launcher_ = install_ + "/quarnel-agent-launch";
  std::string agent_ = install_ + "/quarnel-agent";
  std::string supervisor_ = install_ + "/quarnel-agent-supervisor";
  std::string tools_ = tmp_ / "tools";
  std::string conf_ = tmp_ / "conf.d";
  std::string profiles_ = tmp_ / "profiles";
  std::string data_ = tmp_ / "data";
  std::string record_ = tmp_ / "record";
};

TEST_F(LauncherRun, EnvironmentsToProgramAndArguments) {
  const std::string sup = "--config=" + data_ + "/supervisor/supervisor.yaml";
  const std::vector<std::string> dir_files = {"--config=file:" + conf_ + "/a.yaml",
                                              "--config=file:" + conf_ + "/b.yaml"};
  // Builds the expected arguments of an agent run: the program's name, the directory's files, then
  // profiles and the caller's own arguments in more.
  auto plain = [dir_files](std::string argv0, std::vector<std::string> more = {}) {
    std::vector<std::string> v{argv0};
    v.insert(v.end(), dir_files.begin(), dir_files.end());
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
  // Fleet mode is expected for TRUE, Yes and 1, but not for "on", "y" or a 1 with a space before
  // it. In the bare-name case argv[0] stays quarnel-standin as given, while exe is the path found
  // in PATH. Profiles bring in base.yaml first, and the space in "web, db" is dropped.
  const std::vector<Case> cases = {
      {"directory only", {}, {}, agent_, plain(agent_)},
      {"profiles and own arguments",
       {"QUARNEL_PROFILES=web, db"},
       {"--set=processors::batch::timeout=2s", "extra arg"},
       agent_,
       plain(agent_, {"--config=file:" + profiles_ + "/base.yaml", "--config=file:" + profiles_ + "/web.yaml",
                      "--config=file:" + profiles_ + "/db.yaml", "--set=processors::batch::timeout=2s", "extra arg"})},
      {"fleet TRUE", {"QUARNEL_FLEET=TRUE"}, {"--set=a=1"}, supervisor_, {supervisor_, sup, "--set=a=1"}},
      {"fleet Yes", {"QUARNEL_FLEET=Yes"}, {}, supervisor_, {supervisor_, sup}},
      {"fleet ' 1' is plain", {"QUARNEL_FLEET= 1"}, {}, agent_, plain(agent_)},
      {"fleet on is plain", {"QUARNEL_FLEET=on"}, {}, agent_, plain(agent_)},
      {"fleet y is plain", {"QUARNEL_FLEET=y"}, {}, agent_, plain(agent_)},
      {"agent given", {"QUARNEL_AGENT_BIN=" + std::string(STANDIN_BIN)}, {}, STANDIN_BIN, plain(STANDIN_BIN)},
      {"blank agent means sibling", {"QUARNEL_AGENT_BIN= \t"}, {}, agent_, plain(agent_)},
      {"agent by bare name in PATH",
       {"QUARNEL_AGENT_BIN=quarnel-standin", "PATH=/nonexistent:" + tools_},
       {"-x"},
       tools_ + "/quarnel-standin",
       plain("quarnel-standin", {"-x"})},
      {"supervisor given",
       {"QUARNEL_FLEET=1", "QUARNEL_SUPERVISOR_BIN=" + tools_ + "/quarnel-standin"},
       {},
       tools_ + "/quarnel-standin",
       {tools_ + "/quarnel-standin", sup}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a run that recorded nothing could pass on the record of the case before it.
    std::filesystem::remove(record_);
    // Kept in a variable because the same list is compared with the recorded one below.
    const auto env = Environment(c.env);
    Outcome out = RunProgram(launcher_, c.args, env);
    ASSERT_EQ(out.status, 42) << out.err;  // the stand-in's status
    EXPECT_EQ(out.err, "");
    Record r = ReadRecord(record_);
    EXPECT_EQ(r.pid, out.pid) << "the launcher must become the program, not start a child";
    EXPECT_EQ(r.exe, c.exe);
    EXPECT_THAT(r.argv, ElementsAreArray(c.argv));
    EXPECT_THAT(r.env, ElementsAreArray(env)) << "environment must pass unchanged";
  }
}

TEST_F(LauncherRun, FleetModeLeavesTheSupervisorFileInPlace) {
  Outcome out = Launch({"QUARNEL_FLEET=true", "QUARNEL_PROFILES=web", "QUARNEL_ENDPOINT=http://127.0.0.1:4320/",
                        "QUARNEL_FLEET_LABELS=env=prod"});
  ASSERT_EQ(out.status, 42) << out.err;
  const std::string file = data_ + "/supervisor/supervisor.yaml";
  const std::string text = ReadFile(file);
  // The golden text has placeholders for the paths, which differ with each temporary directory.
  EXPECT_EQ(text, testing::Substitute(Golden("supervisor_fleet_run.yaml"),
                                      {{"AGENT", agent_}, {"CONF", conf_}, {"PROFILES", profiles_}, {"DATA", data_}}));
  // QUARNEL_INGEST_KEY with this value is part of every environment here, so the check has
  // something to find if the key were written out.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("secret-token")));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask covers the set-id and sticky bits as well as the permissions.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_THAT(Entries(data_ + "/supervisor"), ElementsAre("supervisor.yaml"));

  // A second start rewrites it from the current environment.
  out = Launch({"QUARNEL_FLEET=true", "QUARNEL_ENDPOINT=https://127.0.0.1"});
  ASSERT_EQ(out.status, 42) << out.err;
  EXPECT_THAT(ReadFile(file), HasSubstr("endpoint: \"wss://127.0.0.1/v1/opamp\"\n"));
  // The second run names no profiles, so a web.yaml in the file could only be left from the first.
  EXPECT_THAT(ReadFile(file), ::testing::Not(HasSubstr("web.yaml")));
  EXPECT_THAT(Entries(data_ + "/supervisor"), ElementsAre("supervisor.yaml"));
}

TEST_F(LauncherRun, ConfigurationErrors) {
  const std::string empty = tmp_ / "empty";
  MakeDir(empty);
  ExpectFailure(Launch({"QUARNEL_CONF_DIR=" + empty}),
                "no configuration: put a configuration file (*.yaml) in " + empty +
                    " (QUARNEL_CONF_DIR) or name profiles in QUARNEL_PROFILES (README.md, \"The launcher\")");
  // Checked in fleet mode as well, before anything is written.
  ExpectFailure(Launch({"QUARNEL_CONF_DIR=" + empty, "QUARNEL_FLEET=1"}),
                "no configuration: put a configuration file (*.yaml) in " + empty +
                    " (QUARNEL_CONF_DIR) or name profiles in QUARNEL_PROFILES (README.md, \"The launcher\")");
  // Stands for both runs above: neither the plain nor the fleet start may create the data
  // directory.
  EXPECT_FALSE(std::filesystem::exists(data_));

  // With db.yaml gone, the name is valid but its file is missing, unlike the two names below,
  // which are refused as names.
  std::filesystem::remove(profiles_ + "/db.yaml");
  ExpectFailure(Launch({"QUARNEL_PROFILES=web, db"}),
                "config file: stat " + profiles_ + "/db.yaml: no such file or directory");
  ExpectFailure(Launch({"QUARNEL_PROFILES=web,v1.2,db"}), "invalid profile name \"v1.2\"");
  ExpectFailure(Launch({"QUARNEL_PROFILES=../x"}), "invalid profile name \"../x\"");
}

TEST_F(LauncherRun, NothingFoundInTheDefaultDirectory) {
  // The launcher would read the machine's real directory in this test, so the result would depend
  // on what is installed there.
  if (std::filesystem::exists(std::string(kDefaultConfDir)))
    GTEST_SKIP() << kDefaultConfDir << " exists on this machine";
  auto env = Environment({});
  // The variable is removed rather than set to nothing, since Environment can replace an entry but
  // not drop one.
  std::erase_if(env, [](const std::string& e) { return e.starts_with("QUARNEL_CONF_DIR="); });
  Outcome out = RunProgram(launcher_, {}, env);
  ExpectFailure(out,
                "no configuration: put a configuration file (*.yaml) in /etc/quarnel-agent/conf.d (QUARNEL_CONF_DIR) "
                "or name profiles in QUARNEL_PROFILES (README.md, \"The launcher\")");
}

TEST_F(LauncherRun, MissingAgentBinary) {
  const std::string missing = install_ + "/nope";
  ExpectFailure(Launch({"QUARNEL_AGENT_BIN=" + missing}),
                "exec: \"" + missing + "\": stat " + missing + ": no such file or directory");

  // Without QUARNEL_AGENT_BIN the agent is expected beside the launcher.
  std::filesystem::remove(agent_);
  ExpectFailure(Launch({}), "exec: \"" + agent_ + "\": stat " + agent_ + ": no such file or directory");

  ExpectFailure(Launch({"QUARNEL_AGENT_BIN=quarnel-nope", "PATH=" + tools_}),
                "exec: \"quarnel-nope\": executable file not found in $PATH");

  // Found only through a relative entry of PATH: refused.
  ExpectFailure(Launch({"QUARNEL_AGENT_BIN=quarnel-standin", "PATH=.:" + tools_}, {}, {.cwd = tools_}),
                "exec: \"quarnel-standin\": cannot run executable found relative to current directory");

  const std::string garbage = tools_ + "/garbage";
  // Given mode 0755 so that it counts as executable when looked up, and the failure comes from the
  // exec itself.
  WriteFile(garbage, "not a program\x01\x02", 0755);
  ExpectFailure(Launch({"QUARNEL_AGENT_BIN=" + garbage}), "exec: \"" + garbage + "\": exec format error");
}

TEST_F(LauncherRun, MissingSupervisorBinaryAfterTheFileIsWritten) {
  const std::string missing = install_ + "/no-supervisor";
  ExpectFailure(Launch({"QUARNEL_FLEET=yes", "QUARNEL_SUPERVISOR_BIN=" + missing}),
                "exec: \"" + missing + "\": stat " + missing + ": no such file or directory");
  // The file is written before the supervisor is looked for, so it remains after the failed start.
  EXPECT_THAT(Entries(data_ + "/supervisor"), ElementsAre("supervisor.yaml"));
  // The file names the agent, not the missing supervisor, as the executable to run.
  EXPECT_THAT(ReadFile(data_ + "/supervisor/supervisor.yaml"), HasSubstr("  executable: \"" + agent_ + "\"\n"));

  std::filesystem::remove(supervisor_);
  ExpectFailure(Launch({"QUARNEL_FLEET=yes"}),
                "exec: \"" + supervisor_ + "\": stat " + supervisor_ + ": no such file or directory");
}

TEST_F(LauncherRun, UnwritableDataDirectory) {
  // The data directory is a file.
  WriteFile(data_, "");
  ExpectFailure(Launch({"QUARNEL_FLEET=1"}), "mkdir " + data_ + ": not a directory");
  // Frees the path, so that the next step can make a real directory there.
  std::filesystem::remove(data_);

  // The supervisor directory cannot be created.
  MakeDir(data_, 0555);
  ExpectFailure(Launch({"QUARNEL_FLEET=1"}, {}, {.unprivileged = true}),
                "mkdir " + data_ + "/supervisor: permission denied");
  EXPECT_TRUE(Entries(data_).empty());

  // The supervisor directory exists but cannot be written: the previous file
  // stays whole and no temporary file is left.
  ::chmod(data_.c_str(), 0755);
  const std::string storage = data_ + "/supervisor";
  WriteFile(storage + "/supervisor.yaml", "previous\n", 0644);
  ::chmod(storage.c_str(), 0555);
  ExpectFailure(Launch({"QUARNEL_FLEET=1"}, {}, {.unprivileged = true}),
                "create temporary file for " + storage + "/supervisor.yaml: permission denied");
  EXPECT_THAT(Entries(storage), ElementsAre("supervisor.yaml"));
  EXPECT_EQ(ReadFile(storage + "/supervisor.yaml"), "previous\n");

  // The file's place is taken by a directory.
  ::chmod(storage.c_str(), 0755);
  std::filesystem::remove(storage + "/supervisor.yaml");
  // A file cannot be renamed over a directory, so the write succeeds and the last step, the
  // rename, fails.
  MakeDir(storage + "/supervisor.yaml");
  Outcome out = Launch({"QUARNEL_FLEET=1"});
  EXPECT_EQ(out.status, 1);
  // Just the two ends are compared, because the message between them names a source that the test
  // does not fix.
  EXPECT_THAT(out.err, ::testing::StartsWith("quarnel-agent-launch: rename "));
  EXPECT_THAT(out.err, ::testing::EndsWith(storage + "/supervisor.yaml: is a directory\n"));
  EXPECT_FALSE(std::filesystem::exists(record_));
  // The one entry is the directory made above; a leftover temporary file would appear beside it.
  EXPECT_THAT(Entries(storage), ElementsAre("supervisor.yaml"));
}

// The newline in the profile name must come out as the two characters \n inside quotes, or the
// message would become two lines, the second looking like one of the launcher's own.
TEST_F(LauncherRun, HostileEnvironmentGivesOneLineAndCreatesNothing) {
  ExpectFailure(
      Launch({"QUARNEL_PROFILES=web,db\nquarnel-agent-launch: forged"}),
      "config file: stat \"" + profiles_ + "/db\\nquarnel-agent-launch: forged.yaml\": no such file or directory");

  std::string deep = data_;
  // Adds 40000 bytes, well past Linux's limit of 4096 for a path, yet short enough for a single
  // environment string.
  for (int i = 0; i < 20000; ++i) deep += "/a";
  ExpectFailure(Launch({"QUARNEL_FLEET=1", "QUARNEL_DATA_DIR=" + deep}),
                "mkdir " + deep + "/supervisor: file name too long");
  // No leading part of the long path may have been created either, and data_ is the first that
  // would be.
  EXPECT_FALSE(std::filesystem::exists(data_));
}

TEST_F(LauncherRun, SupervisorFileLinkIsNotFollowed) {
  const std::string victim = tmp_ / "victim";
  WriteFile(victim, "precious\n", 0644);
  MakeDir(data_ + "/supervisor", 0700);
  const std::string file = data_ + "/supervisor/supervisor.yaml";
  ASSERT_EQ(::symlink(victim.c_str(), file.c_str()), 0);
  // The start succeeds: the link at the file's place is replaced by a new regular file, and its
  // target keeps its text.
  Outcome out = Launch({"QUARNEL_FLEET=1"});
  ASSERT_EQ(out.status, 42) << out.err;
  EXPECT_EQ(ReadFile(victim), "precious\n");
  struct stat st {};
  // lstat looks at the entry itself, where stat would follow a link and report a regular file even
  // if it were still there.
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace quarnel::launcher
