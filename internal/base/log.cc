#include "internal/base/log.h"

#include <fmt/chrono.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <functional>

namespace quarnel {

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
  }
  return "info";
}

bool ParseLevel(std::string_view text, Level* out) {
  std::string t(text);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  for (Level l : {Level::Debug, Level::Info, Level::Warn, Level::Error}) {
    if (t == LevelName(l)) {
      *out = l;
      return true;
    }
  }
  return false;
}

namespace {

std::string FormatTime(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::time_point_cast<std::chrono::milliseconds>(t);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03d}Z", fmt::gmtime(std::chrono::system_clock::to_time_t(t)),
                     static_cast<int>(ms.time_since_epoch().count() % 1000));
}

}  // namespace

std::string EncodeEntry(Encoding enc, const Entry& e, const Fields& fields) {
  std::string out;
  if (enc == Encoding::Json) {
    Plain::Map m;
    // Fields first so the fixed keys win on collision.
    for (const Field& f : fields) m[f.key] = f.value;
    m["level"] = std::string(LevelName(e.level));
    m["ts"] = FormatTime(e.time);
    m["msg"] = e.message;
    if (!e.logger_name.empty()) m["logger"] = e.logger_name;
    AppendJson(out, Plain(std::move(m)));
  } else {
    out += FormatTime(e.time);
    out += '\t';
    out += LevelName(e.level);
    out += '\t';
    if (!e.logger_name.empty()) {
      out += e.logger_name;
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
  }
  out += '\n';
  return out;
}

void StreamCore::Write(const Entry& e, const Fields& fields) {
  std::string line = EncodeEntry(enc_, e, fields);
  std::lock_guard lock(mu_);
  std::fwrite(line.data(), 1, line.size(), out_);
}

void StreamCore::Sync() {
  std::lock_guard lock(mu_);
  std::fflush(out_);
}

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
    : inner_(std::move(inner)), tick_(tick), initial_(initial), thereafter_(thereafter), counters_(4096) {}

void SamplingCore::Write(const Entry& e, const Fields& fields) {
  size_t h = std::hash<std::string_view>{}(e.message) ^ (static_cast<size_t>(e.level) + 3) * 0x9E3779B97F4A7C15ULL;
  int64_t tick = tick_.count() > 0 ? e.time.time_since_epoch() / tick_ : 0;
  bool pass;
  {
    std::lock_guard lock(mu_);
    Counter& c = counters_[h % counters_.size()];
    if (c.tick != tick) {
      c.tick = tick;
      c.count = 0;
    }
    int64_t n = ++c.count;
    pass = n <= initial_ || (thereafter_ > 0 && (n - initial_) % thereafter_ == 0);
  }
  if (pass) inner_->Write(e, fields);
}

bool TeeCore::Enabled(Level l) const {
  return std::any_of(cores_.begin(), cores_.end(), [l](const auto& c) { return c->Enabled(l); });
}

void TeeCore::Write(const Entry& e, const Fields& fields) {
  for (auto& c : cores_) {
    if (c->Enabled(e.level)) c->Write(e, fields);
  }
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
}  // namespace

Logger::Logger() {
  static const std::shared_ptr<Core> nop = std::make_shared<NopCore>();
  core_ = nop;
}

Logger::Logger(std::shared_ptr<Core> core, std::string name, Fields fields)
    : core_(std::move(core)), name_(std::move(name)), fields_(std::move(fields)) {}

Logger Logger::Console(Level min, std::FILE* out) {
  return Logger(std::make_shared<StreamCore>(Encoding::Console, min, out));
}

Logger Logger::Json(Level min, std::FILE* out) {
  return Logger(std::make_shared<StreamCore>(Encoding::Json, min, out));
}

Logger Logger::With(Fields fields) const {
  Fields all = fields_;
  all.insert(all.end(), std::make_move_iterator(fields.begin()), std::make_move_iterator(fields.end()));
  return Logger(core_, name_, std::move(all));
}

Logger Logger::Named(std::string_view name) const {
  std::string n = name_.empty() ? std::string(name) : name_ + "." + std::string(name);
  return Logger(core_, std::move(n), fields_);
}

Logger Logger::WithCore(std::shared_ptr<Core> core) const { return Logger(std::move(core), name_, fields_); }

void Logger::Log(Level l, std::string_view msg, std::initializer_list<Field> fields) const {
  if (!core_->Enabled(l)) return;
  Entry e{l, std::chrono::system_clock::now(), name_, std::string(msg)};
  if (fields.size() == 0) {
    core_->Write(e, fields_);
    return;
  }
  Fields all = fields_;
  all.insert(all.end(), fields.begin(), fields.end());
  core_->Write(e, all);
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
  if (line.back() != '\n') line += '\n';
  ProcessLog& log = TheProcessLog();
  std::lock_guard lock(log.mu);
  if (log.sink) {
    log.sink(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

ProcessLogSink SetProcessLogSink(ProcessLogSink sink) {
  ProcessLog& log = TheProcessLog();
  std::lock_guard lock(log.mu);
  std::swap(log.sink, sink);
  return sink;
}

}  // namespace quarnel
