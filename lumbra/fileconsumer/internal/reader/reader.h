// A file reader: reads one open file from its stored position to its
// current end, cuts the bytes into tokens, decodes them and hands them on
// 100 at a time, moving the stored position after each hand-over. Its
// state between reads is the file's Metadata record.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "component/component.h"
#include "internal/base/context.h"
#include "lumbra/entry/value.h"
#include "lumbra/fileconsumer/attrs/attrs.h"
#include "lumbra/fileconsumer/emit/emit.h"
#include "lumbra/fileconsumer/internal/fingerprint/fingerprint.h"
#include "lumbra/fileconsumer/internal/header/header.h"
#include "lumbra/flush/flush.h"
#include "lumbra/operator/helper/held.h"
#include "lumbra/split/split.h"
#include "lumbra/tokenlen/tokenlen.h"
#include "lumbra/trim/trim.h"

namespace quarnel::fileconsumer::reader {

using fingerprint::FingerprintPtr;

inline constexpr std::string_view kGzipFileType = ".gz";

// An open file descriptor with the name it was opened under; closes on
// destruction.
class File {
 public:
  File() = default;
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)), name_(std::move(o.name_)) {}
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { (void)Close(); }

  int fd() const { return fd_; }
  const std::string& Name() const { return name_; }
  bool IsOpen() const { return fd_ >= 0; }
  Error Close();
  Result<int64_t> Size() const;

 private:
  int fd_ = -1;
  std::string name_;
};

// The reading state of one file.
struct Metadata {
  FingerprintPtr fingerprint;
  int64_t offset = 0;
  int64_t record_num = 0;
  entry::Map file_attributes;
  bool header_finalized = false;
  flush::State flush_state;
  tokenlen::State token_len_state;
  std::string file_type;
  std::shared_ptr<bool> truncate_skipping = std::make_shared<bool>(false);
  std::string last_observed_path;
  std::chrono::system_clock::time_point last_observed_mtime{};
  // The bytes after `offset` that the last pass read to the end of the
  // file without making a token of them (the last multiline record, an
  // unterminated line), as they were then. Not kept in checkpoints: it
  // hands on a record that a truncation took out of the file.
  std::string held;
  // The record goes on in the copy a copy-and-truncate made of its file,
  // which holds what `held` held: the copy gets no more data, so the next
  // pass that reads it to its end hands on what is left there as a record.
  // Not kept in checkpoints.
  bool read_copy_to_end = false;
  // The positions in this file where records begin that operators after
  // the input still hold (a pending multiline event), when the reader gives
  // them (Factory::hold_positions). Checkpoints save the earliest of them
  // while there is one before `offset` (SavedPosition), so that the next
  // start reads those records again.
  std::shared_ptr<helper::HeldPositions> held_positions = std::make_shared<helper::HeldPositions>();

  const FingerprintPtr& GetFingerprint() const { return fingerprint; }
};

// The offset and record count a checkpoint saves for the record: its own,
// or the earliest position held before them.
helper::ReadPosition SavedPosition(const Metadata& m);
using MetadataPtr = std::unique_ptr<Metadata>;

// The content split chain of a reader as one function: the split function,
// then the token length, the forced flush (period > 0) and the size bound
// (max_log_size > 0; truncating or splitting), each answering as its
// wrapper (tokenlen::Func, flush::Func, trim::ToLengthWithTruncate or
// trim::ToLength) nested in that order would, with one call instead of
// four. The states are the record's, which must outlive the function.
// Given `now`, the forced flush takes *now as its clock reading instead of
// reading the clock at every call: the reader keeps there the reading it
// takes after every read and every hand-over, so a reading is at most one
// buffer's scanning old and never spans a wait. While *last holds (given),
// the bytes left at the end of the input that make no token yet (the last
// multiline record, an unterminated last line) become one, whatever the
// forced flush's period: the file will not grow any more.
split::SplitFunc ContentSplitFunc(split::SplitFunc split, Metadata& m, std::chrono::nanoseconds flush_period,
                                  int64_t max_log_size, bool truncate,
                                  const std::chrono::system_clock::time_point* now = nullptr,
                                  const bool* last = nullptr);

class Reader;
using ReaderPtr = std::unique_ptr<Reader>;

struct Factory {
  component::TelemetrySettings settings;
  header::ConfigPtr header_config;  // absent without a `header` section
  bool from_beginning = false;
  size_t fingerprint_size = 1000;
  int64_t initial_buffer_size = 16384;
  int64_t max_log_size = 1 << 20;
  bool truncate_on_max_log_size = false;
  split::Encoding encoding = split::Encoding::Utf8();
  split::SplitFunc split_func;
  trim::Func trim_func = nullptr;
  std::chrono::nanoseconds flush_timeout{0};
  emit::Callback emit_func;
  attrs::Resolver attributes;
  bool delete_at_eof = false;
  std::string compression;
  bool acquire_fs_lock = false;
  bool file_cache_advise = false;
  // The reader's calls say where each record begins (helper::Reading), so
  // that an operator keeping records past a call holds the position (a
  // plain file, not deleted at its end): for a consumer whose checkpoints
  // outlive the process.
  bool hold_positions = false;

  Result<FingerprintPtr> NewFingerprint(const File& file) const;
  // A reader of a file not seen before. On error the file stays with the
  // caller.
  Result<ReaderPtr> NewReader(File& file, FingerprintPtr fp) const;
  // A reader continuing from the record. On error the file and the record
  // stay with the caller.
  Result<ReaderPtr> NewReaderFromMetadata(File& file, MetadataPtr& m) const;
};

class Reader {
 public:
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // One read pass to the current end; failures are logged. `last`: the
  // pass is the file's last (it was moved away or deleted and nothing more
  // is written to it), so the record it holds back waiting for more data is
  // handed on at the end; so is every pass that deletes the file at its end
  // (delete_after_read).
  void ReadToEnd(const Context& ctx, bool last = false);
  // Hands on, as one token, the record the last pass held back at the end
  // of the file (Metadata::held): for a file truncated or rewritten since,
  // from which that record is gone.
  void HandOnHeld(const Context& ctx);
  // Whether something is held back and the open file is now shorter than
  // the record's offset (truncated).
  bool HoldsTruncated() const;
  // Whether `file` holds, at the record's offset, the bytes held back (a
  // copy made before the truncation): the reader continuing there reads
  // them again, so they are not handed on from the held copy.
  bool HeldIn(const File& file) const;
  // Whether the open file is no longer the one under its name: removed, or
  // its name now names another file or none. Such a file gets no more
  // data.
  bool Retired() const;
  // Closes the file and hands the record out (the reader keeps none).
  MetadataPtr Close();
  // Whether the open file still begins with the record's fingerprint.
  bool Validate() const;
  // At a stop: keeps the positions held in the file when the next start
  // reads it again (`keep`, and the file is still under its name and not
  // truncated); else lets go of them.
  void SettleHeld(bool keep);
  bool NameEquals(const Reader& other) const { return file_.Name() == other.file_.Name(); }
  const std::string& GetFileName() const { return file_.Name(); }
  const FingerprintPtr& GetFingerprint() const;
  Metadata* GetMetadata() { return metadata_.get(); }
  const File& GetFile() const { return file_; }

 private:
  friend struct Factory;
  Reader() = default;

  // Feeds header lines to the header reader; true when the pass is over
  // (the header did not end, or the file could not be repositioned).
  bool ReadHeader(const Context& ctx, struct Source& src);
  void ReadContents(const Context& ctx, const struct Source& src);
  void StopHeader(std::string_view failure_message);
  void UpdateFingerprint();
  // Whether a plain file no longer begins with the record's fingerprint:
  // truncated and written again while the pass read it (a copy-and-truncate
  // rotation while the pipeline held the reader). Asked before each batch is
  // handed on, and before each header line is taken: what was read may be
  // the new content at the old position, so the pass ends before it, and the
  // copy goes on from the record's offset.
  bool RewrittenUnderThePass(int fd);
  void Delete();
  void CloseFile();

  MetadataPtr metadata_;
  Logger logger_;
  File file_;
  size_t fingerprint_size_ = 0;
  int64_t initial_buffer_size_ = 0;
  int64_t max_log_size_ = 0;
  split::SplitFunc header_split_func_;
  std::unique_ptr<header::Reader> header_reader_;
  split::SplitFunc content_split_func_;
  trim::Func content_trim_ = nullptr;  // applied by the scanner to the tokens of content_split_func_
  split::Encoding encoding_ = split::Encoding::Utf8();
  emit::Callback emit_func_;
  bool delete_at_eof_ = false;
  std::string compression_;
  bool acquire_fs_lock_ = false;
  bool file_cache_advise_ = false;
  bool hold_positions_ = false;
  bool needs_update_fingerprint_ = false;
  std::chrono::system_clock::time_point now_{};  // the content chain's clock reading (ContentSplitFunc)
  bool last_pass_ = false;                       // the content chain's last-pass flag (ContentSplitFunc)
  int64_t decompressed_bytes_to_skip_ = 0;
  bool not_taken_ = false;   // the pipeline did not take a batch of this pass
  std::string first_bytes_;  // RewrittenUnderThePass's reading, kept between reads
  static constexpr size_t kMaxBatchSize = 100;
  // A batch is handed on too once its tokens hold this many bytes: of long
  // lines, what the pipeline holds of one batch (and what a refusal lets go
  // of) stays a few MiB, not 100 lines' worth.
  static constexpr size_t kMaxBatchBytes = size_t{4} << 20;
};

}  // namespace quarnel::fileconsumer::reader
