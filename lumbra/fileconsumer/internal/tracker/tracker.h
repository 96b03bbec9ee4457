// Known-file tracking: the readers of the current and the previous group,
// three generations of records of closed files, the current group's
// unmatched files and the archive. Used only from the polling task.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "lumbra/fileconsumer/internal/archive/archive.h"
#include "lumbra/fileconsumer/internal/fileset/fileset.h"
#include "lumbra/fileconsumer/internal/reader/reader.h"

namespace quarnel::fileconsumer::tracker {

using reader::MetadataPtr;
using reader::ReaderPtr;

struct ArchiveLookup {
  std::vector<reader::File> files;
  std::vector<fingerprint::FingerprintPtr> fingerprints;
  std::vector<MetadataPtr> archived;  // per file: the archived record or null
};

class Tracker {
 public:
  Tracker(const Context& ctx, const component::TelemetrySettings& settings, size_t max_batch_files,
          int polls_to_archive, operators::Persister* persister);

  void Add(ReaderPtr r) { current_.Add(std::move(r)); }
  void AddUnmatched(reader::File file, fingerprint::FingerprintPtr fp);
  // Closes the previous group's readers, keeping their records; how many.
  int ClosePreviousFiles();
  std::vector<ReaderPtr>& CurrentPollFiles() { return current_.Get(); }
  std::vector<ReaderPtr>& PreviousPollFiles() { return previous_.Get(); }
  int EndConsume();
  void EndPoll(const Context& ctx);
  MetadataPtr GetClosedFile(const fingerprint::FingerprintPtr& fp);
  ReaderPtr GetCurrentFile(const fingerprint::FingerprintPtr& fp) { return current_.MatchEqual(fp); }
  ReaderPtr GetOpenFile(const fingerprint::FingerprintPtr& fp) { return previous_.MatchStartsWith(fp); }
  // At a stop: the open readers keep the positions held in their files
  // when `keep` (Reader::SettleHeld); every other record lets go of them.
  void SettleHeld(bool keep);
  // Every record to save: generations 0, 1, 2, then the previous group's.
  std::vector<const reader::Metadata*> GetMetadata() const;
  void LoadMetadata(std::vector<MetadataPtr> records);
  ArchiveLookup LookupArchive(const Context& ctx);
  // True when a reader of the previous group or a known record has this
  // path and time; *closed_reader tells whether a reader was closed.
  bool TryReuseByPathMtime(const std::string& path, std::chrono::system_clock::time_point mtime, bool* closed_reader);

 private:
  Logger logger_;
  fileset::Fileset<reader::Reader> current_;
  fileset::Fileset<reader::Reader> previous_;
  std::array<fileset::Fileset<reader::Metadata>, 3> known_;
  std::vector<reader::File> unmatched_files_;
  std::vector<fingerprint::FingerprintPtr> unmatched_fps_;
  std::unique_ptr<archive::Archive> archive_;
};

}  // namespace quarnel::fileconsumer::tracker
