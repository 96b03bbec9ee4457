/*
 * Follows the systemd journal by running journalctl as a child process and turning the JSON lines
 * it prints into log entries. Build checks the config and flattens it into an argument list; Start
 * launches a thread that starts the child, reads it until its output ends, reaps it and starts it
 * again. The cursor of the last entry handed on is saved through the persister, and the next child
 * resumes after it. mu_ guards the flags and the pid that this thread shares with Start and Stop,
 * and cv_ wakes whichever side is waiting.
 */
#include "lumbra/operator/input/journald/journald.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

#include "internal/base/thread.h"
#include "lumbra/lumbraerrors/errors.h"
#include "lumbra/operator/helper/emitter.h"

namespace quarnel::input::journald {
namespace {

// The result is a view into s and lives no longer than the text behind it. Pure whitespace gives
// an empty view, which is how a blank path or cursor is detected.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string Quote(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Takes the whole text or fails: "42" gives 42, while "42x" ends the parse too early, and "" or a
// number beyond int64 gives an error.
Result<int64_t> ParseInt64(std::string_view s) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) {
    return Errorf("strconv.ParseInt: parsing {}: invalid syntax", Quote(s));
  }
  return v;
}

// Recurses, so nested arrays and objects keep their shape. Numbers of every JSON kind become
// double, which the MESSAGE conversion in ParseJournalEntry relies on; null gives an empty value.
entry::Value FromJSON(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::string: return entry::Value(j.get<std::string>());
    case nlohmann::json::value_t::boolean: return entry::Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return entry::Value(j.get<double>());
    case nlohmann::json::value_t::array: {
      entry::List l;
      for (const auto& x : j) l.push_back(FromJSON(x));
      return entry::Value(std::move(l));
    }
    case nlohmann::json::value_t::object: {
      entry::Map m;
      for (const auto& [k, v] : j.items()) m.Put(k, FromJSON(v));
      return entry::Value(std::move(m));
    }
    default: return entry::Value();
  }
}

// Where a journal field goes: into the resource or the attributes, under which key, and whether
// its text must parse as an integer.
struct Target {
  bool resource;
  std::string_view key;
  bool integer;
};

// Built on first use and never destroyed, so lookups stay valid even while the process exits. By
// its row, _PID "812" becomes the integer 812 under process.pid in the resource.
const std::map<std::string_view, Target>& FieldTable() {
  static const auto* t = new std::map<std::string_view, Target>{
      {"CODE_FILE", {false, "code.file.path", false}},
      {"CODE_FUNC", {false, "code.function.name", false}},
      {"CODE_LINE", {false, "code.line.number", true}},
      {"SYSLOG_FACILITY", {false, "syslog.facility.code", true}},
      {"SYSLOG_IDENTIFIER", {false, "syslog.identifier", false}},
      {"SYSLOG_PID", {false, "syslog.pid", true}},
      {"SYSLOG_TIMESTAMP", {false, "syslog.timestamp", false}},
      {"_HOSTNAME", {true, "host.name", false}},
      {"_PID", {true, "process.pid", true}},
      {"_EXE", {true, "process.executable.path", false}},
      {"_CMDLINE", {true, "process.command_line", false}},
  };
  return *t;
}

struct PriorityRow {
  entry::Severity severity;
  std::string_view text;
};
// Indexed by the PRIORITY digit, so the order of the rows is the mapping: "0" picks "emerg", "4"
// picks "warning", "7" picks "debug". MapFields admits the digits 0 to 7, so all eight rows must
// stay.
constexpr PriorityRow kPriorities[] = {
    {entry::Severity::Fatal, "emerg"}, {entry::Severity::Error3, "alert"}, {entry::Severity::Error2, "crit"},
    {entry::Severity::Error, "err"},   {entry::Severity::Warn, "warning"}, {entry::Severity::Info2, "notice"},
    {entry::Severity::Info, "info"},   {entry::Severity::Debug, "debug"},
};

// The last element of a path; "/" for a path of only slashes.
std::string BaseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // Only a path made of slashes is "/" by now; "/usr/bin/" has been cut to "/usr/bin" and gives
  // "bin" below.
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Resets the caller's variable, so a second call does nothing instead of closing a number the
// process may have reused.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

cfgmap::FieldList<Config> Config::Fields() {
  using C = Config;
  return {cfgmap::Field(",squash", &C::input, "InputConfig"),
          cfgmap::Field("root_path", &C::root_path)
              .Doc("Root directory journalctl runs in (chroot), for a host journal seen from a container."),
          cfgmap::Field("journalctl_path", &C::journalctl_path).Doc("Path of the journalctl program."),
          cfgmap::Field("directory", &C::directory).Doc("Journal directory to read instead of the system's."),
          cfgmap::Field("files", &C::files).Doc("Journal files to read instead of the system's."),
          cfgmap::Field("start_at", &C::start_at)
              .Doc("Where to start without a saved cursor: end or beginning.")
              .OneOf({"end", "beginning"}),
          cfgmap::Field("units", &C::units).Doc("Systemd units whose entries are read; empty reads all."),
          cfgmap::Field("priority", &C::priority)
              .Doc("Lowest priority read: emerg, alert, crit, err, warning, notice, info or debug."),
          cfgmap::Field("matches", &C::matches)
              .Doc("Field matches an entry must have; the maps are alternatives, the fields of one map all apply."),
          cfgmap::Field("identifiers", &C::identifiers).Doc("Syslog identifiers whose entries are read."),
          cfgmap::Field("grep", &C::grep).Doc("Regular expression the message must match."),
          cfgmap::Field("dmesg", &C::dmesg).Doc("Read only kernel messages."),
          cfgmap::Field("all", &C::all).Doc("Keep fields with unprintable or long values in full."),
          cfgmap::Field("namespace", &C::journal_namespace).Doc("Journal namespace to read."),
          cfgmap::Field("convert_message_bytes", &C::convert_message_bytes)
              .Doc("Turn a MESSAGE given as a byte list into text."),
          cfgmap::Field("merge", &C::merge).Doc("Read the journals of all hosts and merge them."),
          cfgmap::Field("include_log_record_original", &C::include_log_record_original)
              .Doc("Keep the entry as read in the attribute log.record.original."),
          cfgmap::Field("convert_to_semantic_conventions", &C::convert_to_semantic_conventions)
              .Doc("Name the journal's fields after the semantic conventions.")};
}

// Has to pass before BuildArgs, which treats any start_at other than "beginning" as "end". The
// field names in matches are checked there, not here.
Error Config::Validate() const {
  if (start_at != "end" && start_at != "beginning") {
    return Errorf("invalid value '{}' for parameter 'start_at'", start_at);
  }
  // The child execs journalctl_path after the chroot and without a search, so both paths must be
  // absolute. With root "/host", "/usr/bin/journalctl" means "/host/usr/bin/journalctl" as seen
  // from here.
  if (!root_path.empty()) {
    if (journalctl_path.empty() || journalctl_path[0] != '/') {
      return Error::New("'journalctl_path' must be an absolute path when 'root_path' is set");
    }
    if (root_path[0] != '/') return Error::New("'root_path' must be an absolute path");
    struct stat st {};
    if (::stat(root_path.c_str(), &st) != 0) {
      return Errorf("cannot access root_path {}: stat {}: {}", Quote(root_path), root_path, std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) return Errorf("root_path {} is not a directory", Quote(root_path));
  }
  if (TrimSpace(journalctl_path).empty()) return Error::New("'journalctl_path' must be non-whitespace");
  return {};
}

// Values are list items of their own and reach the child without a shell, so blanks and quotes in
// them need no escaping.
Result<std::vector<std::string>> Config::BuildArgs() const {
  std::vector<std::string> a = {"--utc", "--output=json", "--follow"};
  // By itself, --follow first prints the last few entries. --lines=0 suppresses them, and
  // --no-tail prints everything from the beginning.
  a.emplace_back(start_at == "beginning" ? "--no-tail" : "--lines=0");
  for (const auto& u : units) a.insert(a.end(), {"--unit", u});
  for (const auto& i : identifiers) a.insert(a.end(), {"--identifier", i});
  a.insert(a.end(), {"--priority", priority});
  if (!grep.empty()) a.insert(a.end(), {"--grep", grep});
  if (dmesg) a.emplace_back("--dmesg");
  if (!journal_namespace.empty()) a.insert(a.end(), {"--namespace", journal_namespace});
  // A directory that is set wins, and files is then ignored.
  if (directory) {
    a.insert(a.end(), {"--directory", *directory});
  } else {
    for (const auto& f : files) a.insert(a.end(), {"--file", f});
  }
  static const RE2* field_name = new RE2("^[_A-Z]+$");
  // In journalctl's syntax "+" separates alternatives. The maps {_PID: 1, _UID: 0} and {_COMM:
  // sshd} become `_PID=1 _UID=0 + _COMM=sshd`.
  for (size_t i = 0; i < matches.size(); ++i) {
    if (i > 0) a.emplace_back("+");
    for (const auto& [k, v] : matches[i]) {  // a std::map: ascending field names
      if (!RE2::FullMatch(k, *field_name)) return Errorf("'{}' is not a valid Systemd field name", k);
      a.push_back(k + "=" + v);
    }
  }
  if (all) a.emplace_back("--all");
  if (merge) a.emplace_back("--merge");
  return a;
}

Result<operators::OperatorPtr> Config::Build(const component::TelemetrySettings& settings) const {
  auto op = std::make_shared<Input>();
  if (Error err = op->Init(input, settings)) return err;
  if (Error err = Validate()) return err;
  auto args = BuildArgs();
  if (!args.ok()) return args.error();
  op->program_ = journalctl_path;
  op->root_path_ = root_path;
  op->args_ = std::move(args).value();
  op->convert_message_bytes_ = convert_message_bytes;
  op->convert_to_semantic_conventions_ = convert_to_semantic_conventions;
  op->include_log_record_original_ = include_log_record_original;
  return operators::OperatorPtr(op);
}

// Gives the first regular file on the list that this process may execute. A name with a slash is
// returned unchecked, so a missing file shows up later as an exec error. With "bin:/usr/bin",
// "bin" is skipped and "/usr/bin/" plus the name is tried.
Result<std::string> LookPath(const std::string& name, std::string_view path_list) {
  if (name.find('/') != std::string::npos) return name;
  size_t pos = 0;
  while (pos <= path_list.size()) {
    size_t end = path_list.find(':', pos);
    if (end == std::string_view::npos) end = path_list.size();
    std::string_view dir = path_list.substr(pos, end - pos);
    pos = end + 1;
    if (dir.empty() || dir[0] != '/') continue;  // never through a relative entry
    std::string candidate = std::string(dir) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return Errorf("exec: {}: executable file not found in $PATH", Quote(name));
}

// The thread uses this object, and destroying a joinable std::thread terminates the process, so it
// is joined first.
Input::~Input() { (void)Stop(); }

// Waits up to one second for the first attempt to start journalctl, so that a missing program
// fails Start. If the second passes without a result, Start succeeds and a later failure is
// logged. Call it again only after Stop, since assigning over a joinable std::thread terminates
// the process.
Error Input::Start(operators::Persister* persister) {
  persister_ = persister;
  {
    std::lock_guard lock(mu_);
    stopping_ = false;
    first_done_ = false;
    first_err_ = {};
    start_waiting_ = true;
  }
  // Made anew for each start: Stop cancels it, and with a cancelled context ReadStdout would no
  // longer save cursors.
  auto [ctx, cancel] = Context::Background().WithCancel();
  write_ctx_ = ctx;
  cancel_write_ = cancel;
  run_task_ = std::thread([this] {
    NameThisThread("journald");
    Run();
  });
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, std::chrono::seconds(1), [&] { return first_done_; });
  // Changed under the lock that Run takes to report a failure, so an error is either stored in
  // time to be returned here or logged by Run.
  start_waiting_ = false;
  if (first_err_) return Errorf("journalctl command failed: {}", first_err_);
  return {};
}

// Ends whatever the thread may be blocked in before joining it: the kill ends the pipes being
// read, the cancel reaches a write in progress, and the notify wakes Pause.
Error Input::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (running_pid_ > 0) ::kill(running_pid_, SIGKILL);
  }
  if (cancel_write_) cancel_write_();
  cv_.notify_all();
  if (run_task_.joinable()) run_task_.join();
  return {};
}

// Gives false when Stop cut the wait short. The predicate is tested before sleeping, so a stop
// that came earlier is not missed.
bool Input::Pause(std::chrono::nanoseconds d) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, d, [&] { return stopping_; });
  return !stopping_;
}

// Gives the pid and the read ends of stdout and stderr; the caller must close both and reap the
// pid. Without a persister or a saved cursor, start_at decides where reading begins.
Result<Input::Child> Input::StartChild() {
  std::string cursor;
  if (persister_ != nullptr) {
    auto got = persister_->Get(Context::Background(), kCursorKey);
    if (!got.ok()) return Errorf("failed to get journalctl state: {}", got.error());
    cursor = got.value();
  }
  std::vector<std::string> args = args_;
  if (!TrimSpace(cursor).empty()) args.insert(args.end(), {"--after-cursor", cursor});

  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  std::string msg = fmt::format("Journalctl command: '{} {}'.", program_, joined);
  if (!root_path_.empty()) msg += fmt::format(" Chroot: {}", Quote(root_path_));
  Logger().Info(msg);

  std::string program = program_;
  // Skipped with a root set, because the PATH of this process does not describe the tree the child
  // sees after the chroot.
  if (root_path_.empty()) {
    const char* path = std::getenv("PATH");
    auto found = LookPath(program_, path != nullptr ? path : "");
    if (!found.ok()) return Errorf("start journalctl: {}", found.error());
    if (found.value() != program_) {
      Logger().Info("Resolved journalctl on the search path", {{"path", found.value()}});
    }
    program = found.value();
  }

  // Prepared before the fork, since allocating in the child of a threaded process can deadlock.
  // The pointers refer to program and args, which must stay unchanged until the exec.
  std::vector<char*> argv;
  argv.push_back(program.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The third pipe lets the child report a failed chroot or exec. O_CLOEXEC closes its write end
  // when the exec succeeds, and that is the signal for success.
  int out[2], err[2], status[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Errorf("failed to get journalctl stdout: {}", std::strerror(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    Error e = Errorf("failed to get journalctl stderr: {}", std::strerror(errno));
    ::close(out[0]);
    ::close(out[1]);
    return e;
  }
  if (::pipe2(status, O_CLOEXEC) != 0) {
    Error e = Errorf("start journalctl: {}", std::strerror(errno));
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    return e;
  }
  const char* root = root_path_.empty() ? nullptr : root_path_.c_str();
  pid_t pid = ::fork();
  if (pid == 0) {
    // In the child: only calls that are safe after fork. The agent ignores
    // SIGPIPE (main/main.cc); journalctl gets the default back, as it would
    // from a shell.
    ::signal(SIGPIPE, SIG_DFL);
    int devnull = ::open("/dev/null", O_RDONLY);
    // The copies made by dup2 lack the close-on-exec flag, so 0, 1 and 2 survive the exec while
    // the original pipe ends close.
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    int code = 0;
    // The chdir must follow the chroot; otherwise the working directory would remain outside the
    // new root.
    if (root != nullptr && (::chroot(root) != 0 || ::chdir("/") != 0)) {
      code = errno;
    } else {
      ::execv(argv[0], argv.data());
      code = errno;
    }
    (void)!::write(status[1], &code, sizeof code);
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  ::close(status[1]);
  // The write ends are closed by now, because a copy held by the parent would keep its reads from
  // ever seeing the end of the pipes.
  if (pid < 0) {
    Error e = Errorf("start journalctl: fork: {}", std::strerror(errno));
    for (int fd : {out[0], err[0], status[0]}) ::close(fd);
    return e;
  }
  int code = 0;
  // Blocks until the child has either exec'd, which gives 0 bytes, or sent its errno as a whole
  // int. In the second case the child is reaped here, as the caller gets no pid.
  ssize_t n = ::read(status[0], &code, sizeof code);
  ::close(status[0]);
  if (n == static_cast<ssize_t>(sizeof code)) {
    ::waitpid(pid, nullptr, 0);
    ::close(out[0]);
    ::close(err[0]);
    return Errorf("start journalctl: fork/exec {}: {}", program, std::strerror(code));
  }
  return Child{pid, out[0], err[0]};
}

// Body of the thread, with one turn per journalctl process. It returns when a child cannot be
// started or a pause is cut short by Stop; an exit of journalctl itself leads to another turn.
void Input::Run() {
  for (;;) {
    auto child = StartChild();
    if (!child.ok()) {
      std::lock_guard lock(mu_);
      if (start_waiting_) {
        first_err_ = child.error();
        first_done_ = true;
        cv_.notify_all();
      } else {
        Logger().Error("Failed to init and start journalctl", {ErrorField(child.error())});
      }
      return;
    }
    Child c = child.value();
    {
      std::lock_guard lock(mu_);
      running_pid_ = c.pid;
      first_done_ = true;
      // Stop may have come before the pid was recorded and found nothing to kill. Without this the
      // reads would go on while Stop waits in join.
      if (stopping_) ::kill(c.pid, SIGKILL);
    }
    cv_.notify_all();
    Logger().Debug("Starting the journalctl command");
    // Both pipes are read at once, because a child blocked on a full stderr pipe would stop
    // writing to stdout too.
    std::thread err_task([this, fd = c.err] { ReadStderr(fd); });
    const std::chrono::nanoseconds read_again = ReadStdout(c.out);
    err_task.join();
    CloseFd(c.out);
    CloseFd(c.err);
    int status = 0;
    ::waitpid(c.pid, &status, 0);
    bool stopping = false;
    {
      std::lock_guard lock(mu_);
      running_pid_ = -1;
      stopping = stopping_;
    }
    if (!stopping && read_again.count() > 0) {
      // Ended here: the entries the pipeline refused are read again from
      // the cursor once the wait passed.
      if (!Pause(read_again)) return;
      continue;
    }
    if (!stopping) {
      if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        Logger().Error("journalctl command exited", {ErrorField(Errorf("exit status {}", WEXITSTATUS(status)))});
      } else if (WIFSIGNALED(status)) {
        Logger().Error("journalctl command exited", {ErrorField(Errorf("signal: {}", strsignal(WTERMSIG(status))))});
      }
    }
    // Keeps a journalctl that exits at once from being restarted in a tight loop.
    if (!Pause(std::chrono::seconds(2))) return;
  }
}

// Logs complete lines until the pipe ends. The reads "can" and "not open\n" give the single line
// "cannot open"; text after the last newline is not logged.
void Input::ReadStderr(int fd) {
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Logger().Error("Received error reading from journalctl stderr", {ErrorField(Errorf("{}", std::strerror(errno)))});
      return;
    }
    if (n == 0) return;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      Logger().Error("Received from journalctl stderr", {{"stderr", pending.substr(0, nl)}});
      pending.erase(0, nl + 1);
    }
  }
}

// Writes the complete lines of each read as one batch. A positive result asks Run for a new child
// after that wait; zero means the output ended or could not be read.
std::chrono::nanoseconds Input::ReadStdout(int fd) {
  std::string pending;
  // Large enough that a busy journal fills the emitter's batch in one read.
  std::vector<char> buf(64 * 1024);
  // The cursor stays before entries the pipeline did not take, which are
  // read again at the next start; after them nothing more is handed on.
  bool not_taken = false;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Logger().Error("Received error reading from journalctl stdout", {ErrorField(Errorf("{}", std::strerror(errno)))});
      return {};
    }
    if (n == 0) return {};  // an unterminated last line is dropped
    // Goes on emptying the pipe so that journalctl does not block on it, but discards the data.
    if (not_taken) continue;
    pending.append(buf.data(), static_cast<size_t>(n));
    size_t start = 0, nl;
    std::vector<entry::EntryPtr> entries;
    std::string last_cursor;
    // An incomplete last line stays in pending for the next read. Each line is a view into
    // pending, so the erase has to wait until the loop is done.
    while ((nl = pending.find('\n', start)) != std::string::npos) {
      std::string_view line(pending.data() + start, nl - start);
      start = nl + 1;
      auto parsed = ParseJournalEntry(line);
      if (!parsed.ok()) {
        Logger().Warn("Failed to parse journal entry", {ErrorField(parsed.error())});
        continue;
      }
      auto [e, cursor] = std::move(parsed).value();
      entries.push_back(std::move(e));
      last_cursor = std::move(cursor);
    }
    pending.erase(0, start);
    if (entries.empty()) continue;
    // The cursor moves past the entries only once they were handed on: a
    // pipeline that refuses them holds the reading here, and entries whose
    // hand-over a stop interrupted are read again after the next start.
    auto takes = std::make_shared<helper::Takes>();
    Error err = WriteBatch(helper::WithRereads(write_ctx_, takes), std::move(entries));
    // The answer from Wait is added to err unless err already says the batch was not taken, so
    // either one can hold the cursor back.
    if (Error held = takes->Wait(); held && !Is(err, lumbraerrors::ErrNotTaken())) err = err ? Join({err, held}) : held;
    if (err) {
      if (Is(err, lumbraerrors::ErrNotTaken())) {
        if (const auto wait = lumbraerrors::ReadAgainAfter(err); wait.count() > 0 && !write_ctx_.Done()) {
          // Refused for now: the entries are let go of, and the journal is
          // read again from the cursor before them after the wait.
          std::lock_guard lock(mu_);
          if (running_pid_ > 0) ::kill(running_pid_, SIGKILL);
          return wait;
        }
        not_taken = true;
        continue;
      }
      // Other errors are only logged and the cursor still moves on, so these entries are not read
      // again.
      Logger().Error("failed to write entry", {ErrorField(err)});
    }
    if (persister_ != nullptr && !write_ctx_.Done()) {
      if (Error err = persister_->Set(Context::Background(), kCursorKey, last_cursor)) {
        Logger().Warn("Failed to set offset", {ErrorField(err)});
      }
    }
  }
}

// Gives the entry and its cursor. The timestamp and cursor fields must be present as strings, or
// the line fails; the other fields are optional.
Result<std::pair<entry::EntryPtr, std::string>> Input::ParseJournalEntry(std::string_view line) const {
  nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded()) return Error::New("invalid character in journal entry: not one JSON object");
  if (!j.is_object())
    return Errorf("json: cannot unmarshal {} into Go value of type map[string]interface {{}}", j.type_name());
  entry::Value body = FromJSON(j);
  entry::Map& fields = *body.AsMap();

  const entry::Value* ts = fields.Find("__REALTIME_TIMESTAMP");
  if (ts == nullptr) return Error::New("journald body missing __REALTIME_TIMESTAMP field");
  const std::string* ts_text = ts->AsString();
  if (ts_text == nullptr) return Error::New("journald field for timestamp is not a string");
  auto micros = ParseInt64(*ts_text);
  if (!micros.ok()) return Errorf("parse timestamp: {}", micros.error());

  // journalctl prints a MESSAGE that is not plain text as a list of byte values: [104, 105]
  // becomes "hi". List items that are not numbers are skipped.
  if (convert_message_bytes_) {
    if (entry::Value* msg = fields.Find("MESSAGE"); msg != nullptr) {
      if (const auto* list = msg->If<entry::List>(); list != nullptr) {
        std::string bytes;
        for (const entry::Value& v : *list) {
          if (const double* d = v.If<double>(); d != nullptr) {
            bytes.push_back(static_cast<char>(static_cast<uint8_t>(static_cast<int64_t>(*d))));
          }
        }
        *msg = entry::Value(std::move(bytes));
      }
    }
  }
  // Frees the value that ts and ts_text point to, so neither may be used after this.
  fields.Remove("__REALTIME_TIMESTAMP");
  const entry::Value* cur = fields.Find("__CURSOR");
  if (cur == nullptr) return Error::New("journald body missing __CURSOR field");
  const std::string* cursor = cur->AsString();
  if (cursor == nullptr) return Error::New("journald field for cursor is not a string");
  // Copied because cursor points into body, which is moved into the entry next.
  std::string cursor_text = *cursor;

  auto made = NewEntry(std::move(body));
  if (!made.ok()) return Errorf("failed to create entry: {}", made.error());
  entry::EntryPtr e = std::move(made).value();
  if (convert_to_semantic_conventions_) {
    // The field map is taken out first because MapFields sets the body anew from MESSAGE; without
    // that field the body stays empty.
    entry::Value taken = std::move(e->body);
    e->body = entry::Value();
    MapFields(*e, std::move(*taken.AsMap()));
  }
  e->timestamp = entry::TimePoint(std::chrono::microseconds(micros.value()));
  if (include_log_record_original_) {
    e->EnsureAttributes().Put("log.record.original", std::string(TrimSpace(line)));
  }
  return std::pair<entry::EntryPtr, std::string>(std::move(e), std::move(cursor_text));
}

// Sorts the fields into body, severity, resource and attributes. Names without a row in the table
// keep their name behind a prefix, so _UID becomes journald._UID.
void Input::MapFields(entry::Entry& e, entry::Map fields) const {
  for (auto& [key, value] : fields) {
    if (key == "MESSAGE") {
      e.body = std::move(value);
      continue;
    }
    if (key == "PRIORITY") {
      const std::string* p = value.AsString();
      // "3" gives Error with the text "err". Any other form than one digit from 0 to 7 leaves the
      // severity as it was, and the field is not kept.
      if (p != nullptr && p->size() == 1 && (*p)[0] >= '0' && (*p)[0] <= '7') {
        const PriorityRow& row = kPriorities[(*p)[0] - '0'];
        e.severity = row.severity;
        e.severity_text = std::string(row.text);
      }
      continue;
    }
    auto it = FieldTable().find(key);
    if (it != FieldTable().end()) {
      const Target& t = it->second;
      std::optional<entry::Value> converted;
      if (!t.integer) {
        converted = value;
      } else if (const std::string* s = value.AsString(); s != nullptr) {
        // Text that is no integer leaves converted empty and falls through: SYSLOG_PID "x1" is
        // kept as journald.SYSLOG_PID.
        if (auto n = ParseInt64(*s); n.ok()) converted = entry::Value(n.value());
      }
      if (converted) {
        (t.resource ? e.EnsureResource() : e.EnsureAttributes()).Put(t.key, std::move(*converted));
        continue;
      }
    }
    e.EnsureAttributes().Put("journald." + key, std::move(value));
  }
  // Derives the name from the path once the loop has filled the resource: "/usr/sbin/sshd" gives
  // "sshd".
  if (const entry::Map* res = e.Resource(); res != nullptr) {
    const entry::Value* exe = res->Find("process.executable.path");
    const std::string* path = exe != nullptr ? exe->AsString() : nullptr;
    if (path != nullptr && !path->empty()) e.EnsureResource().Put("process.executable.name", BaseName(*path));
  }
}

// The entry of an `operators` list the configuration reference shows; its
// test decodes and builds it.
constexpr std::string_view kExample = R"(type: journald_input
units: [ssh.service]
priority: warning
)";

void Register() {
  operators::Register(
      std::string(kOperatorType), [] { return std::make_unique<Config>(); }, kExample);
}

}  // namespace quarnel::input::journald
