# The filesystem scraper's metrics (internal/metadatagen/metadatagen.py).
MEMBER = {
    "type": "filesystem",
    "namespace": "quarnel::filesystemscraper::metadata",
    "scope_name": "quarnel/receiver/hostmetricsreceiver/internal/scraper/filesystemscraper",
    "sem_conv_version": "1.9.0",
    "attributes": {
        "device": {"type": "string", "description": "Identifier of the filesystem."},
        "mode": {"type": "string", "description": "Mountpoint mode such \"ro\", \"rw\", etc."},
        "mountpoint": {"type": "string", "description": "Mountpoint path."},
        "state": {"type": "string", "description": "Breakdown of filesystem usage by type.",
                  "enum": ["free", "reserved", "used"]},
        "type": {"type": "string", "description": "Filesystem type, such as, \"ext4\", \"tmpfs\", etc."},
    },
    "metrics": {
        "system.filesystem.inodes.usage": {
            "description": "FileSystem inodes used.", "unit": "{inodes}",
            "sum": {"monotonic": False}, "value": "int",
            "attributes": ["device", "mode", "mountpoint", "type", "state"], "enabled": True},
        "system.filesystem.usage": {
            "description": "Filesystem bytes used.", "unit": "By",
            "sum": {"monotonic": False}, "value": "int",
            "attributes": ["device", "mode", "mountpoint", "type", "state"], "enabled": True},
        "system.filesystem.utilization": {
            "description": "Fraction of filesystem bytes used.", "unit": "1",
            "gauge": True, "value": "double", "attributes": ["device", "mode", "mountpoint", "type"],
            "enabled": False, "strategy": "avg"},
    },
}
