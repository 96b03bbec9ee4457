/*
 * Edits a resource's entity references and its attributes together, so that the keys a reference
 * lists and the values stored under them are added and dropped in step.
 */
#include "tdata/xtdata/entity/entity.h"

namespace quarnel::xtdata::entity {

EntityRefSlice ResourceEntityRefs(const tcommon::Resource& res) {
  return EntityRefSlice(&res.GetOrig()->EntityRefs, res.GetState());
}

EntityMap ResourceEntities(const tcommon::Resource& res) { return EntityMap(ResourceEntityRefs(res), res); }

bool EntityMap::Remove(std::string_view type) const {
  EntityRef found;
  for (int i = 0; i < refs_.Len(); ++i) {
    EntityRef r = refs_.At(i);
    if (r.Type() == type) {
      found = r;
      break;
    }
  }
  if (found.GetOrig() == nullptr) return false;

  tcommon::Map attrs = resource_.Attributes();
  // The keys are read from the reference's own record, so this must run before RemoveIf discards
  // it.
  for (std::string_view k : found.GetOrig()->IdKeys) attrs.Remove(k);
  for (std::string_view k : found.GetOrig()->DescriptionKeys) attrs.Remove(k);
  refs_.RemoveIf([type](const EntityRef& r) { return r.Type() == type; });
  return true;
}

Entity EntityMap::PutEmpty(std::string_view type) const {
  // Clearing the type first leaves the appended reference as its sole one.
  Remove(type);
  EntityRef ref = refs_.AppendEmpty();
  ref.SetType(type);
  return Entity(ref, resource_);
}

void EntityAttributeMap::EnsureKey(std::string_view key) const {
  // Linear scan; a repeated key keeps its first position in the list.
  for (std::string_view k : *keys_.GetOrig()) {
    if (k == key) return;
  }
  keys_.Append(key);
}

void EntityAttributeMap::PutStr(std::string_view key, std::string_view value) const {
  EnsureKey(key);
  resource_.Attributes().PutStr(key, value);
}

tcommon::Value EntityAttributeMap::PutEmpty(std::string_view key) const {
  EnsureKey(key);
  return resource_.Attributes().PutEmpty(key);
}

}  // namespace quarnel::xtdata::entity
