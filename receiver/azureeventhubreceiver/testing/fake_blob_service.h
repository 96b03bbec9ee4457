// A fake blob service of one storage account on loopback for tests: one
// container of block blobs with ETags and metadata, over plain HTTP. It
// checks the SharedKey signature of every request (or the shared access
// signature it issued) and refuses a bad one with 403 AuthenticationFailed;
// it answers Put Blob (If-None-Match: * or If-Match), Set Blob Metadata
// (If-Match), Get Blob Properties and List Blobs (prefix, metadata, pages
// of a few blobs with NextMarker), with 412 ConditionNotMet or 409
// BlobAlreadyExists when a condition fails. It can be set to answer every
// request with 503, as an unavailable service does.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quarnel::azureeventhubreceiver::testing {

struct FakeBlobServiceOptions {
  std::string account = "devaccount";
  std::string key = "ZmFrZS1ibG9iLWFjY291bnQta2V5LTAxMjM0NTY3ODk=";  // base64
  std::string container = "checkpoints";
  size_t page_size = 5;  // blobs per List Blobs page
};

class FakeBlobService {
 public:
  explicit FakeBlobService(FakeBlobServiceOptions opts = {});
  ~FakeBlobService();
  FakeBlobService(const FakeBlobService&) = delete;
  FakeBlobService& operator=(const FakeBlobService&) = delete;

  // A connection string with the account key (the service's own when
  // empty), or with the shared access signature the service accepts.
  std::string ConnectionString(const std::string& key = "") const;
  std::string SasConnectionString() const;
  const std::string& Sas() const { return sas_; }

  struct Blob {
    std::string etag;  // quoted, as the ETag header gives it
    std::map<std::string, std::string> metadata;
  };
  std::map<std::string, Blob> Blobs() const;
  // Writes a blob as another client would (a new ETag).
  void Put(const std::string& name, std::map<std::string, std::string> metadata);
  // Every request is answered 503 ServerBusy while down.
  void SetDown(bool down);

  // What the service refused, by error code, in order; and the requests it
  // served, as "<method> <blob or container>".
  std::vector<std::string> Refusals() const;
  std::vector<std::string> Served() const;
  int Port() const;

  struct State;

 private:
  FakeBlobServiceOptions opts_;
  std::string sas_;
  std::unique_ptr<State> state_;
};

}  // namespace quarnel::azureeventhubreceiver::testing
