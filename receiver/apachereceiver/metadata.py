# The Apache receiver's metrics and its two naming gates (internal/metadatagen/metadatagen.py).
REFERENCE = "https://github.com/quarnel/quarnel-agent/blob/main/receiver/apachereceiver/README.md"
_SCOREBOARD = ["open", "waiting", "starting", "reading", "sending", "keepalive", "dnslookup", "closing", "logging",
               "finishing", "idle_cleanup", "unknown"]
_CONNECTIONS = ["writing", "keepalive", "closing"]
_ASYNC = "The number of connections in different asynchronous states reported by Apache's server-status."
_ACTIVE = "The number of active connections currently attached to the HTTP server."
_WORKERS = "The number of workers in each state."


def _sum(monotonic):
    return {"sum": {"monotonic": monotonic}}


MEMBER = {
    "type": "apache",
    "namespace": "quarnel::apachereceiver::metadata",
    "scope_name": "quarnel/receiver/apachereceiver",
    "gates": [
        {"name": "DisableOldFormatMetrics", "id": "receiver.apache.disableOldFormatMetrics", "stage": "alpha",
         "from_version": "v0.159.0", "reference": REFERENCE,
         "description": "When enabled, the receiver no longer emits the original metric and attribute names (e.g. "
                        "apache.requests, apache.scoreboard, and the mode/level/state attributes). Requires "
                        "receiver.apache.enableNewFormatMetrics to also be enabled."},
        {"name": "EnableNewFormatMetrics", "id": "receiver.apache.enableNewFormatMetrics", "stage": "alpha",
         "from_version": "v0.159.0", "reference": REFERENCE,
         "description": "When enabled, the receiver emits the new, consistently named metrics and attributes (e.g. "
                        "apache.request.count, apache.worker.status, cpu.mode) alongside the original ones. See the "
                        "migration guide linked from the component README for the full mapping."},
    ],
    "attributes": {
        "apache.connection.state": {"type": "string", "enum": _CONNECTIONS,
                                    "description": "The asynchronous state of a connection."},
        "connection_state": {"type": "string", "enum": _CONNECTIONS,
                             "description": "The asynchronous connection state reported by Apache's server-status."},
        "cpu_level": {"name": "level", "type": "string", "enum": ["self", "children"],
                      "description": "Level of processes."},
        "cpu_mode": {"name": "mode", "type": "string", "enum": ["system", "user"],
                     "description": "Mode of processes."},
        "scoreboard_state": {"name": "state", "type": "string", "enum": _SCOREBOARD,
                             "description": "The state of a connection."},
        "apache.worker.state": {"type": "string", "enum": _SCOREBOARD,
                                "description": "The state of a worker slot in the scoreboard."},
        "workers_state": {"name": "state", "type": "string", "enum": ["busy", "idle"],
                          "description": "The state of workers."},
    },
    "resource_attributes": {
        "apache.server.name": {"type": "string", "enabled": True, "description": "The name of the Apache HTTP server."},
        "apache.server.port": {"type": "string", "enabled": True,
                               "description": "The port of the Apache HTTP server."},
    },
    "metrics": {
        "apache.connection.active": {"description": _ACTIVE, "unit": "{connection}", **_sum(False), "value": "int",
                                     "input": "text", "enabled": True},
        "apache.connection.status": {"description": _ASYNC, "unit": "1", **_sum(False), "value": "int",
                                     "input": "text", "attributes": ["apache.connection.state"], "enabled": True},
        "apache.connections.async": {"description": _ASYNC, "unit": "{connections}", "gauge": True, "value": "int",
                                     "input": "text", "attributes": ["connection_state"], "enabled": True},
        "apache.cpu.load": {"description": "Current load of the CPU.", "unit": "%", "gauge": True,
                            "value": "double", "input": "text", "enabled": True},
        "apache.cpu.time": {"description": "Jiffs used by processes of given category.", "unit": "{jiff}",
                            **_sum(True), "value": "double", "input": "text", "attributes": ["cpu_level", "cpu_mode"],
                            "enabled": True},
        "apache.current_connections": {"description": _ACTIVE, "unit": "{connections}", **_sum(False),
                                       "value": "int", "input": "text", "enabled": True},
        "apache.load.1": {"description": "The average server load during the last minute.", "unit": "%",
                          "gauge": True, "value": "double", "input": "text", "enabled": True},
        "apache.load.15": {"description": "The average server load during the last 15 minutes.", "unit": "%",
                           "gauge": True, "value": "double", "input": "text", "enabled": True},
        "apache.load.5": {"description": "The average server load during the last 5 minutes.", "unit": "%",
                          "gauge": True, "value": "double", "input": "text", "enabled": True},
        "apache.request.count": {"description": "The number of requests serviced by the HTTP server.",
                                 "unit": "{request}", **_sum(True), "value": "int", "input": "text", "enabled": True},
        "apache.request.rate": {
            "description": "Average number of requests served per second since the server was started, as reported "
                           "by mod_status.",
            "unit": "{request}/s", "gauge": True, "value": "double", "input": "text", "enabled": False},
        "apache.request.time": {"description": "Total time spent on handling requests.", "unit": "ms", **_sum(True),
                                "value": "int", "input": "text", "enabled": True},
        "apache.requests": {"description": "The number of requests serviced by the HTTP server per second.",
                            "unit": "{requests}", **_sum(True), "value": "int", "input": "text", "enabled": True},
        "apache.scoreboard": {"description": _WORKERS, "unit": "{workers}", **_sum(False), "value": "int",
                              "attributes": ["scoreboard_state"], "enabled": True},
        "apache.traffic": {"description": "Total HTTP server traffic.", "unit": "By", **_sum(True), "value": "int",
                           "enabled": True},
        "apache.traffic.rate": {
            "description": "Average number of bytes transmitted per second since the server was started, as "
                           "reported by mod_status.",
            "unit": "By/s", "gauge": True, "value": "double", "input": "text", "enabled": False},
        "apache.uptime": {"description": "The amount of time that the server has been running in seconds.",
                          "unit": "s", **_sum(True), "value": "int", "input": "text", "enabled": True},
        "apache.worker.active": {"description": "The number of busy workers currently attached to the HTTP server.",
                                 "unit": "{worker}", **_sum(False), "value": "int", "input": "text", "enabled": True},
        "apache.worker.idle": {"description": "The number of idle workers currently attached to the HTTP server.",
                               "unit": "{worker}", **_sum(False), "value": "int", "input": "text", "enabled": True},
        "apache.worker.limit": {
            "description": "The maximum number of worker slots configured for the HTTP server, derived from the "
                           "scoreboard length.",
            "unit": "{worker}", **_sum(False), "value": "int", "enabled": True},
        "apache.worker.status": {"description": _WORKERS, "unit": "1", **_sum(False), "value": "int",
                                 "attributes": ["apache.worker.state"], "enabled": True},
        "apache.workers": {"description": "The number of workers currently attached to the HTTP server.",
                           "unit": "{workers}", **_sum(False), "value": "int", "input": "text",
                           "attributes": ["workers_state"], "enabled": True},
    },
}
