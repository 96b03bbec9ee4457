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
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/plain.h"

namespace quarnel {

enum class Level : int8_t { Debug = -1, Info = 0, Warn = 1, Error = 2 };

std::string_view LevelName(Level l);  // "debug", "info", "warn", "error"
// Parses "debug", "info", "warn", "error" (any case); false when unknown.
bool ParseLevel(std::string_view text, Level* out);

struct Field {
  std::string key;
  Plain value;
};
using Fields = std::vector<Field>;

inline Field ErrorField(const Error& err) { return {"error", err ? err.Message() : std::string()}; }

struct Entry {
  Level level = Level::Info;
  std::chrono::system_clock::time_point time;
  std::string logger_name;
  std::string message;
};

class Core {
 public:
  virtual ~Core() = default;
  virtual bool Enabled(Level l) const = 0;
  // Writes one entry; `fields` are the logger's fields followed by the call's.
  virtual void Write(const Entry& e, const Fields& fields) = 0;
  virtual void Sync() {}
};

// Renders entries to text.
enum class Encoding { Console, Json };
std::string EncodeEntry(Encoding enc, const Entry& e, const Fields& fields);

// Writes encoded entries to a FILE* (stderr by default) at or above a level.
class StreamCore final : public Core {
 public:
  StreamCore(Encoding enc, Level min, std::FILE* out = stderr) : enc_(enc), min_(min), out_(out) {}
  bool Enabled(Level l) const override { return l >= min_; }
  void Write(const Entry& e, const Fields& fields) override;
  void Sync() override;

 private:
  Encoding enc_;
  Level min_;
  std::FILE* out_;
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
// through, then every `thereafter`-th.
class SamplingCore final : public Core {
 public:
  SamplingCore(std::shared_ptr<Core> inner, std::chrono::nanoseconds tick, int initial, int thereafter);
  bool Enabled(Level l) const override { return inner_->Enabled(l); }
  void Write(const Entry& e, const Fields& fields) override;
  void Sync() override { inner_->Sync(); }

 private:
  struct Counter {
    int64_t tick = -1;
    int64_t count = 0;
  };
  std::shared_ptr<Core> inner_;
  std::chrono::nanoseconds tick_;
  int initial_;
  int thereafter_;
  std::mutex mu_;
  std::vector<Counter> counters_;
};

// Writes to every inner core.
class TeeCore final : public Core {
 public:
  explicit TeeCore(std::vector<std::shared_ptr<Core>> cores) : cores_(std::move(cores)) {}
  bool Enabled(Level l) const override;
  void Write(const Entry& e, const Fields& fields) override;
  void Sync() override;

 private:
  std::vector<std::shared_ptr<Core>> cores_;
};

class Logger {
 public:
  // A logger that drops everything.
  Logger();
  explicit Logger(std::shared_ptr<Core> core, std::string name = {}, Fields fields = {});

  static Logger Nop() { return Logger(); }
  static Logger Console(Level min, std::FILE* out = stderr);
  static Logger Json(Level min, std::FILE* out = stderr);

  Logger With(Fields fields) const;
  Logger Named(std::string_view name) const;
  // The same fields and name over another core (e.g. wrapped by a sampler).
  Logger WithCore(std::shared_ptr<Core> core) const;

  bool Enabled(Level l) const { return core_->Enabled(l); }
  void Log(Level l, std::string_view msg, std::initializer_list<Field> fields = {}) const;
  void Debug(std::string_view msg, std::initializer_list<Field> fields = {}) const { Log(Level::Debug, msg, fields); }
  void Info(std::string_view msg, std::initializer_list<Field> fields = {}) const { Log(Level::Info, msg, fields); }
  void Warn(std::string_view msg, std::initializer_list<Field> fields = {}) const { Log(Level::Warn, msg, fields); }
  void Error(std::string_view msg, std::initializer_list<Field> fields = {}) const { Log(Level::Error, msg, fields); }
  void Sync() const { core_->Sync(); }

  const std::shared_ptr<Core>& core() const { return core_; }
  const Fields& fields() const { return fields_; }
  const std::string& name() const { return name_; }

 private:
  std::shared_ptr<Core> core_;
  std::string name_;
  Fields fields_;
};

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
