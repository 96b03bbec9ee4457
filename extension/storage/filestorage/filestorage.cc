/*
 * Gives components storage clients on files named after them and can replace damaged files.
 * NewLocalFileStorage creates directories if asked, Start may clear leftover compaction files, and
 * GetClient turns kind, ID and name into a file name, opens it, and compacts it when on_start is
 * set. With recreate, a DatabaseFault on opening or compacting gets the file renamed as a backup
 * and a fresh one opened. Clients are handed to the caller; Shutdown closes none of them.
 */
#include "extension/storage/filestorage/filestorage.h"

#include <glob.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <vector>

#include "internal/tlslib/tlslib.h"

namespace quarnel::filestorage {

namespace {

// The words become part of file names on disk, so after changing one, existing files would no
// longer be found.
std::string_view KindWord(const component::Kind& kind) {
  if (kind == component::Kind::Receiver()) return "receiver";
  if (kind == component::Kind::Processor()) return "processor";
  if (kind == component::Kind::Exporter()) return "exporter";
  if (kind == component::Kind::Extension()) return "extension";
  if (kind == component::Kind::Connector()) return "connector";
  return "other";
}

// Decodes one UTF-8 character at s[i]; an invalid sequence is U+FFFD of
// length 1 (overlong forms and surrogates are invalid too).
char32_t DecodeRune(std::string_view s, size_t i, size_t* len) {
  // The index i must be below s.size(). The length starts at 1 so that each early return steps
  // over a single byte and decoding resumes at the next. Traced for E2 82 AC: r starts at 2,
  // becomes 0x82, then 0x20AC, with length 3.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  *len = 1;
  if (c < 0x80) return c;
  size_t n = 0;
  char32_t r = 0;
  char32_t min = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0xFFFD;
  }
  if (i + n > s.size()) return 0xFFFD;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0xFFFD;
    r = (r << 6) | (b(k) & 0x3F);
  }
  // The minimum catches overlong forms: E0 80 80 decodes to 0, below 0x800. ED A0 80 gives the
  // surrogate 0xD800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
  *len = n;
  return r;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  // Normalizing folds '.', '..' and doubled slashes: '/a/../b/' with 'c' gives '/b/c'. The
  // trimming after it spares a lone '/'.
  std::string joined = (std::filesystem::path(dir) / name).lexically_normal().string();
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined;
}

// One character of a class: an escaped or plain character, not "-" or "]".
bool ClassChar(std::string_view p, size_t& i) {
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
  if (p[i] == '\\') {
    ++i;
    if (i >= p.size()) return false;
  }
  size_t len = 1;
  (void)DecodeRune(p, i, &len);  // only the length matters here
  i += len;
  return true;
}

// The file-name pattern syntax: "\\" escapes the next character and must
// not end the pattern; "[" opens a non-empty class of characters and
// ranges, optionally negated with "^", closed by "]".
bool ValidPattern(std::string_view p) {
  for (size_t i = 0; i < p.size();) {
    if (p[i] == '\\') {
      if (i + 1 >= p.size()) return false;
      i += 2;
    } else if (p[i] == '[') {
      ++i;
      if (i < p.size() && p[i] == '^') ++i;
      // On the first pass a ']' goes to ClassChar, which refuses it, so '[]' is invalid; an
      // unclosed class fails there too, at the end of p. For '[a-z]', ClassChar takes a, the '-'
      // calls for a second ClassChar that takes z, and ']' ends the loop.
      for (bool first = true;; first = false) {
        if (i < p.size() && p[i] == ']' && !first) {
          ++i;
          break;
        }
        if (!ClassChar(p, i)) return false;
        if (i < p.size() && p[i] == '-') {
          ++i;
          if (!ClassChar(p, i)) return false;
        }
      }
    } else {
      ++i;
    }
  }
  return true;
}

}  // namespace

// Keeps ASCII letters, digits, '.', '-' and '_' and writes other characters as '~' with at least
// four hex digits. '/' becomes ~002F, so the result is a single path component; '~' itself becomes
// ~007E, and an invalid byte ~FFFD.
std::string Sanitize(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size();) {
    size_t len = 1;
    char32_t r = DecodeRune(raw, i, &len);
    if ((r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '.' || r == '-' ||
        r == '_') {
      out.push_back(static_cast<char>(r));
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "~%04X", static_cast<unsigned>(r));
      out += buf;
    }
    i += len;
  }
  return out;
}

// Two digits for each of the 32 digest bytes give 64 characters whatever the input length, which
// is why GetFileClient can use it for names that are too long.
std::string Hash(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

std::string RawClientName(const component::Kind& kind, const component::ID& id, std::string_view name) {
  // The underscore before id.Name() stays when that name is empty: a receiver of type t gives
  // 'receiver_t_', and with the client name x 'receiver_t__x'.
  std::string raw = fmt::format("{}_{}_{}", KindWord(kind), id.Type().String(), id.Name());
  if (!name.empty()) fmt::format_to(std::back_inserter(raw), "_{}", name);
  return raw;
}

std::string BackupTime(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int64_t frac = ms % 1000;
  // Times before 1970 leave a negative remainder, as division truncates toward zero. For -1 ms,
  // secs is 0 and frac -1; the correction makes them -1 and 999, hence 19691231T235959.999Z.
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec, frac);
}

// A malformed pattern is returned as an error. Files that cannot be unlinked are only collected
// and logged together, so one of them stops neither the remaining removals nor Start.
Error Cleanup(const std::string& directory, const Logger& logger) {
  const std::string pattern = JoinPath(directory, "tempdb") + "*";
  if (!ValidPattern(pattern)) {
    Error err = Error::New("syntax error in pattern");
    logger.Info("cleanup error listing temporary files", {ErrorField(err)});
    return err;
  }
  glob_t g{};
  int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
  std::vector<Error> errs;
  if (rc == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      const std::string file = g.gl_pathv[i];
      if (::unlink(file.c_str()) != 0) {
        errs.push_back(NewPathError("remove", file, errno));
        continue;
      }
      logger.Debug("cleanup", {{"deletedFile", file}});
    }
  }
  ::globfree(&g);
  if (!errs.empty()) logger.Info("cleanup errors", {ErrorField(Join(errs, kErrorListSeparator))});
  return {};
}

Error EnsureDirectoryExists(const std::string& directory, uint32_t perms) {
  struct stat st {};
  if (::stat(directory.c_str(), &st) == 0 || errno != ENOENT) return {};
  std::filesystem::path built;
  // Builds the path part by part: '/a/b/' yields '/', 'a', 'b' and an empty last part. The root
  // and the empty part need no mkdir, and EEXIST is accepted for parents already there. The umask
  // still applies to perms.
  for (const auto& part : std::filesystem::path(directory)) {
    built /= part;
    if (part == "/" || part.empty()) continue;
    if (::mkdir(built.c_str(), perms) != 0 && errno != EEXIST) return NewPathError("mkdir", built.string(), errno);
  }
  return {};
}

Result<std::shared_ptr<LocalFileStorage>> NewLocalFileStorage(Logger logger, const Config& cfg) {
  if (cfg.create_directory) {
    // Parsed before the loop, so a bad permission text fails with no directory made.
    Result<uint32_t> perms = ParseDirectoryPermissions(cfg.directory_permissions);
    if (!perms.ok()) return perms.error();
    for (const std::string& dir : cfg.Directories()) {
      if (Error err = EnsureDirectoryExists(dir, *perms)) return err;
    }
  }
  return std::make_shared<LocalFileStorage>(std::move(logger), cfg);
}

Error LocalFileStorage::Start(const Context&, const std::shared_ptr<component::Host>&) {
  if (cfg_.compaction.cleanup_on_start) return Cleanup(cfg_.compaction.directory, logger_);
  return {};
}

Error LocalFileStorage::Shutdown(const Context&) { return {}; }

Result<std::shared_ptr<storage::Client>> LocalFileStorage::GetClient(const Context& ctx, const component::Kind& kind,
                                                                     const component::ID& id, std::string_view name) {
  Result<std::shared_ptr<FileStorageClient>> c = GetFileClient(ctx, kind, id, name);
  if (!c.ok()) return c.error();
  return std::shared_ptr<storage::Client>(*c);
}

Result<std::shared_ptr<FileStorageClient>> LocalFileStorage::GetFileClient(const Context& ctx,
                                                                           const component::Kind& kind,
                                                                           const component::ID& id,
                                                                           std::string_view name) {
  const std::string sanitized = Sanitize(RawClientName(kind, id, name));
  std::string path = JoinPath(cfg_.directory, sanitized);
  Result<std::shared_ptr<FileStorageClient>> client = CreateClientWithPanicRecovery(path);
  if (!client.ok()) {
    // ENAMETOOLONG gets one retry under the hash of the sanitized name. The hash depends on that
    // name alone, so the same component finds its file again after a restart.
    const PathError* pe = As<PathError>(client.error());
    if (pe != nullptr && pe->Errno() == ENAMETOOLONG) {
      if (Error err = tlslib::LoadCrypto()) return err;
      std::string hashed = JoinPath(cfg_.directory, Hash(sanitized));
      logger_.Warn("filename too long, using hashed filename instead",
                   {{"originalFile", path}, {"component", sanitized}, {"hashedFileName", hashed}});
      path = std::move(hashed);
      client = CreateClientWithPanicRecovery(path);
    }
  }
  if (!client.ok()) return client.error();
  if (!cfg_.compaction.on_start) return client;
  Result<std::shared_ptr<FileStorageClient>> compacted = CompactOnStart(ctx, *client, path);
  if (compacted.ok()) return compacted;
  return compacted.error();
}

Result<std::shared_ptr<FileStorageClient>> LocalFileStorage::CreateClientWithPanicRecovery(const std::string& path) {
  Result<std::shared_ptr<FileStorageClient>> client = FileStorageClient::New(logger_, path, cfg_);
  // An error passes through unchanged unless recreate is set and it is a DatabaseFault;
  // GetFileClient depends on this to see ENAMETOOLONG.
  if (!cfg_.recreate || client.ok()) return client;
  const DatabaseFault* fault = As<DatabaseFault>(client.error());
  if (fault == nullptr) return client;
  logger_.Warn("Database corruption detected, recreating database file", {{"file", path}, {"panic", fault->What()}});
  return BackupAndRecreateClient(path);
}

Result<std::shared_ptr<FileStorageClient>> LocalFileStorage::BackupAndRecreateClient(const std::string& path) {
  const std::string backup = path + "." + BackupTime(std::chrono::system_clock::now()) + ".backup";
  // The rename frees path, so the New below starts without the damaged file. If it fails, no
  // client is opened. A fault from that New goes to the caller with no second recovery.
  if (::rename(path.c_str(), backup.c_str()) != 0) {
    return Errorf("error renaming corrupted database. Please remove {} manually: {}", path,
                  NewPathError("rename", path, errno));
  }
  logger_.Info("Corrupted database file renamed", {{"original", path}, {"backup", backup}});
  return FileStorageClient::New(logger_, path, cfg_);
}

Result<std::shared_ptr<FileStorageClient>> LocalFileStorage::CompactOnStart(const Context& ctx,
                                                                            std::shared_ptr<FileStorageClient> client,
                                                                            const std::string& path) {
  // Success or an ordinary error returns the same client; a DatabaseFault retires it for a fresh
  // client or an error, depending on recreate.
  Error err = client->Compact(cfg_.compaction.directory, cfg_.timeout, cfg_.compaction.max_transaction_size);
  if (!err) return client;
  const DatabaseFault* fault = As<DatabaseFault>(err);
  if (fault == nullptr) {
    // Best effort: the client stays usable on the uncompacted file.
    logger_.Error("compaction on start failed", {ErrorField(err)});
    return client;
  }
  logger_.Warn("panic during on_start compaction, database may be corrupted",
               {{"file", path}, {"panic", fault->What()}});
  // Closing comes before the rename and reopening, so that the old client is done with the file by
  // then. A failed close is only logged, and recovery goes on.
  if (Error close_err = client->Close(ctx)) {
    logger_.Error("failed to close corrupted database after compaction panic", {ErrorField(close_err)});
  }
  client.reset();
  Result<std::shared_ptr<FileStorageClient>> result =
      cfg_.recreate ? BackupAndRecreateClient(path)
                    : Result<std::shared_ptr<FileStorageClient>>(
                          Errorf("compaction failed due to panic, database may be corrupted: {}", fault->What()));
  if (!result.ok()) logger_.Error("compaction on start failed", {ErrorField(result.error())});
  return result;
}

}  // namespace quarnel::filestorage
