/*
 * Sends GET requests to an Elasticsearch endpoint and decodes the answers into model types. Most
 * calls build a path and go through Get, which leaves transport, the body cap and status errors to
 * DoRequest and then decodes. ClusterMetadata calls DoRequest itself because it also records the
 * server version, which NodeStats reads to choose its metrics. NewElasticsearchClient therefore
 * asks for the metadata once before it hands the client out.
 */
#include "receiver/elasticsearchreceiver/client.h"

#include <charconv>
#include <cstdint>
#include <new>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>

#include "internal/base/base64.h"
#include "internal/base/loopback.h"
#include "internal/base/read_capped.h"

namespace quarnel::elasticsearchreceiver {

namespace {

// The sections asked of servers of any version; NodeStats adds the one that depends on the
// version.
constexpr std::string_view kNodeMetrics =
    "breaker,indices,process,jvm,thread_pool,transport,http,fs,ingest,indices,adaptive_selection,discovery,script,os";
// Narrows the index part of the node statistics; it forms the last segment of that path.
constexpr std::string_view kIndexMetrics =
    "store,docs,indexing,get,search,merge,refresh,flush,warmer,query_cache,fielddata,translog";

// The room for a body of the length the answer declares, when that is
// within max: taken at once, the body is read without the copies of a
// growing buffer (at the end a buffer twice the body while the one before
// is still held). The declared length only sizes the room; the read stays
// capped at max whatever arrives.
size_t DeclaredRoom(const nethttp::Header& header, size_t max) {
  const std::string v = header.Get("Content-Length");
  size_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole header has to be a number: "12x" stops short of the end, and an overflowing value
  // sets ec. Each such case, like a length above max, gives 0, which reserves nothing and lets the
  // buffer grow as the body arrives.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n > max) return 0;
  return n;
}

}  // namespace

// Parsed once, on first use. The result is dereferenced unchecked, so the literal must be one that
// ParseVersion accepts.
const featuregate::Version& Version79() {
  static const featuregate::Version v = *featuregate::ParseVersion("7.9");
  return v;
}
const featuregate::Version& Version710() {
  static const featuregate::Version v = *featuregate::ParseVersion("7.10");
  return v;
}
const featuregate::Version& Version713() {
  static const featuregate::Version v = *featuregate::ParseVersion("7.13");
  return v;
}

// Joins names for a path segment: {"a", "b"} gives "a,b". An empty list means everything, not
// nothing.
std::string ListSpec(const std::vector<std::string>& names) {
  if (names.empty()) return "_all";
  return fmt::format("{}", fmt::join(names, ","));
}

// Returns the body of a 200 answer and an error for any other status. The path is resolved as a
// reference against the endpoint, and an empty path asks for the endpoint itself.
Result<std::string> DefaultElasticsearchClient::DoRequest(const Context& ctx, std::string_view path) {
  Result<parseutils::URL> ref = parseutils::ParseURL(path);
  if (!ref.ok()) return ref.error();
  const parseutils::URL target = parseutils::ResolveReference(endpoint_, *ref);
  nethttp::Request req{.ctx = ctx, .method = "GET", .url = target.String()};
  if (!auth_header_.empty()) req.header.Set("Authorization", auth_header_);
  req.header.Set("Accept", std::string(kAcceptHeader));
  Result<std::unique_ptr<nethttp::Response>> resp = client_->DoFollowingRedirects(req);
  if (!resp.ok()) return resp.error();
  nethttp::Response& r = **resp;
  // Of an answer other than 200 only what is logged is read: a large error
  // page costs no more than that.
  std::string body;
  Error read_err;
  try {
    // Reserving sits inside the try because it can be the largest allocation of the request.
    if (r.status_code == 200) body.reserve(DeclaredRoom(r.header, max_body_));
    read_err = r.status_code == 200 ? ReadAllCapped(*r.body, body, max_body_)
                                    : ReadPrefix(*r.body, body, kLoggedBodyBytes);
  } catch (const std::bad_alloc&) {
    // Memory refused fails this request (and so this step of the scrape),
    // not the process.
    (void)r.body->Close();
    return Errorf("out of memory reading the response body after {} bytes", body.size());
  }
  (void)r.body->Close();
  // The cap is recognised by the reader's exact message text; if that text changes, the error no
  // longer names the limit.
  if (read_err && read_err.Message() == "read limit exceeded") {
    read_err = Errorf("response body larger than {} bytes", max_body_);
  }
  // A failed read fails a 200 answer, since a cut body must not be decoded. For other statuses the
  // status is the error returned, and the read error only goes into the log.
  if (r.status_code == 200) {
    if (read_err) return read_err;
    return body;
  }
  // The fields are built only when debug logging is on.
  if (auto ce = logger_.Check(Level::Debug, "Failed to make request to Elasticsearch")) {
    Fields fields{{"path", std::string(path)}, {"status_code", static_cast<int64_t>(r.status_code)}, {"body", body}};
    if (read_err) fields.push_back({"body_read_error", read_err.Message()});
    ce->Write(fields);
  }
  if (r.status_code == 401) return Error::New("status 401, unauthenticated");
  if (r.status_code == 403) return Error::New("status 403, unauthorized");
  return Errorf("got non 200 status code {}", r.status_code);
}

template <class T>
Result<T> DefaultElasticsearchClient::Get(const Context& ctx, std::string_view path) {
  Result<std::string> body = DoRequest(ctx, path);
  if (!body.ok()) return body.error();
  // Taken before the body may be moved away, because the out-of-memory message needs it.
  const size_t n = body->size();
  try {
    T out;
    // IndexStats takes over the body text instead of only reading it, so body must not be used
    // after this branch.
    if constexpr (std::is_same_v<T, model::IndexStats>) {
      if (Error err = model::DecodeKeeping(std::move(*body), out)) return err;
    } else {
      if (Error err = model::Decode(*body, out)) return err;
    }
    return out;
  } catch (const std::bad_alloc&) {
    return Errorf("out of memory decoding a response body of {} bytes", n);
  }
}

Result<model::ClusterHealth> DefaultElasticsearchClient::ClusterHealth(const Context& ctx) {
  return Get<model::ClusterHealth>(ctx, "_cluster/health");
}

Result<model::ClusterMetadataResponse> DefaultElasticsearchClient::ClusterMetadata(const Context& ctx) {
  Result<std::string> body = DoRequest(ctx, "");
  if (!body.ok()) return body.error();
  model::ClusterMetadataResponse out;
  Error err = model::Decode(*body, out);
  // Recorded before the decode error is returned, so an answer that decodes only in part can still
  // supply the version. Once set, the version is not changed by later answers.
  if (!version_) {
    if (Result<featuregate::Version> v = featuregate::ParseVersion(out.version.number); v.ok()) version_ = *v;
  }
  if (err) return err;
  return out;
}

Result<model::ClusterStats> DefaultElasticsearchClient::ClusterStats(const Context& ctx,
                                                                     const std::vector<std::string>& nodes) {
  return Get<model::ClusterStats>(ctx, "_cluster/stats/nodes/" + ListSpec(nodes));
}

Result<model::IndexStats> DefaultElasticsearchClient::IndexStats(const Context& ctx,
                                                                 const std::vector<std::string>& indices) {
  return Get<model::IndexStats>(ctx, fmt::format("{}/_stats/{}", ListSpec(indices), "_all"));
}

Result<model::MasterNodeResponse> DefaultElasticsearchClient::MasterNode(const Context& ctx) {
  return Get<model::MasterNodeResponse>(ctx, "_cluster/state/master_node");
}

Result<model::NodeStats> DefaultElasticsearchClient::NodeStats(const Context& ctx,
                                                               const std::vector<std::string>& nodes) {
  std::string metrics(kNodeMetrics);
  // Servers from 7.9 on are asked for indexing_pressure: 7.8 is not, 7.9 is. While the version is
  // unknown the section is left out.
  if (version_ && !(*version_ < Version79())) metrics += ",indexing_pressure";
  return Get<model::NodeStats>(ctx, fmt::format("_nodes/{}/stats/{}/{}", ListSpec(nodes), metrics, kIndexMetrics));
}

Result<model::Nodes> DefaultElasticsearchClient::Nodes(const Context& ctx, const std::vector<std::string>& nodes) {
  // The last segment is empty, so an empty list gives "_nodes/_all/".
  return Get<model::Nodes>(ctx, fmt::format("_nodes/{}/{}", ListSpec(nodes), ""));
}

Result<std::unique_ptr<DefaultElasticsearchClient>> NewElasticsearchClient(const Context& ctx, const Context& root_ctx,
                                                                           const component::Extensions* extensions,
                                                                           const component::TelemetrySettings& set,
                                                                           const Config& cfg) {
  // ToClient is called on a copy, which leaves the caller's configuration as it was.
  confighttp::ClientConfig http = cfg.client;
  Result<std::unique_ptr<confighttp::Client>> client = http.ToClient(ctx, extensions, set);
  if (!client.ok()) return client.error();
  Result<parseutils::URL> endpoint = parseutils::ParseURL(cfg.client.endpoint);
  if (!endpoint.ok()) return endpoint.error();
  std::string auth;
  const std::string password(cfg.password);
  // Both username and password are needed; with either one empty, auth stays empty and requests
  // carry no Authorization header.
  if (!cfg.username.empty() && !password.empty()) {
    auth = "Basic " + Base64Encode(cfg.username + ":" + password);
    if (endpoint->scheme != "https" && !IsLoopbackHost(endpoint->Hostname())) {
      set.logger.Warn("Basic credentials are sent without TLS to another host", {{"endpoint", cfg.client.endpoint}});
    }
  }
  // The first metadata request may fail without failing construction. The version then stays unset
  // until a later ClusterMetadata call records it.
  auto c = std::make_unique<DefaultElasticsearchClient>(std::move(*client), std::move(*endpoint), std::move(auth),
                                                        set.logger);
  (void)c->ClusterMetadata(root_ctx);  // only the version it may record counts
  return c;
}

}  // namespace quarnel::elasticsearchreceiver
