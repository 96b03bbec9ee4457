#include "lumbra/fileconsumer/manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/base/thread.h"
#include "lumbra/fileconsumer/config.h"
#include "lumbra/fileconsumer/internal/checkpoint/checkpoint.h"

namespace quarnel::fileconsumer {

namespace {

using Clock = std::chrono::system_clock;

Clock::time_point MtimeOf(const struct stat& st) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                       std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

std::string JoinPaths(const std::vector<std::string>& paths) {
  std::string out = "[";
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out += ", ";
    out += paths[i];
  }
  return out + "]";
}

void Stamp(reader::Reader& r, const std::string& path, std::optional<Clock::time_point> mtime) {
  reader::Metadata* m = r.GetMetadata();
  if (m == nullptr) return;
  m->last_observed_path = path;
  if (mtime) {
    m->last_observed_mtime = *mtime;
    return;
  }
  struct stat st {};
  if (r.GetFile().IsOpen() && fstat(r.GetFile().fd(), &st) == 0) m->last_observed_mtime = MtimeOf(st);
}

}  // namespace

Manager::~Manager() { Stop(); }

Error Manager::Start(operators::Persister* persister) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel_ = cancel;
  unreadable_.clear();
  tracker_ = std::make_unique<tracker::Tracker>(ctx, set_, max_batch_files_, polls_to_archive_, persister);
  persister_ = persister;
  // Positions held past a call are worth saving only where the next start
  // of the program finds them.
  reader_factory_.hold_positions = persister_ != nullptr && persister_->Lasting();
  if (persister_ != nullptr) {
    auto [records, err] = checkpoint::LoadKey(ctx, *persister_, checkpoint::kKnownFilesKey, set_.logger);
    if (err) {
      cancel_();
      cancel_ = nullptr;
      return Errorf("read known files from database: {}", err);
    }
    if (!records.empty()) {
      set_.logger.Info("Resuming from previously known offset(s). 'start_at' setting is not applicable.");
      reader_factory_.from_beginning = true;
      tracker_->LoadMetadata(std::move(records));
    }
  }
  poller_ = std::thread([this, ctx = ctx] {
    NameThisThread("file-poller");
    auto next = std::chrono::steady_clock::now() + poll_interval_;
    for (;;) {
      if (!ctx.Sleep(next - std::chrono::steady_clock::now())) return;
      Poll(ctx);
      // At most one pending tick: a long poll is followed at once by the
      // next, further ticks are dropped.
      auto now = std::chrono::steady_clock::now();
      next += poll_interval_;
      if (next < now) next = now;
      const auto resume = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(resume_at_.load()));
      if (next < resume) next = resume;
    }
  });
  return {};
}

void Manager::Stop() {
  if (cancel_) {
    cancel_();
    cancel_ = nullptr;
  }
  if (poller_.joinable()) poller_.join();
  if (tracker_) {
    // The records that operators after the input still hold (a pending
    // multiline event) of a file the next start reads again are kept: the
    // saved position stays before them and the operators drop them. Those
    // of the other files (gone, moved, truncated) are written on as they
    // stand, and the position passes them; so are all when the save fails.
    tracker_->SettleHeld(reader_factory_.hold_positions);
    int closed = tracker_->ClosePreviousFiles();
    telemetry_builder_->fileconsumer_open_files->Add(-closed);
    if (!SaveKnown(Context::Background())) tracker_->SettleHeld(false);
    tracker_.reset();
  }
}

void Manager::PauseFor(std::chrono::nanoseconds wait) {
  const int64_t until = (std::chrono::steady_clock::now() + wait).time_since_epoch().count();
  int64_t at = resume_at_.load();
  while (at < until && !resume_at_.compare_exchange_weak(at, until)) {
  }
}

bool Manager::SaveKnown(const Context& ctx) {
  if (persister_ == nullptr) return true;
  if (Error err = checkpoint::SaveKey(ctx, *persister_, tracker_->GetMetadata(), checkpoint::kKnownFilesKey)) {
    set_.logger.Error("save offsets", {ErrorField(err)});
    return false;
  }
  return true;
}

void Manager::Poll(const Context& ctx) {
  auto [paths, err] = file_matcher_->MatchFiles();
  if (err) set_.logger.Debug("finding files", {ErrorField(err)});
  set_.logger.Debug("matched files", {{"paths", JoinPaths(paths)}});
  WarnUnmatchedPatterns(paths);
  int64_t batches = 0;
  size_t at = 0;
  while (paths.size() - at > max_batch_files_) {
    std::vector<std::string> group(paths.begin() + static_cast<ptrdiff_t>(at),
                                   paths.begin() + static_cast<ptrdiff_t>(at + max_batch_files_));
    at += max_batch_files_;
    Consume(ctx, std::move(group));
    if (max_batches_ > 0 && ++batches >= max_batches_) return;
  }
  Consume(ctx, std::vector<std::string>(paths.begin() + static_cast<ptrdiff_t>(at), paths.end()));
  reader_factory_.from_beginning = true;
  SaveKnown(ctx);
  tracker_->EndPoll(ctx);
}

void Manager::WarnUnmatchedPatterns(const std::vector<std::string>& paths) {
  // Checked at the first poll only: a pattern is warned about once.
  for (const std::string& pattern : unchecked_patterns_) {
    bool matched = false;
    for (const std::string& p : paths) matched = matched || matcher::GlobMatch(pattern, p);
    // Files left out by exclude or ordering still count as a match.
    if (!matched) matched = !matcher::FindFiles({pattern}, {}).first.empty();
    if (matched) continue;
    set_.logger.Warn("No file matches the include pattern; it is looked for again at every poll",
                     {{"pattern", pattern}});
  }
  unchecked_patterns_.clear();
}

void Manager::ReadAll(const Context& ctx, const std::vector<reader::Reader*>& readers, const std::vector<bool>& last) {
  std::vector<std::jthread> tasks;
  tasks.reserve(readers.size());
  for (size_t i = 0; i < readers.size(); ++i) {
    reader::Reader* r = readers[i];
    const bool is_last = i < last.size() && last[i];
    auto read = [this, r, is_last, &ctx] {
      telemetry_builder_->fileconsumer_reading_files->Add(1);
      r->ReadToEnd(ctx, is_last);
      telemetry_builder_->fileconsumer_reading_files->Add(-1);
    };
    // A file no task can be started for is read here, after the others
    // were started.
    Result<std::jthread> t = StartThread("file-reader", read);
    if (t.ok()) {
      tasks.push_back(std::move(t.value()));
    } else {
      read();
    }
  }
  for (auto& t : tasks) t.join();
}

void Manager::Consume(const Context& ctx, std::vector<std::string> paths) {
  set_.logger.Debug("Consuming files", {{"paths", JoinPaths(paths)}});
  MakeReaders(ctx, paths);
  ReadLostFiles(ctx);
  std::vector<reader::Reader*> current;
  for (auto& r : tracker_->CurrentPollFiles()) current.push_back(r.get());
  ReadAll(ctx, current);
  int closed = tracker_->EndConsume();
  telemetry_builder_->fileconsumer_open_files->Add(-closed);
}

void Manager::MakeReaders(const Context& ctx, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    std::optional<Clock::time_point> mtime;
    if (skip_unmodified_files_) {
      struct stat st {};
      if (stat(path.c_str(), &st) == 0) {
        mtime = MtimeOf(st);
        bool closed = false;
        if (tracker_->TryReuseByPathMtime(path, *mtime, &closed)) {
          if (closed) telemetry_builder_->fileconsumer_open_files->Add(-1);
          continue;
        }
      }
    }
    auto made = MakeFingerprint(path);
    if (!made) continue;
    auto& [file, fp] = *made;
    if (reader::ReaderPtr dup = tracker_->GetCurrentFile(fp)) {
      set_.logger.Debug("Skipping duplicate file", {{"path", file.Name()}});
      tracker_->Add(std::move(dup));
      if (Error e = file.Close()) set_.logger.Debug("problem closing file", {ErrorField(e)});
      continue;
    }
    bool unmatched = false;
    auto r = NewReader(ctx, file, fp, &unmatched);
    if (!r.ok()) {
      set_.logger.Error("Failed to create reader", {ErrorField(r.error())});
      (void)file.Close();
      continue;
    }
    if (unmatched) {
      tracker_->AddUnmatched(std::move(file), fp);
      continue;
    }
    if (skip_unmodified_files_) Stamp(**r, path, mtime);
    tracker_->Add(std::move(r).value());
  }
  HandleUnmatchedFiles(ctx);
}

std::optional<std::pair<reader::File, fingerprint::FingerprintPtr>> Manager::MakeFingerprint(const std::string& path) {
  std::string cleaned = std::filesystem::path(path).lexically_normal().string();
  int fd = ::open(cleaned.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    Error err = Errorf("open {}: {}", path, std::strerror(e));
    if (e == EACCES || e == EPERM) {
      if (unreadable_.count(path) == 0) {
        if (unreadable_.size() < kMaxUnreadable) unreadable_.insert(path);
        set_.logger.Error("Failed to open file - unreadable",
                          {ErrorField(err), {"original_path", path}, {"normalized_path", cleaned}});
      }
    } else {
      set_.logger.Error("Failed to open file",
                        {ErrorField(err), {"original_path", path}, {"normalized_path", cleaned}});
    }
    return std::nullopt;
  }
  reader::File file(fd, cleaned);
  if (unreadable_.erase(path) > 0) set_.logger.Info("Previously unreadable file is now readable", {{"path", path}});
  auto fp = reader_factory_.NewFingerprint(file);
  if (!fp.ok() || (*fp)->Len() == 0) {
    if (Error e = file.Close()) set_.logger.Debug("problem closing file", {ErrorField(e)});
    return std::nullopt;
  }
  return std::make_pair(std::move(file), std::move(fp).value());
}

void Manager::CheckTruncation(reader::Metadata& m, const reader::File& file) {
  auto size = file.Size();
  if (!size.ok() || *size >= m.offset) return;
  // What operators hold of the file from before the truncation is gone from
  // it: they write it on as it stands.
  if (m.held_positions) m.held_positions->LetGo();
  Fields fields{
      {"path", file.Name()}, {"stored_offset", std::to_string(m.offset)}, {"current_file_size", std::to_string(*size)}};
  if (on_truncate_ == kOnTruncateReadWholeFile) {
    set_.logger.With(fields).Debug("Stored offset exceeds current file size. Resetting offset to 0");
    m.offset = 0;
  } else if (on_truncate_ == kOnTruncateReadNew) {
    fields.push_back({"new_offset", std::to_string(*size)});
    set_.logger.With(fields).Debug("Stored offset exceeds current file size. Storing new offset");
    m.offset = *size;
  } else {
    set_.logger.With(fields).Debug("Stored offset exceeds current file size. Keeping original offset");
  }
}

Result<reader::ReaderPtr> Manager::NewReader(const Context& ctx, reader::File& file,
                                             const fingerprint::FingerprintPtr& fp, bool* unmatched) {
  *unmatched = false;
  if (reader::ReaderPtr old = tracker_->GetOpenFile(fp)) {
    if (old->GetFileName() != file.Name()) {
      const char* msg = old->Validate() ? "File has been rotated(moved)" : "File has been rotated(truncated)";
      set_.logger.Debug(msg, {{"original_path", old->GetFileName()}, {"rotated_path", file.Name()}});
    }
    // A file truncated below the record's offset lost the record held back
    // after it: the copy the last pass kept is handed on. When the file
    // found now is a copy the truncation left under another name and holds
    // those bytes (perhaps more of them: the last pass may have seen a line
    // half written), the record is read from there instead, once, to the
    // copy's end.
    const bool truncated = old->HoldsTruncated();
    const bool held_in_file = truncated && old->GetFileName() != file.Name() && old->HeldIn(file);
    if (truncated && !held_in_file) old->HandOnHeld(ctx);
    reader::MetadataPtr m = old->Close();
    if (held_in_file) {
      m->held.clear();
      m->read_copy_to_end = true;
    }
    CheckTruncation(*m, file);
    auto r = reader_factory_.NewReaderFromMetadata(file, m);
    if (!r.ok()) telemetry_builder_->fileconsumer_open_files->Add(-1);
    return r;
  }
  if (reader::MetadataPtr m = tracker_->GetClosedFile(fp)) {
    CheckTruncation(*m, file);
    auto r = reader_factory_.NewReaderFromMetadata(file, m);
    if (!r.ok()) return r.error();
    telemetry_builder_->fileconsumer_open_files->Add(1);
    return r;
  }
  *unmatched = true;
  return reader::ReaderPtr();
}

void Manager::HandleUnmatchedFiles(const Context& ctx) {
  tracker::ArchiveLookup found = tracker_->LookupArchive(ctx);
  for (size_t i = 0; i < found.files.size(); ++i) {
    reader::File& file = found.files[i];
    std::string name = file.Name();
    Result<reader::ReaderPtr> r = reader::ReaderPtr();
    if (found.archived[i]) {
      CheckTruncation(*found.archived[i], file);
      r = reader_factory_.NewReaderFromMetadata(file, found.archived[i]);
      set_.logger.Info("File found in archive. Started watching file again", {{"path", name}});
    } else {
      set_.logger.Info("Started watching file", {{"path", name}});
      r = reader_factory_.NewReader(file, found.fingerprints[i]);
    }
    if (!r.ok()) {
      set_.logger.Error("Failed to create reader", {ErrorField(r.error())});
      (void)file.Close();
      continue;
    }
    if (skip_unmodified_files_) Stamp(**r, name, std::nullopt);
    telemetry_builder_->fileconsumer_open_files->Add(1);
    tracker_->Add(std::move(r).value());
  }
}

void Manager::ReadLostFiles(const Context& ctx) {
  if (reader_factory_.delete_at_eof) return;
  std::vector<reader::Reader*> lost;
  std::vector<bool> last;
  auto& current = tracker_->CurrentPollFiles();
  for (auto& old : tracker_->PreviousPollFiles()) {
    bool settled = false;
    for (auto& cur : current) {
      const auto& cfp = cur->GetFingerprint();
      const auto& ofp = old->GetFingerprint();
      if (cfp && ofp && cfp->StartsWith(*ofp)) {
        settled = true;
        break;
      }
      if (cur->NameEquals(*old)) {
        if (!old->Validate()) {
          set_.logger.Debug("File has been rotated(truncated)", {{"path", old->GetFileName()}});
          // What the truncation took out of the file after the last
          // record read (the last multiline event) is handed on from the
          // copy the last pass kept.
          old->HandOnHeld(ctx);
          settled = true;
          break;
        }
        set_.logger.Debug("File has been rotated(moved)", {{"path", old->GetFileName()}});
      }
    }
    if (!settled) {
      set_.logger.Debug("Reading lost file", {{"path", old->GetFileName()}});
      lost.push_back(old.get());
      // A file moved away or deleted gets no more data: the record it holds
      // back (the last multiline event) is handed on now, since its reader
      // is closed after this group. A file merely left out of this group
      // keeps it for the next pass.
      last.push_back(old->Retired());
    }
  }
  ReadAll(ctx, lost, last);
}

}  // namespace quarnel::fileconsumer
