/*
 * Fetches one JSON document and turns it into a ComputeMetadata record. Metadata checks the
 * endpoint, sends the GET and passes the body of a 200 answer to DecodeComputeMetadata, wrapping
 * each failure in a text that names the stage. Decoding is table driven: Object walks the members
 * of a JSON object, FieldFor turns a member name into an index of a name table, and a callback
 * stores the value for that index. The order of the name tables is therefore tied to the
 * callbacks. The provider keeps no state between calls beyond its endpoint and client.
 */
#include "internal/metadataproviders/azure/metadata.h"

#include <simdjson.h>

#include <cctype>
#include <functional>

#include "config/confighttp/client.h"
#include "internal/base/ascii.h"
#include "internal/metadataproviders/metadatahttp/get.h"

namespace quarnel::metadataproviders::azure {

namespace {

namespace sj = simdjson;

// The index of the field a member name selects: exact match first, then
// one that differs only in letter case; -1 for none.
template <size_t N>
int FieldFor(std::string_view key, const std::string_view (&names)[N]) {
  // The exact pass must cover the whole table before letter case is ignored, or an earlier entry
  // differing only in case could win over an exact one. With kComputeNames, "vmid" finds nothing
  // here and gets index 2, "vmID", from the second pass.
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < N; ++i) {
    if (AsciiEqualFold(names[i], key)) return static_cast<int>(i);
  }
  return -1;
}

// A text member: null leaves the field as it was; another kind fails.
Error Text(sj::dom::element v, std::string_view key, std::string& out) {
  if (v.is_null()) return {};
  std::string_view s;
  if (v.get_string().get(s) != sj::SUCCESS) return Error::New("member " + Quote(key) + " is not a string");
  out = std::string(s);
  return {};
}

// Walks the members in document order and calls set with the table index, the name as written and
// the value. A null value counts as an object without members, so set is not called and nothing
// changes. The first error from set ends the walk, leaving fields that were already stored as they
// are; what names the object in the error text.
template <size_t N>
Error Object(sj::dom::element v, std::string_view what, const std::string_view (&names)[N],
             const std::function<Error(int, std::string_view, sj::dom::element)>& set) {
  if (v.is_null()) return {};
  sj::dom::object obj;
  if (v.get_object().get(obj) != sj::SUCCESS) return Error::New(std::string(what) + " is not an object");
  for (sj::dom::key_value_pair kv : obj) {
    int f = FieldFor(kv.key, names);
    if (f < 0) continue;
    if (Error err = set(f, kv.key, kv.value)) return err;
  }
  return {};
}

// Positions matter: 0 to 7 line up with texts in DecodeComputeMetadata, 8 is osProfile and 9 is
// tagsList. A name inserted in the middle shifts the later ones and needs the same change there.
constexpr std::string_view kComputeNames[] = {
    "location",          "name",           "vmID", "vmSize",    "subscriptionID",
    "resourceGroupName", "vmScaleSetName", "zone", "osProfile", "tagsList"};
constexpr std::string_view kOSProfileNames[] = {"computerName"};
constexpr std::string_view kTagNames[] = {"name", "value"};

// Replaces the list rather than adding to it, so a repeated tagsList member does not pile up tags.
// The kind is checked before the old list is cleared.
Error DecodeTags(sj::dom::element v, std::vector<ComputeTagsListMetadata>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  sj::dom::array arr;
  if (v.get_array().get(arr) != sj::SUCCESS) return Error::New("member \"tagsList\" is not an array");
  out.clear();
  for (sj::dom::element item : arr) {
    // The entry is added before it is decoded, so a null item yields a tag with empty name and
    // value. The reference stays valid because the next emplace_back comes only after this item is
    // done.
    ComputeTagsListMetadata& tag = out.emplace_back();
    Error err = Object(item, "tag", kTagNames, [&tag](int f, std::string_view key, sj::dom::element e) {
      return Text(e, key, f == 0 ? tag.name : tag.value);
    });
    if (err) return err;
  }
  return {};
}

class ProviderImpl final : public Provider {
 public:
  ProviderImpl(std::string endpoint, std::shared_ptr<confighttp::Client> client)
      : endpoint_(std::move(endpoint)), client_(std::move(client)) {}

  Result<std::optional<ComputeMetadata>> Metadata(const Context& ctx) override {
    // The query is appended as plain text below. After an existing "?" it would not start a query
    // of its own, and after a "#" it would end up in the fragment.
    if (endpoint_.find_first_of("?#") != std::string::npos || endpoint_.find("://") == std::string::npos) {
      return Errorf("failed to create request: invalid endpoint {}", Quote(endpoint_));
    }
    nethttp::Request req{.ctx = ctx, .method = "GET", .url = endpoint_ + "?api-version=2020-09-01&format=json"};
    req.header.Set("Metadata", "true");
    Result<metadatahttp::Reply> r = metadatahttp::Do(*client_, req);
    if (!r.ok()) {
      // An answer that came but was too large is reported as a read failure, anything else from Do
      // as a failed query. The distinction rests on the start of the error text.
      if (r.error().Message().starts_with("metadata answer larger")) {
        return Errorf("failed to read Azure IMDS reply: {}", r.error());
      }
      return Errorf("failed to query Azure IMDS: {}", r.error());
    }
    if (r->status != 200) return Errorf("Azure IMDS replied with status code: {}", metadatahttp::StatusText(r->status));
    Result<std::optional<ComputeMetadata>> md = DecodeComputeMetadata(r->body);
    if (!md.ok()) return Errorf("failed to decode Azure IMDS reply: {}", md.error());
    return md;
  }

 private:
  std::string endpoint_;
  std::shared_ptr<confighttp::Client> client_;
};

}  // namespace

Result<std::optional<ComputeMetadata>> DecodeComputeMetadata(std::string_view json) {
  // The parser owns the memory that root and its string views point into, so it must outlive the
  // walk. Text copies each string, which lets the record outlive the parser.
  sj::dom::parser parser;
  sj::dom::element root;
  if (sj::error_code e = parser.parse(json.data(), json.size()).get(root); e != sj::SUCCESS) {
    return Error::New(sj::error_message(e));
  }
  if (root.is_null()) return std::optional<ComputeMetadata>();
  ComputeMetadata md;
  std::string* texts[] = {&md.location,
                          &md.name,
                          &md.vm_id,
                          &md.vm_size,
                          &md.subscription_id,
                          &md.resource_group_name,
                          &md.vm_scale_set_name,
                          &md.availability_zone};
  Error err = Object(root, "reply", kComputeNames, [&](int f, std::string_view key, sj::dom::element v) -> Error {
    // For example, "zone" has index 7 and goes to availability_zone. Index 9 is the one left for
    // DecodeTags after the two tests.
    if (f < 8) return Text(v, key, *texts[f]);
    if (f == 8) {
      return Object(v, "member \"osProfile\"", kOSProfileNames, [&md](int, std::string_view k, sj::dom::element e) {
        return Text(e, k, md.os_profile.computer_name);
      });
    }
    return DecodeTags(v, md.tags_list);
  });
  if (err) return err;
  return std::optional<ComputeMetadata>(std::move(md));
}

std::unique_ptr<Provider> NewProvider(std::string endpoint, std::shared_ptr<confighttp::Client> client) {
  return std::make_unique<ProviderImpl>(std::move(endpoint), std::move(client));
}

}  // namespace quarnel::metadataproviders::azure
