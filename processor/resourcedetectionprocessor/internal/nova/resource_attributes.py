# The resource attributes of the `nova` detector's section (see
# internal/metadatagen/metadatagen.py).
MEMBER = {
    "kind": "resource_attributes",
    "type": "nova",
    "namespace": "quarnel::resourcedetectionprocessor::nova",
    "words": {"id": "ID"},
    "resource_attributes": {
        "cloud.account.id": {"enabled": True},
        "cloud.availability_zone": {"enabled": True},
        "cloud.platform": {"enabled": True},
        "cloud.provider": {"enabled": True},
        "host.id": {"enabled": True},
        "host.name": {"enabled": True},
        "host.type": {"enabled": True},
    },
}
