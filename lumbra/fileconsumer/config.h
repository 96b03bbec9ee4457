// The file consumer: finds files by glob patterns, tells them apart by the
// first bytes of their content, reads each from where it stopped, cuts the
// bytes into tokens and hands the tokens to a callback. Config holds its
// settings (embedded flat by the file input); Build makes the Manager.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cfgmap/codec.h"
#include "component/component.h"
#include "lumbra/fileconsumer/attrs/attrs.h"
#include "lumbra/fileconsumer/emit/emit.h"
#include "lumbra/fileconsumer/matcher/matcher.h"
#include "lumbra/operator/helper/network.h"
#include "lumbra/operator/operator.h"
#include "lumbra/split/split.h"

namespace quarnel::fileconsumer {

inline constexpr std::string_view kStartAtBeginning = "beginning";
inline constexpr std::string_view kStartAtEnd = "end";
inline constexpr std::string_view kMaxLogSizeBehaviorSplit = "split";
inline constexpr std::string_view kMaxLogSizeBehaviorTruncate = "truncate";
inline constexpr std::string_view kOnTruncateIgnore = "ignore";
inline constexpr std::string_view kOnTruncateReadWholeFile = "read_whole_file";
inline constexpr std::string_view kOnTruncateReadNew = "read_new";
inline constexpr int64_t kMinFingerprintSize = 16;

// The `header` map: header lines at the start of each file.
struct HeaderConfig {
  std::string pattern{};                                // key `pattern`
  std::vector<operators::Config> metadata_operators{};  // key `metadata_operators`

  static cfgmap::FieldList<HeaderConfig> Fields() {
    return {cfgmap::Field("pattern", &HeaderConfig::pattern).Doc("Regular expression that every header line matches."),
            cfgmap::Field("metadata_operators", &HeaderConfig::metadata_operators)
                .Doc("Operators that turn the header lines into attributes; their keys are in "
                     "[operators.md](operators.md).")};
  }
};

// The `multiline` map.
struct MultilineConfig : split::Config {
  static cfgmap::FieldList<MultilineConfig> Fields() {
    return {cfgmap::Field<MultilineConfig, std::string>("line_start_pattern", &MultilineConfig::line_start_pattern)
                .Doc("Regular expression that matches the first line of each record."),
            cfgmap::Field<MultilineConfig, std::string>("line_end_pattern", &MultilineConfig::line_end_pattern)
                .Doc("Regular expression that matches the last line of each record."),
            cfgmap::Field<MultilineConfig, bool>("omit_pattern", &MultilineConfig::omit_pattern)
                .Doc("Remove the matched start or end pattern from the record.")};
  }
};

class Manager;

struct Config {
  matcher::Criteria criteria{};                // squashed
  attrs::Resolver resolver{};                  // squashed
  cfgmap::Duration poll_interval{};            // key `poll_interval`
  int64_t max_concurrent_files = 0;            // key `max_concurrent_files`
  int64_t max_batches = 0;                     // key `max_batches`
  std::string start_at{};                      // key `start_at`
  helper::ByteSize fingerprint_size{};         // key `fingerprint_size`
  helper::ByteSize initial_buffer_size{};      // key `initial_buffer_size`
  helper::ByteSize max_log_size{};             // key `max_log_size`
  std::string max_log_size_behavior{};         // key `max_log_size_behavior`
  std::string encoding{};                      // key `encoding`
  MultilineConfig multiline{};                 // key `multiline`
  bool preserve_leading_whitespaces = false;   // key `preserve_leading_whitespaces`
  bool preserve_trailing_whitespaces = false;  // key `preserve_trailing_whitespaces`
  cfgmap::Duration force_flush_period{};       // key `force_flush_period`
  std::optional<HeaderConfig> header{};        // key `header`
  bool delete_after_read = false;              // key `delete_after_read`
  bool include_file_record_number = false;     // key `include_file_record_number`
  bool include_file_record_offset = false;     // key `include_file_record_offset`
  std::string compression{};                   // key `compression`
  int64_t polls_to_archive = 0;                // key `polls_to_archive`
  bool acquire_fs_lock = false;                // key `acquire_fs_lock`
  bool file_cache_advise = false;              // key `file_cache_advise`
  std::string on_truncate{};                   // key `on_truncate`
  bool skip_unmodified_files = false;          // key `skip_unmodified_files`

  static cfgmap::FieldList<Config> Fields();

  // The defaults of the file input and the file log receiver.
  static Config NewDefault();

  // Checks the settings; the first failure.
  Error Validate() const;
  // A new Manager, not started.
  Result<std::unique_ptr<Manager>> Build(const component::TelemetrySettings& settings, emit::Callback cb) const;
  Result<entry::Map> Resolve(int fd, const std::string& name) const { return resolver.Resolve(fd, name); }
};

}  // namespace quarnel::fileconsumer
