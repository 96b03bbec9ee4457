// The log library's feature gates. Each accessor registers its gate in the
// global registry on first call; RegisterGates registers all of them in
// order and is called at start-up before any operator type registers.
#pragma once

#include "featuregate/registry.h"

namespace quarnel::lumbra::metadata {

const featuregate::Gate& LogsAssignKeysGate();                 // logs.assignKeys
const featuregate::Gate& LogsJsonParserArrayGate();            // logs.jsonParserArray
const featuregate::Gate& ParserUriEcsCompliantGate();          // parser.uri.ecscompliant
const featuregate::Gate& AddDefaultScopeNameGate();            // pkg.lumbra.addDefaultScopeName
const featuregate::Gate& SynchronousLogEmitterGate();          // lumbra.synchronousLogEmitter
const featuregate::Gate& UdpUseStableNetworkAttributesGate();  // lumbra.udp.useStableNetworkAttributes
const featuregate::Gate& WindowsEventDrivenScrapingGate();     // lumbra.windows.eventDrivenScraping

void RegisterGates();

}  // namespace quarnel::lumbra::metadata
