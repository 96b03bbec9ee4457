// The paths under `scope` (and `instrumentation_scope`), for every context
// whose record offers GetInstrumentationScope and GetScopeSchemaURLItem:
//
//   name, version, attributes[...], dropped_attributes_count, schema_url
#pragma once

#include <string_view>

#include "tsl/contexts/internal/ctxcommon/accessors.h"
#include "tsl/contexts/internal/ctxerror/ctxerror.h"
#include "tsl/path_doc.h"

namespace quarnel::tsl::ctxscope {

// Every path of the context, for the reference page (a test parses each).
inline constexpr PathDoc kPaths[] = {
    {"name", "string", "the instrumentation scope's name"},
    {"version", "string", "the instrumentation scope's version"},
    {"attributes[\"key\"]", "map value", "an attribute of the scope (`attributes` alone: the whole map)"},
    {"dropped_attributes_count", "int", "the attributes dropped before the data arrived"},
    {"schema_url", "string", "the schema URL of the scope entry"},
};

inline constexpr std::string_view kName = "scope";
inline constexpr std::string_view kDocs = "docs/components/statements.md#context-scope";

// Resolves a path below `scope` to its accessor. Name, version, attributes and the count are
// reached through GetInstrumentationScope, the schema URL through GetScopeSchemaURLItem, so a
// record type must offer both.
template <class K>
Result<GetSetterPtr<K>> PathGetSetter(Path<K>* path) {
  // Must come before path->Name(), which would dereference the null pointer.
  if (path == nullptr) return ctxerror::New("nil", "nil", kName, kDocs);
  const std::string& name = path->Name();
  // Shared by the three text paths. The getter and setter are captured by value, because the
  // accessor is used after this function and its lambdas' arguments are gone.
  auto text_field = [](auto get, auto set) {
    return ctxcommon::MakeAccessor<K>([get](K* t) -> Result<Val> { return Val::View(get(t)); },
                                      [set](K* t, const Val& v) -> Error {
                                        Result<std::string_view> s = ctxutil::ExpectString(v);
                                        // A value that is not a string ends here, before `set`,
                                        // and the old text stays.
                                        if (!s.ok()) return s.error();
                                        set(t, *s);
                                        return {};
                                      });
  };
  if (name == "name") {
    return text_field([](K* t) { return t->GetInstrumentationScope().Name(); },
                      [](K* t, std::string_view s) { t->GetInstrumentationScope().SetName(s); });
  }
  if (name == "version") {
    return text_field([](K* t) { return t->GetInstrumentationScope().Version(); },
                      [](K* t, std::string_view s) { t->GetInstrumentationScope().SetVersion(s); });
  }
  // Same text handling as the name, but the write goes to the scope entry and not to the scope.
  if (name == "schema_url") {
    return text_field([](K* t) { return t->GetScopeSchemaURLItem().SchemaUrl(); },
                      [](K* t, std::string_view s) { t->GetScopeSchemaURLItem().SetSchemaUrl(s); });
  }
  if (name == "attributes") {
    // The map is taken from the record at each call; the keys are fixed when the path is resolved.
    return ctxcommon::MapPath<K>([](K* t) { return t->GetInstrumentationScope().Attributes(); }, path->Keys());
  }
  if (name == "dropped_attributes_count") {
    return ctxcommon::MakeAccessor<K>(
        [](K* t) -> Result<Val> { return ctxcommon::U32Val(t->GetInstrumentationScope().DroppedAttributesCount()); },
        [](K* t, const Val& v) -> Error {
          Result<uint32_t> n = ctxcommon::LowU32(v);
          // The conversion error is passed on unchanged and the stored count is kept.
          if (!n.ok()) return n.error();
          t->GetInstrumentationScope().SetDroppedAttributesCount(*n);
          return {};
        });
  }
  // Reached when no name matched exactly; a caller gets the error while resolving the path, before
  // there is a record to work on.
  return ctxerror::New(name, path->String(), kName, kDocs);
}

}  // namespace quarnel::tsl::ctxscope
