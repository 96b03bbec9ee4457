// A client of one container of a storage account's blob service (its REST
// interface over HTTP), with the four operations partition ownership and
// checkpoints need:
//
//   GET  <container>?restype=container&comp=list&prefix=P&include=metadata   List Blobs (every page)
//   PUT  <container>/<blob>                 Put Blob: an empty block blob with metadata, under a condition
//   PUT  <container>/<blob>?comp=metadata   Set Blob Metadata, If-Match the ETag
//   HEAD <container>/<blob>                 Get Blob Properties: ETag and metadata
//
// Requests are signed with the account key (SharedKey) or carry the shared
// access signature of the connection string. Neither the key nor the
// signature appears in an error text.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "component/component.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "receiver/azureeventhubreceiver/internal/connection_string.h"
#include "receiver/azureeventhubreceiver/internal/processor.h"

namespace quarnel::confighttp {
class Client;
}

namespace quarnel::azureeventhubreceiver {

// Metadata names are kept lower case.
using BlobMetadata = std::map<std::string, std::string>;

struct BlobItem {
  std::string name;
  std::string etag;
  BlobMetadata metadata;
};

// One page of a List Blobs answer.
struct BlobPage {
  std::vector<BlobItem> blobs;
  std::string next_marker;  // empty on the last page
};

// Reads a List Blobs answer (EnumerationResults); a blob without a name,
// or text that is not such a document, is an error.
Result<BlobPage> ParseBlobList(std::string_view xml);

// The service refused a condition (412, or 409 for a blob that exists),
// and found no blob (404); found with Is.
const Error& ErrBlobConditionNotMet();
const Error& ErrBlobNotFound();

// The condition of a write: the blob must not exist, or must have this ETag.
struct BlobCondition {
  bool if_none_match_any = false;
  std::string if_match{};
};

class BlobContainerClient {
 public:
  // From a storage connection string; errors hold no secret.
  static Result<std::unique_ptr<BlobContainerClient>> New(const Context& ctx, std::string_view connection,
                                                          std::string container,
                                                          const component::TelemetrySettings& set);
  ~BlobContainerClient();

  // Every blob whose name starts with prefix, with its metadata.
  Result<std::vector<BlobItem>> ListBlobs(const Context& ctx, std::string_view prefix);
  // Writes an empty block blob with metadata; the new ETag.
  Result<std::string> PutBlob(const Context& ctx, std::string_view name, const BlobMetadata& metadata,
                              const BlobCondition& condition);
  Result<std::string> SetBlobMetadata(const Context& ctx, std::string_view name, const BlobMetadata& metadata,
                                      const BlobCondition& condition);
  Result<BlobItem> GetBlobProperties(const Context& ctx, std::string_view name);

  const std::string& ContainerURL() const { return container_url_; }

 private:
  struct Answer;
  BlobContainerClient() = default;
  Result<Answer> Do(const Context& ctx, std::string method, std::string_view blob, std::string query,
                    std::vector<std::pair<std::string, std::string>> headers);
  std::string Clear(std::string text) const;

  StorageConnection conn_;
  std::string container_url_;
  std::string container_path_;  // the container URL's path
  std::unique_ptr<confighttp::Client> http_;
};

// Ownership records and checkpoints as blobs of the container, under the
// hub's namespace, name and consumer group in lower case:
//
//   <namespace>/<event hub>/<consumer group>/ownership/<partition>    metadata ownerid
//   <namespace>/<event hub>/<consumer group>/checkpoint/<partition>   metadata sequencenumber, offset
//
// An ownership record is written under its ETag (If-Match), or only if
// absent (If-None-Match: *); a checkpoint is written whatever it held.
std::shared_ptr<CheckpointStore> NewBlobCheckpointStore(std::unique_ptr<BlobContainerClient> container);

}  // namespace quarnel::azureeventhubreceiver
