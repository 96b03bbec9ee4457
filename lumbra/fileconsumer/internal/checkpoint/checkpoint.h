// The stored form of the file records: saved under a key through the
// consumer's persister, in the protobuf form (the default) or the JSON
// stream form; loading accepts both.
#pragma once

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "lumbra/fileconsumer/internal/reader/reader.h"
#include "lumbra/operator/operator.h"

namespace quarnel::fileconsumer::checkpoint {

inline constexpr std::string_view kKnownFilesKey = "knownFiles";

using Records = std::vector<reader::MetadataPtr>;

// Writes the records under the key, after the further operations, in one
// batch. `proto` picks the form.
Error SaveKey(const Context& ctx, operators::Persister& p, const std::vector<const reader::Metadata*>& records,
              std::string_view key, std::vector<operators::Operation> ops, bool proto);
// SaveKey with the form chosen by the protobuf-encoding gate.
Error SaveKey(const Context& ctx, operators::Persister& p, const std::vector<const reader::Metadata*>& records,
              std::string_view key, std::vector<operators::Operation> ops = {});

// The records stored under the key; nothing stored gives none. Records and
// an error can come together (migration problems).
std::pair<Records, Error> LoadKey(const Context& ctx, operators::Persister& p, std::string_view key,
                                  const Logger& logger);

// The encodings alone.
Result<std::string> EncodeJSON(const std::vector<const reader::Metadata*>& records, Error* dropped);
Result<std::string> EncodeProto(const std::vector<const reader::Metadata*>& records, Error* dropped);
std::pair<Records, Error> DecodeJSON(std::string_view data);
Result<Records> DecodeProto(std::string_view data);

}  // namespace quarnel::fileconsumer::checkpoint
