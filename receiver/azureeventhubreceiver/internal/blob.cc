/*
 * Talks to Azure Blob Storage over its REST interface and keeps a hub's partition ownerships and
 * checkpoints there, as metadata on blobs that PutBlob creates empty. Each request goes through
 * Do, which signs it with the account key or appends the SAS, sends it and turns failed statuses
 * into errors, two of which callers recognise by sentinel. Listing, writing and reading properties
 * are thin layers over Do that parse XML or headers. The checkpoint store at the end maps
 * ownerships and checkpoints to blob names and relies on ETag conditions, so that of several
 * receivers claiming the same state of a partition only one succeeds.
 */
#include "receiver/azureeventhubreceiver/internal/blob.h"

#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "config/confighttp/client.h"
#include "internal/base/ascii.h"
#include "internal/base/base64.h"
#include "internal/base/io.h"
#include "internal/base/query_escape.h"
#include "internal/hash/digest.h"

namespace quarnel::azureeventhubreceiver {

namespace {

// Sent as x-ms-version with each request. As an x-ms- header it is also part of the signed text.
constexpr std::string_view kVersion = "2021-08-06";
// Bounds how much of an answer is held in memory: 16 << 20 is 16777216 bytes for a successful one,
// and the next constant allows 65536 for an error body.
constexpr size_t kMaxListBytes = 16 << 20;
constexpr size_t kMaxErrorBytes = 64 << 10;

// Formats the time in UTC with fixed English day and month names, since strftime's would follow
// the process locale. The tm fields need care: tm_mon counts from 0 and tm_year from 1900, so a
// tm_year of 124 prints as 2024.
std::string HttpDate(std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first header of that name, compared without case. An absent header gives an empty string,
// which StringToSign needs because such a header still takes up a line.
std::string HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (AsciiEqualFold(k, name)) return v;
  }
  return "";
}

// What a SharedKey signature signs (the blob service's rules since version
// 2015-02-21): the verb, the standard headers in their order (a length of 0
// as empty), the x-ms- headers sorted, then the account, the path and the
// query parameters sorted, decoded, each on a line.
std::string StringToSign(std::string_view account, std::string_view method, std::string_view path,
                         std::string_view query, const Headers& headers) {
  std::string s(method);
  s += '\n';
  // The order is fixed by the signing rules and must not change. Date stays empty here because Do
  // sends the time as x-ms-date, which is signed with the x-ms- headers below.
  for (const char* name : {"Content-Encoding", "Content-Language", "Content-Length", "Content-MD5", "Content-Type",
                           "Date", "If-Modified-Since", "If-Match", "If-None-Match", "If-Unmodified-Since", "Range"}) {
    std::string v = HeaderValue(headers, name);
    if (std::string_view(name) == "Content-Length" && v == "0") v.clear();
    s += v;
    s += '\n';
  }
  std::vector<std::pair<std::string, std::string>> ms;
  for (const auto& [k, v] : headers) {
    // Names are lowered before the sort, so the order is that of the lowercase names that are
    // signed.
    std::string lower = AsciiLower(k);
    if (lower.rfind("x-ms-", 0) == 0) ms.emplace_back(std::move(lower), v);
  }
  std::sort(ms.begin(), ms.end());
  for (const auto& [k, v] : ms) s += k + ":" + v + "\n";
  s += "/";
  s += account;
  s += path;
  std::map<std::string, std::vector<std::string>> params;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    // At the last parameter there is no '&', so the rest becomes empty and the loop ends.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    const size_t eq = part.find('=');
    std::string name, value;
    // A name or value that can't be unescaped is signed as it stands. Without '=', eq is npos, so
    // the whole part is the name and the value stays empty.
    if (!QueryUnescape(part.substr(0, eq), name)) name = std::string(part.substr(0, eq));
    if (eq != std::string_view::npos && !QueryUnescape(part.substr(eq + 1), value)) {
      value = std::string(part.substr(eq + 1));
    }
    params[AsciiLower(name)].push_back(std::move(value));
  }
  // The map already orders the names; values of a repeated name are sorted and joined by commas.
  // For example, "restype=container&prefix=a%2Fb&comp=list" adds the lines "comp:list",
  // "prefix:a/b" and "restype:container". The line break comes before each parameter, so the text
  // has none at its end.
  for (auto& [name, values] : params) {
    std::sort(values.begin(), values.end());
    s += "\n" + name + ":";
    for (size_t i = 0; i < values.size(); ++i) s += (i ? "," : "") + values[i];
  }
  return s;
}

// ETags in their quoted form, as conditions send them: List Blobs gives
// them bare, the ETag header quoted.
std::string QuotedETag(std::string etag) {
  // An empty ETag stays empty rather than becoming a pair of quotes, because an empty one means
  // "no condition" or "no blob yet" further on. Weak tags (W/) already carry their quotes.
  if (etag.empty() || etag.front() == '"' || etag.rfind("W/", 0) == 0) return etag;
  return "\"" + etag + "\"";
}

// Fills out even when reading fails, so the caller decides whether the error matters.
Error ReadUpTo(Reader& body, std::string& out, size_t limit) {
  std::vector<uint8_t> bytes;
  Error err = ReadAll(body, bytes, limit);
  out.assign(bytes.begin(), bytes.end());
  return err;
}

// The error code of an answer: the x-ms-error-code header, else the Code of
// its Error document.
std::string ErrorCode(const nethttp::Header& header, std::string_view body) {
  std::string code = header.Get("x-ms-error-code");
  if (!code.empty()) return code;
  pugi::xml_document doc;
  if (doc.load_buffer(body.data(), body.size())) code = doc.child("Error").child_value("Code");
  return code;
}

}  // namespace

// Matched with Is. Do wraps it for status 412 and for a 409 that means the blob already exists.
const Error& ErrBlobConditionNotMet() {
  static const Error err = Error::Sentinel("the blob's condition was not met");
  return err;
}

// Do wraps it for each 404, whatever error code came with it.
const Error& ErrBlobNotFound() {
  static const Error err = Error::Sentinel("the blob does not exist");
  return err;
}

// Reads one page of a List Blobs answer. A missing Blobs element gives an empty page, but a blob
// without a name fails the whole page. Metadata names are lowered, so lookups such as "ownerid"
// work whatever case the service returns.
Result<BlobPage> ParseBlobList(std::string_view xml) {
  pugi::xml_document doc;
  if (pugi::xml_parse_result r = doc.load_buffer(xml.data(), xml.size()); !r) {
    return Errorf("the blob list is no XML: {} at byte {}", r.description(), r.offset);
  }
  pugi::xml_node root = doc.child("EnumerationResults");
  if (!root) return Errorf("the blob list has no EnumerationResults element");
  BlobPage page;
  for (pugi::xml_node b : root.child("Blobs").children("Blob")) {
    BlobItem item;
    item.name = b.child_value("Name");
    if (item.name.empty()) return Errorf("the blob list holds a blob without a name");
    item.etag = QuotedETag(b.child("Properties").child_value("Etag"));
    for (pugi::xml_node m : b.child("Metadata").children()) {
      if (m.type() != pugi::node_element) continue;
      item.metadata[AsciiLower(m.name())] = m.child_value();
    }
    page.blobs.push_back(std::move(item));
  }
  // Empty on the last page, which ends the loop in ListBlobs.
  page.next_marker = root.child_value("NextMarker");
  return page;
}

// What Do hands back for a 2xx status; other statuses become errors and never reach its callers as
// an Answer.
struct BlobContainerClient::Answer {
  int status = 0;
  nethttp::Header header;
  std::string body;
};

BlobContainerClient::~BlobContainerClient() = default;

// Parses the connection string, derives the container's URL and path, and builds the HTTP client.
// It sends no request, so a wrong key or a missing container shows only at the first call.
Result<std::unique_ptr<BlobContainerClient>> BlobContainerClient::New(const Context& ctx, std::string_view connection,
                                                                      std::string container,
                                                                      const component::TelemetrySettings& set) {
  Result<StorageConnection> conn = ParseStorageConnection(connection);
  if (!conn.ok()) return conn.error();
  // The digests are needed only for the HMAC of a SharedKey signature; with a SAS nothing is
  // signed here.
  if (conn->sas.empty()) {
    if (Error err = hash::LoadDigests()) return err;  // SharedKey signing
  }
  std::unique_ptr<BlobContainerClient> c(new BlobContainerClient());
  c->conn_ = std::move(*conn);
  c->container_url_ = c->conn_.blob_endpoint + "/" + PathEscape(container);
  // The path starts at the first '/' after the host. It is kept apart from the URL because the
  // signature covers the path without scheme and host; any path within the endpoint stays part of
  // it.
  const size_t host = c->container_url_.find("://") + 3;
  c->container_path_ = c->container_url_.substr(c->container_url_.find('/', host));
  confighttp::ClientConfig http = confighttp::NewDefaultClientConfig();
  http.timeout = cfgmap::Duration(std::chrono::seconds(30));
  Result<std::unique_ptr<confighttp::Client>> client = http.ToClient(ctx, nullptr, set);
  if (!client.ok()) return client.error();
  c->http_ = std::move(*client);
  return c;
}

// Removes the SAS, and what AddSignatureOf adds for it, from text bound for an error. It is needed
// because the request URL carries the SAS in its query and lower layers may quote that URL.
std::string BlobContainerClient::Clear(std::string text) const {
  std::vector<std::string> secrets{conn_.sas};
  AddSignatureOf(conn_.sas, secrets);
  return ClearSecrets(std::move(text), secrets);
}

// Sends one request and sorts its outcome. An empty blob name addresses the container itself. The
// query comes already escaped and without its '?'. Only PUT carries a body, and that body is
// always empty.
Result<BlobContainerClient::Answer> BlobContainerClient::Do(const Context& ctx, std::string method,
                                                            std::string_view blob, std::string query, Headers headers) {
  std::string path = container_path_, url = container_url_;
  if (!blob.empty()) {
    // The same escaped form goes into the path and the URL, so what is signed matches what is
    // sent.
    const std::string escaped = "/" + PathEscape(blob);
    path += escaped;
    url += escaped;
  }
  const bool has_body = method == "PUT";
  // These headers must be in place before StringToSign runs, since it signs every x-ms- header in
  // the list. One added later would be sent unsigned and the service would refuse the signature.
  headers.emplace_back("x-ms-date", HttpDate(std::chrono::system_clock::now()));
  headers.emplace_back("x-ms-version", std::string(kVersion));
  if (has_body) headers.emplace_back("Content-Length", "0");
  if (conn_.sas.empty()) {
    const std::string sts = StringToSign(conn_.account_name, method, path, query, headers);
    headers.emplace_back("Authorization", "SharedKey " + conn_.account_name + ":" +
                                              Base64Encode(hash::HmacSha256(conn_.account_key, sts)));
  } else {
    // The SAS is already a query string, so it is appended as it is, after an '&' when the request
    // has parameters of its own.
    query += (query.empty() ? "" : "&") + conn_.sas;
  }
  if (!query.empty()) url += "?" + query;
  nethttp::Request req{.ctx = ctx, .method = method, .url = url};
  for (auto& [k, v] : headers) {
    // Content-Length is in the list only for the signing step; the request's length is set through
    // content_length below.
    if (k != "Content-Length") req.header.Set(k, v);
  }
  if (has_body) {
    req.body = std::make_unique<BytesReader>(std::vector<uint8_t>{});
    req.content_length = 0;
  }
  const std::string what = blob.empty() ? "container " + Quote(container_url_) : "blob " + Quote(blob);
  Result<std::unique_ptr<nethttp::Response>> resp = http_->Do(req);
  if (!resp.ok()) return Error::New(Clear(Errorf("{}: {}", what, resp.error()).Message()));
  nethttp::Response& r = **resp;
  Answer a{.status = r.status_code, .header = r.header, .body = {}};
  const bool ok = a.status >= 200 && a.status < 300;
  Error read = ReadUpTo(*r.body, a.body, ok ? kMaxListBytes : kMaxErrorBytes);
  (void)r.body->Close();  // read to its end or past the limit: nothing more is wanted
  // A failed read matters only for a 2xx answer, whose body the caller needs. For an error status
  // the status itself is reported, with whatever code can be found.
  if (read && ok) return Error::New(Clear(Errorf("{}: reading the answer: {}", what, read).Message()));
  if (ok) return a;
  const std::string code = ErrorCode(a.header, a.body);
  std::string text = what + ": the storage service answered " + std::to_string(a.status) +
                     (code.empty() ? std::string() : " " + code);
  // A create with If-None-Match "*" can be refused with 409 BlobAlreadyExists instead of 412, so
  // both count as a failed condition. A 409 with another code is a plain error, as retrying the
  // claim would not explain it.
  if (a.status == 412 || (a.status == 409 && (code.empty() || code == "BlobAlreadyExists"))) {
    return Error::Wrapping(std::move(text), {ErrBlobConditionNotMet()});
  }
  if (a.status == 404) return Error::Wrapping(std::move(text), {ErrBlobNotFound()});
  return Error::New(std::move(text));
}

// Follows the markers page by page and returns all blobs at once. If any page fails, the error is
// returned and the blobs gathered so far are dropped.
Result<std::vector<BlobItem>> BlobContainerClient::ListBlobs(const Context& ctx, std::string_view prefix) {
  std::vector<BlobItem> out;
  std::string marker;
  do {
    std::string query = "comp=list&include=metadata";
    if (!marker.empty()) query += "&marker=" + QueryEscape(marker);
    query += "&prefix=" + QueryEscape(prefix) + "&restype=container";
    Result<Answer> a = Do(ctx, "GET", "", query, {});
    if (!a.ok()) return a.error();
    Result<BlobPage> page = ParseBlobList(a->body);
    if (!page.ok()) return Errorf("container {}: {}", Quote(container_url_), page.error());
    for (BlobItem& b : page->blobs) out.push_back(std::move(b));
    // A page that names the marker it was asked for would make the loop request it forever. The
    // first request has no marker, so an empty one is not a repeat.
    if (page->next_marker == marker && !marker.empty()) {
      return Errorf("container {}: the blob list repeats its marker", Quote(container_url_));
    }
    marker = page->next_marker;
  } while (!marker.empty());
  return out;
}

namespace {

// A default condition adds no header, which makes the write unconditional.
Headers WriteHeaders(const BlobMetadata& metadata, const BlobCondition& condition) {
  Headers h;
  for (const auto& [k, v] : metadata) h.emplace_back("x-ms-meta-" + k, v);
  if (condition.if_none_match_any) h.emplace_back("If-None-Match", "*");
  if (!condition.if_match.empty()) h.emplace_back("If-Match", condition.if_match);
  return h;
}

}  // namespace

// Creates the blob, or replaces an existing one unless the condition forbids it, and returns the
// new ETag for use in a later If-Match.
Result<std::string> BlobContainerClient::PutBlob(const Context& ctx, std::string_view name,
                                                 const BlobMetadata& metadata, const BlobCondition& condition) {
  Headers h = WriteHeaders(metadata, condition);
  h.emplace_back("x-ms-blob-type", "BlockBlob");
  Result<Answer> a = Do(ctx, "PUT", name, "", std::move(h));
  if (!a.ok()) return a.error();
  return QuotedETag(a->header.Get("ETag"));
}

// Replaces the blob's whole metadata, so callers must pass every entry they want to keep. Unlike
// PutBlob it does not create the blob: a missing one gives ErrBlobNotFound.
Result<std::string> BlobContainerClient::SetBlobMetadata(const Context& ctx, std::string_view name,
                                                         const BlobMetadata& metadata, const BlobCondition& condition) {
  Result<Answer> a = Do(ctx, "PUT", name, "comp=metadata", WriteHeaders(metadata, condition));
  if (!a.ok()) return a.error();
  return QuotedETag(a->header.Get("ETag"));
}

// Uses HEAD, so everything comes from the headers and no content is fetched.
Result<BlobItem> BlobContainerClient::GetBlobProperties(const Context& ctx, std::string_view name) {
  Result<Answer> a = Do(ctx, "HEAD", name, "", {});
  if (!a.ok()) return a.error();
  BlobItem item{.name = std::string(name), .etag = QuotedETag(a->header.Get("ETag")), .metadata = {}};
  for (const auto& [k, values] : a->header.Items()) {
    const std::string lower = AsciiLower(k);
    // 10 is the length of "x-ms-meta-": "x-ms-meta-offset" becomes "offset", lowercase as in
    // ParseBlobList.
    if (lower.rfind("x-ms-meta-", 0) == 0 && !values.empty()) item.metadata[lower.substr(10)] = values.front();
  }
  return item;
}

namespace {

// Names blobs "<namespace>/<hub>/<group>/ownership/<partition>" and the same with "checkpoint".
// The store keeps no state besides the client, so each call reflects what the container holds.
class BlobCheckpointStore final : public CheckpointStore {
 public:
  explicit BlobCheckpointStore(std::unique_ptr<BlobContainerClient> container) : container_(std::move(container)) {}

  Result<std::vector<Ownership>> ListOwnership(const Context& ctx, const HubAddress& hub) override {
    const std::string prefix = Prefix(hub) + "ownership/";
    Result<std::vector<BlobItem>> blobs = container_->ListBlobs(ctx, prefix);
    if (!blobs.ok()) return blobs.error();
    std::vector<Ownership> out;
    for (BlobItem& b : *blobs) {
      // What follows the prefix is the partition id: ".../ownership/3" gives "3". A name equal to
      // the prefix would give an empty id and is skipped.
      if (b.name.size() <= prefix.size() || b.name.compare(0, prefix.size(), prefix) != 0) continue;
      std::string owner;
      // A blob without "ownerid" is still listed, with an empty owner and its ETag, so it can be
      // claimed by that ETag.
      if (auto it = b.metadata.find("ownerid"); it != b.metadata.end()) owner = it->second;
      out.push_back({.partition_id = b.name.substr(prefix.size()), .owner_id = std::move(owner), .etag = b.etag});
    }
    return out;
  }

  // An empty ETag claims a partition nobody has claimed yet and succeeds only if the blob does not
  // exist. Otherwise the claim holds only if the blob is unchanged since that ETag was read. Two
  // receivers holding the same ETag can't both win, because the first write changes it.
  Result<std::string> ClaimOwnership(const Context& ctx, const HubAddress& hub, const Ownership& o) override {
    const std::string name = Prefix(hub) + "ownership/" + o.partition_id;
    const BlobMetadata metadata{{"ownerid", o.owner_id}};
    Result<std::string> etag = o.etag.empty()
                                   ? container_->PutBlob(ctx, name, metadata,
                                                         {.if_none_match_any = true, .if_match = {}})
                                   : container_->SetBlobMetadata(ctx, name, metadata,
                                                                 {.if_none_match_any = false, .if_match = o.etag});
    if (etag.ok()) return etag;
    // A blob deleted since it was listed also counts as a lost claim. Both sentinels are wrapped,
    // so a caller can test for the conflict or for its cause.
    if (Is(etag.error(), ErrBlobConditionNotMet()) || Is(etag.error(), ErrBlobNotFound())) {
      return Error::Wrapping(etag.error().Message(), {ErrOwnershipConflict(), etag.error()});
    }
    return etag.error();
  }

  // No blob means no checkpoint and gives an empty optional, not an error; other failures are
  // passed on.
  Result<std::optional<StoredCheckpoint>> GetCheckpoint(const Context& ctx, const HubAddress& hub,
                                                        const std::string& partition) override {
    const std::string name = Prefix(hub) + "checkpoint/" + partition;
    Result<BlobItem> b = container_->GetBlobProperties(ctx, name);
    if (!b.ok()) {
      if (Is(b.error(), ErrBlobNotFound())) return std::optional<StoredCheckpoint>();
      return b.error();
    }
    StoredCheckpoint c{.partition_id = partition, .sequence_number = -1, .offset = {}};
    auto seq = b->metadata.find("sequencenumber");
    const std::string text = seq == b->metadata.end() ? std::string() : seq->second;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), c.sequence_number);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
      return Errorf("blob {}: the checkpoint's sequencenumber {} is no number", Quote(name), Quote(text));
    }
    if (auto off = b->metadata.find("offset"); off != b->metadata.end()) c.offset = off->second;
    return std::optional<StoredCheckpoint>(std::move(c));
  }

  // Writes without a condition, so the last write wins and nothing stops a lower sequence number
  // from replacing a higher one. An empty offset is left out, which also removes any offset stored
  // before.
  Error SetCheckpoint(const Context& ctx, const HubAddress& hub, const StoredCheckpoint& c) override {
    const std::string name = Prefix(hub) + "checkpoint/" + c.partition_id;
    BlobMetadata metadata{{"sequencenumber", std::to_string(c.sequence_number)}};
    if (!c.offset.empty()) metadata["offset"] = c.offset;
    Result<std::string> etag = container_->SetBlobMetadata(ctx, name, metadata, {});
    // The first checkpoint of a partition finds no blob to update, so it is created with the same
    // metadata.
    if (!etag.ok() && Is(etag.error(), ErrBlobNotFound())) etag = container_->PutBlob(ctx, name, metadata, {});
    return etag.ok() ? Error() : etag.error();
  }

 private:
  // Lowers the whole prefix, so differently cased settings share the same blobs: "Ns/Hub/$Default"
  // becomes "ns/hub/$default/". Changing this form would make existing ownerships and checkpoints
  // unreachable.
  static std::string Prefix(const HubAddress& hub) {
    return AsciiLower(hub.fully_qualified_namespace + "/" + hub.event_hub + "/" + hub.consumer_group) + "/";
  }

  std::unique_ptr<BlobContainerClient> container_;
};

}  // namespace

std::shared_ptr<CheckpointStore> NewBlobCheckpointStore(std::unique_ptr<BlobContainerClient> container) {
  return std::make_shared<BlobCheckpointStore>(std::move(container));
}

}  // namespace quarnel::azureeventhubreceiver
