/*
 * Decodes two kubelet JSON bodies: the stats summary into node and pod records, and the pod list
 * into the pod fields asked for. Both paths split the top of the body with Top and give the parser
 * one member or array element at a time, so its buffers follow the largest value rather than the
 * body. A summary goes from DecodeInto through DecodeEach to Impl::Walk, which fills a reused
 * record and passes it to a callback. Texts in that record point into the parser and last only
 * until the next value is opened, so DecodeInto copies them into a TextStore inside the callback.
 * Callbacks run during the walk, so some may have run before a later error is found. Times go
 * through a small cache for each thread.
 */
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "internal/base/json_extent.h"
#include "internal/base/kept.h"
#include "receiver/kubeletstatsreceiver/internal/kubelet/stats.h"

namespace quarnel::kubeletstatsreceiver::kubelet {

namespace dom = simdjson::dom;

namespace {

// Deepest nesting accepted, with the root object counted as depth 1. The summary walk counts depth
// itself and the pod list turns it into a parser limit, so both paths follow this one value.
constexpr size_t kMaxDepth = 64;

// Days from 1970-01-01 to a Gregorian date, negative before it. The year is taken to start in
// March, so that a leap day falls at its end and one linear formula gives the month offsets. For
// 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 -
// 719468 = 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Integer division truncates toward zero, so a negative year is shifted by 399 first to round
  // down. For y = -1 the era is -400 / 400 = -1 and yoe is 399, which keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // The -3 is converted to unsigned and wraps, which gives the right small number: March 3 - 3 =
  // 0, while January and February become 10 and 11 of the year before.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Reads exactly n decimal digits starting at `at`; a sign or a space is refused. The length is
// tested first, so a caller may ask beyond the end of the text. After false, out may hold a
// partial number and must not be used.
bool Digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Empty for a missing key, for a value that is not a text and for an empty text alike, so callers
// cannot tell these apart. The view points into the parser's tree and goes stale with the next
// parse.
std::string_view Str(const dom::object& o, std::string_view key) {
  std::string_view v;
  if (o[key].get_string().get(v) != simdjson::SUCCESS) return {};
  return v;
}

// False both for a missing key and for a value of another type, null included, so callers treat
// the two the same.
bool Obj(const dom::object& o, std::string_view key, dom::object& out) {
  return o[key].get_object().get(out) == simdjson::SUCCESS;
}

bool Arr(const dom::object& o, std::string_view key, dom::array& out) {
  return o[key].get_array().get(out) == simdjson::SUCCESS;
}

// A summary repeats few times: every sample of one housekeeping round
// has the same, and a pod's containers share a start time. The last four
// used are kept (the least recently used one is replaced).
int64_t CachedTime(std::string_view t) {
  struct Slot {
    std::string text;
    int64_t value = 0;
    uint64_t used = 0;
  };
  // One cache for each thread, so no lock is needed and decoders on the same thread share it.
  thread_local std::array<Slot, 4> slots;
  thread_local uint64_t clock = 0;
  if (t.empty()) return 0;
  // A slot never filled has used 0, below any value the clock hands out, so free slots are taken
  // before a time is replaced. With used values 5, 2, 9 and 4 the second slot is the one replaced.
  Slot* oldest = &slots[0];
  for (Slot& s : slots) {
    if (s.used != 0 && s.text == t) {
      s.used = ++clock;
      return s.value;
    }
    if (s.used < oldest->used) oldest = &s;
  }
  Result<int64_t> v = ParseTime(t);
  // The text is copied because t usually points into a parser buffer that is overwritten by the
  // next value.
  oldest->text.assign(t);
  // A text that does not parse is cached as 0 too, so the same bad time is not parsed again for
  // each sample. Callers see the same 0 as for an absent time, not an error.
  oldest->value = v.ok() ? *v : 0;
  oldest->used = ++clock;
  return oldest->value;
}

// Shared by both decoders; `what` names the body that failed, as in "invalid pod list: " followed
// by the parser's message.
Error JsonError(std::string_view what, simdjson::error_code code) {
  return Errorf("invalid {}: {}", what, simdjson::error_message(code));
}

// The quantity's text as written, not converted to a number. A missing section and a missing key
// both give an empty string. The result owns its bytes, so it outlives the tree.
std::string QuantityAt(const dom::object& o, std::string_view section, std::string_view key) {
  dom::object s;
  if (!Obj(o, section, s)) return {};
  return std::string(Str(s, key));
}

// The kinds are tried in a fixed order and the first key that holds an object decides, so if a
// volume had two of them the one tested earlier would win. A volume of none of these kinds keeps
// the kind a new VolumeSource starts with.
VolumeSource Source(const dom::object& v) {
  VolumeSource s;
  dom::object o;
  using K = VolumeSource::Kind;
  if (Obj(v, "configMap", o)) {
    s.kind = K::kConfigMap;
  } else if (Obj(v, "downwardAPI", o)) {
    s.kind = K::kDownwardAPI;
  } else if (Obj(v, "emptyDir", o)) {
    s.kind = K::kEmptyDir;
  } else if (Obj(v, "secret", o)) {
    s.kind = K::kSecret;
  } else if (Obj(v, "persistentVolumeClaim", o)) {
    s.kind = K::kPersistentVolumeClaim;
    s.claim_name = Str(o, "claimName");
  } else if (Obj(v, "hostPath", o)) {
    s.kind = K::kHostPath;
  } else if (Obj(v, "awsElasticBlockStore", o)) {
    s.kind = K::kAWSElasticBlockStore;
    int64_t p = 0;
    // The partition is optional: absent or not an integer, it becomes 0 and the volume is still
    // kept.
    if (o["partition"].get_int64().get(p) != simdjson::SUCCESS) p = 0;
    s.aws = {.volume_id = std::string(Str(o, "volumeID")),
             .fs_type = std::string(Str(o, "fsType")),
             .partition = static_cast<int32_t>(p)};
  } else if (Obj(v, "gcePersistentDisk", o)) {
    s.kind = K::kGCEPersistentDisk;
    int64_t p = 0;
    if (o["partition"].get_int64().get(p) != simdjson::SUCCESS) p = 0;
    s.gce = {.pd_name = std::string(Str(o, "pdName")),
             .fs_type = std::string(Str(o, "fsType")),
             .partition = static_cast<int32_t>(p)};
  } else if (Obj(v, "glusterfs", o)) {
    s.kind = K::kGlusterfs;
    s.glusterfs = {.endpoints = std::string(Str(o, "endpoints")), .path = std::string(Str(o, "path"))};
  }
  return s;
}

// Appends one entry for each object in the array under key. A missing array adds nothing, and
// elements that are not objects are skipped, so positions in out need not match those in the JSON.
void Statuses(const dom::object& status, std::string_view key, std::vector<ContainerStatus>& out) {
  dom::array a;
  if (!Arr(status, key, a)) return;
  for (dom::element e : a) {
    dom::object o;
    if (e.get_object().get(o) != simdjson::SUCCESS) continue;
    out.push_back({.name = std::string(Str(o, "name")), .container_id = std::string(Str(o, "containerID"))});
  }
}

}  // namespace

// Nanoseconds since the Unix epoch from a time in the RFC 3339 form. For
// "1970-01-01T01:00:00.5+01:00" the clock gives 3600 seconds and the offset takes 3600 away, so
// secs is 0 and the result is 500000000.
Result<int64_t> ParseTime(std::string_view s) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  auto bad = [&] { return Errorf("invalid time {}", Quote(s)); };
  // The order of these tests matters: the length is known to be at least 20, the size of
  // "2024-01-02T03:04:05Z", before single characters are indexed. The zone is therefore not
  // optional, as 19 characters are refused.
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se)) {
    return bad();
  }
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return bad();
  size_t at = 19;
  int64_t nanos = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    // The weight of the first fraction digit, a tenth of a second in nanoseconds. It falls to 0
    // after nine digits, so further ones are read but add nothing: ".1234567891" gives 123456789.
    int64_t scale = 100000000;
    const size_t from = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      nanos += (s[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    // A point with no digit after it is refused.
    if (at == from) return bad();
  }
  int64_t offset = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh = 0, om = 0;
    // The size is tested before the colon is indexed, and Digits tests its own bounds, so a
    // cut-off offset such as "+02" is refused without reading beyond the text.
    if (!Digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !Digits(s, at + 4, 2, om)) {
      return bad();
    }
    // Seconds that the local clock is ahead of UTC: "+02:00" gives 7200, which is subtracted
    // below, and "-02:00" gives -7200, which so adds two hours.
    offset = (s[at] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    at += 6;
  } else {
    return bad();
  }
  // The zone must end the text; anything after it, even a space, is refused.
  if (at != s.size()) return bad();
  const int64_t secs = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
                       mi * 60 + se - offset;
  // A time outside what Unix nanoseconds in 64 bits hold (years before 1678
  // or after 2262) is refused, not wrapped.
  int64_t out = 0;
  if (__builtin_mul_overflow(secs, int64_t{1000000000}, &out) || __builtin_add_overflow(out, nanos, &out)) return bad();
  return out;
}

namespace {

namespace od = simdjson::ondemand;
using simdjson::error_code;
using simdjson::SUCCESS;

// Returns the error from the enclosing function, or from the enclosing lambda, whose caller then
// passes it on. The do-while makes it one statement, which its use after an if without braces
// relies on, and expr is evaluated once.
#define KUBELET_TRY(expr)                  \
  do {                                     \
    if (error_code e_ = (expr)) return e_; \
  } while (0)

// A value walked whole and checked as a tree parser would (keys and texts
// unescaped, numbers and atoms parsed), nothing kept. depth: the value's
// depth in the body.
error_code Check(od::value v, size_t depth) {
  // Tested before the value is opened, so the recursion stays bounded however deep the input
  // nests. A scalar counts as a level here too: a number inside an array at depth 64 is at depth
  // 65 and is refused.
  if (depth > kMaxDepth) return simdjson::DEPTH_ERROR;
  od::json_type t;
  // Asking for the type only looks at the value and does not consume it, so the matching read can
  // follow. The on-demand parser validates a value when it is read, which is why each case below
  // really reads it.
  KUBELET_TRY(v.type().get(t));
  switch (t) {
    case od::json_type::object: {
      od::object o;
      KUBELET_TRY(v.get_object().get(o));
      for (auto f : o) {
        od::field field;
        std::string_view key;
        KUBELET_TRY(std::move(f).get(field));
        KUBELET_TRY(field.unescaped_key().get(key));
        KUBELET_TRY(Check(field.value(), depth + 1));
      }
      return SUCCESS;
    }
    case od::json_type::array: {
      od::array a;
      KUBELET_TRY(v.get_array().get(a));
      for (auto e : a) {
        od::value x;
        KUBELET_TRY(std::move(e).get(x));
        KUBELET_TRY(Check(x, depth + 1));
      }
      return SUCCESS;
    }
    case od::json_type::string: {
      std::string_view s;
      // The text is unescaped only to find errors in it; the result is dropped.
      return v.get_string().get(s);
    }
    case od::json_type::number: {
      od::number n;
      return v.get_number().get(n);
    }
    case od::json_type::boolean: {
      bool b = false;
      return v.get_bool().get(b);
    }
    case od::json_type::null: {
      bool null = false;
      KUBELET_TRY(v.is_null().get(null));
      return null ? SUCCESS : simdjson::N_ATOM_ERROR;
    }
  }
  return simdjson::TAPE_ERROR;
}

// The members of one object in order: f(key, value) decodes what it reads
// and returns false for a member it leaves, which is then checked.
template <class F>
error_code Members(od::value v, size_t depth, F&& f) {
  if (depth > kMaxDepth) return simdjson::DEPTH_ERROR;
  od::object o;
  KUBELET_TRY(v.get_object().get(o));
  for (auto m : o) {
    od::field field;
    std::string_view key;
    KUBELET_TRY(std::move(m).get(field));
    // The key is compared in unescaped form, so a field name spelled with an escape matches like
    // the plain one.
    KUBELET_TRY(field.unescaped_key().get(key));
    // The contract with f: it sets read when it has consumed the value, and otherwise leaves the
    // value where it was. Set without consuming, the value would go unchecked; consumed without
    // setting it, Check would start from a moved position.
    bool read = false;
    KUBELET_TRY(f(key, field.value(), read));
    if (!read) KUBELET_TRY(Check(field.value(), depth + 1));
  }
  return SUCCESS;
}

// The elements of an array in order, as Members.
template <class F>
error_code Elements(od::value v, size_t depth, F&& f) {
  if (depth > kMaxDepth) return simdjson::DEPTH_ERROR;
  od::array a;
  KUBELET_TRY(v.get_array().get(a));
  for (auto e : a) {
    od::value x;
    KUBELET_TRY(std::move(e).get(x));
    bool read = false;
    KUBELET_TRY(f(x, read));
    if (!read) KUBELET_TRY(Check(x, depth + 1));
  }
  return SUCCESS;
}

// Looks at the type without consuming the value, so the caller can still read it or leave it to be
// checked. A type that cannot be determined gives false, and Check then reports the error.
bool IsType(od::value& v, od::json_type want) {
  od::json_type t;
  return v.type().get(t) == SUCCESS && t == want;
}

// A number read as unsigned; of another type it is absent (and checked).
error_code U64(od::value& v, std::optional<uint64_t>& out, bool& read) {
  uint64_t x = 0;
  // A failed read leaves the value where it was, to be checked.
  if (v.get_uint64().get(x) == SUCCESS) {
    out = x;
    read = true;
  } else {
    // A negative number, a fraction or a text ends here and is not an error in itself. The old
    // value is cleared, so in a record that reads repeated keys, usageBytes 5 followed by
    // usageBytes null ends up absent.
    out.reset();
  }
  return SUCCESS;
}

// As U64, but signed, so a negative count is kept.
error_code I64(od::value& v, std::optional<int64_t>& out, bool& read) {
  int64_t x = 0;
  if (v.get_int64().get(x) == SUCCESS) {
    out = x;
    read = true;
  } else {
    out.reset();
  }
  return SUCCESS;
}

// A text, left empty when of another type.
error_code Text(od::value& v, std::string_view& out, bool& read) {
  out = {};
  if (v.get_string().get(out) == SUCCESS) read = true;
  return SUCCESS;
}

// A value that is not a text leaves t empty, for which CachedTime returns 0; read then stays false
// and the value is still checked.
error_code TimeText(od::value& v, int64_t& out, bool& read) {
  std::string_view t;
  KUBELET_TRY(Text(v, t, read));
  out = CachedTime(t);
  return SUCCESS;
}

// Which keys of a record were seen: of a repeated one only the first is
// read, as a tree's lookup finds it.
struct Seen {
  uint32_t bits = 0;
  // True the first time it is asked for i, which must be 0 to 31. From bits 001, First(2) tests
  // 100, returns true and leaves 101; a second First(2) returns false. The key counts as seen
  // whatever its value's type, so a first "cpu": null hides a later object.
  bool First(int i) {
    const uint32_t b = 1u << i;
    const bool first = (bits & b) == 0;
    bits |= b;
    return first;
  }
};

// An object into out by field(key, value, record, read) a member, out
// absent when it is not an object.
template <class T, class F>
error_code OptionalObject(od::value& v, size_t depth, std::optional<T>& out, bool& read, F&& field) {
  out.reset();
  if (!IsType(v, od::json_type::object)) return SUCCESS;
  // Set before the members are walked, because from here on the object is being consumed.
  read = true;
  // A new, empty record, so fields missing from this object are absent and none are left from an
  // earlier one. An empty object still gives a present record.
  T& rec = out.emplace();
  return Members(v, depth, [&](std::string_view k, od::value& x, bool& r) { return field(k, x, rec, r); });
}

// The fields have no Seen, so a repeated counter is read again and the last one counts.
// Containers, pods and nodes differ: there the first of a repeated key decides.
error_code CPU(od::value& v, size_t depth, std::optional<CPUStats>& out, bool& read) {
  return OptionalObject(v, depth, out, read, [](std::string_view k, od::value& x, CPUStats& c, bool& r) -> error_code {
    if (k == "time") {
      std::string_view t;
      // Tested before Text so that a time of another type leaves c.time as it is, instead of
      // setting it to 0.
      if (!IsType(x, od::json_type::string)) return SUCCESS;
      KUBELET_TRY(Text(x, t, r));
      c.time = CachedTime(t);
      return SUCCESS;
    }
    if (k == "usageNanoCores") return U64(x, c.usage_nano_cores, r);
    if (k == "usageCoreNanoSeconds") return U64(x, c.usage_core_nano_seconds, r);
    return SUCCESS;
  });
}

error_code Memory(od::value& v, size_t depth, std::optional<MemoryStats>& out, bool& read) {
  return OptionalObject(v, depth, out, read,
                        [](std::string_view k, od::value& x, MemoryStats& m, bool& r) -> error_code {
                          if (k == "availableBytes") return U64(x, m.available_bytes, r);
                          if (k == "usageBytes") return U64(x, m.usage_bytes, r);
                          if (k == "workingSetBytes") return U64(x, m.working_set_bytes, r);
                          if (k == "rssBytes") return U64(x, m.rss_bytes, r);
                          if (k == "pageFaults") return U64(x, m.page_faults, r);
                          if (k == "majorPageFaults") return U64(x, m.major_page_faults, r);
                          return SUCCESS;
                        });
}

// Shared by Fs and Volumes, since a volume carries these counters directly beside its name. Any
// other key returns with r false, so its value is checked and dropped.
error_code FsField(std::string_view k, od::value& x, FsStats& f, bool& r) {
  if (k == "availableBytes") return U64(x, f.available_bytes, r);
  if (k == "capacityBytes") return U64(x, f.capacity_bytes, r);
  if (k == "usedBytes") return U64(x, f.used_bytes, r);
  if (k == "inodesFree") return U64(x, f.inodes_free, r);
  if (k == "inodes") return U64(x, f.inodes, r);
  if (k == "inodesUsed") return U64(x, f.inodes_used, r);
  return SUCCESS;
}

error_code Fs(od::value& v, size_t depth, std::optional<FsStats>& out, bool& read) {
  return OptionalObject(v, depth, out, read, FsField);
}

// An interface's field; handled false for any other key.
error_code InterfaceField(std::string_view k, od::value& x, InterfaceStats& i, bool& r, bool& handled) {
  // Says that the key is one of an interface's, even when its value turns out to have the wrong
  // type. Network uses it to know whether the key still needs a look.
  handled = true;
  if (k == "name") {
    // The last text given names it.
    if (!IsType(x, od::json_type::string)) return SUCCESS;
    r = true;
    return x.get_string().get(i.name);
  }
  if (k == "rxBytes") return U64(x, i.rx_bytes, r);
  if (k == "rxErrors") return U64(x, i.rx_errors, r);
  if (k == "txBytes") return U64(x, i.tx_bytes, r);
  if (k == "txErrors") return U64(x, i.tx_errors, r);
  handled = false;
  return SUCCESS;
}

// Into out, keeping its storage.
error_code Network(od::value& v, size_t depth, std::optional<NetworkStats>& out, bool& read) {
  if (!IsType(v, od::json_type::object)) {
    out.reset();
    return SUCCESS;
  }
  read = true;
  if (!out) out.emplace();
  NetworkStats& n = *out;
  // The counters that stand directly in the network object belong to the default interface; those
  // of the "interfaces" array go to the list. It is cleared first because out may already hold a
  // record.
  n.default_interface = {};
  // Counts the interfaces filled, not the vector's size. It lives outside the member callback, so
  // if "interfaces" came twice the second array would add to the first.
  size_t count = 0;
  error_code err = Members(v, depth, [&](std::string_view k, od::value& x, bool& r) -> error_code {
    bool handled = false;
    KUBELET_TRY(InterfaceField(k, x, n.default_interface, r, handled));
    if (handled || k != "interfaces" || !IsType(x, od::json_type::array)) return SUCCESS;
    r = true;
    return Elements(x, depth + 1, [&](od::value& e, bool& er) -> error_code {
      if (!IsType(e, od::json_type::object)) return SUCCESS;
      er = true;
      // An element already there is reused before a new one is added. It is then emptied, as
      // fields missing from this interface would otherwise show old values. The reference stays
      // valid for this element, since the vector grows only when the next one begins.
      if (count == n.interfaces.size()) n.interfaces.emplace_back();
      InterfaceStats& is = n.interfaces[count++];
      is = {};
      return Members(e, depth + 2, [&](std::string_view ik, od::value& iv, bool& ir) {
        bool h = false;
        return InterfaceField(ik, iv, is, ir, h);
      });
    });
  });
  // Drops elements left from an earlier use. It runs before the error is returned, so a failed
  // walk leaves no old interfaces behind either.
  n.interfaces.resize(count);
  return err;
}

// c may be a reused element, so it is emptied before any member is read.
error_code Container(od::value& v, size_t depth, ContainerStats& c) {
  c = {};
  Seen seen;
  return Members(v, depth, [&](std::string_view k, od::value& x, bool& r) -> error_code {
    // For a repeated key First gives false and r stays false, so the later value is still checked
    // for valid JSON but not stored. The numbers given to First must differ within this function.
    if (k == "name") return seen.First(0) ? Text(x, c.name, r) : SUCCESS;
    if (k == "startTime") return seen.First(1) ? TimeText(x, c.start_time, r) : SUCCESS;
    if (k == "cpu") return seen.First(2) ? CPU(x, depth + 1, c.cpu, r) : SUCCESS;
    if (k == "memory") return seen.First(3) ? Memory(x, depth + 1, c.memory, r) : SUCCESS;
    if (k == "rootfs") return seen.First(4) ? Fs(x, depth + 1, c.rootfs, r) : SUCCESS;
    if (k == "logs") return seen.First(5) ? Fs(x, depth + 1, c.logs, r) : SUCCESS;
    return SUCCESS;
  });
}

// The objects of an array into out, each by of(object, depth, element),
// other elements skipped; out keeps its elements' storage and ends as long
// as the objects were. Empty when not an array.
template <class T, class F>
error_code ObjectsInto(od::value& v, size_t depth, std::vector<T>& out, bool& read, F&& of) {
  size_t count = 0;
  error_code err = SUCCESS;
  if (IsType(v, od::json_type::array)) {
    read = true;
    err = Elements(v, depth, [&](od::value& e, bool& r) -> error_code {
      if (!IsType(e, od::json_type::object)) return SUCCESS;
      r = true;
      // Existing elements are filled again before the vector grows, so `of` must itself empty the
      // element it is given, as Container and Volumes do.
      if (count == out.size()) out.emplace_back();
      return of(e, depth + 1, out[count++]);
    });
  }
  // Cuts the vector to the objects met. For a value that is not an array, count is still 0 and
  // this empties it.
  out.resize(count);
  return err;
}

error_code Containers(od::value& v, size_t depth, std::vector<ContainerStats>& out, bool& read) {
  return ObjectsInto(v, depth, out, read, Container);
}

error_code Volumes(od::value& v, size_t depth, std::vector<VolumeStats>& out, bool& read) {
  return ObjectsInto(v, depth, out, read, [](od::value& e, size_t d, VolumeStats& vs) {
    vs = {};
    // Only the first name is taken, even if it is not a text. The counters go through FsField,
    // where the last of a repeated key counts.
    bool named = false;
    return Members(e, d, [&](std::string_view k, od::value& x, bool& mr) -> error_code {
      if (k == "name") {
        if (named) return SUCCESS;
        named = true;
        return Text(x, vs.name, mr);
      }
      return FsField(k, x, vs.fs, mr);
    });
  });
}

error_code PodRef(od::value& v, size_t depth, PodReference& ref, bool& read) {
  // Cleared before the type test, so a podRef that is not an object leaves empty names rather than
  // those of the pod before.
  ref = {};
  if (!IsType(v, od::json_type::object)) return SUCCESS;
  read = true;
  Seen seen;
  return Members(v, depth, [&](std::string_view k, od::value& x, bool& r) -> error_code {
    if (k == "name") return seen.First(0) ? Text(x, ref.name, r) : SUCCESS;
    if (k == "namespace") return seen.First(1) ? Text(x, ref.ns, r) : SUCCESS;
    if (k == "uid") return seen.First(2) ? Text(x, ref.uid, r) : SUCCESS;
    return SUCCESS;
  });
}

// A record's member read by its key: the member's value, its depth, the
// record, whether it was read.
template <class R>
struct Field {
  std::string_view key;
  // A plain function pointer, to which lambdas without captures convert; that lets the tables
  // below be constexpr. The depth it receives is already that of the member's value.
  error_code (*read)(od::value& x, size_t depth, R& rec, bool& read);
};

// The members of a record by the table of its fields, each field read at
// the first member of its key only (a later one is checked, as a tree's
// lookup finds the first), any other member checked.
template <class R, size_t N>
error_code RecordOf(od::value& v, size_t depth, R& rec, const std::array<Field<R>, N>& fields) {
  static_assert(N <= 32, "one bit of Seen a field");
  Seen seen;
  return Members(v, depth, [&](std::string_view k, od::value& x, bool& r) -> error_code {
    for (size_t i = 0; i < N; ++i) {
      // The position in the table is also the bit in Seen, so entries can be reordered freely.
      // Keys must be unique, as the search stops at the first match.
      if (k == fields[i].key) return seen.First(static_cast<int>(i)) ? fields[i].read(x, depth + 1, rec, r) : SUCCESS;
    }
    return SUCCESS;
  });
}

// The pod members that are read, by their JSON keys. A new field needs an entry here and a reset
// in PodOf, or a pod without that member would show the value of the pod before it. Readers of
// times ignore the depth, as a text has nothing nested in it.
constexpr std::array<Field<PodStats>, 8> kPodFields{{
    {"podRef", [](od::value& x, size_t d, PodStats& p, bool& r) { return PodRef(x, d, p.pod_ref, r); }},
    {"startTime", [](od::value& x, size_t, PodStats& p, bool& r) { return TimeText(x, p.start_time, r); }},
    {"containers", [](od::value& x, size_t d, PodStats& p, bool& r) { return Containers(x, d, p.containers, r); }},
    {"cpu", [](od::value& x, size_t d, PodStats& p, bool& r) { return CPU(x, d, p.cpu, r); }},
    {"memory", [](od::value& x, size_t d, PodStats& p, bool& r) { return Memory(x, d, p.memory, r); }},
    {"network", [](od::value& x, size_t d, PodStats& p, bool& r) { return Network(x, d, p.network, r); }},
    {"volume", [](od::value& x, size_t d, PodStats& p, bool& r) { return Volumes(x, d, p.volume, r); }},
    {"ephemeral-storage",
     [](od::value& x, size_t d, PodStats& p, bool& r) { return Fs(x, d, p.ephemeral_storage, r); }},
}};

// A pod object into p, keeping p's storage.
error_code PodOf(od::value& v, size_t depth, PodStats& p) {
  // The same record serves for each pod in turn, and RecordOf writes only the members it meets, so
  // everything is reset first. clear() keeps the vectors' capacity for the next pod.
  p.pod_ref = {};
  p.start_time = 0;
  p.cpu.reset();
  p.memory.reset();
  p.network.reset();
  p.ephemeral_storage.reset();
  p.containers.clear();
  p.volume.clear();
  return RecordOf(v, depth, p, kPodFields);
}

error_code Rlimit(od::value& v, size_t depth, std::optional<RlimitStats>& out, bool& read) {
  // Captured by reference, which is fine because OptionalObject runs the callback before it
  // returns.
  Seen seen;
  return OptionalObject(v, depth, out, read,
                        [&](std::string_view k, od::value& x, RlimitStats& rl, bool& r) -> error_code {
                          if (k == "maxpid") return seen.First(0) ? I64(x, rl.max_pid, r) : SUCCESS;
                          if (k == "curproc") return seen.First(1) ? I64(x, rl.num_of_running_processes, r) : SUCCESS;
                          return SUCCESS;
                        });
}

// The node's counterpart of kPodFields, with the same duty: a field added here needs its reset in
// NodeOf.
constexpr std::array<Field<NodeStats>, 8> kNodeFields{{
    {"nodeName", [](od::value& x, size_t, NodeStats& n, bool& r) { return Text(x, n.node_name, r); }},
    {"systemContainers",
     [](od::value& x, size_t d, NodeStats& n, bool& r) { return Containers(x, d, n.system_containers, r); }},
    {"startTime", [](od::value& x, size_t, NodeStats& n, bool& r) { return TimeText(x, n.start_time, r); }},
    {"cpu", [](od::value& x, size_t d, NodeStats& n, bool& r) { return CPU(x, d, n.cpu, r); }},
    {"memory", [](od::value& x, size_t d, NodeStats& n, bool& r) { return Memory(x, d, n.memory, r); }},
    {"network", [](od::value& x, size_t d, NodeStats& n, bool& r) { return Network(x, d, n.network, r); }},
    {"fs", [](od::value& x, size_t d, NodeStats& n, bool& r) { return Fs(x, d, n.fs, r); }},
    {"rlimit", [](od::value& x, size_t d, NodeStats& n, bool& r) { return Rlimit(x, d, n.rlimit, r); }},
}};

// A node object into n, keeping n's storage.
error_code NodeOf(od::value& v, size_t depth, NodeStats& n) {
  // The record outlives one decode, so without these resets a member missing from this body would
  // show the value from the last one.
  n.node_name = {};
  n.start_time = 0;
  n.cpu.reset();
  n.memory.reset();
  n.network.reset();
  n.fs.reset();
  n.rlimit.reset();
  n.system_containers.clear();
  return RecordOf(v, depth, n, kNodeFields);
}

// Nothing left after the document's value.
error_code AtEnd(od::document& doc) {
  // Reading a value stops at its last byte, so bytes after it would go unnoticed without this
  // test. An error from current_location that says out of bounds is the good case here.
  return doc.current_location().error() == simdjson::OUT_OF_BOUNDS ? SUCCESS : simdjson::TRAILING_CONTENT;
}

// The top of a summary, split by hand: the root object's members and the
// pods' array elements, each value found by its extent (brackets counted
// outside texts) and handed to the on-demand parser on its own.
class Top {
 public:
  // Keeps a view only, so the body must outlive this object and the views that Value returns.
  explicit Top(std::string_view s) : s_(s) {}

  void SkipSpace() { at_ = SkipJsonSpace(s_, at_); }
  bool AtEnd() const { return at_ >= s_.size(); }
  // Returns a zero character at the end instead of reading beyond it, so that Eat and the callers
  // can test for a character without a bounds check of their own.
  char Peek() const { return at_ < s_.size() ? s_[at_] : '\0'; }
  bool Eat(char c) {
    if (Peek() != c) return false;
    ++at_;
    return true;
  }

  // The next value's bytes; at_ moves past it.
  error_code Value(std::string_view& out) {
    // Leading space is not skipped here, so callers call SkipSpace first. Only the extent is
    // found; whether the bytes are valid JSON is for the parser to say.
    const size_t from = at_;
    const size_t end = JsonValueEnd(s_, at_);
    if (end == kJsonNoEnd) {
      // Moves to the end because the value never closes. The code returned depends on the first
      // byte: an open quote means an unclosed text, anything else an unclosed array or object.
      at_ = s_.size();
      if (from >= s_.size()) return simdjson::TAPE_ERROR;
      return s_[from] == '"' ? simdjson::UNCLOSED_STRING : simdjson::INCOMPLETE_ARRAY_OR_OBJECT;
    }
    if (end == from) return simdjson::TAPE_ERROR;
    at_ = end;
    out = s_.substr(from, end - from);
    return SUCCESS;
  }

  // A member's key, unescaped (Key; `unescape` the parser's step), and its
  // colon: the member's value is next.
  template <class UnescapeFn>
  error_code MemberKey(std::string& out, UnescapeFn&& unescape) {
    SkipSpace();
    // The body ending here means an unfinished object, and any other character a malformed one. In
    // {"a":1,} the comma is followed by a brace instead of a key, which gives TAPE_ERROR.
    if (Peek() != '"') return AtEnd() ? simdjson::INCOMPLETE_ARRAY_OR_OBJECT : simdjson::TAPE_ERROR;
    std::string_view raw;
    KUBELET_TRY(Value(raw));
    KUBELET_TRY(Key(raw, out, unescape));
    SkipSpace();
    if (!Eat(':')) return AtEnd() ? simdjson::INCOMPLETE_ARRAY_OR_OBJECT : simdjson::TAPE_ERROR;
    SkipSpace();
    return SUCCESS;
  }

 private:
  // A key from its bytes, quotes included: without escapes taken as it is
  // (still checked: a raw control character or bad UTF-8 is refused), else
  // decoded by unescape(raw, text), a parser's step (text valid until the
  // parser's next use).
  template <class UnescapeFn>
  static error_code Key(std::string_view raw, std::string& out, UnescapeFn& unescape) {
    // Only a key with a backslash needs the parser. Its text is copied into out at once, since
    // opening the member's value reuses the same parser.
    if (raw.find('\\') != std::string_view::npos) {
      std::string_view text;
      KUBELET_TRY(unescape(raw, text));
      out.assign(text);
      return SUCCESS;
    }
    // Takes off the two quotes: the 6 bytes of "node" in quotes leave 4.
    out.assign(raw.substr(1, raw.size() - 2));
    if (!simdjson::validate_utf8(raw.data(), raw.size())) return simdjson::UTF8_ERROR;
    for (char c : raw) {
      if (static_cast<unsigned char>(c) < 0x20) return simdjson::UNESCAPED_CHARS;
    }
    return SUCCESS;
  }

  std::string_view s_;
  size_t at_ = 0;
};

}  // namespace

// Copies s and returns a view of the copy. Blocks are never resized or moved, only added, so
// earlier views stay valid until Clear or the end of the store.
std::string_view TextStore::Keep(std::string_view s) {
  if (s.empty()) return {};
  // A text is never split over two blocks; the rest of a block too full for it is left unused.
  // With 65000 of 65536 bytes used, 536 remain, so a text of 600 bytes starts a new block. One
  // longer than 64 KiB gets a block of exactly its size.
  if (blocks_.empty() || size_ - used_ < s.size()) {
    size_ = std::max<size_t>(64 * 1024, s.size());
    used_ = 0;
    blocks_.push_back(std::make_unique<char[]>(size_));
  }
  char* p = blocks_.back().get() + used_;
  std::memcpy(p, s.data(), s.size());
  used_ += s.size();
  return {p, s.size()};
}

// Frees the blocks, so views handed out by Keep before this must not be used afterwards.
void TextStore::Clear() {
  blocks_.clear();
  used_ = size_ = 0;
}

struct SummaryDecoder::Impl {
  od::parser parser;
  std::unique_ptr<char[]> buf;  // one value of the top, with the parser's padding
  size_t buf_size = 0;
  NodeStats node;
  PodStats pod;

  // The room kept from one decode to the next (a pod is a few kilobytes).
  size_t KeptRoom() const { return std::max(buf_size, parser.capacity()); }

  // The value's bytes parsed on their own.
  error_code Open(std::string_view value, od::document& doc) {
    // Grown by doubling, so that pods of growing sizes do not reallocate
    // each time.
    const size_t need = value.size() + simdjson::SIMDJSON_PADDING;
    if (buf_size < need) {
      // With 1000 bytes held and 1100 needed, the buffer becomes 2000, so the next slightly larger
      // pod fits. The old contents need not be kept, as the value is copied in afterwards.
      buf_size = std::max(need, 2 * buf_size);
      buf = std::make_unique<char[]>(buf_size);
    }
    std::memcpy(buf.get(), value.data(), value.size());
    std::memset(buf.get() + value.size(), ' ', simdjson::SIMDJSON_PADDING);
    // The depth is compared as well because a new parser starts with the library's own limit, not
    // kMaxDepth. Capacity grows by doubling like the buffer and is not reduced.
    if (parser.capacity() < value.size() || parser.max_depth() != kMaxDepth) {
      KUBELET_TRY(parser.allocate(std::max(value.size(), 2 * parser.capacity()), kMaxDepth));
    }
    // The document refers to buf and to the parser, so opening another value ends the use of this
    // document and of the texts read from it.
    return parser.iterate(buf.get(), value.size(), buf_size).get(doc);
  }

  // A value of the top checked whole.
  error_code CheckValue(std::string_view value, size_t depth) {
    od::document doc;
    KUBELET_TRY(Open(value, doc));
    return CheckDocument(doc, depth);
  }

  static error_code CheckDocument(od::document& doc, size_t depth) {
    od::json_type t;
    KUBELET_TRY(doc.type().get(t));
    // The on-demand parser gives a value only for a document that is an object or an array. A
    // scalar at the root must be read from the document itself, hence the cases that repeat those
    // of Check.
    switch (t) {
      case od::json_type::object:
      case od::json_type::array: {
        od::value v;
        KUBELET_TRY(doc.get_value().get(v));
        KUBELET_TRY(Check(v, depth));
        break;
      }
      case od::json_type::string: {
        std::string_view s;
        KUBELET_TRY(doc.get_string().get(s));
        break;
      }
      case od::json_type::number: {
        od::number n;
        KUBELET_TRY(doc.get_number().get(n));
        break;
      }
      case od::json_type::boolean: {
        bool b = false;
        KUBELET_TRY(doc.get_bool().get(b));
        break;
      }
      case od::json_type::null: {
        bool null = false;
        KUBELET_TRY(doc.is_null().get(null));
        if (!null) return simdjson::N_ATOM_ERROR;
        break;
      }
    }
    return AtEnd(doc);
  }

  // An object of the top decoded by f(value, depth) when it is one, else
  // checked; read tells which.
  template <class F>
  error_code Record(std::string_view value, size_t depth, bool& read, F&& f) {
    od::document doc;
    KUBELET_TRY(Open(value, doc));
    od::json_type t;
    KUBELET_TRY(doc.type().get(t));
    // Another type is no error: it is checked, read stays false, and the caller treats the record
    // as not given.
    if (t != od::json_type::object) return CheckDocument(doc, depth);
    od::value v;
    KUBELET_TRY(doc.get_value().get(v));
    KUBELET_TRY(f(v, depth));
    // Set only after f has succeeded, so a record that broke off halfway is not reported as read.
    read = true;
    return AtEnd(doc);
  }

  // An escaped key of the root object (its bytes, quotes included)
  // unescaped; the text is the parser's.
  error_code Unescape(std::string_view raw, std::string_view& text) {
    od::document doc;
    KUBELET_TRY(Open(raw, doc));
    KUBELET_TRY(doc.get_string().get(text));
    return AtEnd(doc);
  }

  error_code Pods(Top& top, const std::function<void(const PodStats&)>& on_pod) {
    // At the array's '['.
    (void)top.Eat('[');
    top.SkipSpace();
    // The empty array is handled before the loop, because the loop expects a value in front of
    // each comma or bracket.
    if (top.Eat(']')) return SUCCESS;
    for (;;) {
      std::string_view value;
      top.SkipSpace();
      KUBELET_TRY(top.Value(value));
      bool read = false;
      // Depth 3: the root object is 1, the pods array 2 and each pod 3. A pod that is not an
      // object is checked and skipped.
      KUBELET_TRY(Record(value, 3, read, [&](od::value& v, size_t depth) { return PodOf(v, depth, pod); }));
      // The record is overwritten by the next pod, so the callback must copy whatever it wants to
      // keep before it returns.
      if (read) on_pod(pod);
      top.SkipSpace();
      if (top.Eat(']')) return SUCCESS;
      if (!top.Eat(',')) return top.AtEnd() ? simdjson::INCOMPLETE_ARRAY_OR_OBJECT : simdjson::TAPE_ERROR;
    }
  }

  error_code Walk(std::string_view body, const std::function<void(const NodeStats&)>& on_node,
                  const std::function<void(const PodStats&)>& on_pod) {
    Top top(body);
    top.SkipSpace();
    if (top.AtEnd()) return simdjson::EMPTY;
    if (top.Peek() != '{') {
      // Not an object: refused for what it is, or for its type.
      KUBELET_TRY(CheckValue(body, 1));
      return simdjson::INCORRECT_TYPE;
    }
    (void)top.Eat('{');
    bool have_node = false, have_pods = false, node_sent = false;
    std::string key;
    top.SkipSpace();
    // An empty object is accepted here, as MemberKey would refuse the closing brace.
    if (!top.Eat('}')) {
      for (;;) {
        std::string_view value;
        KUBELET_TRY(
            top.MemberKey(key, [this](std::string_view raw, std::string_view& text) { return Unescape(raw, text); }));
        if (key == "node" && !have_node) {
          // Set before the value is looked at, so the first "node" decides: if it is null, a later
          // "node" object is only checked, and the empty node at the end is sent instead.
          have_node = true;
          KUBELET_TRY(top.Value(value));
          bool read = false;
          KUBELET_TRY(Record(value, 2, read, [&](od::value& v, size_t depth) { return NodeOf(v, depth, node); }));
          if (read) {
            on_node(node);
            node_sent = true;
          }
        } else if (key == "pods" && !have_pods && top.Peek() == '[') {
          // The array is not cut out as one value but walked in place by Pods, which leaves the
          // position just after its closing bracket.
          have_pods = true;
          KUBELET_TRY(Pods(top, on_pod));
        } else {
          // A first "pods" that is not an array uses up the key, so a later array under the same
          // name is checked but gives no pods.
          have_pods = have_pods || key == "pods";
          KUBELET_TRY(top.Value(value));
          KUBELET_TRY(CheckValue(value, 2));
        }
        top.SkipSpace();
        if (top.Eat('}')) break;
        if (!top.Eat(',')) return top.AtEnd() ? simdjson::INCOMPLETE_ARRAY_OR_OBJECT : simdjson::TAPE_ERROR;
      }
    }
    top.SkipSpace();
    if (!top.AtEnd()) return simdjson::TRAILING_CONTENT;
    // A body that decodes without error thus gives one on_node call. The real node is sent where
    // it stands in the body, possibly after the pods; this empty one comes last.
    if (!node_sent) on_node(NodeStats{});
    return SUCCESS;
  }
};

SummaryDecoder::SummaryDecoder() : impl_(std::make_unique<Impl>()) {}
SummaryDecoder::~SummaryDecoder() = default;

Result<Summary> SummaryDecoder::Decode(std::string_view body) {
  Summary s;
  // On an error the partly filled summary is dropped and only the error is returned.
  if (Error err = DecodeInto(body, s)) return err;
  return s;
}

namespace {

// Replaces a view into the parser with one into the store. It has to run inside the callback,
// while the parser still holds the text.
void KeepTexts(TextStore& t, ContainerStats& c) { c.name = t.Keep(c.name); }

void KeepTexts(TextStore& t, std::optional<NetworkStats>& n) {
  if (!n) return;
  n->default_interface.name = t.Keep(n->default_interface.name);
  for (InterfaceStats& i : n->interfaces) i.name = t.Keep(i.name);
}

}  // namespace

Error SummaryDecoder::DecodeInto(std::string_view body, Summary& out) {
  // The texts of the last decode go first, so views taken from out earlier are invalid from here
  // on.
  out.texts.Clear();
  size_t count = 0;
  Error err = DecodeEach(
      body,
      [&](const NodeStats& n) {
        // The copy still holds views into the parser; the lines after it replace each of them with
        // a copy in out.texts. A text field added to these records needs its own Keep here.
        out.node = n;
        TextStore& t = out.texts;
        out.node.node_name = t.Keep(n.node_name);
        for (ContainerStats& c : out.node.system_containers) KeepTexts(t, c);
        KeepTexts(t, out.node.network);
      },
      [&](const PodStats& p) {
        // Pods already in out are assigned over, and new ones are added only beyond them, so a
        // Summary used again can reuse their storage.
        if (count == out.pods.size()) out.pods.emplace_back();
        PodStats& q = out.pods[count++];
        q = p;
        TextStore& t = out.texts;
        q.pod_ref = {.name = t.Keep(p.pod_ref.name), .ns = t.Keep(p.pod_ref.ns), .uid = t.Keep(p.pod_ref.uid)};
        for (ContainerStats& c : q.containers) KeepTexts(t, c);
        for (VolumeStats& v : q.volume) v.name = t.Keep(v.name);
        KeepTexts(t, q.network);
      });
  // Removes pods left from a larger summary. After an error, out keeps the pods that were decoded
  // before it.
  out.pods.resize(count);
  return err;
}

Error SummaryDecoder::DecodeEach(std::string_view body, const std::function<void(const NodeStats&)>& on_node,
                                 const std::function<void(const PodStats&)>& on_pod) {
  const error_code code = impl_->Walk(body, on_node, on_pod);
  // Buffers grown for one value far larger than a pod are not kept.
  if (quarnel::KeptRoom(*impl_) > kKeptCapacity) *impl_ = Impl();
  if (code) return JsonError("summary", code);
  return {};
}

namespace {

// The pod list's top split by hand as a summary's is: each member of its
// root object and each element of its items parsed into a tree of its own
// (the parser's buffers so grow to the largest pod, not to the body), and
// of each pod only the fields asked for kept.
class PodListDecoder {
 public:
  explicit PodListDecoder(const PodListFields& fields) : fields_(fields) {}

  error_code Walk(std::string_view body, PodList& list) {
    Top top(body);
    top.SkipSpace();
    if (top.AtEnd()) return simdjson::EMPTY;
    // Refused by its first character alone; unlike the summary's walk, the rest is not parsed to
    // look for another error.
    if (top.Peek() != '{') return simdjson::INCORRECT_TYPE;
    (void)top.Eat('{');
    bool have_items = false;
    std::string key;
    top.SkipSpace();
    if (!top.Eat('}')) {
      for (;;) {
        std::string_view value;
        KUBELET_TRY(
            top.MemberKey(key, [this](std::string_view raw, std::string_view& text) { return Unescape(raw, text); }));
        // The first "items" decides, as a tree's lookup would.
        if (key == "items" && !have_items && top.Peek() == '[') {
          have_items = true;
          KUBELET_TRY(Items(top, list));
        } else {
          // An "items" that is not an array still counts as the first one, and the list then stays
          // empty without an error. Every other member is parsed only so that invalid JSON is
          // refused.
          have_items = have_items || key == "items";
          dom::element e;
          KUBELET_TRY(top.Value(value));
          KUBELET_TRY(Parse(value, 2, e));
        }
        top.SkipSpace();
        if (top.Eat('}')) break;
        if (!top.Eat(',')) return top.AtEnd() ? simdjson::INCOMPLETE_ARRAY_OR_OBJECT : simdjson::TAPE_ERROR;
      }
    }
    top.SkipSpace();
    return top.AtEnd() ? SUCCESS : simdjson::TRAILING_CONTENT;
  }

 private:
  // One value parsed on its own; depth: its depth in the body, so that
  // nesting is limited as for the body whole.
  error_code Parse(std::string_view value, size_t depth, dom::element& out) {
    // The value is parsed alone but lies `depth` levels down, so it gets what remains of the
    // limit: 65 - 3 = 62 levels for an item and 65 - 2 = 63 for a member of the root.
    const size_t max_depth = kMaxDepth + 1 - depth;
    if (parser_.capacity() < value.size() || parser_.max_depth() != max_depth) {
      // Also runs when only the depth limit changes, as between a root member and an item. Taking
      // the larger size keeps the capacity from shrinking then.
      KUBELET_TRY(parser_.allocate(std::max(value.size(), parser_.capacity()), max_depth));
    }
    buf_.assign(value);
    buf_.resize(value.size() + simdjson::SIMDJSON_PADDING, ' ');
    // The false tells the parser not to make its own padded copy, as buf_ already has the room.
    // The tree belongs to parser_ and is replaced by the next Parse, so an item must be taken over
    // before the next one is read.
    return parser_.parse(buf_.data(), value.size(), false).get(out);
  }

  // As the summary decoder's.
  error_code Unescape(std::string_view raw, std::string_view& text) {
    dom::element e;
    KUBELET_TRY(Parse(raw, 2, e));
    return e.get_string().get(text);
  }

  error_code Items(Top& top, PodList& list) {
    (void)top.Eat('[');
    top.SkipSpace();
    if (top.Eat(']')) return SUCCESS;
    for (;;) {
      std::string_view value;
      top.SkipSpace();
      KUBELET_TRY(top.Value(value));
      dom::element e;
      KUBELET_TRY(Parse(value, 3, e));
      dom::object o;
      // An item that is not an object has been parsed, and so checked, but adds no pod to the
      // list.
      if (e.get_object().get(o) == simdjson::SUCCESS) Item(o, list.items.emplace_back());
      top.SkipSpace();
      if (top.Eat(']')) return SUCCESS;
      if (!top.Eat(',')) return top.AtEnd() ? simdjson::INCOMPLETE_ARRAY_OR_OBJECT : simdjson::TAPE_ERROR;
    }
  }

  // Takes what fields_ asks for from one pod's tree. Missing sections are no error; they leave the
  // pod's fields as they were when it was created.
  void Item(const dom::object& o, Pod& pod) const {
    dom::object meta, spec, status;
    if (Obj(o, "metadata", meta)) pod.uid = Str(meta, "uid");
    if (Obj(o, "spec", spec)) {
      dom::array cs;
      if (fields_.resources && Arr(spec, "containers", cs)) {
        for (dom::element ce : cs) {
          dom::object c;
          // Skips elements that are not objects, so the containers kept may be fewer than the
          // array's elements.
          if (ce.get_object().get(c) != simdjson::SUCCESS) continue;
          ContainerSpec& cs_out = pod.containers.emplace_back();
          cs_out.name = Str(c, "name");
          dom::object res;
          if (Obj(c, "resources", res)) {
            // Tells a container with an empty resources object from one with none, which the four
            // quantities, empty in both cases, cannot.
            cs_out.has_resources = true;
            cs_out.cpu_request = QuantityAt(res, "requests", "cpu");
            cs_out.cpu_limit = QuantityAt(res, "limits", "cpu");
            cs_out.memory_request = QuantityAt(res, "requests", "memory");
            cs_out.memory_limit = QuantityAt(res, "limits", "memory");
          }
        }
      }
      dom::array vs;
      if (fields_.volumes && Arr(spec, "volumes", vs)) {
        for (dom::element ve : vs) {
          dom::object v;
          if (ve.get_object().get(v) != simdjson::SUCCESS) continue;
          pod.volumes.push_back({.name = std::string(Str(v, "name")), .source = Source(v)});
        }
      }
    }
    if (fields_.container_ids && Obj(o, "status", status)) {
      Statuses(status, "containerStatuses", pod.container_statuses);
      Statuses(status, "initContainerStatuses", pod.init_container_statuses);
    }
  }

  PodListFields fields_;
  dom::parser parser_;
  std::string buf_;  // the value parsed, with the parser's padding
};

}  // namespace

Result<PodList> DecodePodList(std::string_view body, const PodListFields& fields) {
  PodList list;
  PodListDecoder d(fields);
  // The pods read before the error are dropped with the list.
  if (error_code code = d.Walk(body, list)) return JsonError("pod list", code);
  // The list grew without its length being known, so this asks for the spare capacity back before
  // it is handed out.
  list.items.shrink_to_fit();
  return list;
}

#undef KUBELET_TRY

}  // namespace quarnel::kubeletstatsreceiver::kubelet
