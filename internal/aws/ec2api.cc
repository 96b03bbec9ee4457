/*
 * Sends signed form requests to the EC2 Query API and turns the XML answers into structs. The two
 * public calls build a parameter list and hand it to Call, which encodes it once and repeats Once
 * while a failure is worth retrying. Once fetches credentials, signs, sends and reports through
 * its retry flag whether another attempt makes sense. The decoders are free functions that need no
 * client, so they can be run on stored XML.
 */
#include "internal/aws/ec2api.h"

#include <pugixml.hpp>

#include "config/confighttp/client.h"
#include "internal/aws/credentials.h"
#include "internal/aws/retry.h"
#include "internal/aws/sigv4.h"
#include "internal/hash/digest.h"
#include "internal/metadataproviders/metadatahttp/get.h"

namespace quarnel::aws::ec2api {

namespace {

namespace mh = metadataproviders::metadatahttp;

// Sent with both actions. It selects the shape of the answers, so the element names read by the
// decoders depend on it.
constexpr std::string_view kVersion = "2016-11-15";

// The code is checked beside the status because throttling can arrive with an ordinary client
// error: a 400 carrying RequestLimitExceeded is retried, other 400s are not. The match is exact
// and case-sensitive.
bool Throttled(std::string_view code) {
  return code == "Throttling" || code == "ThrottlingException" || code == "RequestLimitExceeded" ||
         code == "RequestThrottled" || code == "TooManyRequestsException" || code == "EC2ThrottledException";
}

// Checks only that the text is well-formed XML; callers look for the root element they expect. The
// document keeps its own copy of the text, so it may outlive the view.
Result<pugi::xml_document> Parse(std::string_view xml) {
  pugi::xml_document doc;
  if (pugi::xml_parse_result r = doc.load_buffer(xml.data(), xml.size()); !r) {
    return Error::New(std::string("xml: ") + r.description());
  }
  return doc;
}

// The error code of an error answer ("" when the body has none).
std::string ErrorCode(std::string_view xml) {
  // In pugixml a missing child is a null node whose children and values are empty, so the chain
  // needs no check at each step.
  Result<pugi::xml_document> doc = Parse(xml);
  if (!doc.ok()) return "";
  return doc->child("Response").child("Errors").child("Error").child_value("Code");
}

class QueryClient final : public API {
 public:
  // The order matters: the default endpoint is filled in first, then trailing slashes go because
  // Once appends its own, and the host is cut from the result.
  explicit QueryClient(ClientOptions opts) : opts_(std::move(opts)) {
    if (opts_.endpoint.empty()) opts_.endpoint = DefaultEndpoint(opts_.region);
    while (!opts_.endpoint.empty() && opts_.endpoint.back() == '/') opts_.endpoint.pop_back();
    if (opts_.max_attempts < 1) opts_.max_attempts = 1;
    const size_t scheme = opts_.endpoint.find("://");
    std::string_view rest = std::string_view(opts_.endpoint).substr(scheme == std::string::npos ? 0 : scheme + 3);
    host_ = std::string(rest.substr(0, rest.find('/')));
  }

  Result<std::vector<TagDescription>> DescribeTags(const Context& ctx, const std::vector<Filter>& filters) override {
    HeaderList params = {{"Action", "DescribeTags"}, {"Version", std::string(kVersion)}};
    // The API numbers its lists from 1. A first filter with values a and b becomes Filter.1.Name,
    // Filter.1.Value.1=a and Filter.1.Value.2=b.
    for (size_t i = 0; i < filters.size(); ++i) {
      const std::string prefix = "Filter." + std::to_string(i + 1);
      params.emplace_back(prefix + ".Name", filters[i].name);
      for (size_t j = 0; j < filters[i].values.size(); ++j) {
        params.emplace_back(prefix + ".Value." + std::to_string(j + 1), filters[i].values[j]);
      }
    }
    Result<std::string> body = Call(ctx, "DescribeTags", params);
    // Errors from Call already name the action and are passed on as they are; decoding errors get
    // that prefix below.
    if (!body.ok()) return body.error();
    Result<std::vector<TagDescription>> out = DecodeDescribeTags(*body);
    if (!out.ok()) return Errorf("ec2: DescribeTags: failed to decode the answer: {}", out.error());
    return out;
  }

  Result<std::vector<Reservation>> DescribeInstances(const Context& ctx,
                                                     const std::vector<std::string>& instance_ids) override {
    HeaderList params = {{"Action", "DescribeInstances"}, {"Version", std::string(kVersion)}};
    // An empty list adds no InstanceId, so the request is then not limited to particular
    // instances.
    for (size_t i = 0; i < instance_ids.size(); ++i) {
      params.emplace_back("InstanceId." + std::to_string(i + 1), instance_ids[i]);
    }
    Result<std::string> body = Call(ctx, "DescribeInstances", params);
    if (!body.ok()) return body.error();
    Result<std::vector<Reservation>> out = DecodeDescribeInstances(*body);
    if (!out.ok()) return Errorf("ec2: DescribeInstances: failed to decode the answer: {}", out.error());
    return out;
  }

 private:
  Result<std::string> Call(const Context& ctx, std::string_view action, const HeaderList& params) {
    std::string form;
    for (const auto& [k, v] : params)
      form += (form.empty() ? "" : "&") + URIEncode(k, false) + "=" + URIEncode(v, false);
    // With max_attempts at 3 the attempts are 0, 1 and 2, with a sleep after the first two. When
    // the attempts run out, the last error is returned.
    for (int attempt = 0;; ++attempt) {
      // Reset on each round, because Once leaves it alone when it fails before sending. Missing
      // digests or credentials therefore end the loop at once.
      bool retry = false;
      Result<std::string> r = Once(ctx, action, form, retry);
      if (r.ok() || !retry || attempt + 1 >= opts_.max_attempts || ctx.Done()) return r;
      const auto delay = BackoffDelay(attempt, opts_.max_backoff, ThreadJitter());
      // A sleep that returns false ends the loop, and the caller gets the error of the last
      // request, not one about the sleep.
      if (!(opts_.sleep ? opts_.sleep(ctx, delay) : ctx.Sleep(delay))) return r;
    }
  }

  // Credentials and signing time are taken anew on every attempt, so a retry after a long backoff
  // does not carry an old signature.
  Result<std::string> Once(const Context& ctx, std::string_view action, const std::string& form, bool& retry) {
    const std::string name(action);
    // Signing hashes the payload, so the digests must be loaded before SignV4 runs.
    if (Error err = hash::LoadDigests()) return Errorf("ec2: {}: cannot sign: {}", name, err);
    Result<Credentials> creds = opts_.credentials->Retrieve(ctx);
    if (!creds.ok()) return Errorf("ec2: {}: {}", name, creds.error());
    const std::string content_type = "application/x-www-form-urlencoded; charset=utf-8";
    // What is signed must match what is sent, or the service rejects the signature. The content
    // type and the form are therefore shared with the request built below.
    SignInput in{
        .method = "POST", .path = "/", .headers = {{"Content-Type", content_type}, {"Host", host_}}, .payload = form};
    const Signed s = SignV4(in, *creds, opts_.region, "ec2",
                            opts_.now ? opts_.now() : std::chrono::system_clock::now());
    nethttp::Request req{.ctx = ctx, .method = "POST", .url = opts_.endpoint + "/"};
    req.header.Set("Content-Type", content_type);
    for (const auto& [k, v] : s.add) req.header.Set(k, v);
    req.body = std::make_unique<BytesReader>(std::vector<uint8_t>(form.begin(), form.end()));
    req.content_length = static_cast<int64_t>(form.size());
    Result<mh::Reply> r = mh::Do(*opts_.http, req);
    if (!r.ok()) {
      // No answer arrived, so another attempt may succeed. A cancelled context also ends up here,
      // and Call stops on it through ctx.Done().
      retry = true;
      return Errorf("ec2: {}: {}", name, r.error());
    }
    if (r->status == 200) return std::move(r->body);
    const std::string code = ErrorCode(r->body);
    retry = r->status >= 500 || r->status == 429 || Throttled(code);
    // Only the status and the error code go into the message; the rest of the body is left out.
    return Error::New("ec2: " + name + " answered status " + mh::StatusText(r->status) + ": " +
                      (code.empty() ? std::string("no error code") : code));
  }

  ClientOptions opts_;
  std::string host_;
};

}  // namespace

// Regions in China use a different domain: cn-north-1 gives a host ending in amazonaws.com.cn.
std::string DefaultEndpoint(std::string_view region) {
  std::string out = "https://ec2." + std::string(region) + ".amazonaws.com";
  if (region.starts_with("cn-")) out += ".cn";
  return out;
}

std::unique_ptr<API> NewClient(ClientOptions opts) { return std::make_unique<QueryClient>(std::move(opts)); }

Result<std::vector<TagDescription>> DecodeDescribeTags(std::string_view xml) {
  Result<pugi::xml_document> doc = Parse(xml);
  if (!doc.ok()) return doc.error();
  pugi::xml_node root = doc->child("DescribeTagsResponse");
  // Well-formed XML of another kind is an error, while a right root without a tagSet gives an
  // empty list. A field missing from an item becomes an empty string.
  if (!root) return Error::New("xml: no DescribeTagsResponse element");
  std::vector<TagDescription> out;
  for (pugi::xml_node item : root.child("tagSet").children("item")) {
    out.push_back({.key = item.child_value("key"),
                   .resource_id = item.child_value("resourceId"),
                   .resource_type = item.child_value("resourceType"),
                   .value = item.child_value("value")});
  }
  return out;
}

Result<std::vector<Reservation>> DecodeDescribeInstances(std::string_view xml) {
  Result<pugi::xml_document> doc = Parse(xml);
  if (!doc.ok()) return doc.error();
  pugi::xml_node root = doc->child("DescribeInstancesResponse");
  if (!root) return Error::New("xml: no DescribeInstancesResponse element");
  std::vector<Reservation> out;
  // Three levels of "item" elements are nested here: reservations, their instances and the tags of
  // each instance. Every loop starts from its own parent node, so a tag cannot land on a
  // neighbouring instance. A reservation without instances is kept, with an empty list.
  for (pugi::xml_node r : root.child("reservationSet").children("item")) {
    Reservation res{.owner_id = r.child_value("ownerId")};
    for (pugi::xml_node i : r.child("instancesSet").children("item")) {
      Instance inst{.instance_id = i.child_value("instanceId"),
                    .image_id = i.child_value("imageId"),
                    .instance_type = i.child_value("instanceType"),
                    .private_dns_name = i.child_value("privateDnsName")};
      for (pugi::xml_node t : i.child("tagSet").children("item")) {
        inst.tags.push_back({.key = t.child_value("key"), .value = t.child_value("value")});
      }
      // Moved only once its tags are filled in, since inst must not be read afterwards.
      res.instances.push_back(std::move(inst));
    }
    out.push_back(std::move(res));
  }
  return out;
}

}  // namespace quarnel::aws::ec2api
