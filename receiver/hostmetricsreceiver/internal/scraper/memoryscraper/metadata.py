# The memory scraper's metrics (internal/metadatagen/metadatagen.py).
BY = "By"
MEMBER = {
    "type": "memory",
    "namespace": "quarnel::memoryscraper::metadata",
    "scope_name": "quarnel/receiver/hostmetricsreceiver/internal/scraper/memoryscraper",
    "sem_conv_version": "1.9.0",
    "attributes": {
        "state": {"type": "string", "description": "Breakdown of memory usage by type.",
                  "enum": ["buffered", "cached", "inactive", "free", "slab_reclaimable", "slab_unreclaimable", "used"]},
        "system.memory.linux.hugepages.state": {"type": "string", "description": "State of hugepages.",
                                                "enum": ["free", "used"]},
    },
    "metrics": {
        "system.linux.memory.available": {
            "description": "An estimate of how much memory is available for starting new applications, without "
                           "swapping. This is a more accurate alternative than system.memory.usage with "
                           "state=free. (Linux only)",
            "unit": BY, "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "system.linux.memory.dirty": {
            "description": "The amount of dirty memory according to `/proc/meminfo`.",
            "unit": BY, "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "system.memory.limit": {
            "description": "Total bytes of memory available.",
            "unit": BY, "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "system.memory.linux.hugepages.limit": {
            "description": "Total number of hugepages available.",
            "unit": "{page}", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "system.memory.linux.hugepages.page_size": {
            "description": "System hugepage size in bytes.",
            "unit": BY, "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "system.memory.linux.hugepages.reserved": {
            "description": "Number of reserved hugepages (hugepages for which a commitment to allocate has been "
                           "made, but no allocation has yet been made). This is reported as a separate metric rather "
                           "than a usage state because reserved pages are already counted in free pages - they "
                           "represent a subset of free pages that cannot be used for non-reserved allocations.",
            "unit": "{page}", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "system.memory.linux.hugepages.surplus": {
            "description": "Number of surplus hugepages (overcommitted hugepages beyond the persistent pool). This "
                           "is reported as a separate metric rather than a usage state because surplus pages can be "
                           "in either used or free state, and including them would break the semantic convention "
                           "that usage states must sum to the limit.",
            "unit": "{page}", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "system.memory.linux.hugepages.usage": {
            "description": "Number of hugepages in use by state.",
            "unit": "{page}", "sum": {"monotonic": False}, "value": "int",
            "attributes": ["system.memory.linux.hugepages.state"], "enabled": False},
        "system.memory.linux.hugepages.utilization": {
            "description": "Percentage of hugepages in use by state.",
            "unit": "1", "gauge": True, "value": "double",
            "attributes": ["system.memory.linux.hugepages.state"], "enabled": False},
        "system.memory.linux.shared": {
            "description": "Shared memory usage, including tmpfs filesystems and System V/POSIX shared memory. Only "
                           "supported on Linux.",
            "unit": BY, "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "system.memory.page_size": {
            "description": "A constant value for the system's configured page size.",
            "unit": BY, "gauge": True, "value": "int", "enabled": False},
        "system.memory.usage": {
            "description": "Bytes of memory in use.",
            "unit": BY, "sum": {"monotonic": False}, "value": "int", "attributes": ["state"], "enabled": True},
        "system.memory.utilization": {
            "description": "Percentage of memory bytes in use.",
            "unit": "1", "gauge": True, "value": "double", "attributes": ["state"], "enabled": False},
    },
}
