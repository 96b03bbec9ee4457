# The resource attributes of the `scaleway` detector's section (see
# internal/metadatagen/metadatagen.py).
MEMBER = {
    "kind": "resource_attributes",
    "type": "scaleway",
    "namespace": "quarnel::resourcedetectionprocessor::scaleway",
    "plain_record": "off",
    "words": {"id": "ID"},
    "resource_attributes": {
        "cloud.account.id": {"enabled": True},
        "cloud.availability_zone": {"enabled": True},
        "cloud.platform": {"enabled": True},
        "cloud.provider": {"enabled": True},
        "cloud.region": {"enabled": True},
        "host.id": {"enabled": True},
        "host.image.id": {"enabled": True},
        "host.image.name": {"enabled": True},
        "host.name": {"enabled": True},
        "host.type": {"enabled": True},
    },
}
