# The resource attributes of the `docker` detector's section (see
# internal/metadatagen/metadatagen.py).
MEMBER = {
    "kind": "resource_attributes",
    "type": "docker",
    "namespace": "quarnel::resourcedetectionprocessor::docker",
    "words": {"os": "OS"},
    "resource_attributes": {
        "container.image.name": {"type": "string", "enabled": False, "description": "The name of the container's image."},
        "container.name": {"type": "string", "enabled": False, "description": "The name of the container."},
        "host.name": {"enabled": True},
        "os.type": {"enabled": True},
    },
}
