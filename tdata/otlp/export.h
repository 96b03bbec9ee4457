// The OTLP export request, response and gRPC service glue, written once for
// every signal. A signal package (tlogotlp, ttraceotlp, tmetricotlp,
// tprofileotlp) describes its signal in a small struct and keeps its own
// names as thin wrappers over the templates below:
//
//   struct LogsExport : otlp::ScopeListRequests<...> {
//     using Batch = tlog::Logs;                        // root view, with FromTree
//     using RequestRecord = ExportLogsServiceRequest;
//     using ResponseRecord = ExportLogsServiceResponse;
//     using Request = tlogotlp::ExportRequest;         // derives from ExportRequestBase<LogsExport>
//     using PartialSuccess = tlogotlp::ExportPartialSuccess;
//     using Response = otlp::ExportResponseT<LogsExport>;
//     static constexpr std::string_view kServiceName, kExportMethod, kProtoFile;
//     // The request's encoders and decoders, and the two steps of a call
//     // that differ between signals:
//     static Result<std::vector<uint8_t>> MarshalRequestProto(const Batch&);
//     static Error UnmarshalRequestProto(const Batch&, std::span<const uint8_t>);
//     static Result<std::vector<uint8_t>> MarshalRequestJSON(const Batch&);
//     static Error UnmarshalRequestJSON(const Batch&, std::string_view);
//     static Error CheckCall(const Metadata&);          // before decoding
//     static Error PrepareRequest(RequestRecord&, Arena&);  // after decoding, before Export
//   };
//
// The request/response members shared by the logs, metrics and traces
// signals come from ScopeListRequests.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/shared_bytes.h"
#include "tdata/internal/owner.h"
#include "tdata/internal/records.gen.h"
#include "tdata/otlp/codec.h"
#include "tdata/otlp/grpcservice.h"

namespace quarnel::tdata::otlp {

// Builds the views below through their private constructors.
struct ExportAccess {
  template <class V, class... A>
  static V Make(A&&... args) {
    return V(std::forward<A>(args)...);
  }
};

// ------------------------------------------------------------------ partial success

// The partial-success part of a response. A package derives from it to name
// the rejected count (RejectedLogRecords/SetRejectedLogRecords ...).
template <class Rec, int64_t Rec::*kRejected>
class ExportPartialSuccessBase {
 public:
  ExportPartialSuccessBase(Rec* orig, State* state) : orig_(orig), state_(state) {}

  std::string_view ErrorMessage() const { return orig_->ErrorMessage; }
  void SetErrorMessage(std::string_view v) const {
    state_->AssertMutable();
    orig_->ErrorMessage.Assign(v, &state_->GetArena());
  }
  void MoveTo(const ExportPartialSuccessBase& dest) const { MoveRecordTo(orig_, state_, dest.orig_, dest.state_); }
  void CopyTo(const ExportPartialSuccessBase& dest) const { CopyRecordTo(orig_, dest.orig_, dest.state_); }

  Rec* GetOrig() const { return orig_; }

 protected:
  int64_t Rejected() const { return orig_->*kRejected; }
  void SetRejected(int64_t v) const {
    state_->AssertMutable();
    orig_->*kRejected = v;
  }

 private:
  Rec* orig_;
  State* state_;
};

// ------------------------------------------------------------------ response

template <class S>
class ExportResponseT {
 public:
  using Record = typename S::ResponseRecord;

  ExportResponseT() = default;  // invalid
  bool IsValid() const { return orig_ != nullptr; }

  typename S::PartialSuccess PartialSuccess() const {
    return typename S::PartialSuccess(&orig_->PartialSuccess, state_);
  }

  void MoveTo(const ExportResponseT& dest) const { MoveRecordTo(orig_, state_, dest.orig_, dest.state_); }
  void CopyTo(const ExportResponseT& dest) const { CopyRecordTo(orig_, dest.orig_, dest.state_); }

  // The partial-success field is always written, so an empty response is
  // the two bytes 0x0A 0x00.
  Result<std::vector<uint8_t>> MarshalProto() const { return MarshalResponseProto(*orig_); }

  static std::vector<uint8_t> MarshalResponseProto(const Record& rec) {
    const size_t inner = otlp::SizeProto(rec.PartialSuccess);
    std::vector<uint8_t> out;
    out.reserve(inner + 11);
    out.push_back(0x0A);  // field 1, length-delimited
    for (uint64_t v = inner;; v >>= 7) {
      if (v < 0x80) {
        out.push_back(static_cast<uint8_t>(v));
        break;
      }
      out.push_back(static_cast<uint8_t>(v | 0x80));
    }
    const size_t at = out.size();
    out.resize(at + inner);
    if (inner > 0) otlp::MarshalProto(rec.PartialSuccess, out.data() + at, inner);
    return out;
  }
  // Decodes into the record in place.
  Error UnmarshalProto(std::span<const uint8_t> data) const {
    return otlp::UnmarshalProto(data.data(), data.size(), *orig_, state_->GetArena());
  }
  // Always an object with a "partialSuccess" member.
  Result<std::vector<uint8_t>> MarshalJSON() const {
    std::string out;
    otlp::MarshalJSON(*orig_, out);
    return std::vector<uint8_t>(out.begin(), out.end());
  }
  // Unknown keys are skipped.
  Error UnmarshalJSON(std::string_view data) const { return otlp::UnmarshalJSON(data, *orig_, state_->GetArena()); }

  Record* GetOrig() const { return orig_; }
  State* GetState() const { return state_; }

 private:
  friend ExportAccess;
  ExportResponseT(Record* orig, TreeRef tree) : orig_(orig), state_(tree.GetState()), tree_(std::move(tree)) {}

  Record* orig_ = nullptr;
  State* state_ = nullptr;
  TreeRef tree_;
};

// An empty response (record from the pool when pooling is on), new State.
template <class S>
ExportResponseT<S> NewExportResponse() {
  auto* rec = RecordOps<typename S::ResponseRecord>::New();
  return ExportAccess::Make<ExportResponseT<S>>(rec, MakeTree(rec));
}

// ------------------------------------------------------------------ request

// The batch seen as the export request. A package derives from it to name
// the batch accessor (Logs(), Traces() ...).
template <class S>
class ExportRequestBase {
 public:
  using Batch = typename S::Batch;

  Result<std::vector<uint8_t>> MarshalProto() const { return S::MarshalRequestProto(batch_); }
  // The same bytes in the encoder's own buffer when that is large (no copy);
  // expected_size: the encoding's length when known (0: not known). Logs,
  // metrics and traces.
  Result<SharedBytes> MarshalProtoShared(size_t expected_size = 0) const {
    return S::MarshalRequestProtoShared(batch_, expected_size);
  }
  Error UnmarshalProto(std::span<const uint8_t> data) const { return S::UnmarshalRequestProto(batch_, data); }
  Result<std::vector<uint8_t>> MarshalJSON() const { return S::MarshalRequestJSON(batch_); }
  Error UnmarshalJSON(std::string_view data) const { return S::UnmarshalRequestJSON(batch_, data); }

  typename S::RequestRecord* GetOrig() const { return batch_.GetOrig(); }
  State* GetState() const { return batch_.GetState(); }

 protected:
  ExportRequestBase() = default;  // invalid
  explicit ExportRequestBase(Batch batch) : batch_(std::move(batch)) {}
  const Batch& GetBatch() const { return batch_; }

 private:
  Batch batch_;
};

// An empty request over a fresh record (never pooled) and a new State.
template <class S>
typename S::Request NewExportRequest() {
  auto* rec = new typename S::RequestRecord();
  return ExportAccess::Make<typename S::Request>(S::Batch::FromTree(rec, MakeTree(rec)));
}

// A request over the batch's own record and State: no copy, no new State.
template <class S>
typename S::Request ExportRequestFromBatch(const typename S::Batch& batch) {
  return ExportAccess::Make<typename S::Request>(batch);
}

// A request over `orig`, the root of `tree` (the gRPC glue).
template <class S>
typename S::Request ExportRequestFromTree(typename S::RequestRecord* orig, TreeRef tree) {
  return ExportAccess::Make<typename S::Request>(S::Batch::FromTree(orig, std::move(tree)));
}

// ------------------------------------------------------------------ logs, metrics, traces

// The request members of the signals whose requests are encoded as their
// records and whose resource entries may carry a deprecated scope list
// (field 1000): kResources is the request's resource list, kScopes and
// kDeprecated the two scope lists of a resource entry (member pointers).
template <class Req, auto kResources, auto kScopes, auto kDeprecated>
struct ScopeListRequests {
  // For each resource entry: when its scope list is empty the deprecated list
  // takes its place; the deprecated list is then left empty with no storage.
  static void Migrate(Req& req) {
    for (auto& res : req.*kResources) {
      auto& scopes = (*res).*kScopes;
      auto& deprecated = (*res).*kDeprecated;
      if (scopes.empty()) scopes = std::move(deprecated);
      // Entries left here (both lists were filled) are dropped, not pooled.
      std::remove_reference_t<decltype(deprecated)>().swap(deprecated);
    }
  }

  // Cannot fail.
  template <class B>
  static Result<std::vector<uint8_t>> MarshalRequestProto(const B& batch) {
    return otlp::MarshalProto(*batch.GetOrig());
  }
  template <class B>
  static Result<SharedBytes> MarshalRequestProtoShared(const B& batch, size_t expected_size) {
    return otlp::MarshalProtoShared(*batch.GetOrig(), expected_size);
  }
  // Appends the decoded resource entries, then migrates; on an error the
  // entries decoded before it stay and nothing is migrated.
  template <class B>
  static Error UnmarshalRequestProto(const B& batch, std::span<const uint8_t> data) {
    if (Error err = otlp::UnmarshalProto(data.data(), data.size(), *batch.GetOrig(), batch.GetState()->GetArena()))
      return err;
    Migrate(*batch.GetOrig());
    return {};
  }
  template <class B>
  static Result<std::vector<uint8_t>> MarshalRequestJSON(const B& batch) {
    std::string out;
    otlp::MarshalJSON(*batch.GetOrig(), out);
    return std::vector<uint8_t>(out.begin(), out.end());
  }
  // Reads into the record in place; unknown keys are skipped and deprecated
  // scope lists stay where they are.
  template <class B>
  static Error UnmarshalRequestJSON(const B& batch, std::string_view data) {
    return otlp::UnmarshalJSON(data, *batch.GetOrig(), batch.GetState()->GetArena());
  }

  static Error CheckCall(const Metadata&) { return {}; }
  static Error PrepareRequest(Req& req, Arena&) {
    Migrate(req);
    return {};
  }
};

// ------------------------------------------------------------------ gRPC

template <class S>
struct ExportResultT {
  typename S::Response response;
  Error err;
};

template <class S>
class UnimplementedGRPCServerT;

// The signal's service. Implementations derive from UnimplementedGRPCServerT.
template <class S>
class GRPCServerT {
 public:
  virtual ~GRPCServerT() = default;
  // May be called from several threads at once.
  virtual ExportResultT<S> Export(const Context& ctx, const typename S::Request& req) = 0;

 private:
  friend class UnimplementedGRPCServerT<S>;
  class Marker {
    friend class UnimplementedGRPCServerT<S>;
    Marker() = default;
  };
  // Only UnimplementedGRPCServerT can name Marker, so only it can supply this.
  virtual void BuiltOnUnimplementedGRPCServer(Marker) = 0;
};

template <class S>
class UnimplementedGRPCServerT : public GRPCServerT<S> {
 public:
  // An invalid response and gRPC status Unimplemented (12)
  // "method Export not implemented".
  ExportResultT<S> Export(const Context&, const typename S::Request&) override {
    return {typename S::Response(), GRPCStatus(kCodeUnimplemented, "method Export not implemented")};
  }

 private:
  void BuiltOnUnimplementedGRPCServer(typename GRPCServerT<S>::Marker) final {}
};

// Holds the registered implementation; runs a call from its decoded record.
template <class S>
struct RawExportServer {
  std::shared_ptr<GRPCServerT<S>> srv;

  // The steps after decoding: the signal's preparation, a new State,
  // Export, the answer.
  Error Run(const Context& ctx, typename S::RequestRecord* rec, TreeRef tree, std::vector<uint8_t>& response) const {
    if (Error err = S::PrepareRequest(*rec, tree.GetState()->GetArena())) return err;
    ExportResultT<S> res = srv->Export(ctx, ExportRequestFromTree<S>(rec, std::move(tree)));
    if (res.err) return res.err;
    // A valid response is encoded; no response reads as full success.
    if (res.response.IsValid()) response = ExportResponseT<S>::MarshalResponseProto(*res.response.GetOrig());
    return {};
  }
};

// Registers `server` under the signal's service with its one unary method
// "Export". A call: the signal's metadata check, a new request record (from
// the pool when pooling is on) decoded from the message (Internal on
// failure), then the interceptor, if any, around the rest of the call.
template <class S>
void RegisterExportService(GRPCServiceRegistry& registry, std::shared_ptr<GRPCServerT<S>> server) {
  auto raw = std::make_shared<RawExportServer<S>>(RawExportServer<S>{std::move(server)});
  MethodHandler handler = [raw](const Context& ctx, std::span<const uint8_t> message, const Metadata& md,
                                const UnaryInterceptor& interceptor) {
    if (Error err = S::CheckCall(md)) return ReplyFromError(err);
    auto* rec = RecordOps<typename S::RequestRecord>::New();
    TreeRef tree = MakeTree(rec);
    if (Error err = otlp::UnmarshalProto(message.data(), message.size(), *rec, tree.GetState()->GetArena())) {
      return ReplyFromError(GRPCStatus(kCodeInternal, "failed to unmarshal the request: " + err.Message()));
    }
    GRPCReply reply;
    Error err;
    if (interceptor) {
      err = interceptor(ctx, S::kExportMethod,
                        [&](const Context& c) { return raw->Run(c, rec, tree, reply.response); });
    } else {
      err = raw->Run(ctx, rec, tree, reply.response);
    }
    if (err) return ReplyFromError(err);
    return reply;
  };
  registry.RegisterService(ServiceDesc{
      std::string(S::kServiceName), {MethodDesc{"Export", std::move(handler)}}, std::string(S::kProtoFile)});
}

}  // namespace quarnel::tdata::otlp
