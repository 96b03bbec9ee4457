// Cluster objects as this client hands them out: decoded straight from the
// wire into the reduced form a caller's transform chooses, so that no full
// object tree outlives its decoding.
//
//   struct PodInfo : Object { std::string node, ip; };
//   Transform t = [](const ObjectView& v) -> ObjectPtr {
//     auto p = std::make_shared<PodInfo>();
//     FillObject(v, *p);
//     p->node = v.String({"spec", "nodeName"});
//     return p;
//   };
//
// An ObjectView is valid only during the call that hands it out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel::k8sclient {

// A read-only view of one JSON value of a decoded document.
class ObjectView {
 public:
  using Path = std::initializer_list<std::string_view>;

  ObjectView() = default;
  explicit operator bool() const { return valid_; }

  // The value at path (object keys, from this value): an empty view when absent.
  ObjectView At(Path path) const;
  // Text, integer, boolean at path; "" / nullopt when absent or of another type.
  std::string_view String(Path path = {}) const;
  std::optional<int64_t> Int(Path path = {}) const;
  std::optional<bool> Bool(Path path = {}) const;
  bool IsObject() const;
  bool IsArray() const;
  // Members of the object at path, in order; nothing when it is not an object.
  void ForEachField(Path path, const std::function<void(std::string_view, const ObjectView&)>& fn) const;
  // Elements of the array at path, in order; nothing when it is not an array.
  void ForEachItem(Path path, const std::function<void(const ObjectView&)>& fn) const;
  // The value at path as compact JSON text ("" when absent).
  std::string Json(Path path = {}) const;

 private:
  friend struct ViewAccess;
  alignas(8) unsigned char element_[16] = {};
  bool valid_ = false;
};

// What every object carries.
struct Object {
  std::string ns{};  // metadata.namespace ("" for cluster-wide kinds)
  std::string name{};
  std::string uid{};
  std::string resource_version{};
  virtual ~Object() = default;
  // The store key: "namespace/name", or the name alone without a namespace.
  std::string Key() const { return ns.empty() ? name : ns + "/" + name; }
};
using ObjectPtr = std::shared_ptr<const Object>;

// Builds the caller's form of one object; a null result skips the object.
using Transform = std::function<ObjectPtr(const ObjectView&)>;

// Fills the fields of Object from metadata.
void FillObject(const ObjectView& v, Object& out);

struct OwnerReference {
  std::string api_version{};
  std::string kind{};
  std::string name{};
  std::string uid{};
  bool controller = false;
};

// The metadata-only form (what a metadata list or watch answers carry).
struct ObjectMeta : Object {
  std::map<std::string, std::string, std::less<>> labels{};
  std::map<std::string, std::string, std::less<>> annotations{};
  std::vector<OwnerReference> owner_references{};
  std::string creation_timestamp{};
  std::string deletion_timestamp{};
};
ObjectPtr MetadataTransform(const ObjectView& v);

// The dynamic form: the object's metadata and its whole JSON text.
struct Unstructured : ObjectMeta {
  std::string api_version{};
  std::string kind{};
  std::string json{};
};
ObjectPtr UnstructuredTransform(const ObjectView& v);

// An object a relist found gone without a delete event: the last state the
// store knew of it.
struct DeletedFinalStateUnknown : Object {
  std::string key{};
  ObjectPtr obj{};
};

// Size and nesting limits of decoding: past one, the page, event or object
// fails with an error (the informer then relists), never a crash.
struct Limits {
  size_t max_page_bytes = 64u << 20;
  size_t max_object_bytes = 4u << 20;  // one object of a page, or one watch event
  size_t max_depth = 64;               // nesting of arrays and objects
};

}  // namespace quarnel::k8sclient
