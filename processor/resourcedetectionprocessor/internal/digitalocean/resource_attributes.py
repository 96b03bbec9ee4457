# The resource attributes of the `digitalocean` detector's section (see
# internal/metadatagen/metadatagen.py).
MEMBER = {
    "kind": "resource_attributes",
    "type": "digitalocean",
    "namespace": "quarnel::resourcedetectionprocessor::digitalocean",
    "plain_record": "off",
    "words": {"id": "ID"},
    "resource_attributes": {
        "cloud.provider": {"enabled": True},
        "cloud.region": {"enabled": True},
        "host.id": {"enabled": True},
        "host.name": {"enabled": True},
    },
}
