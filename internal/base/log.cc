/*
 * Turns a log call into an encoded line on a stream. A logger asks its core whether the entry is
 * wanted, completes the entry, then writes it to the cores collected and, for the highest levels,
 * throws or ends the process. Cores nest: the sampler, the tee and the field wrapper pass work to
 * the cores inside them, and the stream core encodes and hands one line to a sink. Check must
 * precede Write, because sampling is counted in Check alone. Loggers are copied rather than
 * changed and share their core and options. The process-wide plain log at the end bypasses all of
 * this.
 */
#include "internal/base/log.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fmt/chrono.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>

#include "internal/base/hint.h"

namespace quarnel {

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
    case Level::DPanic: return "dpanic";
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
  }
  // Reached only by a value outside the enumerators, such as a cast integer, which then reads as
  // "info".
  return "info";
}

namespace {
// Lowest first. LevelNames lists and ParseLevel accepts just what stands here, so a new level
// needs an entry here as well as a case in LevelName.
constexpr Level kLevels[] = {Level::Debug,  Level::Info,  Level::Warn, Level::Error,
                             Level::DPanic, Level::Panic, Level::Fatal};
}  // namespace

std::vector<std::string> LevelNames() {
  std::vector<std::string> names;
  for (Level l : kLevels) names.emplace_back(LevelName(l));
  return names;
}

// Lowercases a copy, maps the one alias and compares it with each level's name, so "WARNING"
// becomes "warning", then "warn", and gives Level::Warn. Spaces are not trimmed, and on failure
// *out keeps its old value.
bool ParseLevel(std::string_view text, Level* out) {
  std::string t(text);
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char above 127 can be.
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  if (t == "warning") t = "warn";
  for (Level l : kLevels) {
    if (t == LevelName(l)) {
      *out = l;
      return true;
    }
  }
  return false;
}

namespace {

std::string FormatTime(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = fmt::format("{}.{:03d}", stamp, static_cast<int>(ms));
  // The offset in minutes, its sign written apart so that division and remainder work on a
  // positive number: -12600 seconds gives -210, then '-' and 210, which prints as "-0330".
  long off = local.tm_gmtoff / 60;  // NOLINT(google-runtime-int): the C library's type
  if (off == 0) return out + "Z";
  out += off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return out + fmt::format("{:02d}{:02d}", off / 60, off % 60);
}

void AppendJsonField(std::string& out, bool& first, std::string_view key, const Plain& value) {
  if (!first) out += ',';
  first = false;
  AppendJsonString(out, key);
  out += ':';
  AppendJson(out, value);
}

}  // namespace

// Builds the whole entry as one string ending in a newline, so that a sink gets it in a single
// write. Empty logger name, caller and stack are left out together with their key or tab, so the
// console form has no fixed column count.
std::string EncodeEntry(Encoding enc, const Entry& e, const Fields& fields) {
  std::string out;
  if (enc == Encoding::Json) {
    out += '{';
    bool first = true;
    AppendJsonField(out, first, "level", Plain(std::string(LevelName(e.level))));
    AppendJsonField(out, first, "ts", Plain(FormatTime(e.time)));
    if (!e.logger_name.empty()) AppendJsonField(out, first, "logger", Plain(e.logger_name));
    if (!e.caller.empty()) AppendJsonField(out, first, "caller", Plain(e.caller));
    AppendJsonField(out, first, "msg", Plain(e.message));
    for (const Field& f : fields) AppendJsonField(out, first, f.key, f.value);
    if (!e.stack.empty()) AppendJsonField(out, first, "stacktrace", Plain(e.stack));
    out += '}';
  } else {
    out += FormatTime(e.time);
    out += '\t';
    out += LevelName(e.level);
    out += '\t';
    if (!e.logger_name.empty()) {
      out += e.logger_name;
      out += '\t';
    }
    if (!e.caller.empty()) {
      out += e.caller;
      out += '\t';
    }
    out += e.message;
    if (!fields.empty()) {
      out += "\t{";
      for (size_t i = 0; i < fields.size(); ++i) {
        if (i) out += ", ";
        AppendJsonString(out, fields[i].key);
        out += ": ";
        AppendJson(out, fields[i].value);
      }
      out += '}';
    }
    if (!e.stack.empty()) {
      out += '\n';
      out += e.stack;
    }
  }
  out += '\n';
  return out;
}

namespace {

class StdioSinkImpl final : public Sink {
 public:
  StdioSinkImpl(std::FILE* f, bool owned) : f_(f), owned_(owned) {}
  ~StdioSinkImpl() override {
    // stderr and stdout are borrowed and stay open for the rest of the process; only files opened
    // by OpenSinks are closed here.
    if (owned_) std::fclose(f_);
  }
  Error Write(std::string_view bytes) override {
    if (std::fwrite(bytes.data(), 1, bytes.size(), f_) != bytes.size()) {
      // With errno at 0 the text would describe a success, so a short write without a cause is
      // reported as EIO.
      return Error::New(std::strerror(errno != 0 ? errno : EIO));
    }
    return {};
  }
  Error Sync() override {
    if (std::fflush(f_) != 0) return Error::New(std::strerror(errno));
    return {};
  }

 private:
  std::FILE* f_;
  bool owned_;
};

class MultiSink final : public Sink {
 public:
  explicit MultiSink(std::vector<std::shared_ptr<Sink>> sinks) : sinks_(std::move(sinks)) {}
  Error Write(std::string_view bytes) override {
    std::vector<Error> errs;
    // Each sink gets the bytes even after an earlier one failed; the errors are joined afterwards,
    // so one full disk does not silence the other outputs.
    for (auto& s : sinks_) errs.push_back(s->Write(bytes));
    return Join(errs, kErrorListSeparator);
  }
  Error Sync() override {
    std::vector<Error> errs;
    for (auto& s : sinks_) errs.push_back(s->Sync());
    return Join(errs, kErrorListSeparator);
  }

 private:
  std::vector<std::shared_ptr<Sink>> sinks_;
};

}  // namespace

std::shared_ptr<Sink> StdioSink(std::FILE* f) { return std::make_shared<StdioSinkImpl>(f, false); }

// Fails on the first path that cannot be opened; the files opened before it are closed as their
// sinks go out of scope. A single path gives its sink directly, without the MultiSink layer, and
// an empty list gives a MultiSink over nothing, which drops what it is given.
Result<std::shared_ptr<Sink>> OpenSinks(const std::vector<std::string>& paths) {
  std::vector<std::shared_ptr<Sink>> sinks;
  for (const std::string& p : paths) {
    if (p == "stderr") {
      sinks.push_back(StdioSink(stderr));
    } else if (p == "stdout") {
      sinks.push_back(StdioSink(stdout));
    } else {
      // Append mode keeps the earlier content, and "e" sets close-on-exec, so child programs do
      // not inherit the log file.
      std::FILE* f = std::fopen(p.c_str(), "ae");
      if (f == nullptr) return Errorf("couldn't open sink {}: open {}: {}", Quote(p), p, std::strerror(errno));
      sinks.push_back(std::make_shared<StdioSinkImpl>(f, true));
    }
  }
  if (sinks.size() == 1) return sinks.front();
  return std::shared_ptr<Sink>(std::make_shared<MultiSink>(std::move(sinks)));
}

StreamCore::StreamCore(Encoding enc, Level min, std::FILE* out)
    : enc_(enc), level_(min), out_(StdioSink(out)), errors_(StdioSink(stderr)) {}

StreamCore::StreamCore(Encoding enc, AtomicLevel level, std::shared_ptr<Sink> out, std::shared_ptr<Sink> errors)
    : enc_(enc), level_(std::move(level)), out_(std::move(out)), errors_(std::move(errors)) {}

void StreamCore::Write(const Entry& e, const Fields& fields) {
  // Encoded before the lock is taken, so threads wait for each other only during output. The lock
  // covers the write and the report of its failure, which keeps the two together.
  std::string line = EncodeEntry(enc_, e, fields);
  std::lock_guard lock(mu_);
  Error err = out_->Write(line);
  if (err && errors_) {
    (void)errors_->Write(fmt::format("{} write error: {}\n", FormatTime(std::chrono::system_clock::now()),
                                     err.Message()));  // nowhere further to report it
  }
}

void StreamCore::Sync() {
  std::lock_guard lock(mu_);
  (void)out_->Sync();  // a flush failure shows as the next write's error
}

namespace {

// A core with fields of its own ahead of every entry's.
class FieldsCore final : public Core {
 public:
  FieldsCore(std::shared_ptr<Core> inner, Fields fields) : inner_(std::move(inner)), fields_(std::move(fields)) {}
  bool Enabled(Level l) const override { return inner_->Enabled(l); }
  // Asks the inner core with a throwaway CheckedEntry, so that samplers inside still count and
  // decide, then registers this core in place of those found. Passing the inner cores on to `ce`
  // would make the entry go straight to them, without the fields held here.
  void Check(const Entry& e, CheckedEntry& ce) override {
    CheckedEntry inner;
    inner_->Check(e, inner);
    if (!inner.empty()) ce.AddCore(this);
  }
  void Write(const Entry& e, const Fields& fields) override {
    Fields all = fields_;
    all.insert(all.end(), fields.begin(), fields.end());
    inner_->Write(e, all);
  }
  void Sync() override { inner_->Sync(); }
  // Wraps the same inner core with the longer list instead of wrapping this wrapper, so repeated
  // calls add no depth. Older fields stay in front.
  std::shared_ptr<Core> With(const Fields& fields) override {
    Fields all = fields_;
    all.insert(all.end(), fields.begin(), fields.end());
    return std::make_shared<FieldsCore>(inner_, std::move(all));
  }

 private:
  std::shared_ptr<Core> inner_;
  Fields fields_;
};

}  // namespace

std::shared_ptr<Core> Core::With(const Fields& fields) {
  // shared_from_this throws std::bad_weak_ptr when no shared_ptr owns this core, for instance one
  // on the stack.
  return std::make_shared<FieldsCore>(shared_from_this(), fields);
}

// The first match wins, so for a repeated key the logger's own field hides the one given in the
// call. The pointer leads into this record's fields and is valid only as long as they are.
const Plain* ObserverCore::Logged::Find(std::string_view key) const {
  for (const Field& f : fields) {
    if (f.key == key) return &f.value;
  }
  return nullptr;
}

void ObserverCore::Write(const Entry& e, const Fields& fields) {
  std::lock_guard lock(mu_);
  logged_.push_back({e, fields});
}

// Returns a copy made under the lock, so a test can read it while other threads go on logging;
// later entries do not appear in it.
std::vector<ObserverCore::Logged> ObserverCore::All() const {
  std::lock_guard lock(mu_);
  return logged_;
}

std::vector<ObserverCore::Logged> ObserverCore::WithMessage(std::string_view msg) const {
  std::lock_guard lock(mu_);
  std::vector<Logged> out;
  for (const auto& l : logged_) {
    if (l.entry.message == msg) out.push_back(l);
  }
  return out;
}

SamplingCore::SamplingCore(std::shared_ptr<Core> inner, std::chrono::nanoseconds tick, int initial, int thereafter)
    : inner_(std::move(inner)),
      tick_(tick),
      initial_(initial),
      thereafter_(thereafter),
      counters_(std::make_shared<Counters>()) {
  counters_->slots.resize(4096);
}

// Counts the entry in a slot picked by hashing level and message, and says whether it passes. With
// initial 100 and thereafter 100, entries 1 to 100 of a tick pass, then the 200th, the 300th and
// so on; with thereafter 0 nothing passes after the first 100. Slots are fixed in number and hold
// no message, so messages that fall into the same slot share one count.
bool SamplingCore::Sample(const Entry& e) {
  // The level is mixed in so that one message at two levels normally gets two counts. Debug is -1,
  // which wraps as size_t, and adding 9 brings it to 8.
  size_t h = std::hash<std::string_view>{}(e.message) ^ (static_cast<size_t>(e.level) + 9) * 0x9E3779B97F4A7C15ULL;
  // The number of whole ticks since the epoch, taken from the entry's own time. A tick of zero or
  // less gives 0 for every entry, so the count is never reset after the slot's first use.
  int64_t tick = tick_.count() > 0 ? e.time.time_since_epoch() / tick_ : 0;
  std::lock_guard lock(counters_->mu);
  Counter& c = counters_->slots[h % counters_->slots.size()];
  if (c.tick != tick) {
    c.tick = tick;
    c.count = 0;
  }
  int64_t n = ++c.count;
  return n <= initial_ || (thereafter_ > 0 && (n - initial_) % thereafter_ == 0);
}

void SamplingCore::Check(const Entry& e, CheckedEntry& ce) {
  // Tested before sampling, so entries below the level use up none of the quota.
  if (!Enabled(e.level)) return;
  if (e.unsampled || Sample(e)) inner_->Check(e, ce);
}

std::shared_ptr<Core> SamplingCore::With(const Fields& fields) {
  auto s = std::make_shared<SamplingCore>(inner_->With(fields), tick_, initial_, thereafter_);
  // Replaces the new sampler's own counters; otherwise each derived logger would start with a
  // fresh quota for the same messages.
  s->counters_ = counters_;
  return s;
}

bool TeeCore::Enabled(Level l) const {
  return std::any_of(cores_.begin(), cores_.end(), [l](const auto& c) { return c->Enabled(l); });
}

void TeeCore::Check(const Entry& e, CheckedEntry& ce) {
  // The inner cores add themselves, so the entry is later written to them directly and each can
  // decline on its own, as a sampler does.
  for (auto& c : cores_) c->Check(e, ce);
}

void TeeCore::Write(const Entry& e, const Fields& fields) {
  for (auto& c : cores_) {
    // Write is reached when a wrapper such as FieldsCore holds the tee and registered itself. The
    // wrapper only knows that some inner core agreed, so the level is tested again for each.
    if (c->Enabled(e.level)) c->Write(e, fields);
  }
}

std::shared_ptr<Core> TeeCore::With(const Fields& fields) {
  std::vector<std::shared_ptr<Core>> cores;
  cores.reserve(cores_.size());
  for (auto& c : cores_) cores.push_back(c->With(fields));
  return std::make_shared<TeeCore>(std::move(cores));
}

void TeeCore::Sync() {
  for (auto& c : cores_) c->Sync();
}

namespace {
class NopCore final : public Core {
 public:
  bool Enabled(Level) const override { return false; }
  void Write(const Entry&, const Fields&) override {}
};

const std::shared_ptr<const LoggerOptions>& DefaultOptions() {
  // The heap object is never deleted, so loggers built or copied while static objects are being
  // destroyed still find their options.
  static const auto* opts = new std::shared_ptr<const LoggerOptions>(std::make_shared<LoggerOptions>());
  return *opts;
}

}  // namespace

Logger::Logger() : opts_(DefaultOptions()) {
  static const std::shared_ptr<Core> nop = std::make_shared<NopCore>();
  core_ = nop;
}

Logger::Logger(std::shared_ptr<Core> core, std::string name, Fields fields)
    : core_(std::move(core)), name_(std::move(name)), fields_(std::move(fields)), opts_(DefaultOptions()) {}

Logger::Logger(const Logger&) = default;
Logger::Logger(Logger&&) noexcept = default;
Logger& Logger::operator=(const Logger&) = default;
Logger& Logger::operator=(Logger&&) noexcept = default;
Logger::~Logger() = default;

Logger Logger::Console(Level min, std::FILE* out) {
  return Logger(std::make_shared<StreamCore>(Encoding::Console, min, out));
}

Logger Logger::Json(Level min, std::FILE* out) {
  return Logger(std::make_shared<StreamCore>(Encoding::Json, min, out));
}

Logger Logger::With(Fields fields) const {
  Fields all = fields_;
  all.insert(all.end(), std::make_move_iterator(fields.begin()), std::make_move_iterator(fields.end()));
  Logger out(core_, name_, std::move(all));
  // The constructor sets the default options, so every derived logger has to take over the current
  // ones; without this, With() would lose the caller, stack trace and fatal settings.
  out.opts_ = opts_;
  return out;
}

Logger Logger::Named(std::string_view name) const {
  std::string n = name_.empty() ? std::string(name) : name_ + "." + std::string(name);
  Logger out(core_, std::move(n), fields_);
  out.opts_ = opts_;
  return out;
}

Logger Logger::WithCore(std::shared_ptr<Core> core) const {
  Logger out(std::move(core), name_, fields_);
  out.opts_ = opts_;
  return out;
}

Logger Logger::Unsampled() const {
  if (opts_->unsampled) return *this;
  LoggerOptions opts = *opts_;
  opts.unsampled = true;
  return WithOptions(std::move(opts));
}

Logger Logger::WithOptions(LoggerOptions opts) const {
  Logger out = *this;
  out.opts_ = std::make_shared<const LoggerOptions>(std::move(opts));
  return out;
}

std::string CallerText(std::string_view file, unsigned line) {
  size_t slash = file.rfind('/');
  // With the only slash at position 0, slash - 1 would wrap around and search the whole path
  // again.
  if (slash != std::string_view::npos && slash > 0) {
    size_t prev = file.rfind('/', slash - 1);
    if (prev != std::string_view::npos) file.remove_prefix(prev + 1);
  }
  return fmt::format("{}:{}", file, line);
}

std::string TakeStacktrace(int skip) {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  // Frame 0 is this function itself, hence the extra 1.
  for (int i = skip + 1; i < n; ++i) {
    // backtrace_symbols returns null when it cannot allocate; the bare addresses are printed then.
    std::string line = symbols != nullptr ? symbols[i] : fmt::format("{}", frames[i]);
    // "binary(mangled+0x1f) [0x...]": demangle the function name.
    size_t open = line.find('(');
    size_t plus = line.find('+', open == std::string::npos ? 0 : open);
    // A frame without a symbol reads "binary(+0x1f)", where the plus directly follows the bracket,
    // so there is no name to demangle. A name the demangler refuses also leaves the line as it
    // was.
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      char* plain = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      if (status == 0 && plain != nullptr) line = std::string(plain) + "\n\t" + line;
      std::free(plain);  // NOLINT(cppcoreguidelines-no-malloc): the demangler's buffer
    }
    if (!out.empty()) out += '\n';
    out += line;
  }
  // The strings lie in the same block as the array, so this one call releases them all.
  std::free(symbols);  // NOLINT(cppcoreguidelines-no-malloc): backtrace_symbols' buffer
  return out;
}

std::optional<CheckedEntry> Logger::CheckAt(Level l, std::string_view msg, const Loc& loc) const {
  // The cheap test first: nothing of the entry is built for a level no core takes.
  const bool ends_flow = l >= Level::Panic || (l == Level::DPanic && opts_->development);
  // Entries that end the flow go on even when no core is enabled: a Panic on a logger that drops
  // everything must still throw, and a Fatal must still end the process.
  if (!ends_flow && !core_->Enabled(l)) return std::nullopt;
  CheckedEntry ce(Entry{.level = l,
                        .time = std::chrono::system_clock::now(),
                        .logger_name = name_,
                        .message = std::string(msg),
                        .unsampled = opts_->unsampled});
  // The unsampled flag is already set, as samplers read it here. Caller and stack are still empty
  // at this point: they are costly and are added only once the entry is known to be needed.
  core_->Check(ce.entry, ce);
  if (ce.empty() && !ends_flow) return std::nullopt;
  if (opts_->add_caller) ce.entry.caller = CallerText(loc.file_name(), loc.line());
  // Skips 2 frames besides TakeStacktrace's own: this method and the Log or Check that called it.
  // Another call layer in between needs a higher number.
  if (opts_->add_stacktrace && l >= opts_->stacktrace_level) ce.entry.stack = TakeStacktrace(2);
  // The entry holds plain pointers to cores; this reference keeps them alive if the logger goes
  // away before Write is called.
  ce.root_ = core_;
  ce.opts_ = opts_;
  return ce;
}

std::optional<CheckedEntry> Logger::Check(Level l, std::string_view msg, SourceLocation loc) const {
  auto ce = CheckAt(l, msg, loc);
  // Copied into the entry because the caller writes it later, without the logger at hand. Log
  // needs no such copy and passes the fields itself.
  if (ce) ce->logger_fields_ = fields_;
  return ce;
}

void Logger::Log(Level l, std::string_view msg, std::initializer_list<Field> fields, Loc loc) const {
  auto ce = CheckAt(l, msg, loc);
  if (!ce) return;
  if (fields.size() == 0) {
    ce->WriteAll(fields_);
    return;
  }
  Fields all = fields_;
  all.insert(all.end(), fields.begin(), fields.end());
  ce->WriteAll(all);
}

void CheckedEntry::Write(std::initializer_list<Field> fields) {
  Fields all = logger_fields_;
  all.insert(all.end(), fields.begin(), fields.end());
  WriteAll(all);
}

void CheckedEntry::Write(const Fields& fields) {
  Fields all = logger_fields_;
  all.insert(all.end(), fields.begin(), fields.end());
  WriteAll(all);
}

void CheckedEntry::WriteAll(const Fields& fields) {
  for (Core* c : cores_) c->Write(entry, fields);
  // Entries not made by a logger carry no options, so they are written and nothing more happens,
  // whatever their level.
  if (!opts_) return;
  const Level l = entry.level;
  if (l == Level::Fatal) {
    // Must come before the exit: _Exit runs no destructors and does not promise to flush stdio, so
    // a buffered line could be lost. Only the cores that took this entry are flushed.
    for (Core* c : cores_) c->Sync();
    if (opts_->on_fatal) {
      // When the hook returns, so does the log call, and the program goes on after a Fatal entry.
      opts_->on_fatal(entry);
    } else {
      std::_Exit(1);
    }
  } else if (l == Level::Panic || (l == Level::DPanic && opts_->development)) {
    for (Core* c : cores_) c->Sync();
    throw PanicError(entry.message);
  }
}

const std::vector<std::string>& LogEncodings() {
  static const std::vector<std::string> names = {"console", "json"};
  return names;
}

Error CheckLogEncoding(std::string_view encoding) {
  const std::vector<std::string>& names = LogEncodings();
  // An exact comparison, unlike ParseLevel: "JSON" is refused.
  if (std::find(names.begin(), names.end(), encoding) != names.end()) return {};
  return Errorf("no encoder registered for name {} {}", Quote(encoding), AcceptedValues(encoding, names));
}

Result<Logger> BuildLogger(const LoggerConfig& cfg) {
  if (Error err = CheckLogEncoding(cfg.encoding)) return err;
  const Encoding enc = cfg.encoding == "json" ? Encoding::Json : Encoding::Console;
  auto out = OpenSinks(cfg.output_paths);
  if (!out.ok()) return out.error();
  auto errs = OpenSinks(cfg.error_output_paths);
  if (!errs.ok()) return errs.error();
  std::shared_ptr<Core> core = std::make_shared<StreamCore>(enc, cfg.level, *out, *errs);
  if (cfg.sampling) {
    // The sampler goes around the stream core before the initial fields are added; its With()
    // passes them inward and stays outermost, so a dropped entry is never encoded.
    core = std::make_shared<SamplingCore>(core, cfg.sampling->tick, cfg.sampling->initial, cfg.sampling->thereafter);
  }
  if (!cfg.initial_fields.empty()) {
    Fields initial;
    for (const auto& [k, v] : cfg.initial_fields) initial.push_back({k, v});
    core = core->With(initial);
  }
  // The frames of the agent's own code have no name in the dynamic symbol
  // table, so a console stack would be a column of bare offsets: console
  // lines carry the caller and take no stack, unless in development mode.
  // JSON keeps the stack for tools (addr2line resolves the offsets).
  const bool stack = !cfg.disable_stacktrace && (enc == Encoding::Json || cfg.development);
  return Logger(core).WithOptions({.add_caller = !cfg.disable_caller,
                                   .add_stacktrace = stack,
                                   .stacktrace_level = cfg.development ? Level::Warn : Level::Error,
                                   .development = cfg.development});
}

namespace {

struct ProcessLog {
  std::mutex mu;
  ProcessLogSink sink;
};

ProcessLog& TheProcessLog() {
  static ProcessLog* log = new ProcessLog();  // never destroyed: usable at exit
  return *log;
}

}  // namespace

void PrintProcessLog(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string line = fmt::format("{} {}", stamp, message);
  // The stamp makes the line non-empty even for an empty message, so back() is valid. A message
  // that already ends in a newline gets no second one.
  if (line.back() != '\n') line += '\n';
  ProcessLog& log = TheProcessLog();
  std::lock_guard lock(log.mu);
  if (log.sink) {
    // Runs with the mutex held, which keeps lines in order. A sink must therefore not call
    // PrintProcessLog or SetProcessLogSink, as the mutex is not recursive.
    log.sink(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

ProcessLogSink SetProcessLogSink(ProcessLogSink sink) {
  ProcessLog& log = TheProcessLog();
  std::lock_guard lock(log.mu);
  // The swap leaves the previous sink in the parameter, which is returned, so a test can put it
  // back afterwards.
  std::swap(log.sink, sink);
  return sink;
}

}  // namespace quarnel
