# The log library's feature gates (see internal/metadatagen/metadatagen.py).
MEMBER = {
    "kind": "component",
    "type": "lumbra",
    "namespace": "quarnel::lumbra::metadata",
    "gates": [
        {"name": "LogsAssignKeys", "id": "logs.assignKeys", "stage": "beta", "from_version": "v0.93.0",
         "description": "When enabled, allows usage of `assign_keys` transformer."},
        {"name": "LogsJsonParserArray", "id": "logs.jsonParserArray", "stage": "beta", "from_version": "v0.93.0",
         "description": "When enabled, allows usage of `json_array_parser`."},
        {"name": "ParserUriEcsCompliant", "id": "parser.uri.ecscompliant", "stage": "alpha", "from_version": "v0.103.0",
         "description": "When enabled resulting map will be in semconv compliant format."},
        {"name": "AddDefaultScopeName", "id": "pkg.lumbra.addDefaultScopeName", "stage": "beta",
         "from_version": "v0.162.0",
         "description": "When enabled, adds a default scope name and version for lumbra log entries without scope name"},
        {"name": "SynchronousLogEmitter", "id": "lumbra.synchronousLogEmitter", "stage": "alpha",
         "from_version": "v0.122.0",
         "description": "Prevents possible data loss in Lumbra-based receivers by emitting logs synchronously."},
        {"name": "UdpUseStableNetworkAttributes", "id": "lumbra.udp.useStableNetworkAttributes", "stage": "alpha",
         "from_version": "v0.158.0",
         "description": "When enabled, the udp_input operator's `add_attributes` option emits stable network semantic "
                        "convention attributes (network.transport, network.local.address, server.port, server.address, "
                        "network.peer.address, client.port, client.address) instead of the deprecated ones "
                        "(net.transport, net.host.ip, net.host.port, net.host.name, net.peer.ip, net.peer.port, "
                        "net.peer.name)."},
        {"name": "WindowsEventDrivenScraping", "id": "lumbra.windows.eventDrivenScraping", "stage": "alpha",
         "from_version": "v0.148.0",
         "description": "When enabled, the Lumbra windows input wakes on API signals instead of polling on a fixed "
                        "interval."},
    ],
}
