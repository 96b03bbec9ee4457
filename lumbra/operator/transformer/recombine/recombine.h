// The `recombine` transformer: joins consecutive entries of one source
// (the text of `source_identifier`) into one entry. `is_first_entry` or
// `is_last_entry` marks where a group starts or ends; the combine field of
// the carrier entry (oldest or newest of the group) gets the texts of the
// whole group joined by `combine_with`, and the others are dropped.
//
// A group is emitted when it is complete, when one of the limits is hit
// (`max_batch_size` entries, `max_unmatched_batch_size` entries without any
// match, joined text longer than `max_log_size`), when `max_sources`
// sources are pending and a new one arrives, when its first entry is older
// than `force_flush_period` (the flushing task), and on Stop. A group read
// by an input that reads it again from a saved position (file_log with a
// storage extension) holds the position of its first entry: the input saves
// no later position while the group waits, and when the input's stop kept
// that position the group is dropped at Stop instead, to be read again whole
// at the next start (helper::HeldPositions). A source
// whose record never ends cannot grow without bound: when the
// configuration leaves the count or size open (0), a group is still
// emitted at kMaxBufferedEntries entries or past kMaxBufferedBytes bytes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "cfgmap/duration.h"
#include "lumbra/entry/field.h"
#include "lumbra/operator/helper/held.h"
#include "lumbra/operator/helper/network.h"
#include "lumbra/operator/helper/transformer.h"

namespace quarnel::transformer::recombine {

inline constexpr std::string_view kDefaultSourceIdentifier = "DefaultSourceIdentifier";
inline constexpr int64_t kMaxBufferedEntries = 100000;
inline constexpr int64_t kMaxBufferedBytes = int64_t{16} << 20;

struct Config final : helper::TransformerRecord<Config> {
  helper::TransformerConfig transformer = helper::NewTransformerConfig("recombine", "recombine");
  std::string is_first_entry{};                                                  // key `is_first_entry`
  std::string is_last_entry{};                                                   // key `is_last_entry`
  int64_t max_batch_size = 1000;                                                 // key `max_batch_size`
  int64_t max_unmatched_batch_size = 100;                                        // key `max_unmatched_batch_size`
  entry::Field combine_field{};                                                  // key `combine_field`
  std::string combine_with = "\n";                                               // key `combine_with`
  entry::Field source_identifier = entry::NewAttributeField({"log.file.path"});  // key `source_identifier`
  std::string overwrite_with = "oldest";                                         // key `overwrite_with`
  cfgmap::Duration force_flush_period = std::chrono::seconds(5);                 // key `force_flush_period`
  int64_t max_sources = 1000;                                                    // key `max_sources`
  helper::ByteSize max_log_size{};                                               // key `max_log_size`

  static cfgmap::FieldList<Config> Fields() {
    using C = Config;
    return {
        cfgmap::Field(",squash", &C::transformer, "TransformerConfig"),
        cfgmap::Field<C, std::string>("is_first_entry", &C::is_first_entry)
            .Doc("Expression true for the first record of a group; this or is_last_entry is required."),
        cfgmap::Field<C, std::string>("is_last_entry", &C::is_last_entry)
            .Doc("Expression true for the last record of a group; this or is_first_entry is required."),
        cfgmap::Field<C, int64_t>("max_batch_size", &C::max_batch_size)
            .Doc("Records in a group at which it is sent; 0 or less: no limit."),
        cfgmap::Field<C, int64_t>("max_unmatched_batch_size", &C::max_unmatched_batch_size)
            .Doc("Records in a group none of which matched the expression at which it is sent; 0 or less: no limit."),
        cfgmap::Field<C, entry::Field>("combine_field", &C::combine_field)
            .Doc("Field whose texts are joined.")
            .Required(),
        cfgmap::Field<C, std::string>("combine_with", &C::combine_with).Doc("Text put between two joined texts."),
        cfgmap::Field<C, entry::Field>("source_identifier", &C::source_identifier)
            .Doc("Field naming a record's source; only records of the same source are joined."),
        cfgmap::Field<C, std::string>("overwrite_with", &C::overwrite_with)
            .Doc("Which record of a group carries the joined text: oldest or newest."),
        cfgmap::Field<C, cfgmap::Duration>("force_flush_period", &C::force_flush_period)
            .Doc("A group whose first record came this long ago is sent."),
        cfgmap::Field<C, int64_t>("max_sources", &C::max_sources)
            .Doc("Sources with a waiting group at which a new source first sends every waiting group."),
        cfgmap::Field<C, helper::ByteSize>("max_log_size", &C::max_log_size)
            .Doc("A group whose joined text grows longer than this, in bytes, is sent; 0: no limit.")};
  }

  // Errors, in order: "failed to build transformer config: %w", "only one
  // of is_first_entry and is_last_entry can be set", "one of is_first_entry
  // and is_last_entry must be set", "failed to compile is_first_entry: %w"
  // (is_last_entry), "missing required argument 'combine_field'", "invalid
  // value '%s' for parameter 'overwrite_with'", "'force_flush_period' must
  // be positive".
  Result<operators::OperatorPtr> Build(const component::TelemetrySettings& settings) const override;
};

class Transformer final : public helper::TransformerOperator {
 public:
  ~Transformer() override;
  Error Start(operators::Persister* persister) override;
  // Emits every pending group and ends the flushing task; never fails.
  Error Stop() override;
  Error Process(const Context& ctx, entry::EntryPtr e) override;
  Error ProcessBatch(const Context& ctx, std::vector<entry::EntryPtr> entries) override;

  // The number of sources with a pending group.
  size_t PendingSources();

 private:
  friend struct Config;
  struct SourceBatch {
    entry::EntryPtr base;
    int64_t num_entries = 0;
    std::string recombined;
    entry::TimePoint first_observed{};
    bool match_detected = false;
    // Where the group's first entry was read, while every entry of the group
    // came from a call of one input that reads them again (helper::Reading).
    helper::HeldPositionPtr hold;
  };
  using WritePath = std::function<Error(const Context&, entry::EntryPtr)>;

  // Steps after the `if` check, with the lock held. `batch` is true in
  // batch mode (a failed flush before a first entry still adds it).
  Error HandleLocked(const Context& ctx, entry::EntryPtr e, const WritePath& write, bool batch);
  void AddToBatch(const Context& ctx, entry::EntryPtr e, const std::string& source, bool matched,
                  const WritePath& write);
  Error FlushSource(const Context& ctx, const std::string& source, const WritePath& write);
  void FlushAllSources(const Context& ctx, const WritePath& write);
  // Drops the group of the source without writing it.
  void DropSource(const std::string& source);
  void FlushLoop();
  WritePath DirectWrite();

  bool match_first_line_ = false;
  expr::Program prog_;
  int64_t max_batch_size_ = 0;
  int64_t max_unmatched_batch_size_ = 0;
  int64_t max_sources_ = 0;
  int64_t max_log_size_ = 0;
  bool overwrite_with_newest_ = false;
  entry::Field combine_field_;
  std::string combine_with_;
  entry::Field source_identifier_;
  std::chrono::nanoseconds force_flush_timeout_{};

  std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<SourceBatch>> batch_map_;
  std::vector<std::unique_ptr<SourceBatch>> batch_pool_;

  // The flushing task and its timer.
  std::mutex timer_mu_;
  std::condition_variable timer_cv_;
  bool closed_ = false;
  std::chrono::steady_clock::time_point next_tick_;
  std::chrono::nanoseconds tick_period_{};
  std::thread flusher_;
  bool stopped_ = false;
};

void Register();

}  // namespace quarnel::transformer::recombine
