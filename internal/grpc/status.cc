/*
 * Converts a gRPC status between the forms it takes: an Error inside the program, protobuf bytes,
 * and the escaped text of a header. StatusErrorOf and StatusFromError are the two directions for
 * errors, with the empty error standing for OK. The protobuf and message functions pair up in the
 * same way. No mutable state is shared, and decoding a status lets codes outside the enum through,
 * which CodeName then prints by number.
 */
#include "internal/grpc/status.h"

#include <fmt/format.h>

#include <array>

#include "internal/base/context.h"
#include "internal/base/hex.h"
#include "internal/base/query_escape.h"
#include "internal/grpc/pbwire.h"

namespace quarnel::grpc {

std::string CodeName(Code code) {
  // Indexed by the numeric code, so the order must follow the enum: 5 gives NOT_FOUND.
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",        "CANCELLED",      "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
      "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
      "ABORTED",   "OUT_OF_RANGE",   "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
      "DATA_LOSS", "UNAUTHENTICATED"};
  auto n = static_cast<int32_t>(code);
  // A code cast from a decoded integer can hold any int32, so both ends are checked; 17 prints as
  // Code(17).
  if (n >= 0 && n < static_cast<int32_t>(kNames.size())) return std::string(kNames[n]);
  return fmt::format("Code({})", n);
}

Error StatusErrorOf(Code code, std::string message) { return StatusErrorOf(Status{code, std::move(message), {}}); }

Error StatusErrorOf(Status status) {
  // Any message or details of an OK status are dropped here.
  if (status.ok()) return {};
  return Error::Make<StatusError>(std::move(status));
}

Status StatusFromError(const Error& err) {
  if (!err) return {};
  if (const auto* top = dynamic_cast<const StatusError*>(err.get())) return top->GetStatus();
  // Comes before the context checks, so a wrapped status keeps its own code even when the chain
  // also holds a context error.
  if (const auto* inner = As<StatusError>(err)) {
    Status st = inner->GetStatus();
    st.message = err.Message();
    return st;
  }
  if (Is(err, Context::Canceled())) return {Code::Canceled, err.Message(), {}};
  if (Is(err, Context::DeadlineExceeded())) return {Code::DeadlineExceeded, err.Message(), {}};
  return {Code::Unknown, err.Message(), {}};
}

Code CodeFromHTTPStatus(int http_status) {
  switch (http_status) {
    case 400: return Code::Internal;
    case 401: return Code::Unauthenticated;
    case 403: return Code::PermissionDenied;
    case 404: return Code::Unimplemented;
    case 429:
    case 502:
    case 503:
    case 504: return Code::Unavailable;
    default: return Code::Unknown;
  }
}

std::string EncodeStatusProto(const Status& st) {
  std::string out;
  // Default values are left out, so an OK status without message or details encodes to an empty
  // string.
  if (st.code != Code::OK) {
    // int32 fields are sign-extended to 64 bits on the wire.
    pbwire::AppendVarintField(out, 1, static_cast<uint64_t>(static_cast<int64_t>(st.code)));
  }
  if (!st.message.empty()) pbwire::AppendBytesField(out, 2, st.message);
  for (const Any& any : st.details) {
    std::string packed;
    if (!any.type_url.empty()) pbwire::AppendBytesField(packed, 1, any.type_url);
    if (!any.value.empty()) pbwire::AppendBytesField(packed, 2, any.value);
    pbwire::AppendBytesField(out, 3, packed);
  }
  return out;
}

namespace {

bool DecodeAny(std::string_view bytes, Any& out) {
  pbwire::FieldReader r(bytes);
  while (auto f = r.Next()) {
    if (f->number == 1 && f->wire_type == 2) out.type_url = std::string(f->bytes);
    if (f->number == 2 && f->wire_type == 2) out.value = std::string(f->bytes);
    if ((f->number == 1 || f->number == 2) && f->wire_type != 2) return false;
  }
  return r.ok();
}

}  // namespace

bool DecodeStatusProto(std::string_view bytes, Status& out) {
  Status st;
  pbwire::FieldReader r(bytes);
  while (auto f = r.Next()) {
    switch (f->number) {
      case 1:
        if (f->wire_type != 0) return false;
        // Cutting to 32 bits undoes the encoder's sign extension, so -1 comes back as -1.
        st.code = static_cast<Code>(static_cast<int32_t>(f->varint));
        break;
      case 2:
        if (f->wire_type != 2) return false;
        st.message = std::string(f->bytes);
        break;
      case 3: {
        if (f->wire_type != 2) return false;
        Any any;
        if (!DecodeAny(f->bytes, any)) return false;
        st.details.push_back(std::move(any));
        break;
      }
      default: break;
    }
  }
  // The loop also ends on malformed bytes. Since out is assigned only after this check, a failure
  // leaves it untouched.
  if (!r.ok()) return false;
  out = std::move(st);
  return true;
}

// '%' has to be escaped too, or the decoder would turn a literal "%41" into "A".
std::string EncodeGRPCMessage(std::string_view text) {
  // Printable ASCII stays, but for "%" itself.
  static constexpr ByteSet kPlain = ByteSet::Where([](unsigned char c) { return c >= 0x20 && c <= 0x7e && c != '%'; });
  return PercentEscape(text, kPlain);
}

std::string DecodeGRPCMessage(std::string_view wire) {
  std::string out;
  out.reserve(wire.size());
  for (size_t i = 0; i < wire.size(); ++i) {
    // In "50%25" the '%' at index 2 has both digits inside the text, and 2 * 16 + 5 = 37 is '%'
    // again.
    if (wire[i] == '%' && i + 2 < wire.size() && HexDigitValue(wire[i + 1]) >= 0 && HexDigitValue(wire[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexDigitValue(wire[i + 1]) * 16 + HexDigitValue(wire[i + 2])));
      // Steps over the digits, so decoded output is not decoded twice: "%2541" gives "%41".
      i += 2;
    } else {
      out.push_back(wire[i]);
    }
  }
  return out;
}

}  // namespace quarnel::grpc
