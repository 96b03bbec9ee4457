# The resource attributes of the `vultr` detector's section (see
# internal/metadatagen/metadatagen.py).
MEMBER = {
    "kind": "resource_attributes",
    "type": "vultr",
    "namespace": "quarnel::resourcedetectionprocessor::vultr",
    "resource_attributes": {
        "cloud.platform": {"type": "string", "enabled": False, "description": "The cloud platform the host or service runs on."},
        "cloud.provider": {"type": "string", "enabled": True, "description": "The cloud provider."},
        "cloud.region": {"type": "string", "enabled": True, "description": "The cloud region of the host."},
        "host.id": {"type": "string", "enabled": True, "description": "The ID of the host."},
        "host.name": {"type": "string", "enabled": True, "description": "The name of the host."},
    },
}
