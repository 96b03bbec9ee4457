// Parsers of security-event and web-server log formats into attribute maps.
//
//   ParseCEF   Common Event Format: "cef.version", "cef.device_vendor",
//              "cef.device_product", "cef.device_version",
//              "cef.device_event_class_id", "cef.name", "cef.severity",
//              "cef.extensions" (a map, in message order)
//   ParseLEEF  Log Event Extended Format 1.0 and 2.0: "leef.version",
//              "leef.vendor", "leef.product.name", "leef.product.version",
//              "leef.event.id", "leef.attributes" (a map)
//   ParseCLF   one line of the common or combined log format: "clf.*"
//   ParseELF   a W3C extended log format document: "elf.entries" (a list of
//              maps, one per data line), the directives, "elf.fields"
//
// Text before the CEF or LEEF marker (a syslog header) is ignored. Every
// result is a new map with a state of its own; every failure is an error
// and no map. ParseELF warns through the given logger when a data line has
// fewer or more values than fields.
#pragma once

#include <string_view>

#include "internal/base/error.h"
#include "tdata/tcommon/value.h"

namespace quarnel {
class Logger;
}

namespace quarnel::transformprocessor::logparsingfuncs {

using ParsedMap = tdata::Owned<tcommon::Map>;

Result<ParsedMap> ParseCEF(std::string_view message);
Result<ParsedMap> ParseLEEF(std::string_view message);

enum class ClfFormat { kCommon, kCombined };
// "clf" or "combined", exactly; otherwise "invalid format %q: must be %q or %q".
Result<ClfFormat> ClfFormatByName(std::string_view name);
Result<ParsedMap> ParseCLF(std::string_view line, ClfFormat format);

Result<ParsedMap> ParseELF(std::string_view document, const Logger& logger);

}  // namespace quarnel::transformprocessor::logparsingfuncs
