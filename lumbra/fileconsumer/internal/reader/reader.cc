/*
 * Reads an open file from its stored position to its current end and hands the decoded tokens on
 * in batches. The content split chain keeps pointers into the heap-held Metadata record and into
 * the Reader, so both must keep their addresses while it is in use. ReadToEnd sets up a Source
 * over plain or gzip bytes, runs ReadHeader while a header reader exists, then ReadContents. A
 * plain file's stored offset is a byte position; a gzip file's is the compressed size reached, and
 * decompressed positions exist only during a pass. Unfinished bytes at the end are kept so that
 * HandOnHeld can emit them after a truncation.
 */
#include "lumbra/fileconsumer/internal/reader/reader.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "lumbra/fileconsumer/internal/fingerprint/compression.h"
#include "lumbra/fileconsumer/internal/scanner/scanner.h"
#include "lumbra/lumbraerrors/errors.h"

namespace quarnel::fileconsumer::reader {

namespace {

Error ErrnoError(int err) { return Error::New(std::strerror(err)); }

constexpr std::string_view kRewrittenMessage = "File was truncated and written again while it was read";

}  // namespace

split::SplitFunc ContentSplitFunc(split::SplitFunc split, Metadata& m, std::chrono::nanoseconds flush_period,
                                  int64_t max_log_size, bool truncate, const std::chrono::system_clock::time_point* now,
                                  const bool* last) {
  struct Chain {
    split::SplitFunc split;
    tokenlen::State* token_len;
    flush::State* flush;  // none without forced flushes
    std::chrono::nanoseconds period;
    size_t max;                                        // 0: no size bound
    std::shared_ptr<trim::Truncator> truncator;        // the bound in truncate mode
    const std::chrono::system_clock::time_point* now;  // none: the clock at each call
    const bool* last;                                  // none: never the last pass
  };
  // Shared, so that copies of the returned function work on one set of states and one truncator.
  auto c = std::make_shared<Chain>(Chain{
      .split = std::move(split),
      .token_len = &m.token_len_state,
      .flush = flush_period > std::chrono::nanoseconds::zero() ? &m.flush_state : nullptr,
      .period = flush_period,
      .max = max_log_size > 0 ? static_cast<size_t>(max_log_size) : 0,
      .truncator = max_log_size > 0 && truncate
                       ? std::make_shared<trim::Truncator>(static_cast<size_t>(max_log_size), m.truncate_skipping)
                       : nullptr,
      .now = now,
      .last = last,
  });
  return [c](std::string_view data, bool at_eof) {
    split::Answer a = c->split(data, at_eof);
    // Noted before the forced flush and the last-pass rule can change the answer, so the token
    // length state sees what the split function itself decided.
    tokenlen::Note(*c->token_len, data, a);
    if (c->flush != nullptr && !a.err) {
      flush::Apply(*c->flush, c->period, data, at_eof, a,
                   c->now != nullptr ? *c->now : std::chrono::system_clock::now());
    }
    // Runs after the forced flush, so it only takes bytes that still make no token. Empty data is
    // left out: a token of nothing would be an empty record.
    if (at_eof && c->last != nullptr && *c->last && !a.err && !a.token && !data.empty()) {
      a = split::Answer{.advance = data.size(), .token = data};
      // Nothing is pending once the rest has become a token, so both states start over.
      if (c->flush != nullptr) c->flush->last_data_length = 0;
      c->token_len->minimum_length = 0;
    }
    // The bound comes last so that tokens made by the forced flush or by the last-pass rule pass
    // through it too.
    if (c->truncator) {
      c->truncator->Apply(data, at_eof, a);
    } else if (c->max > 0) {
      trim::BoundLength(c->max, data, a);
    }
    return a;
  };
}

// With an offset of 500 and an earliest held position of 320, the saved position is 320 with that
// position's record count; a held position at 500 or later leaves the record's own.
helper::ReadPosition SavedPosition(const Metadata& m) {
  helper::ReadPosition at{.offset = m.offset, .records = m.record_num};
  if (!m.held_positions) return at;
  std::optional<helper::ReadPosition> held = m.held_positions->Earliest();
  return held && held->offset < at.offset ? *held : at;
}

File& File::operator=(File&& o) noexcept {
  // Moving a file onto itself must not close its descriptor.
  if (this != &o) {
    (void)Close();
    fd_ = std::exchange(o.fd_, -1);
    name_ = std::move(o.name_);
  }
  return *this;
}

Error File::Close() {
  if (fd_ < 0) return {};
  // The descriptor is given up before close is called, so a failed close is not tried again on a
  // number the system may have reused, and a second Close does nothing. The name stays, which
  // Reader::Delete relies on.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return ErrnoError(errno);
  return {};
}

Result<int64_t> File::Size() const {
  struct stat st {};
  if (fstat(fd_, &st) != 0) return ErrnoError(errno);
  return static_cast<int64_t>(st.st_size);
}

// The byte source of one pass: the file from a position, or a gzip
// decompressor over the compressed bytes from a position to a size.
struct Source {
  // Borrowed from the Reader's File; the Source does not close it.
  int fd = -1;
  int64_t pos = 0;   // next compressed or plain byte to read
  int64_t end = -1;  // gzip: the measured compressed size
  bool gzip = false;
  z_stream zs{};
  bool zs_open = false;
  // A gzip member has ended. The reset for the next one waits until there are further input bytes.
  bool stream_end = false;
  std::string in;

  Source() = default;
  // Two copies would share zlib's internal state and both would end it.
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  ~Source() {
    if (zs_open) inflateEnd(&zs);
  }

  Result<size_t> ReadPlain(char* buf, size_t n) {
    for (;;) {
      // The position is passed with the call, so the descriptor's own file position is neither
      // used nor moved, and other reads on the same descriptor do not disturb this one.
      ssize_t got = pread(fd, buf, n, pos);
      if (got < 0) {
        if (errno == EINTR) continue;
        return ErrnoError(errno);
      }
      pos += got;
      return static_cast<size_t>(got);
    }
  }

  // Reads decompressed bytes; 0 at the end of the compressed input.
  Result<size_t> ReadGzip(char* buf, size_t n) {
    for (;;) {
      if (zs.avail_in == 0) {
        if (pos >= end) return size_t{0};
        // Stops at the size measured when the pass began: with a 64 KiB buffer and 1000 bytes
        // left, 1000 are asked for. Bytes appended meanwhile wait for the next pass.
        ssize_t got = pread(fd, in.data(),
                            static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(in.size()), end - pos)), pos);
        if (got < 0) {
          if (errno == EINTR) continue;
          return ErrnoError(errno);
        }
        // The file has become shorter than the measured size; treated as the end of the input.
        if (got == 0) return size_t{0};
        pos += got;
        zs.next_in = reinterpret_cast<Bytef*>(in.data());
        zs.avail_in = static_cast<uInt>(got);
      }
      if (stream_end) {
        inflateReset(&zs);  // the next member
        stream_end = false;
      }
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = static_cast<uInt>(n);
      int rc = inflate(&zs, Z_NO_FLUSH);
      size_t produced = n - zs.avail_out;
      if (rc == Z_STREAM_END) {
        // Not the end of the input: gzip files may be several members joined together, and the
        // loop goes on to the next one.
        stream_end = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return Errorf("gzip: {}", zs.msg ? zs.msg : "invalid data");
      }
      // Zero means the end to the caller, so a round that only consumed header or trailer bytes
      // has to loop for more input instead of returning.
      if (produced > 0) return produced;
      if (rc == Z_BUF_ERROR && zs.avail_in == 0 && pos >= end) return Error::New("unexpected EOF");
    }
  }

  Result<size_t> Read(char* buf, size_t n) { return gzip ? ReadGzip(buf, n) : ReadPlain(buf, n); }

  // Positions a plain source at `offset`. A gzip source starts again at the
  // compressed position `start` and skips `skip` decompressed bytes.
  Error Reposition(int64_t offset, int64_t start, int64_t skip) {
    if (!gzip) {
      pos = offset;
      return {};
    }
    // The decompressor cannot step back, so it starts over. Input still in the buffer belongs to
    // the old position and is dropped with avail_in.
    inflateReset(&zs);
    zs.avail_in = 0;
    stream_end = false;
    pos = start;
    std::string scratch(64 * 1024, '\0');
    while (skip > 0) {
      auto n = ReadGzip(scratch.data(), static_cast<size_t>(std::min<int64_t>(skip, 64 * 1024)));
      if (!n.ok()) return n.error();
      if (*n == 0) return Error::New("unexpected EOF");
      skip -= static_cast<int64_t>(*n);
    }
    return {};
  }
};

Result<FingerprintPtr> Factory::NewFingerprint(const File& file) const {
  return fingerprint::NewFromFile(file.fd(), file.Name(), fingerprint_size, !compression.empty(), settings.logger);
}

Result<ReaderPtr> Factory::NewReader(File& file, FingerprintPtr fp) const {
  auto resolved = attributes.Resolve(file.fd(), file.Name());
  if (!resolved.ok()) return resolved.error();
  auto m = std::make_unique<Metadata>();
  m->fingerprint = std::move(fp);
  m->file_attributes = std::move(resolved).value();
  m->flush_state.last_data_change = std::chrono::system_clock::now();
  // Recorded here so that NewReaderFromMetadata, which compares the type again, does not take a
  // new gzip file for one that changed its format.
  if (!compression.empty() && fingerprint::IsGzipFile(file.fd(), file.Name(), settings.logger)) {
    m->file_type = kGzipFileType;
  }
  return NewReaderFromMetadata(file, m);
}

Result<ReaderPtr> Factory::NewReaderFromMetadata(File& file, MetadataPtr& m) const {
  ReaderPtr r(new Reader());
  r->logger_ = settings.logger.With({{"path", file.Name()}});
  r->fingerprint_size_ = fingerprint_size;
  r->initial_buffer_size_ = initial_buffer_size;
  r->max_log_size_ = max_log_size;
  r->encoding_ = encoding;
  r->emit_func_ = emit_func;
  r->delete_at_eof_ = delete_at_eof;
  r->compression_ = compression;
  r->acquire_fs_lock_ = acquire_fs_lock;
  r->file_cache_advise_ = file_cache_advise;
  r->hold_positions_ = hold_positions && !delete_at_eof && compression.empty();

  if (!compression.empty()) {
    std::string type = fingerprint::IsGzipFile(file.fd(), file.Name(), settings.logger) ? std::string(kGzipFileType)
                                                                                        : std::string();
    if (type != m->file_type) {
      r->logger_.Debug(
          "File format changed",
          {{"old_file_type", m->file_type}, {"new_file_type", type}, {"old_offset", std::to_string(m->offset)}});
      // The plain file was compressed since it was last read. Its old offset counted plain bytes,
      // so an offset of 5000 becomes 5000 decompressed bytes to skip from the start of the
      // compressed file.
      if (m->file_type.empty() && type == kGzipFileType) r->decompressed_bytes_to_skip_ = m->offset;
      m->offset = 0;
      m->file_type = type;
    }
  }
  // The offset becomes the current size, whatever the record held, so that only bytes added from
  // now on are read.
  if (!from_beginning) {
    auto size = file.Size();
    if (!size.ok()) return Errorf("stat: {}", size.error());
    m->offset = *size;
  }

  // The chain points into *m and into the new Reader. Moving the unique_ptrs later does not move
  // either object, so the pointers stay good.
  r->content_split_func_ = ContentSplitFunc(split_func, *m, flush_timeout, max_log_size, truncate_on_max_log_size,
                                            &r->now_, &r->last_pass_);
  r->content_trim_ = trim_func;  // the scanner trims the tokens of the chain

  // Once the header is finalized in the record, a later reader of the same file goes straight to
  // the contents.
  if (header_config && !m->header_finalized) {
    auto hr = header::Reader::New(settings, header_config);
    if (!hr.ok()) return hr.error();
    r->header_split_func_ = header_config->SplitFunc();
    r->header_reader_ = std::move(hr).value();
  }

  auto resolved = attributes.Resolve(file.fd(), file.Name());
  if (!resolved.ok()) return resolved.error();
  entry::Map merged = m->file_attributes;
  // A freshly resolved attribute replaces the record's value of the same key; keys found only in
  // the record are kept.
  for (auto& member : *resolved) merged.Put(member.first, std::move(member.second));
  m->file_attributes = std::move(merged);

  // Both moves come after the last step that can fail, because on error the caller still owns the
  // file and the record.
  r->metadata_ = std::move(m);
  r->file_ = std::move(file);
  return r;
}

// After Close both steps find nothing left to do.
Reader::~Reader() {
  CloseFile();
  StopHeader("Failed to stop header pipeline");
}

void Reader::StopHeader(std::string_view failure_message) {
  if (!header_reader_) return;
  if (Error err = header_reader_->Stop()) logger_.Error(failure_message, {ErrorField(err)});
  // Dropped even when stopping failed, so that it is stopped once only.
  header_reader_.reset();
}

const FingerprintPtr& Reader::GetFingerprint() const {
  // The result is a reference, so a reader without a record needs a lasting null to refer to.
  static const FingerprintPtr kNone;
  return metadata_ ? metadata_->fingerprint : kNone;
}

void Reader::CloseFile() {
  if (file_.IsOpen()) {
    if (Error err = file_.Close()) logger_.Debug("Problem closing reader", {ErrorField(err)});
  }
}

MetadataPtr Reader::Close() {
  CloseFile();
  StopHeader("Failed to stop header pipeline");
  // Leaves metadata_ null, which the reading and hand-on methods check before they do anything.
  return std::move(metadata_);
}

void Reader::Delete() {
  CloseFile();
  if (::unlink(file_.Name().c_str()) != 0) {
    logger_.Error("could not delete", {{"filename", file_.Name()}});
  }
}

// Compares a new fingerprint with the stored one as a prefix, so growth does not fail the check:
// 300 stored bytes still match a new fingerprint of 1000 that begins with them. A read failure
// counts as not valid.
bool Reader::Validate() const {
  if (!file_.IsOpen() || !metadata_ || !metadata_->fingerprint) return false;
  auto fp = fingerprint::NewFromFile(file_.fd(), file_.Name(), fingerprint_size_, !compression_.empty(), logger_);
  if (!fp.ok()) return false;
  return (*fp)->StartsWith(*metadata_->fingerprint);
}

void Reader::SettleHeld(bool keep) {
  if (!metadata_ || !metadata_->held_positions) return;
  // Validate and Retired look at the file on disk again, as it may have been replaced since the
  // last pass.
  if (keep && file_.IsOpen() && Validate() && !Retired()) {
    metadata_->held_positions->Keep();
  } else {
    metadata_->held_positions->LetGo();
  }
}

void Reader::UpdateFingerprint() {
  needs_update_fingerprint_ = false;
  // A pass that deleted the file has closed it as well.
  if (!file_.IsOpen()) return;
  auto fp = fingerprint::NewFromFile(file_.fd(), file_.Name(), fingerprint_size_, !compression_.empty(), logger_);
  if (!fp.ok()) return;
  const FingerprintPtr& old = metadata_->fingerprint;
  // A file that no longer begins with the old bytes keeps the old fingerprint, so that Validate
  // can still tell the change.
  if (old && old->Len() > 0 && !(*fp)->StartsWith(*old)) return;
  metadata_->fingerprint = std::move(fp).value();
}

// Compares the file's first bytes with the fingerprint as it was when the pass began; ReadToEnd
// extends it only afterwards. With a fingerprint of 200 bytes, a file cut to 50 gives a short
// read, which counts as rewritten, as does a failed read. An empty fingerprint proves nothing and
// gives false.
bool Reader::RewrittenUnderThePass(int fd) {
  const FingerprintPtr& fp = metadata_->fingerprint;
  if (!fp || fp->Len() == 0) return false;
  first_bytes_.resize(fp->Len());
  Result<size_t> got = fingerprint::ReadAt(fd, first_bytes_.data(), first_bytes_.size(), 0);
  return !got.ok() || *got < first_bytes_.size() || first_bytes_ != fp->Key();
}

bool Reader::HoldsTruncated() const {
  if (!metadata_ || metadata_->held.empty() || !file_.IsOpen()) return false;
  auto size = file_.Size();
  return size.ok() && *size < metadata_->offset;
}

bool Reader::HeldIn(const File& file) const {
  if (!metadata_ || metadata_->held.empty() || !file.IsOpen()) return false;
  const std::string& held = metadata_->held;
  std::string there(held.size(), '\0');
  // With an offset of 800 and 25 bytes held, bytes 800 to 824 of the other file must equal them; a
  // shorter file does not hold them.
  Result<size_t> got = fingerprint::ReadAt(file.fd(), there.data(), there.size(), metadata_->offset);
  return got.ok() && *got == there.size() && there == held;
}

void Reader::HandOnHeld(const Context& ctx) {
  if (!metadata_ || metadata_->held.empty()) return;
  Metadata& m = *metadata_;
  // Taken out first, so a record that fails to decode is dropped. It is put back only when the
  // pipeline did not take it. The local copy also backs the views used below.
  const std::string held = std::exchange(m.held, std::string());
  std::string_view tok = held;
  // The held bytes are raw, as the scanner trims only the tokens it returns.
  if (content_trim_ != nullptr) tok = content_trim_(tok);
  std::string decoded;
  if (Error err = encoding_.AppendDecoded(decoded, tok)) {
    logger_.Error("failed to decode token", {ErrorField(err)});
    return;
  }
  ++m.record_num;
  std::string_view token = decoded;
  // One token, but the offsets have the length ReadContents passes. All are equal because this
  // record does not move the offset.
  std::vector<int64_t> offsets(kMaxBatchSize + 1, m.offset);
  if (Error err = emit_func_(ctx, std::span<const std::string_view>(&token, 1), m.file_attributes, m.record_num,
                             std::span<const int64_t>(offsets.data(), offsets.size()))) {
    if (Is(err, lumbraerrors::ErrNotTaken())) {  // kept for the next try
      --m.record_num;
      m.held = held;
      return;
    }
    logger_.Error("failed to emit token", {ErrorField(err)});
  }
  // The flush state counted bytes that are no longer pending.
  m.flush_state.last_data_length = 0;
}

bool Reader::Retired() const {
  if (!file_.IsOpen()) return false;
  struct stat held {};
  if (fstat(file_.fd(), &held) != 0) return false;
  // No name is left for the file, so a look at the path could only find another one.
  if (held.st_nlink == 0) return true;
  struct stat named {};
  // Only a missing path proves that the file was moved or removed. After another failure, such as
  // a denied permission, the file still counts as current.
  if (stat(file_.Name().c_str(), &named) != 0) return errno == ENOENT || errno == ENOTDIR;
  return named.st_dev != held.st_dev || named.st_ino != held.st_ino;
}

void Reader::ReadToEnd(const Context& ctx, bool last) {
  if (!metadata_ || !file_.IsOpen()) return;
  // A file deleted once read to its end gets no more data either.
  last_pass_ = last || delete_at_eof_ || metadata_->read_copy_to_end;
  // Clears the flag on every way out, so that a later ordinary pass does not turn an unfinished
  // record into a token.
  struct Unmark {
    bool& last;
    ~Unmark() { last = false; }
  } unmark{last_pass_};
  const int fd = file_.fd();
  bool locked = false;
  if (acquire_fs_lock_) {
    // Does not wait: when another process holds the lock, the pass is skipped quietly and the
    // offset stays for the next one.
    if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) logger_.Error("Failed to lock", {ErrorField(ErrnoError(errno))});
      return;
    }
    locked = true;
  }
  struct Unlock {
    Reader* r;
    bool locked;
    ~Unlock() {
      // The pass may have deleted and so closed the file, which leaves no descriptor to unlock.
      if (!locked || !r->file_.IsOpen()) return;
      if (flock(r->file_.fd(), LOCK_UN) != 0 && errno != EBADF) {
        r->logger_.Error("Failed to unlock", {ErrorField(ErrnoError(errno))});
      }
    }
  } unlock{this, locked};

  // Where the pass starts: a gzip pass whose batch the pipeline did not
  // take starts there again (its position is the compressed size once the
  // pass ends, so what it took before the refusal is read twice).
  const int64_t offset_before = metadata_->offset;
  const int64_t record_before = metadata_->record_num;
  const int64_t skip_before = decompressed_bytes_to_skip_;
  not_taken_ = false;
  Source src;
  src.fd = fd;
  // The setting "gzip" applies to every file, "auto" only to those recognized as gzip.
  bool use_gzip = compression_ == "gzip" || (compression_ == "auto" && metadata_->file_type == kGzipFileType);
  if (use_gzip) {
    auto size = file_.Size();
    if (!size.ok()) {
      logger_.Error("failed to stat", {ErrorField(size.error())});
      return;
    }
    src.gzip = true;
    // Fixed for the whole pass and stored as the offset afterwards, so compressed bytes added
    // during the pass lie beyond it and are read next time.
    src.end = *size;
    // With bytes to skip, the stored offset counted plain bytes and is no position in the
    // compressed file, so reading begins at 0.
    src.pos = decompressed_bytes_to_skip_ > 0 ? 0 : metadata_->offset;
    if (src.pos >= src.end) return;  // nothing new
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
    // format.
    if (inflateInit2(&src.zs, 16 + MAX_WBITS) != Z_OK) {
      logger_.Error("failed to create gzip reader", {ErrorField(Error::New("inflate init"))});
      return;
    }
    src.zs_open = true;
    src.in.resize(64 * 1024);
    // The gzip header must be readable before the pass starts.
    unsigned char magic[2];
    if (pread(fd, magic, 2, src.pos) != 2 || magic[0] != 0x1f || magic[1] != 0x8b) {
      logger_.Error("failed to create gzip reader", {ErrorField(Error::New("gzip: invalid header"))});
      // Moves past the unreadable bytes; without this each pass would log the same failure again.
      metadata_->offset = src.end;
      return;
    }
    if (decompressed_bytes_to_skip_ > 0) {
      std::string skip(64 * 1024, '\0');
      int64_t left = decompressed_bytes_to_skip_;
      // Skips in buffer-sized steps: 100000 bytes take at least two reads, at most 65536 and then
      // the remaining 34464.
      while (left > 0) {
        auto n = src.ReadGzip(skip.data(),
                              static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(skip.size()))));
        if (!n.ok() || *n == 0) {
          logger_.Error("failed to skip already-consumed decompressed bytes",
                        {ErrorField(n.ok() ? Error::New("unexpected EOF") : n.error())});
          return;
        }
        left -= static_cast<int64_t>(*n);
      }
      // Cleared only after the whole skip, so a pass that fails midway starts the skip again from
      // the beginning.
      decompressed_bytes_to_skip_ = 0;
    }
  } else {
    src.pos = metadata_->offset;
  }

  if (file_cache_advise_ && metadata_->file_type != kGzipFileType) {
    // Offset and length 0 cover the whole file. posix_fadvise returns its error code and does not
    // set errno.
    if (int rc = posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED); rc != 0) {
      logger_.Warn("fadvise DONTNEED failed", {ErrorField(ErrnoError(rc))});
    }
  }

  // ReadHeader returns false only when the header ended and the source stands at the first content
  // byte; otherwise the pass is over.
  if (!header_reader_ || !ReadHeader(ctx, src)) ReadContents(ctx, src);
  if (use_gzip && not_taken_) {
    metadata_->offset = offset_before;
    metadata_->record_num = record_before;
    decompressed_bytes_to_skip_ = skip_before;
  } else if (use_gzip) {
    // During the pass the offset counted decompressed bytes. If 1000 compressed bytes gave 9000,
    // it stood at 9000 and is put back to 1000 here.
    metadata_->offset = src.end;
  }
  // Left to the end of the pass, because the rewrite checks need the fingerprint unchanged while
  // it runs.
  if (needs_update_fingerprint_) UpdateFingerprint();
}

bool Reader::ReadHeader(const Context& ctx, Source& src) {
  Metadata& m = *metadata_;
  const bool is_gzip = m.file_type == kGzipFileType;
  const int64_t pass_start = src.pos;
  const int64_t scan_start = m.offset;
  size_t first_size = static_cast<size_t>(std::max<int64_t>(initial_buffer_size_, 1));
  scanner::Scanner s(
      [this, &src](char* buf, size_t n) -> Result<size_t> {
        auto got = src.Read(buf, n);
        // A short fingerprint can grow now that the file has more bytes; the update itself waits
        // for the end of the pass.
        if (got.ok() && *got > 0 && (!metadata_->fingerprint || metadata_->fingerprint->Len() < fingerprint_size_)) {
          needs_update_fingerprint_ = true;
        }
        return got;
      },
      static_cast<size_t>(std::max<int64_t>(max_log_size_, 1)), first_size, m.offset, header_split_func_, is_gzip);
  for (;;) {
    if (ctx.Done()) return true;
    if (!s.Scan()) {
      if (Error err = s.Err()) logger_.Error("failed during header scan", {ErrorField(err)});
      if (s.AtEOF()) {
        logger_.Debug("end of file reached", {{"delete_at_eof", delete_at_eof_ ? "true" : "false"}});
        // A rewritten file holds new content that was not read, so it is kept.
        if (delete_at_eof_ && !is_gzip && RewrittenUnderThePass(src.fd)) {
          logger_.Debug(kRewrittenMessage);
        } else if (delete_at_eof_) {
          Delete();
        }
      }
      return true;
    }
    // Each header line is checked before the header reader takes it, as a
    // batch of the content is before it is handed on.
    if (!is_gzip && RewrittenUnderThePass(src.fd)) {
      logger_.Debug(kRewrittenMessage);
      return true;
    }
    std::string_view tok = s.Bytes();
    std::string decoded;
    if (Error err = encoding_.AppendDecoded(decoded, tok)) {
      logger_.Error("failed to decode header token", {ErrorField(err)});
      // Steps over the line, so that the next pass does not meet it again.
      m.offset = s.Pos();
      continue;
    }
    Error err = header_reader_->Process(ctx, decoded, m.file_attributes);
    if (Is(err, header::ErrEndOfHeader())) {
      StopHeader("failed to stop header pipeline during finalization");
      m.header_finalized = true;
      // The line that ended the header is content. The offset still stands before it: after header
      // lines ending at 20 and 40, a third line that ends the header is read again from 40. A gzip
      // source does this by decompressing from the pass start and dropping those 40 bytes.
      if (Error seek = src.Reposition(m.offset, pass_start, m.offset - scan_start)) {
        logger_.Error("failed to seek post-header", {ErrorField(seek)});
        return true;
      }
      return false;
    }
    if (err) logger_.Error("failed to process header token", {ErrorField(err)});
    m.offset = s.Pos();
  }
}

void Reader::ReadContents(const Context& ctx, const Source& csrc) {
  // ReadToEnd's source is a non-const local, so it may be changed through this reference as
  // reading advances it.
  Source& src = const_cast<Source&>(csrc);
  Metadata& m = *metadata_;
  size_t first_size = static_cast<size_t>(std::max<int64_t>(initial_buffer_size_, 1));
  // An earlier pass met a token longer than the usual buffer, so the first one is made to hold it:
  // a length of 20000 gives 20001 instead of 16384.
  if (m.token_len_state.minimum_length > initial_buffer_size_) {
    first_size = static_cast<size_t>(m.token_len_state.minimum_length + 1);
  }
  const bool is_gzip = m.file_type == kGzipFileType;
  now_ = std::chrono::system_clock::now();
  scanner::Scanner s(
      [this, &src](char* buf, size_t n) -> Result<size_t> {
        auto got = src.Read(buf, n);
        now_ = std::chrono::system_clock::now();  // the forced flush's reading for what this read brought
        if (got.ok() && *got > 0 && !needs_update_fingerprint_ &&
            (!metadata_->fingerprint || metadata_->fingerprint->Len() < fingerprint_size_)) {
          needs_update_fingerprint_ = true;
        }
        return got;
      },
      static_cast<size_t>(std::max<int64_t>(max_log_size_, 1)), first_size, m.offset, content_split_func_, is_gzip,
      content_trim_);

  // The batch's tokens are copied one after the other into one buffer and
  // handed on as views of it.
  std::string bytes;
  // Ends are kept instead of views, because bytes may move in memory as it grows; the views are
  // made in hand_on, when it is complete.
  std::vector<size_t> ends(kMaxBatchSize);  // where each token ends in bytes
  std::vector<std::string_view> tokens(kMaxBatchSize);
  // Entry i is where record i begins and the entry after the last record is where the batch ends,
  // hence one more than there are tokens.
  std::vector<int64_t> offsets(kMaxBatchSize + 1);
  offsets[0] = m.offset;
  size_t count = 0;
  // The calls say where their records begin, for an operator that keeps
  // records past a call (helper::Reading).
  const Context call = hold_positions_ && !is_gzip ? helper::WithHeldPositions(ctx, m.held_positions) : ctx;
  // Hands the batch on; false when the pipeline did not take it: the record
  // keeps the position before the batch (and its count of records), so a
  // later pass, or the next start, reads the batch again, and the pass ends.
  auto hand_on = [&]() {
    if (!is_gzip && RewrittenUnderThePass(src.fd)) {
      // Some of the batch may be the new content at the old position: the
      // pass ends before it, and the batch is read again from the copy (or
      // is gone with the truncation, as if the pass had come later).
      logger_.Debug(kRewrittenMessage);
      // Records are counted as they are scanned, so a batch that is not handed on gives its count
      // back: 350 with 100 in the batch returns to 250.
      m.record_num -= static_cast<int64_t>(count);
      return false;
    }
    // Tokens "ab" and "cde" have ends 2 and 5, which gives the views 0 to 2 and 2 to 5.
    for (size_t i = 0, start = 0; i < count; start = ends[i++])
      tokens[i] = std::string_view(bytes).substr(start, ends[i] - start);
    if (Error err = emit_func_(call, std::span<const std::string_view>(tokens.data(), count), m.file_attributes,
                               m.record_num, std::span<const int64_t>(offsets.data(), offsets.size()))) {
      if (Is(err, lumbraerrors::ErrNotTaken())) {
        m.record_num -= static_cast<int64_t>(count);
        // Tells ReadToEnd to restore the starting position of a gzip pass, whose offset here
        // counts decompressed bytes.
        not_taken_ = true;
        // The records of an earlier batch that an operator held and wrote
        // on in this one were not taken either: read again from there.
        if (auto back = m.held_positions->TakeGoBack(); back && back->offset < m.offset) {
          m.offset = back->offset;
          m.record_num = back->records;
          // The held bytes followed the old offset and do not belong to the earlier one.
          m.held.clear();
        }
        return false;
      }
      // Other errors are only logged: the batch counts as handed on and the offset moves past it.
      logger_.Error("failed to emit token", {ErrorField(err)});
    }
    m.offset = s.Pos();
    m.held.clear();  // what a pass held back lies before the new offset now
    bytes.clear();
    now_ = std::chrono::system_clock::now();  // the hand-over may have waited
    return true;
  };
  for (;;) {
    if (ctx.Done()) return;
    if (!s.Scan()) {
      if (Error err = s.Err()) logger_.Error("failed during scan", {ErrorField(err)});
      // The last batch is handed on before the file is deleted: one the
      // pipeline did not take is read again from the file, which is kept.
      if (count > 0 && !hand_on()) return;
      // Neither held back nor deleted when it was rewritten under the pass
      // (what an earlier pass held back at this offset stays held).
      if (count == 0 && s.AtEOF() && !is_gzip && (delete_at_eof_ || !s.Rest().empty()) &&
          RewrittenUnderThePass(src.fd)) {
        logger_.Debug(kRewrittenMessage);
        return;
      }
      // Stays set when the pass stopped before the end, so that the next one still hands on what
      // is left there.
      if (s.AtEOF()) m.read_copy_to_end = false;
      if (s.AtEOF() && delete_at_eof_) Delete();
      // The rest is kept only where it begins exactly at the stored offset, as HeldIn compares it
      // there. A deleted file is closed by now and keeps nothing.
      if (s.AtEOF() && !is_gzip && file_.IsOpen() && m.offset == s.Pos()) {
        m.held.assign(s.Rest());
      } else {
        m.held.clear();
      }
      return;
    }
    std::string_view tok = s.Bytes();
    if (Error err = encoding_.AppendDecoded(bytes, tok)) {
      logger_.Error("failed to decode token", {ErrorField(err)});
      m.offset = s.Pos();
      continue;
    }
    ends[count] = bytes.size();
    ++count;
    offsets[count] = s.Pos();
    ++m.record_num;
    // Checked after the token is added, so a batch can exceed the byte limit by part of its last
    // token.
    if (count == kMaxBatchSize || bytes.size() >= kMaxBatchBytes) {
      if (!hand_on()) return;
      // The next batch begins where this one ended.
      offsets[0] = m.offset;
      count = 0;
    }
  }
}

}  // namespace quarnel::fileconsumer::reader
