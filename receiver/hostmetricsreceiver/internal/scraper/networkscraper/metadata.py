# The network scraper's metrics (internal/metadatagen/metadatagen.py).
MEMBER = {
    "type": "network",
    "namespace": "quarnel::networkscraper::metadata",
    "scope_name": "quarnel/receiver/hostmetricsreceiver/internal/scraper/networkscraper",
    "sem_conv_version": "1.9.0",
    "attributes": {
        "device": {"type": "string", "description": "Name of the network interface."},
        "direction": {"type": "string", "description": "Direction of flow of bytes/operations (receive or transmit).",
                      "enum": ["receive", "transmit"]},
        "protocol": {"type": "string", "description": "Network protocol, e.g. TCP or UDP.", "enum": ["tcp"]},
        "state": {"type": "string", "description": "State of the network connection."},
    },
    "metrics": {
        "system.network.connections": {
            "description": "The number of connections.", "unit": "{connections}",
            "sum": {"monotonic": False}, "value": "int", "attributes": ["protocol", "state"], "enabled": True},
        "system.network.conntrack.count": {
            "description": "The count of entries in conntrack table.", "unit": "{entries}",
            "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "system.network.conntrack.max": {
            "description": "The limit for entries in the conntrack table.", "unit": "{entries}",
            "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "system.network.dropped": {
            "description": "The number of packets dropped.", "unit": "{packets}",
            "sum": {"monotonic": True}, "value": "int", "attributes": ["device", "direction"], "enabled": True},
        "system.network.errors": {
            "description": "The number of errors encountered.", "unit": "{errors}",
            "sum": {"monotonic": True}, "value": "int", "attributes": ["device", "direction"], "enabled": True},
        "system.network.io": {
            "description": "The number of bytes transmitted and received.", "unit": "By",
            "sum": {"monotonic": True}, "value": "int", "attributes": ["device", "direction"], "enabled": True},
        "system.network.packets": {
            "description": "The number of packets transferred.", "unit": "{packets}",
            "sum": {"monotonic": True}, "value": "int", "attributes": ["device", "direction"], "enabled": True},
    },
}
