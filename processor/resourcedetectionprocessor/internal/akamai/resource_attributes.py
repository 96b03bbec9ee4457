# The resource attributes of the `akamai` detector's section (see
# internal/metadatagen/metadatagen.py).
MEMBER = {
    "kind": "resource_attributes",
    "type": "akamai",
    "namespace": "quarnel::resourcedetectionprocessor::akamai",
    "plain_record": "off",
    "words": {"id": "ID"},
    "resource_attributes": {
        "cloud.account.id": {"enabled": True},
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
