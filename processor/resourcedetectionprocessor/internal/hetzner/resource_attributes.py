# The resource attributes of the `hetzner` detector's section (see
# internal/metadatagen/metadatagen.py).
MEMBER = {
    "kind": "resource_attributes",
    "type": "hetzner",
    "namespace": "quarnel::resourcedetectionprocessor::hetzner",
    "resource_attributes": {
        "cloud.availability_zone": {"enabled": True},
        "cloud.platform": {"enabled": False},
        "cloud.provider": {"enabled": True},
        "cloud.region": {"enabled": True},
        "host.id": {"enabled": True},
        "host.name": {"enabled": True},
    },
}
