# The resource attributes of the `upcloud` detector's section (see
# internal/metadatagen/metadatagen.py).
MEMBER = {
    "kind": "resource_attributes",
    "type": "upcloud",
    "namespace": "quarnel::resourcedetectionprocessor::upcloud",
    "words": {"id": "ID"},
    "resource_attributes": {
        "cloud.provider": {"enabled": True},
        "cloud.region": {"enabled": True},
        "host.id": {"enabled": True},
        "host.name": {"enabled": True},
    },
}
