/*
 * Converts entry values to the generic Plain form and back, and builds the configuration hooks of
 * Value on these two conversions. Both directions switch on the kind and call themselves for the
 * members of lists and maps, so nesting of any depth is rebuilt as a new tree. The way back is not
 * an exact inverse: string maps, string lists and integer lists return as general maps and lists,
 * and a time returns as text. Unmarshalling replaces the whole value through FromPlain, while
 * marshalling goes through AsPlain.
 */
#include "lumbra/entry/config.h"

#include "cfgmap/codec.h"
#include "lumbra/entry/timefmt.h"

namespace quarnel::entry {

Plain AsPlain(const Value& v) {
  using K = Value::Kind;
  // Each case dereferences the accessor of the kind it matched without a check, so a new kind
  // needs its case paired with the right type.
  switch (v.kind()) {
    case K::Null: return Plain();
    case K::String: return Plain(*v.AsString());
    case K::Bool: return Plain(*v.If<bool>());
    case K::Int: return Plain::Signed(Plain::Kind::Int, *v.If<int64_t>());
    case K::Int8: return Plain::Signed(Plain::Kind::Int8, v.If<Int8>()->v);
    case K::Int16: return Plain::Signed(Plain::Kind::Int16, v.If<Int16>()->v);
    case K::Int32: return Plain::Signed(Plain::Kind::Int32, v.If<Int32>()->v);
    case K::Int64: return Plain::Signed(Plain::Kind::Int64, v.If<Int64>()->v);
    case K::Uint: return Plain::Unsigned(Plain::Kind::Uint, v.If<Uint>()->v);
    case K::Uint8: return Plain::Unsigned(Plain::Kind::Uint8, v.If<Uint8>()->v);
    case K::Uint16: return Plain::Unsigned(Plain::Kind::Uint16, v.If<Uint16>()->v);
    case K::Uint32: return Plain::Unsigned(Plain::Kind::Uint32, v.If<Uint32>()->v);
    case K::Uint64: return Plain::Unsigned(Plain::Kind::Uint64, v.If<Uint64>()->v);
    case K::Float32: return Plain(v.If<Float32>()->v);
    case K::Float64: return Plain(*v.If<double>());
    case K::Bytes: {
      const std::string& d = v.If<Bytes>()->data;
      return Plain::OfBytes(Plain::Bytes(d.begin(), d.end()));
    }
    case K::Map: {
      Plain::Map m;
      for (const auto& [k, member] : *v.AsMap()) m.emplace(k, AsPlain(member));
      return m;
    }
    case K::StringMap: {
      Plain::Map m;
      for (const auto& [k, s] : *v.If<StringMap>()) m.emplace(k, Plain(s));
      return m;
    }
    case K::List: {
      Plain::List l;
      for (const auto& member : *v.If<List>()) l.push_back(AsPlain(member));
      return l;
    }
    case K::StringList: {
      Plain::List l;
      for (const auto& s : *v.If<StringList>()) l.push_back(Plain(s));
      return l;
    }
    // Elements get the unsized Int kind, so FromPlain later yields a List of plain integers, not
    // an IntList.
    case K::IntList: {
      Plain::List l;
      for (int64_t i : *v.If<IntList>()) l.push_back(Plain::Signed(Plain::Kind::Int, i));
      return l;
    }
    case K::Time: return Plain(FormatRFC3339Nano(*v.If<Time>()));
    // The entries are not converted; only this type text is kept, and FromPlain turns it into a
    // string value.
    case K::AnyKeyMap: return Plain::Other("map[interface {}]interface {}");
  }
  return Plain();
}

Value FromPlain(const Plain& p) {
  using K = Plain::Kind;
  switch (p.kind()) {
    case K::Null: return Value();
    case K::Bool: return Value(p.AsBool());
    case K::Int: return Value(p.AsInt());
    // The narrowing casts here and below lose nothing while the number fits its kind, as those
    // from AsPlain do; an Int8 holding 300 would become 44.
    case K::Int8: return Value(Int8{static_cast<int8_t>(p.AsInt())});
    case K::Int16: return Value(Int16{static_cast<int16_t>(p.AsInt())});
    case K::Int32: return Value(Int32{static_cast<int32_t>(p.AsInt())});
    case K::Int64: return Value(Int64{p.AsInt()});
    case K::Uint: return Value(Uint{p.AsUint()});
    case K::Uint8: return Value(Uint8{static_cast<uint8_t>(p.AsUint())});
    case K::Uint16: return Value(Uint16{static_cast<uint16_t>(p.AsUint())});
    case K::Uint32: return Value(Uint32{static_cast<uint32_t>(p.AsUint())});
    case K::Uint64: return Value(Uint64{p.AsUint()});
    case K::Float32: return Value(Float32{static_cast<float>(p.AsFloat())});
    case K::Float64: return Value(p.AsFloat());
    case K::String: return Value(p.AsString());
    case K::Bytes: {
      const Plain::Bytes& b = p.AsBytes();
      return Value(Bytes{std::string(b.begin(), b.end())});
    }
    case K::List: {
      List l;
      l.reserve(p.AsList().size());
      for (const Plain& e : p.AsList()) l.push_back(FromPlain(e));
      return Value(std::move(l));
    }
    case K::Map: {
      Map m;
      m.Reserve(p.AsMap().size());
      for (const auto& [k, e] : p.AsMap()) m.Put(k, FromPlain(e));
      return Value(std::move(m));
    }
    case K::Other: return Value(p.TypeName());
  }
  return Value();
}

Error Value::Unmarshal(cfgmap::Conf& conf) {
  // A nil conf resets the value to null, discarding what it held, and counts as success.
  if (conf.IsNil()) {
    *this = Value();
    return {};
  }
  *this = FromPlain(conf.ToStringMap());
  return {};
}

Error Value::UnmarshalScalar(cfgmap::ScalarValue& v) {
  *this = FromPlain(v.GetRaw().ToPlain(false));
  return {};
}

// A time is written as its text, so reading the result back gives a string value.
Error Value::MarshalScalar(cfgmap::ScalarValue& v) const { return v.Marshal(AsPlain(*this)); }

}  // namespace quarnel::entry
