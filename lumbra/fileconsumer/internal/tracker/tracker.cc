/*
 * Carries files through their life across polls: open readers pass from current_ to previous_, are
 * then closed into records in known_[0], and those age through known_[1] and known_[2] into the
 * archive. EndConsume moves the readers on and EndPoll ages the records. Files without a match
 * wait in two parallel vectors until LookupArchive hands them over.
 */
#include "lumbra/fileconsumer/internal/tracker/tracker.h"

namespace quarnel::fileconsumer::tracker {

Tracker::Tracker(const Context& ctx, const component::TelemetrySettings& settings, size_t max_batch_files,
                 int polls_to_archive, operators::Persister* persister)
    : logger_(settings.logger.With({{"tracker", "fileTracker"}})),
      current_(max_batch_files),
      previous_(max_batch_files),
      known_{fileset::Fileset<reader::Metadata>(max_batch_files), fileset::Fileset<reader::Metadata>(max_batch_files),
             fileset::Fileset<reader::Metadata>(max_batch_files)} {
  archive_ = archive::New(ctx, logger_.Named("archive"), polls_to_archive, persister);
}

// The first file with a given fingerprint wins. Both vectors grow together, so index i in one
// belongs to index i in the other.
void Tracker::AddUnmatched(reader::File file, fingerprint::FingerprintPtr fp) {
  for (const auto& other : unmatched_fps_) {
    if (other->Equal(*fp)) {
      logger_.Debug("Skipping duplicate file", {{"path", file.Name()}});
      return;  // the file closes here
    }
  }
  unmatched_files_.push_back(std::move(file));
  unmatched_fps_.push_back(std::move(fp));
}

// Pops until the set gives an error, keeping each closed reader's record as the newest generation.
int Tracker::ClosePreviousFiles() {
  int n = 0;
  for (;;) {
    auto r = previous_.Pop();
    if (!r.ok()) break;
    known_[0].Add((*r)->Close());
    ++n;
  }
  return n;
}

// The order matters: previous_ must be emptied before the swap, or its open readers would land in
// current_ and mix with the next batch.
int Tracker::EndConsume() {
  int n = ClosePreviousFiles();
  std::swap(current_, previous_);  // the emptied previous set is the new current one
  previous_.Reindex();
  unmatched_files_.clear();
  unmatched_fps_.clear();
  return n;
}

// Only readers in previous_ may keep held positions, and only if keep is set; closed records
// always let go of theirs.
void Tracker::SettleHeld(bool keep) {
  for (auto& r : current_.Get()) r->SettleHeld(false);
  for (auto& r : previous_.Get()) r->SettleHeld(keep);
  for (auto& gen : known_) {
    for (auto& m : gen.Get()) {
      if (m && m->held_positions) m->held_positions->LetGo();
    }
  }
}

// Generations {A, B, C} become {empty, A, B}, with C archived. A record added to known_[0] thus
// reaches the archive on the third call, unless it is taken out or renewed before.
void Tracker::EndPoll(const Context& ctx) {
  // A file unseen for three polls is not read again from what operators
  // hold of it: they write it on, and the archive keeps the position past it.
  for (auto& m : known_[2].Get()) {
    if (m && m->held_positions) m->held_positions->LetGo();
  }
  archive_->WriteFiles(ctx, known_[2]);
  known_[2].Reset();
  // The emptied set moves down to index 0 through the two swaps; swapping in the other order would
  // leave it at index 1.
  std::swap(known_[2], known_[1]);
  std::swap(known_[1], known_[0]);
}

// Searches the newest generation first, so a more recent record wins over an older one.
MetadataPtr Tracker::GetClosedFile(const fingerprint::FingerprintPtr& fp) {
  for (auto& gen : known_) {
    if (auto m = gen.MatchStartsWith(fp)) return m;
  }
  return nullptr;
}

// The pointers are borrowed from the sets and hold only while those keep their records and
// readers. Readers still in current_ are left out.
std::vector<const reader::Metadata*> Tracker::GetMetadata() const {
  std::vector<const reader::Metadata*> out;
  for (const auto& gen : known_) {
    for (const auto& m : gen.Get()) out.push_back(m.get());
  }
  for (const auto& r : previous_.Get()) {
    if (const reader::Metadata* m = const_cast<reader::Reader&>(*r).GetMetadata()) out.push_back(m);
  }
  return out;
}

void Tracker::LoadMetadata(std::vector<MetadataPtr> records) {
  for (auto& m : records) known_[0].Add(std::move(m));
}

ArchiveLookup Tracker::LookupArchive(const Context& ctx) {
  ArchiveLookup out;
  // The lookup needs the fingerprints, so it runs before they are moved out.
  out.archived = archive_->FindFiles(ctx, unmatched_fps_);
  out.files = std::move(unmatched_files_);
  out.fingerprints = std::move(unmatched_fps_);
  unmatched_files_.clear();
  unmatched_fps_.clear();
  return out;
}

// Finds a file by path and modification time alone, without a fingerprint. A match on an open
// reader closes it and sets closed_reader; a match on a closed record leaves it false.
bool Tracker::TryReuseByPathMtime(const std::string& path, std::chrono::system_clock::time_point mtime,
                                  bool* closed_reader) {
  *closed_reader = false;
  if (path.empty()) return false;
  auto& prev = previous_.Get();
  for (size_t i = 0; i < prev.size(); ++i) {
    reader::Metadata* m = prev[i] ? prev[i]->GetMetadata() : nullptr;
    if (m == nullptr || m->last_observed_path != path || m->last_observed_mtime != mtime) continue;
    ReaderPtr r = previous_.RemoveAt(i);
    known_[0].Add(r->Close());
    *closed_reader = true;
    return true;
  }
  for (size_t g = 0; g < known_.size(); ++g) {
    auto& list = known_[g].Get();
    for (size_t i = 0; i < list.size(); ++i) {
      const reader::Metadata* m = list[i].get();
      if (m == nullptr || m->last_observed_path != path || m->last_observed_mtime != mtime) continue;
      // Back in known_[0] the record starts ageing afresh; one already there stays put. Returning
      // at once matters, as the removal changes the list being walked.
      if (g > 0) known_[0].Add(known_[g].RemoveAt(i));
      return true;
    }
  }
  return false;
}

}  // namespace quarnel::fileconsumer::tracker
