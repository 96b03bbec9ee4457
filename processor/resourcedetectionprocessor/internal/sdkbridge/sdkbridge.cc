/*
 * Turns what an SDK-style detector reports into the resource type of the pipeline. Detect runs the
 * detector, decides whether its error is fatal, and copies the attributes one by one through Put.
 * RemoveDisabled is a separate later step, so a caller can still tell "nothing found" from
 * "everything switched off".
 */
#include "processor/resourcedetectionprocessor/internal/sdkbridge/sdkbridge.h"

namespace quarnel::resourcedetectionprocessor::sdkbridge {

namespace {

// Merges the lambdas' call operators into one overload set, so std::visit picks the handler by the
// exact type held: a bool goes to PutBool, not to the int64_t or double handler.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

void Put(tcommon::Map attrs, const std::string& key, const SdkValue& v) {
  std::visit(Overloaded{
                 [&](bool b) { attrs.PutBool(key, b); },
                 [&](int64_t i) { attrs.PutInt(key, i); },
                 [&](double d) { attrs.PutDouble(key, d); },
                 [&](const std::string& s) { attrs.PutStr(key, s); },
                 [&](const std::vector<bool>& l) {
                   // The slice is created before the loop, so an empty list still leaves an
                   // attribute, holding no items.
                   const tcommon::Slice s = attrs.PutEmptySlice(key);
                   for (bool b : l) s.AppendEmpty().SetBool(b);
                 },
                 [&](const std::vector<int64_t>& l) {
                   const tcommon::Slice s = attrs.PutEmptySlice(key);
                   for (int64_t i : l) s.AppendEmpty().SetInt(i);
                 },
                 [&](const std::vector<double>& l) {
                   const tcommon::Slice s = attrs.PutEmptySlice(key);
                   for (double d : l) s.AppendEmpty().SetDouble(d);
                 },
                 [&](const std::vector<std::string>& l) {
                   const tcommon::Slice s = attrs.PutEmptySlice(key);
                   for (const std::string& t : l) s.AppendEmpty().SetStr(t);
                 },
                 [&](const OtherValue& o) { attrs.PutStr(key, o.text); },
             },
             v);
}

}  // namespace

const Error& PartialResourceError() {
  static const Error err = Error::Sentinel("partial resource");
  return err;
}

Result<Bridged> Detect(const Context& ctx, SdkDetector& detector) {
  SdkDetection d = detector.Detect(ctx);
  // Is also matches a wrapped sentinel, so "x: partial resource" passes here and its attributes
  // survive.
  if (d.err && !Is(d.err, PartialResourceError())) return d.err;
  Bridged out;
  if (!d.resource.has_value() || d.resource->attributes.empty()) return out;
  const tcommon::Map attrs = out.resource->Attributes();
  for (const auto& [key, value] : d.resource->attributes) Put(attrs, key, value);
  out.schema_url = d.resource->schema_url;
  return out;
}

void RemoveDisabled(tcommon::Resource res, const std::map<std::string, bool, std::less<>>& enabled) {
  res.Attributes().RemoveIf([&](std::string_view key, const tcommon::Value&) {
    // A key that is missing from the map counts as switched off.
    const auto it = enabled.find(key);
    return it == enabled.end() || !it->second;
  });
}

}  // namespace quarnel::resourcedetectionprocessor::sdkbridge
