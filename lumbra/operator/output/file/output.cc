/*
 * Formats entries as text and appends them to one file. A template is parsed once at build time
 * into a flat list of literal and field parts, and running it walks that list for each entry;
 * without a template an entry becomes a line of JSON. Build checks the configuration but opens
 * nothing, Start opens the file, and Process needs that to have happened. Formatting runs outside
 * the mutex, which guards the stream while entries are written or the file is closed.
 */
#include "lumbra/operator/output/file/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lumbra/entry/json.h"
#include "lumbra/entry/timefmt.h"

namespace quarnel::file {

namespace {

constexpr std::string_view kFields[] = {"Body",         "Attributes", "Resource", "Timestamp", "ObservedTimestamp",
                                        "SeverityText", "Severity",   "ScopeName"};

// Strings are printed raw, without quotes; other values are printed as JSON. The JSON goes to its
// own buffer first, so a failed conversion leaves no half-written text in front of "<invalid>".
void AppendValue(std::string& out, const entry::Value& v) {
  if (const std::string* s = v.AsString()) {
    out += *s;
    return;
  }
  std::string json;
  if (entry::AppendJSON(json, v, {.escape_html = false})) {
    out += "<invalid>";
    return;
  }
  out += json;
}

}  // namespace

// Alternates between the text before "{{" and the action up to "}}". For example "x{{.Body.a}}!"
// gives the literal "x", the field Body with key "a", and the literal "!". Errors name the line on
// which the action starts.
Result<Template> Template::Parse(std::string_view name, std::string_view text) {
  Template t;
  t.name_ = std::string(name);
  int line = 1;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find("{{", pos);
    std::string_view literal = text.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
    if (!literal.empty()) t.parts_.push_back({.literal = std::string(literal), .field = {}, .keys = {}, .line = line});
    for (char c : literal) line += c == '\n';
    if (open == std::string_view::npos) break;
    size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) return Errorf("template: {}:{}: unclosed action", name, line);
    std::string_view action = text.substr(open + 2, close - open - 2);
    while (!action.empty() && action.front() == ' ') action.remove_prefix(1);
    while (!action.empty() && action.back() == ' ') action.remove_suffix(1);
    if (action.empty() || action.front() != '.') {
      return Errorf("template: {}:{}: unsupported action {}", name, line, Quote(action));
    }
    Part p{.literal = {}, .field = {}, .keys = {}, .line = line};
    size_t start = 1;
    // The bound includes action.size() so that a trailing dot is caught: for ".Body." the last
    // round starts at 6, finds an empty segment and fails. A lone "." fails in the same way in the
    // first round.
    while (start <= action.size()) {
      size_t dot = action.find('.', start);
      std::string_view seg = action.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      if (seg.empty()) return Errorf("template: {}:{}: unsupported action {}", name, line, Quote(action));
      if (p.field.empty()) {
        p.field = std::string(seg);
      } else {
        p.keys.emplace_back(seg);
      }
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    // Unknown names are refused here because Execute has no branch for them: it would treat
    // whatever is left over as Resource.
    if (std::find(std::begin(kFields), std::end(kFields), p.field) == std::end(kFields)) {
      return Errorf("template: {}:{}: can't evaluate field {} in type entry.Entry", name, line, p.field);
    }
    t.parts_.push_back(std::move(p));
    for (char c : action) line += c == '\n';
    pos = close + 2;
  }
  return t;
}

// Appends to out as it goes, so after an error out holds the parts printed before the failing one.
// Process drops that text.
Error Template::Execute(std::string& out, const entry::Entry& e) const {
  for (const Part& p : parts_) {
    if (p.field.empty()) {
      out += p.literal;
      continue;
    }
    if (p.field == "Timestamp" || p.field == "ObservedTimestamp") {
      out += entry::FormatRFC3339Nano({p.field == "Timestamp" ? e.timestamp : e.observed_timestamp, 0});
      continue;
    }
    if (p.field == "SeverityText") {
      out += e.severity_text;
      continue;
    }
    if (p.field == "Severity") {
      out += entry::String(e.severity);
      continue;
    }
    if (p.field == "ScopeName") {
      out += e.scope_name;
      continue;
    }
    // Walks the keys down through nested maps. A missing key or a null on the way ends the walk
    // and prints "<no value>", whereas a key applied to something that is neither null nor a map
    // is an error, such as {{.Body.msg}} on a string body.
    const entry::Value* v = p.field == "Body" ? &e.body : p.field == "Attributes" ? &e.attributes : &e.resource;
    for (const std::string& key : p.keys) {
      if (v->IsNull()) break;
      const entry::Map* m = v->AsMap();
      if (m == nullptr) {
        return Errorf("template: {}:{}: can't evaluate field {} in type {}", name_, p.line, key, v->TypeName());
      }
      v = m->Find(key);
      if (v == nullptr) break;
    }
    if (v == nullptr || v->IsNull()) {
      out += "<no value>";
    } else {
      AppendValue(out, *v);
    }
  }
  return {};
}

Result<operators::OperatorPtr> Config::Build(const component::TelemetrySettings& settings) const {
  auto op = std::make_shared<Output>();
  if (Error err = op->Init(output, settings)) return err;
  // The template is checked before the path, so a configuration with both wrong reports the
  // template error.
  if (!format.empty()) {
    auto t = Template::Parse("file", format);
    if (!t.ok()) return t.error();
    op->tmpl_ = std::move(t).value();
  }
  if (path.empty()) return Error::New("must provide a path to output to");
  op->path_ = path;
  return operators::OperatorPtr(op);
}

Output::~Output() {
  if (file_ != nullptr) std::fclose(file_);
}

Error Output::Start(operators::Persister*) {
  // O_APPEND puts each write at the current end of the file, even if another process has added to
  // it meanwhile. The mode applies only when the file is created.
  int fd = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("open {}: {}", path_, std::strerror(errno));
  file_ = ::fdopen(fd, "a+");
  if (file_ == nullptr) {
    // close may overwrite errno, so the reason fdopen failed is saved first. The descriptor still
    // belongs to this function at that point; after a successful fdopen the stream owns it.
    int saved = errno;
    ::close(fd);
    return Errorf("open {}: {}", path_, std::strerror(saved));
  }
  return {};
}

Error Output::Stop() {
  std::lock_guard lock(mu_);
  if (file_ != nullptr) {
    if (std::fclose(file_) != 0)
      Logger().Error("close", {ErrorField(Errorf("close {}: {}", path_, std::strerror(errno)))});
    // Reset even when fclose failed, since the stream must not be used after that call either. It
    // also lets a second Stop and the destructor skip the close, and makes a later Process report
    // that the output is not started.
    file_ = nullptr;
  }
  return {};
}

Error Output::Process(const Context&, entry::EntryPtr e) {
  std::string out;
  Error err;
  if (tmpl_) {
    err = tmpl_->Execute(out, *e);
  } else {
    err = entry::AppendJSON(out, *e, {.escape_html = false});
    // Only JSON gets a newline of its own; a template has to contain one if records are to stand
    // on separate lines.
    out.push_back('\n');
  }
  {
    std::lock_guard lock(mu_);
    if (!err) {
      if (file_ == nullptr) {
        err = Error::New("file output is not started");
      } else if (std::fwrite(out.data(), 1, out.size(), file_) != out.size() || std::fflush(file_) != 0) {
        err = Errorf("write {}: {}", path_, std::strerror(errno));
      }
    }
  }
  // Reached on success and on failure alike, because the entry is owned here and goes back to the
  // pool either way.
  entry::Put(std::move(e));
  return err;
}

Error Output::ProcessBatch(const Context& ctx, std::vector<entry::EntryPtr> entries) {
  std::vector<Error> errs;
  // Goes on after a failure, so one entry that can't be formatted doesn't hold back those behind
  // it.
  for (auto& e : entries) errs.push_back(Process(ctx, std::move(e)));
  return Join(errs, kErrorListSeparator);
}

// The entry of an `operators` list the configuration reference shows; its
// test decodes and builds it.
constexpr std::string_view kExample = R"(type: file_output
path: /var/log/agent-copy.jsonl
)";

void Register() {
  operators::Register(
      "file_output", [] { return std::make_unique<Config>(); }, kExample);
}

}  // namespace quarnel::file
