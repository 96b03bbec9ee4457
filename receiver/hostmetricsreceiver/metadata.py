# The host metrics receiver's type, deprecated alias, scope name and the
# feature gates of its scrapers (see internal/metadatagen/metadatagen.py).
# The process scraper registers its own two gates; their ids are here so
# that the receiver can switch them.
REFERENCE = "https://github.com/quarnel/quarnel-agent/blob/main/docs/components/feature-gates.md"
MEMBER = {
    "kind": "component",
    "type": "host_metrics",
    "namespace": "quarnel::hostmetricsreceiver::metadata",
    "constants": {
        "kType": "host_metrics",
        "kDeprecatedType": "hostmetrics",
        "kScopeName": "quarnel/receiver/hostmetricsreceiver",
        "kProcessDontEmitV0GateID": "scraper.process.DontEmitV0SystemConventions",
        "kProcessEmitV1GateID": "scraper.process.EmitV1SystemConventions",
    },
    "gates": [
        {"name": "BootTimeCache", "id": "hostmetrics.process.bootTimeCache", "stage": "beta",
         "from_version": "v0.98.0", "reference": REFERENCE,
         "description": "When enabled, all process scrapes will use the boot time value that is cached at the start "
                        "of the process."},
        {"name": "DontEmitV0SystemConventions", "id": "receiver.hostmetrics.DontEmitV0SystemConventions",
         "id_constant": "kDontEmitV0GateID", "stage": "alpha", "from_version": "v0.160.0", "reference": REFERENCE,
         "description": "When enabled, all scrapers stop emitting legacy semantic convention metrics, superseding "
                        "per-scraper gates."},
        {"name": "EmitV1SystemConventions", "id": "receiver.hostmetrics.EmitV1SystemConventions",
         "id_constant": "kEmitV1GateID", "stage": "alpha", "from_version": "v0.160.0", "reference": REFERENCE,
         "description": "When enabled, all scrapers emit metrics aligned with the latest semantic conventions, "
                        "superseding per-scraper gates."},
        {"name": "UseLinuxMemAvailable", "id": "receiver.hostmetricsreceiver.UseLinuxMemAvailable", "stage": "beta",
         "from_version": "v0.137.0", "reference": REFERENCE,
         "description": "When enabled, the used value for the system.memory.usage and system.memory.utilization "
                        "metrics will be based on the Linux kernel's MemAvailable statistic instead of MemFree, "
                        "Buffers, and Cached."},
    ],
}
