# The resource attributes of the `ibmcloudclassic` detector's section (see
# internal/metadatagen/metadatagen.py).
MEMBER = {
    "kind": "resource_attributes",
    "type": "ibmcloudclassic",
    "namespace": "quarnel::resourcedetectionprocessor::ibmcloudclassic",
    "words": {"id": "ID"},
    "resource_attributes": {
        "cloud.account.id": {"type": "string", "enabled": True, "description": "The account ID of the cloud the host runs in."},
        "cloud.availability_zone": {"type": "string", "enabled": True, "description": "The availability zone of the host."},
        "cloud.platform": {"type": "string", "enabled": True, "description": "The cloud platform the host or service runs on."},
        "cloud.provider": {"type": "string", "enabled": True, "description": "The cloud provider."},
        "cloud.resource_id": {"type": "string", "enabled": True, "description": "The provider's ID of the cloud resource."},
        "host.id": {"type": "string", "enabled": True, "description": "The ID of the host."},
        "host.name": {"type": "string", "enabled": True, "description": "The name of the host."},
    },
}
