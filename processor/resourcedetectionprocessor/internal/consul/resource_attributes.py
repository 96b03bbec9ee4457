# The resource attributes of the `consul` detector's section (see
# internal/metadatagen/metadatagen.py).
MEMBER = {
    "kind": "resource_attributes",
    "type": "consul",
    "namespace": "quarnel::resourcedetectionprocessor::consul",
    "resource_attributes": {
        "cloud.region": {"enabled": True},
        "host.id": {"enabled": True},
        "host.name": {"enabled": True},
    },
}
