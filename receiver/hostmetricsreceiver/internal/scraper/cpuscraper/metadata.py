# The CPU scraper's metrics (internal/metadatagen/metadatagen.py).
MEMBER = {
    "type": "cpu",
    "namespace": "quarnel::cpuscraper::metadata",
    "scope_name": "quarnel/receiver/hostmetricsreceiver/internal/scraper/cpuscraper",
    "sem_conv_version": "1.9.0",
    "attributes": {
        "cpu": {"type": "string", "description": "Logical CPU number starting at 0."},
        "state": {"type": "string", "description": "Breakdown of CPU usage by type.",
                  "enum": ["idle", "interrupt", "nice", "softirq", "steal", "system", "user", "wait"]},
    },
    "metrics": {
        "system.cpu.frequency": {
            "description": "Current frequency of the CPU core in Hz.", "unit": "Hz",
            "gauge": True, "value": "double", "attributes": ["cpu"], "enabled": False},
        "system.cpu.logical.count": {
            "description": "Number of available logical CPUs.", "unit": "{cpu}",
            "sum": {"monotonic": False}, "value": "int", "enabled": True},
        "system.cpu.physical.count": {
            "description": "Number of available physical CPUs.", "unit": "{cpu}",
            "sum": {"monotonic": False}, "value": "int", "enabled": False},
        "system.cpu.time": {
            "description": "Total seconds each logical CPU spent on each mode.", "unit": "s",
            "sum": {"monotonic": True}, "value": "double", "attributes": ["cpu", "state"], "enabled": True,
            "kept": ["state"]},
        "system.cpu.utilization": {
            "description": "Difference in system.cpu.time since the last measurement per logical CPU, divided by the "
                           "elapsed time (value in interval [0,1]).",
            "unit": "1", "gauge": True, "value": "double", "attributes": ["cpu", "state"], "enabled": False,
            "kept": ["state"]},
    },
}
