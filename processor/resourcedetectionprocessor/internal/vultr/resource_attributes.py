# The resource attributes of the `vultr` detector's section (see
# internal/metadatagen/metadatagen.py).
MEMBER = {
    "kind": "resource_attributes",
    "type": "vultr",
    "namespace": "quarnel::resourcedetectionprocessor::vultr",
    "resource_attributes": {
        "cloud.platform": {"enabled": False},
        "cloud.provider": {"enabled": True},
        "cloud.region": {"enabled": True},
        "host.id": {"enabled": True},
        "host.name": {"enabled": True},
    },
}
