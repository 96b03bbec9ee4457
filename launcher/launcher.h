// quarnel-agent-launch: works out the agent's configuration files from the
// environment and replaces itself with the agent (plain mode) or with the
// outside supervisor (fleet mode).
//
// This header is internal to the launcher: main.cc and the launcher's tests
// use it. The launcher shares no code with the agent.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarnel::launcher {

// The environment lookup: a variable's value, or "" when it is unset.
using Env = std::function<std::string(const std::string&)>;

// The process's own environment.
std::string ProcessEnv(const std::string& name);

struct Error {
  std::string text;
};

// A value or the text of the error that prevented it.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}       // NOLINT: implicit on purpose
  Result(Error err) : error_(std::move(err.text)) {}  // NOLINT
  bool ok() const { return value_.has_value(); }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  const std::string& error() const { return error_; }

 private:
  std::optional<T> value_;
  std::string error_;
};

using Labels = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kProgram = "quarnel-agent-launch";
inline constexpr std::string_view kDefaultConfDir = "/etc/quarnel-agent/conf.d";
inline constexpr std::string_view kDefaultProfileDir = "/etc/quarnel-agent/profiles";
inline constexpr std::string_view kDefaultDataDir = "/var/lib/quarnel-agent";
inline constexpr std::string_view kDefaultLogLevel = "info";
inline constexpr std::string_view kAgentName = "quarnel-agent";
inline constexpr std::string_view kSupervisorName = "quarnel-agent-supervisor";
inline constexpr std::string_view kSupervisorFile = "supervisor.yaml";

// The maker's ingest service: "https://" and the host chosen at build time.
std::string DefaultEndpoint();

// --- small text and path helpers ---------------------------------------

// Removes leading and trailing white space (ASCII and Unicode).
std::string_view TrimSpace(std::string_view s);

// The set rule: a value that is empty or only white space counts as unset.
bool IsSet(std::string_view value);
// The variable's value when it is set by the set rule, else the default.
// A set value is returned exactly, surrounding white space included.
std::string SetOr(const Env& env, const std::string& name, std::string_view def);

// Lexical clean of a slash-separated path: repeated separators collapsed,
// "." dropped, ".." resolved, no trailing separator; "" becomes ".".
std::string CleanPath(std::string_view path);
// Joins two paths with one separator and cleans the result; empty parts are
// ignored and joining two empty parts gives "".
std::string JoinPath(std::string_view a, std::string_view b);
// Everything before the last separator, cleaned.
std::string DirName(std::string_view path);

// Shell-style name matching of one path element: "*" (any run of characters
// other than "/", leading dots included), "?" (one character other than
// "/"), "[...]" classes with ranges and "^" or "!" negation, and "\" as an
// escape. Returns nullopt when the pattern is malformed.
std::optional<bool> MatchName(std::string_view pattern, std::string_view name);

// Expands a pattern against the file system. Every element of the pattern
// may hold pattern syntax. A missing or unreadable directory gives no match;
// a malformed pattern gives no match. Results are sorted in byte order.
std::vector<std::string> Glob(std::string_view pattern);

// Whether s is valid UTF-8 (no surrogates, no over-long forms).
bool ValidUtf8(std::string_view s);

// The quoted form used in messages: a double-quoted string with escapes, as
// the agent writes it (the same characters escaped, the same text).
std::string QuoteMessage(std::string_view s);

// The text of an errno value in lower case ("no such file or directory").
std::string ErrnoText(int err);

// --- the launcher's operations -------------------------------------------

// The ordered list of configuration files, or an error.
Result<std::vector<std::string>> ConfigFiles(const Env& env);

// The OpAMP WebSocket URL from the raw value of QUARNEL_ENDPOINT.
std::string OpampEndpoint(std::string_view raw);

// "key=value" pairs separated by commas; malformed pieces are dropped.
Labels ParseLabels(std::string_view value);

// A double-quoted YAML scalar holding exactly the given text.
std::string Q(std::string_view s);

// The complete text of the supervisor configuration file. Fails only when a
// value to be written is not valid UTF-8, since YAML cannot carry it.
Result<std::string> SupervisorYaml(const Env& env, const std::string& agent, const std::vector<std::string>& files,
                                   const std::string& storage_dir);

// QUARNEL_FLEET: lower-cased, exactly "1", "true" or "yes".
bool FleetMode(std::string_view value);

// The path of the running executable as the system reports it, if any.
std::optional<std::string> SelfExecutable();
// A file of the given name beside `self`, or the bare name without `self`.
std::string SiblingOf(const std::optional<std::string>& self, std::string_view name);
// A file of the given name in the launcher's own directory.
std::string Sibling(std::string_view name);

// Resolves a command: a path holding "/" is used as given; a bare name is
// searched for in `pathList` (the value of PATH), and a match found through
// a relative entry is refused.
Result<std::string> LookPath(const std::string& file, std::string_view path_list);

// Creates the directory and every missing parent with the given permission
// bits; existing directories are left as they are.
std::optional<Error> MakeDirs(const std::string& path, unsigned mode);

// Writes `text` to `name` inside `dir` without following a symbolic link at
// that name: a temporary file in the same directory, mode 0600, flushed and
// renamed into place. On failure nothing is left behind.
std::optional<Error> WriteFileAtomic(const std::string& dir, std::string_view name, std::string_view text);

// What the launcher is about to run.
struct Plan {
  std::string program;            // the executable as chosen
  std::vector<std::string> argv;  // argv[0] is `program`
};

// Every step before the hand-over: configuration discovery, and in fleet
// mode the supervisor directory and file. `args` are the launcher's own
// arguments after its program name; `self` is the launcher's executable.
Result<Plan> MakePlan(const Env& env, const std::vector<std::string>& args, const std::optional<std::string>& self);

// Replaces the process image; returns only through fatal().
[[noreturn]] void Execv(const std::string& path, const std::vector<std::string>& argv);

// Reports the error on standard error and exits with status 1.
[[noreturn]] void Fatal(std::string_view text);

// The program: plan, then hand over.
[[noreturn]] void Run(int argc, char** argv);

}  // namespace quarnel::launcher
