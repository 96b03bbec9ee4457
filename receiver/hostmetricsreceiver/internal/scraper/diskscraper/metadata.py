# The disk scraper's metrics (internal/metadatagen/metadatagen.py).
MEMBER = {
    "type": "disk",
    "namespace": "quarnel::diskscraper::metadata",
    "scope_name": "quarnel/receiver/hostmetricsreceiver/internal/scraper/diskscraper",
    "sem_conv_version": "1.9.0",
    "attributes": {
        "device": {"type": "string", "description": "Name of the disk."},
        "direction": {"type": "string", "description": "Direction of flow of bytes/operations (read or write).",
                      "enum": ["read", "write"]},
    },
    "metrics": {
        "system.disk.io": {
            "description": "Disk bytes transferred.", "unit": "By",
            "sum": {"monotonic": True}, "value": "int", "attributes": ["device", "direction"], "enabled": True},
        "system.disk.io_time": {
            "description": "Time disk spent activated. On Windows, this is calculated as the inverse of disk idle time.",
            "unit": "s", "sum": {"monotonic": True}, "value": "double", "attributes": ["device"], "enabled": True},
        "system.disk.merged": {
            "description": "The number of disk reads/writes merged into single physical disk access operations.",
            "unit": "{operations}", "sum": {"monotonic": True}, "value": "int",
            "attributes": ["device", "direction"], "enabled": True},
        "system.disk.operation_time": {
            "description": "Time spent in disk operations.", "unit": "s",
            "sum": {"monotonic": True}, "value": "double", "attributes": ["device", "direction"], "enabled": True},
        "system.disk.operations": {
            "description": "Disk operations count.", "unit": "{operations}",
            "sum": {"monotonic": True}, "value": "int", "attributes": ["device", "direction"], "enabled": True},
        "system.disk.pending_operations": {
            "description": "The queue size of pending I/O operations.", "unit": "{operations}",
            "sum": {"monotonic": False}, "value": "int", "attributes": ["device"], "enabled": True},
        "system.disk.weighted_io_time": {
            "description": "Time disk spent activated multiplied by the queue length.", "unit": "s",
            "sum": {"monotonic": True}, "value": "double", "attributes": ["device"], "enabled": True},
    },
}
