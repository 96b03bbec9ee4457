# The Docker stats receiver's metrics (internal/metadatagen/metadatagen.py).
MEMBER = {
    "type": "docker_stats",
    "namespace": "quarnel::dockerstatsreceiver::metadata",
    "scope_name": "quarnel/receiver/dockerstatsreceiver",
    "sem_conv_version": "1.40.0",
    "words": {"io": "Io", "id": "ID"},
    "attributes": {
        "core": {"type": "string", "description": "The CPU core number when utilising per-CPU metrics."},
        "device_major": {"type": "string", "description": "Device major number for block IO operations."},
        "device_minor": {"type": "string", "description": "Device minor number for block IO operations."},
        "interface": {"type": "string", "description": "Network interface."},
        "operation": {"type": "string", "description": "Type of BlockIO operation."},
        "container.state.health.state": {"type": "string", "description": "Container health state.",
                                         "enum": ["starting", "healthy", "unhealthy"]},
        "container.state.status": {"type": "string", "description": "Container state status.",
                                   "enum": ["created", "running", "paused", "restarting", "removing", "exited",
                                            "dead"]},
    },
    "resource_attributes": {
        "container.command_line": {"type": "string", "enabled": False,
                                   "description": "The container's command line."},
        "container.hostname": {"type": "string", "enabled": True, "description": "The container's host name."},
        "container.id": {"type": "string", "enabled": True, "description": "The container's ID."},
        "container.image.id": {"type": "string", "enabled": False,
                               "description": "The ID of the container's image."},
        "container.image.name": {"type": "string", "enabled": True,
                                 "description": "The name of the container's image."},
        "container.name": {"type": "string", "enabled": True, "description": "The container's name."},
        "container.runtime": {"type": "string", "enabled": True, "description": "The container runtime."},
    },
    "metrics": {
        "container.blockio.io_merged_recursive": {
            "description": "Number of bios/requests merged into requests belonging to this cgroup and its descendant cgroups (Only available with cgroups v1).",
            "unit": "{operations}", "sum": {"monotonic": True}, "value": "int", "attributes": ["device_major", "device_minor", "operation"], "enabled": False},
        "container.blockio.io_queued_recursive": {
            "description": "Number of requests queued up for this cgroup and its descendant cgroups (Only available with cgroups v1).",
            "unit": "{operations}", "sum": {"monotonic": True}, "value": "int", "attributes": ["device_major", "device_minor", "operation"], "enabled": False},
        "container.blockio.io_service_bytes_recursive": {
            "description": "Number of bytes transferred to/from the disk by the group and descendant groups.",
            "unit": "By", "sum": {"monotonic": True}, "value": "int", "attributes": ["device_major", "device_minor", "operation"], "enabled": True},
        "container.blockio.io_service_time_recursive": {
            "description": "Total amount of time in nanoseconds between request dispatch and request completion for the IOs done by this cgroup and descendant cgroups (Only available with cgroups v1).",
            "unit": "ns", "sum": {"monotonic": True}, "value": "int", "attributes": ["device_major", "device_minor", "operation"], "enabled": False},
        "container.blockio.io_serviced_recursive": {
            "description": "Number of IOs (bio) issued to the disk by the group and descendant groups (Only available with cgroups v1).",
            "unit": "{operations}", "sum": {"monotonic": True}, "value": "int", "attributes": ["device_major", "device_minor", "operation"], "enabled": False},
        "container.blockio.io_time_recursive": {
            "description": "Disk time allocated to cgroup (and descendant cgroups) per device in milliseconds (Only available with cgroups v1).",
            "unit": "ms", "sum": {"monotonic": True}, "value": "int", "attributes": ["device_major", "device_minor", "operation"], "enabled": False},
        "container.blockio.io_wait_time_recursive": {
            "description": "Total amount of time the IOs for this cgroup (and descendant cgroups) spent waiting in the scheduler queues for service (Only available with cgroups v1).",
            "unit": "ns", "sum": {"monotonic": True}, "value": "int", "attributes": ["device_major", "device_minor", "operation"], "enabled": False},
        "container.blockio.sectors_recursive": {
            "description": "Number of sectors transferred to/from disk by the group and descendant groups (Only available with cgroups v1).",
            "unit": "{sectors}", "sum": {"monotonic": True}, "value": "int", "attributes": ["device_major", "device_minor", "operation"], "enabled": False},
        "container.cpu.limit": {
            "description": "CPU limit set for the container.",
            "unit": "{cpus}", "gauge": True, "value": "double", "enabled": False},
        "container.cpu.logical.count": {
            "description": "Number of cores available to the container.",
            "unit": "{cpus}", "gauge": True, "value": "int", "enabled": False},
        "container.cpu.shares": {
            "description": "CPU shares set for the container.",
            "unit": "1", "gauge": True, "value": "int", "enabled": False},
        "container.cpu.throttling_data.periods": {
            "description": "Number of periods with throttling active.",
            "unit": "{periods}", "sum": {"monotonic": True}, "value": "int", "enabled": False},
        "container.cpu.throttling_data.throttled_periods": {
            "description": "Number of periods when the container hits its throttling limit.",
            "unit": "{periods}", "sum": {"monotonic": True}, "value": "int", "enabled": False},
        "container.cpu.throttling_data.throttled_time": {
            "description": "Aggregate time the container was throttled.",
            "unit": "ns", "sum": {"monotonic": True}, "value": "int", "enabled": False},
        "container.cpu.usage.kernelmode": {
            "description": "Time spent by tasks of the cgroup in kernel mode (Linux).  Time spent by all container processes in kernel mode (Windows).",
            "unit": "ns", "sum": {"monotonic": True}, "value": "int", "enabled": True},
        "container.cpu.usage.percpu": {
            "description": "Per-core CPU usage by the container (Only available with cgroups v1).",
            "unit": "ns", "sum": {"monotonic": True}, "value": "int", "attributes": ["core"], "enabled": False},
        "container.cpu.usage.system": {
            "description": "System CPU usage, as reported by docker.",
            "unit": "ns", "sum": {"monotonic": True}, "value": "int", "enabled": False},
        "container.cpu.usage.total": {
            "description": "Total CPU time consumed.",
            "unit": "ns", "sum": {"monotonic": True}, "value": "int", "enabled": True},
        "container.cpu.usage.usermode": {
            "description": "Time spent by tasks of the cgroup in user mode (Linux).  Time spent by all container processes in user mode (Windows).",
            "unit": "ns", "sum": {"monotonic": True}, "value": "int", "enabled": True},
        "container.cpu.utilization": {
            "description": "Percent of CPU used by the container.",
            "unit": "1", "gauge": True, "value": "double", "enabled": True},
        "container.memory.active_anon": {
            "description": "The amount of anonymous memory that has been identified as active by the kernel.",
            "unit": "By", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "container.memory.active_file": {
            "description": "Cache memory that has been identified as active by the kernel.",
            "unit": "By", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "container.memory.anon": {
            "description": "Amount of memory used in anonymous mappings such as brk(), sbrk(), and mmap(MAP_ANONYMOUS) (Only available with cgroups v2).",
            "unit": "By", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "container.memory.cache": {
            "description": "The amount of memory used by the processes of this control group that can be associated precisely with a block on a block device (Only available with cgroups v1).",
            "unit": "By", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "container.memory.dirty": {
            "description": "Bytes that are waiting to get written back to the disk, from this cgroup (Only available with cgroups v1).",
            "unit": "By", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "container.memory.fails": {
            "description": "Number of times the memory limit was hit.",
            "unit": "{fails}", "sum": {"monotonic": True}, "value": "int", "enabled": False},
        "container.memory.file": {
            "description": "Amount of memory used to cache filesystem data, including tmpfs and shared memory (Only available with cgroups v2).",
            "unit": "By", "sum": {"monotonic": False}, "value": "int", "enabled": True},
        "container.memory.hierarchical_memory_limit": {
            "description": "The maximum amount of physical memory that can be used by the processes of this control group (Only available with cgroups v1).",
            "unit": "By", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "container.memory.hierarchical_memsw_limit": {
            "description": "The maximum amount of RAM + swap that can be used by the processes of this control group (Only available with cgroups v1).",
            "unit": "By", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "container.memory.inactive_anon": {
            "description": "The amount of anonymous memory that has been identified as inactive by the kernel.",
            "unit": "By", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "container.memory.inactive_file": {
            "description": "Cache memory that has been identified as inactive by the kernel.",
            "unit": "By", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "container.memory.mapped_file": {
            "description": "Indicates the amount of memory mapped by the processes in the control group (Only available with cgroups v1).",
            "unit": "By", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "container.memory.percent": {
            "description": "Percentage of memory used. Not supported on Windows.",
            "unit": "1", "gauge": True, "value": "double", "enabled": True},
        "container.memory.pgfault": {
            "description": "Indicate the number of times that a process of the cgroup triggered a page fault.",
            "unit": "{faults}", "sum": {"monotonic": True}, "value": "int", "enabled": False},
        "container.memory.pgmajfault": {
            "description": "Indicate the number of times that a process of the cgroup triggered a major fault.",
            "unit": "{faults}", "sum": {"monotonic": True}, "value": "int", "enabled": False},
        "container.memory.pgpgin": {
            "description": "Number of pages read from disk by the cgroup (Only available with cgroups v1).",
            "unit": "{operations}", "sum": {"monotonic": True}, "value": "int", "enabled": False},
        "container.memory.pgpgout": {
            "description": "Number of pages written to disk by the cgroup (Only available with cgroups v1).",
            "unit": "{operations}", "sum": {"monotonic": True}, "value": "int", "enabled": False},
        "container.memory.rss": {
            "description": "The amount of memory that doesn’t correspond to anything on disk: stacks, heaps, and anonymous memory maps (Only available with cgroups v1).",
            "unit": "By", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "container.memory.rss_huge": {
            "description": "Number of bytes of anonymous transparent hugepages in this cgroup (Only available with cgroups v1).",
            "unit": "By", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "container.memory.total_active_anon": {
            "description": "The amount of anonymous memory that has been identified as active by the kernel. Includes descendant cgroups (Only available with cgroups v1).",
            "unit": "By", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "container.memory.total_active_file": {
            "description": "Cache memory that has been identified as active by the kernel. Includes descendant cgroups (Only available with cgroups v1).",
            "unit": "By", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "container.memory.total_cache": {
            "description": "Total amount of memory used by the processes of this cgroup (and descendants) that can be associated with a block on a block device. Also accounts for memory used by tmpfs (Only available with cgroups v1). Not supported on Windows.",
            "unit": "By", "sum": {"monotonic": False}, "value": "int", "enabled": True},
        "container.memory.total_dirty": {
            "description": "Bytes that are waiting to get written back to the disk, from this cgroup and descendants (Only available with cgroups v1).",
            "unit": "By", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "container.memory.total_inactive_anon": {
            "description": "The amount of anonymous memory that has been identified as inactive by the kernel. Includes descendant cgroups (Only available with cgroups v1).",
            "unit": "By", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "container.memory.total_inactive_file": {
            "description": "Cache memory that has been identified as inactive by the kernel. Includes descendant cgroups (Only available with cgroups v1).",
            "unit": "By", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "container.memory.total_mapped_file": {
            "description": "Indicates the amount of memory mapped by the processes in the control group and descendant groups (Only available with cgroups v1).",
            "unit": "By", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "container.memory.total_pgfault": {
            "description": "Indicate the number of times that a process of the cgroup (or descendant cgroups) triggered a page fault (Only available with cgroups v1).",
            "unit": "{faults}", "sum": {"monotonic": True}, "value": "int", "enabled": False},
        "container.memory.total_pgmajfault": {
            "description": "Indicate the number of times that a process of the cgroup (or descendant cgroups) triggered a major fault (Only available with cgroups v1).",
            "unit": "{faults}", "sum": {"monotonic": True}, "value": "int", "enabled": False},
        "container.memory.total_pgpgin": {
            "description": "Number of pages read from disk by the cgroup and descendant groups (Only available with cgroups v1).",
            "unit": "{operations}", "sum": {"monotonic": True}, "value": "int", "enabled": False},
        "container.memory.total_pgpgout": {
            "description": "Number of pages written to disk by the cgroup and descendant groups (Only available with cgroups v1).",
            "unit": "{operations}", "sum": {"monotonic": True}, "value": "int", "enabled": False},
        "container.memory.total_rss": {
            "description": "The amount of memory that doesn’t correspond to anything on disk: stacks, heaps, and anonymous memory maps. Includes descendant cgroups (Only available with cgroups v1).",
            "unit": "By", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "container.memory.total_rss_huge": {
            "description": "Number of bytes of anonymous transparent hugepages in this cgroup and descendant cgroups (Only available with cgroups v1).",
            "unit": "By", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "container.memory.total_unevictable": {
            "description": "The amount of memory that cannot be reclaimed. Includes descendant cgroups (Only available with cgroups v1).",
            "unit": "By", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "container.memory.total_writeback": {
            "description": "Number of bytes of file/anon cache that are queued for syncing to disk in this cgroup and descendants (Only available with cgroups v1).",
            "unit": "By", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "container.memory.unevictable": {
            "description": "The amount of memory that cannot be reclaimed.",
            "unit": "By", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "container.memory.usage.limit": {
            "description": "Memory limit of the container. Not supported on Windows.",
            "unit": "By", "sum": {"monotonic": False}, "value": "int", "enabled": True},
        "container.memory.usage.max": {
            "description": "Maximum memory usage.",
            "unit": "By", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "container.memory.usage.total": {
            "description": "Memory usage of the container. This excludes the cache.",
            "unit": "By", "sum": {"monotonic": False}, "value": "int", "enabled": True},
        "container.memory.writeback": {
            "description": "Number of bytes of file/anon cache that are queued for syncing to disk in this cgroup (Only available with cgroups v1).",
            "unit": "By", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "container.network.io.usage.rx_bytes": {
            "description": "Bytes received by the container.",
            "unit": "By", "sum": {"monotonic": True}, "value": "int", "attributes": ["interface"], "enabled": True},
        "container.network.io.usage.rx_dropped": {
            "description": "Incoming packets dropped.",
            "unit": "{packets}", "sum": {"monotonic": True}, "value": "int", "attributes": ["interface"], "enabled": True},
        "container.network.io.usage.rx_errors": {
            "description": "Received errors. Not supported on Windows.",
            "unit": "{errors}", "sum": {"monotonic": True}, "value": "int", "attributes": ["interface"], "enabled": False},
        "container.network.io.usage.rx_packets": {
            "description": "Packets received.",
            "unit": "{packets}", "sum": {"monotonic": True}, "value": "int", "attributes": ["interface"], "enabled": False},
        "container.network.io.usage.tx_bytes": {
            "description": "Bytes sent.",
            "unit": "By", "sum": {"monotonic": True}, "value": "int", "attributes": ["interface"], "enabled": True},
        "container.network.io.usage.tx_dropped": {
            "description": "Outgoing packets dropped.",
            "unit": "{packets}", "sum": {"monotonic": True}, "value": "int", "attributes": ["interface"], "enabled": True},
        "container.network.io.usage.tx_errors": {
            "description": "Sent errors. Not supported on Windows.",
            "unit": "{errors}", "sum": {"monotonic": True}, "value": "int", "attributes": ["interface"], "enabled": False},
        "container.network.io.usage.tx_packets": {
            "description": "Packets sent.",
            "unit": "{packets}", "sum": {"monotonic": True}, "value": "int", "attributes": ["interface"], "enabled": False},
        "container.pids.count": {
            "description": "Number of pids in the container's cgroup.",
            "unit": "{pids}", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "container.pids.limit": {
            "description": "Maximum number of pids in the container's cgroup.",
            "unit": "{pids}", "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "container.restarts": {
            "description": "Number of restarts for the container.",
            "unit": "{restarts}", "sum": {"monotonic": True}, "value": "int", "enabled": False},
        "container.state.health.status": {
            "description": "The number of containers that are currently in a given health state. All possible container health states will be reported at each time interval to avoid missing metrics. Only the value corresponding to the current health state will be non-zero.",
            "unit": "{container}", "sum": {"monotonic": False}, "value": "int", "attributes": ["container.state.health.state"], "enabled": False},
        "container.state.status": {
            "description": "Number of containers in a given state. State is one of - created, running, paused, restarting, removing, exited and dead",
            "unit": "{status}", "sum": {"monotonic": False}, "value": "int", "attributes": ["container.state.status"], "enabled": False},
        "container.uptime": {
            "description": "Time elapsed since container start time.",
            "unit": "s", "gauge": True, "value": "double", "enabled": False},
    },
}
