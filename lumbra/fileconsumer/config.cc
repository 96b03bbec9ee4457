#include "lumbra/fileconsumer/config.h"

#include "internal/base/hint.h"
#include "lumbra/fileconsumer/internal/header/header.h"
#include "lumbra/fileconsumer/internal/metadata/metadata.h"
#include "lumbra/fileconsumer/manager.h"

namespace quarnel::fileconsumer {

cfgmap::FieldList<Config> Config::Fields() {
  return {
      cfgmap::Field(",squash", &Config::criteria, "Criteria"),
      cfgmap::Field(",squash", &Config::resolver, "Resolver"),
      cfgmap::Field("poll_interval", &Config::poll_interval).Doc("Time between two looks for new files and new lines."),
      cfgmap::Field("max_concurrent_files", &Config::max_concurrent_files).Doc("Most files read at once."),
      cfgmap::Field("max_batches", &Config::max_batches).Doc("Most batches of files read in one poll; 0 is no limit."),
      cfgmap::Field("start_at", &Config::start_at)
          .Doc("Where to start in a file seen for the first time: end or beginning.")
          .OneOf({"end", "beginning"}),
      cfgmap::Field("fingerprint_size", &Config::fingerprint_size)
          .Doc("Bytes from a file's start that tell files apart."),
      cfgmap::Field("initial_buffer_size", &Config::initial_buffer_size)
          .Doc("First size of the read buffer, in bytes."),
      cfgmap::Field("max_log_size", &Config::max_log_size)
          .Doc("Largest record, in bytes. A longer one is split into records of this size, or with "
               "max_log_size_behavior: truncate cut to it, the rest dropped."),
      cfgmap::Field("max_log_size_behavior", &Config::max_log_size_behavior)
          .Doc("What happens to a longer record: split or truncate.")
          .OneOf({"split", "truncate"}),
      cfgmap::Field("encoding", &Config::encoding).Doc(split::EncodingDoc("the files")),
      cfgmap::Field("multiline", &Config::multiline)
          .Doc("How records spanning lines are found: line_start_pattern or line_end_pattern."),
      cfgmap::Field("preserve_leading_whitespaces", &Config::preserve_leading_whitespaces)
          .Doc("Keep white space at the start of each record."),
      cfgmap::Field("preserve_trailing_whitespaces", &Config::preserve_trailing_whitespaces)
          .Doc("Keep white space at the end of each record."),
      cfgmap::Field("force_flush_period", &Config::force_flush_period)
          .Doc("Emit an unfinished last record after this long without new data (0: not while the file may "
               "grow). A file moved away, deleted or truncated emits it at once."),
      cfgmap::Field("header", &Config::header)
          .Doc("Header lines at a file's start parsed into attributes of every record."),
      cfgmap::Field("delete_after_read", &Config::delete_after_read)
          .Doc("Delete each file once it was read to its end (with start_at beginning)."),
      cfgmap::Field("include_file_record_number", &Config::include_file_record_number)
          .Doc("Add the record's number in its file as log.file.record_number."),
      cfgmap::Field("include_file_record_offset", &Config::include_file_record_offset)
          .Doc("Add the record's byte offset in its file as log.file.record_offset."),
      cfgmap::Field("compression", &Config::compression)
          .Doc("Compression of the files: gzip (every file is read decompressed), auto (a file that begins with "
               "gzip's magic bytes is read decompressed, any other as it is) or empty for none."),
      cfgmap::Field("polls_to_archive", &Config::polls_to_archive)
          .Doc("Polls for which the state of files no longer seen is kept."),
      cfgmap::Field("acquire_fs_lock", &Config::acquire_fs_lock)
          .Doc("Take a file-system lock on a file before reading it."),
      cfgmap::Field("file_cache_advise", &Config::file_cache_advise)
          .Doc("Tell the kernel not to keep read file pages in the cache."),
      cfgmap::Field("on_truncate", &Config::on_truncate)
          .Doc("What to do when a file shrinks: ignore, read_whole_file or read_new.")
          .OneOf({"ignore", "read_whole_file", "read_new"}),
      cfgmap::Field("skip_unmodified_files", &Config::skip_unmodified_files)
          .Doc("Skip files whose modification time has not changed since the last poll.")};
}

Config Config::NewDefault() {
  Config c;
  c.poll_interval = std::chrono::milliseconds(200);
  c.max_concurrent_files = 1024;
  c.start_at = std::string(kStartAtEnd);
  c.fingerprint_size.bytes = 1000;
  c.initial_buffer_size.bytes = 16384;
  c.max_log_size.bytes = 1024 * 1024;
  c.max_log_size_behavior = std::string(kMaxLogSizeBehaviorSplit);
  c.encoding = "utf-8";
  c.force_flush_period = std::chrono::milliseconds(500);
  c.on_truncate = std::string(kOnTruncateIgnore);
  return c;
}

Error Config::Validate() const {
  if (auto m = matcher::New(criteria); !m.ok()) return m.error();
  if (fingerprint_size.bytes < kMinFingerprintSize) {
    return Errorf("'fingerprint_size' must be at least {} bytes", kMinFingerprintSize);
  }
  if (max_log_size.bytes < 1) return Error::New("'max_log_size' must be positive");
  if (max_concurrent_files < 1) return Error::New("'max_concurrent_files' must be positive");
  if (max_batches < 0) return Error::New("'max_batches' must not be negative");
  if (max_log_size_behavior != kMaxLogSizeBehaviorSplit && max_log_size_behavior != kMaxLogSizeBehaviorTruncate) {
    return Errorf("'max_log_size_behavior' must be either '{}' or '{}'", kMaxLogSizeBehaviorSplit,
                  kMaxLogSizeBehaviorTruncate);
  }
  if (auto enc = split::Encoding::Lookup(encoding); !enc.ok()) return cfgmap::AtField("encoding", enc.error());
  if (delete_after_read) {
    if (!metadata::AllowFileDeletionGate().IsEnabled()) {
      return Errorf("'delete_after_read' requires feature gate '{}'", metadata::AllowFileDeletionGate().ID());
    }
    if (start_at == kStartAtEnd) return Error::New("'delete_after_read' cannot be used with 'start_at: end'");
  }
  if (header) {
    if (!metadata::AllowHeaderMetadataParsingGate().IsEnabled()) {
      return Errorf("'header' requires feature gate '{}'", metadata::AllowHeaderMetadataParsingGate().ID());
    }
    if (start_at == kStartAtEnd) return Error::New("'header' cannot be specified with 'start_at: end'");
    std::optional<split::Encoding> enc;
    if (auto found = split::Encoding::Lookup(encoding); found.ok()) enc = *found;
    auto built = header::Config::New(component::TelemetrySettings{}, header->pattern, header->metadata_operators, enc);
    if (!built.ok()) return Errorf("invalid config for 'header': {}", built.error());
  }
  if (on_truncate != kOnTruncateIgnore && on_truncate != kOnTruncateReadWholeFile &&
      on_truncate != kOnTruncateReadNew) {
    return Errorf("'on_truncate' must be one of: {}, {}, {}", kOnTruncateIgnore, kOnTruncateReadWholeFile,
                  kOnTruncateReadNew);
  }
  // A polling period and a buffer capacity that cannot work are refused
  // here rather than failing later.
  if (poll_interval <= cfgmap::Duration::zero()) return Error::New("'poll_interval' must be positive");
  if (initial_buffer_size.bytes < 0) return Error::New("'initial_buffer_size' must not be negative");
  return {};
}

Result<std::unique_ptr<Manager>> Config::Build(const component::TelemetrySettings& settings, emit::Callback cb) const {
  if (Error err = Validate()) return err;
  if (!cb) return Error::New("must provide emit function");
  auto enc = split::Encoding::Lookup(encoding);
  if (!enc.ok()) return Errorf("failed to find encoding: {}", enc.error());
  auto split_func = split::FuncWithLogger(multiline, *enc, false, static_cast<size_t>(max_log_size.bytes), nullptr);
  if (!split_func.ok()) return split_func.error();
  trim::Func trim_func = nullptr;
  if (enc->kind() != split::Encoding::Kind::Nop) {
    trim_func = trim::Config{.preserve_leading_whitespaces = preserve_leading_whitespaces,
                             .preserve_trailing_whitespaces = preserve_trailing_whitespaces}
                    .Func();
    if (preserve_leading_whitespaces && preserve_trailing_whitespaces) trim_func = nullptr;
  }
  bool from_beginning = false;
  if (start_at == kStartAtBeginning) {
    from_beginning = true;
  } else if (start_at != kStartAtEnd) {
    return Errorf("invalid start_at location '{}' {}", start_at,
                  AcceptedValues(start_at, {std::string(kStartAtBeginning), std::string(kStartAtEnd)}));
  }
  auto m = matcher::New(criteria);
  if (!m.ok()) return m.error();
  header::ConfigPtr header_config;
  if (header) {
    auto built = header::Config::New(settings, header->pattern, header->metadata_operators, *enc);
    if (!built.ok()) return Errorf("failed to build header config: {}", built.error());
    header_config = std::move(built).value();
  }

  std::unique_ptr<Manager> mgr(new Manager());
  mgr->set_ = settings;
  mgr->set_.logger = settings.logger.With({{"component", "fileconsumer"}});
  mgr->unchecked_patterns_ = criteria.include;
  reader::Factory& f = mgr->reader_factory_;
  f.settings = mgr->set_;
  f.header_config = std::move(header_config);
  f.from_beginning = from_beginning;
  f.fingerprint_size = static_cast<size_t>(fingerprint_size.bytes);
  f.initial_buffer_size = initial_buffer_size.bytes;
  f.max_log_size = max_log_size.bytes;
  f.truncate_on_max_log_size = max_log_size_behavior == kMaxLogSizeBehaviorTruncate;
  f.encoding = *enc;
  f.split_func = std::move(split_func).value();
  f.trim_func = trim_func;
  f.flush_timeout = force_flush_period;
  f.emit_func = std::move(cb);
  f.attributes = resolver;
  f.delete_at_eof = delete_after_read;
  f.compression = compression;
  f.acquire_fs_lock = acquire_fs_lock;
  f.file_cache_advise = file_cache_advise;

  auto tb = metadata::NewTelemetryBuilder(settings);
  if (!tb.ok()) return tb.error();
  mgr->telemetry_builder_ = *tb;
  mgr->file_matcher_ = *m;
  mgr->poll_interval_ = poll_interval;
  mgr->max_batches_ = max_batches;
  mgr->max_batch_files_ = static_cast<size_t>(std::max<int64_t>(max_concurrent_files / 2, 1));
  mgr->polls_to_archive_ = static_cast<int>(polls_to_archive);
  mgr->on_truncate_ = on_truncate;
  mgr->skip_unmodified_files_ = skip_unmodified_files;
  return mgr;
}

}  // namespace quarnel::fileconsumer
