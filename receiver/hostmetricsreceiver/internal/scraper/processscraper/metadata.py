# The process scraper's metrics and resource attributes
# (internal/metadatagen/metadatagen.py). Eight metrics have a `@v1` twin
# under the two gates; twins.cc reconciles each pair when a builder is made.
_V0 = "DontEmitV0SystemConventions"
_V1 = "EmitV1SystemConventions"
_REF = "https://github.com/quarnel/quarnel-agent/blob/main/docs/components/feature-gates.md"


def _sum(monotonic, value="int"):
    return {"sum": {"monotonic": monotonic}, "value": value}


MEMBER = {
    "type": "process",
    "namespace": "quarnel::processscraper::metadata",
    "scope_name": "quarnel/receiver/hostmetricsreceiver/internal/scraper/processscraper",
    "sem_conv_version": "1.43.0",
    "gates": [
        {"name": _V0, "id": "scraper.process.DontEmitV0SystemConventions", "stage": "alpha",
         "from_version": "v0.158.0", "description": "When enabled, semconv legacy attributes are disabled.",
         "reference": _REF},
        {"name": _V1, "id": "scraper.process.EmitV1SystemConventions", "stage": "alpha",
         "from_version": "v0.158.0", "description": "When enabled, semconv stable attributes are enabled.",
         "reference": _REF},
    ],
    "twin_gates": {"v0": _V0, "v1": _V1},
    "attributes": {
        "context_switch_type": {"name": "type", "type": "string", "enum": ["involuntary", "voluntary"],
                                "description": "Type of context switched."},
        "process.context_switch.type": {"type": "string", "enum": ["involuntary", "voluntary"],
                                        "description": "Type of context switched."},
        "state": {"type": "string", "enum": ["system", "user", "wait"], "description": "Breakdown of CPU usage by type."},
        "cpu.mode": {"type": "string", "enum": ["system", "user", "iowait"],
                     "description": "Breakdown of CPU usage by mode."},
        "direction": {"type": "string", "enum": ["read", "write"], "description": "Direction of flow of bytes (read or write)."},
        "disk.io.direction": {"type": "string", "enum": ["read", "write"], "description": "The disk IO operation direction."},
        "paging_fault_type": {"name": "type", "type": "string", "enum": ["major", "minor"],
                              "description": "Type of memory paging fault."},
        "system.paging.fault.type": {"type": "string", "enum": ["major", "minor"],
                                     "description": "The paging fault type."},
    },
    "metrics": {
        "process.context_switches": {
            "description": "Number of times the process has been context switched.", "unit": "{count}",
            **_sum(True), "attributes": ["context_switch_type"], "enabled": False},
        "process.context_switches@v1": {
            "name": "process.context_switches",
            "description": "Number of times the process has been context switched.", "unit": "{context_switch}",
            **_sum(True), "attributes": ["process.context_switch.type"], "enabled": False,
            "twin_of": "process.context_switches", "legacy_attribute": "context_switch_type"},
        "process.cpu.time": {
            "description": "Total CPU seconds broken down by different states.", "unit": "s",
            **_sum(True, "double"), "attributes": ["state"], "enabled": True},
        "process.cpu.time@v1": {
            "name": "process.cpu.time", "description": "Total CPU seconds broken down by different CPU modes.",
            "unit": "s", **_sum(True, "double"), "attributes": ["cpu.mode"], "enabled": False,
            "twin_of": "process.cpu.time", "legacy_attribute": "state"},
        "process.cpu.utilization": {
            "description": "Percentage of total CPU time used by the process since last scrape, expressed as a "
                           "value between 0 and 1. On the first scrape, no data point is emitted for this metric.",
            "unit": "1", "gauge": True, "value": "double", "attributes": ["state"], "enabled": False},
        "process.cpu.utilization@v1": {
            "name": "process.cpu.utilization",
            "description": "Difference in process.cpu.time since the last measurement, divided by the elapsed time "
                           "and number of CPUs available to the process. On the first scrape, no data point is "
                           "emitted for this metric.",
            "unit": "1", "gauge": True, "value": "double", "attributes": ["cpu.mode"], "enabled": False,
            "twin_of": "process.cpu.utilization", "legacy_attribute": "state"},
        "process.disk.io": {
            "description": "Disk bytes transferred.", "unit": "By", **_sum(True), "attributes": ["direction"],
            "enabled": True},
        "process.disk.io@v1": {
            "name": "process.disk.io", "description": "Disk bytes transferred.", "unit": "By", **_sum(True),
            "attributes": ["disk.io.direction"], "enabled": False, "twin_of": "process.disk.io",
            "legacy_attribute": "direction"},
        "process.disk.operations": {
            "description": "Number of disk operations performed by the process.", "unit": "{operations}",
            **_sum(True), "attributes": ["direction"], "enabled": False},
        "process.handles": {
            "description": "Number of open handles held by the process.", "unit": "{count}", **_sum(False),
            "enabled": False},
        "process.memory.usage": {
            "description": "The amount of physical memory in use.", "unit": "By", **_sum(False), "enabled": True},
        "process.memory.utilization": {
            "description": "Percentage of total physical memory that is used by the process.", "unit": "1",
            "gauge": True, "value": "double", "enabled": False},
        "process.memory.virtual": {
            "description": "The amount of committed virtual memory.", "unit": "By", **_sum(False), "enabled": True},
        "process.open_file_descriptors": {
            "description": "Number of file descriptors in use by the process.", "unit": "{count}", **_sum(False),
            "enabled": False},
        "process.paging.faults": {
            "description": "Number of page faults the process has made.", "unit": "{faults}", **_sum(True),
            "attributes": ["paging_fault_type"], "enabled": False},
        "process.paging.faults@v1": {
            "name": "process.paging.faults", "description": "Number of page faults the process has made.",
            "unit": "{fault}", **_sum(True), "attributes": ["system.paging.fault.type"], "enabled": False,
            "twin_of": "process.paging.faults", "legacy_attribute": "paging_fault_type", "settings": "attributes"},
        "process.signals_pending": {
            "description": "Number of pending signals for the process.", "unit": "{signals}", **_sum(False),
            "enabled": False},
        "process.thread.count@v1": {
            "name": "process.thread.count", "description": "Process threads count.", "unit": "{thread}",
            **_sum(False), "enabled": False, "twin_of": "process.threads"},
        "process.threads": {
            "description": "Process threads count.", "unit": "{threads}", **_sum(False), "enabled": False},
        "process.unix.file_descriptor.count@v1": {
            "name": "process.unix.file_descriptor.count",
            "description": "Number of unix file descriptors in use by the process.", "unit": "{file_descriptor}",
            **_sum(False), "enabled": False, "twin_of": "process.open_file_descriptors"},
        "process.uptime": {
            "description": "The time the process has been running.", "unit": "s", "gauge": True, "value": "double",
            "enabled": False},
        "process.windows.handle.count@v1": {
            "name": "process.windows.handle.count", "description": "Number of handles held by the process.",
            "unit": "{handle}", **_sum(False), "enabled": False, "twin_of": "process.handles"},
    },
    "resource_attributes": {
        "process.cgroup": {"type": "string", "enabled": False, "description": "The cgroup of the process."},
        "process.command": {"type": "string", "enabled": True,
                            "description": "The command used to launch the process (i.e. the command name)."},
        "process.command_line": {"type": "string", "enabled": True,
                                 "description": "The full command used to launch the process, as a single string "
                                                "(it may hold secrets given as arguments)."},
        "process.executable.name": {"type": "string", "enabled": True,
                                    "description": "The name of the process executable."},
        "process.executable.path": {"type": "string", "enabled": True,
                                    "description": "The full path to the process executable."},
        "process.linux.cgroup": {"type": "string", "enabled": False, "description": "The cgroup of the process."},
        "process.owner": {"type": "string", "enabled": True,
                          "description": "The username of the user that owns the process."},
        "process.parent_pid": {"type": "int", "enabled": True,
                               "description": "Parent Process identifier (PPID)."},
        "process.pid": {"type": "int", "enabled": True, "description": "Process identifier (PID)."},
    },
    "hooks": {"new_builder": "ReconcileTwins"},
}
