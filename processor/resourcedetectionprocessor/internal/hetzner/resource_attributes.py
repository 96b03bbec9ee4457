# The resource attributes of the `hetzner` detector's section (see
# internal/metadatagen/metadatagen.py).
MEMBER = {
    "kind": "resource_attributes",
    "type": "hetzner",
    "namespace": "quarnel::resourcedetectionprocessor::hetzner",
    "resource_attributes": {
        "cloud.availability_zone": {"type": "string", "enabled": True, "description": "The availability zone of the host."},
        "cloud.platform": {"type": "string", "enabled": False, "description": "The cloud platform the host or service runs on."},
        "cloud.provider": {"type": "string", "enabled": True, "description": "The cloud provider."},
        "cloud.region": {"type": "string", "enabled": True, "description": "The cloud region of the host."},
        "host.id": {"type": "string", "enabled": True, "description": "The ID of the host."},
        "host.name": {"type": "string", "enabled": True, "description": "The name of the host."},
    },
}
