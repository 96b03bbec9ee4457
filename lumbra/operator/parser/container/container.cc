/*
 * Turns container runtime log lines into entries with a timestamp, a body and a stream attribute,
 * and on request adds Kubernetes resource fields taken from the file path. Docker lines are JSON
 * and go to the outputs once mapped. CRI lines are split at spaces, mapped and handed to an
 * internal recombine operator that joins partial lines. Its output goes to an internal emitter,
 * whose callback brings the entries back to ConsumeEntries and on to the real outputs. Build wires
 * this loop, the first CRI entry starts it, and Stop ends it in the direction of flow.
 */
#include "lumbra/operator/parser/container/container.h"

#include <simdjson.h>

#include <algorithm>

#include "internal/base/kept.h"
#include "internal/coreinternal/timeutils/timeutils.h"
#include "lumbra/entry/json.h"
#include "lumbra/internal/metadata/metadata.h"
#include "lumbra/lumbraerrors/errors.h"
#include "lumbra/operator/helper/emitter.h"
#include "lumbra/operator/transformer/recombine/recombine.h"

namespace quarnel::parser::container {

namespace {

// Go-style layouts, written as the reference time. The final Z here is a plain letter and carries
// no zone, while Z07:00 in the CRI layout accepts either Z or an offset such as +02:00.
constexpr std::string_view kDockerTimeLayout = "2006-01-02T15:04:05.999Z";
constexpr std::string_view kCRITimeLayout = "2006-01-02T15:04:05.999999999Z07:00";
constexpr std::string_view kLogPathAttribute = "log.file.path";

bool Digit(char c) { return c >= '0' && c <= '9'; }

// Cuts at the first space: (before, after, found).
bool Cut(std::string_view s, std::string_view* before, std::string_view* after) {
  // s is a copy of the caller's view, so after may point at the very view that was passed in, as
  // ParseCRI does with rest. Without a space both outputs are left as they were.
  size_t sp = s.find(' ');
  if (sp == std::string_view::npos) return false;
  *before = s.substr(0, sp);
  *after = s.substr(sp + 1);
  return true;
}

// Converts the DOM tree recursively. The switch has established the type before each value_unsafe
// call, which does no check of its own.
entry::Value FromJSON(simdjson::dom::element el) {
  using T = simdjson::dom::element_type;
  switch (el.type()) {
    case T::OBJECT: {
      entry::Map m;
      simdjson::dom::object obj = el.get_object().value_unsafe();
      m.Reserve(obj.size());
      for (auto field : obj) m.Put(field.key, FromJSON(field.value));
      return m;
    }
    case T::ARRAY: {
      entry::List l;
      simdjson::dom::array arr = el.get_array().value_unsafe();
      for (auto item : arr) l.push_back(FromJSON(item));
      return l;
    }
    case T::STRING: return std::string_view(el.get_string().value_unsafe());
    case T::INT64: return el.get_int64().value_unsafe();
    // simdjson reports UINT64 only for integers too large for int64. They become doubles and may
    // lose their low digits: 18446744073709551615 turns into 18446744073709551616.
    case T::UINT64: return static_cast<double>(el.get_uint64().value_unsafe());
    case T::DOUBLE: return el.get_double().value_unsafe();
    case T::BOOL: return el.get_bool().value_unsafe();
    case T::NULL_VALUE: return entry::Value();
  }
  return entry::Value();
}

Result<entry::Value> ParseDocker(const entry::Value& v) {
  const std::string* text = v.AsString();
  if (text == nullptr) return Errorf("type '{}' cannot be parsed as docker container logs", v.TypeName());
  // One parser per thread lets its buffers be reused without a lock.
  thread_local Kept<simdjson::dom::parser> kept;
  auto parser = kept.Take();
  simdjson::dom::element doc;
  if (auto err = parser->parse(text->data(), text->size()).get(doc)) return Error::New(simdjson::error_message(err));
  // Valid JSON isn't enough: the later steps look up named fields, so an array or a bare value at
  // the top level is refused.
  if (doc.type() != simdjson::dom::element_type::OBJECT) {
    return Errorf("cannot unmarshal {} into a map",
                  doc.type() == simdjson::dom::element_type::ARRAY ? "array" : "value");
  }
  // doc points into memory owned by the parser, so it is converted while the parser is still held.
  return FromJSON(doc);
}

// Splits "<time> <stream> <tag> <text>" at the first three spaces, so spaces inside the text
// survive: "T stdout F a b" gives the log "a b". The containerd flag adds the timestamp check and
// selects the error wording; the fields are the same for both formats.
Result<entry::Value> ParseCRI(const entry::Value& v, bool containerd) {
  const std::string* text = v.AsString();
  if (text == nullptr) {
    return containerd ? Errorf("type '{}' cannot be parsed as containerd logs", v.TypeName())
                      : Errorf("type '{}' cannot be parsed as cri-o container logs", v.TypeName());
  }
  const Error fail = Error::New(containerd ? "could not parse containerd fields" : "could not parse CRIO fields");
  std::string_view ts, rest, stream, tag, log;
  if (!Cut(*text, &ts, &rest)) return fail;
  if (containerd && !IsContainerdTimestamp(ts)) return fail;
  if (!Cut(rest, &stream, &rest) || (stream != "stdout" && stream != "stderr")) return fail;
  // A line may end right after its tag, as an empty log line does. The log is then an empty
  // string, not a missing field, which HandleTimeAndAttributeMappings would reject.
  if (!Cut(rest, &tag, &log)) {
    tag = rest;
    log = {};
  }
  entry::Map m;
  m.Reserve(4);
  m.Put("time", ts);
  m.Put("stream", stream);
  m.Put("logtag", tag);
  m.Put("log", log);
  return entry::Value(std::move(m));
}

// The underscore separates the parts of the pod directory name, so one left inside a part means
// there were too many: "a_b_pod_uid" yields the namespace "a_b" and is refused.
bool ValidPodOrNamespace(std::string_view s) { return !s.empty() && s.find('_') == std::string_view::npos; }

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

size_t LastSeparator(std::string_view s) {
  // Counts from size down to 1 and reads at i - 1, so the unsigned index never wraps and an empty
  // view gives npos.
  for (size_t i = s.size(); i > 0; --i) {
    if (IsSeparator(s[i - 1])) return i - 1;
  }
  return std::string_view::npos;
}

// The path up to its ".log" (plain or rotated "<.log>.YYYYMMDD-HHMMSS").
std::optional<std::string_view> StripLogSuffix(std::string_view path) {
  size_t at = path.rfind(".log");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view after = path.substr(at + 4);
  if (after.empty()) return path.substr(0, at);
  // A rotated suffix is a dot, eight digits, a dash and six digits, 16 characters with the dash at
  // index 9, as in ".20240131-120000". Digits aren't checked as a date. Other endings, such as
  // ".log.gz", are refused.
  if (after.size() != 16 || after[0] != '.' || after[9] != '-') return std::nullopt;
  for (size_t i = 1; i < 16; ++i) {
    if (i != 9 && !Digit(after[i])) return std::nullopt;
  }
  return path.substr(0, at);
}

}  // namespace

// Checks the shape of the ending, not the date: some text followed by Z or by an offset like
// +02:00. A nonsense date passes here and fails later, when the time is parsed.
bool IsContainerdTimestamp(std::string_view ts) {
  if (ts.empty()) return false;
  std::string_view body;
  if (ts.back() == 'Z') {
    body = ts.substr(0, ts.size() - 1);
  } else {
    size_t n = ts.size();
    // The offset takes six characters and at least one must stand before it. The check also keeps
    // the n - 6 below from wrapping around.
    if (n < 7) return false;
    char sign = ts[n - 6];
    if ((sign != '+' && sign != '-') || ts[n - 3] != ':' || !Digit(ts[n - 5]) || !Digit(ts[n - 4]) ||
        !Digit(ts[n - 2]) || !Digit(ts[n - 1])) {
      return false;
    }
    body = ts.substr(0, n - 6);
  }
  return !body.empty() && body.find(' ') == std::string_view::npos && body.find('Z') == std::string_view::npos;
}

// A leading brace means docker; otherwise the second word must be stdout or stderr with a space
// behind it. A timestamp ending in Z or a numeric offset then gives containerd and any other gives
// crio. Both take the same route afterwards.
Result<std::string_view> DetectFormat(const entry::Value* value) {
  if (value == nullptr) return Error::New("entry cannot be parsed as container logs");
  const std::string* text = value->AsString();
  if (text == nullptr) return Errorf("type '{}' cannot be parsed as container logs", value->TypeName());
  if (!text->empty() && (*text)[0] == '{') return kDockerFormat;
  std::string_view ts, rest, stream, tail;
  if (!Cut(*text, &ts, &rest)) return Error::New("could not split timestamp from log to detect format");
  if (Cut(rest, &stream, &tail) && (stream == "stdout" || stream == "stderr")) {
    return IsContainerdTimestamp(ts) ? kContainerdFormat : kCrioFormat;
  }
  return Error::New("could not split stream from log to detect format");
}

// Peels names off the end of the path. "/var/log/pods/ns_web-0_49cc/app/2.log" gives restart count
// "2", container "app", and from the directory "ns_web-0_49cc" the uid "49cc", pod "web-0" and
// namespace "ns". The restart count stays text. Two adjacent separators leave an empty name and
// fail.
Result<entry::Map> ParseLogPath(std::string_view path) {
  const Error fail = Error::New("failed to detect a valid log path");
  auto stem = StripLogSuffix(path);
  if (!stem) return fail;
  size_t s1 = LastSeparator(*stem);
  if (s1 == std::string_view::npos) return fail;
  std::string_view restart = stem->substr(s1 + 1);
  if (restart.empty() || !std::all_of(restart.begin(), restart.end(), Digit)) return fail;
  std::string_view upto = stem->substr(0, s1);
  size_t s2 = LastSeparator(upto);
  if (s2 == std::string_view::npos) return fail;
  std::string_view container = upto.substr(s2 + 1);
  if (container.empty() || container.find_first_of("._") != std::string_view::npos) return fail;
  std::string_view pod_upto = upto.substr(0, s2);
  size_t s3 = LastSeparator(pod_upto);
  // The pod directory must itself have a parent, so the relative path "ns_pod_1a/app/0.log" is
  // refused.
  if (s3 == std::string_view::npos) return fail;
  std::string_view pod_dir = pod_upto.substr(s3 + 1);
  if (pod_dir.empty()) return fail;
  size_t u1 = pod_dir.rfind('_');
  if (u1 == std::string_view::npos) return fail;
  std::string_view uid = pod_dir.substr(u1 + 1);
  // Allows lower-case hex digits and dashes; the length isn't checked.
  if (uid.empty() || uid.find_first_not_of("0123456789abcdef-") != std::string_view::npos) return fail;
  std::string_view ns_pod = pod_dir.substr(0, u1);
  size_t u2 = ns_pod.rfind('_');
  if (u2 == std::string_view::npos) return fail;
  std::string_view ns = ns_pod.substr(0, u2);
  std::string_view pod = ns_pod.substr(u2 + 1);
  if (!ValidPodOrNamespace(ns) || !ValidPodOrNamespace(pod)) return fail;
  entry::Map m;
  m.Reserve(5);
  m.Put("k8s.namespace.name", ns);
  m.Put("k8s.pod.name", pod);
  m.Put("k8s.pod.uid", uid);
  m.Put("k8s.container.name", container);
  m.Put("k8s.container.restart_count", restart);
  return m;
}

std::optional<entry::Map> PathCache::Get(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  // Moves the item to the front, marking it as most recently used. splice relinks the node without
  // invalidating iterators, so those stored in index_ stay valid.
  items_.splice(items_.begin(), items_, it->second);
  // Returns a copy, so the caller can change or move from it after the lock is gone.
  return it->second->second;
}

void PathCache::Add(const std::string& key, entry::Map value) {
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  // Two threads can miss on the same path and both parse it. The second Add lands here and updates
  // the item, so the list never holds a key twice.
  if (it != index_.end()) {
    it->second->second = std::move(value);
    items_.splice(items_.begin(), items_, it->second);
    return;
  }
  items_.emplace_front(key, std::move(value));
  index_[key] = items_.begin();
  if (items_.size() > capacity_) {
    // The index entry goes first, because its key is read from the list item that pop_back
    // destroys. With capacity 2, adding a and b, getting a and then adding c evicts b.
    index_.erase(items_.back().first);
    items_.pop_back();
  }
}

size_t PathCache::Size() {
  std::lock_guard lock(mu_);
  return items_.size();
}

Config NewConfigWithID(std::string id) {
  Config c;
  c.parser = helper::NewParserConfig(std::move(id), "container");
  return c;
}

Result<operators::OperatorPtr> Config::Build(const component::TelemetrySettings& settings) const {
  auto op = std::make_shared<Parser>();
  if (Error err = op->Init(parser, settings)) return err;
  // An empty format is valid and means that it is detected for each entry.
  if (!format.empty() && format != kDockerFormat && format != kCrioFormat && format != kContainerdFormat) {
    return lumbraerrors::NewError("operator config has an invalid `format` field.",
                                  "ensure that the `format` field is set to one of `docker`, `crio`, `containerd`.",
                                  {"format", format});
  }
  // ExtractMetadataFromPath uses the cache without a null check; it runs only when this same flag
  // is set.
  if (add_metadata_from_filepath) op->cache_ = std::make_unique<PathCache>(kPathCacheSize);
  // The parser owns the emitter and the emitter holds this callback, so a shared pointer here
  // would form a cycle and neither would be freed. Once the parser is gone, the callback does
  // nothing and reports success.
  std::weak_ptr<Parser> weak = op;
  helper::ConsumerFunc consume = [weak](const Context& ctx, std::vector<entry::EntryPtr> entries) {
    // An input that reads its records again learns, through the emitter,
    // whether the outputs took what the parser joined of them.
    if (auto p = weak.lock()) return p->ConsumeEntries(ctx, std::move(entries));
    return Error();
  };
  if (lumbra::metadata::SynchronousLogEmitterGate().IsEnabled()) {
    op->emitter_ = std::make_shared<helper::SynchronousLogEmitter>(settings, consume);
  } else {
    op->emitter_ = std::make_shared<helper::BatchingLogEmitter>(settings, consume);
  }

  transformer::recombine::Config rc;
  rc.transformer = helper::NewTransformerConfig(std::string(kRecombineInternalID), "recombine");
  rc.transformer.on_error = helper::kSendOnError;
  // The CRI tag F marks the last or only piece of a line, and P a piece with more to follow.
  rc.is_last_entry = "attributes.logtag == 'F'";
  rc.combine_field = entry::NewBodyField();
  // The runtime split the line at an arbitrary place, so the pieces are joined with nothing in
  // between.
  rc.combine_with = "";
  // Pieces are grouped by file path, which keeps lines from different containers apart when their
  // entries are interleaved.
  rc.source_identifier = entry::NewAttributeField({std::string(kLogPathAttribute)});
  rc.overwrite_with = "oldest";
  rc.force_flush_period = std::chrono::seconds(5);
  rc.max_sources = 1000;
  rc.max_batch_size = 0;
  rc.max_unmatched_batch_size = 0;
  rc.max_log_size = max_log_size;
  auto built = rc.Build(settings);
  if (!built.ok()) {
    return Errorf("failed to create internal recombine config: {}",
                  Errorf("failed to resolve internal recombine config: {}", built.error()));
  }
  op->recombine_ = std::move(built).value();
  // The emitter is the one output of the recombine operator; joined entries get from it to the
  // parser's own outputs through the callback above.
  op->recombine_->SetOutputIDs({op->emitter_->ID()});
  if (op->recombine_->SetOutputs({op->emitter_})) {
    return Errorf("failed to create internal recombine config: {}",
                  Error::New("failed to set outputs of internal recombine"));
  }
  op->format_ = format;
  op->add_metadata_from_filepath_ = add_metadata_from_filepath;
  return operators::OperatorPtr(op);
}

Parser::~Parser() = default;

// Called before CRI entries are handled, so a parser that sees only docker lines never starts
// these two. A failure is logged and not retried, because call_once counts a normal return as
// done.
void Parser::StartInternalOnce() {
  std::call_once(start_once_, [this] {
    // The emitter comes first, since the recombine operator writes to it.
    if (Error err = emitter_->Start(nullptr)) {
      Logger().Error("unable to start the internal LogEmitter", {ErrorField(err)});
      return;
    }
    if (Error err = recombine_->Start(nullptr)) {
      Logger().Error("unable to start the internal recombine operator", {ErrorField(err)});
      return;
    }
    recombine_started_.store(true);
  });
}

Error Parser::Stop() {
  // Nothing to stop if no CRI entry ever started the internal operators.
  if (!recombine_started_.load()) return {};
  std::vector<Error> errs;
  // The reverse of the start order: whatever the recombine operator still passes on while stopping
  // finds a running emitter.
  if (Error err = recombine_->Stop()) errs.push_back(Errorf("unable to stop the internal recombine operator: {}", err));
  if (Error err = emitter_->Stop()) errs.push_back(Errorf("unable to stop the internal LogEmitter: {}", err));
  return Join(errs);
}

Error Parser::ConsumeEntries(const Context& ctx, std::vector<entry::EntryPtr> entries) {
  Error err = WriteBatch(ctx, std::move(entries));
  // The one error handed back to the emitter, so that an input can learn its records weren't
  // taken. Others are logged here and go no further.
  if (Is(err, lumbraerrors::ErrNotTaken())) return lumbraerrors::ErrNotTaken();
  if (err) Logger().Error("failed to write batch of entries", {ErrorField(err)});
  return {};
}

Error Parser::ExtractMetadataFromPath(entry::Entry& e) {
  entry::Map* attrs = e.Attributes();
  const entry::Value* pv = attrs != nullptr ? attrs->Find(kLogPathAttribute) : nullptr;
  if (pv == nullptr) {
    return Errorf(
        "operator '{}' has 'add_metadata_from_filepath' enabled, but the log record attribute '{}' is missing. "
        "Perhaps enable the 'include_file_path' option?",
        ID(), kLogPathAttribute);
  }
  const std::string* path = pv->AsString();
  if (path == nullptr) return Errorf("type '{}' cannot be parsed as log path field", pv->TypeName());
  std::optional<entry::Map> meta = cache_->Get(*path);
  if (!meta) {
    auto parsed = ParseLogPath(*path);
    if (!parsed.ok()) return parsed.error();
    // Stores a copy, so this has to come before the move below. Paths that fail to parse aren't
    // stored and are parsed again for the next entry.
    cache_->Add(*path, parsed.value());
    meta = std::move(parsed).value();
  }
  entry::Map& res = e.EnsureResource();
  // Moving the values out is fine because meta is this call's own copy, not the cached map.
  for (auto& [k, v] : *meta) res.Put(k, std::move(v));
  return {};
}

// Turns the parsed attributes into the final shape: time becomes the timestamp, log the body and
// stream log.iostream. Steps aren't undone, so an entry that fails on a missing stream has already
// lost its time and log attributes, and a policy that sends on error sends it like that.
Error Parser::HandleTimeAndAttributeMappings(entry::Entry& e, bool docker) {
  entry::Map* attrs = e.Attributes();
  entry::Value* tv = attrs != nullptr ? attrs->Find("time") : nullptr;
  if (tv == nullptr) {
    std::string shown;
    (void)entry::AppendJSON(shown, e, {.escape_html = false});
    return Errorf("failed to get the time from {}", shown);
  }
  const std::string* ttext = tv->AsString();
  if (ttext == nullptr) return Errorf("failed to parse time: type {} cannot be parsed as a time", tv->TypeName());
  auto t = timeutils::ParseReftime(docker ? kDockerTimeLayout : kCRITimeLayout, *ttext,
                                   docker ? timeutils::UTC() : timeutils::Local());
  if (!t.ok()) return Errorf("failed to parse time: {}", t.error());
  e.timestamp = entry::TimePoint(std::chrono::nanoseconds(t->UnixNano()));
  // Removed only after parsing, because ttext points into this attribute.
  attrs->Remove("time");

  entry::Value log;
  if (!attrs->Remove("log", &log)) return Errorf("move: field {} does not exist", "attributes.log");
  e.body = std::move(log);
  entry::Value stream;
  if (!attrs->Remove("stream", &stream)) return Errorf("move: field {} does not exist", "attributes.stream");
  attrs->Put("log.iostream", std::move(stream));

  // Runs last, so an entry whose path can't be parsed still has its body and timestamp in place.
  if (add_metadata_from_filepath_) return ExtractMetadataFromPath(e);
  return {};
}

Error Parser::Process(const Context& ctx, entry::EntryPtr e) {
  auto skip = Skip(ctx, *e);
  if (!skip.ok()) return HandleEntryError(ctx, std::move(e), skip.error());
  // Skipped entries go to the outputs unchanged, without detection or parsing.
  if (skip.value()) return Write(ctx, std::move(e));

  std::string_view format = format_;
  if (format.empty()) {
    auto detected = DetectFormat(parse_from_.Get(*e));
    if (!detected.ok()) {
      return HandleEntryError(ctx, std::move(e),
                              Errorf("failed to detect a valid container log format: {}", detected.error()));
    }
    format = detected.value();
  }
  if (format == kDockerFormat) {
    Error err = ProcessWithCallback(ctx, std::move(e), ParseDocker,
                                    [this](entry::Entry& x) { return HandleTimeAndAttributeMappings(x, true); });
    if (err) return Errorf("failed to process the docker log: {}", err);
    return {};
  }

  const bool containerd = format == kContainerdFormat;
  // Has to come before the entry reaches the recombine operator below.
  StartInternalOnce();
  helper::WriteFunc write = [this](const Context& c, entry::EntryPtr x) { return Write(c, std::move(x)); };
  // ParseWith gets the write function for entries the error policy sends on despite a failure, so
  // after an error the entry isn't touched here again.
  Error err = ParseWith(
      ctx, e, [containerd](const entry::Value& v) { return ParseCRI(v, containerd); }, write);
  if (err) {
    if (Is(err, helper::ErrEntryHandledQuietly())) return {};
    return Errorf("failed to parse {} log: {}", containerd ? "containerd" : "crio", err);
  }
  if (Error merr = HandleTimeAndAttributeMappings(*e, false)) {
    Error f = Errorf("failed to handle attribute mappings: {}", merr);
    // The send policies write the entry straight to the outputs, past the recombine operator; the
    // others return it to the pool. The quiet variant of each returns no error, while the plain
    // one reports f.
    if (on_error_ == helper::kSendOnError || on_error_ == helper::kSendOnErrorQuiet) {
      if (Error werr = Write(ctx, std::move(e))) return Errorf("failed to send entry after error: {}", werr);
      return on_error_ == helper::kSendOnError ? f : Error();
    }
    entry::Put(std::move(e));
    return on_error_ == helper::kDropOnErrorQuiet ? Error() : f;
  }
  if (Error rerr = recombine_->Process(ctx, std::move(e))) return Errorf("failed to recombine the crio log: {}", rerr);
  return {};
}

// Sorts the batch into two lists and passes each on in one call. Docker entries, skipped ones and
// those sent on despite an error go to direct, and mapped CRI entries to cri.
Error Parser::ProcessBatch(const Context& ctx, std::vector<entry::EntryPtr> entries) {
  std::vector<entry::EntryPtr> direct;
  std::vector<entry::EntryPtr> cri;
  std::vector<Error> errs;
  // Collects instead of writing, so a failed entry keeps its place among the direct ones. It
  // refers to a local list and must not outlive this call.
  helper::WriteFunc to_direct = [&direct](const Context&, entry::EntryPtr x) -> Error {
    direct.push_back(std::move(x));
    return {};
  };
  for (auto& e : entries) {
    auto skip = Skip(ctx, *e);
    if (!skip.ok()) {
      errs.push_back(HandleEntryErrorWithWrite(ctx, std::move(e), skip.error(), to_direct));
      continue;
    }
    if (skip.value()) {
      direct.push_back(std::move(e));
      continue;
    }
    std::string_view format = format_;
    if (format.empty()) {
      auto detected = DetectFormat(parse_from_.Get(*e));
      if (!detected.ok()) {
        errs.push_back(HandleEntryErrorWithWrite(
            ctx, std::move(e), Errorf("failed to detect a valid container log format: {}", detected.error()),
            to_direct));
        continue;
      }
      format = detected.value();
    }
    const bool docker = format == kDockerFormat;
    const bool containerd = format == kContainerdFormat;
    if (!docker) StartInternalOnce();
    helper::ParseFunc parse = docker ? helper::ParseFunc(ParseDocker)
                                     : helper::ParseFunc(
                                           [containerd](const entry::Value& v) { return ParseCRI(v, containerd); });
    if (Error err = ParseWith(ctx, e, parse, to_direct)) {
      if (!Is(err, helper::ErrEntryHandledQuietly())) {
        errs.push_back(docker ? Errorf("failed to process the docker log: {}", err)
                              : Errorf("failed to parse {} log: {}", containerd ? "containerd" : "crio", err));
      }
      // The entry has been dealt with by ParseWith; falling through would queue it a second time.
      continue;
    }
    if (Error merr = HandleTimeAndAttributeMappings(*e, docker)) {
      errs.push_back(HandleEntryErrorWithWrite(ctx, std::move(e), merr, to_direct));
      continue;
    }
    (docker ? direct : cri).push_back(std::move(e));
  }
  // CRI entries go first, whatever their place in the batch: for docker A, CRI B and docker C, the
  // recombine operator gets B and then A and C are written together. Order holds within each list,
  // not between them.
  if (!cri.empty()) {
    if (Error err = recombine_->ProcessBatch(ctx, std::move(cri))) {
      errs.push_back(Errorf("failed to recombine cri logs: {}", err));
    }
  }
  if (!direct.empty()) errs.push_back(WriteBatch(ctx, std::move(direct)));
  return Join(errs, kErrorListSeparator);
}

// The entry of an `operators` list the configuration reference shows; its
// test decodes and builds it.
constexpr std::string_view kExample = R"(type: container
format: containerd
add_metadata_from_filepath: false
)";

// The constructor makes a fresh Config per call, with "container" as its id.
void Register() {
  operators::Register(
      "container", [] { return std::make_unique<Config>(NewConfigWithID("container")); }, kExample);
}

}  // namespace quarnel::parser::container
