/*
 * Plays a MongoDB server on a loopback port, with answers that a test writes as JSON. An acceptor
 * thread gives each connection a thread of its own, which reads OP_QUERY and OP_MSG messages,
 * turns the command into JSON, has it answered and sends the answer back as BSON. Answers come
 * from scripted cursors, then the reply table, then a built-in handshake; with a login required, a
 * SCRAM exchange must succeed first. The constructors start listening at once, so tests change a
 * live server: mu_ guards the tables, cursors, recorded commands and open descriptors that the
 * threads share.
 */
#include "tests/testservers/mongofake.h"

#include <arpa/inet.h>
#include <bson/bson.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace quarnel::testservers {

namespace {

// Opcodes of the wire protocol. An OP_QUERY is answered with an OP_REPLY, an OP_MSG with another
// OP_MSG.
constexpr int32_t kOpReply = 1;
constexpr int32_t kOpQuery = 2004;
constexpr int32_t kOpMsg = 2013;

// Over the socket, or over its TLS session when ssl is set.
bool ReadFull(int fd, SSL* ssl, char* buf, size_t n) {
  // A read may return fewer bytes than asked for, hence the loop. Zero (the peer closed) and an
  // error both give false, since half a message is of no use to the caller.
  while (n > 0) {
    const ssize_t r = ssl != nullptr ? SSL_read(ssl, buf, static_cast<int>(n)) : ::recv(fd, buf, n, 0);
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteFull(int fd, SSL* ssl, const char* buf, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL covers plain sockets only; the TLS branch relies on the signal mask that Serve
    // sets for its thread.
    const ssize_t w = ssl != nullptr ? SSL_write(ssl, buf, static_cast<int>(n)) : ::send(fd, buf, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    buf += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Holds a connection until the peer closes it or the double stops.
void HoldUntilClosed(int fd, const std::atomic<bool>& stop) {
  // MSG_PEEK leaves the bytes unread. With none waiting, recv blocks until the peer closes or
  // DropConnections shuts the socket down; with some waiting it returns at once, and the 10 ms
  // sleep keeps the loop from spinning until stop is set.
  char c;
  while (!stop && ::recv(fd, &c, 1, MSG_PEEK) > 0) ::usleep(10000);
}

// memcpy, because a field can start at an unaligned offset. The protocol's integers are
// little-endian, so the bytes are taken as they are on a little-endian host.
int32_t Int32At(const std::string& s, size_t at) {
  int32_t v = 0;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

void PutInt32(std::string& s, int32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }

// b only points into data and needs no bson_destroy, whereas the JSON text is allocated by libbson
// and must go back through bson_free. Bytes that are not BSON give an empty document.
std::string JsonOf(const uint8_t* data, size_t len) {
  bson_t b;
  if (!bson_init_static(&b, data, len)) return "{}";
  char* json = bson_as_relaxed_extended_json(&b, nullptr);
  std::string out = json != nullptr ? json : "{}";
  bson_free(json);
  return out;
}

// A command is named by the first key of its document: {"find": "users", "$db": "app"} gives
// "find". Empty for an empty or malformed document.
std::string FirstKey(const uint8_t* data, size_t len) {
  bson_t b;
  bson_iter_t it;
  if (!bson_init_static(&b, data, len) || !bson_iter_init(&it, &b) || !bson_iter_next(&it)) return "";
  return bson_iter_key(&it);
}

// Empty when the field is missing or is not a string, so callers cannot tell these from an empty
// value.
std::string StringField(const uint8_t* data, size_t len, const char* key) {
  bson_t b;
  bson_iter_t it;
  if (!bson_init_static(&b, data, len) || !bson_iter_init_find(&it, &b, key) || !BSON_ITER_HOLDS_UTF8(&it)) return "";
  return bson_iter_utf8(&it, nullptr);
}

// Throws on bad JSON. Besides converting replies it serves the setters as a check, so that a
// mistake surfaces in the test's thread and not in a connection's. The bytes are copied out before
// the bson_t that owns them is destroyed.
std::string BsonFromJson(const std::string& json) {
  bson_error_t err;
  bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), static_cast<ssize_t>(json.size()),
                                 &err);
  if (b == nullptr) throw std::runtime_error("MongoFake: bad reply JSON: " + std::string(err.message) + ": " + json);
  std::string out(reinterpret_cast<const char*>(bson_get_data(b)), b->len);
  bson_destroy(b);
  return out;
}

std::string Base64(const std::string& in) {
  // Four characters for each three bytes begun, plus the NUL that EVP_EncodeBlock appends: 18
  // bytes need 24 + 1, and the resize to n = 24 drops the NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Unbase64(const std::string& in) {
  std::string out(3 * in.size() / 4 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts padding as decoded zero bytes. A 32-byte proof arrives as 44 characters
  // with one '=' at the end: n is 33, pad is 1, and 32 bytes remain.
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') pad = in.size() > 1 && in[in.size() - 2] == '=' ? 2 : 1;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// The raw 32 bytes, not hex; SCRAM feeds them into further hashes and an XOR.
std::string Hmac(const std::string& key, const std::string& msg) {
  unsigned char md[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string Sha256(const std::string& in) {
  unsigned char md[32];
  SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), md);
  return std::string(reinterpret_cast<char*>(md), 32);
}

// The attribute a= of a SCRAM message ("n=user,r=nonce").
std::string ScramAttr(const std::string& msg, char a) {
  // Walks the comma-separated parts. For 'r' in "n=alice,r=abc" the first part ends at 7 and does
  // not match; the second starts at 8, find returns npos, min turns that into the size 13, and
  // "abc" is returned.
  size_t at = 0;
  while (at < msg.size()) {
    const size_t end = std::min(msg.find(',', at), msg.size());
    if (end - at >= 2 && msg[at] == a && msg[at + 1] == '=') return msg.substr(at + 2, end - at - 2);
    at = end + 1;
  }
  return {};
}

// The SCRAM message travels as a binary field of the command document. Missing or of another type,
// it reads as empty, which Sasl then refuses.
std::string Payload(const uint8_t* doc, size_t len) {
  bson_t b;
  bson_iter_t it;
  if (!bson_init_static(&b, doc, len) || !bson_iter_init_find(&it, &b, "payload") || !BSON_ITER_HOLDS_BINARY(&it)) {
    return {};
  }
  bson_subtype_t sub;
  uint32_t n = 0;
  const uint8_t* data = nullptr;
  bson_iter_binary(&it, &sub, &n, &data);
  return std::string(reinterpret_cast<const char*>(data), n);
}

// The conversation id can be constant because a connection holds the state of just one exchange.
std::string SaslReply(const std::string& payload, bool done) {
  return "{\"conversationId\": 1, \"done\": " + std::string(done ? "true" : "false") +
         ", \"payload\": {\"$binary\": {\"base64\": \"" + Base64(payload) + "\", \"subType\": \"00\"}}, \"ok\": 1}";
}

}  // namespace

// The login state of one connection. It lives on the stack of that connection's Serve thread, so
// it needs no lock. The first two messages are kept word for word because the proof is computed
// over their exact text; salted stays empty until a saslStart has been accepted.
struct MongoFake::Scram {
  bool authenticated = false;
  std::string client_first_bare, server_first, salted;
};

// A non-empty user turns the login requirement on, an empty one turns it off. Serve looks at it
// for each message, so the change also reaches connections already open; those that have logged in
// stay logged in.
void MongoFake::RequireLogin(const std::string& user, const std::string& password) {
  std::lock_guard lock(mu_);
  user_ = user;
  password_ = password;
}

// SCRAM-SHA-256 (RFC 7677) as the server side: saslStart with the client's
// first message, saslContinue with its proof, answered with the server's
// signature.
std::string MongoFake::Sasl(Scram& st, const std::string& name, const uint8_t* doc, size_t len) {
  const std::string in = Payload(doc, len);
  std::string user, password;
  {
    // Copied so that the lock is not held during the slow key derivation below.
    std::lock_guard lock(mu_);
    user = user_;
    password = password_;
  }
  auto fail = [this] {
    ++failed_logins_;
    return std::string(
        R"({"ok": 0, "code": 18, "codeName": "AuthenticationFailed", "errmsg": "Authentication failed."})");
  };
  if (name == "saslStart") {
    // The first message opens with a header that ends in ",,". From "n,,n=alice,r=abc" the bare
    // part is "n=alice,r=abc", and only that part enters the signed text.
    const size_t bare = in.find(",,");
    if (bare == std::string::npos) return fail();
    st.client_first_bare = in.substr(bare + 2);
    if (ScramAttr(st.client_first_bare, 'n') != user) return fail();
    unsigned char raw[18];
    RAND_bytes(raw, sizeof(raw));
    const std::string salt = "quarnel-test-salt-28-bytes!!";  // 28 bytes, as clients of SHA-256 expect
    // The combined nonce must begin with the client's own, which the client checks. The 18 random
    // bytes become 24 Base64 characters without padding, and that alphabet has no comma that could
    // split the attribute.
    const std::string nonce = ScramAttr(st.client_first_bare, 'r') +
                              Base64(std::string(reinterpret_cast<char*>(raw), 18));
    // The count announced in i= must equal the one given to PBKDF2 below, or client and server
    // derive different keys.
    st.server_first = "r=" + nonce + ",s=" + Base64(salt) + ",i=4096";
    unsigned char salted[32];
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                      reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), 4096,
                      EVP_sha256(), 32, salted);
    st.salted.assign(reinterpret_cast<char*>(salted), 32);
    return SaslReply(st.server_first, false);
  }
  // A saslContinue without an accepted saslStart has no key to check against.
  if (st.salted.empty()) return fail();
  // A further saslContinue after the proof was accepted gets an empty final answer and is not
  // counted as another login.
  if (st.authenticated) return SaslReply("", true);
  // The proof is the last attribute, and the text before it is itself part of what was signed, so
  // it is cut off here and kept unchanged.
  const size_t p = in.rfind(",p=");
  if (p == std::string::npos) return fail();
  const std::string without_proof = in.substr(0, p);
  const std::string proof = Unbase64(in.substr(p + 3));
  const std::string auth = st.client_first_bare + "," + st.server_first + "," + without_proof;
  // The client's proof is its key XORed with a signature made with the key's hash. The server
  // knows the salted password, so it computes the same proof itself and compares, with no need to
  // recover the key from what was sent.
  const std::string client_key = Hmac(st.salted, "Client Key");
  const std::string signature = Hmac(Sha256(client_key), auth);
  std::string expected = client_key;
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<char>(expected[i] ^ signature[i]);
  if (proof != expected) return fail();
  st.authenticated = true;
  ++logins_;
  // The server's signature over the same text proves to the client that this side knows the
  // password too.
  return SaslReply("v=" + Base64(Hmac(Hmac(st.salted, "Server Key"), auth)), true);
}

MongoFake::MongoFake(int max_wire_version) : max_wire_version_(max_wire_version) { Listen(); }

// The TLS context comes before Listen, because Listen starts the acceptor and the connection
// threads read tls_ and stall_ without a lock.
MongoFake::MongoFake(const TLSOptions& tls, int max_wire_version) : max_wire_version_(max_wire_version) {
  MakeTLSContext(tls);
  Listen();
}

void MongoFake::MakeTLSContext(const TLSOptions& tls) {
  if (!certs_.Make(
          {.server_names = tls.server_names, .server_subject = "/CN=mongofake", .client_subject = "/CN=quarnel-client"},
          certs_dir_ / "openssl.log")) {
    throw std::runtime_error("MongoFake: cannot make the certificates in " + certs_.Dir());
  }
  tls_ = SSL_CTX_new(TLS_server_method());
  if (tls_ == nullptr || SSL_CTX_use_certificate_chain_file(tls_, certs_.ServerCertFile().c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(tls_, certs_.ServerKeyFile().c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("MongoFake: cannot load the server certificate");
  }
  // With SSL_VERIFY_PEER alone a client that sends no certificate would still be let in; the
  // second flag makes its handshake fail. Certificates are checked against the test CA.
  if (tls.require_client_cert) {
    SSL_CTX_load_verify_locations(tls_, CAFile().c_str(), nullptr);
    SSL_CTX_set_verify(tls_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  if (tls.tls12_only) SSL_CTX_set_max_proto_version(tls_, TLS1_2_VERSION);
  stall_ = tls.stall;
}

void MongoFake::Listen() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the zeroed address is 0, so the kernel picks a free one; getsockname then reads it
  // back for port_.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("MongoFake: cannot listen");
  }
  socklen_t len = sizeof(a);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // The pipe must exist before the acceptor starts, since the acceptor polls its read end and the
  // destructor writes to the other.
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("MongoFake: pipe");
  acceptor_ = std::thread([this] { Accept(); });
}

// The order is what makes this end. stop_ is set and a byte in the pipe wakes the acceptor, which
// polls without a timeout; once it is joined no connection can be added. DropConnections then
// wakes threads blocked on their sockets, and they are joined before the TLS context they use is
// freed.
MongoFake::~MongoFake() {
  stop_ = true;
  (void)!::write(wake_[1], "x", 1);
  acceptor_.join();
  DropConnections();
  // Without mu_: each Serve takes that lock as its last step, so holding it here would deadlock.
  for (std::thread& t : servers_) t.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  if (tls_ != nullptr) SSL_CTX_free(tls_);
}

// Replaces an earlier reply of the same name. The name is a command ("dbStats") or a database and
// command ("app.dbStats"); Reply tries the second form first.
void MongoFake::SetReply(const std::string& name, const std::string& json) {
  BsonFromJson(json);  // fails here, in the test, when the JSON is wrong
  std::lock_guard lock(mu_);
  replies_[name] = [json](const std::string&, const std::string&) { return json; };
}

// fn must return valid JSON: its result is parsed only when a command arrives, on a connection's
// thread where nothing catches the exception. It can run on several connections at once.
void MongoFake::SetReplyFn(const std::string& name,
                           std::function<std::string(const std::string& db, const std::string& cmd)> fn) {
  std::lock_guard lock(mu_);
  replies_[name] = std::move(fn);
}

// The message goes into the JSON unescaped, so it must not contain a quote or a backslash;
// SetReply throws when the result does not parse.
void MongoFake::SetError(const std::string& name, int code, const std::string& message) {
  SetReply(name, "{\"ok\": 0, \"code\": " + std::to_string(code) + ", \"errmsg\": \"" + message + "\"}");
}

// Stays in force until it is set again. It is looked up by the bare command name, without the
// "database.command" form that replies allow.
void MongoFake::SetBehaviour(const std::string& name, Behaviour b) {
  std::lock_guard lock(mu_);
  behaviours_[name] = b;
}

// Scripts a standalone 7.0 server with the databases admin, app and local. These are ordinary
// table entries, so a test can call this first and then replace single replies.
void MongoFake::SetStandalone70() {
  SetReply("buildInfo", R"({"version": "7.0.14", "gitVersion": "x", "versionArray": [7, 0, 14, 0], "ok": 1})");
  SetReply("listDatabases", R"({"databases": [{"name": "admin"}, {"name": "app"}, {"name": "local"}], "ok": 1})");
  SetReply("serverStatus", R"json({
    "host": "db1:27017", "version": "7.0.14", "process": "mongod", "uptimeMillis": {"$numberLong": "86400000"},
    "asserts": {"regular": 0, "warning": 0, "msg": 0, "user": 12, "tripwire": 0, "rollovers": 0},
    "connections": {"current": 7, "available": 838853, "totalCreated": 40, "active": 3},
    "globalLock": {"totalTime": {"$numberLong": "86400000000"}, "currentQueue": {"total": 0, "readers": 0,
                   "writers": 0}, "activeClients": {"total": 0, "readers": 0, "writers": 0}},
    "locks": {"Global": {"acquireCount": {"r": {"$numberLong": "5000"}, "w": {"$numberLong": "300"}}},
              "Database": {"acquireCount": {"r": {"$numberLong": "1200"}, "W": {"$numberLong": "4"}}}},
    "mem": {"bits": 64, "resident": 120, "virtual": 2700, "supported": true},
    "metrics": {"cursor": {"timedOut": {"$numberLong": "1"}, "open": {"noTimeout": 0, "pinned": 0, "total": 2}},
                "document": {"deleted": 5, "inserted": 1500, "returned": 30000, "updated": 40},
                "getLastError": {"wtime": {"num": 0, "totalMillis": 0}},
                "queryExecutor": {"scanned": 900, "scannedObjects": 1800, "collectionScans": {"nonTailable": 3,
                                  "total": 4}}},
    "network": {"bytesIn": {"$numberLong": "123456"}, "bytesOut": {"$numberLong": "654321"},
                "numRequests": {"$numberLong": "999"}},
    "opLatencies": {"reads": {"latency": 1000, "ops": 10}, "writes": {"latency": 2000, "ops": 20},
                    "commands": {"latency": 3000, "ops": 30}},
    "opcounters": {"insert": 1500, "query": 250, "update": 40, "delete": 5, "getmore": 3, "command": 4000},
    "opcountersRepl": {"insert": 0, "query": 0, "update": 0, "delete": 0, "getmore": 0, "command": 0},
    "queues": {"execution": {"write": {"out": 0, "available": 128, "totalTickets": 128},
                             "read": {"out": 1, "available": 127, "totalTickets": 128}}},
    "storageEngine": {"name": "wiredTiger", "supportsCommittedReads": true, "persistent": true},
    "wiredTiger": {"cache": {"bytes read into cache": 53248, "pages read into cache": 40,
                             "pages requested from the cache": 10040},
                   "checkpoint": {"total succeed number of checkpoints": 1440},
                   "connection": {"total fsync I/Os": 3000},
                   "log": {"log bytes written": 4096000, "log flush operations": 86000, "log sync operations": 500,
                           "log sync time duration (usecs)": 2500000, "log write operations": 16000},
                   "session": {"open session count": 9}},
    "extra_info": {"note": "fields vary by platform", "page_faults": 12},
    "ok": 1.0})json");
  // The same figures, and the name "app", whichever database is asked.
  SetReply("dbStats", R"({"db": "app", "collections": 2, "views": 1, "objects": 1500, "avgObjSize": 120.5,
                          "dataSize": 180750.0, "storageSize": 86016.0, "indexes": 3, "indexSize": 65536.0,
                          "totalSize": 151552.0, "scaleFactor": 1, "ok": 1})");
  // "totals" holds a plain string beside the per-namespace documents, so a reader has to pass over
  // entries that are not documents.
  SetReply("top", R"({"totals": {"note": "all times in microseconds",
    "app.users": {"total": {"time": 900, "count": 9}, "readLock": {"time": 1, "count": 1},
                  "writeLock": {"time": 1, "count": 1}, "queries": {"time": 300, "count": 3},
                  "getmore": {"time": 0, "count": 0}, "insert": {"time": 500, "count": 5},
                  "update": {"time": 50, "count": 1}, "remove": {"time": 0, "count": 0},
                  "commands": {"time": 50, "count": 1}},
    "admin.system.version": {"total": {"time": 10, "count": 1}, "readLock": {"time": 10, "count": 1},
                             "writeLock": {"time": 0, "count": 0}, "queries": {"time": 10, "count": 1},
                             "getmore": {"time": 0, "count": 0}, "insert": {"time": 0, "count": 0},
                             "update": {"time": 0, "count": 0}, "remove": {"time": 0, "count": 0},
                             "commands": {"time": 0, "count": 0}}}, "ok": 1})");
  SetError("replSetGetStatus", 76, "not running with --replSet");
  SetReplyFn("listCollections", [](const std::string& db, const std::string&) {
    std::string names = db == "app"     ? R"([{"name": "users"}, {"name": "recent"}])"
                        : db == "local" ? R"([{"name": "startup_log"}])"
                                        : R"([{"name": "system.version"}])";
    return R"({"cursor": {"id": {"$numberLong": "0"}, "ns": ")" + db + R"(.$cmd.listCollections", "firstBatch": )" +
           names + "}, \"ok\": 1}";
  });
  // Tells pipelines apart by text found in the command's JSON, and the first match wins: the oplog
  // does not exist, current operations and the profile are empty, "recent" is a view and gives an
  // error. Anything else gets the usage figures of two indexes.
  SetReplyFn("aggregate", [](const std::string& db, const std::string& cmd) -> std::string {
    if (cmd.find("\"oplog.rs\"") != std::string::npos) {
      return R"({"ok": 0, "code": 26, "errmsg": "ns does not exist: local.oplog.rs"})";
    }
    if (cmd.find("$currentOp") != std::string::npos || cmd.find("system.profile") != std::string::npos) {
      return R"({"cursor": {"id": {"$numberLong": "0"}, "ns": ")" + db + R"(.$cmd.aggregate", "firstBatch": []},
                 "ok": 1})";
    }
    if (cmd.find("\"recent\"") != std::string::npos) {
      return R"({"ok": 0, "code": 40602, "errmsg": "Namespace app.recent is a view, not a collection"})";
    }
    return R"({"cursor": {"id": {"$numberLong": "0"}, "ns": ")" + db + R"(.x", "firstBatch": [
      {"name": "_id_", "key": {"_id": 1}, "accesses": {"ops": {"$numberLong": "7"}, "since": {"$date": 0}}},
      {"name": "email_1", "key": {"email": 1}, "accesses": {"ops": {"$numberLong": "5"}, "since": {"$date": 0}}}]},
      "ok": 1})";
  });
  SetError("find", 26, "ns does not exist: local.oplog.rs");
  // The profiler off, an empty global log; nothing running, nothing profiled.
  SetReply("profile", R"({"was": 0, "slowms": 100, "sampleRate": 1.0, "ok": 1})");
  SetReply("getLog", R"({"totalLinesWritten": 0, "log": [], "ok": 1})");
}

// An aggregate whose JSON contains marker opens a cursor over docs; among several matching markers
// the one added first wins. A batch size of 0 is raised to 1, as batches of no documents would
// never exhaust the cursor.
void MongoFake::SetAggregateCursor(const std::string& marker, std::vector<std::string> docs, size_t batch_size) {
  for (const std::string& d : docs) BsonFromJson(d);  // fails here, in the test, when the JSON is wrong
  std::lock_guard lock(mu_);
  cursor_sources_.push_back({marker, std::move(docs), batch_size < 1 ? 1 : batch_size});
}

int MongoFake::KilledCursors() const {
  std::lock_guard lock(mu_);
  return killed_cursors_;
}

// A cursor is removed once its last document is handed out or it is killed, so zero means that the
// client left none behind.
int MongoFake::OpenCursors() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(cursors_.size());
}

namespace {

// A number that follows `key` in relaxed JSON ("getMore": 1001 or
// {"$numberLong": "1001"}).
int64_t NumberAfter(const std::string& json, const std::string& key) {
  // The loop steps over punctuation and the $numberLong wrapper: in "getMore": {"$numberLong":
  // "1001"} it stops at the 1 and strtoll reads up to the closing quote. For an array this yields
  // its first number; a missing key gives 0.
  size_t at = json.find("\"" + key + "\"");
  if (at == std::string::npos) return 0;
  at += key.size() + 2;
  while (at < json.size() && (json[at] == ' ' || json[at] == ':' || json[at] == '{' || json[at] == '[' ||
                              json[at] == '"' || json.compare(at, 11, "$numberLong") == 0)) {
    at += json.compare(at, 11, "$numberLong") == 0 ? 11 : 1;
  }
  return std::strtoll(json.c_str() + at, nullptr, 10);
}

}  // namespace

// Reply calls this with mu_ held, so it takes no lock itself. An empty result means that no
// scripted cursor is concerned and the reply table should answer.
std::string MongoFake::CursorReply(const std::string& db, const std::string& name, const std::string& json) {
  // Moves up to batch_size documents from the front of the cursor into a reply. Five documents in
  // batches of two go out as 2, 2 and 1; the last batch carries id 0, which tells the client that
  // there is nothing more to fetch.
  auto batch = [this](int64_t id, OpenCursor& c, const char* key) {
    std::string docs = "[";
    size_t n = 0;
    while (!c.docs.empty() && n < c.batch_size) {
      if (n++ > 0) docs += ", ";
      docs += c.docs.front();
      c.docs.erase(c.docs.begin());
    }
    docs += "]";
    // Copied, because erasing the cursor below destroys the object that c refers to.
    const std::string ns = c.ns;
    const bool done = c.docs.empty();
    if (done) cursors_.erase(id);
    return "{\"cursor\": {\"id\": {\"$numberLong\": \"" + std::to_string(done ? 0 : id) + "\"}, \"ns\": \"" + ns +
           "\", \"" + key + "\": " + docs + "}, \"ok\": 1}";
  };
  if (name == "aggregate") {
    for (const CursorSource& src : cursor_sources_) {
      if (json.find(src.marker) == std::string::npos) continue;
      const int64_t id = next_cursor_id_++;
      OpenCursor& c = cursors_[id];
      c.ns = db + (json.find("\"aggregate\": 1") != std::string::npos ? ".$cmd.aggregate" : ".x");
      c.docs = src.docs;
      c.batch_size = src.batch_size;
      return batch(id, c, "firstBatch");
    }
    return {};
  }
  if (name == "getMore") {
    // A reply set for getMore (an error) answers instead; the cursor stays
    // open until killCursors.
    if (replies_.count("getMore") > 0 || replies_.count(db + ".getMore") > 0) return {};
    const int64_t id = NumberAfter(json, "getMore");
    auto it = cursors_.find(id);
    if (it == cursors_.end()) return {};  // not one of these cursors: the reply table answers
    return batch(id, it->second, "nextBatch");
  }
  if (name == "killCursors") {
    // Takes the first id of the array. An id that is not open here leaves the count alone and
    // falls through to the reply table.
    const size_t at = json.find("\"cursors\"");
    const int64_t id = at == std::string::npos ? 0 : NumberAfter(json.substr(at), "cursors");
    if (cursors_.erase(id) == 0) return {};
    ++killed_cursors_;
    const bool found = true;
    return "{\"cursorsKilled\": [" + std::string(found ? "{\"$numberLong\": \"" + std::to_string(id) + "\"}" : "") +
           "], \"ok\": 1}";
  }
  return {};
}

// Returns a copy made under the lock, so a test can walk through it while connections go on
// recording.
std::vector<MongoFake::Command> MongoFake::Commands() const {
  std::lock_guard lock(mu_);
  return commands_;
}

std::vector<std::string> MongoFake::CommandNames() const {
  std::vector<std::string> out;
  for (const Command& c : Commands()) out.push_back(c.name);
  return out;
}

void MongoFake::ClearCommands() {
  std::lock_guard lock(mu_);
  commands_.clear();
}

// Shuts the sockets down but does not close them: the Serve threads own the descriptors, and a
// number closed here could be reused while its thread still reads from it. The acceptor keeps
// running, so clients can connect again.
void MongoFake::DropConnections() {
  std::lock_guard lock(mu_);
  for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
}

void MongoFake::Accept() {
  while (!stop_) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) <= 0) continue;
    if (p[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counts accepted sockets, including those whose TLS handshake fails later.
    ++connections_;
    // The descriptor is recorded and its thread started under one lock. A thread that ends at once
    // has to wait for the lock before it can remove the descriptor again.
    std::lock_guard lock(mu_);
    open_fds_.push_back(fd);
    servers_.emplace_back([this, fd] { Serve(fd); });
  }
}

std::string MongoFake::Reply(const std::string& db, const std::string& name, const std::string& json, Behaviour& b) {
  std::function<std::string(const std::string&, const std::string&)> fn;
  {
    std::lock_guard lock(mu_);
    const bool handshake = name == "isMaster" || name == "ismaster" || name == "hello";
    // Handshakes are left out of the record: drivers send them on their own, and they would make
    // the list unpredictable for a test.
    if (!handshake) commands_.push_back({db, name, json});
    auto bit = behaviours_.find(name);
    // Set before any return, so that a behaviour also applies to scripted cursors and to the
    // built-in handshake.
    b = bit == behaviours_.end() ? Behaviour::Answer : bit->second;
    if (std::string cursor = CursorReply(db, name, json); !cursor.empty()) return cursor;
    auto it = replies_.find(db + "." + name);
    if (it == replies_.end()) it = replies_.find(name);
    if (it != replies_.end()) fn = it->second;
    if (!fn && handshake) {
      const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
      return "{\"ismaster\": true, \"isWritablePrimary\": true, \"helloOk\": true, \"maxBsonObjectSize\": 16777216,"
             " \"maxMessageSizeBytes\": 48000000, \"maxWriteBatchSize\": 100000, \"localTime\": {\"$date\": {"
             "\"$numberLong\": \"" +
             std::to_string(now) +
             "\"}}, \"minWireVersion\": 0, \"maxWireVersion\": " + std::to_string(max_wire_version_) +
             ", \"connectionId\": 1, \"ok\": 1}";
    }
  }
  // Called after the lock is released, so fn may use this object's own methods and a slow one does
  // not hold up other connections.
  if (fn) return fn(db, json);
  return "{\"ok\": 0, \"errmsg\": \"no such command: '" + name +
         "'\", \"code\": 59, \"codeName\": \"CommandNotFound\"}";
}

void MongoFake::Serve(int fd) {
  // OpenSSL writes with write(2): a client that has gone must not raise
  // SIGPIPE in the test.
  sigset_t sigpipe;
  sigemptyset(&sigpipe);
  sigaddset(&sigpipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &sigpipe, nullptr);
  Scram scram;
  SSL* ssl = nullptr;
  // Accepted, but with no handshake and no reading: the client waits until its own timeout or
  // until the double stops.
  if (stall_) {
    HoldUntilClosed(fd, stop_);
  } else if (tls_ != nullptr) {
    ssl = SSL_new(tls_);
    SSL_set_fd(ssl, fd);
    // A failed handshake leaves ssl null while tls_ is set, which makes the loop below end before
    // it starts, so no plain-text exchange follows.
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      ssl = nullptr;
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  while (!stop_ && !stall_ && (tls_ == nullptr || ssl != nullptr)) {
    std::string header(16, '\0');
    if (!ReadFull(fd, ssl, header.data(), 16)) break;
    // The header is four integers: the total length with these 16 bytes included, the request id,
    // the id being answered (of no use in a request) and the opcode.
    const int32_t len = Int32At(header, 0);
    const int32_t request_id = Int32At(header, 4);
    const int32_t op = Int32At(header, 12);
    // A length below 16 would wrap around in the subtraction that follows. The cap of 64 MiB lies
    // above the 48000000 bytes that the handshake advertises.
    if (len < 16 || len > 64 * 1024 * 1024) break;
    std::string body(static_cast<size_t>(len) - 16, '\0');
    if (!ReadFull(fd, ssl, body.data(), body.size())) break;
    std::string db, name, json;
    const uint8_t* doc = nullptr;
    size_t doc_len = 0;
    if (op == kOpQuery) {
      // Four bytes of flags come before the NUL-terminated namespace, and two integers (skip and
      // count) after it. With "admin.$cmd" the NUL is at 14, so the document starts at 14 + 1 + 8
      // = 23, and the database is the text before the first dot.
      const size_t ns_end = body.find('\0', 4);
      if (ns_end == std::string::npos) break;
      const std::string ns = body.substr(4, ns_end - 4);
      db = ns.substr(0, ns.find('.'));
      const size_t at = ns_end + 1 + 8;
      if (at + 4 > body.size()) break;
      doc = reinterpret_cast<const uint8_t*>(body.data() + at);
      doc_len = static_cast<size_t>(Int32At(body, at));
    } else if (op == kOpMsg) {
      // Bit 0 of the flags announces a four-byte checksum at the end, which is not a section and
      // is left out without being verified.
      const uint32_t flags = static_cast<uint32_t>(Int32At(body, 0));
      const size_t end = body.size() - ((flags & 1U) != 0 ? 4 : 0);
      size_t at = 4;
      while (at < end) {
        const char kind = body[at++];
        // Kind 0 is the command document itself. Another section starts with a size that includes
        // its own four bytes, so one addition skips it; documents sent that way do not show up in
        // the recorded JSON.
        if (kind == 0) {
          doc = reinterpret_cast<const uint8_t*>(body.data() + at);
          doc_len = static_cast<size_t>(Int32At(body, at));
          at += doc_len;
        } else {
          at += static_cast<size_t>(Int32At(body, at));
        }
      }
      if (doc == nullptr) break;
      db = StringField(doc, doc_len, "$db");
    } else {
      break;
    }
    if (doc_len > body.size()) break;
    name = FirstKey(doc, doc_len);
    json = JsonOf(doc, doc_len);
    Behaviour b = Behaviour::Answer;
    bool login = false;
    {
      std::lock_guard lock(mu_);
      login = !user_.empty();
    }
    std::string reply_json;
    const bool handshake = name == "isMaster" || name == "ismaster" || name == "hello";
    if (login && (name == "saslStart" || name == "saslContinue")) {
      reply_json = Sasl(scram, name, doc, doc_len);
    } else if (login && !handshake && !scram.authenticated) {
      // Refused before Reply is reached, so such a command is neither recorded nor subject to a
      // behaviour.
      reply_json = R"({"ok": 0, "code": 13, "codeName": "Unauthorized", "errmsg": "command requires authentication"})";
    } else {
      reply_json = Reply(db, name, json, b);
      if (login && handshake) {
        // Inserted before the last brace, so it also extends a handshake that the test has set. It
        // tells the client which mechanism to log in with.
        reply_json.insert(reply_json.rfind('}'), ", \"saslSupportedMechs\": [\"SCRAM-SHA-256\"]");
      }
    }
    const std::string reply_doc = BsonFromJson(reply_json);
    // The command has been recorded by now, but the client gets no answer on a connection that
    // stays open.
    if (b == Behaviour::Silent) {
      HoldUntilClosed(fd, stop_);
      break;
    }
    // Room for the header, which is filled in once the total length is known.
    std::string out(16, '\0');
    // The fixed part of an OP_REPLY: flags, an eight-byte cursor id, the starting position, and
    // the number of documents, which is one.
    if (op == kOpQuery) {
      PutInt32(out, 0);
      out.append(8, '\0');
      PutInt32(out, 0);
      PutInt32(out, 1);
    } else {
      // An OP_MSG needs only its flags and the byte for a kind 0 section before the document.
      PutInt32(out, 0);
      out.push_back('\0');
    }
    out += reply_doc;
    const int32_t total = static_cast<int32_t>(out.size());
    const int32_t id = request_id + 1000000;
    const int32_t opcode = op == kOpQuery ? kOpReply : kOpMsg;
    // Length, an id of its own, the id of the request and the opcode. Clients match an answer to
    // their request by the third.
    std::memcpy(out.data(), &total, 4);
    std::memcpy(out.data() + 4, &id, 4);
    std::memcpy(out.data() + 8, &request_id, 4);
    std::memcpy(out.data() + 12, &opcode, 4);
    if (b == Behaviour::Garbage) {
      const std::string junk = "\x10\x00\x00\x00garbage!garbage!";
      if (!WriteFull(fd, ssl, junk.data(), junk.size())) break;
      continue;
    }
    // The header announces the full length but half of the bytes follow, so the client sees the
    // connection end in the middle of a message.
    if (b == Behaviour::CloseMidReply) {
      (void)WriteFull(fd, ssl, out.data(), out.size() / 2);
      break;
    }
    if (!WriteFull(fd, ssl, out.data(), out.size())) break;
  }
  // Frees the session only: SSL_set_fd leaves the descriptor with the caller, who closes it below.
  if (ssl != nullptr) SSL_free(ssl);
  // Removing and closing happen under one lock. Otherwise DropConnections could shut down a number
  // that was already closed and given to another socket.
  std::lock_guard lock(mu_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

}  // namespace quarnel::testservers
