/*
 * Converts the JSON text of cluster objects into log records. Both public functions reduce their
 * input to Items, which ToLogs sorts into one resource entry per namespace. JsonToMap then fills
 * each record's map, with FromView descending through nested values. Decoding uses a callback that
 * writes straight into the target map and returns null, so success is judged by the error alone
 * and not by the object.
 */
#include "receiver/k8sobjectsreceiver/logdata.h"

#include <cstdlib>
#include <map>

#include "internal/k8sclient/decode.h"

namespace quarnel::k8sobjectsreceiver {

namespace {

// Recurses once per nesting level; the limits passed to DecodeObject bound the depth.
void FromView(const k8sclient::ObjectView& v, const tcommon::Value& out) {
  if (v.IsObject()) {
    tcommon::MapIndex index(out.SetEmptyMap());
    v.ForEachField({}, [&](std::string_view key, const k8sclient::ObjectView& child) {
      FromView(child, index.GetOrPutEmpty(key).first);
    });
    return;
  }
  if (v.IsArray()) {
    tcommon::Slice s = out.SetEmptySlice();
    v.ForEachItem({}, [&](const k8sclient::ObjectView& item) { FromView(item, s.AppendEmpty()); });
    return;
  }
  std::string text = v.Json();
  if (text.empty() || text == "null") return;  // an absent value stays empty
  // Quotes are tested first, so the string "true" stays a string and only the bare word becomes a
  // bool.
  if (text.front() == '"') return out.SetStr(v.String());
  if (text == "true" || text == "false") return out.SetBool(text == "true");
  // Integers are tried before doubles: -42 stays an integer, while 18446744073709551615 does not
  // fit and becomes a double.
  if (std::optional<int64_t> i = v.Int()) return out.SetInt(*i);
  out.SetDouble(std::strtod(text.c_str(), nullptr));  // a fraction, an exponent, or past 64 bits
}

// The values under data and stringData of a Secret.
void Redact(const tcommon::Map& object) {
  for (std::string_view key : {"data", "stringData"}) {
    auto [v, ok] = object.Get(key);
    // Absent or null sections are skipped, as there is nothing to replace.
    if (!ok || v.Type() != tcommon::ValueType::Map) continue;
    tcommon::Map m = v.Map();
    m.Range([](std::string_view, const tcommon::Value& item) {
      item.SetStr(kRedacted);
      return true;
    });
  }
}

struct Item {
  // Views into the caller's objects or event, which must outlive the ToLogs call.
  std::string_view ns;
  std::string_view json;
  const k8sinventory::Event* event = nullptr;  // watch mode
};

Result<tlog::Logs> ToLogs(const std::vector<Item>& items, tcommon::Timestamp now, const LogSettings& s) {
  tlog::Logs logs = tlog::NewLogs();
  // Finds the record list of a namespace seen before. Namespaces b, a, b give two entries, with
  // the third object joining the first. The map's sorting does not affect the output, which
  // follows the appends.
  std::map<std::string, tlog::LogRecordSlice, std::less<>> by_ns;
  const bool secrets = s.resource == "secrets";
  for (const Item& it : items) {
    auto found = by_ns.find(it.ns);
    if (found == by_ns.end()) {
      tlog::ResourceLogs rl = logs.ResourceLogs().AppendEmpty();
      if (!it.ns.empty()) rl.Resource().Attributes().PutStr("k8s.namespace.name", it.ns);
      tlog::ScopeLogs sl = rl.ScopeLogs().AppendEmpty();
      sl.Scope().SetName(kScopeName);
      sl.Scope().SetVersion(s.version);
      found = by_ns.emplace(std::string(it.ns), sl.LogRecords()).first;
    }
    tlog::LogRecord record = found->second.AppendEmpty();
    record.SetObservedTimestamp(now);
    record.Attributes().PutStr("k8s.resource.name", s.resource);
    tcommon::Map body = record.Body().SetEmptyMap();
    tcommon::Map object = body;
    if (it.event != nullptr) {
      if (!it.event->name.empty()) {
        record.Attributes().PutStr("event.domain", "k8s");
        record.Attributes().PutStr("event.name", it.event->name);
      }
      body.PutStr("type", it.event->type);
      // From here on object is the nested map, so the Clear in JsonToMap leaves "type" in the
      // body.
      object = body.PutEmptyMap("object");
    }
    // One undecodable object fails the whole batch.
    if (Error err = JsonToMap(it.json, object)) return err;
    if (secrets) Redact(object);
  }
  return logs;
}

}  // namespace

Error JsonToMap(std::string_view json, const tcommon::Map& out) {
  // Happens before decoding, so out loses its old content even when the text is rejected.
  out.Clear();
  k8sclient::Transform fill = [&](const k8sclient::ObjectView& v) -> k8sclient::ObjectPtr {
    tcommon::MapIndex index(out);
    v.ForEachField({}, [&](std::string_view key, const k8sclient::ObjectView& child) {
      FromView(child, index.GetOrPutEmpty(key).first);
    });
    return nullptr;
  };
  Result<k8sclient::ObjectPtr> r = k8sclient::DecodeObject(json, fill, k8sclient::Limits{});
  if (!r.ok()) return r.error();
  return {};
}

Result<tlog::Logs> PullObjectsToLogData(const std::vector<k8sclient::ObjectPtr>& objects, tcommon::Timestamp now,
                                        const LogSettings& s) {
  std::vector<Item> items;
  items.reserve(objects.size());
  for (const k8sclient::ObjectPtr& o : objects) {
    const auto* u = dynamic_cast<const k8sclient::Unstructured*>(o.get());
    // Other object types and null pointers are skipped, so there can be fewer records than
    // objects.
    if (u == nullptr) continue;
    items.push_back({.ns = u->ns, .json = u->json});
  }
  return ToLogs(items, now, s);
}

Result<tlog::Logs> WatchObjectsToLogData(const k8sinventory::Event& event, tcommon::Timestamp now,
                                         const LogSettings& s) {
  if (event.object_json.empty()) return Errorf("received data that wasnt unstructure, {}", event.type);
  // The namespace of the object itself (the event's own metadata has none).
  std::string ns;
  // A separate pass just for the namespace, which ToLogs needs before it fills the record. A
  // cluster-scoped object leaves ns empty and so gets no namespace attribute.
  Result<k8sclient::ObjectPtr> meta = k8sclient::DecodeObject(
      event.object_json,
      [&](const k8sclient::ObjectView& v) -> k8sclient::ObjectPtr {
        ns = v.String({"metadata", "namespace"});
        return nullptr;
      },
      k8sclient::Limits{});
  if (!meta.ok()) return meta.error();
  return ToLogs({{.ns = ns, .json = event.object_json, .event = &event}}, now, s);
}

}  // namespace quarnel::k8sobjectsreceiver
