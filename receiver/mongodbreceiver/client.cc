/*
 * Talks to a MongoDB server through libmongoc and libbson, which are loaded at run time, and turns
 * replies into this receiver's own documents. MakeMongoClient translates the configuration into a
 * URI, gives the library our stream initiator and wraps the result in a MongoClient. Its commands
 * all pass through RunCommandRaw, which runs one at a time under a mutex, applies the context's
 * deadline and cancellation, and hands over the reply before freeing it; ReadCursor builds on that
 * for commands that return batches. The Client methods further down are written against
 * RunCommand, Aggregate and FindOne, so they hold no library details.
 */
#include "receiver/mongodbreceiver/client.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <mutex>
#include <stop_token>

#include "config/configtls/configtls.h"
#include "internal/base/dynlib.h"
#include "receiver/mongodbreceiver/stats.h"
#include "receiver/mongodbreceiver/stream.h"

namespace quarnel::mongodbreceiver {

namespace {

// The parts of libmongoc/libbson's C API used here, declared locally so the
// agent needs neither library to start.
struct alignas(128) BsonT {
  // The library writes replies straight into a BsonT on our stack, so size and alignment have to
  // match its bson_t.
  unsigned char bytes[128];
};
struct MongocClient;
struct MongocReadPrefs;

// The error domain that MakeError turns into a ServerError. libmongoc reports server errors under
// it with error API version 2, which MakeMongoClient selects.
constexpr uint32_t kDomainServer = 17;
constexpr int kReadSecondaryPreferred = 6;

using MongocLogFunc = void (*)(int level, const char* domain, const char* message, void* user_data);
using MongocStreamInitiator = MongocStream* (*)(const MongocUri*, const MongocHostList*, void*, BsonError*);

// Entry points looked up by name at run time. The compiler cannot check these signatures against
// the library, so each must match its C prototype exactly; a mismatch would show up as a corrupted
// call, not as a build error.
struct MongocFunctions {
  void (*mongoc_init)();
  void (*mongoc_log_set_handler)(MongocLogFunc, void*);
  MongocUri* (*mongoc_uri_new_with_error)(const char*, BsonError*);
  MongocUri* (*mongoc_uri_new_for_host_port)(const char*, uint16_t);
  void (*mongoc_uri_destroy)(MongocUri*);
  bool (*mongoc_uri_set_username)(MongocUri*, const char*);
  bool (*mongoc_uri_set_password)(MongocUri*, const char*);
  bool (*mongoc_uri_set_auth_source)(MongocUri*, const char*);
  bool (*mongoc_uri_set_auth_mechanism)(MongocUri*, const char*);
  bool (*mongoc_uri_set_mechanism_properties)(MongocUri*, const BsonT*);
  bool (*mongoc_uri_set_option_as_int32)(MongocUri*, const char*, int32_t);
  bool (*mongoc_uri_set_option_as_bool)(MongocUri*, const char*, bool);
  bool (*mongoc_uri_set_option_as_utf8)(MongocUri*, const char*, const char*);
  MongocClient* (*mongoc_client_new_from_uri_with_error)(const MongocUri*, BsonError*);
  void (*mongoc_client_destroy)(MongocClient*);
  bool (*mongoc_client_set_error_api)(MongocClient*, int32_t);
  void (*mongoc_client_set_stream_initiator)(MongocClient*, MongocStreamInitiator, void*);
  void (*mongoc_client_set_read_prefs)(MongocClient*, const MongocReadPrefs*);
  bool (*mongoc_client_command_simple)(MongocClient*, const char*, const BsonT*, const MongocReadPrefs*, BsonT*,
                                       BsonError*);
  MongocReadPrefs* (*mongoc_read_prefs_new)(int);
  void (*mongoc_read_prefs_destroy)(MongocReadPrefs*);
};

struct BsonFunctions {
  BsonT* (*bson_new_from_data)(const uint8_t*, size_t);
  void (*bson_destroy)(BsonT*);
  const uint8_t* (*bson_get_data)(const BsonT*);
};

struct Library {
  MongocFunctions mongoc;
  BsonFunctions bson;
};

// Fills the table, libbson first. Resolve's outcome is not looked at call by call: Done reports
// for the whole library, and it is checked before a pointer from that library is called.
Error LoadLibrary(Library& lib) {
  DynamicLibrary bson("libbson", "libbson-1.0.so.0");
  bson.Resolve(lib.bson.bson_new_from_data, "bson_new_from_data");
  bson.Resolve(lib.bson.bson_destroy, "bson_destroy");
  bson.Resolve(lib.bson.bson_get_data, "bson_get_data");
  if (Error err = bson.Done()) return err;
  DynamicLibrary m("libmongoc", "libmongoc-1.0.so.0");
  MongocFunctions& f = lib.mongoc;
  m.Resolve(f.mongoc_init, "mongoc_init");
  m.Resolve(f.mongoc_log_set_handler, "mongoc_log_set_handler");
  m.Resolve(f.mongoc_uri_new_with_error, "mongoc_uri_new_with_error");
  m.Resolve(f.mongoc_uri_new_for_host_port, "mongoc_uri_new_for_host_port");
  m.Resolve(f.mongoc_uri_destroy, "mongoc_uri_destroy");
  m.Resolve(f.mongoc_uri_set_username, "mongoc_uri_set_username");
  m.Resolve(f.mongoc_uri_set_password, "mongoc_uri_set_password");
  m.Resolve(f.mongoc_uri_set_auth_source, "mongoc_uri_set_auth_source");
  m.Resolve(f.mongoc_uri_set_auth_mechanism, "mongoc_uri_set_auth_mechanism");
  m.Resolve(f.mongoc_uri_set_mechanism_properties, "mongoc_uri_set_mechanism_properties");
  m.Resolve(f.mongoc_uri_set_option_as_int32, "mongoc_uri_set_option_as_int32");
  m.Resolve(f.mongoc_uri_set_option_as_bool, "mongoc_uri_set_option_as_bool");
  m.Resolve(f.mongoc_uri_set_option_as_utf8, "mongoc_uri_set_option_as_utf8");
  m.Resolve(f.mongoc_client_new_from_uri_with_error, "mongoc_client_new_from_uri_with_error");
  m.Resolve(f.mongoc_client_destroy, "mongoc_client_destroy");
  m.Resolve(f.mongoc_client_set_error_api, "mongoc_client_set_error_api");
  m.Resolve(f.mongoc_client_set_stream_initiator, "mongoc_client_set_stream_initiator");
  m.Resolve(f.mongoc_client_set_read_prefs, "mongoc_client_set_read_prefs");
  m.Resolve(f.mongoc_client_command_simple, "mongoc_client_command_simple");
  m.Resolve(f.mongoc_read_prefs_new, "mongoc_read_prefs_new");
  m.Resolve(f.mongoc_read_prefs_destroy, "mongoc_read_prefs_destroy");
  if (Error err = m.Done()) return err;
  // The library's own lines would go to the standard streams; what matters
  // comes back as each operation's error.
  f.mongoc_log_set_handler([](int, const char*, const char*, void*) {}, nullptr);
  // Comes after the log handler is installed, so lines logged during initialisation are dropped as
  // well.
  f.mongoc_init();
  return {};
}

Result<const Library*> Loaded() {
  // Constructed once, on the first call, even when several threads arrive together. It lives until
  // the process exits, which lets every MongoClient keep a plain pointer to the table.
  static LoadedFunctions<Library> lib(LoadLibrary);
  if (lib.err) return lib.err;
  return &lib.table;
}

// A bson_t made from our encoding, destroyed with the scope.
class OwnedBson {
 public:
  // bson_new_from_data copies the bytes, so `bytes` may be a temporary. It returns null for data
  // it does not accept as a document; users check get() before passing it on.
  OwnedBson(const Library* lib, const std::string& bytes)
      : lib_(lib), b_(lib->bson.bson_new_from_data(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) {}
  ~OwnedBson() {
    if (b_ != nullptr) lib_->bson.bson_destroy(b_);
  }
  // A copy would hold the same pointer and destroy it a second time.
  OwnedBson(const OwnedBson&) = delete;
  OwnedBson& operator=(const OwnedBson&) = delete;
  const BsonT* get() const { return b_; }

 private:
  const Library* lib_;
  BsonT* b_;
};

// The message of an error; the password never reaches it: libmongoc's texts
// name the user at most, and the password is removed should one hold it.
Error MakeError(const BsonError& e, const std::string& password) {
  // strnlen keeps the read inside the fixed array even if the text fills it without a terminator.
  std::string msg(e.message, strnlen(e.message, sizeof(e.message)));
  // An empty password would be found at once at position 0, and the loop would insert the marker
  // without end.
  if (!password.empty()) {
    for (size_t at = msg.find(password); at != std::string::npos; at = msg.find(password, at)) {
      msg.replace(at, password.size(), "[REDACTED]");
    }
  }
  // A server's error keeps its numeric code, which HasServerCode tests later. Errors from other
  // domains become plain ones, as their codes belong to the library.
  if (e.domain == kDomainServer) return Error::Make<ServerError>(static_cast<int32_t>(e.code), std::move(msg));
  return Error::New(msg);
}

// Clamped at both ends. 300 microseconds round down to 0, which MongoDB reads as "no limit" in
// maxTimeMS, so they become 1. Thirty days are 2,592,000,000 ms, beyond an int32, and become
// 2,147,483,647.
int32_t Millis(std::chrono::nanoseconds d) {
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<int32_t>(std::clamp<int64_t>(ms, 1, INT32_MAX));
}

// The mechanism whose user, when not configured, is the client
// certificate's subject (the library compares mechanisms ignoring case).
constexpr std::string_view kX509 = "MONGODB-X509";

// Limits a silent server even without a scrape deadline.
constexpr std::chrono::seconds kDefaultSocketTimeout{30};

// Owns one libmongoc client, a type that may not be used by two threads at once; the mutex makes
// this object usable from several. The configured password is kept solely to remove it from error
// messages.
class MongoClient final : public Client {
 public:
  MongoClient(const Library* lib, MongocClient* c, std::string password, std::unique_ptr<StreamOptions> streams)
      : lib_(lib), client_(c), password_(std::move(password)), streams_(std::move(streams)) {}
  ~MongoClient() override { (void)Disconnect(); }

  Result<Document> RunCommand(const Context& ctx, std::string_view db, const Document& cmd) override {
    // Stands until the callback replaces it, which happens whenever RunCommandRaw succeeds. A
    // reply that arrives but does not decode is therefore returned as an error through `doc`.
    Result<Document> doc = Error::New("no reply");
    if (Error err = RunCommandRaw(ctx, db, cmd, [&](std::string_view bytes) { doc = DecodeDocument(bytes); })) {
      return err;
    }
    return doc;
  }

  // The reply's bytes go to `read` while the library still holds them.
  Error RunCommandRaw(const Context& ctx, std::string_view db, const Document& cmd,
                      const std::function<void(std::string_view)>& read) {
    // Held through the network wait and through `read`, so other callers queue here, and `read`
    // must not call back into this client: the mutex is not recursive. The context is checked
    // after the lock is taken, so time spent queueing counts against the deadline.
    std::lock_guard lock(mu_);
    if (client_ == nullptr) return Error::New("client is disconnected");
    if (ctx.Err()) return ctx.Err();
    // A copy, because a deadline adds a field and the caller's command must stay as it was.
    Document sent = cmd;
    if (auto deadline = ctx.Deadline()) {
      const auto left = *deadline - Context::Clock::now();
      if (left <= std::chrono::nanoseconds::zero()) return Context::DeadlineExceeded();
      // Asks the server to give up when we would: 2.5 seconds left are sent as 2500. It is
      // appended because the first key of a MongoDB command names the command.
      sent.fields.emplace_back("maxTimeMS", Value::Int64(Millis(left)));
    }
    OwnedBson command(lib_, EncodeDocument(sent));
    if (command.get() == nullptr) return Error::New("invalid command document");
    BsonT reply{};
    BsonError err{};
    // The C call needs a terminated string, which a string_view does not promise.
    const std::string dbname(db);
    // Cancelling ctx shuts the client's sockets down: the library's wait on
    // the server ends at once.
    LiveSockets& live = *streams_->live;
    // Must come before the callback below is registered. If the token is already stopped, the
    // callback runs Abort inside its own constructor, and a Resume after that could undo it.
    live.Resume();
    bool ok = false;
    {
      // The inner block ends the callback's life right after the command. Its destructor waits for
      // an Abort running on another thread, so none can start or still be running when Aborted()
      // is read below or when the next command begins.
      std::stop_callback abort(ctx.StopToken(), [&live] { live.Abort(); });
      ok = lib_->mongoc.mongoc_client_command_simple(client_, dbname.c_str(), command.get(), nullptr, &reply, &err);
    }
    // Stays set for the life of the client, even if later commands succeed; Disconnect reads it.
    if (live.Aborted()) aborted_ = true;
    // The library initialises the reply on failure too, so it can be read and must be destroyed on
    // both paths.
    const uint8_t* data = lib_->bson.bson_get_data(&reply);
    uint32_t len = 0;
    // A BSON document begins with its total length, these four bytes included. memcpy reads it
    // without assuming alignment.
    std::memcpy(&len, data, sizeof(len));
    // Has to precede bson_destroy, since the view points into the reply's own memory.
    if (ok) read(std::string_view(reinterpret_cast<const char*>(data), len));
    lib_->bson.bson_destroy(&reply);
    // Sockets shut down by a cancellation surface as a network failure; the context's error tells
    // the caller the real cause. A reply that made it through before the cancellation still counts
    // as a success.
    if (!ok && ctx.StopToken().stop_requested()) return ctx.Err();
    if (!ok) return MakeError(err, password_);
    return {};
  }

  // The names are read from the reply's bytes: a server with many
  // databases costs their names, not a tree of its reply.
  Result<TextList> ListDatabaseNames(const Context& ctx) override {
    // ReadArrayTexts puts the names into the list's own buffer, so nothing refers to the reply
    // once it is freed.
    Result<TextList> names = Error::New("no reply");
    if (Error err = RunCommandRaw(
            ctx, "admin",
            Doc({{"listDatabases", Value::Int32(1)}, {"filter", Value::Doc(Doc({}))}, {"nameOnly", Value::Bool(true)}}),
            [&](std::string_view bytes) { names = ReadArrayTexts(bytes, "databases", "name"); })) {
      return err;
    }
    return names;
  }

  Result<std::vector<std::string>> ListCollectionNames(const Context& ctx, std::string_view db) override {
    // authorizedCollections together with nameOnly lets a user without the listCollections
    // privilege see the collections it may access. The "$cmd.listCollections" name is the fallback
    // for getMore when a reply carries no namespace.
    Result<std::vector<Document>> docs = ReadCursor(ctx, db, "$cmd.listCollections",
                                                    Doc({{"listCollections", Value::Int32(1)},
                                                         {"filter", Value::Doc(Doc({}))},
                                                         {"authorizedCollections", Value::Bool(true)},
                                                         {"nameOnly", Value::Bool(true)}}),
                                                    0);
    if (!docs.ok()) return docs.error();
    std::vector<std::string> names;
    for (const Document& d : *docs) {
      // Entries without a textual name are left out and do not fail the listing.
      if (const Value* n = d.Find("name"); n != nullptr && n->AsText() != nullptr) names.push_back(*n->AsText());
    }
    return names;
  }

  Result<std::vector<Document>> Aggregate(const Context& ctx, std::string_view db, std::string_view coll,
                                          const std::vector<Value>& pipeline) override {
    // An empty collection name gives {aggregate: 1}, the form for pipelines that run on a database
    // and not on a collection; CurrentOp depends on it. The empty cursor document leaves the batch
    // size to the server.
    Document cmd = Doc({{"aggregate", coll.empty() ? Value::Int32(1) : Value::Text(std::string(coll))},
                        {"pipeline", Value::Arr(pipeline)},
                        {"cursor", Value::Doc(Doc({}))}});
    return ReadCursor(ctx, db, coll, std::move(cmd), 0);
  }

  Result<Document> FindOne(const Context& ctx, std::string_view db, std::string_view coll, const Document& filter,
                           const Document& sort, const Document& projection) override {
    // limit 1 with singleBatch makes the server close the cursor by itself, so one round trip
    // normally suffices.
    Document cmd = Doc({{"find", Value::Text(std::string(coll))},
                        {"filter", Value::Doc(filter)},
                        {"sort", Value::Doc(sort)},
                        {"projection", Value::Doc(projection)},
                        {"limit", Value::Int64(1)},
                        {"singleBatch", Value::Bool(true)}});
    Result<std::vector<Document>> docs = ReadCursor(ctx, db, coll, std::move(cmd), 1);
    if (!docs.ok()) return docs.error();
    // No match is reported as a sentinel error, so callers can tell it from a failed query.
    if (docs->empty()) return ErrNoDocuments();
    Document first = std::move(docs->front());
    first.ordered = false;
    return first;
  }

  Error Disconnect() override {
    // Waits for a running command to finish. A second call finds client_ null and does nothing, so
    // the destructor may follow an explicit Disconnect.
    std::lock_guard lock(mu_);
    if (client_ != nullptr) {
      // A client cut short by a cancellation says no goodbye (endSessions):
      // its server may well not be answering.
      if (aborted_) streams_->live->Abort();
      lib_->mongoc.mongoc_client_destroy(client_);
      client_ = nullptr;
    }
    return {};
  }

 private:
  // Runs a command that opens a cursor and reads it to its end (at most
  // `limit` documents when above 0), closing it when reading stops early.
  Result<std::vector<Document>> ReadCursor(const Context& ctx, std::string_view db, std::string_view coll, Document cmd,
                                           size_t limit) {
    // Each page is a separate RunCommand that takes the lock anew, so commands of other callers
    // can run between two pages. An error on a later page discards what was collected so far.
    Result<Document> reply = RunCommand(ctx, db, cmd);
    if (!reply.ok()) return reply.error();
    std::vector<Document> out;
    // The opening reply holds its documents under "firstBatch"; replies to getMore use
    // "nextBatch", set at the end of the loop.
    std::string batch_key = "firstBatch";
    Document page = std::move(*reply);
    while (true) {
      const Value* cursor = page.Find("cursor");
      const Document* c = cursor != nullptr ? cursor->AsDocument() : nullptr;
      if (c == nullptr) return Error::New("reply without a cursor");
      if (const Value* batch = c->Find(batch_key); batch != nullptr && batch->AsArray() != nullptr) {
        for (const Value& v : batch->AsArray()->items) {
          if (const Document* d = v.AsDocument()) {
            out.push_back(*d);
            // Results are treated like the top level of a reply, where a null value counts as
            // missing; documents nested in them stay ordered.
            out.back().ordered = false;
          }
        }
      }
      // Stays 0 when the id is missing or not an int64, and that ends the loop after this batch.
      // The server itself sends 0 once the cursor is exhausted.
      int64_t id = 0;
      if (const Value* idv = c->Find("id")) {
        if (const auto* i = std::get_if<int64_t>(&idv->v)) id = *i;
      }
      std::string ns_coll(coll);
      if (const Value* ns = c->Find("ns"); ns != nullptr && ns->AsText() != nullptr) {
        const std::string& text = *ns->AsText();
        // Split at the first dot, because collection names may contain dots and database names may
        // not: "local.oplog.rs" gives "oplog.rs". Aggregations on a whole database get their
        // "$cmd.aggregate" name from here, as `coll` is empty then.
        if (const size_t dot = text.find('.'); dot != std::string::npos) ns_coll = text.substr(dot + 1);
      }
      // Checked before the limit: a finished cursor leaves nothing on the server to close.
      if (id == 0) break;
      if (limit > 0 && out.size() >= limit) {
        Kill(ctx, db, ns_coll, id);
        break;
      }
      Result<Document> more = RunCommand(ctx, db,
                                         Doc({{"getMore", Value::Int64(id)}, {"collection", Value::Text(ns_coll)}}));
      if (!more.ok()) {
        // A failed getMore can leave the cursor open on the server. The caller gets the getMore
        // error, whatever becomes of the kill.
        Kill(ctx, db, ns_coll, id);
        return more.error();
      }
      // Replaces the document that `cursor`, `c` and `batch` point into, so they are looked up
      // again on the next pass.
      page = std::move(*more);
      batch_key = "nextBatch";
    }
    return out;
  }

  // The caller's context may be the very reason reading stopped, and RunCommandRaw refuses a
  // context that has ended; hence the detached one. The result is dropped because closing is best
  // effort.
  void Kill(const Context& ctx, std::string_view db, const std::string& coll, int64_t id) {
    (void)RunCommand(ctx.WithoutCancel(), db,
                     Doc({{"killCursors", Value::Text(coll)}, {"cursors", Value::Arr({Value::Int64(id)})}}));
  }

  const Library* lib_;
  // Guards client_, and aborted_ along with it.
  std::mutex mu_;
  // Null once disconnected; RunCommandRaw then refuses to run.
  MongocClient* client_;
  std::string password_;
  // The initiator's options (TLS, the open sockets); outlive client_.
  std::unique_ptr<StreamOptions> streams_;
  bool aborted_ = false;  // a call was cut short by its cancelled context
};

// Builds a client in a fixed order: library, TLS, URI, options and credential on the URI, then the
// client and its settings. A `secondary` client gets a URI made of the hosts alone, connects
// directly and is given no replica set name.
Result<std::shared_ptr<Client>> MakeMongoClient(const Config& cfg, bool secondary) {
  Result<const Library*> loaded = Loaded();
  if (!loaded.ok()) return loaded.error();
  const Library* lib = *loaded;
  const MongocFunctions& f = lib->mongoc;
  // TLS unless insecure without a CA. A configuration that no longer loads
  // (a file gone since validation) fails the client: it never falls back to
  // plain text.
  Result<std::shared_ptr<configtls::TLSContext>> tls = cfg.tls.LoadTLSConfig();
  if (!tls.ok()) return tls.error();
  auto streams = std::make_unique<StreamOptions>();
  streams->tls = std::move(*tls);
  // Without a positive timeout the options keep their own default.
  if (cfg.timeout > std::chrono::nanoseconds::zero()) {
    streams->connect_timeout = std::chrono::milliseconds(Millis(cfg.timeout));
  }
  // MONGODB-X509 without a username: the client certificate's subject, as
  // the server derives it.
  std::string x509_user;
  // The form with both ends compares lengths too, so a mere prefix does not match. Only the
  // configured side is upper-cased, as kX509 already is: "mongodb-x509" matches.
  const bool x509 = std::equal(cfg.auth_mechanism.begin(), cfg.auth_mechanism.end(), kX509.begin(), kX509.end(),
                               [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; });
  if (x509 && cfg.username.empty() && streams->tls != nullptr && streams->tls->HasCertificate()) {
    Result<std::string> subject = CertificateSubject(cfg.tls.config);
    if (!subject.ok()) return Errorf("cannot name the MONGODB-X509 user: {}", subject.error());
    x509_user = std::move(*subject);
  }
  BsonError err{};
  MongocUri* uri = nullptr;
  if (secondary) {
    std::string text = "mongodb://";
    bool first = true;
    for (const std::string& h : cfg.HostList()) {
      if (!first) text += ',';
      first = false;
      text += h;
    }
    uri = f.mongoc_uri_new_with_error(text.c_str(), &err);
  } else {
    uri = f.mongoc_uri_new_with_error(cfg.ConnectionString().c_str(), &err);
  }
  // A parse error may quote the URI, so its text goes through the password removal as well.
  if (uri == nullptr) return Errorf("error parsing uri: {}", MakeError(err, std::string(cfg.password)));
  const std::chrono::nanoseconds timeout = cfg.timeout;
  const bool has_timeout = timeout > std::chrono::nanoseconds::zero();
  if (has_timeout) f.mongoc_uri_set_option_as_int32(uri, "connecttimeoutms", Millis(timeout));
  // TLS is ours (stream.h), never the library's, whatever the scheme implies.
  f.mongoc_uri_set_option_as_bool(uri, "tls", false);
  // With a timeout of 10 seconds, connect, socket and server selection all get 10000. Without one,
  // the last two get 30000 and the connect timeout is left to the library.
  const std::chrono::nanoseconds limit = has_timeout ? timeout : std::chrono::nanoseconds(kDefaultSocketTimeout);
  f.mongoc_uri_set_option_as_int32(uri, "sockettimeoutms", Millis(limit));
  f.mongoc_uri_set_option_as_int32(uri, "serverselectiontimeoutms", Millis(limit));
  if (!secondary && !cfg.replica_set.empty())
    f.mongoc_uri_set_option_as_utf8(uri, "replicaset", cfg.replica_set.c_str());
  // Keeps the client on the host it was given; otherwise the driver may discover the replica set
  // and send commands to another member.
  if (secondary || cfg.direct_connection) f.mongoc_uri_set_option_as_bool(uri, "directconnection", true);
  const std::string password(cfg.password);
  if (cfg.SendsCredential()) {
    const Credential c = cfg.BuildCredential();
    // A configured name wins over the certificate's subject. The setters take raw text, so an '@'
    // or ':' in a name or password needs no percent-encoding here.
    if (!c.username.empty()) {
      f.mongoc_uri_set_username(uri, c.username.c_str());
    } else if (!x509_user.empty()) {
      f.mongoc_uri_set_username(uri, x509_user.c_str());
    }
    // The flag decides, not the text, so an empty password that was set is still passed on.
    if (c.password_set) f.mongoc_uri_set_password(uri, c.password.c_str());
    if (!c.auth_mechanism.empty()) f.mongoc_uri_set_auth_mechanism(uri, c.auth_mechanism.c_str());
    if (!c.auth_source.empty()) f.mongoc_uri_set_auth_source(uri, c.auth_source.c_str());
    if (!c.auth_mechanism_properties.empty()) {
      Document props;
      for (const auto& [k, v] : c.auth_mechanism_properties) props.fields.emplace_back(k, Value::Text(v));
      OwnedBson b(lib, EncodeDocument(props));
      if (b.get() != nullptr) f.mongoc_uri_set_mechanism_properties(uri, b.get());
    }
  }
  // The client copies the URI, so ours is destroyed at once, before the result is checked, and
  // neither path leaks it.
  MongocClient* client = f.mongoc_client_new_from_uri_with_error(uri, &err);
  f.mongoc_uri_destroy(uri);
  if (client == nullptr) return MakeError(err, password);
  f.mongoc_client_set_error_api(client, 2);
  // Has to be in place before the first command opens a connection. The library keeps this raw
  // pointer; moving the unique_ptr into MongoClient below leaves the object at the same address.
  f.mongoc_client_set_stream_initiator(client, InitiateStream, streams.get());
  if (secondary) {
    MongocReadPrefs* prefs = f.mongoc_read_prefs_new(kReadSecondaryPreferred);
    f.mongoc_client_set_read_prefs(client, prefs);
    // The client took its own copy.
    f.mongoc_read_prefs_destroy(prefs);
  }
  return std::shared_ptr<Client>(std::make_shared<MongoClient>(lib, client, password, std::move(streams)));
}

}  // namespace

bool HasServerCode(const Error& err, std::initializer_list<int32_t> codes) {
  // Errors that did not come from the server, such as an expired deadline, carry no server code
  // and give false, as does an empty list of codes.
  const ServerError* s = As<ServerError>(err);
  if (s == nullptr) return false;
  for (const int32_t c : codes) {
    if (s->Code() == c) return true;
  }
  return false;
}

const Error& ErrNoDocuments() {
  // One shared instance for the whole process, created on first use, which FindOne and OplogStats
  // both return.
  static const Error kErr = Error::Sentinel("no documents in result");
  return kErr;
}

Result<Document> Client::ServerStatus(const Context& ctx, std::string_view db) {
  return RunCommand(ctx, db, Doc({{"serverStatus", Value::Int32(1)}}));
}

Result<Document> Client::DBStats(const Context& ctx, std::string_view db) {
  return RunCommand(ctx, db, Doc({{"dbStats", Value::Int32(1)}}));
}

Result<Document> Client::TopStats(const Context& ctx) {
  // The server accepts `top` on the admin database alone, hence no database parameter.
  return RunCommand(ctx, "admin", Doc({{"top", Value::Int32(1)}}));
}

Result<std::vector<Document>> Client::IndexStats(const Context& ctx, std::string_view db, std::string_view coll) {
  return Aggregate(ctx, db, coll, {Value::Doc(Doc({{"$indexStats", Value::Doc(Doc({}))}}))});
}

Result<Document> Client::OplogStats(const Context& ctx) {
  // $collStats answers with a document of statistics for the collection, so the first one is
  // taken.
  Result<std::vector<Document>> docs = Aggregate(
      ctx, "local", "oplog.rs",
      {Value::Doc(Doc({{"$collStats", Value::Doc(Doc({{"storageStats", Value::Doc(Doc({}))}}))}}))});
  if (!docs.ok()) return docs.error();
  if (docs->empty()) return ErrNoDocuments();
  return std::move(docs->front());
}

Result<OplogBoundsResult> Client::OplogBounds(const Context& ctx) {
  OplogBoundsResult out;
  // The oplog is a capped collection, so natural order is insertion order: 1 reads the oldest
  // entry and -1 the newest. These are two separate queries, and the oplog can move on between
  // them. If either fails or lacks a timestamp, the whole result is an error.
  for (const int dir : {1, -1}) {
    Result<Document> d = FindOne(ctx, "local", "oplog.rs", Doc({}), Doc({{"$natural", Value::Int32(dir)}}),
                                 Doc({{"ts", Value::Int32(1)}}));
    if (!d.ok()) return d.error();
    const Value* ts = d->Find("ts");
    const auto* t = ts != nullptr ? std::get_if<BsonTimestamp>(&ts->v) : nullptr;
    if (t == nullptr) return Error::New("oplog entry without a timestamp");
    (dir == 1 ? out.oldest_t : out.newest_t) = t->t;
    (dir == 1 ? out.oldest_i : out.newest_i) = t->i;
  }
  return out;
}

Result<std::vector<Value>> Client::GetLog(const Context& ctx) {
  Result<Document> reply = RunCommand(ctx, "admin", Doc({{"getLog", Value::Text("global")}}));
  if (!reply.ok()) return reply.error();
  const Value* log = reply->Find("log");
  // A reply without the field counts as an empty log, while a field of another type is an error
  // that names the type.
  if (log == nullptr) return std::vector<Value>{};
  if (const Array* a = log->AsArray()) return a->items;
  return Errorf("unexpected log type: {}", log->TypeName());
}

Result<featuregate::Version> Client::GetVersion(const Context& ctx) {
  Result<Document> reply = RunCommand(ctx, "admin", Doc({{"buildInfo", Value::Int32(1)}}));
  if (!reply.ok()) return Errorf("unable to get build info: {}", reply.error());
  const Value* v = reply->Find("version");
  if (v == nullptr || v->AsText() == nullptr) return Error::New("unable to parse mongo version from server");
  return featuregate::ParseVersion(*v->AsText());
}

std::vector<Value> CurrentOpPipeline() {
  // The pattern demands a dot or the end after the database name: "admin.system.users" is dropped,
  // "administrator.x" is kept. Operations whose command has a hello, ping or isMaster key are left
  // out too, as these are the drivers' own monitoring traffic.
  Document match = Doc(
      {{"ns", Value::Doc(Doc({{"$exists", Value::Bool(true)},
                              {"$ne", Value::Text("")},
                              {"$not", Value::Doc(Doc({{"$regex", Value::Text("^(?:admin|local)(?:\\.|$)")}}))}}))},
       {"command", Value::Doc(Doc({{"$exists", Value::Bool(true)}}))},
       {"command.hello", Value::Doc(Doc({{"$exists", Value::Bool(false)}}))},
       {"command.ping", Value::Doc(Doc({{"$exists", Value::Bool(false)}}))},
       {"command.isMaster", Value::Doc(Doc({{"$exists", Value::Bool(false)}}))}});
  return {Value::Doc(Doc({{"$currentOp", Value::Doc(Doc({{"allUsers", Value::Bool(true)},
                                                         {"idleConnections", Value::Bool(false)},
                                                         {"idleCursors", Value::Bool(false)},
                                                         {"idleSessions", Value::Bool(false)},
                                                         {"localOps", Value::Bool(true)}}))}})),
          Value::Doc(Doc({{"$match", Value::Doc(std::move(match))}}))};
}

std::vector<Value> ProfilePipeline(int64_t after, int64_t limit, int64_t until) {
  // The window excludes `after` and includes `until`: for 1000 and 2000, an entry at 1000 is out
  // and one at 2000 is in. Passing one call's `until` as the next call's `after` thus reads no
  // entry twice. Sorting precedes the limit, so the slowest entries are the ones kept.
  return {Value::Doc(Doc({{"$match", Value::Doc(Doc({{"ts", Value::Doc(Doc({{"$gt", Value{DateTime{after}}},
                                                                            {"$lte", Value{DateTime{until}}}}))}}))}})),
          Value::Doc(Doc({{"$sort", Value::Doc(Doc({{"millis", Value::Int32(-1)}}))}})),
          Value::Doc(Doc({{"$limit", Value::Int64(limit)}}))};
}

Result<std::vector<Document>> Client::CurrentOp(const Context& ctx) {
  // $currentOp has to run on the admin database and without a collection, hence the empty name.
  return Aggregate(ctx, "admin", "", CurrentOpPipeline());
}

Result<std::vector<SlowQueryEntry>> Client::FindProfileDocs(const Context& ctx, std::string_view db, int64_t after,
                                                            int64_t limit, int64_t until) {
  Result<std::vector<Document>> docs = Aggregate(ctx, db, "system.profile", ProfilePipeline(after, limit, until));
  if (!docs.ok()) return docs.error();
  std::vector<SlowQueryEntry> out;
  out.reserve(docs->size());
  for (Document& d : *docs) {
    SlowQueryEntry e;
    // Read before `d` is moved from below.
    if (const Value* ts = d.Find("ts")) {
      if (const auto* t = std::get_if<DateTime>(&ts->v)) e.ts_millis = t->millis;
    }
    // Binding the temporary to a const reference keeps it alive to the end of the loop body. From
    // here on `d` is empty and fields are read through `all`.
    const Value& all = Value::Doc(std::move(d));
    e.ns = GetText(all, "ns");
    e.op = GetText(all, "op");
    e.millis = GetInt64Value(all, "millis");
    e.cpu_nanos = GetInt64Value(all, "cpuNanos");
    e.response_length = GetInt64Value(all, "responseLength");
    e.keys_examined = GetInt64Value(all, "keysExamined");
    e.docs_examined = GetInt64Value(all, "docsExamined");
    e.nreturned = GetInt64Value(all, "nreturned");
    e.plan_summary = GetText(all, "planSummary");
    e.cursor_id = GetInt64Value(all, "cursorid");
    const Document* doc = all.AsDocument();
    // Copied, since `all` ends with this pass. A command that is missing or no document leaves the
    // entry's default.
    if (const Value* c = doc->Find("command"); c != nullptr && c->AsDocument() != nullptr) e.command = *c->AsDocument();
    if (const Value* c = doc->Find("originatingCommand"); c != nullptr && c->AsDocument() != nullptr) {
      e.originating_command = *c->AsDocument();
    }
    out.push_back(std::move(e));
  }
  return out;
}

ClientFactory NewMongoClientFactory(const Logger&) {
  // Nothing is loaded or connected here: a missing library shows up as the error of the first
  // client made. The function captures nothing, so it does not depend on the logger's lifetime.
  return [](const Config& cfg, bool secondary) { return MakeMongoClient(cfg, secondary); };
}

}  // namespace quarnel::mongodbreceiver
