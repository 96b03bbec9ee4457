// What the parsers of this folder share; not for use outside it.
#pragma once

#include <memory>
#include <string_view>

#include "internal/promengine/textparse/parser.h"

namespace quarnel::promengine::textparse {

// A number as the formats write it: decimal or exponent forms with an
// optional sign, "Inf"/"Infinity" and "NaN" in any case. NaN is the normal
// NaN (kNormalNaNBits).
bool ParseFloatText(std::string_view s, double& out);

std::unique_ptr<Parser> NewTextParser(std::string_view page, bool openmetrics, const Limits& limits);
std::unique_ptr<Parser> NewProtoParser(std::string_view page, const Limits& limits, bool classic_histograms);

}  // namespace quarnel::promengine::textparse
