// MergeTo: moves one batch's resource entries into another and rewrites
// their dictionary positions for the destination's dictionary.
//
// The merge runs in two phases so that a failure leaves both batches as they
// were. The first phase walks the source in the documented order, checks
// every position against the source's tables and finds or adds each named
// entry in the destination, remembering source position -> destination
// position per table; the source is only read. Entries are compared in their
// translated form, built in a scratch record from the positions already
// known. The second phase, which cannot fail, writes the remembered
// positions into the source's tables and records and moves the resource
// entries. A failure in the first phase truncates the destination's tables
// back to their former lengths.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tdata/tprofile/internal.h"
#include "tdata/tprofile/profiles.h"

namespace quarnel::tprofile {

namespace {

using tdata::PtrList;

constexpr int32_t kUnset = -1;

// Destination positions grouped by hash; each group lists its positions in
// the order they were entered (table order, then appended ones), so the
// first equal entry found is the one at the lowest position. An open-
// addressing table of (hash, first, last) with a per-position link: entering
// a position allocates nothing but amortised slots.
class HashIndex {
 public:
  void Reserve(size_t n) {
    size_t cap = 16;
    while (cap < 2 * n) cap *= 2;
    slots_.assign(cap, Slot{});
    next_.reserve(n);
  }
  template <class Eq>
  int32_t Find(uint64_t h, Eq&& eq) const {
    const Slot* s = Lookup(h);
    if (s == nullptr) return kUnset;
    for (int32_t p = s->first; p != kUnset; p = next_[p]) {
      if (eq(p)) return p;
    }
    return kUnset;
  }
  // Positions are entered in increasing order, each once: 0, 1, 2, ...
  void Add(uint64_t h, int32_t pos) {
    next_.push_back(kUnset);
    if (2 * (used_ + 1) > slots_.size()) Grow();
    Slot& s = Probe(slots_, h);
    if (s.first == kUnset) {
      s = Slot{h, pos, pos};
      ++used_;
    } else {
      next_[s.last] = pos;
      s.last = pos;
    }
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    int32_t first = kUnset;
    int32_t last = kUnset;
  };
  static Slot& Probe(std::vector<Slot>& slots, uint64_t h) {
    const size_t mask = slots.size() - 1;
    for (size_t i = Spread(h) & mask;; i = (i + 1) & mask) {
      if (slots[i].first == kUnset || slots[i].hash == h) return slots[i];
    }
  }
  const Slot* Lookup(uint64_t h) const {
    if (slots_.empty()) return nullptr;
    const size_t mask = slots_.size() - 1;
    for (size_t i = Spread(h) & mask;; i = (i + 1) & mask) {
      if (slots_[i].first == kUnset) return nullptr;
      if (slots_[i].hash == h) return &slots_[i];
    }
  }
  // FNV-1a's low bits are weak for small inputs; fold the high bits in.
  static size_t Spread(uint64_t h) { return static_cast<size_t>(h ^ (h >> 29) ^ (h >> 47)); }
  void Grow() {
    std::vector<Slot> bigger(slots_.empty() ? 16 : 2 * slots_.size());
    for (const Slot& s : slots_) {
      if (s.first != kUnset) Probe(bigger, s.hash) = s;
    }
    slots_.swap(bigger);
  }

  std::vector<Slot> slots_;
  std::vector<int32_t> next_;  // by position: the next position with the same hash
  size_t used_ = 0;
};

uint64_t TextKey(std::string_view s) { return std::hash<std::string_view>{}(s); }

template <class R>
void Truncate(PtrList<R>& list, size_t n, tdata::Arena* a) {
  for (size_t i = n; i < list.size(); ++i) {
    tdata::RecordOps<R>::ReleaseBlocks(list[i].get(), a);
    list[i].Release(a);
  }
  if (list.size() > n) list.resize(n);
}

class Merger {
 public:
  Merger(tdata::ProfilesDictionary& src, tdata::ProfilesDictionary& dst, tdata::State* dst_state, int64_t limit)
      : s_(src),
        d_(dst),
        dst_state_(dst_state),
        limit_(limit),
        str_map_(src.StringTable.size(), kUnset),
        func_map_(src.FunctionTable.size(), kUnset),
        mapping_map_(src.MappingTable.size(), kUnset),
        loc_map_(src.LocationTable.size(), kUnset),
        stack_map_(src.StackTable.size(), kUnset),
        attr_map_(src.AttributeTable.size(), kUnset),
        link_map_(src.LinkTable.size(), kUnset),
        lens_{d_.StringTable.size(), d_.FunctionTable.size(),  d_.MappingTable.size(), d_.LocationTable.size(),
              d_.StackTable.size(),  d_.AttributeTable.size(), d_.LinkTable.size()} {
    strings_.Reserve(d_.StringTable.size());
    for (size_t i = 0; i < d_.StringTable.size(); ++i)
      strings_.Add(TextKey(d_.StringTable[i]), static_cast<int32_t>(i));
    Index(funcs_, d_.FunctionTable, internal::HashFunction);
    Index(mappings_, d_.MappingTable, internal::HashMapping);
    Index(locs_, d_.LocationTable, internal::HashLocation);
    Index(stacks_, d_.StackTable, internal::HashStack);
    Index(attrs_, d_.AttributeTable, internal::HashAttribute);
    Index(links_, d_.LinkTable, internal::HashLink);
  }

  // Phase one: checks and resolves every reference; reads the source only.
  Error Resolve(const tdata::ExportProfilesServiceRequest& req) {
    for (size_t i = 0; i < s_.AttributeTable.size(); ++i) {
      if (Error e = ResolveAttribute(*s_.AttributeTable[i])) return Errorf("couldn't switch attribute {}: {}", i, e);
    }
    for (size_t i = 0; i < s_.FunctionTable.size(); ++i) {
      if (Error e = ResolveFunction(*s_.FunctionTable[i])) return Errorf("couldn't switch function {}: {}", i, e);
    }
    for (size_t i = 0; i < s_.MappingTable.size(); ++i) {
      if (Error e = ResolveMapping(*s_.MappingTable[i])) return Errorf("couldn't switch mapping {}: {}", i, e);
    }
    for (size_t i = 0; i < s_.LocationTable.size(); ++i) {
      if (Error e = ResolveLocation(*s_.LocationTable[i])) return Errorf("couldn't switch location {}: {}", i, e);
    }
    for (size_t i = 0; i < s_.StackTable.size(); ++i) {
      if (Error e = ResolveStack(*s_.StackTable[i])) return Errorf("couldn't switch stack {}: {}", i, e);
    }
    for (size_t i = 0; i < req.ResourceProfiles.size(); ++i) {
      if (Error e = ResolveResource(*req.ResourceProfiles[i])) {
        return Errorf("error switching dictionary for resource profile {}: {}", i, e);
      }
    }
    return {};
  }

  // Phase two: writes the destination positions into the source.
  void Apply(tdata::ExportProfilesServiceRequest& req) {
    for (auto& a : s_.AttributeTable) ApplyAttribute(*a);
    for (auto& f : s_.FunctionTable) ApplyFunction(*f);
    for (auto& m : s_.MappingTable) ApplyMapping(*m);
    for (auto& l : s_.LocationTable) ApplyLocation(*l);
    for (auto& st : s_.StackTable) ApplyStack(*st);
    for (auto& rp : req.ResourceProfiles) {
      for (auto& sp : rp->ScopeProfiles) {
        for (auto& p : sp->Profiles) ApplyProfile(*p);
      }
    }
  }

  // Drops what phase one appended to the destination's tables.
  void Rollback() {
    for (size_t i = lens_[0]; i < d_.StringTable.size(); ++i) d_.StringTable[i].Release(&dst_state_->GetArena());
    d_.StringTable.resize(lens_[0]);
    Truncate(d_.FunctionTable, lens_[1], &dst_state_->GetArena());
    Truncate(d_.MappingTable, lens_[2], &dst_state_->GetArena());
    Truncate(d_.LocationTable, lens_[3], &dst_state_->GetArena());
    Truncate(d_.StackTable, lens_[4], &dst_state_->GetArena());
    Truncate(d_.AttributeTable, lens_[5], &dst_state_->GetArena());
    Truncate(d_.LinkTable, lens_[6], &dst_state_->GetArena());
  }

 private:
  template <class R, class H>
  static void Index(HashIndex& idx, const PtrList<R>& table, H hash) {
    idx.Reserve(table.size());
    for (size_t i = 0; i < table.size(); ++i) idx.Add(hash(*table[i]), static_cast<int32_t>(i));
  }

  // The find-or-add step is a template argument so that the cached path
  // inlines into the walks.
  using Find = Error (Merger::*)(int32_t, int32_t*);

  // A single-valued reference: 0 and below mean no entry and stay.
  template <Find find>
  Error Single(int32_t v, size_t n, const char* what) {
    if (v <= 0) return {};
    if (static_cast<size_t>(v) >= n) return Errorf("invalid {} index {}", what, v);
    int32_t out;
    if (Error e = (this->*find)(v, &out)) return Errorf("couldn't set {}: {}", what, e);
    return {};
  }

  // A list of references: every element names an entry, 0 included.
  template <Find find>
  Error List(const tdata::ArenaVector<int32_t>& l, size_t n, const char* what) {
    for (size_t k = 0; k < l.size(); ++k) {
      const int32_t v = l[k];
      if (v < 0 || static_cast<size_t>(v) >= n) return Errorf("invalid {} index {}", what, v);
      int32_t out;
      if (Error e = (this->*find)(v, &out)) return Errorf("couldn't set {} {}: {}", what, k, e);
    }
    return {};
  }

  Error ResolveAttribute(const tdata::KeyValueAndUnit& a) {
    if (Error e = Single<&Merger::SetString>(a.KeyStrindex, s_.StringTable.size(), "key")) return e;
    return Single<&Merger::SetString>(a.UnitStrindex, s_.StringTable.size(), "unit");
  }
  Error ResolveFunction(const tdata::Function& f) {
    const size_t n = s_.StringTable.size();
    if (Error e = Single<&Merger::SetString>(f.NameStrindex, n, "name")) return e;
    if (Error e = Single<&Merger::SetString>(f.SystemNameStrindex, n, "system name")) return e;
    return Single<&Merger::SetString>(f.FilenameStrindex, n, "filename");
  }
  Error ResolveMapping(const tdata::Mapping& m) {
    if (Error e = Single<&Merger::SetString>(m.FilenameStrindex, s_.StringTable.size(), "filename")) return e;
    return List<&Merger::SetAttribute>(m.AttributeIndices, s_.AttributeTable.size(), "attribute");
  }
  Error ResolveLocation(const tdata::Location& l) {
    if (Error e = Single<&Merger::SetMapping>(l.MappingIndex, s_.MappingTable.size(), "mapping")) return e;
    if (Error e = List<&Merger::SetAttribute>(l.AttributeIndices, s_.AttributeTable.size(), "attribute")) return e;
    for (size_t k = 0; k < l.Lines.size(); ++k) {
      if (Error e = Single<&Merger::SetFunction>(l.Lines[k]->FunctionIndex, s_.FunctionTable.size(), "function")) {
        return Errorf("couldn't switch dictionary for line {}: {}", k, e);
      }
    }
    return {};
  }
  Error ResolveStack(const tdata::Stack& st) {
    return List<&Merger::SetLocation>(st.LocationIndices, s_.LocationTable.size(), "location");
  }
  Error ResolveSample(const tdata::Sample& s) {
    if (Error e = List<&Merger::SetAttribute>(s.AttributeIndices, s_.AttributeTable.size(), "attribute")) return e;
    if (Error e = Single<&Merger::SetLink>(s.LinkIndex, s_.LinkTable.size(), "link")) return e;
    return Single<&Merger::SetStack>(s.StackIndex, s_.StackTable.size(), "stack");
  }
  Error ResolveValueType(const tdata::ValueType& vt) {
    if (Error e = Single<&Merger::SetString>(vt.TypeStrindex, s_.StringTable.size(), "type")) return e;
    return Single<&Merger::SetString>(vt.UnitStrindex, s_.StringTable.size(), "unit");
  }
  Error ResolveProfile(const tdata::Profile& p) {
    if (Error e = List<&Merger::SetAttribute>(p.AttributeIndices, s_.AttributeTable.size(), "attribute")) return e;
    for (size_t k = 0; k < p.Samples.size(); ++k) {
      if (Error e = ResolveSample(*p.Samples[k])) return Errorf("error switching dictionary for sample {}: {}", k, e);
    }
    if (Error e = ResolveValueType(p.PeriodType)) return Errorf("error switching dictionary for period type: {}", e);
    if (Error e = ResolveValueType(p.SampleType)) return Errorf("error switching dictionary for sample type: {}", e);
    return {};
  }
  Error ResolveResource(const tdata::ResourceProfiles& rp) {
    for (size_t j = 0; j < rp.ScopeProfiles.size(); ++j) {
      const auto& profiles = rp.ScopeProfiles[j]->Profiles;
      for (size_t k = 0; k < profiles.size(); ++k) {
        if (Error e = ResolveProfile(*profiles[k])) {
          return Errorf("error switching dictionary for scope profile {}: {}", j,
                        Errorf("error switching dictionary for profile {}: {}", k, e));
        }
      }
    }
    return {};
  }

  // Translations, valid once the reference was resolved.
  int32_t S(int32_t v) const { return v > 0 ? str_map_[v] : v; }
  static int32_t One(const std::vector<int32_t>& map, int32_t v) { return v > 0 ? map[v] : v; }
  static void Each(const std::vector<int32_t>& map, tdata::ArenaVector<int32_t>& l) {
    for (int32_t& v : l) v = map[v];
  }

  void ApplyAttribute(tdata::KeyValueAndUnit& a) const {
    a.KeyStrindex = S(a.KeyStrindex);
    a.UnitStrindex = S(a.UnitStrindex);
  }
  void ApplyFunction(tdata::Function& f) const {
    f.NameStrindex = S(f.NameStrindex);
    f.SystemNameStrindex = S(f.SystemNameStrindex);
    f.FilenameStrindex = S(f.FilenameStrindex);
  }
  void ApplyMapping(tdata::Mapping& m) const {
    m.FilenameStrindex = S(m.FilenameStrindex);
    Each(attr_map_, m.AttributeIndices);
  }
  void ApplyLocation(tdata::Location& l) const {
    l.MappingIndex = One(mapping_map_, l.MappingIndex);
    Each(attr_map_, l.AttributeIndices);
    for (auto& line : l.Lines) line->FunctionIndex = One(func_map_, line->FunctionIndex);
  }
  void ApplyStack(tdata::Stack& st) const { Each(loc_map_, st.LocationIndices); }
  void ApplyProfile(tdata::Profile& p) const {
    Each(attr_map_, p.AttributeIndices);
    for (auto& s : p.Samples) {
      Each(attr_map_, s->AttributeIndices);
      s->LinkIndex = One(link_map_, s->LinkIndex);
      s->StackIndex = One(stack_map_, s->StackIndex);
    }
    for (tdata::ValueType* vt : {&p.PeriodType, &p.SampleType}) {
      vt->TypeStrindex = S(vt->TypeStrindex);
      vt->UnitStrindex = S(vt->UnitStrindex);
    }
  }

  bool Full(size_t len) const { return static_cast<int64_t>(len) >= limit_; }

  // Find or add: the destination position of source entry i, whose own
  // references are resolved already.
  Error SetString(int32_t i, int32_t* out) {
    if ((*out = str_map_[i]) != kUnset) [[likely]]
      return {};
    return AddString(i, out);
  }
  Error AddString(int32_t i, int32_t* out) {
    const std::string_view text = s_.StringTable[i];
    const uint64_t h = TextKey(text);
    // Of equal texts the first position is listed first.
    int32_t p = strings_.Find(h, [&](int32_t pos) { return d_.StringTable[pos] == text; });
    if (p == kUnset) {
      if (Full(d_.StringTable.size())) return Error::New("too many entries in StringTable");
      dst_state_->AssertMutable();
      d_.StringTable.emplace_back(&dst_state_->GetArena()).Assign(text, &dst_state_->GetArena());
      p = static_cast<int32_t>(d_.StringTable.size() - 1);
      strings_.Add(h, p);
    }
    *out = str_map_[i] = p;
    return {};
  }

  // The common half of the record tables: look the translated scratch
  // record up under its hash, else move it into a new destination entry.
  template <class R, class Eq>
  Error FindOrAdd(R& scratch, uint64_t h, HashIndex& idx, PtrList<R>& table, Eq eq, const char* full, int32_t* out) {
    int32_t p = idx.Find(h, [&](int32_t pos) { return eq(*table[pos], scratch); });
    if (p == kUnset) {
      if (Full(table.size())) return Error::New(full);
      dst_state_->AssertMutable();
      tdata::Arena* a = &dst_state_->GetArena();
      auto rec = tdata::Box<R>::Make(a);
      // A copy into the destination's arena: the scratch record keeps its
      // heap blocks for the next look-up.
      tdata::RecordOps<R>::Copy(rec.get(), &scratch, a);
      table.push_back(std::move(rec), a);
      p = static_cast<int32_t>(table.size() - 1);
      idx.Add(h, p);
    }
    *out = p;
    return {};
  }

  Error SetFunction(int32_t i, int32_t* out) {
    if ((*out = func_map_[i]) != kUnset) [[likely]]
      return {};
    return AddFunction(i, out);
  }
  Error AddFunction(int32_t i, int32_t* out) {
    tdata::CopyFunction(&func_scratch_, s_.FunctionTable[i].get());
    ApplyFunction(func_scratch_);
    Error e = FindOrAdd(func_scratch_, internal::HashFunction(func_scratch_), funcs_, d_.FunctionTable,
                        internal::FunctionsEqual, "too many entries in FunctionTable", out);
    if (!e) func_map_[i] = *out;
    return e;
  }
  Error SetMapping(int32_t i, int32_t* out) {
    if ((*out = mapping_map_[i]) != kUnset) [[likely]]
      return {};
    return AddMapping(i, out);
  }
  Error AddMapping(int32_t i, int32_t* out) {
    tdata::CopyMapping(&mapping_scratch_, s_.MappingTable[i].get());
    ApplyMapping(mapping_scratch_);
    Error e = FindOrAdd(mapping_scratch_, internal::HashMapping(mapping_scratch_), mappings_, d_.MappingTable,
                        internal::MappingsEqual, "too many entries in MappingTable", out);
    if (!e) mapping_map_[i] = *out;
    return e;
  }
  Error SetLocation(int32_t i, int32_t* out) {
    if ((*out = loc_map_[i]) != kUnset) [[likely]]
      return {};
    return AddLocation(i, out);
  }
  Error AddLocation(int32_t i, int32_t* out) {
    tdata::CopyLocation(&loc_scratch_, s_.LocationTable[i].get());
    ApplyLocation(loc_scratch_);
    Error e = FindOrAdd(loc_scratch_, internal::HashLocation(loc_scratch_), locs_, d_.LocationTable,
                        internal::LocationsEqual, "too many entries in LocationTable", out);
    if (!e) loc_map_[i] = *out;
    return e;
  }
  Error SetStack(int32_t i, int32_t* out) {
    if ((*out = stack_map_[i]) != kUnset) [[likely]]
      return {};
    return AddStack(i, out);
  }
  Error AddStack(int32_t i, int32_t* out) {
    tdata::CopyStack(&stack_scratch_, s_.StackTable[i].get());
    ApplyStack(stack_scratch_);
    Error e = FindOrAdd(stack_scratch_, internal::HashStack(stack_scratch_), stacks_, d_.StackTable,
                        internal::StacksEqual, "too many entries in StackTable", out);
    if (!e) stack_map_[i] = *out;
    return e;
  }
  Error SetAttribute(int32_t i, int32_t* out) {
    if ((*out = attr_map_[i]) != kUnset) [[likely]]
      return {};
    return AddAttribute(i, out);
  }
  Error AddAttribute(int32_t i, int32_t* out) {
    tdata::CopyKeyValueAndUnit(&attr_scratch_, s_.AttributeTable[i].get());
    ApplyAttribute(attr_scratch_);
    Error e = FindOrAdd(attr_scratch_, internal::HashAttribute(attr_scratch_), attrs_, d_.AttributeTable,
                        internal::AttributesEqual, "too many entries in AttributeTable", out);
    if (!e) attr_map_[i] = *out;
    return e;
  }
  Error SetLink(int32_t i, int32_t* out) {
    if ((*out = link_map_[i]) != kUnset) [[likely]]
      return {};
    return AddLink(i, out);
  }
  Error AddLink(int32_t i, int32_t* out) {
    tdata::CopyLink(&link_scratch_, s_.LinkTable[i].get());
    Error e = FindOrAdd(link_scratch_, internal::HashLink(link_scratch_), links_, d_.LinkTable, internal::LinksEqual,
                        "too many entries in LinkTable", out);
    if (!e) link_map_[i] = *out;
    return e;
  }

  tdata::ProfilesDictionary& s_;
  tdata::ProfilesDictionary& d_;
  tdata::State* dst_state_;
  int64_t limit_;

  // The destination's entries.
  HashIndex strings_, funcs_, mappings_, locs_, stacks_, attrs_, links_;

  // Source position -> destination position, kUnset until resolved.
  std::vector<int32_t> str_map_, func_map_, mapping_map_, loc_map_, stack_map_, attr_map_, link_map_;

  // Translated copies of one source entry, reused between look-ups.
  tdata::Function func_scratch_;
  tdata::Mapping mapping_scratch_;
  tdata::Location loc_scratch_;
  tdata::Stack stack_scratch_;
  tdata::KeyValueAndUnit attr_scratch_;
  tdata::Link link_scratch_;

  // The destination's table lengths before the merge, for Rollback.
  size_t lens_[7];
};

}  // namespace

namespace internal {

Error MergeWithLimit(const Profiles& src, const Profiles& dest, int64_t limit) {
  src.GetState()->AssertMutable();
  dest.GetState()->AssertMutable();
  if (src.GetOrig() == dest.GetOrig()) return {};
  tdata::ExportProfilesServiceRequest& req = *src.GetOrig();
  Merger m(req.Dictionary, dest.GetOrig()->Dictionary, dest.GetState(), limit);
  if (Error e = m.Resolve(req)) {
    m.Rollback();
    return e;
  }
  m.Apply(req);
  src.ResourceProfiles().MoveAndAppendTo(dest.ResourceProfiles());
  src.MarkReadOnly();
  return {};
}

}  // namespace internal

Error Profiles::MergeTo(const Profiles& dest) const {
  return internal::MergeWithLimit(*this, dest, internal::kMaxTableLen);
}

}  // namespace quarnel::tprofile
