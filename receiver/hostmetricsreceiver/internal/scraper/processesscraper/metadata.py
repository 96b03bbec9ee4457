# The processes scraper's metrics (internal/metadatagen/metadatagen.py).
MEMBER = {
    "type": "processes",
    "namespace": "quarnel::processesscraper::metadata",
    "scope_name": "quarnel/receiver/hostmetricsreceiver/internal/scraper/processesscraper",
    "sem_conv_version": "1.9.0",
    "attributes": {
        "status": {"type": "string", "description": "Breakdown status of the processes.",
                   "enum": ["blocked", "daemon", "detached", "idle", "locked", "orphan", "paging", "running",
                            "sleeping", "stopped", "system", "unknown", "zombies"]},
    },
    "metrics": {
        "system.processes.count": {
            "description": "Total number of processes in each state.", "unit": "{processes}",
            "sum": {"monotonic": False}, "value": "int", "attributes": ["status"], "enabled": True},
        "system.processes.created": {
            "description": "Total number of created processes. Supported on Linux and OpenBSD.",
            "unit": "{processes}", "sum": {"monotonic": True}, "value": "int", "enabled": True},
    },
}
