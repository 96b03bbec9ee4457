/*
 * Turns header lines into file attributes by running each through a private pipeline of metadata
 * operators. Config::New checks the settings up front, including a trial pipeline build, and
 * Readers sharing that config then build and start their own pipelines. Reader::Process feeds a
 * matching line to the first operator, then waits on PipelineOutput, a one-entry slot guarded by a
 * mutex, for what comes out at the end. Lines are handled one at a time: the slot is emptied
 * before each, and the resulting attributes are merged into the caller's map.
 */
#include "lumbra/fileconsumer/internal/header/header.h"

namespace quarnel::fileconsumer::header {

namespace {

// Metadata operators keep no state across restarts.
class NopPersister final : public operators::Persister {
 public:
  Error Batch(const Context&, std::vector<operators::Operation>&) override { return {}; }
  Error Delete(const Context&, std::string_view) override { return {}; }
  Result<std::string> Get(const Context&, std::string_view) override { return std::string(); }
  Error Set(const Context&, std::string_view, std::string_view) override { return {}; }
};

std::string_view TrimLineBreaks(std::string_view s) {
  while (!s.empty() && (s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

Result<std::unique_ptr<lumbra::pipeline::DirectedPipeline>> BuildPipeline(
    const component::TelemetrySettings& settings, const std::vector<operators::Config>& ops,
    const std::shared_ptr<PipelineOutput>& output) {
  std::vector<operators::BuilderPtr> builders;
  builders.reserve(ops.size());
  for (const operators::Config& op : ops) {
    if (op.IsEmpty()) return Error::New("missing required field 'type'");
    builders.push_back(op.CloneBuilder());
  }
  lumbra::pipeline::Config pcfg{.default_output = output, .operators = std::move(builders)};
  return lumbra::pipeline::Build(pcfg, settings);
}

}  // namespace

const Error& ErrEndOfHeader() {
  static const Error err = Error::Sentinel("end of header");
  return err;
}

Result<ConfigPtr> Config::New(const component::TelemetrySettings& settings, const std::string& pattern,
                              const std::vector<operators::Config>& metadata_operators,
                              const std::optional<split::Encoding>& encoding) {
  if (metadata_operators.empty()) return Error::New("at least one operator must be specified for `metadata_operators`");
  if (!encoding) return Error::New("encoding must be specified");

  // This pipeline is never started and is discarded when New returns. It serves to surface build
  // errors early and to give the checks below real operators to inspect.
  auto probe = BuildPipeline(settings, metadata_operators, std::make_shared<PipelineOutput>(settings));
  if (!probe.ok()) return Errorf("failed to build pipelines: {}", probe.error());
  for (const operators::OperatorPtr& op : (*probe)->Operators()) {
    // The emitter is the pipeline's own default output, not a configured operator. It cannot pass
    // entries on, so the CanOutput check would refuse it.
    if (op->Type() == kEmitterType) continue;
    if (!op->CanProcess()) return Errorf("operator '{}' in `metadata_operators` cannot process entries", op->ID());
    if (!op->CanOutput()) return Errorf("operator '{}' in `metadata_operators` does not propagate entries", op->ID());
    if (op->Type() == "filter") return Error::New("operator of type filter is not allowed in `metadata_operators`");
  }

  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, opts);
  if (!re->ok()) return Errorf("failed to compile `pattern`: {}", Error::New(re->error()));

  auto newline = split::NewlineSplitFunc(*encoding, false);
  if (!newline.ok()) return Errorf("failed to create split func: {}", newline.error());

  std::shared_ptr<Config> cfg(new Config());
  cfg->regex_ = std::move(re);
  // Only the token is trimmed; advance still covers the line break. For "a=1\r\nrest" the token is
  // "a=1" and advance is 5, so reading resumes at "rest".
  cfg->split_func_ = [inner = std::move(newline).value()](std::string_view data, bool at_eof) {
    split::Answer a = inner(data, at_eof);
    if (a.token) a.token = TrimLineBreaks(*a.token);
    return a;
  };
  cfg->metadata_operators_ = metadata_operators;
  return ConfigPtr(std::move(cfg));
}

PipelineOutput::PipelineOutput(const component::TelemetrySettings& settings) {
  (void)Init(helper::NewOutputConfig(std::string(kEmitterType), std::string(kEmitterType)), settings);
}

Error PipelineOutput::Process(const Context&, entry::EntryPtr e) {
  std::lock_guard lock(mu_);
  if (slot_) return {};  // full: dropped
  slot_ = std::move(e);
  cv_.notify_all();
  return {};
}

Error PipelineOutput::ProcessBatch(const Context& ctx, std::vector<entry::EntryPtr> entries) {
  for (auto& e : entries) (void)Process(ctx, std::move(e));
  return {};
}

Result<entry::EntryPtr> PipelineOutput::WaitForEntry(const Context& ctx) {
  std::unique_lock lock(mu_);
  // The condition is the slot itself, not the signal: an operator chain that runs within the
  // Process call fills the slot before this wait begins, when the notification has already passed.
  if (!ctx.Wait(cv_, lock, [this] { return slot_ != nullptr; })) return Errorf("wait for entry: {}", ctx.Err());
  return std::move(slot_);
}

void PipelineOutput::Clear() {
  std::lock_guard lock(mu_);
  slot_.reset();
}

Result<std::unique_ptr<Reader>> Reader::New(const component::TelemetrySettings& settings, ConfigPtr cfg) {
  std::unique_ptr<Reader> r(new Reader());
  r->set_ = settings;
  r->output_ = std::make_shared<PipelineOutput>(settings);
  // The operators are read through cfg here, so cfg may be moved into the reader only after this
  // call.
  auto pipe = BuildPipeline(settings, cfg->MetadataOperators(), r->output_);
  if (!pipe.ok()) return Errorf("failed to build pipeline: {}", pipe.error());
  r->pipeline_ = std::move(pipe).value();
  r->cfg_ = std::move(cfg);
  NopPersister persister;
  if (Error err = r->pipeline_->Start(&persister)) {
    (void)r->pipeline_->Stop();
    // Returning the error destroys r, and its destructor calls Stop; the flag keeps the pipeline
    // from being stopped a second time.
    r->stopped_ = true;
    return Errorf("failed to start header pipeline: {}", err);
  }
  auto ops = r->pipeline_->Operators();
  r->first_ = ops.empty() ? nullptr : ops.front().get();
  return r;
}

Reader::~Reader() { (void)Stop(); }

Error Reader::Process(const Context& ctx, std::string_view line, entry::Map& attributes) {
  // The match may lie anywhere in the line, so a pattern meant for the line's start needs its own
  // ^. A line that does not match returns before the pipeline or the attributes are touched.
  if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), cfg_->Regex())) return ErrEndOfHeader();
  // If an earlier line timed out and its entry arrived afterwards, it would still fill the slot:
  // this line's entry would be dropped and the old one taken in its place.
  output_->Clear();
  entry::EntryPtr e = entry::New();
  e->body = entry::Value(line);
  // An operator error is only logged; whether the line fails is decided by whether an entry
  // reaches the output in time.
  if (Error err = first_->Process(ctx, std::move(e))) set_.logger.Error("process header entry", {ErrorField(err)});

  // An operator may drop the entry or hold it back; the wait is bounded so
  // one file's reading is never held up by such a line.
  auto [wait_ctx, cancel] = ctx.WithTimeout(cfg_->EntryWait());
  auto got = output_->WaitForEntry(wait_ctx);
  cancel();
  if (!got.ok()) return Errorf("wait for header entry: {}", got.error());
  if (const entry::Map* attrs = (*got)->Attributes()) {
    // A key that is already present takes the newer value: "format=v1" followed by "format=v2"
    // leaves v2.
    for (const auto& member : *attrs) attributes.Put(member.first, member.second);
  }
  entry::Put(std::move(got).value());
  return {};
}

Error Reader::Stop() {
  if (stopped_ || !pipeline_) return {};
  stopped_ = true;
  return pipeline_->Stop();
}

}  // namespace quarnel::fileconsumer::header
