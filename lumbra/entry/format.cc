/*
 * Writes a value as readable text by appending to one string that is passed down through the
 * recursion. FormatValue starts with an empty string and Append switches on the value's kind,
 * calling itself for the members of lists and maps. The result is for reading and cannot be parsed
 * back: text is not quoted, so the string "1" and the number 1 look the same.
 */
#include "lumbra/entry/format.h"

#include <algorithm>

#include <fmt/format.h>

#include "lumbra/entry/timefmt.h"

namespace quarnel::entry {

namespace {

// Declared ahead because AppendSortedMap calls it for each member, while Append in turn calls
// AppendSortedMap.
void Append(std::string& out, const Value& v);

// The separator goes before every element but the first, so an empty sequence gives "[]" and three
// numbers give "[1 2 3]".
template <typename Seq, typename F>
void AppendList(std::string& out, const Seq& seq, F&& each) {
  out += '[';
  bool first = true;
  for (const auto& x : seq) {
    if (!first) out += ' ';
    first = false;
    each(x);
  }
  out += ']';
}

// Members sorted by their key's text form.
template <typename Pairs>
void AppendSortedMap(std::string& out, Pairs pairs) {
  // Sorts the caller's list of keys and value pointers, so the map being printed keeps its own
  // order.
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out += "map[";
  bool first = true;
  for (const auto& [k, v] : pairs) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    Append(out, *v);
  }
  out += ']';
}

void Append(std::string& out, const Value& v) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::Null: out += "<nil>"; return;
    case K::String: out += *v.AsString(); return;
    case K::Bool: out += *v.If<bool>() ? "true" : "false"; return;
    case K::Int: fmt::format_to(std::back_inserter(out), "{}", *v.If<int64_t>()); return;
    case K::Int8: fmt::format_to(std::back_inserter(out), "{}", v.If<Int8>()->v); return;
    case K::Int16: fmt::format_to(std::back_inserter(out), "{}", v.If<Int16>()->v); return;
    case K::Int32: fmt::format_to(std::back_inserter(out), "{}", v.If<Int32>()->v); return;
    case K::Int64: fmt::format_to(std::back_inserter(out), "{}", v.If<Int64>()->v); return;
    case K::Uint: fmt::format_to(std::back_inserter(out), "{}", v.If<Uint>()->v); return;
    case K::Uint8: fmt::format_to(std::back_inserter(out), "{}", v.If<Uint8>()->v); return;
    case K::Uint16: fmt::format_to(std::back_inserter(out), "{}", v.If<Uint16>()->v); return;
    case K::Uint32: fmt::format_to(std::back_inserter(out), "{}", v.If<Uint32>()->v); return;
    case K::Uint64: fmt::format_to(std::back_inserter(out), "{}", v.If<Uint64>()->v); return;
    case K::Float32: fmt::format_to(std::back_inserter(out), "{}", v.If<Float32>()->v); return;
    case K::Float64: fmt::format_to(std::back_inserter(out), "{}", *v.If<double>()); return;
    case K::Bytes:
      // The cast makes fmt print a number from 0 to 255 instead of a character: the bytes of "AB"
      // give "[65 66]".
      AppendList(out, v.If<Bytes>()->data,
                 [&](char c) { fmt::format_to(std::back_inserter(out), "{}", static_cast<unsigned char>(c)); });
      return;
    case K::Map: {
      std::vector<std::pair<std::string_view, const Value*>> pairs;
      for (const auto& [k, member] : *v.AsMap()) pairs.emplace_back(k, &member);
      AppendSortedMap(out, std::move(pairs));
      return;
    }
    case K::StringMap: {
      out += "map[";
      bool first = true;
      for (const auto& [k, s] : *v.If<StringMap>()) {  // already in key order
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        out += s;
      }
      out += ']';
      return;
    }
    case K::AnyKeyMap: {
      std::vector<std::pair<std::string, const Value*>> pairs;
      // Keys may be of any kind, so they are turned into text first and sorted as text: the number
      // 10 comes before 9. The pairs own these strings, unlike the views used for Map above.
      for (const auto& m : v.If<AnyKeyMap>()->members) pairs.emplace_back(FormatValue(m.first), &m.second);
      AppendSortedMap(out, std::move(pairs));
      return;
    }
    case K::List: AppendList(out, *v.If<List>(), [&](const Value& x) { Append(out, x); }); return;
    case K::StringList: AppendList(out, *v.If<StringList>(), [&](const std::string& x) { out += x; }); return;
    case K::IntList:
      AppendList(out, *v.If<IntList>(), [&](int64_t x) { fmt::format_to(std::back_inserter(out), "{}", x); });
      return;
    case K::Time: out += FormatRFC3339Nano(*v.If<Time>()); return;
  }
}

}  // namespace

std::string FormatValue(const Value& v) {
  std::string out;
  Append(out, v);
  return out;
}

}  // namespace quarnel::entry
