# The resource attributes of the `digitalocean` detector's section (see
# internal/metadatagen/metadatagen.py).
MEMBER = {
    "kind": "resource_attributes",
    "type": "digitalocean",
    "namespace": "quarnel::resourcedetectionprocessor::digitalocean",
    "plain_record": "off",
    "words": {"id": "ID"},
    "resource_attributes": {
        "cloud.provider": {"type": "string", "enabled": True, "description": "The cloud provider."},
        "cloud.region": {"type": "string", "enabled": True, "description": "The cloud region of the host."},
        "host.id": {"type": "string", "enabled": True, "description": "The ID of the host."},
        "host.name": {"type": "string", "enabled": True, "description": "The name of the host."},
    },
}
