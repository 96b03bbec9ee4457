/*
 * Turns the kernel's NFS client and server statistics text into records. GetOSNfsStats and
 * GetOSNfsdStats open a file and hand it as a Reader to the matching parser, which cuts it into
 * lines and passes each one to a handler chosen by its first word. Each handler checks the line's
 * numbers and fills one member of the record, so a member whose line is absent stays unset. A file
 * that cannot be opened gives an empty optional, while a malformed line fails the whole parse.
 */
#include "receiver/hostmetricsreceiver/internal/scraper/nfsscraper/nfs_stats.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "internal/base/io.h"
#include "internal/hoststats/procparse/text.h"

namespace quarnel::nfsscraper {

// The position is the procedure number, and ParseNfsCallStats pairs names with counters by
// position alone. Inserting or reordering an entry would relabel all the counters after it. Client
// and server share this table.
const std::array<std::string_view, 22> kNfsV3ProcedureNames = {
    "NULL",    "GETATTR",     "SETATTR", "LOOKUP", "ACCESS",   "READLINK", "READ",   "WRITE",
    "CREATE",  "MKDIR",       "SYMLINK", "MKNOD",  "REMOVE",   "RMDIR",    "RENAME", "LINK",
    "READDIR", "READDIRPLUS", "FSSTAT",  "FSINFO", "PATHCONF", "COMMIT",
};

// Follows the order of the counters on the client's proc4 line, which differs from the protocol's
// operation numbers used on the server side: READ is entry 1 here but entry 25 in
// kNfsdV4OperationNames. New names belong at the end.
const std::array<std::string_view, 69> kNfsV4OperationNames = {
    "NULL",
    "READ",
    "WRITE",
    "COMMIT",
    "OPEN",
    "OPEN_CONFIRM",
    "OPEN_NOATTR",
    "OPEN_DOWNGRADE",
    "CLOSE",
    "SETATTR",
    "FSINFO",
    "RENEW",
    "SETCLIENTID",
    "SETCLIENTID_CONFIRM",
    "LOCK",
    "LOCKT",
    "LOCKU",
    "ACCESS",
    "GETATTR",
    "LOOKUP",
    "LOOKUP_ROOT",
    "REMOVE",
    "RENAME",
    "LINK",
    "SYMLINK",
    "CREATE",
    "PATHCONF",
    "STATFS",
    "READLINK",
    "READDIR",
    "SERVER_CAPS",
    "DELEGRETURN",
    "GETACL",
    "SETACL",
    "FS_LOCATIONS",
    "RELEASE_LOCKOWNER",
    "SECINFO",
    "FSID_PRESENT",
    "EXCHANGE_ID",
    "CREATE_SESSION",
    "DESTROY_SESSION",
    "SEQUENCE",
    "GET_LEASE_TIME",
    "RECLAIM_COMPLETE",
    "GETDEVICEINFO",
    "LAYOUTGET",
    "LAYOUTCOMMIT",
    "LAYOUTRETURN",
    "SECINFO_NO_NAME",
    "TEST_STATEID",
    "FREE_STATEID",
    "GETDEVICELIST",
    "BIND_CONN_TO_SESSION",
    "DESTROY_CLIENTID",
    "SEEK",
    "ALLOCATE",
    "DEALLOCATE",
    "LAYOUTSTATS",
    "CLONE",
    "COPY",
    "OFFLOAD_CANCEL",
    "COPY_NOTIFY",
    "LOOKUPP",
    "LAYOUTERROR",
    "GETXATTR",
    "SETXATTR",
    "LISTXATTRS",
    "REMOVEXATTR",
    "READ_PLUS",
};

// The server's proc4 line counts only these two procedures; the operations carried inside COMPOUND
// are counted on the proc4ops line.
const std::array<std::string_view, 2> kNfsdV4ProcedureNames = {"NULL", "COMPOUND"};

// Indexed by the protocol's operation number. Those start at 3 with ACCESS, so the first three
// entries are placeholders that keep the rest in position.
const std::array<std::string_view, 76> kNfsdV4OperationNames = {
    "UNUSED_IGNORE0",
    "UNUSED_IGNORE1",
    "UNUSED_IGNORE2",
    "ACCESS",
    "CLOSE",
    "COMMIT",
    "CREATE",
    "DELEGPURGE",
    "DELEGRETURN",
    "GETATTR",
    "GETFH",
    "LINK",
    "LOCK",
    "LOCKT",
    "LOCKU",
    "LOOKUP",
    "LOOKUPP",
    "NVERIFY",
    "OPEN",
    "OPENATTR",
    "OPEN_CONFIRM",
    "OPEN_DOWNGRADE",
    "PUTFH",
    "PUTPUBFH",
    "PUTROOTFH",
    "READ",
    "READDIR",
    "READLINK",
    "REMOVE",
    "RENAME",
    "RENEW",
    "RESTOREFH",
    "SAVEFH",
    "SECINFO",
    "SETATTR",
    "SETCLIENTID",
    "SETCLIENTID_CONFIRM",
    "VERIFY",
    "WRITE",
    "RELEASE_LOCKOWNER",
    "BACKCHANNEL_CTL",
    "BIND_CONN_TO_SESSION",
    "EXCHANGE_ID",
    "CREATE_SESSION",
    "DESTROY_SESSION",
    "FREE_STATEID",
    "GET_DIR_DELEGATION",
    "GETDEVICEINFO",
    "GETDEVICELIST",
    "LAYOUTCOMMIT",
    "LAYOUTGET",
    "LAYOUTRETURN",
    "SECINFO_NO_NAME",
    "SEQUENCE",
    "SET_SSV",
    "TEST_STATEID",
    "WANT_DELEGATION",
    "DESTROY_CLIENTID",
    "RECLAIM_COMPLETE",
    "ALLOCATE",
    "COPY",
    "COPY_NOTIFY",
    "DEALLOCATE",
    "IO_ADVISE",
    "LAYOUTERROR",
    "LAYOUTSTATS",
    "OFFLOAD_CANCEL",
    "OFFLOAD_STATUS",
    "READ_PLUS",
    "SEEK",
    "WRITE_SAME",
    "CLONE",
    "GETXATTR",
    "SETXATTR",
    "LISTXATTRS",
    "REMOVEXATTR",
};

namespace {

// Calls on_line with every line of in (line end and a carriage return before
// it removed); stops at the first error of on_line or of the stream.
Error ScanLines(Reader& in, const std::function<Error(std::string_view)>& on_line, bool& read_failed) {
  // Set together with read_failed when a line is over the limit, so that ParseFile reports it as a
  // scanning error and not as a bad line.
  static const Error too_long = Error::Sentinel("token too long");
  // Holds the unfinished end of the input between reads, since a line may be split across two
  // buffers.
  std::string pending;
  uint8_t buf[4096];
  auto emit = [&](std::string_view line) -> Error {
    // The one extra byte stands for the line end: a line of kMaxLineSize - 1 bytes passes and one
    // of kMaxLineSize does not. A carriage return counts too, as it is removed only afterwards.
    if (line.size() + 1 > kMaxLineSize) {
      read_failed = true;
      return too_long;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return on_line(line);
  };
  for (;;) {
    Result<size_t> n = in.Read(buf);
    if (!n.ok()) {
      read_failed = true;
      return n.error();
    }
    // A read of zero bytes means the end of the input.
    if (*n == 0) break;
    pending.append(reinterpret_cast<const char*>(buf), *n);
    size_t start = 0;
    for (size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      // The view points into pending and is valid only during the call, so on_line must not keep
      // it.
      if (Error err = emit(std::string_view(pending).substr(start, nl - start))) return err;
      start = nl + 1;
    }
    // Drops all finished lines at once, after the loop, because erasing earlier would invalidate
    // the offsets. From "net 1\nrp" the line "net 1" is emitted and "rp" stays for the next read.
    pending.erase(0, start);
    // Gives up on a line that has reached the limit without a line end, so pending cannot grow
    // without bound.
    if (pending.size() >= kMaxLineSize) {
      read_failed = true;
      return too_long;
    }
  }
  // The last line may lack a line end. Input that does end in one leaves pending empty here, so no
  // extra blank line is produced.
  if (!pending.empty()) return emit(pending);
  return {};
}

Error FieldCountError(std::string_view what) {
  return Error::New("parsing nfs " + std::string(what) + " stats: unexpected field count");
}

// Needs at least four values and ignores further ones; side only goes into the error text.
Result<NfsNetStats> ParseNet(std::span<const uint64_t> v, std::string_view side) {
  if (v.size() < 4) return FieldCountError(std::string(side) + " network");
  return NfsNetStats{v[0], v[1], v[2], v[3]};
}

// A handler fills its member of the record from the line's values.
template <typename Record>
using Handler = std::function<Error(std::span<const uint64_t>, Record&)>;

// Makes a handler that stores the parsed group in the given optional member. The member is written
// only on success, and a repeated line replaces the earlier value.
template <typename T, typename Record>
Handler<Record> Into(std::optional<T> Record::*member, std::function<Result<T>(std::span<const uint64_t>)> parse) {
  return [member, parse = std::move(parse)](std::span<const uint64_t> v, Record& rec) -> Error {
    Result<T> r = parse(v);
    if (!r.ok()) return r.error();
    rec.*member = std::move(*r);
    return {};
  };
}

// Makes the handler for a line of per-call counters. It keeps a reference to names, so the array
// must outlive the handler; the tables above are at namespace scope and do.
template <typename Record, size_t N>
Handler<Record> Calls(std::vector<CallStats> Record::*member, int64_t version,
                      const std::array<std::string_view, N>& names) {
  return [member, version, &names](std::span<const uint64_t> v, Record& rec) -> Error {
    Result<std::vector<CallStats>> r = ParseNfsCallStats(version, names, v);
    if (!r.ok()) return r.error();
    rec.*member = std::move(*r);
    return {};
  };
}

struct Key {
  std::string_view name;
  // When set, only the first value is converted. The rest of the line may then hold text that is
  // not a whole number, such as decimals, without failing the parse.
  bool first_value_only;
};

template <typename Record>
Result<Record> ParseFile(Reader& in, std::string_view path, std::string_view side,
                         std::span<const std::pair<Key, Handler<Record>>> handlers) {
  Record rec;
  // Kept outside the callback so that its storage is reused from line to line.
  std::vector<std::string_view> fields;
  bool read_failed = false;
  Error err = ScanLines(
      in,
      [&](std::string_view line) -> Error {
        fields.clear();
        procparse::SplitFields(line, fields);
        // Checked before the key is looked up, so a blank line or a lone word fails the parse even
        // where the key would be ignored. It also guarantees that the span below has at least one
        // value.
        if (fields.size() < 2) return Errorf("Invalid line (<2 fields) in {}: {}", path, line);
        for (const auto& [key, handle] : handlers) {
          if (fields[0] != key.name) continue;
          std::span<const std::string_view> values(fields.data() + 1, key.first_value_only ? 1 : fields.size() - 1);
          Result<std::vector<uint64_t>> nums = ParseStringsToUint64s(values);
          if (!nums.ok()) return Errorf("error parsing line to Uint64 in {}: {}: {}", path, line, nums.error());
          if (Error herr = handle(*nums, rec)) return Errorf("error parsing line in {}: {}: {}", path, line, herr);
          return {};
        }
        // Lines with an unknown key are skipped, so additions to the format do not break the
        // parse.
        return {};
      },
      read_failed);
  // Errors from the callback already name the path and the line; only read errors still need the
  // side added. Either way, the partly filled record is dropped.
  if (err) {
    if (read_failed) return Errorf("error scanning nfs {} stats: {}", side, err);
    return err;
  }
  return rec;
}

// Runs parse over the file's contents. An outer error means that reading or parsing failed,
// whereas an empty optional means that the file could not be opened, whatever the reason.
template <typename Record, typename Parse>
Result<std::optional<Record>> ReadFile(const std::string& file, Parse parse) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::optional<Record>();
  class FdReader final : public Reader {
   public:
    FdReader(int fd, const std::string& name) : fd_(fd), name_(name) {}
    Result<size_t> Read(std::span<uint8_t> buf) override {
      for (;;) {
        ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n >= 0) return static_cast<size_t>(n);
        // A read interrupted by a signal is tried again; other failures are returned with the file
        // name.
        if (errno != EINTR) return Errorf("read {}: {}", name_, std::strerror(errno));
      }
    }

   private:
    int fd_;
    const std::string& name_;
  } reader(fd, file);
  // Parsing must be complete before the descriptor is closed, and the result is checked only after
  // that, so the descriptor is released on failure as well.
  Result<Record> r = parse(reader);
  ::close(fd);  // an error on closing changes nothing
  if (!r.ok()) return r.error();
  return std::optional<Record>(std::move(*r));
}

}  // namespace

// Converts all fields or none: the first bad one ends the work with an error that quotes it and
// says whether it was out of range or not a number.
Result<std::vector<uint64_t>> ParseStringsToUint64s(std::span<const std::string_view> fields) {
  std::vector<uint64_t> out(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    procparse::NumberStatus st = procparse::ParseUint64(fields[i], out[i]);
    if (st == procparse::NumberStatus::kOk) continue;
    Error why = Errorf("parsing {}: {}", Quote(fields[i]),
                       st == procparse::NumberStatus::kRange ? "value out of range" : "invalid syntax");
    return Errorf("failed to convert string '{}' to uint64: {}", fields[i], why);
  }
  return out;
}

// Pairs counters with names. The first value states how many counters follow: {2, 5, 90} with
// kNfsdV4ProcedureNames gives NULL 5 and COMPOUND 90.
Result<std::vector<CallStats>> ParseNfsCallStats(int64_t nfs_version, std::span<const std::string_view> names,
                                                 std::span<const uint64_t> values) {
  // A line with just a count, even a count of 0, is an error and not an empty list.
  if (values.size() < 2) return Error::New("found empty stats line");
  if (values[0] != values.size() - 1) return Error::New("parsing nfs stats: unexpected field count");
  std::vector<CallStats> out;
  // Counters beyond the known names are dropped, and a shorter line fills only the leading names,
  // so the number of counters may differ from the table's size in either direction.
  const size_t n = std::min(values.size() - 1, names.size());
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back({nfs_version, names[i], values[i + 1]});
  return out;
}

// Takes the first three values and ignores any after them; fewer is an error that reports how many
// were found.
Result<NfsRPCStats> ParseNfsRPCStats(std::span<const uint64_t> v) {
  if (v.size() < 3) return Errorf("parsing nfs client RPC stats: unexpected field count: {}", v.size());
  return NfsRPCStats{v[0], v[1], v[2]};
}

Result<NfsdRPCStats> ParseNfsdRPCStats(std::span<const uint64_t> v) {
  if (v.size() < 5) return Errorf("parsing nfs server RPC stats: unexpected field count: {}", v.size());
  return NfsdRPCStats{v[0], v[1], v[2], v[3], v[4]};
}

Result<NfsStats> ParseNfsStats(Reader& in) {
  using R = NfsStats;
  // The handlers are built once, on the first call, and shared by later ones. They hold no state
  // of a parse, since the record is passed in each time.
  static const std::array<std::pair<Key, Handler<R>>, 4> handlers = {{
      {{"net", false}, Into<NfsNetStats, R>(&R::nfs_net_stats, [](auto v) { return ParseNet(v, "client"); })},
      {{"rpc", false}, Into<NfsRPCStats, R>(&R::nfs_rpc_stats, [](auto v) { return ParseNfsRPCStats(v); })},
      {{"proc3", false}, Calls(&R::nfs_v3_procedure_stats, 3, kNfsV3ProcedureNames)},
      {{"proc4", false}, Calls(&R::nfs_v4_operation_stats, 4, kNfsV4OperationNames)},
  }};
  // The path only labels error messages; the data comes from whatever Reader the caller passes.
  return ParseFile<R>(in, kNfsStatsPath, "client", handlers);
}

Result<NfsdStats> ParseNfsdStats(Reader& in) {
  using R = NfsdStats;
  // Keys are compared as whole words, so "proc4" does not also catch "proc4ops". Only "th" limits
  // itself to its first value, the thread count; the other lines must be whole numbers throughout.
  static const std::array<std::pair<Key, Handler<R>>, 9> handlers = {{
      {{"rc", false},
       Into<NfsdRepcacheStats, R>(&R::nfsd_repcache_stats,
                                  [](auto v) -> Result<NfsdRepcacheStats> {
                                    // Like the other server groups, this one sets a minimum and
                                    // ignores surplus values.
                                    if (v.size() < 3) return FieldCountError("server repcache");
                                    return NfsdRepcacheStats{v[0], v[1], v[2]};
                                  })},
      {{"fh", false},
       Into<NfsdFhStats, R>(&R::nfsd_fh_stats,
                            [](auto v) -> Result<NfsdFhStats> {
                              if (v.empty()) return FieldCountError("server fh");
                              return NfsdFhStats{v[0]};
                            })},
      {{"io", false},
       Into<NfsdIoStats, R>(&R::nfsd_io_stats,
                            [](auto v) -> Result<NfsdIoStats> {
                              if (v.size() < 2) return FieldCountError("server io");
                              return NfsdIoStats{v[0], v[1]};
                            })},
      {{"th", true},
       Into<NfsdThreadStats, R>(&R::nfsd_thread_stats,
                                [](auto v) -> Result<NfsdThreadStats> {
                                  if (v.empty()) return FieldCountError("server thread");
                                  return NfsdThreadStats{v[0]};
                                })},
      {{"net", false}, Into<NfsdNetStats, R>(&R::nfsd_net_stats, [](auto v) { return ParseNet(v, "server"); })},
      {{"rpc", false}, Into<NfsdRPCStats, R>(&R::nfsd_rpc_stats, [](auto v) { return ParseNfsdRPCStats(v); })},
      {{"proc3", false}, Calls(&R::nfsd_v3_procedure_stats, 3, kNfsV3ProcedureNames)},
      {{"proc4", false}, Calls(&R::nfsd_v4_procedure_stats, 4, kNfsdV4ProcedureNames)},
      {{"proc4ops", false}, Calls(&R::nfsd_v4_operation_stats, 4, kNfsdV4OperationNames)},
  }};
  return ParseFile<R>(in, kNfsdStatsPath, "server", handlers);
}

// An empty optional means that the file could not be opened. A file that opens but lacks some
// lines still gives a record, with those groups unset.
Result<std::optional<NfsStats>> GetOSNfsStats(const std::string& file) {
  return ReadFile<NfsStats>(file, [](Reader& r) { return ParseNfsStats(r); });
}

Result<std::optional<NfsdStats>> GetOSNfsdStats(const std::string& file) {
  return ReadFile<NfsdStats>(file, [](Reader& r) { return ParseNfsdStats(r); });
}

}  // namespace quarnel::nfsscraper
