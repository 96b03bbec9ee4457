# The TCP input's own telemetry (see internal/metadatagen/metadatagen.py).
MEMBER = {
    "kind": "component",
    "type": "tcp_input",
    "namespace": "quarnel::input::tcp::metadata",
    "builder": False,
    "telemetry_groups": [
        {"title": "TCP input", "meter": "quarnel/lumbra/operator/input/tcp",
         "about": "The TCP inputs of tcp_log and syslog, per listen address."},
    ],
    "telemetry": {
        "tcp_input_active_connections": {"name": "tessark_tcp_input_active_connections", "instrument": "updown_counter",
            "value": "int", "unit": "1", "attributes": ["port"],
            "description": "Number of active TCP connections. [Development]"},
        "tcp_input_refused_connections": {"name": "tessark_tcp_input_refused_connections", "instrument": "counter",
            "value": "int", "unit": "1", "attributes": ["port"],
            "description": "Number of TCP connections refused because the max_connections limit was reached. "
                           "[Development]"},
    },
}
