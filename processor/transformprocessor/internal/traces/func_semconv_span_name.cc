/*
 * Computes a span name from the span's kind and attributes, and offers this as a statement
 * function. SemconvSpanName tries the rules that apply to the kind in a fixed order, and an empty
 * string from a rule means that the next one is tried. The factory checks the arguments once, when
 * the function is created, and returns a closure that renames one span per call. Both share the
 * attribute lookup in Attrs, where older keys serve as fallbacks for newer ones.
 */
#include "processor/transformprocessor/internal/traces/func_semconv_span_name.h"

#include <optional>

#include "featuregate/semver.h"
#include "processor/transformprocessor/internal/metrics/record.h"
#include "processor/transformprocessor/internal/traces/own_functions.h"
#include "tsl/contexts/tslspan/tslspan.h"

namespace quarnel::transformprocessor::traces {
namespace {

using K = tsl::tslspan::TransformContext;

constexpr std::string_view kMinVersion = "1.37.0";
constexpr std::string_view kMaxVersion = "1.43.0";

// Parses both limits once, on the first call. The results are dereferenced unchecked, so the two
// constants must stay parseable. Text other than kMinVersion yields the upper limit.
const featuregate::Version& Bound(std::string_view text) {
  static const featuregate::Version kMin = *featuregate::ParseVersion(kMinVersion);
  static const featuregate::Version kMax = *featuregate::ParseVersion(kMaxVersion);
  return text == kMinVersion ? kMin : kMax;
}

// The text of the first key the attributes hold.
class Attrs {
 public:
  explicit Attrs(const tcommon::Map& m) : m_(m) {}
  // Presence decides, not content: a key that holds an empty text still wins over the fallback.
  // AsString also turns other value types into text, so an integer port 6379 reads as "6379".
  std::optional<std::string> Get(std::string_view key, std::string_view fallback = {}) const {
    auto [v, ok] = m_.Get(key);
    if (ok) return v.AsString();
    if (fallback.empty()) return std::nullopt;
    auto [w, ok2] = m_.Get(fallback);
    if (ok2) return w.AsString();
    return std::nullopt;
  }
  // Only a boolean value counts; the text "true" gives false.
  bool IsTrue(std::string_view key) const {
    auto [v, ok] = m_.Get(key);
    return ok && v.Type() == tcommon::ValueType::Bool && v.Bool();
  }

 private:
  // Held by reference, so the map must outlive this object.
  const tcommon::Map& m_;
};

// Without a method the rule does not apply and yields "". The caller picks the route key:
// "url.template" for client spans, "http.route" for server spans.
std::string Http(const Attrs& a, std::string_view route_key) {
  std::optional<std::string> method = a.Get("http.request.method", "http.method");
  if (!method) return "";
  if (std::optional<std::string> route = a.Get(route_key)) return *method + " " + *route;
  return *method;
}

std::string Rpc(const Attrs& a) {
  std::optional<std::string> system = a.Get("rpc.system.name", "rpc.system");
  if (!system) return "";
  std::optional<std::string> method = a.Get("rpc.method", "rpc.grpc.method");
  std::optional<std::string> service = a.Get("rpc.service", "rpc.grpc.service");
  if (method && service) return *service + "/" + *method;
  if (method) return *method;
  if (service) return *service + "/*";
  return *system;
}

std::string Address(const Attrs& a) {
  std::optional<std::string> addr = a.Get("server.address");
  if (!addr) return "";
  if (std::optional<std::string> port = a.Get("server.port")) return *addr + ":" + *port;
  return *addr;
}

// A collection goes before a stored procedure, and either is prefixed with the namespace if there
// is one: "shop" and "orders" give "shop.orders". The server address is used only when neither an
// item nor a namespace is known.
std::string DbTarget(const Attrs& a) {
  const std::string ns = a.Get("db.namespace", "db.name").value_or("");
  std::optional<std::string> item = a.Get("db.collection.name");
  if (!item) item = a.Get("db.stored_procedure.name");
  if (item) return ns.empty() ? *item : ns + "." + *item;
  if (!ns.empty()) return ns;
  return Address(a);
}

std::string Db(const Attrs& a) {
  std::optional<std::string> system = a.Get("db.system.name", "db.system");
  if (!system) return "";
  // A summary is taken whole, so operation and target are not added to it.
  if (std::optional<std::string> summary = a.Get("db.query.summary")) return *summary;
  const std::string op = a.Get("db.operation.name", "db.operation").value_or("");
  const std::string target = DbTarget(a);
  if (!op.empty() && !target.empty()) return op + " " + target;
  if (!op.empty()) return op;
  if (!target.empty()) return target;
  return *system;
}

// The temporary and anonymous flags come first, so that the destination's own name stays out of
// the span name even when it is present. A template likewise goes before the concrete name.
std::string Destination(const Attrs& a) {
  if (a.IsTrue("messaging.destination.temporary")) return "(temporary)";
  if (a.IsTrue("messaging.destination.anonymous")) return "(anonymous)";
  if (std::optional<std::string> t = a.Get("messaging.destination.template")) return *t;
  if (std::optional<std::string> d = a.Get("messaging.destination.name", "messaging.destination")) return *d;
  return Address(a);
}

std::string Messaging(const Attrs& a) {
  std::optional<std::string> system = a.Get("messaging.system");
  if (!system) return "";
  std::optional<std::string> op = a.Get("messaging.operation.name", "messaging.operation");
  const std::string dest = Destination(a);
  if (op && !dest.empty()) return *op + " " + dest;
  if (!dest.empty()) return dest;
  if (op) return *op;
  return *system;
}

const std::vector<tsl::ParamSpec>& Params() {
  static const std::vector<tsl::ParamSpec> kParams = {{"SemconvVersion", "string"},
                                                      {"OriginalSpanNameAttribute", "string", true}};
  return kParams;
}

}  // namespace

std::string SemconvSpanName(ttrace::SpanKind kind, const tcommon::Map& attributes) {
  const Attrs a(attributes);
  std::string name;
  // Keeps the first non-empty result; the name.empty() tests below also save running rules whose
  // result would be dropped.
  auto first = [&name](std::string n) {
    if (name.empty()) name = std::move(n);
  };
  // The order matters when a span has attributes of several kinds: HTTP wins over RPC, and RPC
  // over the rest. The database rule is tried for client spans only.
  switch (kind) {
    case ttrace::SpanKindServer:
      first(Http(a, "http.route"));
      if (name.empty()) first(Rpc(a));
      if (name.empty()) first(Messaging(a));
      break;
    case ttrace::SpanKindClient:
      first(Http(a, "url.template"));
      if (name.empty()) first(Rpc(a));
      if (name.empty()) first(Db(a));
      if (name.empty()) first(Messaging(a));
      break;
    case ttrace::SpanKindProducer:
    case ttrace::SpanKindConsumer: first(Messaging(a)); break;
    default: break;
  }
  return name;
}

tsl::FactoryPtr<K> NewSetSemconvSpanNameFactory() {
  return tsl::NewFactory<K>("set_semconv_span_name", Params(),
                            [](const tsl::FunctionContext&, tsl::Arguments* a) -> Result<tsl::ExprFunc<K>> {
                              // Has to precede the reads of the arguments by position below.
                              if (Error e = CheckRecord(a, Params(), "set_semconv_span_name")) return e;
                              const std::string text = a->Get<std::string>(0);
                              Result<featuregate::Version> v = featuregate::ParseVersion(text);
                              if (!v.ok())
                                return Errorf("failed to parse semconv version {}: {}", Quote(text), v.error());
                              // Both ends are included: 1.37.0 and 1.43.0 pass, 1.36.9 and 1.44.0
                              // do not.
                              if (*v < Bound(kMinVersion) || Bound(kMaxVersion) < *v) {
                                return Errorf("unsupported semconv version {}: must be between {} and {}", Quote(text),
                                              kMinVersion, kMaxVersion);
                              }
                              std::optional<std::string> original = a->GetOptional<std::string>(1);
                              if (original && original->empty())
                                return Error::New("originalSpanNameAttribute cannot be an empty string");
                              // Captures the attribute name by value, because the closure outlives
                              // this call.
                              return tsl::ExprFunc<K>([original](const Context&, K* k) -> Result<tsl::Val> {
                                ttrace::Span span = k->GetSpan();
                                const tcommon::Map attrs = span.Attributes();
                                std::string name = SemconvSpanName(span.Kind(), attrs);
                                // Copied before SetName, since the old name is still needed for
                                // the comparison and the attribute.
                                const std::string old(span.Name());
                                if (name.empty()) name = old;
                                span.SetName(name);
                                // Written only on a real change. A second run finds the name
                                // already set and so leaves the first original in place.
                                if (original && name != old) attrs.PutStr(*original, old);
                                return tsl::Val();
                              });
                            });
}

std::vector<tsl::FactoryPtr<K>> SpanOwnFunctions() { return {NewSetSemconvSpanNameFactory()}; }

}  // namespace quarnel::transformprocessor::traces
