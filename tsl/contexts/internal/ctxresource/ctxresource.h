// The paths under `resource`, for every context whose record offers
// GetResource and GetResourceSchemaURLItem:
//
//   attributes[...], dropped_attributes_count, schema_url
#pragma once

#include <string_view>

#include "tsl/contexts/internal/ctxcommon/accessors.h"
#include "tsl/contexts/internal/ctxerror/ctxerror.h"
#include "tsl/path_doc.h"

namespace quarnel::tsl::ctxresource {

// Every path of the context, for the reference page (a test parses each).
inline constexpr PathDoc kPaths[] = {
    {"attributes[\"key\"]", "map value", "an attribute of the resource (`attributes` alone: the whole map)"},
    {"dropped_attributes_count", "int", "the attributes dropped before the data arrived"},
    {"schema_url", "string", "the schema URL of the resource entry"},
};

inline constexpr std::string_view kName = "resource";
inline constexpr std::string_view kDocs = "docs/components/statements.md#context-resource";

// Resolves a path below `resource` to its accessor. The accessors capture nothing and get the
// record on each call. The attributes and the count belong to the resource itself, the schema URL
// to the entry around it, hence the two different getters on the record.
template <class K>
Result<GetSetterPtr<K>> PathGetSetter(Path<K>* path) {
  // A null path is an error, not the resource as a whole.
  if (path == nullptr) return ctxerror::New("nil", "nil", kName, kDocs);
  const std::string& name = path->Name();
  if (name == "attributes") {
    // Empty keys select the whole map, otherwise the entry they lead to.
    return ctxcommon::MapPath<K>([](K* t) { return t->GetResource().Attributes(); }, path->Keys());
  }
  if (name == "dropped_attributes_count") {
    return ctxcommon::MakeAccessor<K>(
        [](K* t) -> Result<Val> { return ctxcommon::U32Val(t->GetResource().DroppedAttributesCount()); },
        [](K* t, const Val& v) -> Error {
          Result<uint32_t> n = ctxcommon::LowU32(v);
          // Returns before the setter, so a value that cannot be converted leaves the count as it
          // was.
          if (!n.ok()) return n.error();
          t->GetResource().SetDroppedAttributesCount(*n);
          return {};
        });
  }
  if (name == "schema_url") {
    return ctxcommon::MakeAccessor<K>(
        [](K* t) -> Result<Val> { return Val::View(t->GetResourceSchemaURLItem().SchemaUrl()); },
        [](K* t, const Val& v) -> Error {
          // Only a string is accepted; its content is not checked as a URL here.
          Result<std::string_view> s = ctxutil::ExpectString(v);
          if (!s.ok()) return s.error();
          t->GetResourceSchemaURLItem().SetSchemaUrl(*s);
          return {};
        });
  }
  // Reports the unmatched name as the segment at fault, next to the full path.
  return ctxerror::New(name, path->String(), kName, kDocs);
}

}  // namespace quarnel::tsl::ctxresource
