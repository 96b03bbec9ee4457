// Typed access to the entity references of a resource. Each reference names
// an entity type and lists which of the resource's attribute keys identify
// the entity and which describe it; the values stay in the resource's
// attributes.
//
//   auto pod = entity::ResourceEntities(res).PutEmpty("k8s.pod");
//   pod.IdentifyingAttributes().PutStr("k8s.pod.uid", uid);
//   pod.DescriptiveAttributes().PutStr("k8s.pod.name", name);
//
// Every write checks the batch's read-only mark first.
#pragma once

#include <string>
#include <string_view>

#include "tdata/internal/record_list.h"
#include "tdata/internal/records.gen.h"
#include "tdata/internal/state.h"
#include "tdata/tcommon/resource.h"
#include "tdata/tcommon/value.h"

namespace quarnel::xtdata::entity {

// One entity reference record of a resource.
class EntityRef {
 public:
  using Record = tdata::EntityRef;

  EntityRef() = default;  // invalid
  EntityRef(tdata::EntityRef* orig, tdata::State* state) : orig_(orig), state_(state) {}

  std::string_view Type() const { return orig_->Type; }
  void SetType(std::string_view v) const {
    state_->AssertMutable();
    orig_->Type.Assign(v, &state_->GetArena());
  }
  tcommon::StringSlice IdKeys() const { return tcommon::StringSlice(&orig_->IdKeys, state_); }
  tcommon::StringSlice DescriptionKeys() const { return tcommon::StringSlice(&orig_->DescriptionKeys, state_); }

  tdata::EntityRef* GetOrig() const { return orig_; }
  tdata::State* GetState() const { return state_; }

 private:
  tdata::EntityRef* orig_ = nullptr;
  tdata::State* state_ = nullptr;
};

// The entity references of a resource; removed references go back to the
// pools when pooling is on.
class EntityRefSlice : public tdata::RecordListView<EntityRefSlice, EntityRef> {
 public:
  using RecordListView::RecordListView;
};

// The keys of one key list of an entity, with their values in the
// resource's attributes.
class EntityAttributeMap {
 public:
  EntityAttributeMap(tcommon::StringSlice keys, tcommon::Resource resource) : keys_(keys), resource_(resource) {}

  // Lists the key once and puts the value under it in the attributes.
  void PutStr(std::string_view key, std::string_view value) const;
  // Lists the key once and returns the attribute's value, set to Empty.
  tcommon::Value PutEmpty(std::string_view key) const;

 private:
  void EnsureKey(std::string_view key) const;

  tcommon::StringSlice keys_;
  tcommon::Resource resource_;
};

// One entity reference together with the resource that holds it.
class Entity {
 public:
  Entity(EntityRef ref, tcommon::Resource resource) : ref_(ref), resource_(resource) {}

  EntityAttributeMap IdentifyingAttributes() const { return EntityAttributeMap(ref_.IdKeys(), resource_); }
  EntityAttributeMap DescriptiveAttributes() const { return EntityAttributeMap(ref_.DescriptionKeys(), resource_); }

 private:
  EntityRef ref_;
  tcommon::Resource resource_;
};

// The entities of a resource, by type.
class EntityMap {
 public:
  EntityMap(EntityRefSlice refs, tcommon::Resource resource) : refs_(refs), resource_(resource) {}

  // Removes any entity of the type first, then appends a new, empty one.
  Entity PutEmpty(std::string_view type) const;
  // Removes the attributes listed by the first reference of the type, then
  // every reference of the type. False (and nothing checked or changed)
  // when the resource has none.
  bool Remove(std::string_view type) const;

 private:
  EntityRefSlice refs_;
  tcommon::Resource resource_;
};

EntityRefSlice ResourceEntityRefs(const tcommon::Resource& res);
EntityMap ResourceEntities(const tcommon::Resource& res);

}  // namespace quarnel::xtdata::entity
