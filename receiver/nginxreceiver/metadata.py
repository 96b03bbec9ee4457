# The Nginx receiver's metrics (internal/metadatagen/metadatagen.py).
MEMBER = {
    "type": "nginx",
    "namespace": "quarnel::nginxreceiver::metadata",
    "scope_name": "quarnel/receiver/nginxreceiver",
    "attributes": {
        "state": {"type": "string", "enum": ["active", "reading", "writing", "waiting"],
                  "description": "The state of a connection"},
    },
    "metrics": {
        "nginx.connections_accepted": {"description": "The total number of accepted client connections",
                                       "unit": "{connections}", "sum": {"monotonic": True}, "value": "int",
                                       "enabled": True},
        "nginx.connections_current": {"description": "The current number of nginx connections by state",
                                      "unit": "{connections}", "sum": {"monotonic": False}, "value": "int",
                                      "attributes": ["state"], "enabled": True},
        "nginx.connections_handled": {
            "description": "The total number of handled connections. Generally, the parameter value is the same as "
                           "nginx.connections_accepted unless some resource limits have been reached (for example, "
                           "the worker_connections limit).",
            "unit": "{connections}", "sum": {"monotonic": True}, "value": "int", "enabled": True},
        "nginx.requests": {"description": "Total number of requests made to the server since it started",
                           "unit": "{requests}", "sum": {"monotonic": True}, "value": "int", "enabled": True},
    },
}
