/*
 * Makes test input for the codec out of protobuf messages, working through descriptors and
 * reflection so that no record type is spelled out field by field. FillRandom builds a random
 * message; the other helpers then drop empty embedded records, clear ids, add unknown fields or
 * write the message in another valid wire form. Each random choice draws from the caller's
 * generator, so the order of the draws is part of what a seed reproduces. Separately, the file
 * replaces operator new and delete for the whole binary and keeps per-thread totals that
 * AllocCounter resets and reads.
 */
#include "tdata/otlp/codec_test_support.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <new>

namespace quarnel::tdata::otlp::testing {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Reflection;
using google::protobuf::UnknownFieldSet;
using google::protobuf::internal::WireFormatLite;

// Plain integers with constant initial values: touching them allocates nothing, so operator new
// can update them at any time without calling itself.
thread_local size_t g_alloc_bytes = 0;
thread_local size_t g_alloc_count = 0;

// One draw in three is a raw 64-bit number cut to T; the others take one of the edge values with
// equal chance. The list must not be empty, since its size is the divisor.
template <class T>
T Pick(std::mt19937_64& rng, std::initializer_list<T> edge) {
  if (rng() % 3 == 0) return static_cast<T>(rng());
  auto it = edge.begin();
  std::advance(it, rng() % edge.size());
  return *it;
}

// Joins zero to five fragments. Each fragment is whole UTF-8 by itself, so any sequence of them is
// valid in a protobuf string field, while quotes, backslashes, control characters and multi-byte
// characters exercise JSON escaping.
std::string RandomText(std::mt19937_64& rng) {
  static const char* kFragments[] = {"a",
                                     "bc",
                                     "key",
                                     "service.name",
                                     " ",
                                     "\"",
                                     "\\",
                                     "\n",
                                     "\t",
                                     "\x01",
                                     "\xc3\xa9",
                                     "\xe6\x97\xa5\xe6\x9c\xac",
                                     "\xf0\x9f\x99\x82",
                                     "/",
                                     "<>&",
                                     "0123456789abcdef"};
  std::string s;
  size_t n = rng() % 6;
  for (size_t i = 0; i < n; ++i) s += kFragments[rng() % (sizeof kFragments / sizeof *kFragments)];
  return s;
}

// The fixed byte length of an id field, told by its name, or 0 for any other field. RandomBytes
// and ClearIds both take 0 to mean "not an id", so an id field with a new name has to be added
// here to be treated as one.
size_t IdLength(const FieldDescriptor* fd) {
  if (fd->type() != FieldDescriptor::TYPE_BYTES) return 0;
  const std::string& n = fd->name();
  if (n == "trace_id" || n == "profile_id") return 16;
  if (n == "span_id" || n == "parent_span_id") return 8;
  return 0;
}

// Ids get their full 16 or 8 bytes; other byte fields get 0 to 11, so empty values occur there
// too.
std::string RandomBytes(std::mt19937_64& rng, const FieldDescriptor* fd) {
  if (size_t id = IdLength(fd)) {
    std::string s(id, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    s[rng() % id] = static_cast<char>(1 + rng() % 255);  // never all zero
    return s;
  }
  std::string s(rng() % 12, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Sets a singular field or appends one element to a repeated one. A repeated field of n elements
// therefore takes n calls. Setting a member of a oneof also clears the member that was set before.
void SetRandomScalar(Message* m, const FieldDescriptor* fd, std::mt19937_64& rng) {
  const Reflection* r = m->GetReflection();
  bool rep = fd->is_repeated();
  switch (fd->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: {
      auto v = Pick<int32_t>(
          rng, {0, 1, -1, 127, 128, 300, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()});
      rep ? r->AddInt32(m, fd, v) : r->SetInt32(m, fd, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      auto v = Pick<int64_t>(rng, {0, 1, -1, 1544712660300000000, std::numeric_limits<int64_t>::max(),
                                   std::numeric_limits<int64_t>::min()});
      rep ? r->AddInt64(m, fd, v) : r->SetInt64(m, fd, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      auto v = Pick<uint32_t>(rng, {0u, 1u, 255u, 0x80u, 0xFFFFFFFFu});
      rep ? r->AddUInt32(m, fd, v) : r->SetUInt32(m, fd, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
      auto v = Pick<uint64_t>(rng, {0u, 1u, 1544712660300000000u, std::numeric_limits<uint64_t>::max()});
      rep ? r->AddUInt64(m, fd, v) : r->SetUInt64(m, fd, v);
      break;
    }
    // Six of the eight cases are fixed values, among them negative zero, infinity and the smallest
    // subnormal. The default scales a signed 64-bit integer down by up to 79 powers of two: 3 with
    // an exponent of -1 gives 1.5. NaN does not occur; it would not compare equal to itself after
    // a round trip.
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      double v;
      switch (rng() % 8) {
        case 0: v = 0; break;
        case 1: v = -0.0; break;
        case 2: v = std::numeric_limits<double>::infinity(); break;
        case 3: v = -1e300; break;
        case 4: v = 5e-324; break;
        case 5: v = 0.1; break;
        default: v = std::ldexp(static_cast<double>(static_cast<int64_t>(rng())), -static_cast<int>(rng() % 80));
      }
      rep ? r->AddDouble(m, fd, v) : r->SetDouble(m, fd, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_FLOAT: rep ? r->AddFloat(m, fd, 1.5f) : r->SetFloat(m, fd, 1.5f); break;
    case FieldDescriptor::CPPTYPE_BOOL: {
      bool v = rng() % 2;
      rep ? r->AddBool(m, fd, v) : r->SetBool(m, fd, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_ENUM: {
      int v;
      const auto* ed = fd->enum_type();
      switch (rng() % 4) {
        case 0: v = 42; break;  // unknown values are kept
        case 1: v = -3; break;  // and negative ones take 10 bytes
        // value() takes a position in the declaration, not an enum number, so enums with gaps work
        // as well.
        default: v = ed->value(static_cast<int>(rng() % ed->value_count()))->number();
      }
      rep ? r->AddEnumValue(m, fd, v) : r->SetEnumValue(m, fd, v);
      break;
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      // Protobuf reports string and bytes fields under the same C++ type; only type() tells them
      // apart, and only string fields need valid UTF-8.
      std::string v = fd->type() == FieldDescriptor::TYPE_BYTES ? RandomBytes(rng, fd) : RandomText(rng);
      rep ? r->AddString(m, fd, std::move(v)) : r->SetString(m, fd, std::move(v));
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: break;
  }
}

// Fills one message and recurses into its embedded ones. Oneofs come first, with at most one
// member each; then the remaining fields. The depth limit is what ends the recursion for record
// types that can contain themselves: at max_depth no repeated elements and no plain embedded
// messages are added.
void Fill(Message* m, std::mt19937_64& rng, int depth, int max_depth) {
  const auto* d = m->GetDescriptor();
  const Reflection* r = m->GetReflection();
  for (int i = 0; i < d->oneof_decl_count(); ++i) {
    const auto* o = d->oneof_decl(i);
    // One more outcome than there are members: the last leaves the oneof unset. Reflection shows a
    // proto3 optional field as a oneof with one member, so such a field is set about half of the
    // time.
    int pick = static_cast<int>(rng() % (o->field_count() + 1));
    if (pick == o->field_count()) continue;
    const FieldDescriptor* fd = o->field(pick);
    if (fd->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      // Asking for the mutable message already selects the member, so at max_depth the oneof holds
      // an empty message rather than nothing.
      Message* sub = r->MutableMessage(m, fd);
      if (depth < max_depth) Fill(sub, rng, depth + 1, max_depth);
    } else {
      SetRandomScalar(m, fd, rng);
    }
  }
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* fd = d->field(i);
    // Already decided above; setting a second member here would undo that choice.
    if (fd->containing_oneof() != nullptr) continue;
    if (fd->is_repeated()) {
      // Up to three elements at depths 0 to 2 and up to two below, which holds back the growth of
      // the tree, since each level multiplies the last.
      int n = depth >= max_depth ? 0 : static_cast<int>(rng() % (depth < 3 ? 4 : 3));
      for (int k = 0; k < n; ++k) {
        if (fd->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
          Fill(r->AddMessage(m, fd), rng, depth + 1, max_depth);
        } else {
          SetRandomScalar(m, fd, rng);
        }
      }
    } else if (fd->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (depth < max_depth && rng() % 3 != 0) Fill(r->MutableMessage(m, fd), rng, depth + 1, max_depth);
    } else if (rng() % 4 != 0) {
      SetRandomScalar(m, fd, rng);
    }
  }
}

// Writes one value: element `index` of a repeated field, or the singular value when index is
// negative. `tagged` is false inside a packed run, where one tag and length cover all elements.
void WriteScalar(const Message& m, const FieldDescriptor* fd, int index, bool tagged,
                 google::protobuf::io::CodedOutputStream* out) {
  const Reflection* r = m.GetReflection();
  bool rep = index >= 0;
  int num = fd->number();
  if (tagged)
    WireFormatLite::WriteTag(
        num, WireFormatLite::WireTypeForFieldType(static_cast<WireFormatLite::FieldType>(fd->type())), out);
  // The switch goes by declared type, not C++ type, because types that share int32_t differ on the
  // wire: -1 takes ten bytes as int32, one as sint32 and four as sfixed32.
  switch (fd->type()) {
    case FieldDescriptor::TYPE_INT32:
      WireFormatLite::WriteInt32NoTag(rep ? r->GetRepeatedInt32(m, fd, index) : r->GetInt32(m, fd), out);
      break;
    case FieldDescriptor::TYPE_SINT32:
      WireFormatLite::WriteSInt32NoTag(rep ? r->GetRepeatedInt32(m, fd, index) : r->GetInt32(m, fd), out);
      break;
    case FieldDescriptor::TYPE_SFIXED32:
      WireFormatLite::WriteSFixed32NoTag(rep ? r->GetRepeatedInt32(m, fd, index) : r->GetInt32(m, fd), out);
      break;
    case FieldDescriptor::TYPE_INT64:
      WireFormatLite::WriteInt64NoTag(rep ? r->GetRepeatedInt64(m, fd, index) : r->GetInt64(m, fd), out);
      break;
    case FieldDescriptor::TYPE_SINT64:
      WireFormatLite::WriteSInt64NoTag(rep ? r->GetRepeatedInt64(m, fd, index) : r->GetInt64(m, fd), out);
      break;
    case FieldDescriptor::TYPE_SFIXED64:
      WireFormatLite::WriteSFixed64NoTag(rep ? r->GetRepeatedInt64(m, fd, index) : r->GetInt64(m, fd), out);
      break;
    case FieldDescriptor::TYPE_UINT32:
      WireFormatLite::WriteUInt32NoTag(rep ? r->GetRepeatedUInt32(m, fd, index) : r->GetUInt32(m, fd), out);
      break;
    case FieldDescriptor::TYPE_FIXED32:
      WireFormatLite::WriteFixed32NoTag(rep ? r->GetRepeatedUInt32(m, fd, index) : r->GetUInt32(m, fd), out);
      break;
    case FieldDescriptor::TYPE_UINT64:
      WireFormatLite::WriteUInt64NoTag(rep ? r->GetRepeatedUInt64(m, fd, index) : r->GetUInt64(m, fd), out);
      break;
    case FieldDescriptor::TYPE_FIXED64:
      WireFormatLite::WriteFixed64NoTag(rep ? r->GetRepeatedUInt64(m, fd, index) : r->GetUInt64(m, fd), out);
      break;
    case FieldDescriptor::TYPE_DOUBLE:
      WireFormatLite::WriteDoubleNoTag(rep ? r->GetRepeatedDouble(m, fd, index) : r->GetDouble(m, fd), out);
      break;
    case FieldDescriptor::TYPE_FLOAT:
      WireFormatLite::WriteFloatNoTag(rep ? r->GetRepeatedFloat(m, fd, index) : r->GetFloat(m, fd), out);
      break;
    case FieldDescriptor::TYPE_BOOL:
      WireFormatLite::WriteBoolNoTag(rep ? r->GetRepeatedBool(m, fd, index) : r->GetBool(m, fd), out);
      break;
    case FieldDescriptor::TYPE_ENUM:
      WireFormatLite::WriteEnumNoTag(rep ? r->GetRepeatedEnumValue(m, fd, index) : r->GetEnumValue(m, fd), out);
      break;
    // Strings, bytes and messages have a length prefix and must go through WriteLen instead.
    default: std::abort();
  }
}

// Writes a length-delimited field: tag, length, payload. Field 1 with "abc" becomes 0a 03 61 62
// 63.
void WriteLen(int num, const std::string& payload, google::protobuf::io::CodedOutputStream* out) {
  WireFormatLite::WriteTag(num, WireFormatLite::WIRETYPE_LENGTH_DELIMITED, out);
  out->WriteVarint32(static_cast<uint32_t>(payload.size()));
  out->WriteString(payload);
}

// The elements from `from` up to but not including `to`, back to back without tags, as the payload
// of a packed field.
std::string PackedChunk(const Message& m, const FieldDescriptor* fd, int from, int to) {
  std::string s;
  {
    google::protobuf::io::StringOutputStream zs(&s);
    // The inner scope matters: the coded stream hands back the unused part of its buffer only when
    // it is destroyed. Returning s before that could give a string with extra bytes at the end.
    google::protobuf::io::CodedOutputStream cos(&zs);
    for (int i = from; i < to; ++i) WriteScalar(m, fd, i, false, &cos);
  }
  return s;
}

}  // namespace

void FillRandom(Message* m, std::mt19937_64& rng, int max_depth) { Fill(m, rng, 0, max_depth); }

namespace {

// The one embedded record that the encoder writes even when it is empty.
bool AlwaysWritten(const FieldDescriptor* fd) {
  return fd->full_name() ==
         "opentelemetry.proto.collector.profiles.v1development.ExportProfilesServiceRequest.dictionary";
}

}  // namespace

// Brings a message to the form that the encoder's output has after parsing. It works from the
// leaves up, so a record that holds nothing but empty records disappears as well. Repeated
// elements stay even when empty, because their number carries meaning.
void DropEmptyEmbedded(Message* m) {
  const auto* d = m->GetDescriptor();
  const Reflection* r = m->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* fd = d->field(i);
    // Negative zero compares equal to 0, so both zeros end up here; any other sum is left as it
    // is.
    if (d->full_name() == "opentelemetry.proto.metrics.v1.SummaryDataPoint" && fd->name() == "sum" &&
        r->GetDouble(*m, fd) == 0) {
      r->SetDouble(m, fd, 0.0);  // -0.0 is left out as +0.0 is
      continue;
    }
    if (fd->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (fd->is_repeated()) {
      for (int k = 0; k < r->FieldSize(*m, fd); ++k) DropEmptyEmbedded(r->MutableRepeatedMessage(m, fd, k));
    } else if (AlwaysWritten(fd)) {
      DropEmptyEmbedded(r->MutableMessage(m, fd));  // sets it when absent
    } else if (r->HasField(*m, fd)) {
      Message* sub = r->MutableMessage(m, fd);
      DropEmptyEmbedded(sub);
      // An empty oneof member stays, since it still tells which member was chosen. The size counts
      // unknown fields too, so a record that holds only those is kept, and running
      // AddUnknownFields earlier changes the outcome.
      if (fd->containing_oneof() == nullptr && sub->ByteSizeLong() == 0) r->ClearField(m, fd);
    }
  }
}

// Empties the id fields at every level of the message, using the same name test that RandomBytes
// fills them by.
void ClearIds(Message* m) {
  const auto* d = m->GetDescriptor();
  const Reflection* r = m->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* fd = d->field(i);
    if (IdLength(fd) != 0) {
      r->ClearField(m, fd);
    } else if (fd->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (fd->is_repeated()) {
        for (int k = 0; k < r->FieldSize(*m, fd); ++k) ClearIds(r->MutableRepeatedMessage(m, fd, k));
      } else if (r->HasField(*m, fd)) {
        ClearIds(r->MutableMessage(m, fd));
      }
    }
  }
}

// Gives about one message in three a field that the schema does not know, at any level. The
// numbers fall in 90 to 98 or 1001 to 1500; the schema must not use them, or the data would no
// longer be unknown.
void AddUnknownFields(Message* m, std::mt19937_64& rng) {
  const auto* d = m->GetDescriptor();
  const Reflection* r = m->GetReflection();
  if (rng() % 3 == 0) {
    UnknownFieldSet* u = r->MutableUnknownFields(m);
    int num = rng() % 2 ? 90 + static_cast<int>(rng() % 9) : 1001 + static_cast<int>(rng() % 500);
    switch (rng() % 5) {
      case 0: u->AddVarint(num, rng()); break;
      case 1: u->AddFixed32(num, static_cast<uint32_t>(rng())); break;
      case 2: u->AddFixed64(num, rng()); break;
      case 3: u->AddLengthDelimited(num, "unknown"); break;
      default: {
        // A group has no length prefix, so a decoder can skip it only by reading through to the
        // matching end tag. The second group inside checks that this also works when nested.
        UnknownFieldSet* g = u->AddGroup(num);
        g->AddVarint(1, 7);
        g->AddGroup(2)->AddLengthDelimited(3, "in a group");
      }
    }
  }
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* fd = d->field(i);
    if (fd->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (fd->is_repeated()) {
      for (int k = 0; k < r->FieldSize(*m, fd); ++k) AddUnknownFields(r->MutableRepeatedMessage(m, fd, k), rng);
    } else if (r->HasField(*m, fd)) {
      AddUnknownFields(r->MutableMessage(m, fd), rng);
    }
  }
}

// Writes the message in a wire form that a decoder must accept as equal to the usual one: fields
// in rising or falling order, and repeated numbers packed, unpacked or split. Embedded messages
// are encoded by the same rules into a string first, because their length goes before their bytes.
// Only declared fields are visited, so unknown fields are left out.
std::string SerializeAlt(const Message& m, const AltEncoding& how) {
  const auto* d = m.GetDescriptor();
  const Reflection* r = m.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  for (int i = 0; i < d->field_count(); ++i) fields.push_back(d->field(i));
  // Descriptors list fields in the order of declaration, which need not follow their numbers.
  // Numbers are unique within a message, so the result has no ties.
  std::sort(fields.begin(), fields.end(),
            [&](auto* a, auto* b) { return how.reverse ? a->number() > b->number() : a->number() < b->number(); });
  std::string s;
  {
    google::protobuf::io::StringOutputStream zs(&s);
    google::protobuf::io::CodedOutputStream out(&zs);
    for (const FieldDescriptor* fd : fields) {
      int num = fd->number();
      // Repeated fields are dealt with before the HasField test below, which protobuf allows only
      // for singular fields.
      if (fd->is_repeated()) {
        int n = r->FieldSize(m, fd);
        if (n == 0) continue;
        switch (fd->cpp_type()) {
          case FieldDescriptor::CPPTYPE_MESSAGE:
            for (int k = 0; k < n; ++k) WriteLen(num, SerializeAlt(r->GetRepeatedMessage(m, fd, k), how), &out);
            break;
          case FieldDescriptor::CPPTYPE_STRING:
            for (int k = 0; k < n; ++k) WriteLen(num, r->GetRepeatedString(m, fd, k), &out);
            break;
          default:
            // `unpacked` wins when both options are set.
            if (how.unpacked) {
              for (int k = 0; k < n; ++k) WriteScalar(m, fd, k, true, &out);
            } else if (how.split_packed && n > 1) {
              // Five elements become runs of two and three under the same field number, so a
              // decoder has to append the second run, not replace the first. A single element
              // cannot be split and takes the branch below.
              WriteLen(num, PackedChunk(m, fd, 0, n / 2), &out);
              WriteLen(num, PackedChunk(m, fd, n / 2, n), &out);
            } else {
              WriteLen(num, PackedChunk(m, fd, 0, n), &out);
            }
        }
        continue;
      }
      // For a field without presence this is false at its default value, so zeros and empty
      // strings are not written.
      if (!r->HasField(m, fd)) continue;
      switch (fd->cpp_type()) {
        case FieldDescriptor::CPPTYPE_MESSAGE: WriteLen(num, SerializeAlt(r->GetMessage(m, fd), how), &out); break;
        case FieldDescriptor::CPPTYPE_STRING: WriteLen(num, r->GetString(m, fd), &out); break;
        default: WriteScalar(m, fd, -1, true, &out);
      }
    }
  }
  return s;
}

// Clears the totals of the calling thread only, so work done on other threads has to be measured
// there.
void AllocCounter::Reset() {
  g_alloc_bytes = 0;
  g_alloc_count = 0;
}
size_t AllocCounter::Bytes() { return g_alloc_bytes; }
size_t AllocCounter::Count() { return g_alloc_count; }

}  // namespace quarnel::tdata::otlp::testing

// Counts the bytes that this binary asks of operator new, per thread. Every
// form is replaced, so that allocation and release always pair up.
namespace {
// Shared by all forms of new; returns null on failure. It counts the size as asked, before any
// rounding, and even if the request then fails. Memory that code takes straight from malloc, such
// as the heap blocks of Text, does not pass through here.
void* CountedAlloc(size_t n, size_t align) {
  quarnel::tdata::otlp::testing::g_alloc_bytes += n;
  ++quarnel::tdata::otlp::testing::g_alloc_count;
  // malloc(0) may return null, which would look like a failure, while operator new must give a
  // real pointer.
  if (n == 0) n = 1;
  if (align <= alignof(std::max_align_t)) return std::malloc(n);
  // The size is rounded up to a multiple of the alignment, as aligned_alloc expects: 100 bytes at
  // alignment 64 become (100 + 63) / 64 * 64 = 128.
  return std::aligned_alloc(align, (n + align - 1) / align * align);
}
// For the forms that must throw instead of returning null.
void* CountedNew(size_t n, size_t align) {
  if (void* p = CountedAlloc(n, align)) return p;
  throw std::bad_alloc();
}
}  // namespace

// An alignment of 0 means no special request and always leads to plain malloc.
void* operator new(size_t n) { return CountedNew(n, 0); }
void* operator new[](size_t n) { return CountedNew(n, 0); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return CountedAlloc(n, 0); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return CountedAlloc(n, 0); }
void* operator new(size_t n, std::align_val_t a) { return CountedNew(n, static_cast<size_t>(a)); }
void* operator new[](size_t n, std::align_val_t a) { return CountedNew(n, static_cast<size_t>(a)); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return CountedAlloc(n, static_cast<size_t>(a));
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return CountedAlloc(n, static_cast<size_t>(a));
}
// Blocks from malloc and aligned_alloc are both released with free, so no form of delete needs its
// size or alignment. Releases do not lower the totals, which add up everything requested since the
// last Reset.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
