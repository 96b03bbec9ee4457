// The archive: a ring of stored generations of file records that aged out
// of memory, searched for files the tracker cannot place.
#pragma once

#include <memory>
#include <vector>

#include "lumbra/fileconsumer/internal/checkpoint/checkpoint.h"
#include "lumbra/fileconsumer/internal/fileset/fileset.h"

namespace quarnel::fileconsumer::archive {

inline constexpr std::string_view kArchiveIndexKey = "knownFilesArchiveIndex";

class Archive {
 public:
  virtual ~Archive() = default;
  // Per fingerprint, the archived record found for it (taken out of the
  // archive) or null.
  virtual std::vector<reader::MetadataPtr> FindFiles(const Context& ctx,
                                                     const std::vector<fingerprint::FingerprintPtr>& fps) = 0;
  virtual void WriteFiles(const Context& ctx, fileset::Fileset<reader::Metadata>& generation) = 0;
};

// The storage archive, or one that keeps nothing when polls_to_archive is
// not above 0 or there is no persister.
std::unique_ptr<Archive> New(const Context& ctx, const Logger& logger, int polls_to_archive,
                             operators::Persister* persister);

}  // namespace quarnel::fileconsumer::archive
