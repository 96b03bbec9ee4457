# The resource attributes of the `ibmcloudvpc` detector's section (see
# internal/metadatagen/metadatagen.py).
MEMBER = {
    "kind": "resource_attributes",
    "type": "ibmcloudvpc",
    "namespace": "quarnel::resourcedetectionprocessor::ibmcloudvpc",
    "resource_attributes": {
        "cloud.account.id": {"enabled": True},
        "cloud.availability_zone": {"enabled": True},
        "cloud.platform": {"enabled": True},
        "cloud.provider": {"enabled": True},
        "cloud.region": {"enabled": True},
        "cloud.resource_id": {"enabled": True},
        "host.id": {"enabled": True},
        "host.image.id": {"enabled": True},
        "host.image.name": {"enabled": True},
        "host.name": {"enabled": True},
        "host.type": {"enabled": True},
    },
}
