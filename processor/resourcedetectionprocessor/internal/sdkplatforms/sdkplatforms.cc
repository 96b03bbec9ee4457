/*
 * Reads the metadata services of three clouds over HTTP and adapts each reader to the processor's
 * detector interface. Wrapped::Detect calls sdkbridge::Detect, which runs one reader; the reader
 * answers with attributes, with an error, or with neither, and the last means "not this cloud".
 * Wrapped then logs, applies the fail flag or drops the disabled attributes. The decoders turn
 * JSON replies into plain structs and leave it to the readers to decide which blank fields matter.
 * Only the IBM reader changes state between calls: it caches a token under a mutex.
 */
#include "processor/resourcedetectionprocessor/internal/sdkplatforms/sdkplatforms.h"

#include <mutex>
#include <vector>

#include <tuple>

#include "config/confighttp/client.h"
#include "internal/base/io.h"
#include "internal/metadataproviders/metadatahttp/get.h"
#include "internal/metadataproviders/metadatahttp/json.h"

namespace quarnel::resourcedetectionprocessor::sdkplatforms {

namespace {

using namespace std::chrono_literals;
namespace mh = metadataproviders::metadatahttp;
namespace mj = metadataproviders::metadatahttp::json;
using sdkbridge::SdkDetection;
using sdkbridge::SdkResource;

// Strips blanks and line ends from both ends, so "my-server\n" becomes "my-server". Text of
// nothing but whitespace becomes "", which lets callers test for a blank answer with empty().
std::string Trimmed(std::string_view s) {
  const size_t first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return "";
  return std::string(s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1));
}

std::string WithoutSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Folds the collected item errors into one that wraps the partial-resource sentinel, because the
// bridge keeps the attributes only when it finds that sentinel. One failed item gives "partial
// resource: instance ID: response status was 404"; an empty list gives no error.
Error Partial(std::vector<Error>& errs) {
  if (errs.empty()) return {};
  return Errorf("{}: {}", sdkbridge::PartialResourceError(), Join(errs, "; "));
}

// Uses the hostname as the presence test and reads the remaining items only after it succeeds.
// Each item is its own request with its own time limit, so a slow service can hold up Detect for
// several limits in a row unless ctx ends sooner.
class Hetzner final : public sdkbridge::SdkDetector {
 public:
  explicit Hetzner(const Source& src) : base_(WithoutSlash(src.base) + "/hetzner/v1/metadata"), client_(src.client) {}

  SdkDetection Detect(const Context& ctx) override {
    Result<std::string> host = Item(ctx, "/hostname");
    // An empty detection carries neither resource nor error, which ends up as absence in Wrapped.
    // Returning the error here would make it a failure on every machine outside this cloud.
    if (!host.ok() || host->empty()) return {};
    SdkResource res{.attributes = {{"cloud.provider", std::string("hetzner")},
                                   {"cloud.platform", std::string("hetzner.cloud_server")}},
                    .schema_url = std::string(kSDKSchemaURL)};
    std::vector<Error> errs;
    if (Result<std::string> id = Item(ctx, "/instance-id"); !id.ok()) {
      // The ID must consist of digits only. A reply such as "4x" is noted as an error and host.id
      // is left out, while the other attributes are still collected.
      errs.push_back(Errorf("instance ID: {}", id.error()));
    } else if (id->empty() || id->find_first_not_of("0123456789") != std::string::npos) {
      errs.push_back(Errorf("instance ID: not an integer: {}", mh::Excerpt(*id)));
    } else {
      res.attributes.emplace_back("host.id", *id);
    }
    res.attributes.emplace_back("host.name", *host);
    for (const auto& [item, key, label] :
         {std::tuple{"/region", "cloud.region", "region"},
          std::tuple{"/availability-zone", "cloud.availability_zone", "availability zone"}}) {
      Result<std::string> v = Item(ctx, item);
      if (!v.ok()) {
        errs.push_back(Errorf("{}: {}", label, v.error()));
      } else {
        res.attributes.emplace_back(key, *v);
      }
    }
    return {.resource = std::move(res), .err = Partial(errs)};
  }

 private:
  Result<std::string> Item(const Context& ctx, std::string_view item) {
    // The limit covers this one item. cancel runs before any return, and the reply is read only
    // from r afterwards.
    auto [bounded, cancel] = ctx.WithTimeout(5s);
    nethttp::Request req{.ctx = bounded, .method = "GET", .url = base_ + std::string(item)};
    req.header.Set("User-Agent", "quarnel-agent");
    Result<mh::Reply> r = mh::Do(*client_, req);
    cancel();
    if (!r.ok()) return r.error();
    if (r->status < 200 || r->status > 299) return Errorf("response status was {}", r->status);
    return Trimmed(r->body);
  }

  std::string base_;
  std::shared_ptr<confighttp::Client> client_;
};

// Gets everything from one JSON document, so a single request decides between absence, failure and
// a resource. Fields missing from the document make the result partial.
class Vultr final : public sdkbridge::SdkDetector {
 public:
  explicit Vultr(const Source& src) : url_(WithoutSlash(src.base) + "/v1.json"), client_(src.client) {}

  SdkDetection Detect(const Context& ctx) override {
    auto [bounded, cancel] = ctx.WithTimeout(2s);
    nethttp::Request req{.ctx = bounded, .method = "GET", .url = url_};
    Result<mh::Reply> r = mh::Do(*client_, req);
    cancel();
    if (!r.ok()) {
      // An oversized answer proves that something replied, so it is reported as an error and not
      // taken for absence. It is recognised only by the start of its message, so this text must
      // stay in step with the one mh::Do produces.
      if (r.error().Message().starts_with("metadata answer larger")) return {.resource = {}, .err = r.error()};
      return {};  // no answer: another cloud
    }
    // Must come before the range check below, which would turn a 404 into an error. What is left
    // for that check is any other status outside 200 to 299, such as 500 or an unfollowed
    // redirect.
    if (r->status >= 400 && r->status <= 499) return {};
    if (r->status < 200 || r->status > 299) {
      return {.resource = {}, .err = Errorf("metadata request returned status {}", r->status)};
    }
    Result<VultrDocument> doc = DecodeVultrDocument(r->body);
    if (!doc.ok()) return {.resource = {}, .err = Errorf("decoding metadata: {}", doc.error())};
    SdkResource res{.attributes = {{"cloud.provider", std::string("vultr")},
                                   {"cloud.platform", std::string("vultr.cloud_compute")}},
                    .schema_url = std::string(kSDKSchemaURL)};
    std::vector<Error> errs;
    // The tuples hold pointers into doc, so doc has to outlive the loop. A blank field adds an
    // error naming it and no attribute.
    for (const auto& [key, value, label] :
         {std::tuple{"host.id", &doc->id, "instance ID"}, std::tuple{"host.name", &doc->hostname, "hostname"},
          std::tuple{"cloud.region", &doc->region, "region"}}) {
      if (value->empty()) {
        errs.push_back(Errorf("{}: not present in metadata", label));
      } else {
        res.attributes.emplace_back(key, *value);
      }
    }
    return {.resource = std::move(res), .err = Partial(errs)};
  }

 private:
  std::string url_;
  std::shared_ptr<confighttp::Client> client_;
};

// Needs two requests: a token first, then the instance document with that token. No path sets err,
// so this reader yields either a resource or absence. Its mutex protects the token cache when
// Detect runs concurrently.
class IBMCloudVPC final : public sdkbridge::SdkDetector {
 public:
  explicit IBMCloudVPC(const Source& src)
      : base_(src.scheme + "://" + WithoutSlash(src.host)), client_(src.client), now_(src.now) {
    // Calling an empty std::function throws, so an unset clock is replaced once here and Token can
    // call now_ unchecked.
    if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
  }

  SdkDetection Detect(const Context& ctx) override {
    Result<std::string> token = Token(ctx);
    if (!token.ok()) return {};
    auto [bounded, cancel] = ctx.WithTimeout(5s);
    nethttp::Request req{.ctx = bounded,
                         .method = "GET",
                         .url = base_ + "/metadata/v1/instance?version=" + std::string(kIBMCloudVPCVersion)};
    req.header.Set("Authorization", "Bearer " + *token);
    req.header.Set("Accept", "application/json");
    Result<mh::Reply> r = mh::Do(*client_, req);
    cancel();
    // Only 200 counts, unlike the other two readers, which accept the whole 2xx range.
    if (!r.ok() || r->status != 200) return {};
    Result<VPCInstance> doc = DecodeVPCInstance(r->body);
    if (!doc.ok()) return {};
    const VPCInstance& d = *doc;
    SdkResource res{
        .attributes = {{"cloud.provider", std::string("ibm_cloud")}, {"cloud.platform", std::string("ibm_cloud.vpc")}},
        .schema_url = std::string(kSDKSchemaURL)};
    // Skips blank values, so a document that lacks, say, an image simply yields fewer attributes,
    // with no partial error.
    const auto put = [&](const char* key, const std::string& v) {
      if (!v.empty()) res.attributes.emplace_back(key, v);
    };
    put("cloud.region", d.zone.empty() ? "" : RegionOfZone(d.zone));
    put("cloud.availability_zone", d.zone);
    put("cloud.account.id", AccountOfCRN(d.crn).value_or(""));
    put("cloud.resource_id", d.crn);
    put("host.id", d.id);
    put("host.image.id", d.image_id);
    put("host.image.name", d.image_name);
    put("host.name", d.name);
    put("host.type", d.profile);
    return {.resource = std::move(res), .err = {}};
  }

 private:
  // Holds the lock throughout: one token request at a time.
  Result<std::string> Token(const Context& ctx) {
    std::lock_guard<std::mutex> lock(mu_);
    // At the exact expiry instant the comparison is false and a new token is requested. Waiting
    // callers check again once they get the lock, so they reuse a token just fetched by another.
    if (!token_.empty() && now_() < expiry_) return token_;
    auto [bounded, cancel] = ctx.WithTimeout(5s);
    nethttp::Request req{.ctx = bounded,
                         .method = "PUT",
                         .url = base_ + "/identity/v1/token?version=" + std::string(kIBMCloudVPCVersion)};
    req.header.Set("Metadata-Flavor", "ibm");
    req.header.Set("Accept", "application/json");
    req.header.Set("Content-Type", "application/json");
    const std::string body = R"({"expires_in":300})";
    // The body is a reader, so its length is stated separately below and must match the bytes
    // handed over.
    req.body = std::make_unique<BytesReader>(std::vector<uint8_t>(body.begin(), body.end()));
    req.content_length = static_cast<int64_t>(body.size());
    Result<mh::Reply> r = mh::Do(*client_, req);
    cancel();
    if (!r.ok()) return r.error();
    if (r->status != 200) return Errorf("token request answered status {}", mh::StatusText(r->status));
    Result<VPCToken> t = DecodeVPCToken(r->body);
    if (!t.ok()) return t.error();
    // The cache changes only after a reply has been decoded and accepted; a failed request leaves
    // the old values, which are already stale at this point.
    token_ = t->access_token;
    // A lifetime of 300 s is used for 270 s, so a token does not run out on its way to the
    // service. Lifetimes of 30 s or less are used in full, as subtracting would leave nothing: 20
    // stays 20.
    expiry_ = now_() + std::chrono::seconds(t->expires_in > 30 ? t->expires_in - 30 : t->expires_in);
    return token_;
  }

  std::string base_;
  std::shared_ptr<confighttp::Client> client_;
  std::function<std::chrono::steady_clock::time_point()> now_;
  std::mutex mu_;
  std::string token_;  // under mu_
  std::chrono::steady_clock::time_point expiry_;
};

// Applies the policy of one detector to the bridge's result. It owns the reader, and the texts and
// error rule in w_ let several clouds share this class.
class Wrapped final : public internal::Detector {
 public:
  Wrapped(Logger logger, std::unique_ptr<sdkbridge::SdkDetector> sdk, RemoveDisabled remove, bool fail, Wrapper w)
      : logger_(std::move(logger)), sdk_(std::move(sdk)), remove_(std::move(remove)), fail_(fail), w_(std::move(w)) {}

  Result<internal::Detected> Detect(const Context& ctx) override {
    Result<sdkbridge::Bridged> got = sdkbridge::Detect(ctx, *sdk_);
    if (!got.ok()) {
      logger_.Debug(w_.error_log, {ErrorField(got.error())});
      // kAlways takes effect before the flag is looked at, and returns the error without the
      // prefix. Under the other rule, a cleared flag turns the failure into an empty success,
      // leaving only the debug line.
      if (w_.on_error == OnError::kAlways) return got.error();
      if (!fail_) return internal::Detected{};
      if (!w_.wrap_prefix.empty()) return Errorf("{}{}", w_.wrap_prefix, got.error());
      return got.error();
    }
    // Emptiness is tested before remove_ runs. A machine that is on the cloud but has every
    // attribute switched off therefore returns an empty resource with a schema URL, and is not
    // reported as absent.
    if (got->resource->Attributes().Len() > 0) {
      remove_(*got->resource);
      return internal::Detected{.resource = got->resource, .schema_url = got->schema_url};
    }
    logger_.Debug(w_.absence_log);
    if (fail_) return Error::New(w_.absence_error);
    return internal::Detected{};
  }

 private:
  Logger logger_;
  std::unique_ptr<sdkbridge::SdkDetector> sdk_;
  RemoveDisabled remove_;
  bool fail_;
  Wrapper w_;
};

}  // namespace

// Each step runs only while err is unset, so the first problem is the one returned. Blank or
// missing fields are not errors here; the reader reports them as partial.
Result<VultrDocument> DecodeVultrDocument(std::string_view json) {
  // Declared before root and kept until the end, because simdjson elements point into memory the
  // parser owns.
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  VultrDocument d;
  std::string v2;
  std::optional<simdjson::dom::element> reg;
  Error err = mj::Parse(parser, json, root);
  if (!err && root.is_null()) err = Error::New("no document");
  if (!err) err = mj::Text(root, "instance-v2-id", v2);
  if (!err) err = mj::Text(root, "instanceid", d.id);
  if (!err) err = mj::Text(root, "hostname", d.hostname);
  if (!err) err = mj::Member(root, "region", reg);
  if (!err && reg) err = mj::Text(*reg, "regioncode", d.region);
  if (err) return err;
  // The newer ID replaces the older one only when it has text: with "" and "561" the result is
  // "561".
  if (!v2.empty()) d.id = v2;
  return d;
}

Result<VPCInstance> DecodeVPCInstance(std::string_view json) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (Error err = mj::Parse(parser, json, root)) return err;
  if (root.is_null()) return Error::New("no document");
  VPCInstance d;
  std::optional<simdjson::dom::element> zone, image, profile;
  // All six reads run, left to right, while the list is built; the loop then returns the first
  // error in that order. The nested objects are read afterwards because they depend on the zone,
  // image and profile filled here.
  for (Error err :
       {mj::Text(root, "id", d.id), mj::Text(root, "name", d.name), mj::Text(root, "crn", d.crn),
        mj::Member(root, "zone", zone), mj::Member(root, "image", image), mj::Member(root, "profile", profile)}) {
    if (err) return err;
  }
  if (zone) {
    if (Error err = mj::Text(*zone, "name", d.zone)) return err;
  }
  if (image) {
    for (Error err : {mj::Text(*image, "id", d.image_id), mj::Text(*image, "name", d.image_name)}) {
      if (err) return err;
    }
  }
  if (profile) {
    if (Error err = mj::Text(*profile, "name", d.profile)) return err;
  }
  return d;
}

// Accepts a token only if the reader can use it: it is sent inside an Authorization header, hence
// the header check, and its lifetime must be positive for the expiry calculation in Token.
Result<VPCToken> DecodeVPCToken(std::string_view json) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  VPCToken t;
  if (Error err = mj::Parse(parser, json, root)) return err;
  for (Error err : {mj::Text(root, "access_token", t.access_token), mj::Int(root, "expires_in", t.expires_in)}) {
    if (err) return err;
  }
  if (t.access_token.empty() || !mh::IsHeaderSafe(t.access_token) || t.expires_in <= 0) {
    return Error::New("no usable token");
  }
  return t;
}

std::string RegionOfZone(std::string_view zone) {
  const size_t dash = zone.rfind('-');
  // A dash in first position would leave an empty region, so "-x" is returned whole; "a-" gives
  // "a".
  if (dash == std::string_view::npos || dash == 0) return std::string(zone);
  return std::string(zone.substr(0, dash));
}

std::optional<std::string> AccountOfCRN(std::string_view crn) {
  size_t start = 0;
  // Steps past six colons, which leaves start at the seventh field. For
  // "crn:v1:bluemix:public:is:us-south-1:a/acct::instance:x" that is the "a" of "a/acct". Fewer
  // than six colons means there is no such field.
  for (int field = 1; field < 7; ++field) {
    const size_t colon = crn.find(':', start);
    if (colon == std::string_view::npos) return std::nullopt;
    start = colon + 1;
  }
  // If no colon follows, find returns npos and the huge length is cut to the end of the text by
  // substr. A field that is present but empty gives "", which differs from nullopt.
  std::string_view account = crn.substr(start, crn.find(':', start) - start);
  if (account.size() > 1 && account.starts_with("a/")) account.remove_prefix(2);
  return std::string(account);
}

Result<std::unique_ptr<sdkbridge::SdkDetector>> NewHetznerResourceDetector(const Source& src) {
  return std::unique_ptr<sdkbridge::SdkDetector>(std::make_unique<Hetzner>(src));
}

Result<std::unique_ptr<sdkbridge::SdkDetector>> NewVultrResourceDetector(const Source& src) {
  return std::unique_ptr<sdkbridge::SdkDetector>(std::make_unique<Vultr>(src));
}

Result<std::unique_ptr<sdkbridge::SdkDetector>> NewIBMCloudVPCResourceDetector(const Source& src) {
  // The comparison is exact, so "HTTPS" and "" are refused too. Checking at construction reports a
  // bad setting at once; during detection it would only look like absence.
  if (src.scheme != "http" && src.scheme != "https") {
    return Errorf("invalid protocol {}: must be \"http\" or \"https\"", Quote(src.scheme));
  }
  return std::unique_ptr<sdkbridge::SdkDetector>(std::make_unique<IBMCloudVPC>(src));
}

std::shared_ptr<internal::Detector> NewWrappedDetector(Logger logger, std::unique_ptr<sdkbridge::SdkDetector> sdk,
                                                       RemoveDisabled remove, bool fail_on_missing_metadata,
                                                       Wrapper w) {
  return std::make_shared<Wrapped>(std::move(logger), std::move(sdk), std::move(remove), fail_on_missing_metadata,
                                   std::move(w));
}

}  // namespace quarnel::resourcedetectionprocessor::sdkplatforms
