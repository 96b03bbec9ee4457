#include "pkg/translator/azure/json.h"

namespace quarnel::azure {

namespace od = simdjson::ondemand;

Error JsonError(simdjson::error_code code) { return Errorf("json: {}", simdjson::error_message(code)); }

namespace {

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

template <class V>
Error Scalar(V& v, od::json_type type, const tcommon::Value& out) {
  switch (type) {
    case od::json_type::string: {
      std::string_view s;
      if (auto err = v.get_string().get(s)) return JsonError(err);
      out.SetStr(s);
      return {};
    }
    case od::json_type::number: {
      double d = 0;
      if (auto err = v.get_double().get(d)) return JsonError(err);
      out.SetDouble(d);
      return {};
    }
    case od::json_type::boolean: {
      bool b = false;
      if (auto err = v.get_bool().get(b)) return JsonError(err);
      out.SetBool(b);
      return {};
    }
    default: {
      bool null = false;
      if (auto err = v.is_null().get(null)) return JsonError(err);
      if (!null) return JsonError(simdjson::INCORRECT_TYPE);
      return {};
    }
  }
}

Error Fields(od::object obj, const tcommon::Value& out, int depth) {
  tcommon::MapIndex index(out.SetEmptyMap());
  for (auto field : obj) {
    std::string_view key;
    if (auto err = field.unescaped_key().get(key)) return JsonError(err);
    od::value v;
    if (auto err = field.value().get(v)) return JsonError(err);
    if (Error err = JsonToValue(v, index.GetOrPutEmpty(key).first, depth + 1)) return err;
  }
  return {};
}

Error Items(od::array arr, const tcommon::Value& out, int depth) {
  tcommon::Slice s = out.SetEmptySlice();
  for (auto item : arr) {
    od::value v;
    if (auto err = item.get(v)) return JsonError(err);
    if (Error err = JsonToValue(v, s.AppendEmpty(), depth + 1)) return err;
  }
  return {};
}

}  // namespace

simdjson::simdjson_result<std::string_view> RawJson(od::value v) {
  od::json_type type;
  if (auto err = v.type().get(type)) return err;
  if (type == od::json_type::object) {
    od::object o;
    if (auto err = v.get_object().get(o)) return err;
    return o.raw_json();
  }
  if (type == od::json_type::array) {
    od::array a;
    if (auto err = v.get_array().get(a)) return err;
    return a.raw_json();
  }
  return TrimSpace(v.raw_json_token());
}

Error JsonToValue(od::value v, const tcommon::Value& out, int depth) {
  od::json_type type;
  if (auto err = v.type().get(type)) return JsonError(err);
  if ((type == od::json_type::object || type == od::json_type::array) && depth >= kMaxValueDepth) {
    std::string_view raw;
    if (auto err = RawJson(v).get(raw)) return JsonError(err);
    out.SetStr(raw);
    return {};
  }
  if (type == od::json_type::object) {
    od::object obj;
    if (auto err = v.get_object().get(obj)) return JsonError(err);
    return Fields(obj, out, depth);
  }
  if (type == od::json_type::array) {
    od::array arr;
    if (auto err = v.get_array().get(arr)) return JsonError(err);
    return Items(arr, out, depth);
  }
  return Scalar(v, type, out);
}

namespace {
thread_local const DocumentScope* current_document = nullptr;
}  // namespace

DocumentScope::DocumentScope(const simdjson::padded_string& doc)
    : begin_(doc.data()), end_(doc.data() + doc.size() + simdjson::SIMDJSON_PADDING), outer_(current_document) {
  current_document = this;
}

DocumentScope::~DocumentScope() { current_document = outer_; }

simdjson::padded_string_view PaddedView(std::string_view raw, simdjson::padded_string& holder) {
  const DocumentScope* d = current_document;
  if (d != nullptr && raw.data() >= d->begin_ && raw.data() + raw.size() + simdjson::SIMDJSON_PADDING <= d->end_) {
    return simdjson::padded_string_view(raw.data(), raw.size(), static_cast<size_t>(d->end_ - raw.data()));
  }
  holder = simdjson::padded_string(raw);
  return simdjson::padded_string_view(holder.data(), holder.size(), holder.size() + simdjson::SIMDJSON_PADDING);
}

Error RawJsonToValue(std::string_view raw, const tcommon::Value& out) {
  thread_local od::parser parser;
  simdjson::padded_string holder;
  od::document doc;
  if (auto err = parser.iterate(PaddedView(raw, holder)).get(doc)) return JsonError(err);
  od::json_type type;
  if (auto err = doc.type().get(type)) return JsonError(err);
  Error result;  // raw is one value cut from a document already read: nothing follows it
  if (type == od::json_type::object || type == od::json_type::array) {
    od::value v;
    if (auto err = doc.get_value().get(v)) return JsonError(err);
    result = JsonToValue(v, out, 0);
  } else {
    result = Scalar(doc, type, out);
  }
  return result;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace quarnel::azure
