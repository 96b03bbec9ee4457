# The resource attributes of the `ibmcloudvpc` detector's section (see
# internal/metadatagen/metadatagen.py).
MEMBER = {
    "kind": "resource_attributes",
    "type": "ibmcloudvpc",
    "namespace": "quarnel::resourcedetectionprocessor::ibmcloudvpc",
    "resource_attributes": {
        "cloud.account.id": {"type": "string", "enabled": True, "description": "The account ID of the cloud the host runs in."},
        "cloud.availability_zone": {"type": "string", "enabled": True, "description": "The availability zone of the host."},
        "cloud.platform": {"type": "string", "enabled": True, "description": "The cloud platform the host or service runs on."},
        "cloud.provider": {"type": "string", "enabled": True, "description": "The cloud provider."},
        "cloud.region": {"type": "string", "enabled": True, "description": "The cloud region of the host."},
        "cloud.resource_id": {"type": "string", "enabled": True, "description": "The provider's ID of the cloud resource."},
        "host.id": {"type": "string", "enabled": True, "description": "The ID of the host."},
        "host.image.id": {"type": "string", "enabled": True, "description": "The ID of the host's machine image."},
        "host.image.name": {"type": "string", "enabled": True, "description": "The name of the host's machine image."},
        "host.name": {"type": "string", "enabled": True, "description": "The name of the host."},
        "host.type": {"type": "string", "enabled": True, "description": "The type (size) of the host."},
    },
}
