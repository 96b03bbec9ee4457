/*
 * Stores the metadata of files from past polls in a ring of slots in the persister, so that a file
 * seen again can be matched to its earlier state. WriteFiles fills the slot at index_ and moves
 * on; FindFiles walks back from the newest slot. New picks up the ring after the last slot
 * written, or returns an archive that does nothing. Storage errors are logged, not returned.
 * index_ has no lock, so calls must not overlap.
 */
#include "lumbra/fileconsumer/internal/archive/archive.h"

#include <charconv>

namespace quarnel::fileconsumer::archive {

namespace {

class NopArchive final : public Archive {
 public:
  std::vector<reader::MetadataPtr> FindFiles(const Context&,
                                             const std::vector<fingerprint::FingerprintPtr>& fps) override {
    // One null per fingerprint, so callers can index the result as with the storing variant.
    std::vector<reader::MetadataPtr> out(fps.size());
    return out;
  }
  void WriteFiles(const Context&, fileset::Fileset<reader::Metadata>&) override {}
};

std::string SlotKey(int slot) { return std::string(checkpoint::kKnownFilesKey) + std::to_string(slot); }

// The pointers are borrowed from the set and hold only while it keeps its records.
std::vector<const reader::Metadata*> View(const fileset::Fileset<reader::Metadata>& set) {
  std::vector<const reader::Metadata*> out;
  out.reserve(set.Len());
  for (const auto& m : set.Get()) out.push_back(m.get());
  return out;
}

class StorageArchive final : public Archive {
 public:
  StorageArchive(Logger logger, int polls, operators::Persister* p, int next)
      : logger_(std::move(logger)), polls_(polls), persister_(p), index_(next) {}

  std::vector<reader::MetadataPtr> FindFiles(const Context& ctx,
                                             const std::vector<fingerprint::FingerprintPtr>& fps) override {
    std::vector<reader::MetadataPtr> out(fps.size());
    size_t found_total = 0;
    int slot = index_;
    for (int n = 0; n < polls_; ++n) {
      // Adding polls_ keeps the index from going negative. With polls_ 3 and index_ 1 the order is
      // 0, 2, 1, from the newest slot to the one that is overwritten next.
      slot = (slot - 1 + polls_) % polls_;
      auto [records, err] = checkpoint::LoadKey(ctx, *persister_, SlotKey(slot), logger_);
      if (err) {
        logger_.Error("failed to read archive", {ErrorField(err)});
        // An unreadable slot is passed over and the older ones are still searched.
        continue;
      }
      fileset::Fileset<reader::Metadata> set(records.size());
      for (auto& r : records) set.Add(std::move(r));
      bool found = false;
      for (size_t i = 0; i < fps.size(); ++i) {
        // A match from a newer slot stands; older slots don't replace it.
        if (out[i]) continue;
        if (auto m = set.MatchStartsWith(fps[i])) {
          out[i] = std::move(m);
          found = true;
          ++found_total;
        }
      }
      if (found) {
        // Only a slot that gave a match is written back. If that fails, the match is still
        // returned.
        if (Error e = checkpoint::SaveKey(ctx, *persister_, View(set), SlotKey(slot))) {
          logger_.Error("failed to write archive", {ErrorField(e)});
        }
        if (found_total == fps.size()) break;
      }
    }
    return out;
  }

  void WriteFiles(const Context& ctx, fileset::Fileset<reader::Metadata>& generation) override {
    std::vector<operators::Operation> ops;
    // The index goes along with the slot's own save and names the slot being written, not the next
    // one. With three slots, index_ 2 stores "2", and New later resumes at (2 + 1) % 3 = 0.
    ops.push_back({.key = std::string(kArchiveIndexKey),
                   .value = std::to_string(index_) + "\n",
                   .kind = operators::Operation::Kind::Set});
    if (Error e = checkpoint::SaveKey(ctx, *persister_, View(generation), SlotKey(index_), std::move(ops))) {
      logger_.Error("failed to write archive", {ErrorField(e)});
    }
    index_ = (index_ + 1) % polls_;
  }

 private:
  Logger logger_;
  int polls_;
  // Not owned; it must outlive the archive.
  operators::Persister* persister_;
  int index_;
};

}  // namespace

std::unique_ptr<Archive> New(const Context& ctx, const Logger& logger, int polls_to_archive,
                             operators::Persister* persister) {
  if (polls_to_archive <= 0 || persister == nullptr) {
    logger.Debug("archiving is disabled. enable pollsToArchive and storage settings to save offsets on disk.");
    return std::make_unique<NopArchive>();
  }
  int next = 0;
  auto got = persister->Get(ctx, kArchiveIndexKey);
  Error err;
  int64_t n = 0;
  if (!got.ok()) {
    err = got.error();
  } else {
    std::string_view text = *got;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    // The number must fill the whole text: "3x" parses as 3 but stops early and is refused. An
    // empty value is an error too, and the ring then starts at slot 0.
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
      err = Error::New(text.empty() ? "unexpected end of JSON input" : "invalid archive index");
    }
  }
  if (err) {
    logger.Error("failed to read archive index. Resetting it to 0", {ErrorField(err)});
  } else if (n >= 0 && n < polls_to_archive) {
    next = static_cast<int>((n + 1) % polls_to_archive);
  } else {
    // Reached when, for example, 5 was stored and polls_to_archive is now 3; next stays 0.
    logger.Warn("archiveIndex is out of bounds, likely due to change in pollsToArchive. Resetting it to 0");
  }
  return std::make_unique<StorageArchive>(logger, polls_to_archive, persister, next);
}

}  // namespace quarnel::fileconsumer::archive
