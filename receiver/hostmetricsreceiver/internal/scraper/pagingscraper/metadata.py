# The paging scraper's metrics (internal/metadatagen/metadatagen.py).
MEMBER = {
    "type": "paging",
    "namespace": "quarnel::pagingscraper::metadata",
    "scope_name": "quarnel/receiver/hostmetricsreceiver/internal/scraper/pagingscraper",
    "sem_conv_version": "1.9.0",
    "attributes": {
        "device": {"type": "string", "description": "Name of the page file."},
        "direction": {"type": "string", "description": "Page In or Page Out.", "enum": ["page_in", "page_out"]},
        "state": {"type": "string", "description": "Breakdown of paging usage by type.",
                  "enum": ["cached", "free", "used"]},
        "type": {"type": "string", "description": "Type of fault.", "enum": ["major", "minor"]},
    },
    "metrics": {
        "system.paging.faults": {
            "description": "The number of page faults, as the kernel counts them (before this release, 4,096 times that).",
            "unit": "{faults}",
            "sum": {"monotonic": True}, "value": "int", "attributes": ["type"], "enabled": True},
        "system.paging.operations": {
            "description": "The number of paging operations, as the kernel counts them (before this release, 4,096 times that).",
            "unit": "{operations}",
            "sum": {"monotonic": True}, "value": "int", "attributes": ["direction", "type"], "enabled": True},
        "system.paging.usage": {
            "description": "Swap (unix) or pagefile (windows) usage.", "unit": "By",
            "sum": {"monotonic": False}, "value": "int", "attributes": ["device", "state"], "enabled": True},
        "system.paging.utilization": {
            "description": "Swap (unix) or pagefile (windows) utilization.", "unit": "1",
            "gauge": True, "value": "double", "attributes": ["device", "state"], "enabled": False},
    },
}
