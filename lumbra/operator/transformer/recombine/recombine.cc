/*
 * Gathers entries into one pending group per source and writes each group on as a single entry.
 * Process and ProcessBatch both hand entries to HandleLocked, which evaluates the match
 * expression, picks the source key and drives AddToBatch and FlushSource; the write path passed
 * down decides whether a finished group goes straight on or into the output of the current batch.
 * The groups and the pool of reusable records are guarded by mu_, shared with the thread that
 * flushes old groups. The timer state has its own timer_mu_; where both are held, mu_ is taken
 * first.
 */
#include "lumbra/operator/transformer/recombine/recombine.h"

#include "internal/base/thread.h"

namespace quarnel::transformer::recombine {

Result<operators::OperatorPtr> Config::Build(const component::TelemetrySettings& settings) const {
  auto op = std::make_shared<Transformer>();
  if (Error err = op->Init(transformer, settings)) return Errorf("failed to build transformer config: {}", err);
  if (!is_first_entry.empty() && !is_last_entry.empty()) {
    return Error::New("only one of is_first_entry and is_last_entry can be set");
  }
  if (is_first_entry.empty() && is_last_entry.empty()) {
    return Error::New("one of is_first_entry and is_last_entry must be set");
  }
  op->match_first_line_ = !is_first_entry.empty();
  auto prog = helper::ExprCompileBool(op->match_first_line_ ? is_first_entry : is_last_entry);
  if (!prog.ok()) {
    return Errorf("failed to compile {}: {}", op->match_first_line_ ? "is_first_entry" : "is_last_entry", prog.error());
  }
  if (combine_field.IsEmpty()) return Error::New("missing required argument 'combine_field'");
  // An empty value acts like "oldest"; other unknown words are rejected.
  if (overwrite_with == "newest") {
    op->overwrite_with_newest_ = true;
  } else if (!overwrite_with.empty() && overwrite_with != "oldest") {
    return Errorf("invalid value '{}' for parameter 'overwrite_with'", overwrite_with);
  }
  // The timer needs a positive period (and so does a fifth of it).
  if (force_flush_period <= std::chrono::nanoseconds(0)) {
    return Error::New("'force_flush_period' must be positive");
  }
  if (max_batch_size == 0 && max_log_size.bytes == 0) {
    op->Logger().Warn(
        "Both 'max_batch_size' and 'max_log_size' are set to 0. This will allow unlimited batching with no size "
        "constraints, which may lead to excessive memory usage.");
  }
  op->prog_ = std::move(prog).value();
  op->max_batch_size_ = max_batch_size;
  op->max_unmatched_batch_size_ = max_unmatched_batch_size;
  op->max_sources_ = max_sources;
  op->max_log_size_ = max_log_size.bytes;
  op->combine_field_ = combine_field;
  op->combine_with_ = combine_with;
  // A field configured as empty falls back to the log.file.path attribute, the same as the
  // default.
  op->source_identifier_ = source_identifier.IsEmpty() ? entry::NewAttributeField({"log.file.path"})
                                                       : source_identifier;
  op->force_flush_timeout_ = force_flush_period;
  op->tick_period_ = force_flush_period;
  // The first tick comes a whole period after the build, not after Start; FlushLoop then shortens
  // the period to a fifth.
  op->next_tick_ = std::chrono::steady_clock::now() + force_flush_period;
  return operators::OperatorPtr(op);
}

// Ends the thread if Stop was not called, because destroying a joinable std::thread terminates the
// process. Groups still pending are not written here.
Transformer::~Transformer() {
  {
    std::lock_guard lock(timer_mu_);
    closed_ = true;
  }
  timer_cv_.notify_all();
  if (flusher_.joinable()) flusher_.join();
}

Error Transformer::Start(operators::Persister*) {
  std::lock_guard lock(timer_mu_);
  // A second Start keeps the running thread, and a Start after Stop launches none, since closed_
  // is never set back.
  if (!closed_ && !flusher_.joinable())
    flusher_ = std::thread([this] {
      NameThisThread("recombine");
      FlushLoop();
    });
  return {};
}

Error Transformer::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return {};
    stopped_ = true;
    // The groups whose input saved the position before them at its stop are
    // read again whole at the next start.
    std::vector<std::string> kept;
    // Names are collected first because DropSource erases from batch_map_, which would invalidate
    // the iterator of this loop.
    for (const auto& [source, batch] : batch_map_) {
      if (batch->hold && batch->hold->Kept()) kept.push_back(source);
    }
    for (const std::string& source : kept) DropSource(source);
    if (!kept.empty()) {
      Logger().Debug("Pending groups are read again at the next start",
                     {{"sources", static_cast<int64_t>(kept.size())}});
    }
    // The final writes share one deadline of a second, passed down through the context.
    auto [deadline_ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(1));
    FlushAllSources(deadline_ctx, DirectWrite());
    {
      std::lock_guard tlock(timer_mu_);
      closed_ = true;
    }
    timer_cv_.notify_all();
    cancel();
  }
  // Joined after mu_ is released: FlushLoop may be waiting for mu_, and joining while holding it
  // would deadlock.
  if (flusher_.joinable()) flusher_.join();
  return {};
}

size_t Transformer::PendingSources() {
  std::lock_guard lock(mu_);
  return batch_map_.size();
}

Transformer::WritePath Transformer::DirectWrite() {
  return [this](const Context& c, entry::EntryPtr x) { return Write(c, std::move(x)); };
}

void Transformer::FlushLoop() {
  std::unique_lock tlock(timer_mu_);
  while (true) {
    // The predicate checks the clock again, so a spurious wakeup does not start a flush early, and
    // a closing flag set during the last flush is seen without waiting.
    timer_cv_.wait_until(tlock, next_tick_,
                         [this] { return closed_ || std::chrono::steady_clock::now() >= next_tick_; });
    if (closed_) return;
    // Released before mu_ is taken, because Stop locks mu_ and then timer_mu_; the opposite order
    // here could deadlock.
    tlock.unlock();
    {
      std::lock_guard lock(mu_);
      // The age of a group is measured by the system clock, to compare with observed timestamps,
      // while the ticks run on the steady clock and ignore clock changes.
      entry::TimePoint now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
      std::vector<std::string> due;
      for (const auto& [source, batch] : batch_map_) {
        if (now - batch->first_observed >= force_flush_timeout_) due.push_back(source);
      }
      for (const std::string& source : due) {
        if (Error err = FlushSource(Context::Background(), source, DirectWrite())) {
          Logger().Error("there was error flushing combined logs", {ErrorField(err)});
        }
      }
      tlock.lock();
      // With a period of 5s the loop looks every 1s, so a group normally leaves between 5s and
      // about 6s after its first entry was observed. Below 5ns the division gives 0, and the whole
      // period is used instead.
      tick_period_ = force_flush_timeout_ / 5;
      if (tick_period_ <= std::chrono::nanoseconds(0)) tick_period_ = force_flush_timeout_;
      next_tick_ = std::chrono::steady_clock::now() + tick_period_;
    }
  }
}

Error Transformer::Process(const Context& ctx, entry::EntryPtr e) {
  auto skip = Skip(ctx, *e);
  if (!skip.ok()) return HandleEntryError(ctx, std::move(e), skip.error());
  // A skipped entry is written at once and can overtake entries of its source that are still
  // pending; it neither joins nor ends their group.
  if (skip.value()) return Write(ctx, std::move(e));
  std::lock_guard lock(mu_);
  return HandleLocked(ctx, std::move(e), DirectWrite(), false);
}

Error Transformer::ProcessBatch(const Context& ctx, std::vector<entry::EntryPtr> entries) {
  std::lock_guard lock(mu_);
  std::vector<entry::EntryPtr> out;
  // Collects instead of writing, so the whole call goes on in one WriteBatch. It never fails;
  // downstream errors show up just in the result of that write.
  WritePath append = [&out](const Context&, entry::EntryPtr x) -> Error {
    out.push_back(std::move(x));
    return {};
  };
  std::vector<Error> errs;
  for (auto& e : entries) {
    auto skip = Skip(ctx, *e);
    if (!skip.ok()) {
      errs.push_back(HandleEntryErrorWithWrite(ctx, std::move(e), skip.error(), append));
      continue;
    }
    if (skip.value()) {
      out.push_back(std::move(e));
      continue;
    }
    errs.push_back(HandleLocked(ctx, std::move(e), append, true));
  }
  // Still under mu_, so the timer thread cannot write a group in between. Nothing is written when
  // all entries are waiting in groups.
  if (!out.empty()) errs.push_back(WriteBatch(ctx, std::move(out)));
  return Join(errs, kErrorListSeparator);
}

Error Transformer::HandleLocked(const Context& ctx, entry::EntryPtr e, const WritePath& write, bool batch) {
  auto matched = helper::EvalBool(prog_, *e);
  // An entry whose expression fails goes through the error handling and never joins a group.
  if (!matched.ok()) return HandleEntryErrorWithWrite(ctx, std::move(e), matched.error(), write);

  std::string source;
  const entry::Value* sv = source_identifier_.Get(*e);
  const std::string* text = sv != nullptr ? sv->AsString() : nullptr;
  const entry::Bytes* bytes = sv != nullptr ? sv->If<entry::Bytes>() : nullptr;
  if (text != nullptr) {
    source = *text;
  } else if (bytes != nullptr) {
    source = bytes->data;
  } else {
    Logger().Warn("entry does not contain the source_identifier, so it may be pooled with other sources");
  }
  // Text that is present but empty also lands in the default group, without the warning above.
  if (source.empty()) source = kDefaultSourceIdentifier;

  if (!matched.value()) {
    AddToBatch(ctx, std::move(e), source, false, write);
    return {};
  }
  // A first entry closes the group before it and then opens its own, so the flush must come before
  // the add. In last-entry mode below the order is reversed, as the marker belongs to the group it
  // ends.
  if (match_first_line_) {
    Error err = FlushSource(ctx, source, write);
    if (err && !batch) {
      entry::Put(std::move(e));
      return err;
    }
    AddToBatch(ctx, std::move(e), source, true, write);
    return err;
  }
  AddToBatch(ctx, std::move(e), source, true, write);
  // If adding the entry already hit a limit and flushed the group, this finds nothing pending and
  // returns success.
  return FlushSource(ctx, source, write);
}

void Transformer::AddToBatch(const Context& ctx, entry::EntryPtr e, const std::string& source, bool matched,
                             const WritePath& write) {
  SourceBatch* batch = nullptr;
  auto it = batch_map_.find(source);
  // A group read again whole from where it began takes only entries read
  // again with it; with another, it is written on as it stands, unless the
  // input already kept its position (it is read again: it is dropped).
  if (it != batch_map_.end() && it->second->hold && !helper::ReadsAgain(ctx, *e, *it->second->hold)) {
    if (it->second->hold->Release()) {
      it->second->hold.reset();
    } else {
      DropSource(source);
      // DropSource erased the element, so the old iterator must not be used; the entry now starts
      // a fresh group.
      it = batch_map_.end();
    }
  }
  if (it != batch_map_.end()) {
    batch = it->second.get();
    batch->num_entries++;
    if (overwrite_with_newest_) {
      // Moving `e` into the base leaves it null; the code below uses that to tell whether the
      // entry became the carrier.
      entry::Put(std::move(batch->base));
      batch->base = std::move(e);
    }
  } else {
    // Checked before the insert: with max_sources 2, a third source flushes the two waiting groups
    // and then starts its own.
    if (static_cast<int64_t>(batch_map_.size()) >= max_sources_) {
      Logger().Error("Too many sources. Flushing all batched logs. Consider increasing max_sources parameter");
      FlushAllSources(ctx, write);
    }
    std::unique_ptr<SourceBatch> fresh;
    if (!batch_pool_.empty()) {
      fresh = std::move(batch_pool_.back());
      batch_pool_.pop_back();
    } else {
      fresh = std::make_unique<SourceBatch>();
    }
    // Stays the time of the first entry even when newer entries replace the base, so a steady
    // stream cannot postpone the forced flush. This and the hold must be read before `e` is moved
    // away.
    fresh->first_observed = e->observed_timestamp;
    fresh->hold = helper::HoldReadPosition(ctx, *e);
    fresh->base = std::move(e);
    fresh->num_entries = 1;
    fresh->recombined.clear();
    fresh->match_detected = false;
    batch = fresh.get();
    batch_map_[source] = std::move(fresh);
  }
  // Set before the text is looked at, so a marker entry without text still counts as a match.
  if (matched) batch->match_detected = true;

  // The entry whose text is read: the one just added, which is the base
  // unless it was dropped (oldest mode, not the first of the batch).
  entry::Entry& added = e ? *e : *batch->base;
  const entry::Value* cv = combine_field_.Get(added);
  const std::string* text = cv != nullptr ? cv->AsString() : nullptr;
  const entry::Bytes* bytes = cv != nullptr ? cv->If<entry::Bytes>() : nullptr;
  // Such an entry adds no text but has been counted in num_entries, and it stays the base if it is
  // the carrier.
  if (text == nullptr && bytes == nullptr) {
    Logger().Error("entry does not contain the combine_field");
    if (e) entry::Put(std::move(e));
    return;
  }
  // The separator depends on the text gathered so far, not on the entry count: with "\n", the
  // texts "" and "a" give "a", while "a" and "" give "a\n".
  if (!batch->recombined.empty()) batch->recombined += combine_with_;
  batch->recombined += text != nullptr ? *text : bytes->data;
  // Returned only now, because `text` and `bytes` point into the entry.
  if (e) entry::Put(std::move(e));

  const int64_t entries_limit = max_batch_size_ > 0 ? max_batch_size_ : kMaxBufferedEntries;
  const int64_t bytes_limit = max_log_size_ > 0 ? max_log_size_ : kMaxBufferedBytes;
  // Size must exceed its limit, while counts need only reach theirs. The entry that crosses the
  // size limit is part of the group, and nothing is cut.
  const bool full = static_cast<int64_t>(batch->recombined.size()) > bytes_limit ||
                    batch->num_entries >= entries_limit ||
                    (!batch->match_detected && max_unmatched_batch_size_ > 0 &&
                     batch->num_entries >= max_unmatched_batch_size_);
  if (full) {
    // Must stay the last step: a flush moves the record into the pool, so `batch` no longer
    // belongs to this source.
    if (Error err = FlushSource(ctx, source, write)) {
      Logger().Error("there was error flushing combined logs", {ErrorField(err)});
    }
  }
}

Error Transformer::FlushSource(const Context& ctx, const std::string& source, const WritePath& write) {
  auto it = batch_map_.find(source);
  if (it == batch_map_.end()) return {};
  SourceBatch& batch = *it->second;
  // Kept by the input's stop: the group is read again at the next start,
  // and Stop drops it.
  if (!helper::CarryHeld(ctx, batch.hold)) return {};
  // Sets a copy, so the record keeps its buffer for reuse. If this fails, the group stays pending,
  // as nothing has been moved out yet.
  if (Error err = combine_field_.Set(*batch.base, std::string(batch.recombined))) return err;
  entry::EntryPtr out = std::move(batch.base);
  batch.recombined.clear();
  // A record keeps its buffer for reuse, unless it grew large.
  if (batch.recombined.capacity() > (size_t{1} << 20)) batch.recombined = std::string();
  batch_pool_.push_back(std::move(it->second));
  // The group leaves the map before it is written, so a failed write does not leave it pending;
  // the error goes to the caller.
  batch_map_.erase(it);
  return write(ctx, std::move(out));
}

void Transformer::DropSource(const std::string& source) {
  auto it = batch_map_.find(source);
  if (it == batch_map_.end()) return;
  SourceBatch& batch = *it->second;
  entry::Put(std::move(batch.base));
  // Lets the pointer go without calling Release, unlike the path in AddToBatch that writes the
  // group on.
  batch.hold.reset();
  batch.recombined.clear();
  if (batch.recombined.capacity() > (size_t{1} << 20)) batch.recombined = std::string();
  batch_pool_.push_back(std::move(it->second));
  batch_map_.erase(it);
}

void Transformer::FlushAllSources(const Context& ctx, const WritePath& write) {
  std::vector<std::string> sources;
  sources.reserve(batch_map_.size());
  // The names are copied because FlushSource erases from the map. The map is unordered, so the
  // groups leave in no fixed order.
  for (const auto& [source, batch] : batch_map_) sources.push_back(source);
  std::vector<Error> errs;
  for (const std::string& source : sources) errs.push_back(FlushSource(ctx, source, write));
  if (Error err = Join(errs, kErrorListSeparator)) {
    // Errors are logged and not returned; one failing source does not keep the others from being
    // flushed.
    Logger().Error("there was error flushing combined logs", {ErrorField(err)});
  }
}

// The entry of an `operators` list the configuration reference shows; its
// test decodes and builds it.
constexpr std::string_view kExample = R"(type: recombine
combine_field: body
is_first_entry: 'body matches "^\\d{4}-\\d{2}-\\d{2}"'
)";

void Register() {
  operators::Register(
      "recombine", [] { return std::make_unique<Config>(); }, kExample);
}

}  // namespace quarnel::transformer::recombine
