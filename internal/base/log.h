// Logger: a small structured, levelled logger.
//
// A Logger is a cheap value: a core (where entries go), a name and a list of
// fields added with With(). Cores are replaceable: console or JSON output to
// a stream, an observer that keeps entries for tests, a sampler in front of
// another core, a tee of several.
//
//   Logger log = Logger::Console(Level::Info);
//   log = log.With({{"component", "otlp"}});
//   log.Info("Starting server", {{"endpoint", ep}, {"port", 4317}});
//   log.Warn("Exporting failed. Dropping data.", {ErrorField(err)});
//
// The level is checked before anything of the entry is built; a caller with
// costly fields asks first:
//
//   if (auto ce = log.Check(Level::Debug, "Batch")) ce->Write({{"dump", Dump(batch)}});
//
// A core decides in Check whether it writes an entry (a sampler counts
// there, so an entry it drops reaches no core after it), and carries fields
// of its own (Core::With). Records at DPanic (in development mode), Panic
// and Fatal end the program's normal flow once written (LoggerOptions).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>
#include <version>

#include "internal/base/error.h"
#include "internal/base/plain.h"

namespace quarnel {

// Where a log call was made: std::source_location where the standard
// library offers it (g++); clang 14, used by the fuzz build and the lint,
// lacks the builtin it needs and gets the same from its own builtins.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
 public:
  // NOLINTNEXTLINE(readability-identifier-naming)
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                                          const char* function = __builtin_FUNCTION()) noexcept {
    return SourceLocation(file, line, function);
  }
  constexpr const char* file_name() const noexcept { return file_; }          // NOLINT(readability-identifier-naming)
  constexpr unsigned line() const noexcept { return line_; }                  // NOLINT(readability-identifier-naming)
  constexpr const char* function_name() const noexcept { return function_; }  // NOLINT(readability-identifier-naming)

 private:
  constexpr SourceLocation(const char* file, unsigned line, const char* function)
      : file_(file), line_(line), function_(function) {}
  const char* file_;
  unsigned line_;
  const char* function_;
};
#endif

enum class Level : int8_t { Debug = -1, Info = 0, Warn = 1, Error = 2, DPanic = 3, Panic = 4, Fatal = 5 };

// "debug", "info", "warn", "error", "dpanic", "panic", "fatal".
std::string_view LevelName(Level l);
// Parses those names and "warning" (any case); false when unknown.
bool ParseLevel(std::string_view text, Level* out);
// The names ParseLevel takes, lowest level first (for messages).
std::vector<std::string> LevelNames();

// A level that can be changed while loggers use it: every copy shares one
// atomic value.
class AtomicLevel {
 public:
  AtomicLevel(Level l = Level::Info) : v_(std::make_shared<std::atomic<int8_t>>(static_cast<int8_t>(l))) {}  // NOLINT
  Level Get() const { return static_cast<Level>(v_->load(std::memory_order_relaxed)); }
  void SetLevel(Level l) { v_->store(static_cast<int8_t>(l), std::memory_order_relaxed); }
  bool Enabled(Level l) const { return l >= Get(); }

 private:
  std::shared_ptr<std::atomic<int8_t>> v_;
};

struct Field {
  std::string key;
  Plain value;
};
using Fields = std::vector<Field>;

inline Field ErrorField(const Error& err) { return {"error", err ? err.Message() : std::string()}; }

struct Entry {
  Level level = Level::Info;
  std::chrono::system_clock::time_point time{};
  std::string logger_name{};
  std::string message{};
  std::string caller{};  // "dir/file.cc:42", empty when not annotated
  std::string stack{};   // the stack trace, empty when none was taken
  // A record of data dropped or refused: samplers let it through, so that
  // the log names every item lost (Logger::Unsampled).
  bool unsampled = false;
};

class Core;
struct LoggerOptions;

// An entry that cores have agreed to write, and the cores that will write
// it (Core::Check adds them). Writing it writes to each of them.
class CheckedEntry {
 public:
  CheckedEntry() = default;
  explicit CheckedEntry(Entry e) : entry(std::move(e)) {}
  Entry entry;
  void AddCore(Core* core) { cores_.push_back(core); }
  bool empty() const { return cores_.empty(); }
  const std::vector<Core*>& Cores() const { return cores_; }

  // Writes to every core that agreed; then, for the logger's entries, what
  // the level asks (panic, exit). `fields` follow the logger's own.
  void Write(std::initializer_list<Field> fields = {});
  void Write(const Fields& fields);

 private:
  friend class Logger;
  void WriteAll(const Fields& fields);
  std::vector<Core*> cores_;
  std::shared_ptr<Core> root_;  // keeps the cores alive
  std::shared_ptr<const LoggerOptions> opts_;
  Fields logger_fields_;
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  virtual ~Core() = default;
  virtual bool Enabled(Level l) const = 0;
  // Writes one entry; `fields` are the logger's fields followed by the call's
  // (a core with fields of its own puts them first).
  virtual void Write(const Entry& e, const Fields& fields) = 0;
  virtual void Sync() {}
  // Adds the cores that will write the entry to `ce`; by default this core
  // when it is enabled for the entry's level.
  virtual void Check(const Entry& e, CheckedEntry& ce) {
    if (Enabled(e.level)) ce.AddCore(this);
  }
  // A core that writes `fields` ahead of every entry's fields. By default a
  // wrapper around this core (which must be owned by a shared_ptr).
  virtual std::shared_ptr<Core> With(const Fields& fields);
};

// Renders entries to text: "ts", "level", "logger", "caller", "msg", the
// fields, "stacktrace" (JSON keys in that order; the console form writes
// the first five tab-separated, the fields as one JSON object and the stack
// trace on the following lines). Times are ISO 8601 with milliseconds in
// local time and its offset (+hhmm, or Z for UTC).
enum class Encoding { Console, Json };
std::string EncodeEntry(Encoding enc, const Entry& e, const Fields& fields);

// Where encoded entries go: standard error, standard output, a file.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Error Write(std::string_view bytes) = 0;
  virtual Error Sync() = 0;
};
std::shared_ptr<Sink> StdioSink(std::FILE* f);
// Opens every path ("stderr", "stdout" or a file, created or appended to)
// as one sink writing to all of them; fails naming the path that could not
// be opened.
Result<std::shared_ptr<Sink>> OpenSinks(const std::vector<std::string>& paths);

// Writes encoded entries to a sink at or above a level. A failed write is
// reported on the error sink ("<time> write error: <cause>").
class StreamCore final : public Core {
 public:
  StreamCore(Encoding enc, Level min, std::FILE* out = stderr);
  StreamCore(Encoding enc, AtomicLevel level, std::shared_ptr<Sink> out, std::shared_ptr<Sink> errors = {});
  bool Enabled(Level l) const override { return level_.Enabled(l); }
  void Write(const Entry& e, const Fields& fields) override;
  void Sync() override;

 private:
  Encoding enc_;
  AtomicLevel level_;
  std::shared_ptr<Sink> out_;
  std::shared_ptr<Sink> errors_;
  std::mutex mu_;
};

// Keeps every entry; for tests.
class ObserverCore final : public Core {
 public:
  struct Logged {
    Entry entry;
    Fields fields;
    const Plain* Find(std::string_view key) const;
  };
  explicit ObserverCore(Level min = Level::Debug) : min_(min) {}
  bool Enabled(Level l) const override { return l >= min_; }
  void Write(const Entry& e, const Fields& fields) override;
  std::vector<Logged> All() const;
  std::vector<Logged> WithMessage(std::string_view msg) const;

 private:
  Level min_;
  mutable std::mutex mu_;
  std::vector<Logged> logged_;
};

// Per (level, message): lets the first `initial` entries of each tick
// through, then every `thereafter`-th. Entries of an unsampled logger
// (records of data dropped or refused) always pass and are not counted.
class SamplingCore final : public Core {
 public:
  SamplingCore(std::shared_ptr<Core> inner, std::chrono::nanoseconds tick, int initial, int thereafter);
  bool Enabled(Level l) const override { return inner_->Enabled(l); }
  // Counts the entry; a sampled-out entry is offered to no inner core.
  void Check(const Entry& e, CheckedEntry& ce) override;
  // Writes without counting (the entry was counted by Check).
  void Write(const Entry& e, const Fields& fields) override { inner_->Write(e, fields); }
  void Sync() override { inner_->Sync(); }
  std::shared_ptr<Core> With(const Fields& fields) override;

 private:
  bool Sample(const Entry& e);
  struct Counter {
    int64_t tick = -1;
    int64_t count = 0;
  };
  std::shared_ptr<Core> inner_;
  std::chrono::nanoseconds tick_;
  int initial_;
  int thereafter_;
  // Counters are shared by the samplers that With() derives, as the
  // counting is per level and message whatever the fields.
  struct Counters {
    std::mutex mu;
    std::vector<Counter> slots;
  };
  std::shared_ptr<Counters> counters_;
};

// Writes to every inner core.
class TeeCore final : public Core {
 public:
  explicit TeeCore(std::vector<std::shared_ptr<Core>> cores) : cores_(std::move(cores)) {}
  bool Enabled(Level l) const override;
  void Check(const Entry& e, CheckedEntry& ce) override;
  void Write(const Entry& e, const Fields& fields) override;
  void Sync() override;
  std::shared_ptr<Core> With(const Fields& fields) override;

 private:
  std::vector<std::shared_ptr<Core>> cores_;
};

// Raised after a Panic entry (and a DPanic entry in development mode) is
// written; its text is the entry's message.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a logger adds to entries and does after writing them.
struct LoggerOptions {
  bool add_caller = false;      // annotate entries with the calling file and line
  bool add_stacktrace = false;  // take a stack trace at stacktrace_level and above
  Level stacktrace_level = Level::Error;
  bool development = false;  // DPanic entries panic
  // Called after a Fatal entry is written and the core synced; the default
  // ends the process with exit status 1 without running destructors.
  std::function<void(const Entry&)> on_fatal{};
  // Entries pass every sampler (Logger::Unsampled).
  bool unsampled = false;
};

class Logger {
 public:
  // A logger that drops everything.
  Logger();
  explicit Logger(std::shared_ptr<Core> core, std::string name = {}, Fields fields = {});
  // Compiled once (log.cc), not in every file that keeps a logger.
  Logger(const Logger&);
  Logger(Logger&&) noexcept;
  Logger& operator=(const Logger&);
  Logger& operator=(Logger&&) noexcept;
  ~Logger();

  static Logger Nop() { return Logger(); }
  static Logger Console(Level min, std::FILE* out = stderr);
  static Logger Json(Level min, std::FILE* out = stderr);

  Logger With(Fields fields) const;
  Logger Named(std::string_view name) const;
  // The same fields and name over another core (e.g. wrapped by a sampler).
  Logger WithCore(std::shared_ptr<Core> core) const;
  // The same logger with other options.
  Logger WithOptions(LoggerOptions opts) const;
  const LoggerOptions& Options() const { return *opts_; }
  // The same logger, whose entries no sampler thins out: for the records of
  // data dropped or refused, whose counts must all reach the log however
  // often they come. Made once and kept by callers that log often.
  Logger Unsampled() const;

  bool Enabled(Level l) const { return core_->Enabled(l); }
  // The entry if some core will write it; nothing of it is built otherwise.
  std::optional<CheckedEntry> Check(Level l, std::string_view msg,
                                    SourceLocation loc = SourceLocation::current()) const;

  using Loc = SourceLocation;
  void Log(Level l, std::string_view msg, std::initializer_list<Field> fields = {}, Loc loc = Loc::current()) const;
  void Debug(std::string_view msg, std::initializer_list<Field> fields = {}, Loc loc = Loc::current()) const {
    Log(Level::Debug, msg, fields, loc);
  }
  void Info(std::string_view msg, std::initializer_list<Field> fields = {}, Loc loc = Loc::current()) const {
    Log(Level::Info, msg, fields, loc);
  }
  void Warn(std::string_view msg, std::initializer_list<Field> fields = {}, Loc loc = Loc::current()) const {
    Log(Level::Warn, msg, fields, loc);
  }
  void Error(std::string_view msg, std::initializer_list<Field> fields = {}, Loc loc = Loc::current()) const {
    Log(Level::Error, msg, fields, loc);
  }
  void DPanic(std::string_view msg, std::initializer_list<Field> fields = {}, Loc loc = Loc::current()) const {
    Log(Level::DPanic, msg, fields, loc);
  }
  void Panic(std::string_view msg, std::initializer_list<Field> fields = {}, Loc loc = Loc::current()) const {
    Log(Level::Panic, msg, fields, loc);
  }
  void Fatal(std::string_view msg, std::initializer_list<Field> fields = {}, Loc loc = Loc::current()) const {
    Log(Level::Fatal, msg, fields, loc);
  }
  void Sync() const { core_->Sync(); }

  const std::shared_ptr<Core>& core() const { return core_; }
  const Fields& fields() const { return fields_; }
  const std::string& name() const { return name_; }

 private:
  std::optional<CheckedEntry> CheckAt(Level l, std::string_view msg, const Loc& loc) const;
  std::shared_ptr<Core> core_;
  std::string name_;
  Fields fields_;
  std::shared_ptr<const LoggerOptions> opts_;
};

// "dir/file.cc:42": the last directory, the file name and the line.
std::string CallerText(std::string_view file, unsigned line);
// The calling thread's stack, one frame per line, the innermost `skip`
// frames left out.
std::string TakeStacktrace(int skip = 0);

// The standard construction of a logger: outputs and error outputs opened,
// the encoding, level, caller and stack-trace annotation, initial fields in
// order of their names, and sampling when given.
struct LoggerSampling {
  std::chrono::nanoseconds tick = std::chrono::seconds(1);
  int initial = 100;
  int thereafter = 100;
};
struct LoggerConfig {
  AtomicLevel level{};
  // Stack traces from warn instead of error, and on console lines too
  // (console lines take none otherwise); DPanic panics.
  bool development = false;
  std::string encoding = "console";  // "console" or "json"
  bool disable_caller = false;
  bool disable_stacktrace = false;
  std::optional<LoggerSampling> sampling{};
  std::vector<std::string> output_paths{"stderr"};
  std::vector<std::string> error_output_paths{"stderr"};
  Plain::Map initial_fields{};
};
// The encodings BuildLogger knows, in the order a refusal lists them.
const std::vector<std::string>& LogEncodings();
// Nothing for one of LogEncodings(); else "no encoder registered for name
// %q" followed by the values accepted ("(did you mean `json`? accepted:
// console, json)").
Error CheckLogEncoding(std::string_view encoding);
// Fails with CheckLogEncoding's error for another encoding, or when an
// output cannot be opened.
Result<Logger> BuildLogger(const LoggerConfig& cfg);

// The process-wide plain log: unstructured lines for the few messages that
// go around the agent's structured logs by design. Each line is the local
// date and time ("2006/01/02 15:04:05 "), the message and a newline, written
// to standard error in one piece.
void PrintProcessLog(std::string_view message);

// Where the plain log's finished lines go; an empty sink restores standard
// error. Returns the previous sink (empty for standard error). For tests.
using ProcessLogSink = std::function<void(std::string_view line)>;
ProcessLogSink SetProcessLogSink(ProcessLogSink sink);

}  // namespace quarnel
