// What the receiver asks of a MongoDB server, and the client over libmongoc
// (loaded on first use, never linked): one mongoc_client_t per client, every
// operation a command run through it, cursors followed with getMore and
// closed with killCursors.
//
// Errors: the library's unchanged ("...: connection refused"), a server's
// reply with ok 0 as a ServerError carrying its code, "no documents in
// result" (ErrNoDocuments) when a find or aggregation found nothing, and
// "unexpected log type: %T", "unable to get build info: %w", "unable to
// parse mongo version from server".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "featuregate/semver.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "receiver/mongodbreceiver/bson.h"
#include "receiver/mongodbreceiver/config.h"
#include "receiver/mongodbreceiver/queries.h"

namespace quarnel::mongodbreceiver {

// A reply with ok 0: the server's code and message.
class ServerError final : public ErrorBase {
 public:
  ServerError(int32_t code, std::string message) : code_(code), message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  int32_t Code() const { return code_; }

 private:
  int32_t code_;
  std::string message_;
};

// Whether err (or an error it wraps) is a ServerError with one of the codes.
bool HasServerCode(const Error& err, std::initializer_list<int32_t> codes);

// "no documents in result".
const Error& ErrNoDocuments();

struct OplogBoundsResult {
  uint32_t oldest_t = 0, oldest_i = 0, newest_t = 0, newest_i = 0;
};

class Client {
 public:
  virtual ~Client() = default;
  virtual Result<Document> RunCommand(const Context& ctx, std::string_view db, const Document& cmd) = 0;
  virtual Result<TextList> ListDatabaseNames(const Context& ctx) = 0;
  virtual Result<std::vector<std::string>> ListCollectionNames(const Context& ctx, std::string_view db) = 0;
  // Every document of an aggregation on db (and collection, when not empty).
  virtual Result<std::vector<Document>> Aggregate(const Context& ctx, std::string_view db, std::string_view coll,
                                                  const std::vector<Value>& pipeline) = 0;
  // The first document a find gives, or ErrNoDocuments.
  virtual Result<Document> FindOne(const Context& ctx, std::string_view db, std::string_view coll,
                                   const Document& filter, const Document& sort, const Document& projection) = 0;
  virtual Error Disconnect() = 0;

  Result<Document> ServerStatus(const Context& ctx, std::string_view db);
  Result<Document> DBStats(const Context& ctx, std::string_view db);
  Result<Document> TopStats(const Context& ctx);
  Result<std::vector<Document>> IndexStats(const Context& ctx, std::string_view db, std::string_view coll);
  Result<Document> OplogStats(const Context& ctx);
  Result<OplogBoundsResult> OplogBounds(const Context& ctx);
  Result<std::vector<Value>> GetLog(const Context& ctx);
  Result<featuregate::Version> GetVersion(const Context& ctx);
  // The operations running on the server, from an aggregation with
  // CurrentOpPipeline on admin (operations on admin and local, and the
  // drivers' hello, ping and isMaster, are left out by the server).
  Result<std::vector<Document>> CurrentOp(const Context& ctx);
  // The profiler entries of db finished after `after` up to `until`
  // (milliseconds since the Unix epoch), slowest first, at most limit.
  Result<std::vector<SlowQueryEntry>> FindProfileDocs(const Context& ctx, std::string_view db, int64_t after,
                                                      int64_t limit, int64_t until);
};

std::vector<Value> CurrentOpPipeline();
std::vector<Value> ProfilePipeline(int64_t after, int64_t limit, int64_t until);

// Makes a client of cfg's hosts (secondary: one secondary, direct, read
// preference secondaryPreferred). Fails only when the library cannot be
// loaded or refuses the options; no server is contacted.
using ClientFactory = std::function<Result<std::shared_ptr<Client>>(const Config& cfg, bool secondary)>;
ClientFactory NewMongoClientFactory(const Logger& logger);

}  // namespace quarnel::mongodbreceiver
