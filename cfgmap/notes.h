// Warnings of decoding: what a configuration says that is read, but may
// not be what its author meant (a key that nothing takes and that is
// ignored, a duration written as a bare number and read in nanoseconds).
//
// A DecodeWarnings collects the warnings of every decoding its thread runs
// while it lives (the innermost one, when nested); without one they are
// dropped. The program logs what it collected at start, and the validate
// command prints it the same way:
//
//   cfgmap::DecodeWarnings warnings;
//   if (Error err = conf.Unmarshal(&cfg)) return err;
//   for (const cfgmap::DecodeWarning& w : warnings.Take()) log.With(w.fields).Warn(w.message);
//
// A warning names its key by the full path ("receivers::file_log::
// poll_interval"): the decoder places the warnings of a record that
// decodes itself below that record's key (WarningPrefix), as do the
// layers above that decode sections of their own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/log.h"

namespace quarnel::cfgmap {

struct DecodeWarning {
  std::string message;
  Fields fields;
};

class DecodeWarnings {
 public:
  DecodeWarnings();
  ~DecodeWarnings();
  DecodeWarnings(const DecodeWarnings&) = delete;
  DecodeWarnings& operator=(const DecodeWarnings&) = delete;
  // The warnings collected so far, in the order found; each once.
  std::vector<DecodeWarning> Take();

 private:
  friend void AddDecodeWarning(DecodeWarning w);
  std::vector<DecodeWarning> found_;
  DecodeWarnings* outer_;
  std::vector<std::string> outer_prefixes_;
};

// The keys of the decodings run while it lives are below prefix (a "::"
// path, relative to the prefixes already in place; empty adds nothing).
class WarningPrefix {
 public:
  explicit WarningPrefix(std::string_view prefix);
  ~WarningPrefix();
  WarningPrefix(const WarningPrefix&) = delete;
  WarningPrefix& operator=(const WarningPrefix&) = delete;

 private:
  bool pushed_ = false;
};

// The full path of a key given relative to the prefixes in place.
std::string WarningKeyPath(std::string_view path);
// Adds a warning to the collecting DecodeWarnings, if any.
void AddDecodeWarning(DecodeWarning w);
// Whether a DecodeWarnings is collecting on this thread.
bool CollectingDecodeWarnings();

// "Ignoring configuration keys the receiver does not take", with the field
// "keys": each key of section (at path, relative to the prefixes) that is
// not in taken, by its full path, followed by " (did you mean `x`?)" when
// one of taken is close to it. Nothing when every key is taken.
void WarnIgnoredKeys(std::string_view path, const std::vector<std::string>& section_keys,
                     const std::vector<std::string>& taken);

}  // namespace quarnel::cfgmap
