// Cutting a logs or traces batch into pieces no larger than a limit, in the
// unit of a count sizer (records) or a byte sizer (encoded size).
//
// Extract moves a prefix of the batch, in tree order, into a piece: whole
// resource and scope entries while they fit, then the records of the entry
// that does not, cut in two with its wrapper (resource or scope and schema
// URL) copied into both halves. A record too large for any piece is dropped.
// Entries left without records leave the source batch. Nothing is encoded:
// sizes come from the elements walked.
#pragma once

#include <cstdint>
#include <string_view>

#include "exporter/exporterhelper/sizer.h"
#include "tdata/tlog/logs.h"
#include "tdata/tlog/marshal.h"
#include "tdata/ttrace/marshal.h"
#include "tdata/ttrace/traces.h"

namespace quarnel::exporterhelper::detail {

template <typename B>
struct SplitTree;  // specialised for the batches that can be split

template <>
struct SplitTree<tlog::Logs> {
  static auto Resources(const tlog::Logs& b) { return b.ResourceLogs(); }
  static auto Scopes(const auto& r) { return r.ScopeLogs(); }
  static auto Records(const auto& s) { return s.LogRecords(); }
  static int64_t ResourceBytes(const auto& r) { return tlog::ProtoMarshaler().ResourceLogsSize(r); }
  static int64_t ScopeBytes(const auto& s) { return tlog::ProtoMarshaler().ScopeLogsSize(s); }
  static int64_t RecordBytes(const auto& x) { return tlog::ProtoMarshaler().LogRecordSize(x); }
  static constexpr std::string_view kRecordTooLarge = "single log record exceeds the max size limit, dropping items: ";
};

template <>
struct SplitTree<ttrace::Traces> {
  static auto Resources(const ttrace::Traces& b) { return b.ResourceSpans(); }
  static auto Scopes(const auto& r) { return r.ScopeSpans(); }
  static auto Records(const auto& s) { return s.Spans(); }
  static int64_t ResourceBytes(const auto& r) { return ttrace::ProtoMarshaler().ResourceSpansSize(r); }
  static int64_t ScopeBytes(const auto& s) { return ttrace::ProtoMarshaler().ScopeSpansSize(s); }
  static int64_t RecordBytes(const auto& x) { return ttrace::ProtoMarshaler().SpanSize(x); }
  static constexpr std::string_view kRecordTooLarge = "single span exceeds the max size limit, dropping items: ";
};

template <typename B>
concept Splittable = requires {
  SplitTree<B>::kRecordTooLarge;
};

template <typename B>
class Splitter {
  using T = SplitTree<B>;

 public:
  explicit Splitter(bool bytes) : bytes_(bytes) {}

  // Moves a piece of at most m from src into piece (empty); returns the size
  // removed from src, dropped records included.
  int64_t Extract(const B& src, const B& piece, int64_t m) const {
    int64_t cap = m;
    int64_t removed = 0;
    auto dst = T::Resources(piece);
    T::Resources(src).RemoveIf([&](auto e) {
      if (cap == 0) return false;
      const int64_t raw = ResourceSize(e);
      const int64_t d = D(raw);
      if (d <= cap) {
        cap -= d;
        removed += d;
        e.MoveTo(dst.AppendEmpty());
        return true;
      }
      auto part = dst.AppendEmpty();
      part.SetSchemaUrl(e.SchemaUrl());
      e.Resource().CopyTo(part.Resource());
      const int64_t n = ExtractResource(e, part, cap, m);
      cap = 0;
      if (T::Scopes(part).Len() == 0) DropLast(dst);
      if (T::Scopes(e).Len() == 0) {
        removed += d;
        return true;
      }
      removed += d - D(raw - n);
      return false;
    });
    return removed;
  }

 private:
  int64_t D(int64_t n) const { return bytes_ ? BytesDeltaSize(n) : CountDeltaSize(n); }
  int64_t Ovh(int64_t n) const { return D(n) - n; }

  int64_t ResourceSize(const auto& r) const {
    if (bytes_) return T::ResourceBytes(r);
    int64_t n = 0;
    auto scopes = T::Scopes(r);
    for (int i = 0; i < scopes.Len(); ++i) n += T::Records(scopes.At(i)).Len();
    return n;
  }
  int64_t ScopeSize(const auto& s) const { return bytes_ ? T::ScopeBytes(s) : T::Records(s).Len(); }
  int64_t RecordSize(const auto& x) const { return bytes_ ? T::RecordBytes(x) : 1; }

  static void DropLast(const auto& list) {
    const int last = list.Len() - 1;
    int i = 0;
    list.RemoveIf([&](const auto&) { return i++ == last; });
  }

  int64_t ExtractResource(const auto& e, const auto& part, int64_t c, int64_t l) const {
    const int64_t w = ResourceSize(part);
    int64_t cap = c - Ovh(c) - w;
    const int64_t limit = l - Ovh(l) - w;
    int64_t removed = 0;
    auto dst = T::Scopes(part);
    T::Scopes(e).RemoveIf([&](auto s) {
      if (cap == 0) return false;
      const int64_t raw = ScopeSize(s);
      const int64_t d = D(raw);
      if (d <= cap) {
        cap -= d;
        removed += d;
        s.MoveTo(dst.AppendEmpty());
        return true;
      }
      auto sp = dst.AppendEmpty();
      sp.SetSchemaUrl(s.SchemaUrl());
      s.Scope().CopyTo(sp.Scope());
      const int64_t n = ExtractScope(s, sp, cap, limit);
      cap = 0;
      if (T::Records(sp).Len() == 0) DropLast(dst);
      if (T::Records(s).Len() == 0) {
        removed += d;
        return true;
      }
      removed += d - D(raw - n);
      return false;
    });
    return removed;
  }

  int64_t ExtractScope(const auto& s, const auto& part, int64_t c, int64_t l) const {
    const int64_t w = ScopeSize(part);
    int64_t cap = c - Ovh(c) - w;
    const int64_t limit = l - Ovh(l) - w;
    int64_t removed = 0;
    auto dst = T::Records(part);
    T::Records(s).RemoveIf([&](auto x) {
      if (cap == 0) return false;
      const int64_t d = D(RecordSize(x));
      if (d > limit) {  // fits in no piece: dropped
        removed += d;
        return true;
      }
      if (d > cap) {
        cap = 0;
        return false;
      }
      cap -= d;
      removed += d;
      x.MoveTo(dst.AppendEmpty());
      return true;
    });
    return removed;
  }

  bool bytes_;
};

}  // namespace quarnel::exporterhelper::detail
