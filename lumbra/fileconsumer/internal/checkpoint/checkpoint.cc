/*
 * Turns file records into bytes and back, and stores them under a persister key. SaveKey encodes
 * the list in one of two forms and hands it to Persist, which writes it in a single batch behind
 * the caller's own operations. LoadKey tries the protobuf reader first and falls back to the JSON
 * one, so a change of form does not strand earlier data. A record whose attributes cannot be
 * encoded is left out and reported beside the result of the write, while malformed stored data
 * makes a decoder give up the whole list.
 */
#include "lumbra/fileconsumer/internal/checkpoint/checkpoint.h"

#include <nlohmann/json.hpp>

#include <ctime>
#include <sstream>

#include "internal/base/base64.h"
#include "lumbra/entry/json.h"
#include "lumbra/entry/timefmt.h"
#include "lumbra/fileconsumer/internal/metadata/metadata.h"

namespace quarnel::fileconsumer::checkpoint {

namespace {

using Clock = std::chrono::system_clock;
using nlohmann::json;

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// The clock's zero stands for "not set" and is written as the year 1 text, which ParseTime turns
// back into the clock's zero. A record without a time therefore survives a round trip unchanged.
std::string FormatTime(Clock::time_point t) {
  if (t == Clock::time_point{}) return std::string(kZeroTime);
  return entry::FormatRFC3339Nano({std::chrono::time_point_cast<std::chrono::nanoseconds>(t), 0});
}

// RFC 3339 with an optional fraction; the zero time of year 1 maps to the
// clock's zero.
std::optional<Clock::time_point> ParseTime(std::string_view s) {
  if (s == kZeroTime) return Clock::time_point{};
  // Reads a run of exactly len digits, or gives -1 if one is missing or not a digit. Field values
  // cannot be negative, so the callers test for a value below 0.
  auto num = [&](size_t pos, size_t len) -> int {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (i >= s.size() || s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  // The shortest accepted text, such as 2024-01-02T03:04:05Z, has 20 characters. Checking the
  // length first also keeps the fixed indexes that follow within the text.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  std::tm tm{};
  int year = num(0, 4), mon = num(5, 2), day = num(8, 2), hh = num(11, 2), mm = num(14, 2), ss = num(17, 2);
  if (year < 0 || mon < 1 || day < 1 || hh < 0 || mm < 0 || ss < 0) return std::nullopt;
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are consumed but dropped, as nanoseconds are the finest unit kept.
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    // Scales a short fraction up to nanoseconds: ".5" reads as 5 with one digit and becomes
    // 500000000 after eight more steps.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int oh = num(pos + 1, 2), om = num(pos + 4, 2);
    if (oh < 0 || om < 0) return std::nullopt;
    // Seconds east of UTC. For "-05:30" this is -(5 * 3600 + 30 * 60) = -19800, and subtracting it
    // below moves the time 19800 seconds later.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Text left over after the zone makes the whole time invalid.
  if (pos != s.size()) return std::nullopt;
  // timegm reads the fields as UTC. mktime would apply the machine's own zone and shift the stored
  // times.
  time_t secs = timegm(&tm) - offset;
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

// Converts a parsed JSON tree recursively. All three number kinds become doubles, so an attribute
// saved as the integer 7 comes back as 7.0; null ends in the default branch as an empty value.
entry::Value FromJson(const json& j) {
  switch (j.type()) {
    case json::value_t::boolean: return entry::Value(j.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return entry::Value(j.get<double>());
    case json::value_t::string: return entry::Value(j.get<std::string>());
    case json::value_t::array: {
      entry::List l;
      for (const json& v : j) l.push_back(FromJson(v));
      return entry::Value(std::move(l));
    }
    case json::value_t::object: {
      entry::Map m;
      for (auto it = j.begin(); it != j.end(); ++it) m.Put(it.key(), FromJson(it.value()));
      return entry::Value(std::move(m));
    }
    default: return entry::Value();
  }
}

Result<std::string> AttributesJSON(const entry::Map& m) {
  std::string out;
  if (Error err = entry::AppendJSON(out, entry::Value(m))) return err;
  return out;
}

// Writes one record as a single JSON object with its keys in a fixed order. A failure to encode
// the attributes returns the error instead of the partial text, so EncodeJSON can leave the record
// out without damaging the stream.
Result<std::string> EncodeOneJSON(const reader::Metadata& m) {
  std::string o = "{\"Fingerprint\":";
  if (m.fingerprint) {
    o += "{\"first_bytes\":\"" + Base64Encode(m.fingerprint->Key()) + "\"}";
  } else {
    o += "null";
  }
  // The position to save can lie before m.offset while records read earlier are still held further
  // on. Writing m.offset itself would skip those records after a restart.
  const helper::ReadPosition saved = reader::SavedPosition(m);
  o += ",\"Offset\":" + std::to_string(saved.offset);
  o += ",\"RecordNum\":" + std::to_string(saved.records);
  o += ",\"FileAttributes\":";
  auto attrs = AttributesJSON(m.file_attributes);
  if (!attrs.ok()) return attrs.error();
  o += *attrs;
  o += ",\"HeaderFinalized\":";
  o += m.header_finalized ? "true" : "false";
  o += ",\"FlushState\":{\"LastDataChange\":\"" + FormatTime(m.flush_state.last_data_change) +
       "\",\"LastDataLength\":" + std::to_string(m.flush_state.last_data_length) + "}";
  o += ",\"TokenLenState\":{\"MinimumLength\":" + std::to_string(m.token_len_state.minimum_length) + "}";
  o += ",\"FileType\":";
  (void)entry::AppendJSON(o, entry::Value(m.file_type));
  o += ",\"TruncateSkipping\":";
  o += *m.truncate_skipping ? "true" : "false";
  o += ",\"LastObservedPath\":";
  (void)entry::AppendJSON(o, entry::Value(m.last_observed_path));
  o += ",\"LastObservedMtime\":\"" + FormatTime(m.last_observed_mtime) + "\"}";
  return o;
}

// Reads one record leniently: a missing key keeps the default of a new Metadata. A scalar of the
// wrong kind makes get throw, which the catch below turns into an error, while a Fingerprint,
// FileAttributes, FlushState or TokenLenState that is not an object is passed over.
Result<reader::MetadataPtr> DecodeOneJSON(const json& j) {
  if (!j.is_object()) return Error::New("json: cannot unmarshal into Go value of type reader.Metadata");
  auto m = std::make_unique<reader::Metadata>();
  try {
    if (auto it = j.find("Fingerprint"); it != j.end() && it->is_object()) {
      if (auto fb = it->find("first_bytes"); fb != it->end() && fb->is_string()) {
        auto bytes = Base64Decode(fb->get<std::string>());
        // Bad base64 fails the record, because a record without its fingerprint could no longer be
        // matched to a file.
        if (!bytes) return Error::New("illegal base64 data in first_bytes");
        m->fingerprint = std::make_shared<fingerprint::Fingerprint>(std::move(*bytes));
      }
    }
    if (auto it = j.find("Offset"); it != j.end()) m->offset = it->get<int64_t>();
    if (auto it = j.find("RecordNum"); it != j.end()) m->record_num = it->get<int64_t>();
    if (auto it = j.find("FileAttributes"); it != j.end() && it->is_object()) {
      entry::Value v = FromJson(*it);
      // AsMap has a map to give here, since the value was built from a JSON object.
      m->file_attributes = std::move(*v.AsMap());
    }
    if (auto it = j.find("HeaderFinalized"); it != j.end()) m->header_finalized = it->get<bool>();
    if (auto it = j.find("FlushState"); it != j.end() && it->is_object()) {
      if (auto t = it->find("LastDataChange"); t != it->end()) {
        auto tp = ParseTime(t->get<std::string>());
        if (!tp) return Error::New("parsing time: invalid LastDataChange");
        m->flush_state.last_data_change = *tp;
      }
      if (auto n = it->find("LastDataLength"); n != it->end()) m->flush_state.last_data_length = n->get<int64_t>();
    }
    if (auto it = j.find("TokenLenState"); it != j.end() && it->is_object()) {
      if (auto n = it->find("MinimumLength"); n != it->end()) m->token_len_state.minimum_length = n->get<int64_t>();
    }
    if (auto it = j.find("FileType"); it != j.end()) m->file_type = it->get<std::string>();
    if (auto it = j.find("TruncateSkipping"); it != j.end()) *m->truncate_skipping = it->get<bool>();
    if (auto it = j.find("LastObservedPath"); it != j.end()) m->last_observed_path = it->get<std::string>();
    if (auto it = j.find("LastObservedMtime"); it != j.end()) {
      auto tp = ParseTime(it->get<std::string>());
      if (!tp) return Error::New("parsing time: invalid LastObservedMtime");
      m->last_observed_mtime = *tp;
    }
  } catch (const json::exception& e) {
    return Error::New(e.what());
  }
  return m;
}

// Protobuf wire helpers.
void PutVarint(std::string& out, uint64_t v) {
  // Emits seven bits at a time, lowest first, with the top bit set on all bytes but the last. For
  // 300 the output is 0xAC 0x02. The cast to char discards the higher bits that the OR leaves in
  // place.
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
// Field number and wire type share one varint: field 1 with wire type 2 gives 1 << 3 | 2 = 10.
void PutTag(std::string& out, int field, int wire) { PutVarint(out, static_cast<uint64_t>(field << 3 | wire)); }
void PutBytes(std::string& out, int field, std::string_view b) {
  PutTag(out, field, 2);
  PutVarint(out, b.size());
  out.append(b);
}
// Zero is left out, as proto3 does for default values; the decoder starts its fields at zero, so
// an absent field reads the same. A negative value is sent as its 64-bit two's complement and
// takes ten bytes.
void PutInt(std::string& out, int field, int64_t v) {
  if (v == 0) return;
  PutTag(out, field, 0);
  PutVarint(out, static_cast<uint64_t>(v));
}

// A cursor over encoded bytes that shortens d as it reads. Both methods return false on malformed
// or cut-off input, after which d may be partly consumed, so callers abandon the decode. The bytes
// handed out by Next are views into the input, which must outlive them.
struct Wire {
  std::string_view d;
  bool Varint(uint64_t& v) {
    v = 0;
    // Shifts 0 to 63 in steps of seven allow ten bytes. A tenth byte that still has its top bit
    // set ends the loop and is refused.
    for (int shift = 0; shift < 64; shift += 7) {
      if (d.empty()) return false;
      auto b = static_cast<uint8_t>(d.front());
      d.remove_prefix(1);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }
  // Reads one field: number, wire type, varint value or bytes.
  bool Next(int& field, int& wire, uint64_t& v, std::string_view& bytes) {
    uint64_t tag;
    if (!Varint(tag)) return false;
    field = static_cast<int>(tag >> 3);
    wire = static_cast<int>(tag & 7);
    if (field == 0) return false;
    switch (wire) {
      case 0: return Varint(v);
      // Fixed-width fields are stepped over without touching v or bytes, so the caller's initial
      // values stay in place.
      case 1:
        if (d.size() < 8) return false;
        d.remove_prefix(8);
        return true;
      case 2: {
        uint64_t n;
        // Comparing the length with what is left keeps a corrupt prefix from reaching past the
        // input.
        if (!Varint(n) || n > d.size()) return false;
        bytes = d.substr(0, n);
        d.remove_prefix(n);
        return true;
      }
      case 5:
        if (d.size() < 4) return false;
        d.remove_prefix(4);
        return true;
      default: return false;
    }
  }
};

// The records are set last in the same batch as the caller's operations, so an operation such as
// an index update travels with the data it belongs to.
Error Persist(const Context& ctx, operators::Persister& p, std::string_view key, std::string value,
              std::vector<operators::Operation> ops) {
  ops.push_back({.key = std::string(key), .value = std::move(value), .kind = operators::Operation::Kind::Set});
  if (Error err = p.Batch(ctx, ops)) return Errorf("persist known files: {}", err);
  return {};
}

}  // namespace

// Produces a count line followed by one JSON object per line. The body is built first because the
// count must cover just the records that could be encoded: three records with one failure give "2"
// and two lines.
Result<std::string> EncodeJSON(const std::vector<const reader::Metadata*>& records, Error* dropped) {
  std::vector<Error> errs;
  std::string body;
  size_t n = 0;
  for (const reader::Metadata* m : records) {
    auto one = EncodeOneJSON(*m);
    if (!one.ok()) {
      errs.push_back(Errorf("encode metadata: {}", one.error()));
      continue;
    }
    body += *one;
    body += '\n';
    ++n;
  }
  // The failures reach the caller beside the text, not in place of it. dropped may be null, in
  // which case they are discarded.
  if (dropped != nullptr && !errs.empty()) *dropped = Join(errs);
  return std::to_string(n) + "\n" + body;
}

// Encodes each record into its own msg and appends it to out as a length-prefixed field 1. An
// empty list gives an empty string, which LoadKey reads as no records.
Result<std::string> EncodeProto(const std::vector<const reader::Metadata*>& records, Error* dropped) {
  std::vector<Error> errs;
  std::string out;
  for (const reader::Metadata* m : records) {
    std::string msg;
    if (m->fingerprint) {
      std::string fp;
      if (m->fingerprint->Len() > 0) PutBytes(fp, 1, m->fingerprint->Key());
      PutBytes(msg, 1, fp);
    }
    const helper::ReadPosition saved = reader::SavedPosition(*m);
    PutInt(msg, 2, saved.offset);
    PutInt(msg, 3, saved.records);
    if (!m->file_attributes.empty()) {
      auto attrs = AttributesJSON(m->file_attributes);
      if (!attrs.ok()) {
        errs.push_back(
            Errorf("convert metadata to protobuf: {}", Errorf("marshal file attributes: {}", attrs.error())));
        // Nothing of this record has reached out yet, so moving on drops it whole.
        continue;
      }
      PutBytes(msg, 4, *attrs);
    }
    if (m->header_finalized) PutInt(msg, 5, 1);
    std::string flush;
    if (m->flush_state.last_data_change != Clock::time_point{}) {
      PutInt(flush, 1,
             std::chrono::duration_cast<std::chrono::nanoseconds>(m->flush_state.last_data_change.time_since_epoch())
                 .count());
    }
    // The length is narrowed to 32 bits and then sign-extended by PutInt. -3 becomes a ten-byte
    // varint, and the matching cast in DecodeProto brings -3 back.
    PutInt(flush, 2, static_cast<int32_t>(m->flush_state.last_data_length));
    PutBytes(msg, 6, flush);
    std::string tl;
    PutInt(tl, 1, static_cast<int32_t>(m->token_len_state.minimum_length));
    // Written even when tl is empty, as is the flush message above, so both submessages are
    // present in the output.
    PutBytes(msg, 7, tl);
    if (!m->file_type.empty()) PutBytes(msg, 8, m->file_type);
    PutBytes(out, 1, msg);
  }
  if (dropped != nullptr && !errs.empty()) *dropped = Join(errs);
  return out;
}

// Walks the outer list and, for each field 1, a nested cursor over that record's bytes. The first
// malformed field fails the whole call, and that failure is what sends LoadKey on to the JSON
// reader.
Result<Records> DecodeProto(std::string_view data) {
  Records out;
  Wire list{data};
  while (!list.d.empty()) {
    int field, wire;
    uint64_t v = 0;
    std::string_view bytes;
    if (!list.Next(field, wire, v, bytes)) return Error::New("proto: cannot parse invalid wire-format data");
    // Other outer fields have already been stepped over by Next and are ignored.
    if (field != 1) continue;
    if (wire != 2) return Error::New("proto: cannot parse invalid wire-format data");
    auto m = std::make_unique<reader::Metadata>();
    Wire w{bytes};
    while (!w.d.empty()) {
      int f, wt;
      uint64_t val = 0;
      std::string_view b;
      if (!w.Next(f, wt, val, b)) return Error::New("proto: cannot parse invalid wire-format data");
      switch (f) {
        case 1: {
          Wire fw{b};
          std::string first;
          while (!fw.d.empty()) {
            int ff, fwt;
            uint64_t fv;
            std::string_view fb;
            if (!fw.Next(ff, fwt, fv, fb)) return Error::New("proto: cannot parse invalid wire-format data");
            if (ff == 1 && fwt == 2) first.assign(fb);
          }
          // An empty fingerprint is left null, the same as one that was not stored.
          if (!first.empty()) m->fingerprint = std::make_shared<fingerprint::Fingerprint>(std::move(first));
          break;
        }
        case 2: m->offset = static_cast<int64_t>(val); break;
        case 3: m->record_num = static_cast<int64_t>(val); break;
        case 4:
          if (!b.empty()) {
            // Parsing with exceptions turned off yields a discarded value for bad text, which the
            // next check turns into an error.
            json j = json::parse(b, nullptr, false);
            if (j.is_discarded() || !j.is_object()) {
              return Errorf("unmarshal file attributes: {}", "invalid JSON object");
            }
            m->file_attributes = std::move(*FromJson(j).AsMap());
          }
          break;
        case 5: m->header_finalized = val != 0; break;
        case 6: {
          Wire fw{b};
          while (!fw.d.empty()) {
            int ff, fwt;
            uint64_t fv = 0;
            std::string_view fb;
            if (!fw.Next(ff, fwt, fv, fb)) return Error::New("proto: cannot parse invalid wire-format data");
            // Nanoseconds since the clock's epoch; zero leaves the time unset.
            if (ff == 1 && fv != 0) {
              m->flush_state.last_data_change = Clock::time_point(
                  std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(static_cast<int64_t>(fv))));
            }
            if (ff == 2) m->flush_state.last_data_length = static_cast<int32_t>(fv);
          }
          break;
        }
        case 7: {
          Wire fw{b};
          while (!fw.d.empty()) {
            int ff, fwt;
            uint64_t fv = 0;
            std::string_view fb;
            if (!fw.Next(ff, fwt, fv, fb)) return Error::New("proto: cannot parse invalid wire-format data");
            if (ff == 1) m->token_len_state.minimum_length = static_cast<int32_t>(fv);
          }
          break;
        }
        case 8: m->file_type.assign(b); break;
        // Unknown record fields are skipped, so data with additional fields still loads.
        default: break;
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

// Reads the count and then that many objects from one stream. A parse or decode error discards the
// records already read, whereas a header migration problem keeps them and is returned beside them.
std::pair<Records, Error> DecodeJSON(std::string_view data) {
  std::istringstream in{std::string(data)};
  json count;
  try {
    in >> count;
  } catch (const json::exception& e) {
    return {Records{}, Errorf("decoding file count: {}", Error::New(e.what()))};
  }
  if (!count.is_number_integer()) return {Records{}, Errorf("decoding file count: {}", "not an integer")};
  auto n = count.get<int64_t>();
  Records out;
  // The count comes from stored data, so it sizes the reservation only within 0 to 1024. A count
  // of 5000000 reserves 1024 slots and lets the vector grow as records really arrive; a negative
  // count reads none.
  out.reserve(static_cast<size_t>(std::clamp<int64_t>(n, 0, 1024)));
  std::vector<Error> migrate;
  for (int64_t i = 0; i < n; ++i) {
    json j;
    try {
      in >> j;
    } catch (const json::exception& e) {
      return {Records{}, Error::New(e.what())};
    }
    auto m = DecodeOneJSON(j);
    if (!m.ok()) return {Records{}, m.error()};
    reader::MetadataPtr rec = std::move(m).value();
    entry::Value header;
    if (entry::Value* h = rec->file_attributes.Find("HeaderAttributes")) {
      if (entry::Map* hm = h->AsMap()) {
        // Copied before the removal because hm points into the entry that Remove takes away. The
        // members then move up one level: {"HeaderAttributes":{"a":"1"}} becomes {"a":"1"}.
        entry::Map copy = *hm;
        rec->file_attributes.Remove("HeaderAttributes");
        for (auto& member : copy) rec->file_attributes.Put(member.first, member.second);
      } else {
        // The record is still kept, with the attribute left as it was.
        migrate.push_back(Error::New("migrate header attributes: unexpected format"));
      }
    }
    out.push_back(std::move(rec));
  }
  return {std::move(out), migrate.empty() ? Error() : Join(migrate)};
}

// Records that could not be encoded do not stop the save: the others are still written, and both
// kinds of error are joined. An error from here therefore does not prove that nothing was stored.
Error SaveKey(const Context& ctx, operators::Persister& p, const std::vector<const reader::Metadata*>& records,
              std::string_view key, std::vector<operators::Operation> ops, bool proto) {
  Error dropped;
  auto encoded = proto ? EncodeProto(records, &dropped) : EncodeJSON(records, &dropped);
  if (!encoded.ok()) return encoded.error();
  Error persisted = Persist(ctx, p, key, std::move(encoded).value(), std::move(ops));
  std::vector<Error> errs;
  if (dropped) errs.push_back(dropped);
  if (persisted) errs.push_back(persisted);
  return errs.empty() ? Error() : Join(errs);
}

Error SaveKey(const Context& ctx, operators::Persister& p, const std::vector<const reader::Metadata*>& records,
              std::string_view key, std::vector<operators::Operation> ops) {
  return SaveKey(ctx, p, records, key, std::move(ops), metadata::ProtobufCheckpointEncodingGate().IsEnabled());
}

// Returns a failed read as an error but an empty value as no records. Protobuf is tried first
// without a format marker, and a JSON save of no records, "0\n", already passes there: '0' is a
// tag for field 6 with a varint, the newline is its value, and the field is ignored.
std::pair<Records, Error> LoadKey(const Context& ctx, operators::Persister& p, std::string_view key,
                                  const Logger& logger) {
  auto got = p.Get(ctx, key);
  if (!got.ok()) return {Records{}, got.error()};
  if (got->empty()) return {Records{}, Error()};
  auto proto = DecodeProto(*got);
  if (proto.ok()) return {std::move(proto).value(), Error()};
  // Logged at debug level because data stored in the JSON form can take this path normally.
  logger.Debug("failed to load checkpoint as protobuf, falling back to JSON", {ErrorField(proto.error())});
  return DecodeJSON(*got);
}

}  // namespace quarnel::fileconsumer::checkpoint
