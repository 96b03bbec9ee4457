/*
 * Answers the blob requests of a test over HTTP from a map in memory. Each request runs through
 * Handle under one mutex: it is refused if the service is down, then checked for its required
 * headers and its authentication, and after that routed by path and method to a listing, a HEAD or
 * a PUT. Every write gives the blob a new ETag, which is what conditional requests are compared
 * with. Refused requests leave their error code in one log and answered ones a short text in
 * another, and tests read both through copies.
 */
#include "receiver/azureeventhubreceiver/testing/fake_blob_service.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>

#include "config/confighttp/client_test_server.h"
#include "internal/base/base64.h"
#include "internal/base/query_escape.h"

namespace quarnel::azureeventhubreceiver::testing {

namespace {

using confighttp::testing::Recorded;
using confighttp::testing::Reply;
using confighttp::testing::TestServer;

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Percent-decoding of a URL part; "+" is a space in a query.
std::string Decode(const std::string& s, bool query) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs two hex digits after it: "%2F" becomes "/", while a cut-off "%2" or a "%zz"
    // is copied as it stands. The check also keeps std::stoi from throwing.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else if (query && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string Xml(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The result is the raw 32-byte digest, not text, so callers base64-encode it before comparing or
// sending it.
std::string Hmac(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &n);
  return std::string(reinterpret_cast<const char*>(out), n);
}

// A HEAD response carries no body, so there the error code travels in the x-ms-error-code header
// alone.
Reply Refuse(int status, const std::string& code, bool head) {
  Reply r{.status = status, .headers = {{"x-ms-error-code", code}}, .body = {}};
  if (!head) {
    r.body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><Error><Code>" + code + "</Code><Message>" + code +
             "</Message></Error>";
    r.headers.emplace_back("Content-Type", "application/xml");
  }
  return r;
}

}  // namespace

struct FakeBlobService::State {
  FakeBlobServiceOptions opts;
  std::string key;  // decoded
  std::string sas_sig;
  // Guards next_etag, blobs, down, refusals and served, which the server's handler and the test's
  // own calls both touch. opts, key and sas_sig are set before the server is made and do not
  // change afterwards.
  mutable std::mutex mu;
  std::map<std::string, Blob> blobs;
  uint64_t next_etag = 0x8DC0000000001;
  bool down = false;
  std::vector<std::string> refusals;
  std::vector<std::string> served;
  std::unique_ptr<TestServer> server;

  // Call with mu held. The quotes are part of the value: the first ETag is "0x8DC0000000001" and
  // the next ends in 2, so no two writes share one.
  std::string NewETag() {
    char buf[32];
    std::snprintf(buf, sizeof buf, "\"0x%llX\"", static_cast<unsigned long long>(next_etag++));
    return buf;
  }

  // The SharedKey string to sign of a request, as the service computes it.
  std::string StringToSign(const Recorded& r, const std::string& path, const std::string& query) const {
    std::string s = r.method + "\n";
    for (const char* h : {"Content-Encoding", "Content-Language", "Content-Length", "Content-MD5", "Content-Type",
                          "Date", "If-Modified-Since", "If-Match", "If-None-Match", "If-Unmodified-Since", "Range"}) {
      std::string v = r.header.Get(h);
      // A zero length is signed as an empty line, so a PUT without a body signs the same text as a
      // request without the header.
      if (std::string(h) == "Content-Length" && v == "0") v = "";
      s += v + "\n";
    }
    // The map sorts the lower-cased x-ms- names, so the order in which the client sent them does
    // not matter.
    std::map<std::string, std::string> ms;
    for (const auto& [name, values] : r.header.Items()) {
      const std::string l = Lower(name);
      if (l.compare(0, 5, "x-ms-") == 0) ms[l] = values.empty() ? "" : values.front();
    }
    for (const auto& [k, v] : ms) s += k + ":" + v + "\n";
    // The account appears twice, since the path already starts with it: account "acct" and path
    // "/acct/box/b" give "/acct/acct/box/b". The path is signed as sent, still percent-encoded.
    s += "/" + opts.account + path;
    std::map<std::string, std::vector<std::string>> params;
    size_t at = 0;
    while (at <= query.size() && !query.empty()) {
      size_t amp = query.find('&', at);
      std::string part = query.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
      if (!part.empty()) {
        size_t eq = part.find('=');
        params[Lower(Decode(part.substr(0, eq), true))].push_back(
            eq == std::string::npos ? "" : Decode(part.substr(eq + 1), true));
      }
      if (amp == std::string::npos) break;
      at = amp + 1;
    }
    // Parameters follow in name order, so "restype=container&comp=list" adds
    // "\ncomp:list\nrestype:container". Values of a repeated name are sorted and joined with
    // commas.
    for (auto& [k, vs] : params) {
      std::sort(vs.begin(), vs.end());
      s += "\n" + k + ":";
      for (size_t i = 0; i < vs.size(); ++i) s += (i == 0 ? "" : ",") + vs[i];
    }
    return s;
  }

  Reply Handle(const Recorded& r) {
    const bool head = r.method == "HEAD";
    // Held for the whole request, so that an ETag check and the write after it are one step and,
    // of two clients with the same ETag, one loses. List and NewETag rely on this lock.
    std::lock_guard lock(mu);
    auto refuse = [&](int status, const std::string& code) {
      refusals.push_back(code);
      return Refuse(status, code, head);
    };
    if (down) return refuse(503, "ServerBusy");
    const size_t q = r.target.find('?');
    const std::string path = r.target.substr(0, q), query = q == std::string::npos ? "" : r.target.substr(q + 1);
    std::map<std::string, std::string> params;
    for (size_t at = 0; at < query.size();) {
      size_t amp = query.find('&', at);
      std::string part = query.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
      size_t eq = part.find('=');
      // Unlike in StringToSign, names keep their case here and the last value of a repeated name
      // wins.
      params[Decode(part.substr(0, eq), true)] = eq == std::string::npos ? "" : Decode(part.substr(eq + 1), true);
      at = amp == std::string::npos ? query.size() : amp + 1;
    }
    if (r.header.Get("x-ms-version").empty() || r.header.Get("x-ms-date").empty()) {
      return refuse(400, "MissingRequiredHeader");
    }
    // Authentication: a shared access signature, or the account key.
    const std::string auth = r.header.Get("Authorization");
    // A sig parameter selects the shared access signature, and an Authorization header beside it
    // is refused. The value compared was percent-decoded above.
    if (params.count("sig")) {
      if (params["sig"] != sas_sig || !auth.empty()) return refuse(403, "AuthenticationFailed");
    } else if (auth.empty()) {
      return refuse(403, "NoAuthenticationInformation");
    } else {
      const std::string want = "SharedKey " + opts.account + ":" +
                               Base64Encode(Hmac(key, StringToSign(r, path, query)));
      if (auth != want) return refuse(403, "AuthenticationFailed");
    }
    // /<account>/<container>[/<blob>]
    const std::string prefix = "/" + opts.account + "/" + opts.container;
    // The second test stops a longer name that merely starts with the container's: with container
    // "box", "/acct/boxes" is refused and "/acct/box/b" passes.
    if (path.compare(0, prefix.size(), prefix) != 0 || (path.size() > prefix.size() && path[prefix.size()] != '/')) {
      return refuse(404, "ContainerNotFound");
    }
    // "/acct/box" and "/acct/box/" both leave the name empty and so address the container itself.
    // In a path "+" stays a plus sign, while "%2F" becomes a slash within the name.
    const std::string blob = path.size() > prefix.size() + 1 ? Decode(path.substr(prefix.size() + 1), false) : "";
    if (blob.empty()) {
      // A parameter that was not sent reads as empty through operator[], so it fails these
      // comparisons.
      if (r.method != "GET" || params["comp"] != "list" || params["restype"] != "container") {
        return refuse(400, "UnsupportedHttpVerb");
      }
      served.push_back("GET list");
      return List(params);
    }
    std::map<std::string, std::string> meta;
    for (const auto& [name, values] : r.header.Items()) {
      const std::string l = Lower(name);
      if (l.compare(0, 10, "x-ms-meta-") == 0) meta[l.substr(10)] = values.empty() ? "" : values.front();
    }
    auto it = blobs.find(blob);
    const std::string if_match = r.header.Get("If-Match"), if_none = r.header.Get("If-None-Match");
    if (r.method == "HEAD") {
      if (it == blobs.end()) return refuse(404, "BlobNotFound");
      served.push_back("HEAD " + blob);
      Reply rep{.status = 200, .headers = {{"ETag", it->second.etag}, {"x-ms-blob-type", "BlockBlob"}}, .body = {}};
      for (const auto& [k, v] : it->second.metadata) rep.headers.emplace_back("x-ms-meta-" + k, v);
      return rep;
    }
    if (r.method != "PUT") return refuse(405, "UnsupportedHttpVerb");
    if (params["comp"] == "metadata") {
      if (it == blobs.end()) return refuse(404, "BlobNotFound");
      if (!if_match.empty() && if_match != it->second.etag) return refuse(412, "ConditionNotMet");
      // Replaces the whole metadata set; names missing from the request are dropped.
      it->second = {NewETag(), meta};
      served.push_back("PUT metadata " + blob);
      return {.status = 200, .headers = {{"ETag", it->second.etag}}, .body = {}};
    }
    if (!params["comp"].empty()) return refuse(400, "InvalidQueryParameterValue");
    if (r.header.Get("x-ms-blob-type") != "BlockBlob") return refuse(400, "InvalidHeaderValue");
    if (r.header.Get("Content-Length") != "0" || !r.body.empty()) return refuse(400, "InvalidHeaderValue");
    if (if_none == "*" && it != blobs.end()) return refuse(409, "BlobAlreadyExists");
    // If-Match also fails when the blob does not exist. Both conditions come before blobs[blob],
    // which would otherwise insert an empty blob for a refused request.
    if (!if_match.empty() && (it == blobs.end() || if_match != it->second.etag)) return refuse(412, "ConditionNotMet");
    Blob& b = blobs[blob];
    b = {NewETag(), meta};
    served.push_back("PUT " + blob);
    return {.status = 201, .headers = {{"ETag", b.etag}}, .body = {}};
  }

  Reply List(std::map<std::string, std::string>& params) {
    const std::string prefix = params["prefix"], marker = params["marker"];
    const bool with_metadata = params["include"].find("metadata") != std::string::npos;
    std::string body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><EnumerationResults ServiceEndpoint=\"http://127.0.0.1/" +
        Xml(opts.account) + "/\" ContainerName=\"" + Xml(opts.container) + "\"><Prefix>" + Xml(prefix) +
        "</Prefix><Marker>" + Xml(marker) + "</Marker><MaxResults>" + std::to_string(opts.page_size) +
        "</MaxResults><Blobs>";
    size_t n = 0;
    std::string next;
    // The marker is the name of the first blob of the next page, so lower_bound starts on it, not
    // after it. With a page size of 2 and blobs a, b and c, the first page holds a and b with
    // NextMarker c, and the second holds c with an empty NextMarker, which ends the listing.
    for (auto it = blobs.lower_bound(marker); it != blobs.end(); ++it) {
      if (it->first.compare(0, prefix.size(), prefix) != 0) continue;
      if (n == opts.page_size) {
        next = it->first;
        break;
      }
      ++n;
      // The listing gives the ETag without its quotes, while the headers and If-Match use the
      // quoted form, so a client has to add them before it sends a listed ETag back.
      body += "<Blob><Name>" + Xml(it->first) +
              "</Name><Properties><Last-Modified>Tue, 29 Dec 2026 20:00:00 GMT"
              "</Last-Modified><Etag>" +
              Xml(it->second.etag.substr(1, it->second.etag.size() - 2)) +
              "</Etag><Content-Length>0</Content-Length><BlobType>BlockBlob</BlobType></Properties>";
      if (with_metadata) {
        body += "<Metadata>";
        for (const auto& [k, v] : it->second.metadata) body += "<" + k + ">" + Xml(v) + "</" + k + ">";
        body += "</Metadata>";
      }
      body += "</Blob>";
    }
    body += "</Blobs><NextMarker>" + Xml(next) + "</NextMarker></EnumerationResults>";
    return {.status = 200, .headers = {{"Content-Type", "application/xml"}}, .body = body};
  }
};

FakeBlobService::FakeBlobService(FakeBlobServiceOptions opts)
    : opts_(std::move(opts)), state_(std::make_unique<State>()) {
  state_->opts = opts_;
  state_->key = Base64Decode(opts_.key).value_or("");
  state_->sas_sig = Base64Encode(Hmac(state_->key, "sas of " + opts_.account));
  // The signature as a query value: "+", "/" and "=" encoded.
  sas_ = "sv=2021-08-06&ss=b&srt=co&sp=rwlac&se=2099-01-01T00%3A00%3A00Z&sig=" + PercentEscape(state_->sas_sig);
  State* st = state_.get();
  // Made last, because the handler works on the State through a plain pointer and needs the key
  // and signature in place.
  state_->server = std::make_unique<TestServer>(
      TestServer::Options{.tls = nullptr, .handler = [st](const Recorded& r) { return st->Handle(r); }});
}

// Ends the server while the State that its handler points into is still whole.
FakeBlobService::~FakeBlobService() { state_->server.reset(); }

int FakeBlobService::Port() const { return state_->server->Port(); }

// The endpoint's path holds the account, which is why Handle expects it at the start of each path.
// Passing a different key yields a client whose requests are refused with AuthenticationFailed.
std::string FakeBlobService::ConnectionString(const std::string& key) const {
  return "DefaultEndpointsProtocol=http;AccountName=" + opts_.account +
         ";AccountKey=" + (key.empty() ? opts_.key : key) + ";BlobEndpoint=http://127.0.0.1:" + std::to_string(Port()) +
         "/" + opts_.account + ";";
}

std::string FakeBlobService::SasConnectionString() const {
  return "BlobEndpoint=http://127.0.0.1:" + std::to_string(Port()) + "/" + opts_.account +
         ";SharedAccessSignature=" + sas_;
}

std::map<std::string, FakeBlobService::Blob> FakeBlobService::Blobs() const {
  std::lock_guard lock(state_->mu);
  return state_->blobs;
}

// Writes without any condition, as another client might: whoever still holds the blob's earlier
// ETag then gets ConditionNotMet.
void FakeBlobService::Put(const std::string& name, std::map<std::string, std::string> metadata) {
  std::lock_guard lock(state_->mu);
  state_->blobs[name] = {state_->NewETag(), std::move(metadata)};
}

void FakeBlobService::SetDown(bool down) {
  std::lock_guard lock(state_->mu);
  state_->down = down;
}

std::vector<std::string> FakeBlobService::Refusals() const {
  std::lock_guard lock(state_->mu);
  return state_->refusals;
}

std::vector<std::string> FakeBlobService::Served() const {
  std::lock_guard lock(state_->mu);
  return state_->served;
}

}  // namespace quarnel::azureeventhubreceiver::testing
