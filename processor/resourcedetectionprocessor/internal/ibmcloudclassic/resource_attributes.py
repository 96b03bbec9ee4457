# The resource attributes of the `ibmcloudclassic` detector's section (see
# internal/metadatagen/metadatagen.py).
MEMBER = {
    "kind": "resource_attributes",
    "type": "ibmcloudclassic",
    "namespace": "quarnel::resourcedetectionprocessor::ibmcloudclassic",
    "words": {"id": "ID"},
    "resource_attributes": {
        "cloud.account.id": {"enabled": True},
        "cloud.availability_zone": {"enabled": True},
        "cloud.platform": {"enabled": True},
        "cloud.provider": {"enabled": True},
        "cloud.resource_id": {"enabled": True},
        "host.id": {"enabled": True},
        "host.name": {"enabled": True},
    },
}
